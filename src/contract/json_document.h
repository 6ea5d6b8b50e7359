#pragma once
// A small read-mostly JSON document: the raw values of the report, tool output (Wi-Fi) and
// server replies that have no record type. Numbers keep the text they were read with; objects
// keep their members in first-insertion order (a repeated key replaces the value in place).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "contract/json_error.h"

namespace Halvorn::Contracts {

struct JsonMember;
class JsonValue;
namespace JsonText {
class Cursor;
}
namespace JsonCodec {
JsonValue ReadRaw(JsonText::Cursor& in);
}

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  // The text of a JSON number exactly as read (or as written by FromNumber).
  struct NumberText {
    std::string Text;
    bool operator==(const NumberText&) const = default;
  };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  // Constructors are defined below JsonMember, which must be complete first.
  JsonValue() = default;  // null
  JsonValue(std::nullptr_t);
  JsonValue(bool b);
  JsonValue(const char* s);
  JsonValue(std::string s);
  JsonValue(std::string_view s);
  JsonValue(Array items);
  JsonValue(Object members);

  // Numbers: from a finite double (shortest round-trip text; throws JsonError for NaN or
  // infinity), from an integer, or from number text that must be a valid JSON number.
  static JsonValue FromNumber(double d);
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) static JsonValue FromNumber(I i) {
    return JsonValue(NumberText{std::to_string(i)});
  }
  static JsonValue FromNumberText(std::string_view text);  // throws JsonError when not a number
  // Same as ParseJson below.
  static JsonValue Parse(std::string_view text);
  static JsonValue MakeObject();
  static JsonValue MakeArray();

  Kind GetKind() const { return static_cast<Kind>(value_.index()); }
  bool IsNull() const { return GetKind() == Kind::Null; }
  bool IsBool() const { return GetKind() == Kind::Bool; }
  bool IsNumber() const { return GetKind() == Kind::Number; }
  bool IsString() const { return GetKind() == Kind::String; }
  bool IsArray() const { return GetKind() == Kind::Array; }
  bool IsObject() const { return GetKind() == Kind::Object; }

  // Typed accessors: empty when the value is of another kind or does not fit.
  std::optional<bool> AsBool() const;
  std::optional<std::string_view> AsString() const;
  std::optional<std::string_view> AsNumberText() const;
  std::optional<double> AsDouble() const;       // empty when not a number or not finite
  std::optional<std::int64_t> AsInt64() const;  // empty unless an integer without fraction/exponent in range
  std::optional<std::int32_t> AsInt32() const;

  // Object members by exact, case-sensitive key; nullptr when absent or not an object.
  const JsonValue* Find(std::string_view key) const;
  JsonValue* Find(std::string_view key);
  // Convenience lookups of a member of an object.
  std::optional<std::string_view> StringAt(std::string_view key) const;
  std::optional<double> DoubleAt(std::string_view key) const;
  std::optional<std::int64_t> Int64At(std::string_view key) const;
  std::optional<bool> BoolAt(std::string_view key) const;

  // Elements of an array, members of an object; empty for any other kind.
  const Array& Items() const;
  const Object& Members() const;
  std::size_t Size() const;  // elements or members; 0 otherwise

  // Building. Set turns a null into an object; a key already present keeps its position.
  JsonValue& Set(std::string key, JsonValue value);
  // Push turns a null into an array.
  JsonValue& Push(JsonValue value);

  bool operator==(const JsonValue& other) const;

 private:
  friend JsonValue JsonCodec::ReadRaw(JsonText::Cursor& in);
  explicit JsonValue(NumberText n);

  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> value_;
};

struct JsonMember {
  std::string Key;
  JsonValue Value;
  bool operator==(const JsonMember&) const = default;
};

inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool b) : value_(b) {}
inline JsonValue::JsonValue(const char* s) : value_(std::string(s)) {}
inline JsonValue::JsonValue(std::string s) : value_(std::move(s)) {}
inline JsonValue::JsonValue(std::string_view s) : value_(std::string(s)) {}
inline JsonValue::JsonValue(Array items) : value_(std::move(items)) {}
inline JsonValue::JsonValue(Object members) : value_(std::move(members)) {}
inline JsonValue::JsonValue(NumberText n) : value_(std::move(n)) {}
inline JsonValue JsonValue::MakeObject() { return JsonValue(Object{}); }
inline JsonValue JsonValue::MakeArray() { return JsonValue(Array{}); }

// Parses exactly one JSON value (whitespace around it allowed) under the contract's strict
// rules: valid UTF-8, no comments, no trailing commas, nesting at most 64 levels. Numbers are
// kept as text (AsDouble is empty for one beyond the double range). A repeated key replaces
// the earlier value at its first position. Throws JsonError naming the byte position.
JsonValue ParseJson(std::string_view text);

// Writes a document with the contract's escaping; numbers are written with their text.
std::string WriteCompact(const JsonValue& value);
std::string WriteIndented(const JsonValue& value);

}  // namespace Halvorn::Contracts
