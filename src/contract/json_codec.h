#pragma once
// The one generic writer and the one generic reader of the contract. They walk the field
// tables (contract/json_fields.h) at compile time: writing goes straight from the fields into
// one growing buffer, reading straight from the text into a new record.
//
// Include this header (after the JsonTable of your type) to instantiate WriteCompact,
// WriteIndented and Read for a record type of your own.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contract/json.h"
#include "contract/json_fields.h"
#include "contract/json_text.h"

namespace Halvorn::Contracts {

namespace JsonCodec {

// Raw values (contract/json_document.cpp).
void WriteRaw(JsonText::Out& out, const JsonValue& v);
JsonValue ReadRaw(JsonText::Cursor& in);

// ---- writing -------------------------------------------------------------------------------

template <class T>
void WriteValue(JsonText::Out& out, const T& v);

template <JsonRecord R>
void WriteRecord(JsonText::Out& out, const R& r) {
  out.BeginObject();
  std::apply(
      [&](const auto&... field) {
        (
            [&](const auto& f) {
              using F = std::remove_cvref_t<decltype(f)>;
              const auto& member = F::Of(r);
              using M = typename F::Type;
              // An absent text, record, list or optional value is left out; flags,
              // integers, doubles and instants are always written.
              if constexpr (Detail::IsOptional<M>::value) {
                if (!member) return;
                out.PlainKey(f.Key);
                WriteValue(out, *member);
              } else {
                out.PlainKey(f.Key);
                WriteValue(out, member);
              }
            }(field),
            ...);
      },
      JsonTable<R>::Fields);
  out.EndObject();
}

template <class T>
void WriteValue(JsonText::Out& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.Bool(v);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    out.Int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    out.Double(v);
  } else if constexpr (std::is_same_v<T, Instant>) {
    out.InstantValue(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.String(v);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    WriteRaw(out, v);
  } else if constexpr (std::is_same_v<T, StringMap>) {
    out.BeginObject();
    for (const auto& [key, value] : v) {
      out.Key(key);
      if (value)
        out.String(*value);
      else
        out.Null();
    }
    out.EndObject();
  } else if constexpr (Detail::IsOptional<T>::value) {
    // An absent element of a list.
    if (v)
      WriteValue(out, *v);
    else
      out.Null();
  } else if constexpr (Detail::IsVector<T>::value) {
    out.BeginArray();
    for (const auto& e : v) WriteValue(out, e);
    out.EndArray();
  } else if constexpr (JsonRecord<T>) {
    WriteRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// The buffer starts at the size of the last text of the same type and form on this thread,
// so a repeated write (the report for analysis and upload, then the file) grows it rarely.
template <class T>
std::string Write(const T& value, bool indented) {
  thread_local std::size_t lastSize[2] = {256, 256};
  std::size_t& hint = lastSize[indented ? 1 : 0];
  JsonText::Out out(indented, hint + hint / 8);
  WriteValue(out, value);
  std::string text = out.Take();
  hint = std::min<std::size_t>(text.size(), 8u << 20);  // one huge text must not pin memory
  return text;
}

// ---- reading -------------------------------------------------------------------------------

template <class T>
void ReadValue(JsonText::Cursor& in, T& v);

template <JsonRecord R>
void ReadRecord(JsonText::Cursor& in, R& r) {
  in.BeginObject();
  bool first = true;
  std::string_view key;
  while (in.NextMember(key, first)) {
    // Keys match exactly, case and all; an unknown key's value is skipped whole; a repeated
    // key is read again and the last value stays.
    const bool known = std::apply(
        [&](const auto&... field) {
          return ([&](const auto& f) {
            if (f.Key != key) return false;
            using F = std::remove_cvref_t<decltype(f)>;
            ReadValue(in, F::Of(r));
            return true;
          }(field) ||
                  ...);
        },
        JsonTable<R>::Fields);
    if (!known) in.SkipValue();
  }
}

template <class T>
void ReadValue(JsonText::Cursor& in, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = in.ReadBool();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    v = in.ReadInt32();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    v = in.ReadInt64();
  } else if constexpr (std::is_same_v<T, double>) {
    v = in.ReadDouble();
  } else if constexpr (std::is_same_v<T, Instant>) {
    v = in.ReadInstant();
  } else if constexpr (std::is_same_v<T, std::string>) {
    in.ReadString(v);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    v = ReadRaw(in);
  } else if constexpr (std::is_same_v<T, StringMap>) {
    // A fresh map; a repeated key replaces the value at the key's first position.
    // Large maps get a hash index, so that a hostile reply with many keys stays linear.
    StringMap map;
    auto& entries = map.MutableEntries();
    std::unordered_map<std::string, std::size_t> index;
    in.BeginObject();
    bool first = true;
    std::string_view key;
    while (in.NextMember(key, first)) {
      std::string k(key);
      Text value;
      if (!in.TryNull()) {
        value.emplace();
        in.ReadString(*value);
      }
      std::size_t at = entries.size();
      if (entries.size() < 32) {
        for (std::size_t i = 0; i < entries.size(); ++i)
          if (entries[i].first == k) at = i;
      } else {
        if (index.empty())
          for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
        at = index.emplace(k, entries.size()).first->second;
      }
      if (at < entries.size())
        entries[at].second = std::move(value);
      else
        entries.emplace_back(std::move(k), std::move(value));
    }
    v = std::move(map);
  } else if constexpr (Detail::IsOptional<T>::value) {
    // null makes any optional field or list element absent; otherwise a new value is read
    // (a record starts from its defaults, never from what the field held).
    if (in.TryNull()) {
      v.reset();
    } else {
      v.emplace();
      ReadValue(in, *v);
    }
  } else if constexpr (Detail::IsVector<T>::value) {
    T list;
    in.BeginArray();
    bool first = true;
    while (in.NextElement(first)) {
      list.emplace_back();
      ReadValue(in, list.back());
    }
    v = std::move(list);
  } else if constexpr (JsonRecord<T>) {
    ReadRecord(in, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
std::optional<T> Read(std::string_view text) {
  JsonText::Cursor in(text);
  if (in.Peek() == '\0' && in.AtEnd()) in.Fail("empty input");
  std::optional<T> result;
  if (!in.TryNull()) {
    result.emplace();
    ReadValue(in, *result);
  }
  in.SkipWs();
  if (!in.AtEnd()) in.Fail("text after the value");
  return result;
}

}  // namespace JsonCodec

template <class T>
std::string WriteCompact(const T& value) {
  return JsonCodec::Write(value, false);
}

template <class T>
std::string WriteIndented(const T& value) {
  return JsonCodec::Write(value, true);
}

template <class T>
std::optional<T> Read(std::string_view text) {
  return JsonCodec::Read<T>(text);
}

}  // namespace Halvorn::Contracts
