#pragma once
// A set of certificate fingerprints: the value that the trust-store sources (the macOS
// listing parser, the Linux packaged roots) produce and the website check consumes.
#include <set>
#include <string>
#include <string_view>

namespace Halvorn::Client::Parsing {

// Orders texts ignoring ASCII letter case, so "AB12" and "ab12" are one key.
struct AsciiCaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// SHA-256 fingerprints as hexadecimal text, looked up in either case.
using FingerprintSet = std::set<std::string, AsciiCaseInsensitiveLess>;

}  // namespace Halvorn::Client::Parsing
