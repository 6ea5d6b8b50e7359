#pragma once
// The token level of the JSON layer, shared by the typed codec (contract/json_codec.h) and the
// document type: an output buffer that writes tokens with the contract's escaping and number
// form, and a strict input cursor over UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "contract/instant.h"
#include "contract/json_error.h"

namespace Halvorn::Contracts::JsonText {

// Appends tokens to one growing buffer, compact or indented (two spaces per level, LF).
class Out {
 public:
  explicit Out(bool indented, std::size_t reserve = 256) : indented_(indented) { buf_.reserve(reserve); }

  // Containers. Begin/End pairs track whether anything was written between them, so an
  // empty object or array stays on one line.
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // A member key whose text needs no escaping (the table keys are plain ASCII).
  void PlainKey(std::string_view key) {
    Separate();
    char tmp[80];
    if (key.size() + 4 > sizeof tmp) {
      Key(key);
      return;
    }
    char* w = tmp;
    *w++ = '"';
    for (char c : key) *w++ = c;
    *w++ = '"';
    *w++ = ':';
    if (indented_) *w++ = ' ';
    buf_.append(tmp, static_cast<std::size_t>(w - tmp));
    pendingValue_ = true;
  }
  // A member key with escaping (map keys, keys of raw objects).
  void Key(std::string_view key) {
    Separate();
    AppendEscaped(key);
    buf_.append(indented_ ? ": " : ":", indented_ ? 2 : 1);
    pendingValue_ = true;
  }

  void Null() { Value("null", 4); }
  void Bool(bool b) { b ? Value("true", 4) : Value("false", 5); }
  void Int(std::int64_t v);
  // Shortest round-trip text; exponent form with capital E and two-digit exponent when the
  // number is very large or below 1e-4. NaN and infinity have no JSON form: this throws
  // JsonError, and every producer of doubles in the program must keep them finite.
  void Double(double v);
  void String(std::string_view s) {
    BeforeValue();
    AppendEscaped(s);
  }
  void NumberText(std::string_view text) { Value(text.data(), text.size()); }
  void InstantValue(const Instant& t);

  std::string Take() { return std::move(buf_); }
  std::string& Buffer() { return buf_; }

  // Escapes and quotes a string: \uXXXX (upper-case hex) for control characters, U+007F,
  // the HTML-sensitive " & ' + < > and the backtick, and every character above U+007F
  // (surrogate pairs above U+FFFF); invalid UTF-8 becomes \uFFFD, one per bad sequence.
  void AppendEscaped(std::string_view s);

 private:
  void Value(const char* text, std::size_t n) {
    BeforeValue();
    buf_.append(text, n);
  }
  void BeforeValue() {
    if (pendingValue_) {
      pendingValue_ = false;
      return;
    }
    Separate();
  }
  void Separate();
  void Open(char c);
  void Close(char c);
  void NewLine();

  std::string buf_;
  bool indented_;
  bool pendingValue_ = false;  // a key was written; its value follows on the same line
  bool first_ = true;          // nothing written yet in the innermost container
  int level_ = 0;
};

// A strict reader over UTF-8 input: exactly the JSON grammar, no comments or trailing commas,
// valid UTF-8 in strings, depth limited by the caller through Enter/Leave.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::size_t Position() const { return static_cast<std::size_t>(p_ - begin_); }
  [[noreturn]] void Fail(const std::string& what) const { throw JsonError(what, Position()); }
  [[noreturn]] void FailAt(const std::string& what, std::size_t pos) const { throw JsonError(what, pos); }

  void SkipWs() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }
  // The next significant character, or 0 at the end of the input.
  char Peek() {
    SkipWs();
    return p_ == end_ ? '\0' : *p_;
  }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected '") + c + "'");
    ++p_;
  }
  bool TryConsume(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  // true for the literal null (consumed), false for anything else (not consumed).
  bool TryNull();
  bool ReadBool();  // only true or false

  // Containers, with the depth bound. Enter fails beyond MaxJsonDepth.
  void Enter() {
    if (++depth_ > MaxJsonDepth) Fail("nesting deeper than 64 levels");
  }
  void Leave() { --depth_; }
  int Depth() const { return depth_; }

  // Object members: BeginObject consumes '{' (and enters a level); NextMember gives false at
  // '}' (consumed, level left), and otherwise reads the separator, the key (the view is valid
  // until the next call) and the ':'. `first` starts true and is kept by the caller.
  void BeginObject();
  bool NextMember(std::string_view& key, bool& first);
  void BeginArray();
  bool NextElement(bool& first);  // false at ']' (consumed, level left)

  // A string token, unescaped into out (replacing its content).
  void ReadString(std::string& out);
  // A number token; returns its text (validated against the JSON grammar).
  std::string_view ReadNumberText();
  std::int64_t ReadInt64();  // no fraction or exponent, within range
  std::int32_t ReadInt32();
  double ReadDouble();    // finite; underflow gives 0, overflow is an error
  Instant ReadInstant();  // a string in one of the accepted ISO 8601 forms

  // Skips one value whole, validating it.
  void SkipValue();

 private:
  // The separator step shared by members and elements: false at `close` (consumed, level
  // left), otherwise the ',' before every item but the first; a trailing comma fails.
  bool NextItem(char close, bool& first);
  std::string_view ReadKeyView();
  void ReadStringBody(std::string& out);  // after the opening quote

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::string scratch_;  // keys that hold escapes
  std::string text_;     // instants
};

// Shortest round-trip text of a finite double in the contract's number form.
void AppendDouble(std::string& out, double v);
// Parses a number token's text as a finite double (underflow gives 0); false on overflow.
bool NumberToDouble(std::string_view text, double& out);
// true when text is exactly one JSON number.
bool IsNumberText(std::string_view text);

}  // namespace Halvorn::Contracts::JsonText
