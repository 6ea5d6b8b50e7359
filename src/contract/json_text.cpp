/*
 * Turns values into JSON text and reads JSON text back, one token at a time, with no document tree
 * in between. On the write side, keys and values pass through Separate and BeforeValue, which
 * decide on commas and line breaks from the level and two flags, and then land in one buffer. On
 * the read side a single position moves forward over the caller's text; a container is opened with
 * a Begin call and then walked by calling NextMember or NextElement until it returns false, with
 * the value read or skipped between calls. Number scanning is shared by the cursor and the
 * standalone check, and bad input ends in a JsonError that carries a byte position.
 */
#include "contract/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/utf8.h"

namespace Halvorn::Contracts::JsonText {

namespace Utf8 = Client::Util::Utf8;
namespace {

// 1 where an ASCII byte must be escaped on write.
constexpr std::array<std::uint8_t, 128> MakeEscapeTable() {
  // Covers ASCII alone, so AppendEscaped must test for a byte below 0x80 before it indexes the
  // table.
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (char c : {'"', '\\', '&', '\'', '+', '<', '>', '`'}) t[static_cast<unsigned char>(c)] = 1;
  t[0x7F] = 1;
  return t;
}
constexpr auto EscapeTable = MakeEscapeTable();

// 1 where a byte ends the plain run of a string on read: controls, quote, backslash, non-ASCII.
constexpr std::array<std::uint8_t, 256> MakeStopTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}
constexpr auto StopTable = MakeStopTable();

constexpr char Hex[] = "0123456789ABCDEF";

void AppendU(std::string& out, unsigned v) {
  char b[6] = {'\\', 'u', Hex[(v >> 12) & 0xF], Hex[(v >> 8) & 0xF], Hex[(v >> 4) & 0xF], Hex[v & 0xF]};
  out.append(b, 6);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the number token at s (JSON grammar), 0 when there is none.
std::size_t ScanNumber(const char* s, const char* end, const char** failAt) {
  const char* p = s;
  *failAt = nullptr;
  if (p != end && *p == '-') ++p;
  if (p == end || !IsDigit(*p)) {
    *failAt = p;
    return 0;
  }
  // A leading zero ends the integer part. "012" therefore scans as "0" with length 1: IsNumberText
  // rejects it because the lengths differ, and inside a container NextItem fails on the '1' that
  // is left.
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && IsDigit(*p)) ++p;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) {
      *failAt = p;
      return 0;
    }
    while (p != end && IsDigit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) {
      *failAt = p;
      return 0;
    }
    while (p != end && IsDigit(*p)) ++p;
  }
  return static_cast<std::size_t>(p - s);
}

}  // namespace

// ---- writing -------------------------------------------------------------------------------

namespace {

// These powers are exact as doubles, which the division test in AppendShortDecimal relies on. The
// loop there runs k from 0 to 6 and must stay within this table.
constexpr double Pow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};

// Measurements are mostly short decimals (12.5, 0.58, 1500). When v is exactly the double
// nearest to n / 10^k for a small k, "n with k decimals" is its shortest round-trip text:
// below 1e9 with at most six decimals, doubles are spaced finer than 10^-k, so no other text
// of as few digits reads back to v. Everything else goes through the general path.
bool AppendShortDecimal(std::string& out, double v) {
  const double a = std::fabs(v);
  // Written as a negated test so that NaN is turned away too. Values below 1e-4 need the exponent
  // form, and the upper bound keeps n at no more than 1e15, where whole numbers are exact in a
  // double.
  if (!(a >= 1e-4 && a < 1e9)) return false;
  for (int k = 0; k <= 6; ++k) {
    const double scaled = a * Pow10[k];
    const double n = std::nearbyint(scaled);
    // Dividing back is the real test; the product may be slightly off. For 0.58, k = 0 gives 1 and
    // k = 1 gives 0.6, both rejected; k = 2 rounds to 58, and 58 / 100 is the same double. The
    // first k that fits wins, so no trailing zeros appear.
    if (n / Pow10[k] != a) continue;
    auto digits = static_cast<std::uint64_t>(n);
    char buf[32];
    char* end = buf + sizeof buf;
    char* w = end;
    // Digits are produced from the right, fraction first, including its leading zeros. 0.05 has n
    // = 5 and k = 2, so '5', '0' and '.' are stored, and the do loop below adds the '0' before the
    // point even though digits is already 0.
    for (int i = 0; i < k; ++i) {
      *--w = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    if (k > 0) *--w = '.';
    do {
      *--w = static_cast<char>('0' + digits % 10);
      digits /= 10;
    } while (digits != 0);
    if (v < 0) *--w = '-';
    out.append(w, static_cast<std::size_t>(end - w));
    return true;
  }
  return false;
}

}  // namespace

