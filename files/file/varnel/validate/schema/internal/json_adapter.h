// The valijson adapter over base::json values, so that schemas and documents
// are checked in the one JSON value the system has. Included only by the
// schema package's .cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include <valijson/internal/adapter.hpp>
#include <valijson/internal/basic_adapter.hpp>
#include <valijson/internal/frozen_value.hpp>

#include "base/json/value.h"

namespace files::file::varnel::validate::schema::internal {

// Declared ahead because the iterators return adapters by value, while JsonAdapter can only be
// defined once the array, object and value wrappers it is built from are complete. The
// dereferencing bodies stand after it for the same reason.
class JsonAdapter;
using JsonMember = std::pair<std::string, JsonAdapter>;

// Lists and maps are shared handles, so every wrapper below holds its value
// by value at the cost of a share count.
class ArrayIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = JsonAdapter;
  using difference_type = std::ptrdiff_t;
  using pointer = JsonAdapter*;
  using reference = JsonAdapter&;
  // Holds a bare pointer into a list's storage and no share of it, so some handle to that list has
  // to outlive the iterator.
  explicit ArrayIterator(const base::json::Value* p) : p_(p) {}
  JsonAdapter operator*() const;
  valijson::adapters::DerefProxy<JsonAdapter> operator->() const;
  bool operator==(const ArrayIterator& o) const { return p_ == o.p_; }
  bool operator!=(const ArrayIterator& o) const { return p_ != o.p_; }
  const ArrayIterator& operator++() {
    ++p_;
    return *this;
  }
  ArrayIterator operator++(int) { return ArrayIterator(p_++); }
  const ArrayIterator& operator--() {
    --p_;
    return *this;
  }
  // Takes negative steps as well and checks no bounds: the caller keeps the result between begin()
  // and end().
  void advance(std::ptrdiff_t n) { p_ += n; }

 private:
  const base::json::Value* p_;
};

class MemberIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = JsonMember;
  using difference_type = std::ptrdiff_t;
  using pointer = JsonMember*;
  using reference = JsonMember&;
  // Points into a map's entries under the same condition as ArrayIterator: the map must stay alive
  // and its entries unmoved.
  explicit MemberIterator(const base::json::Map::Entry* p) : p_(p) {}
  JsonMember operator*() const;
  valijson::adapters::DerefProxy<JsonMember> operator->() const;
  bool operator==(const MemberIterator& o) const { return p_ == o.p_; }
  bool operator!=(const MemberIterator& o) const { return p_ != o.p_; }
  const MemberIterator& operator++() {
    ++p_;
    return *this;
  }
  MemberIterator operator++(int) { return MemberIterator(p_++); }
  const MemberIterator& operator--() {
    --p_;
    return *this;
  }

 private:
  const base::json::Map::Entry* p_;
};

class JsonArray {
 public:
  using const_iterator = ArrayIterator;
  using iterator = ArrayIterator;
  JsonArray() = default;
  // Holds a share of the list, so the storage behind begin() and end() stays alive as long as this
  // wrapper does.
  explicit JsonArray(base::json::List l) : list_(std::move(l)) {}
  ArrayIterator begin() const { return ArrayIterator(list_.begin()); }
  ArrayIterator end() const { return ArrayIterator(list_.end()); }
  size_t size() const { return list_.Size(); }

 private:
  base::json::List list_;
};

class JsonObject {
 public:
  using const_iterator = MemberIterator;
  using iterator = MemberIterator;
  JsonObject() = default;
  explicit JsonObject(base::json::Map m) : map_(std::move(m)) {}
  MemberIterator begin() const { return MemberIterator(map_.begin()); }
  MemberIterator end() const { return MemberIterator(map_.end()); }
  // Members are kept in byte order of their keys, which std::string's
  // comparison is.
  MemberIterator find(const std::string& key) const {
    // Binary search for the first key not less than `key`; the comparison below tells a hit from a
    // neighbour. With the keys "a" and "c", a search for "b" stops at "c" and gives end().
    const base::json::Map::Entry* it = std::lower_bound(
        map_.begin(), map_.end(), key, [](const base::json::Map::Entry& e, const std::string& k) { return e.key < k; });
    return it != map_.end() && it->key == key ? MemberIterator(it) : end();
  }
  size_t size() const { return map_.Size(); }

 private:
  base::json::Map map_;
};

class FrozenJson : public valijson::adapters::FrozenValue {
 public:
  explicit FrozenJson(base::json::Value v) : value_(std::move(v)) {}
  // The caller owns the copy. It shares lists and maps with this one instead of cloning them, as
  // neither changes its value.
  FrozenValue* clone() const override { return new FrozenJson(value_); }
  bool equalTo(const valijson::adapters::Adapter& other, bool strict) const override;

 private:
  base::json::Value value_;
};

