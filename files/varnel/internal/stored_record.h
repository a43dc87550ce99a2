// Lenient decoding of the records a stored document is made of ("info",
// "manifest", the meta records), shared by every version of the format:
// unknown keys are ignored, keys match their declared spelling without regard
// to case, and numbers inside dynamic values come back as doubles.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace files::varnel::internal {

// A manifest's reference to an object by its id.
struct ItemRef {
  std::string ID;
};
constexpr auto JSONFields(const ItemRef*) { return base::json::Fields(base::json::Field{"id", &ItemRef::ID}); }

// The "meta" record beside an object's data, as far as every version keeps
// it; a version may store more members before these.
struct ObjectMetaRecord {
  std::string ID;
  base::json::Map Meta;  // the object's extra meta; {} when none
  std::string Name;
  std::string Type;
  int64_t Version = 0;
};
// The members of a meta record `R` (ObjectMetaRecord or one derived from it)
// that every version stores, in their order.
template <class R>
constexpr auto ObjectMetaFields() {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field<R, std::string>{"id", &R::ID, kOmitEmpty}, Field<R, base::json::Map>{"meta", &R::Meta},
                            Field<R, std::string>{"name", &R::Name, kOmitEmpty},
                            Field<R, std::string>{"type", &R::Type, kOmitEmpty},
                            Field<R, int64_t>{"version", &R::Version, kOmitEmpty});
}
constexpr auto JSONFields(const ObjectMetaRecord*) { return ObjectMetaFields<ObjectMetaRecord>(); }

// ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// Renames members whose key matches one of `keys` only without regard to case
// to that key, unless the exact key is present too (the exact one wins).
// Nested maps and lists are folded too when `deep`.
void FoldKeys(const base::json::Map& map, std::span<const std::string_view> keys, bool deep);

// Turns every integer inside `v` into a double, as decoding gives them
// everywhere in dynamic values.
void IntegersToDoubles(base::json::Value& v);

// Decodes a record keeping integer literals, so that its integer fields
// refuse fractions; `keys` are the record's keys (and, with `deep`, those of
// the records nested in it).
// DecodeStoredInto decodes over `out`: members present replace its fields.
template <class T>
[[nodiscard]] base::Error DecodeStoredInto(std::string_view bytes, std::span<const std::string_view> keys, bool deep,
                                           T& out) {
  ASSIGN_OR_RETURN(base::json::Value value, base::json::Decode(bytes, base::json::DecodeOptions{.keep_integers = true}));
  if (const base::json::Map* m = value.IfMap()) FoldKeys(*m, keys, deep);
  return base::json::FromValue(value, out);
}
template <class T>
[[nodiscard]] base::Result<T> DecodeStored(std::string_view bytes, std::span<const std::string_view> keys,
                                           bool deep) {
  T out{};
  RETURN_IF_ERROR(DecodeStoredInto(bytes, keys, deep, out));
  return out;
}

}  // namespace files::varnel::internal
