/*
 * Implements the raw JSON value: reading it from a cursor, writing it back, and looking into or
 * building it in memory. ParseJson and the generic reader both go through ReadRaw, which calls
 * itself for nested values; WriteRaw is its counterpart. Numbers are held as text from reading to
 * writing and converted only when a caller asks for a double or an integer. Accessors answer a
 * wrong kind with an empty result, whereas Set and Push throw.
 */
#include "contract/json_document.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "contract/json_codec.h"
#include "contract/json_text.h"

namespace Halvorn::Contracts {
namespace {

// Items and Members return references, so they need lasting empty objects to refer to when the
// value is of another kind.
const JsonValue::Array EmptyArray;
const JsonValue::Object EmptyObject;

// Adds a member, or replaces the value of a key already present at its first position. Large
// objects get a hash index so that hostile input with many keys stays linear.
class ObjectBuilder {
 public:
  // Reading a, b and then a again leaves two members, a with the last value and still in first
  // place. Up to 32 members are searched one by one. The index is filled when the next key
  // arrives, and from then on each new key is entered with the position that push_back is about to
  // give it, so the two must stay in step.
  void Add(std::string key, JsonValue value) {
    if (members_.size() < 32) {
      for (auto& m : members_) {
        if (m.Key == key) {
          m.Value = std::move(value);
          return;
        }
      }
    } else {
      if (index_.empty())
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].Key, i);
      auto [it, inserted] = index_.emplace(key, members_.size());
      if (!inserted) {
        members_[it->second].Value = std::move(value);
        return;
      }
    }
    members_.push_back(JsonMember{std::move(key), std::move(value)});
  }
  // Moves the members out, which ends the builder's use; ReadRaw makes a new one for each object.
  JsonValue::Object Take() { return std::move(members_); }