class JsonValue {
 public:
  // A default-built value is an empty object, not null.
  JsonValue() : value_(base::json::Map()) {}
  JsonValue(base::json::Value v) : value_(std::move(v)) {}  // NOLINT: valijson converts implicitly
  // Cloned so that later changes to the document's shared lists and maps do not reach the frozen
  // value. The caller takes ownership.
  valijson::adapters::FrozenValue* freeze() const { return new FrozenJson(value_.Clone()); }
  opt::optional<JsonArray> getArrayOptional() const {
    if (!value_.IsList()) return {};
    return JsonArray(value_.AsList());
  }
  // Like the other getters with an output argument, answers false for a value of another kind and
  // leaves the argument untouched.
  bool getArraySize(size_t& n) const {
    if (!value_.IsList()) return false;
    n = value_.AsList().Size();
    return true;
  }
  bool getBool(bool& b) const {
    if (!value_.IsBool()) return false;
    b = value_.AsBool();
    return true;
  }
  bool getDouble(double& d) const {
    if (!value_.IsNumber()) return false;
    d = value_.AsNumber();
    return true;
  }
  // JSON has one kind of number: a decoded double without fraction counts as
  // an integer, as the schemas' "integer" means.
  bool getInteger(int64_t& i) const {
    // Stored integers are handed over directly, since a detour through double would round values
    // beyond 2^53.
    if (value_.IsInt()) {
      i = value_.AsInt();
      return true;
    }
    if (!isInteger()) return false;
    // Only a whole double within the bound of isInteger() gets here, so the cast cannot overflow:
    // 3.0 gives 3, while 2.5 has already returned false.
    i = static_cast<int64_t>(value_.AsDouble());
    return true;
  }
  opt::optional<JsonObject> getObjectOptional() const {
    if (!value_.IsMap()) return {};
    return JsonObject(value_.AsMap());
  }
  bool getObjectSize(size_t& n) const {
    if (!value_.IsMap()) return false;
    n = value_.AsMap().Size();
    return true;
  }
  bool getString(std::string& s) const {
    if (!value_.IsText()) return false;
    s = value_.AsText();
    return true;
  }
  static bool hasStrictTypes() { return true; }
  bool isArray() const { return value_.IsList(); }
  bool isBool() const { return value_.IsBool(); }
  // Kept disjoint from isInteger(): 2.5 is a double, 3.0 is not, and a non-finite double counts as
  // one.
  bool isDouble() const { return value_.IsDouble() && !isInteger(); }
  bool isInteger() const {
    if (value_.IsInt()) return true;
    // The 0.5 makes a value that is no number fail the whole-number test below without a branch of
    // its own.
    const double d = value_.IsDouble() ? value_.AsDouble() : 0.5;
    // The bound lies just under the int64_t maximum of about 9.223e18, which getInteger() relies
    // on for its cast. 1e19 is whole but fails here.
    return std::isfinite(d) && std::trunc(d) == d && std::abs(d) < 9.2e18;
  }
  bool isNull() const { return value_.IsNull(); }
  bool isNumber() const { return value_.IsNumber(); }
  bool isObject() const { return value_.IsMap(); }
  bool isString() const { return value_.IsText(); }

 private:
  base::json::Value value_;
};

class JsonAdapter
    : public valijson::adapters::BasicAdapter<JsonAdapter, JsonArray, JsonMember, JsonObject, JsonValue> {
 public:
  JsonAdapter() = default;
  JsonAdapter(const base::json::Value& v) : BasicAdapter(JsonValue(v)) {}  // NOLINT
};

inline JsonAdapter ArrayIterator::operator*() const { return JsonAdapter(*p_); }
// The proxy holds the freshly made adapter, giving -> an object to point at until the full
// expression ends.
inline valijson::adapters::DerefProxy<JsonAdapter> ArrayIterator::operator->() const {
  return valijson::adapters::DerefProxy<JsonAdapter>(**this);
}
inline JsonMember MemberIterator::operator*() const { return JsonMember(p_->key, JsonAdapter(p_->value)); }
inline valijson::adapters::DerefProxy<JsonMember> MemberIterator::operator->() const {
  return valijson::adapters::DerefProxy<JsonMember>(**this);
}
// Wraps the frozen value in an adapter again so that valijson's own comparison does the work, with
// `strict` passed through.
inline bool FrozenJson::equalTo(const valijson::adapters::Adapter& other, bool strict) const {
  return JsonAdapter(value_).equalTo(other, strict);
}

}  // namespace files::file::varnel::validate::schema::internal

// valijson finds an adapter's document type through this specialization, which has to stand
// outside the namespace above.
template <>
struct valijson::adapters::AdapterTraits<files::file::varnel::validate::schema::internal::JsonAdapter> {
  using DocumentType = base::json::Value;
  static std::string adapterName() { return "BaseJsonAdapter"; }
};
