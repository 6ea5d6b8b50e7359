/*
 * Draws bytes from OpenSSL and builds integers on them: Below uses Next64, and the Next methods go
 * through the virtual Fill, so another RandomSource changes them all. A failure in Fill throws
 * through each of them.
 */
#include "platform/random_source.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace Halvorn::Client::Platform {

namespace {

class OpenSslRandom final : public RandomSource {
 public:
  void Fill(std::span<std::uint8_t> out) override {
    // RAND_bytes takes an int count: large requests go in pieces.
    while (!out.empty()) {
      const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes available");
      out = out.subspan(n);
    }
  }
};

template <class T>
T NextOf(RandomSource& random) {
  std::uint8_t bytes[sizeof(T)];
  random.Fill(bytes);
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

std::uint16_t RandomSource::Next16() { return NextOf<std::uint16_t>(*this); }
std::uint32_t RandomSource::Next32() { return NextOf<std::uint32_t>(*this); }
std::uint64_t RandomSource::Next64() { return NextOf<std::uint64_t>(*this); }

std::uint64_t RandomSource::Below(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Values at or above the largest multiple of bound are drawn again.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    const std::uint64_t v = Next64();
    // For bound 10, UINT64_MAX % 10 is 5, so the limit ends in 610 and the six values ending 610
    // to 615 are redrawn; each remainder is then equally likely. The limit exceeds half the range,
    // so redraws stay few.
    if (v < limit) return v % bound;
  }
}

std::shared_ptr<RandomSource> MakeSystemRandom() { return std::make_shared<OpenSslRandom>(); }

}  // namespace Halvorn::Client::Platform
