/*
 * Joins two bytes from OpenSSL's generator, high byte first, into a 16-bit identifier, and throws
 * when the generator fails.
 */
#include "dns/query_id.h"

#include <stdexcept>

#include <openssl/rand.h>

namespace Halvorn::Client::DnsProtocol {

std::uint16_t DrawQueryId() {
  unsigned char bytes[2];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The random generator failed");
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace Halvorn::Client::DnsProtocol