void AppendDouble(std::string& out, double v) {
  // Negative zero compares equal to 0, so the sign has to be taken from signbit to survive a round
  // trip.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  if (AppendShortDecimal(out, v)) return;
  char sci[32];
  // Without a precision, to_chars gives the fewest digits that read back to v, at most 17, so both
  // arrays are large enough. v must be finite, because the loop below runs until it meets an 'e'.
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  // sci: [-]D[.DDDD]e(+|-)XX
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int d = 0;
  while (*p != 'e') {
    if (*p != '.') digits[d++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int exp = 0;
  // from_chars accepts a minus sign but not a plus sign, so the plus is stepped over.
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exp);
  const int places = exp + 1;  // digits before the decimal point
  // 1500000000 has 10 places and stays plain, while 1e20 has 21 places and becomes 1E+20. 0.000015
  // is below the lower limit and becomes 1.5E-05.
  const bool exponentForm = std::fabs(v) < 1e-4 || places > std::max(d, 17);
  char buf[40];
  char* w = buf;
  if (negative) *w++ = '-';
  if (exponentForm) {
    *w++ = digits[0];
    if (d > 1) {
      *w++ = '.';
      for (int i = 1; i < d; ++i) *w++ = digits[i];
    }
    *w++ = 'E';
    *w++ = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a >= 100) {
      *w++ = static_cast<char>('0' + a / 100);
      a %= 100;
    }
    *w++ = static_cast<char>('0' + a / 10);
    *w++ = static_cast<char>('0' + a % 10);
  } else if (places <= 0) {
    *w++ = '0';
    *w++ = '.';
    // For 0.00012345678 the exponent is -4 and places is -3, so three zeros go between the point
    // and the digits.
    for (int i = 0; i < -places; ++i) *w++ = '0';
    for (int i = 0; i < d; ++i) *w++ = digits[i];
  } else {
    // Pads with zeros when the digits run out before the point: 1500000000 arrives as "15" with 10
    // places and gets eight zeros.
    for (int i = 0; i < places; ++i) *w++ = i < d ? digits[i] : '0';
    if (d > places) {
      *w++ = '.';
      for (int i = places; i < d; ++i) *w++ = digits[i];
    }
  }
  out.append(buf, static_cast<std::size_t>(w - buf));
}

void Out::Int(std::int64_t v) {
  BeforeValue();
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  buf_.append(b, static_cast<std::size_t>(r.ptr - b));
}

void Out::Double(double v) {
  // A double without a JSON form stops the write; there is no text for it in the contract.
  if (!std::isfinite(v)) throw JsonError("cannot write a NaN or infinite number");
  // Comes after the finite check, so a rejected number leaves no stray comma in the buffer and the
  // pending key state unchanged.
  BeforeValue();
  AppendDouble(buf_, v);
}

void Out::InstantValue(const Instant& t) {
  BeforeValue();
  buf_.push_back('"');
  t.AppendTo(buf_);
  buf_.push_back('"');
}

void Out::NewLine() {
  buf_.push_back('\n');
  buf_.append(static_cast<std::size_t>(level_) * 2, ' ');
}

