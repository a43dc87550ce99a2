// Typed records in JSON: their fields are declared once, in order, and serve
// both for encoding (members in that order) and for decoding.
//
//   struct State { int64_t pid = 0; int64_t port = 0; std::string version; };
//   constexpr auto JSONFields(const State*) {   // in State's namespace
//     using base::json::Field;
//     return base::json::Fields(Field{"pid", &State::pid}, Field{"port", &State::port},
//                               Field{"version", &State::version});
//   }
//   auto text = base::json::EncodeRecord(state, {.indent = "  "});
//   auto back = base::json::DecodeRecord<State>(*text);
//
// Field types and their JSON:
// - bool; integers (int64 and the other widths, unsigned too); double; float
//   (written in the shortest form that reads back as the same 32-bit value);
//   std::string; Value, List and Map (held as they are);
// - std::vector<T>: always a list, [] when empty;
// - std::optional<T>: null when empty (a record or list that may be absent);
// - NullableList<T>: a std::vector<T> that can also be absent (below);
// - std::map<std::string, T>: a map, keys in byte order;
// - another record; and any type with its own Codec specialization.
// kOmitEmpty leaves a member out when it is empty: "", 0, false, an empty
// optional, list or map. OmitEmptyFields{record} writes a record with every
// field treated so, whatever its declared flags: the sparser of two stored
// forms of one record.
//
// Decoding: a missing member leaves the field as it was, and so does null
// (but an optional becomes empty, a Value null, a NullableList absent);
// unknown members are ignored. A value of the
// wrong kind fails with ErrWrongType in the cause chain: integer fields take
// only integer literals (1.5, 1e3 and "1" are refused) and numbers in their
// range; DecodeRecord keeps integer literals for that reason, and FromValue
// expects values decoded with DecodeOptions::keep_integers or built by code.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/json/internal/scan.h"
#include "base/json/value.h"

namespace base::json {

inline const Error ErrWrongType = Error::New("json: value of the wrong type");

inline constexpr unsigned kOmitEmpty = 1;

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  unsigned flags = 0;
  // Told when the fields are declared, so that writing the key needs no scan.
  bool plain_key = internal::EncodesPlain(key);
};
template <class R, class T>
Field(std::string_view, T R::*, unsigned = 0) -> Field<R, T>;
template <class R, class T>
Field(const char*, T R::*, unsigned = 0) -> Field<R, T>;

template <class... F>
constexpr auto Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

// A record: a type whose namespace declares JSONFields(const T*).
template <class T>
concept Record = requires(const T* p) { JSONFields(p); };

// How a C++ type is written and read. Decode receives every value found for
// the type, null included.
template <class T>
struct Codec;

namespace internal {
// "number 1.5", "text", "list"...: what a value is, for error messages.
std::string Describe(const Value& v);
Error WrongType(const Value& v, std::string_view wanted);
Error InField(Error err, std::string_view key);
}  // namespace internal

template <>
struct Codec<bool> {
  static void Encode(Encoder& enc, bool b) { enc.Bool(b); }
  static Error Decode(const Value& v, bool& out) {
    if (v.IsNull()) return {};
    if (!v.IsBool()) return internal::WrongType(v, "a bool");
    out = *v.IfBool();
    return {};
  }
  static bool IsEmpty(bool b) { return !b; }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static void Encode(Encoder& enc, T i) {
    if constexpr (std::is_signed_v<T>) {
      enc.Int(i);
    } else {
      enc.Uint(i);
    }
  }
  static Error Decode(const Value& v, T& out) {
    if (v.IsNull()) return {};
    const int64_t* i = v.IfInt();
    if (i == nullptr) return internal::WrongType(v, "an integer");
    if constexpr (std::is_signed_v<T>) {
      if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) {
        return internal::WrongType(v, "an integer of its range");
      }
    } else {
      if (*i < 0 || static_cast<uint64_t>(*i) > std::numeric_limits<T>::max()) {
        return internal::WrongType(v, "an integer of its range");
      }
    }
    out = static_cast<T>(*i);
    return {};
  }
  static bool IsEmpty(T i) { return i == 0; }
};

