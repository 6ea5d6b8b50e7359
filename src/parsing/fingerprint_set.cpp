/*
 * Compares texts lexicographically after folding A-Z to a-z by hand, so the order does not depend
 * on the locale and bytes outside ASCII stay distinct.
 */
#include "parsing/fingerprint_set.h"

#include <algorithm>

namespace Halvorn::Client::Parsing {

bool AsciiCaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&lower](char x, char y) { return lower(x) < lower(y); });
}

}  // namespace Halvorn::Client::Parsing