// Runs before a key, or before a value that has no key. At level 0 there is no container, so a
// top-level value gets neither comma nor line break.
void Out::Separate() {
  if (level_ == 0) return;
  if (!first_) buf_.push_back(',');
  first_ = false;
  if (indented_) NewLine();
}

void Out::Open(char c) {
  BeforeValue();
  if (level_ >= MaxJsonDepth) throw JsonError("cannot write nesting deeper than 64 levels");
  buf_.push_back(c);
  ++level_;
  // One flag serves all levels without a stack: Close sets it to false, since the container just
  // closed counts as an item of its parent.
  first_ = true;
}

void Out::Close(char c) {
  --level_;
  // first_ is still true when nothing was written since Open, which keeps {} and [] on one line.
  if (!first_ && indented_) NewLine();
  buf_.push_back(c);
  first_ = false;
}

void Out::AppendEscaped(std::string_view s) {
  std::string& out = buf_;
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    const auto* run = p;
    while (p != end && *p < 0x80 && !EscapeTable[*p]) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\t': out.append("\\t", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\r': out.append("\\r", 2); break;
        default: AppendU(out, c); break;
      }
      ++p;
      continue;
    }
    const Utf8::Step step = Utf8::Decode(p, static_cast<std::size_t>(end - p));
    p += step.Length;
    if (!step.Valid) {
      AppendU(out, 0xFFFD);  // text never leaves as invalid UTF-8
    } else if (step.CodePoint >= 0x10000) {
      const char32_t v = step.CodePoint - 0x10000;
      AppendU(out, 0xD800 + static_cast<unsigned>(v >> 10));
      AppendU(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      AppendU(out, static_cast<unsigned>(step.CodePoint));
    }
  }
  out.push_back('"');
}

// ---- numbers -------------------------------------------------------------------------------

bool IsNumberText(std::string_view text) {
  const char* fail = nullptr;
  const std::size_t n = ScanNumber(text.data(), text.data() + text.size(), &fail);
  return n != 0 && n == text.size();
}