template <std::floating_point T>
struct Codec<T> {
  static void Encode(Encoder& enc, T d) {
    if constexpr (std::same_as<T, float>) {
      enc.Float(d);
    } else {
      enc.Double(static_cast<double>(d));
    }
  }
  static Error Decode(const Value& v, T& out) {
    if (v.IsNull()) return {};
    if (!v.IsNumber()) return internal::WrongType(v, "a number");
    const double d = v.AsNumber();
    if (std::abs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
      return internal::WrongType(v, "a number of its range");
    }
    out = static_cast<T>(d);
    return {};
  }
  static bool IsEmpty(T d) { return d == 0; }
};

template <>
struct Codec<std::string> {
  static void Encode(Encoder& enc, const std::string& s) { enc.Text(s); }
  static Error Decode(const Value& v, std::string& out) {
    if (v.IsNull()) return {};
    if (!v.IsText()) return internal::WrongType(v, "a text");
    out = *v.IfText();
    return {};
  }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<Value> {
  static void Encode(Encoder& enc, const Value& v) { enc.Write(v); }
  static Error Decode(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static bool IsEmpty(const Value& v) {
    if (const List* l = v.IfList()) return l->Empty();
    if (const Map* m = v.IfMap()) return m->Empty();
    if (const std::string* s = v.IfText()) return s->empty();
    if (const bool* b = v.IfBool()) return !*b;
    return v.IsNull() || (v.IsNumber() && v.AsNumber() == 0);
  }
};

template <class H>
  requires(std::same_as<H, List> || std::same_as<H, Map>)
struct Codec<H> {
  static void Encode(Encoder& enc, const H& h) { enc.Write(Value(h)); }
  static Error Decode(const Value& v, H& out) {
    if (v.IsNull()) return {};
    if constexpr (std::same_as<H, List>) {
      if (!v.IsList()) return internal::WrongType(v, "a list");
      out = v.AsList();
    } else {
      if (!v.IsMap()) return internal::WrongType(v, "a map");
      out = v.AsMap();
    }
    return {};
  }
  static bool IsEmpty(const H& h) { return h.Empty(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Encode(Encoder& enc, const std::vector<T>& list) {
    enc.Hold();
    enc.BeginList();
    for (const T& e : list) Codec<T>::Encode(enc, e);
    enc.EndList();
    enc.Release();
  }
  static Error Decode(const Value& v, std::vector<T>& out) {
    if (v.IsNull()) return {};
    const List* list = v.IfList();
    if (list == nullptr) return internal::WrongType(v, "a list");
    std::vector<T> result(list->Size());
    for (size_t i = 0; i < result.size(); ++i) {
      if (Error err = Codec<T>::Decode((*list)[i], result[i])) {
        return internal::InField(std::move(err), std::to_string(i));
      }
    }
    out = std::move(result);
    return {};
  }
  static bool IsEmpty(const std::vector<T>& list) { return list.empty(); }
};

// A list that keeps "absent" apart from "empty", for stored forms that write
// an absent list as null and an empty one as []. It is present when made;
// decoding null makes it absent; an absent list that gains elements counts as
// present.
template <class T>
class NullableList : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  NullableList() = default;
  NullableList(std::vector<T> items) : std::vector<T>(std::move(items)) {}  // NOLINT: a list is a present list

  bool Absent() const { return absent_ && this->empty(); }
  void SetAbsent() {
    this->clear();
    absent_ = true;
  }

 private:
  bool absent_ = false;
};

template <class T>
struct Codec<NullableList<T>> {
  static void Encode(Encoder& enc, const NullableList<T>& list) {
    if (list.Absent()) {
      enc.Null();
      return;
    }
    Codec<std::vector<T>>::Encode(enc, list);
  }
  static Error Decode(const Value& v, NullableList<T>& out) {
    if (v.IsNull()) {
      out.SetAbsent();
      return {};
    }
    std::vector<T> items;
    if (Error err = Codec<std::vector<T>>::Decode(v, items)) return err;
    out = NullableList<T>(std::move(items));
    return {};
  }
  static bool IsEmpty(const NullableList<T>& list) { return list.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Encoder& enc, const std::optional<T>& o) {
    if (o) {
      Codec<T>::Encode(enc, *o);
    } else {
      enc.Null();
    }
  }
  static Error Decode(const Value& v, std::optional<T>& out) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    T value{};
    if (Error err = Codec<T>::Decode(v, value)) return err;
    out = std::move(value);
    return {};
  }
  static bool IsEmpty(const std::optional<T>& o) { return !o.has_value(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Encode(Encoder& enc, const std::map<std::string, T>& map) {
    enc.Hold();
    enc.BeginMap();
    for (const auto& [key, value] : map) {
      enc.Key(key);
      Codec<T>::Encode(enc, value);
    }
    enc.EndMap();
    enc.Release();
  }
  static Error Decode(const Value& v, std::map<std::string, T>& out) {
    if (v.IsNull()) return {};
    const Map* map = v.IfMap();
    if (map == nullptr) return internal::WrongType(v, "a map");
    std::map<std::string, T> result;
    for (const Map::Entry& e : *map) {
      if (Error err = Codec<T>::Decode(e.value, result[e.key])) return internal::InField(std::move(err), e.key);
    }
    out = std::move(result);
    return {};
  }
  static bool IsEmpty(const std::map<std::string, T>& map) { return map.empty(); }
};

// Writes the members of a record into the map that the encoder has open, so
// that a caller can add members of its own after them; `extra_flags` are
// added to every field's flags. The fields are a constant, so that what
// each one's key needs is decided when compiling.
template <Record R>
void EncodeMembers(Encoder& enc, const R& record, unsigned extra_flags = 0) {
  static constexpr auto kFields = JSONFields(static_cast<const R*>(nullptr));
  enc.Hold();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const auto& value = record.*(f.member);
          using T = std::remove_cvref_t<decltype(value)>;
          if (((f.flags | extra_flags) & kOmitEmpty) != 0 && Codec<T>::IsEmpty(value)) return;
          if (f.plain_key) {
            enc.PlainKey(f.key);
          } else {
            enc.Key(f.key);
          }
          Codec<T>::Encode(enc, value);
        };
        (one(field), ...);
      },
      kFields);
  enc.Release();
}

template <Record R>
struct Codec<R> {
  static void Encode(Encoder& enc, const R& record) { EncodeFields(enc, record, 0); }
  // The record with `extra_flags` added to every field's flags.
  static void EncodeFields(Encoder& enc, const R& record, unsigned extra_flags) {
    enc.Hold();
    enc.BeginMap();
    EncodeMembers(enc, record, extra_flags);
    enc.EndMap();
    enc.Release();
  }
  static Error Decode(const Value& v, R& out) {
    if (v.IsNull()) return {};
    const Map* map = v.IfMap();
    if (map == nullptr) return internal::WrongType(v, "a map");
    Error err;
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            if (err) return;
            const Value* member = map->Find(f.key);
            if (member == nullptr) return;
            auto& value = out.*(f.member);
            using T = std::remove_cvref_t<decltype(value)>;
            if (Error e = Codec<T>::Decode(*member, value)) err = internal::InField(std::move(e), f.key);
          };
          (one(field), ...);
        },
        JSONFields(static_cast<const R*>(nullptr)));
    return err;
  }
  static bool IsEmpty(const R&) { return false; }
};

