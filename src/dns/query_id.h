#pragma once
// Query identifiers from the cryptographic generator, so that an off-path sender cannot guess them.
#include <cstdint>

namespace Halvorn::Client::Platform {
class RandomSource;
}

namespace Halvorn::Client::DnsProtocol {

// Throws std::runtime_error when the generator fails (no weaker one stands in).
std::uint16_t DrawQueryId(Platform::RandomSource& random);

}  // namespace Halvorn::Client::DnsProtocol