// Expects text that already passed the number grammar: how far from_chars got is not checked, so
// trailing characters would go unnoticed.
bool NumberToDouble(std::string_view text, double& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  const auto r = std::from_chars(b, e, out);
  if (r.ec == std::errc{}) return std::isfinite(out);
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: tell underflow (gives 0) from overflow (an error) by the decimal magnitude.
  const char* p = b;
  const bool negative = *p == '-';
  if (negative) ++p;
  long long magnitude = 0;  // position of the first significant digit relative to the point
  bool seen = false;
  long long intDigits = 0, leadingFractionZeros = 0;
  while (p != e && IsDigit(*p)) {
    // Zeros ahead of the first significant digit do not count, but later ones do, so 100 has three
    // integer digits.
    if (*p != '0' || seen) {
      seen = true;
      ++intDigits;
    }
    ++p;
  }
  if (p != e && *p == '.') {
    ++p;
    while (p != e && IsDigit(*p)) {
      if (!seen) {
        if (*p == '0')
          ++leadingFractionZeros;
        else
          seen = true;
      }
      ++p;
    }
  }
  long long exponent = 0;
  if (p != e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negExp = false;
    if (p != e && (*p == '+' || *p == '-')) negExp = *p++ == '-';
    while (p != e && IsDigit(*p)) {
      // The cap keeps a very long exponent from overflowing while its remaining digits are still
      // consumed.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (negExp) exponent = -exponent;
  }
  magnitude = (intDigits > 0 ? intDigits : -leadingFractionZeros) + exponent;
  // Out-of-range values lie far to either side of 1, so the sign of the magnitude is enough.
  // "1e-400" gives 1 - 400 = -399 and reads as 0; "1e400" gives 401 and fails.
  if (!seen || magnitude <= 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// ---- reading -------------------------------------------------------------------------------

bool Cursor::TryNull() {
  if (Peek() != 'n') return false;
  // Once an 'n' is seen the token must be null; anything else fails here instead of returning
  // false.
  if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) Fail("invalid literal");
  p_ += 4;
  return true;
}

bool Cursor::ReadBool() {
  const char c = Peek();
  if (c == 't' && end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    return true;
  }
  if (c == 'f' && end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    return false;
  }
  if (c == 'n') Fail("null where true or false is required");
  Fail("expected true or false");
}

void Cursor::BeginObject() {
  if (Peek() != '{') Fail("expected an object");
  // Enter comes before the step over the brace, so a depth error points at the brace itself.
  Enter();
  ++p_;
}

void Cursor::BeginArray() {
  if (Peek() != '[') Fail("expected an array");
  Enter();
  ++p_;
}

bool Cursor::NextItem(char close, bool& first) {
  char c = Peek();
  // Tested before first, so an empty container ends on the first call.
  if (c == close) {
    ++p_;
    Leave();
    return false;
  }
  if (first) {
    first = false;
  } else {
    // Truncated input also ends up here, because Peek returns 0 at the end and that is not a
    // comma.
    if (c != ',') Fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    ++p_;
    if (Peek() == close) Fail("trailing comma");
  }
  return true;
}

bool Cursor::NextMember(std::string_view& key, bool& first) {
  if (!NextItem('}', first)) return false;
  if (Peek() != '"') Fail("expected a member name");
  // Repeated names are not detected; the caller receives both. A key with escapes lives in
  // scratch_, which SkipValue overwrites on a string value, so use the key before skipping.
  key = ReadKeyView();
  Expect(':');
  return true;
}

bool Cursor::NextElement(bool& first) {
  if (!NextItem(']', first)) return false;
  if (Peek() == '\0' && AtEnd()) Fail("unexpected end of input");
  return true;
}

std::string_view Cursor::ReadKeyView() {
  ++p_;  // opening quote
  const char* start = p_;
  while (p_ != end_ && !StopTable[static_cast<unsigned char>(*p_)]) ++p_;
  if (p_ != end_ && *p_ == '"') {
    std::string_view key(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return key;
  }
  // The plain part read so far is kept, and ReadStringBody appends the rest from the byte that
  // stopped the scan. Keys without escapes or non-ASCII bytes return above as a view into the
  // input, with no copy.
  scratch_.assign(start, static_cast<std::size_t>(p_ - start));
  ReadStringBody(scratch_);
  return scratch_;
}

void Cursor::ReadString(std::string& out) {
  if (Peek() != '"') {
    if (AtEnd()) Fail("unexpected end of input");
    Fail(*p_ == 'n' ? "null where a string is required" : "expected a string");
  }
  ++p_;
  // ReadStringBody appends, so old content has to go first.
  out.clear();
  ReadStringBody(out);
}

void Cursor::ReadStringBody(std::string& out) {
  for (;;) {
    const char* run = p_;
    while (p_ != end_ && !StopTable[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ != run) out.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ == end_) Fail("unterminated string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      // Remembered because p_ moves on before the escape is checked; errors should point at the
      // backslash.
      const char* escapeStart = p_;
      if (end_ - p_ < 2) Fail("unterminated string");
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&](const char* h) -> int {
            if (end_ - h < 4) return -1;
            int v = 0;
            for (int i = 0; i < 4; ++i) {
              const int x = HexValue(h[i]);
              if (x < 0) return -1;
              v = v * 16 + x;
            }
            return v;
          };
          const int u = hex4(p_);
          if (u < 0) FailAt("invalid \\u escape", static_cast<std::size_t>(escapeStart - begin_));
          p_ += 4;
          char32_t cp = static_cast<char32_t>(u);
          if (u >= 0xDC00 && u <= 0xDFFF)
            FailAt("lone surrogate in \\u escape", static_cast<std::size_t>(escapeStart - begin_));
          if (u >= 0xD800 && u <= 0xDBFF) {
            // p_ is already past the first four digits, so the second half needs six more
            // characters. A missing or malformed half yields -1, which the range test below
            // rejects along with wrong values.
            const int lo = (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') ? hex4(p_ + 2) : -1;
            if (lo < 0xDC00 || lo > 0xDFFF)
              FailAt("lone surrogate in \\u escape", static_cast<std::size_t>(escapeStart - begin_));
            p_ += 6;
            // D83D and DE00 contribute 0xF400 and 0x200, which with 0x10000 make U+1F600.
            cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          }
          Utf8::Append(out, cp);
          break;
        }
        default: FailAt("invalid escape", static_cast<std::size_t>(escapeStart - begin_));
      }
      continue;
    }
    // Concerns raw bytes; the same character written as an escape was handled above and is
    // accepted.
    if (c < 0x20) Fail("control character in string");
    const Utf8::Step step =
        Utf8::Decode(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_));
    if (!step.Valid) Fail("invalid UTF-8");
    out.append(p_, step.Length);
    p_ += step.Length;
  }
}

