#pragma once
// Field tables: how a record type maps to JSON. A record type T is described by a
// specialisation of JsonTable<T> holding a tuple of JsonField entries in declaration order:
//
//   template <> struct JsonTable<StartInfo> {
//       using R = StartInfo;
//       static constexpr std::string_view Name = "StartInfo";
//       static constexpr auto Fields = std::make_tuple(
//           JsonField<R, &R::Token>{"token"},
//           JsonField<R, &R::ProbeSizes>{"probe_sizes"});
//   };
//
// The kind of each entry follows from the member's type (see FieldKind). With the table in
// scope, include contract/json_codec.h to instantiate the generic writer and reader for T.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "contract/field_types.h"
#include "contract/instant.h"
#include "contract/json_document.h"

namespace Halvorn::Contracts {

template <class T>
struct JsonTable;  // specialised per record type

template <class T>
concept JsonRecord = requires {
  JsonTable<T>::Fields;
};

enum class FieldKind : std::uint8_t {
  Flag,
  OptionalFlag,
  Int32,
  OptionalInt32,
  Int64,
  OptionalInt64,
  Double,
  OptionalDouble,
  Instant,
  OptionalInstant,
  Text,
  Record,
  List,
  Map,
  Raw,
};

namespace Detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class M>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<M, bool>)
    return FieldKind::Flag;
  else if constexpr (std::is_same_v<M, std::optional<bool>>)
    return FieldKind::OptionalFlag;
  else if constexpr (std::is_same_v<M, std::int32_t>)
    return FieldKind::Int32;
  else if constexpr (std::is_same_v<M, std::optional<std::int32_t>>)
    return FieldKind::OptionalInt32;
  else if constexpr (std::is_same_v<M, std::int64_t>)
    return FieldKind::Int64;
  else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>)
    return FieldKind::OptionalInt64;
  else if constexpr (std::is_same_v<M, double>)
    return FieldKind::Double;
  else if constexpr (std::is_same_v<M, std::optional<double>>)
    return FieldKind::OptionalDouble;
  else if constexpr (std::is_same_v<M, Contracts::Instant>)
    return FieldKind::Instant;
  else if constexpr (std::is_same_v<M, std::optional<Contracts::Instant>>)
    return FieldKind::OptionalInstant;
  else if constexpr (std::is_same_v<M, Contracts::Text>)
    return FieldKind::Text;
  else if constexpr (std::is_same_v<M, std::optional<StringMap>>)
    return FieldKind::Map;
  else if constexpr (std::is_same_v<M, JsonValue>)
    return FieldKind::Raw;
  else if constexpr (IsOptional<M>::value && IsVector<typename M::value_type>::value)
    return FieldKind::List;
  else if constexpr (IsOptional<M>::value && JsonRecord<typename M::value_type>)
    return FieldKind::Record;
  else
    static_assert(sizeof(M) == 0, "member type has no JSON kind");
}

template <class C, class M>
M MemberTypeOf(M C::*);
}  // namespace Detail

// One entry of a field table: the JSON key, the member it reads and sets, and its kind.
template <class R, auto Member>
struct JsonField {
  using Record = R;
  using Type = decltype(Detail::MemberTypeOf(Member));
  static constexpr auto Pointer = Member;
  static constexpr FieldKind Kind = Detail::KindOf<Type>();

  std::string_view Key;

  static Type& Of(R& r) { return r.*Member; }
  static const Type& Of(const R& r) { return r.*Member; }
};

// Number of entries of a record's table.
template <JsonRecord T>
inline constexpr std::size_t JsonFieldCount = std::tuple_size_v<std::remove_cv_t<decltype(JsonTable<T>::Fields)>>;

}  // namespace Halvorn::Contracts
