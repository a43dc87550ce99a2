// Whether JSON text is exactly what EncodeRecord writes (compact) for the
// value that DecodeRecord<T> makes of it. Such text can stand for the decoded
// value as it is, without decoding and encoding it again: a stored record is
// then copied, not rebuilt.
//
//   if (base::json::IsRecordEncoding<Listing>(stored)) enc.Raw(stored);
//
// The verdict is the round trip's: members in declared order, each field
// present unless it is kOmitEmpty and empty, no unknown member, no null where
// decoding would keep a default, and every value in CanonicalReader's layout.
// Covered field types: bool, integers, std::string, std::vector<T>,
// std::optional<T> and records of these; any other type does not compile.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json/canonical.h"
#include "base/json/record.h"

namespace base::json {

namespace internal {

// Reads one value of type T, true when it is the encoder's text of what
// Codec<T>::Decode makes of it; `empty` is then Codec<T>::IsEmpty of that.
// `text` is the whole text that `r` reads.
template <class T>
struct CanonicalCodec;

template <>
struct CanonicalCodec<bool> {
  static bool Read(CanonicalReader& r, std::string_view text, bool& empty) {
    if (r.Peek() != ValueKind::kBool) return false;
    empty = text[r.Offset()] == 'f';
    r.Skip();
    return r.Ok();
  }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct CanonicalCodec<T> {
  static bool Read(CanonicalReader& r, std::string_view, bool& empty) {
    // Decoding keeps only integer literals of int64's range, and the field
    // takes those of its own.
    const std::optional<int64_t> value = r.ReadInteger();
    if (!value) return false;
    if constexpr (std::is_signed_v<T>) {
      if (*value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max()) return false;
    } else {
      if (*value < 0 || static_cast<uint64_t>(*value) > std::numeric_limits<T>::max()) return false;
    }
    empty = *value == 0;
    return true;
  }
};

template <>
struct CanonicalCodec<std::string> {
  static bool Read(CanonicalReader& r, std::string_view, bool& empty) {
    const std::optional<std::string_view> read = r.ReadText();
    if (!read) return false;
    empty = read->empty();
    return true;
  }
};

template <class T>
struct CanonicalCodec<std::vector<T>> {
  static bool Read(CanonicalReader& r, std::string_view text, bool& empty) {
    if (!r.BeginList()) return false;
    empty = true;
    while (r.NextElement()) {
      bool element_empty = false;
      if (!CanonicalCodec<T>::Read(r, text, element_empty)) return false;
      empty = false;
    }
    return r.Ok();
  }
};

template <class T>
struct CanonicalCodec<std::optional<T>> {
  static bool Read(CanonicalReader& r, std::string_view text, bool& empty) {
    empty = r.Peek() == ValueKind::kNull;
    if (empty) {
      r.Skip();
      return r.Ok();
    }
    bool value_empty = false;
    return CanonicalCodec<T>::Read(r, text, value_empty);
  }
};

template <Record R>
struct CanonicalCodec<R> {
  static bool Read(CanonicalReader& r, std::string_view text, bool& empty) {
    empty = false;
    if (!r.BeginRecord()) return false;
    // What decoding starts from, and keeps for an absent member.
    static const R kInitial{};
    bool ok = true;
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            if (!ok) return;
            using T = std::remove_cvref_t<decltype(kInitial.*(f.member))>;
            const bool omit_empty = (f.flags & kOmitEmpty) != 0;
            if (r.NextMemberIs(f.key)) {
              bool value_empty = false;
              ok = CanonicalCodec<T>::Read(r, text, value_empty) && !(omit_empty && value_empty);
              return;
            }
            // Absent, or in another form than the encoder's (refused at the
            // end): the encoder leaves the initial value out only when it is
            // empty and the field omits empty values.
            ok = r.Ok() && omit_empty && Codec<T>::IsEmpty(kInitial.*(f.member));
          };
          (one(field), ...);
        },
        JSONFields(static_cast<const R*>(nullptr)));
    return ok && r.EndRecord();
  }
};

}  // namespace internal

template <class T>
bool IsRecordEncoding(std::string_view text) {
  CanonicalReader r(text);
  bool empty = false;
  return internal::CanonicalCodec<T>::Read(r, text, empty) && r.Done();
}

}  // namespace base::json
