#pragma once
// Cryptographic random bytes and integers (DNS query ids, SIP identifiers, load-test
// payloads).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace Halvorn::Client::Platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // Fills `out` with random bytes; throws std::runtime_error when the generator fails (it is
  // never replaced by a weaker one). Safe from any thread, as OpenSSL's generator is.
  virtual void Fill(std::span<std::uint8_t> out) = 0;

  std::uint16_t Next16();
  std::uint32_t Next32();
  std::uint64_t Next64();
  // A uniform value in [0, bound) without modulo bias; 0 when bound is 0.
  std::uint64_t Below(std::uint64_t bound);
};

// OpenSSL's generator (RAND_bytes), seeded by the operating system.
std::shared_ptr<RandomSource> MakeSystemRandom();

}  // namespace Halvorn::Client::Platform
