#include "dns/query_id.h"

#include "platform/random_source.h"

namespace Halvorn::Client::DnsProtocol {

std::uint16_t DrawQueryId(Platform::RandomSource& random) {
  std::uint8_t bytes[2];
  random.Fill(bytes);
  // In wire order: the id on the wire is the source's two bytes as drawn.
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace Halvorn::Client::DnsProtocol
