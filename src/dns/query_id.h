#pragma once
// Query identifiers from the cryptographic generator, so that an off-path sender cannot guess them.
#include <cstdint>

namespace Halvorn::Client::DnsProtocol {

std::uint16_t DrawQueryId();

}  // namespace Halvorn::Client::DnsProtocol