std::string_view Cursor::ReadNumberText() {
  const char c = Peek();
  if (c == '"') Fail("a string where a number is required");
  if (c == 'n') Fail("null where a number is required");
  const char* fail = nullptr;
  const std::size_t n = ScanNumber(p_, end_, &fail);
  if (n == 0) {
    // A failure past the start means a number began but broke off, as in "1." or "-"; a failure at
    // the start means there was no number at all.
    if (fail && fail != p_) FailAt("malformed number", static_cast<std::size_t>(fail - begin_));
    Fail("expected a number");
  }
  std::string_view text(p_, n);
  p_ += n;
  return text;
}

std::int64_t Cursor::ReadInt64() {
  const char c = Peek();
  if (c == '"') Fail("a string where an integer is required");
  const std::size_t start = Position();
  const std::string_view text = ReadNumberText();
  // Judged by spelling, not by value: 1.0 and 1e3 are refused although they are whole.
  if (text.find_first_of(".eE") != std::string_view::npos) FailAt("integer with a fraction or exponent", start);
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc{}) FailAt("integer out of range", start);
  return v;
}

std::int32_t Cursor::ReadInt32() {
  const std::size_t start = Position();
  const std::int64_t v = ReadInt64();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    FailAt("integer out of range", start);
  return static_cast<std::int32_t>(v);
}

double Cursor::ReadDouble() {
  SkipWs();
  const std::size_t start = Position();
  const std::string_view text = ReadNumberText();
  double v = 0;
  if (!NumberToDouble(text, v)) FailAt("number out of range", start);
  return v;
}

Instant Cursor::ReadInstant() {
  SkipWs();
  const std::size_t start = Position();
  if (!AtEnd() && *p_ == 'n') Fail("null where a date and time is required");
  // Uses text_ and not scratch_, so a key view held by the caller stays valid while its date is
  // read.
  ReadString(text_);
  const auto t = Instant::Parse(text_);
  if (!t) FailAt("not a valid date and time", start);
  return *t;
}

// Recurses once per nesting level; the depth check in BeginObject and BeginArray bounds the
// recursion.
void Cursor::SkipValue() {
  switch (Peek()) {
    case '{': {
      BeginObject();
      bool first = true;
      std::string_view key;
      while (NextMember(key, first)) SkipValue();
      return;
    }
    case '[': {
      BeginArray();
      bool first = true;
      while (NextElement(first)) SkipValue();
      return;
    }
    case '"': ReadString(scratch_); return;
    case 't':
    case 'f': ReadBool(); return;
    case 'n': TryNull(); return;
    // Peek returns 0 both at the end and for a real zero byte. The latter falls through and is
    // reported as an unexpected character.
    case '\0':
      if (AtEnd()) Fail("unexpected end of input");
      [[fallthrough]];
    default:
      if (*p_ == '-' || IsDigit(*p_)) {
        ReadNumberText();
        return;
      }
      if (*p_ == '/') Fail("comments are not allowed");
      Fail("unexpected character");
  }
}

}  // namespace Halvorn::Contracts::JsonText