 private:
  JsonValue::Object members_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

namespace JsonCodec {

// The first character alone decides the kind; whatever matches no kind ends in one of the Fail
// calls at the bottom.
JsonValue ReadRaw(JsonText::Cursor& in) {
  switch (in.Peek()) {
    case '{': {
      in.BeginObject();
      ObjectBuilder members;
      bool first = true;
      std::string_view key;
      while (in.NextMember(key, first)) {
        // Gives the member its own copy of the name before the same cursor moves on through the
        // value.
        std::string k(key);
        members.Add(std::move(k), ReadRaw(in));
      }
      return JsonValue(members.Take());
    }
    case '[': {
      in.BeginArray();
      JsonValue::Array items;
      bool first = true;
      while (in.NextElement(first)) items.push_back(ReadRaw(in));
      return JsonValue(std::move(items));
    }
    case '"': {
      std::string s;
      in.ReadString(s);
      return JsonValue(std::move(s));
    }
    case 't':
    case 'f': return JsonValue(in.ReadBool());
    case 'n':
      if (in.TryNull()) return JsonValue();
      break;
    default: break;
  }
  if (in.AtEnd()) in.Fail("unexpected end of input");
  const char c = in.Peek();
  // Keeping the number's text means that a large integer such as 12345678901234567890 is not
  // rounded through a double.
  if (c == '-' || (c >= '0' && c <= '9')) return JsonValue(JsonValue::NumberText{std::string(in.ReadNumberText())});
  if (c == '/') in.Fail("comments are not allowed");
  in.Fail("unexpected character");
}

// Each dereference relies on the kind just tested. Array elements and object members are written
// in their stored order.
void WriteRaw(JsonText::Out& out, const JsonValue& v) {
  switch (v.GetKind()) {
    case JsonValue::Kind::Null: out.Null(); return;
    case JsonValue::Kind::Bool: out.Bool(*v.AsBool()); return;
    case JsonValue::Kind::Number: out.NumberText(*v.AsNumberText()); return;
    case JsonValue::Kind::String: out.String(*v.AsString()); return;
    case JsonValue::Kind::Array:
      out.BeginArray();
      for (const auto& e : v.Items()) WriteRaw(out, e);
      out.EndArray();
      return;
    case JsonValue::Kind::Object:
      out.BeginObject();
      for (const auto& m : v.Members()) {
        out.Key(m.Key);
        WriteRaw(out, m.Value);
      }
      out.EndObject();
      return;
  }
}

}  // namespace JsonCodec

JsonValue JsonValue::FromNumber(double d) {
  // JSON has no form for these, so they are refused when the value is made and not later when it
  // is written.
  if (!std::isfinite(d)) throw JsonError("cannot write a NaN or infinite number");
  std::string s;
  JsonText::AppendDouble(s, d);
  return JsonValue(NumberText{std::move(s)});
}

JsonValue JsonValue::FromNumberText(std::string_view text) {
  // The text is checked here because writing takes it as it stands. Only its first 40 characters
  // go into the message.
  if (!JsonText::IsNumberText(text)) throw JsonError("not a JSON number: " + std::string(text.substr(0, 40)));
  return JsonValue(NumberText{std::string(text)});
}

JsonValue JsonValue::Parse(std::string_view text) { return ParseJson(text); }

std::optional<bool> JsonValue::AsBool() const {
  if (const bool* b = std::get_if<bool>(&value_)) return *b;
  return std::nullopt;
}

// The view points into this value, so it must not outlive the value or a change to it.
std::optional<std::string_view> JsonValue::AsString() const {
  if (const auto* s = std::get_if<std::string>(&value_)) return std::string_view(*s);
  return std::nullopt;
}

std::optional<std::string_view> JsonValue::AsNumberText() const {
  if (const auto* n = std::get_if<NumberText>(&value_)) return std::string_view(n->Text);
  return std::nullopt;
}

std::optional<double> JsonValue::AsDouble() const {
  const auto* n = std::get_if<NumberText>(&value_);
  double d = 0;
  if (!n || !JsonText::NumberToDouble(n->Text, d)) return std::nullopt;
  return d;
}

// Looks at the notation, not just the amount: 1.0 and 1e3 are empty although they are whole
// numbers. So is 9223372036854775808, one above the largest 64-bit integer.
std::optional<std::int64_t> JsonValue::AsInt64() const {
  const auto* n = std::get_if<NumberText>(&value_);
  if (!n || n->Text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(n->Text.data(), n->Text.data() + n->Text.size(), v);
  if (r.ec != std::errc{} || r.ptr != n->Text.data() + n->Text.size()) return std::nullopt;
  return v;
}

// Narrows AsInt64 with a range test: 3000000000 fits 64 bits but gives an empty result here.
std::optional<std::int32_t> JsonValue::AsInt32() const {
  const auto v = AsInt64();
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// Returns nullptr both for a missing key and for a value that is not an object. The pointer refers
// to the stored member, not to a copy.
const JsonValue* JsonValue::Find(std::string_view key) const {
  if (const auto* o = std::get_if<Object>(&value_))
    for (const auto& m : *o)
      if (m.Key == key) return &m.Value;
  return nullptr;
}

JsonValue* JsonValue::Find(std::string_view key) {
  // Casting const away is allowed because this overload is only called on a value that is not
  // const.
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->Find(key));
}

// This and the three lookups below give the same empty result for a missing key and for a value of
// the wrong kind; use Find to tell them apart.
std::optional<std::string_view> JsonValue::StringAt(std::string_view key) const {
  const JsonValue* v = Find(key);
  return v ? v->AsString() : std::nullopt;
}
std::optional<double> JsonValue::DoubleAt(std::string_view key) const {
  const JsonValue* v = Find(key);
  return v ? v->AsDouble() : std::nullopt;
}
std::optional<std::int64_t> JsonValue::Int64At(std::string_view key) const {
  const JsonValue* v = Find(key);
  return v ? v->AsInt64() : std::nullopt;
}
std::optional<bool> JsonValue::BoolAt(std::string_view key) const {
  const JsonValue* v = Find(key);
  return v ? v->AsBool() : std::nullopt;
}

const JsonValue::Array& JsonValue::Items() const {
  if (const auto* a = std::get_if<Array>(&value_)) return *a;
  return EmptyArray;
}

const JsonValue::Object& JsonValue::Members() const {
  if (const auto* o = std::get_if<Object>(&value_)) return *o;
  return EmptyObject;
}

// Strings, numbers, flags and null count as 0, the same as an empty array or object.
std::size_t JsonValue::Size() const {
  if (const auto* a = std::get_if<Array>(&value_)) return a->size();
  if (const auto* o = std::get_if<Object>(&value_)) return o->size();
  return 0;
}

// A null value turns into an object on the first call, so a default value can be filled directly.
// A known key keeps its place and gets the new value. Each call searches all members until it
// finds the key, with no index as in ObjectBuilder.
JsonValue& JsonValue::Set(std::string key, JsonValue value) {
  if (IsNull()) value_ = Object{};
  auto* o = std::get_if<Object>(&value_);
  if (!o) throw JsonError("Set on a JSON value that is not an object");
  for (auto& m : *o) {
    if (m.Key == key) {
      m.Value = std::move(value);
      return m.Value;
    }
  }
  o->push_back(JsonMember{std::move(key), std::move(value)});
  return o->back().Value;
}

// Like Set, turns null into an empty container first; any other kind that is not an array throws.
JsonValue& JsonValue::Push(JsonValue value) {
  if (IsNull()) value_ = Array{};
  auto* a = std::get_if<Array>(&value_);
  if (!a) throw JsonError("Push on a JSON value that is not an array");
  a->push_back(std::move(value));
  return a->back();
}

bool JsonValue::operator==(const JsonValue& other) const { return value_ == other.value_; }

JsonValue ParseJson(std::string_view text) {
  JsonText::Cursor in(text);
  // Checking AtEnd as well tells an empty text from one that really contains a zero character.
  if (in.Peek() == '\0' && in.AtEnd()) in.Fail("empty input");
  JsonValue v = JsonCodec::ReadRaw(in);
  in.SkipWs();
  // One value per text: after "1 2" has given its 1, the 2 is an error.
  if (!in.AtEnd()) in.Fail("text after the value");
  return v;
}

// For a JsonValue argument these plain functions are preferred over the templates of the same
// name; Write then reaches WriteRaw through WriteValue.
std::string WriteCompact(const JsonValue& value) { return JsonCodec::Write(value, false); }
std::string WriteIndented(const JsonValue& value) { return JsonCodec::Write(value, true); }

}  // namespace Halvorn::Contracts