// A record written with every field left out when empty (see above).
template <Record R>
struct OmitEmptyFields {
  const R& record;
};
template <Record R>
struct Codec<OmitEmptyFields<R>> {
  static void Encode(Encoder& enc, const OmitEmptyFields<R>& sparse) {
    Codec<R>::EncodeFields(enc, sparse.record, kOmitEmpty);
  }
  static bool IsEmpty(const OmitEmptyFields<R>&) { return false; }
};

// Writes any value that has a Codec, for encoders put together by hand.
template <class T>
void EncodeInto(Encoder& enc, const T& value) {
  Codec<T>::Encode(enc, value);
}

template <class T>
[[nodiscard]] Result<std::string> EncodeRecord(const T& value, const EncodeOptions& options = {}) {
  std::string out;
  Encoder enc(out, options);
  Codec<T>::Encode(enc, value);
  if (enc.Err()) return std::unexpected(enc.Err());
  return out;
}

// Fills `out` from a value; on failure `out` may be partly filled.
template <class T>
[[nodiscard]] Error FromValue(const Value& value, T& out) {
  return Codec<T>::Decode(value, out);
}

template <class T>
[[nodiscard]] Result<T> DecodeRecord(std::string_view text) {
  ASSIGN_OR_RETURN(Value value, Decode(text, DecodeOptions{.keep_integers = true}));
  T out{};
  RETURN_IF_ERROR(Wrap(Codec<T>::Decode(value, out), "json"));
  return out;
}

}  // namespace base::json
