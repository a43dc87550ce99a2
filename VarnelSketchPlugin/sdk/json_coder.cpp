/*
 * Turns object graphs into JSON trees and text, and back. On writing, the first place of an
 * instance is written in full and recorded by its key path; later places become an "$alias" map
 * naming that path, which also ends cycles. On reading, values are recorded by path, an alias
 * whose target is not known yet leaves a placeholder, and a last pass fills the placeholders in.
 * Host objects and class factories take part by calling back into the coder, which works on a
 * stack of maps with the innermost object last. A run begins and ends with Reset(), and the first
 * error recorded is the one returned.
 */
#include "VarnelSketchPlugin/sdk/json_coder.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/hostapi/coder.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/sdk/json_number.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/number.h"

namespace sketchplugin::sdk {

namespace json = base::json;

namespace {

// Archived data carries these names literally, so changing one makes existing archives unreadable.
// Reader and writer share them.
constexpr std::string_view kClassKey = "$class";
constexpr std::string_view kDataKey = "$data$";
constexpr std::string_view kAliasKey = "$alias";
constexpr std::string_view kFloatPrefix = "$float$";
constexpr std::string_view kIntegerPrefix = "$integer$";
constexpr std::string_view kRootPath = "$root";

struct ClassTable {
  std::shared_mutex mu;  // guards factories
  std::map<std::string, ClassFactory, std::less<>> factories;
};

// Built on first use, and by one thread even if several arrive together, so factories can also be
// registered from static initializers elsewhere.
ClassTable& Replacements() {
  static ClassTable table;
  return table;
}

// A number as the tree keeps it: the double that the rounded text reads as.
std::optional<json::Value> NormalizedNumber(std::optional<double> value) {
  // Empty stays empty: a dictionary then leaves the member out, and an array reports an error.
  if (!value) return std::nullopt;
  return json::Value(*value);
}

// Drops each occurrence, not just the leading one. The text to remove must not be empty, or the
// loop would not advance.
std::string RemoveAll(std::string_view text, std::string_view what) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(what)) {
      i += what.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// The member name of a dictionary key; none for a key of another kind.
std::optional<std::string> MemberName(const GraphKey& key) {
  switch (key.kind) {
    case GraphKey::Kind::kText: return key.text;
    case GraphKey::Kind::kBytes: return std::string(kDataKey) + base::Base64Encode(key.text);
    case GraphKey::Kind::kInteger: return std::string(kIntegerPrefix) + std::to_string(key.integer);
    case GraphKey::Kind::kFloat:
      if (auto text = NormalizedDecimal(static_cast<float>(key.number))) return std::string(kFloatPrefix) + *text;
      return std::nullopt;
    case GraphKey::Kind::kDouble:
      if (auto text = NormalizedDecimal(key.number)) return std::string(kFloatPrefix) + *text;
      return std::nullopt;
    case GraphKey::Kind::kOther: return std::nullopt;
  }
  return std::nullopt;
}

std::string KeyDescription(const GraphKey& key) {
  return key.kind == GraphKey::Kind::kOther ? "<" + key.text + ">" : key.text;
}

// Handles ASCII letters alone and ignores the locale, so the member order does not depend on the
// machine's settings.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

// Compares without regard to ASCII case, then puts the shorter name first, then goes by bytes. So
// "a" < "ab" < "B", and "A" < "a". The last step keeps names that differ only in case distinct,
// which gives one fixed order. ArchivedDictionary and the text writer must both use it, so that a
// dictionary's members are encoded in the order in which they appear in the text.
bool MemberNameLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto la = static_cast<unsigned char>(Lower(a[i])), lb = static_cast<unsigned char>(Lower(b[i]));
    if (la != lb) return la < lb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// ---- values ----

GraphValue GraphValue::Bool(bool b) {
  GraphValue v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}
GraphValue GraphValue::Int(int64_t i) {
  GraphValue v;
  v.kind = Kind::kInt;
  v.integer = i;
  return v;
}
// Widened to double for storage; the kind remembers the width, and Archived narrows the number
// again before rounding it.
GraphValue GraphValue::Float(float f) {
  GraphValue v;
  v.kind = Kind::kFloat;
  v.number = f;
  return v;
}
GraphValue GraphValue::Double(double d) {
  GraphValue v;
  v.kind = Kind::kDouble;
  v.number = d;
  return v;
}
GraphValue GraphValue::Text(std::string text) {
  GraphValue v;
  v.kind = Kind::kText;
  v.text = std::move(text);
  return v;
}
// Uses the same field as plain text. The changed kind makes Archived wrap it in an NSMutableString
// map instead of writing a bare string.
GraphValue GraphValue::MutableText(std::string text) {
  auto v = Text(std::move(text));
  v.kind = Kind::kMutableText;
  return v;
}
// Stored like a double; the kind alone leads to the NSDate form.
GraphValue GraphValue::Date(double since_2001) {
  auto v = Double(since_2001);
  v.kind = Kind::kDate;
  return v;
}
GraphValue GraphValue::Bytes(std::shared_ptr<ByteData> bytes) {
  GraphValue v;
  v.kind = Kind::kBytes;
  v.bytes = std::move(bytes);
  return v;
}
GraphValue GraphValue::Of(std::shared_ptr<Array> array) {
  GraphValue v;
  v.kind = Kind::kArray;
  v.array = std::move(array);
  return v;
}
GraphValue GraphValue::Of(std::shared_ptr<Dictionary> dictionary) {
  GraphValue v;
  v.kind = Kind::kDictionary;
  v.dictionary = std::move(dictionary);
  return v;
}
GraphValue GraphValue::Of(std::shared_ptr<hostapi::ModelObject> object) {
  GraphValue v;
  v.kind = Kind::kObject;
  v.object = std::move(object);
  return v;
}
GraphValue GraphValue::Json(json::Value tree) {
  GraphValue v;
  v.kind = Kind::kJSON;
  v.json = std::move(tree);
  return v;
}

// The address by which aliasing recognises a value. Numbers, booleans and texts have none and are
// written out again at each place, so sharing of those is not preserved.
const void* GraphValue::Instance() const {
  switch (kind) {
    case Kind::kBytes: return bytes.get();
    case Kind::kArray: return array.get();
    case Kind::kDictionary: return dictionary.get();
    case Kind::kObject: return object.get();
    case Kind::kJSON:
      if (const auto* list = json.IfList()) return list->Identity();
      if (const auto* map = json.IfMap()) return map->Identity();
      return nullptr;
    default: return nullptr;
  }
}

// A linear scan over text keys: an integer key 5 is not found by "5". The result points into the
// dictionary and can dangle once entries are added or removed.
const GraphValue* GraphValue::Find(std::string_view key) const {
  if (kind != Kind::kDictionary) return nullptr;
  for (const auto& entry : *dictionary) {
    if (entry.key.kind == GraphKey::Kind::kText && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

// ---- the coder's state ----

class JSONCoder::Impl {
 public:
  // Holds the state of one run. Host objects and factories call the public coder methods in the
  // middle of a run, and those work on this same state, so path, stacks and tables must be
  // consistent whenever foreign code is called.
  explicit Impl(JSONCoder& coder, hostapi::Host* host) : coder_(coder), host_(host) {}

  void Reset() {
    // The empty map at the bottom gives the public Encode methods a place to write when no object
    // is open.
    stack_.assign(1, json::Map());
    read_stack_.clear();
    known_paths_.clear();
    kept_.clear();
    kept_json_.clear();
    known_values_.clear();
    track_values_ = true;
    unresolved_.clear();
    path_.clear();
    dotted_ = 0;
    err_ = {};
  }

  void Fail(base::Error err) {
    // Does not stop the run: callers carry on or unwind, and the public methods return this error
    // in place of a result.
    if (!err_) err_ = std::move(err);
  }

  // ---- writing ----

  // Enters a key below the current path; false when the new path would hold
  // a key with ".", which makes it unusable as an alias target.
  struct PathScope {
    // The destructor restores the old length, so path_ is right again on each way out of a
    // function. The first key is added without a dot: "items", then index 0, gives "items.0".
    PathScope(Impl& impl, std::string_view key) : impl(impl), old_size(impl.path_.size()) {
      if (!impl.path_.empty()) impl.path_ += '.';
      impl.path_ += key;
      dotted = key.find('.') != std::string_view::npos;
      if (dotted) ++impl.dotted_;
    }
    ~PathScope() {
      impl.path_.resize(old_size);
      if (dotted) --impl.dotted_;
    }
    Impl& impl;
    size_t old_size;
    bool dotted;
  };

  // The alias of an instance already written in this run, or none.
  std::optional<json::Value> KnownAlias(const void* instance) const {
    if (!instance) return std::nullopt;
    auto it = known_paths_.find(instance);
    if (it == known_paths_.end()) return std::nullopt;
    return json::Value(json::Map{{kAliasKey, it->second}});
  }

  // Records an instance under the current path, unless a key on the path
  // holds "." (such a path could not be followed back).
  void Record(const void* instance, const GraphValue& keep) {
    // Testing dotted_ covers the whole path, not just the last key. A key "x.y" would be read as
    // two steps when the path is followed back.
    if (!instance || dotted_ != 0) return;
    known_paths_.emplace(instance, path_);
    // Were the instance freed during the run, a new one at the same address would be taken for it
    // and written as a false alias.
    kept_.push_back(keep);  // the instance outlives the run
  }

  std::optional<json::Value> Encoded(const GraphValue& value, std::string_view key) {
    const void* instance = value.Instance();
    // The alias check must come before Record, or the instance would match itself. Recording in
    // turn comes before Archived, which is what ends cycles: an array under "a" that contains
    // itself is written as [{"$alias": "a"}].
    if (auto alias = KnownAlias(instance)) return alias;
    PathScope scope(*this, key);
    Record(instance, value);
    return Archived(value);
  }

  std::optional<json::Value> EncodedJson(const json::Value& value, std::string_view key) {
    // A list or map that no other handle shares is in the graph only here:
    // it needs no alias and no record.
    const void* instance = nullptr;
    if (const auto* list = value.IfList(); list && list->IsShared()) instance = list->Identity();
    if (const auto* map = value.IfMap(); map && map->IsShared()) instance = map->Identity();
    if (auto alias = KnownAlias(instance)) return alias;
    PathScope scope(*this, key);
    if (instance && dotted_ == 0) {
      known_paths_.emplace(instance, path_);
      kept_json_.push_back(value);  // a handle keeps the map or list alive for the run
    }
    return ArchivedJson(value);
  }

  // Copies the tree while rounding its doubles and replacing repeated lists and maps through
  // EncodedJson. The alias check for the value itself is up to the caller.
  std::optional<json::Value> ArchivedJson(const json::Value& value) {
    switch (value.Kind()) {
      case json::ValueKind::kDouble: return NormalizedNumber(NormalizedDouble(value.AsDouble()));
      case json::ValueKind::kList: {
        const auto& list = value.AsList();
        json::List out;
        out.Reserve(list.Size());
        // An index of 64 bits has at most 20 digits, so the buffer suffices. PathScope copies the
        // key into path_, so the next round may overwrite it.
        char index[24];
        for (size_t i = 0; i < list.Size(); ++i) {
          auto end = std::to_chars(index, index + sizeof index, i).ptr;
          auto element = EncodedJson(list[i], std::string_view(index, end - index));
          // An element cannot be skipped without shifting those after it, so a number with no
          // rounded form is an error in a list, while the map case leaves the member out.
          if (!element) {
            Fail(base::Wrap(ErrNaNInArray, path_));
            return json::Value(out);
          }
          out.Append(std::move(*element));
        }
        return json::Value(out);
      }
      case json::ValueKind::kMap: {
        json::Map out;
        for (const auto& entry : value.AsMap()) {
          if (auto member = EncodedJson(entry.value, entry.key)) out.Set(entry.key, std::move(*member));
        }
        return json::Value(out);
      }
      default: return value;  // texts are copied: they are never aliases
    }
  }

  // Kinds that plain JSON cannot tell apart are written as maps with "$class". An empty result
  // means a number with no rounded form.
  std::optional<json::Value> Archived(const GraphValue& value) {
    using Kind = GraphValue::Kind;
    switch (value.kind) {
      case Kind::kNull:
      case Kind::kPlaceholder: return json::Value();
      case Kind::kBool: return json::Value(value.boolean);
      case Kind::kInt: return json::Value(value.integer);
      case Kind::kFloat: return NormalizedNumber(NormalizedDouble(static_cast<float>(value.number)));
      case Kind::kDouble: return NormalizedNumber(NormalizedDouble(value.number));
      case Kind::kText: return json::Value(value.text);
      case Kind::kMutableText: return json::Value(json::Map{{kClassKey, "NSMutableString"}, {"NS.string", value.text}});
      case Kind::kDate: {
        json::Map out{{kClassKey, "NSDate"}};
        // A date whose number has no rounded form is still written, just without "NS.time".
        if (auto time = NormalizedNumber(NormalizedDouble(value.number))) out.Set("NS.time", std::move(*time));
        return json::Value(out);
      }
      case Kind::kBytes:
        // The bytes "abc" of class NSData become {"$class": "NSData", "$data$": "YWJj"}.
        return json::Value(
            json::Map{{kClassKey, value.bytes->class_name}, {kDataKey, base::Base64Encode(value.bytes->bytes)}});
      case Kind::kArray: {
        json::List out;
        out.Reserve(value.array->size());
        for (size_t i = 0; i < value.array->size(); ++i) {
          auto element = Encoded((*value.array)[i], std::to_string(i));
          if (!element) {
            // The error is recorded while path_ is that of the array, since the element's scope
            // has ended.
            Fail(base::Wrap(ErrNaNInArray, path_));
            return json::Value(out);
          }
          out.Append(std::move(*element));
        }
        return json::Value(out);
      }
      case Kind::kDictionary: return ArchivedDictionary(*value.dictionary);
      case Kind::kObject: return ArchivedObject(*value.object);
      case Kind::kJSON: return ArchivedJson(value.json);
    }
    return std::nullopt;
  }

  json::Value ArchivedDictionary(const Dictionary& dictionary) {
    // Entries go in the order of their member names, so that of two places
    // of one instance the first written is the one a reader meets first.
    std::vector<std::pair<std::string, const GraphValue*>> members;
    members.reserve(dictionary.size());
    // Names are worked out for the whole dictionary before anything is encoded, because the order
    // depends on them. The stored pointers need the dictionary to stay unchanged until the second
    // loop is done.
    for (const auto& entry : dictionary) {
      auto name = MemberName(entry.key);
      if (!name) {
        logging::Logger()->error("!!!!! UNKNOWN KEY TYPE {} / {}", entry.value.text, KeyDescription(entry.key));
        Fail(base::Wrap(ErrUnknownKeyType, path_));
        // The remaining entries are still visited, so each unusable key gets its own log line
        // although one error is returned.
        continue;
      }
      members.emplace_back(std::move(*name), &entry.value);
    }
    std::ranges::sort(members, [](const auto& a, const auto& b) { return MemberNameLess(a.first, b.first); });
    json::Map out;
    for (const auto& [name, value] : members) {
      if (auto member = Encoded(*value, name)) out.Set(name, std::move(*member));
    }
    return json::Value(out);
  }

  // The keyed coder that host model objects encode into.
  class ObjectEncoder : public hostapi::KeyedCoder {
   public:
    explicit ObjectEncoder(Impl& impl) : impl_(impl) {}
    // Taking the EncodedJson way means that lists and maps shared between host objects become
    // aliases too. The result goes into the innermost open map, the one ArchivedObject pushed.
    void EncodeObject(std::string_view key, const json::Value& value) override {
      if (auto member = impl_.EncodedJson(value, key)) impl_.stack_.back().Set(key, std::move(*member));
    }
    // This coder just writes, so reading from it finds nothing.
    std::optional<json::Value> DecodeObjectForKey(std::string_view) override { return std::nullopt; }
    std::vector<std::string> AllKeys() const override { return {}; }

   private:
    Impl& impl_;
  };

  json::Value ArchivedObject(const hostapi::ModelObject& object) {
    // A map of its own on the stack keeps a nested object from writing its members into the
    // enclosing one.
    stack_.push_back(json::Map{{kClassKey, object.ClassName()}});
    ObjectEncoder encoder(*this);
    object.EncodeWithCoder(encoder);
    // Fetched through back() after the encoding, since a nested push may move the vector's storage
    // and leave an earlier reference dangling.
    json::Map out = std::move(stack_.back());
    stack_.pop_back();
    return json::Value(out);
  }

  // ---- reading ----

  std::optional<GraphValue> Decoded(const json::Value& form, std::string_view key) {
    // The scope must be open before the alias test, because path_ is noted as the place to fill. A
    // known target is returned at once and shares its instance with the earlier place; an unknown
    // one is left to ResolveAliases.
    PathScope scope(*this, key);
    if (const auto* map = form.IfMap()) {
      if (const auto* alias = map->Find(kAliasKey)) {
        std::string target = alias->IfText() ? *alias->IfText() : std::string();
        if (auto it = known_values_.find(target); it != known_values_.end()) return it->second;
        unresolved_.emplace(path_, std::move(target));
        GraphValue placeholder;
        placeholder.kind = GraphValue::Kind::kPlaceholder;
        return placeholder;
      }
    }
    auto value = Unarchived(form);
    // Recorded once the content has been read, so an alias to an enclosing container is not found
    // while inside it and becomes a placeholder. emplace keeps the first value recorded for a
    // path.
    if (track_values_ && value && value->Instance()) known_values_.emplace(path_, *value);
    return value;
  }

  std::optional<GraphValue> Unarchived(const json::Value& form) {
    switch (form.Kind()) {
      case json::ValueKind::kNull: return GraphValue();
      case json::ValueKind::kBool: return GraphValue::Bool(form.AsBool());
      case json::ValueKind::kInt: return GraphValue::Int(form.AsInt());
      case json::ValueKind::kDouble: return GraphValue::Double(form.AsDouble());
      case json::ValueKind::kText: return GraphValue::Text(form.AsText());
      case json::ValueKind::kList: {
        auto array = std::make_shared<Array>();
        const auto& list = form.AsList();
        array->reserve(list.Size());
        char index[24];
        for (size_t i = 0; i < list.Size(); ++i) {
          auto end = std::to_chars(index, index + sizeof index, i).ptr;
          auto element = Decoded(list[i], std::string_view(index, end - index));
          // One unreadable element makes the entire list unreadable; a dictionary merely goes
          // without such a member.
          if (!element) {
            Fail(base::Wrap(ErrUnreadableElement, path_ + "." + std::to_string(i)));
            return std::nullopt;
          }
          array->push_back(std::move(*element));
        }
        return GraphValue::Of(array);
      }
      case json::ValueKind::kMap: break;
    }
    const auto& map = form.AsMap();
    const auto* class_name = map.Find(kClassKey);
    const std::string* name = class_name ? class_name->IfText() : nullptr;
    // Looked up before the class is used, so a map with "$data$" and no class reads as NSData. A
    // class name other than the two data classes makes the value unreadable instead of falling
    // back to a dictionary.
    if (const auto* data = map.Find(kDataKey)) {
      std::string data_class = name ? *name : "NSData";
      if (data_class != "NSData" && data_class != "NSMutableData") return std::nullopt;
      auto bytes = base::Base64Decode(data->IfText() ? *data->IfText() : std::string());
      if (!bytes) return std::nullopt;
      return GraphValue::Bytes(std::make_shared<ByteData>(ByteData{std::move(*bytes), data_class}));
    }
    if (class_name) {
      // Factories and host classes read their members from the top of this stack through the
      // public Decode methods. Popping right afterwards makes the enclosing object's members
      // visible again.
      read_stack_.push_back(map);
      auto value = name ? Instantiate(*name) : std::nullopt;
      read_stack_.pop_back();
      return value;
    }
    auto dictionary = std::make_shared<Dictionary>();
    dictionary->reserve(map.Size());
    read_stack_.push_back(map);
    for (const auto& entry : map) {
      auto value = Decoded(entry.value, entry.key);
      // A member whose value cannot be read is dropped without an error of its own; an unusable
      // key records one.
      if (!value) continue;
      auto key = KeyOf(entry.key);
      if (!key) {
        Fail(base::Wrap(ErrInvalidData, path_ + "." + entry.key));
        continue;
      }
      dictionary->push_back({std::move(*key), std::move(*value)});
    }
    read_stack_.pop_back();
    return GraphValue::Of(dictionary);
  }

  // The reverse of MemberName: "$integer$42" becomes the integer key 42, or the text key "42" if
  // the coder keeps number keys as strings. A name without a prefix is a text key. The one failure
  // is a bytes key that is not valid base64.
  std::optional<GraphKey> KeyOf(std::string_view name) const {
    if (name.starts_with(kDataKey)) {
      auto bytes = base::Base64Decode(RemoveAll(name, kDataKey));
      if (!bytes) return std::nullopt;
      return GraphKey::Bytes(std::move(*bytes));
    }
    for (auto prefix : {kFloatPrefix, kIntegerPrefix}) {
      if (!name.starts_with(prefix)) continue;
      auto rest = RemoveAll(name, prefix);
      if (coder_.UnarchiveNumberKeysAsStrings()) return GraphKey::Text(std::move(rest));
      if (prefix == kFloatPrefix) return GraphKey::Float(std::strtof(rest.c_str(), nullptr));
      // strtoll yields 0 when no digits follow and clamps numbers out of range, so the name still
      // gives an integer key.
      return GraphKey::Integer(std::strtoll(rest.c_str(), nullptr, 10));
    }
    return GraphKey::Text(std::string(name));
  }

  // The keyed coder that host model objects read their members from.
  class ObjectDecoder : public hostapi::KeyedCoder {
   public:
    explicit ObjectDecoder(Impl& impl) : impl_(impl) {}
    void EncodeObject(std::string_view, const json::Value&) override {}
    std::optional<json::Value> DecodeObjectForKey(std::string_view key) override {
      auto value = impl_.coder_.DecodeObjectForKey(key);
      // A null value can mean a missing member or one that holds null. The second test keeps them
      // apart, so a stored null reaches the host as null and not as absent.
      if (value.IsNull() && !impl_.coder_.ContainsValueForKey(key)) return std::nullopt;
      // An alias not resolved yet turns into null here; that gap in the object's properties is
      // what ResolveAliases looks for later.
      return ToJson(value);
    }
    std::vector<std::string> AllKeys() const override { return impl_.coder_.AllKeys(); }

   private:
    Impl& impl_;
  };

  std::optional<GraphValue> Instantiate(const std::string& name) {
    ClassFactory factory;
    {
      auto& table = Replacements();
      // The factory is copied and the lock released before the call. A factory may decode nested
      // objects, which come back here, and one thread must not lock a std::shared_mutex twice.
      std::shared_lock lock(table.mu);
      if (auto it = table.factories.find(name); it != table.factories.end()) factory = it->second;
    }
    // A registered factory goes before the built-in NSDate and NSMutableString forms and before
    // the host's classes.
    if (factory) return factory(coder_);
    if (name == "NSDate") return GraphValue::Date(coder_.DecodeDoubleForKey("NS.time"));
    if (name == "NSMutableString") {
      auto text = coder_.DecodeObjectForKey("NS.string");
      return GraphValue::MutableText(text.text);
    }
    return coder_.InstantiateHostClass(name);
  }

  // A read value as the host's model objects hold their properties.
  static json::Value ToJson(const GraphValue& value) {
    using Kind = GraphValue::Kind;
    // Properties are plain JSON, so some kinds lose their class: a date becomes a number and a
    // mutable text an ordinary one. Bytes keep the class and base64 map that the archive uses.
    switch (value.kind) {
      case Kind::kBool: return value.boolean;
      case Kind::kInt: return value.integer;
      case Kind::kFloat:
      case Kind::kDouble:
      case Kind::kDate: return value.number;
      case Kind::kText:
      case Kind::kMutableText: return value.text;
      case Kind::kBytes: return json::Map{{kClassKey, value.bytes->class_name}, {kDataKey, base::Base64Encode(value.bytes->bytes)}};
      case Kind::kArray: {
        json::List out;
        for (const auto& element : *value.array) out.Append(ToJson(element));
        return out;
      }
      case Kind::kDictionary: {
        json::Map out;
        for (const auto& entry : *value.dictionary) {
          if (auto name = MemberName(entry.key)) out.Set(*name, ToJson(entry.value));
        }
        return out;
      }
      case Kind::kObject: return value.object->Properties();
      case Kind::kJSON: return value.json;
      case Kind::kNull:
      case Kind::kPlaceholder: return nullptr;
    }
    return nullptr;
  }

  // Puts each alias target into the place its placeholder holds.
  void ResolveAliases(GraphValue& root) {
    // Follows each place from the root, one component at a time: "items.2.owner" enters the member
    // "items", then element 2, then "owner". A walk that meets a value without members ends there
    // and leaves the tree as it is.
    for (const auto& [place, target_path] : unresolved_) {
      const GraphValue* target = nullptr;
      if (auto it = known_values_.find(target_path); it != known_values_.end()) target = &it->second;
      GraphValue* current = &root;
      std::string_view rest = place;
      while (current) {
        auto dot = rest.find('.');
        auto component = rest.substr(0, dot);
        bool last = dot == std::string_view::npos;
        rest = last ? std::string_view() : rest.substr(dot + 1);
        GraphValue* next = nullptr;
        if (current->kind == GraphValue::Kind::kArray) {
          size_t index = 0;
          auto [end, ec] = std::from_chars(component.data(), component.data() + component.size(), index);
          // A component that does not start with a number, or an index past the end, abandons this
          // place and records no error.
          if (ec != std::errc() || index >= current->array->size()) break;
          auto& element = (*current->array)[index];
          if (element.kind == GraphValue::Kind::kPlaceholder) {
            // An array element cannot be taken out without moving the others, so a missing target
            // is an error here; the dictionary branch removes the entry instead.
            if (!target) {
              Fail(base::Wrap(ErrUnresolvedAlias, place));
            } else {
              // Copies the handle, not the content, so both places share one instance as they did
              // before archiving.
              element = *target;
            }
            break;
          }
          next = &element;
        } else if (current->kind == GraphValue::Kind::kDictionary) {
          auto& entries = *current->dictionary;
          // Places are made of the names found in the JSON, so keys are compared in that form: the
          // integer key 5 matches "$integer$5".
          auto it = std::ranges::find_if(entries, [&](const DictionaryEntry& e) { return MemberName(e.key) == component; });
          if (it == entries.end() || it->value.kind == GraphValue::Kind::kPlaceholder) {
            if (target) {
              if (it == entries.end()) {
                entries.push_back({*KeyOf(component), *target});
              } else {
                it->value = *target;
              }
            } else if (it != entries.end()) {
              entries.erase(it);  // nothing to put there: the place stays empty
            }
            break;
          }
          next = &it->value;
        } else if (current->kind == GraphValue::Kind::kObject) {
          auto properties = current->object->Properties();
          auto* member = properties.Find(component);
          // Just an absent or null member is filled in, the state in which an unresolved alias
          // leaves a host object's property.
          if (!member || member->IsNull()) {
            if (target) properties.Set(component, ToJson(*target));
            break;
          }
          break;  // deeper places in a host object hold JSON, not placeholders
        }
        if (last) break;
        current = next;
      }
    }
  }

  JSONCoder& coder_;
  // Held as a plain pointer, so the host has to outlive the coder. It may be null, and then only
  // registered and built-in classes can be read.
  hostapi::Host* host_;
  std::vector<json::Map> stack_{json::Map()};  // objects being written, innermost last
  std::vector<json::Map> read_stack_;          // objects being read, innermost last
  // Keyed by address, so it relies on kept_ and kept_json_ below holding the instances for the
  // run.
  std::unordered_map<const void*, std::string> known_paths_;
  std::vector<GraphValue> kept_;
  std::vector<json::Value> kept_json_;
  // Whether read values are recorded by key path: only a tree with aliases
  // needs them.
  bool track_values_ = true;
  std::unordered_map<std::string, GraphValue> known_values_;
  // From the path of a placeholder to the path its alias names.
  std::map<std::string, std::string> unresolved_;
  std::string path_;
  int dotted_ = 0;  // keys with "." on the current path
  base::Error err_;
};

// ---- the coder ----

namespace {
// May visit the entire tree, but spares a tree without aliases the cost of recording its values by
// path.
bool HasAlias(const json::Value& value) {
  if (const auto* list = value.IfList()) return std::ranges::any_of(*list, HasAlias);
  if (const auto* map = value.IfMap()) {
    if (map->Contains(kAliasKey)) return true;
    return std::ranges::any_of(*map, [](const json::Map::Entry& entry) { return HasAlias(entry.value); });
  }
  return false;
}
}  // namespace

std::string_view JSONCoder::ClassNameKey() { return kClassKey; }

void JSONCoder::SetClassForClassName(ClassFactory factory, std::string_view name) {
  auto& table = Replacements();
  std::unique_lock lock(table.mu);
  // Registering a name again replaces its factory for coders throughout the process. An empty
  // factory makes Instantiate fall through to the built-in handling.
  table.factories.insert_or_assign(std::string(name), std::move(factory));
}

std::optional<GraphValue> JSONCoder::InstantiateHostClass(std::string_view class_name) {
  // An empty result makes an enclosing list fail and an enclosing dictionary go without the
  // member.
  if (!impl_->host_) return std::nullopt;
  Impl::ObjectDecoder decoder(*impl_);
  auto object = InstanciateObject(class_name, decoder);
  if (!object) return std::nullopt;
  return GraphValue::Of(std::move(object));
}

// Uses the host without testing it, so the caller must know that there is one, as
// InstantiateHostClass does.
std::shared_ptr<hostapi::ModelObject> JSONCoder::InstanciateObject(std::string_view class_name,
                                                                   hostapi::KeyedCoder& decoder) {
  return impl_->host_->InitWithUnarchiver(class_name, decoder);
}

hostapi::Host* JSONCoder::host() const { return impl_->host_; }

JSONCoder::JSONCoder(hostapi::Host* host) : impl_(std::make_unique<Impl>(*this, host)) {}
JSONCoder::~JSONCoder() = default;

// A null root gives an empty map. data_ is replaced on success alone; after an error it still
// holds its earlier text.
base::Result<json::Value> JSONCoder::ArchiveRootObject(const GraphValue& root, bool pretty, bool write_data) {
  impl_->Reset();
  json::Value tree = json::Map();
  if (!root.IsNull()) {
    if (const void* instance = root.Instance()) {
      // The root has no key, so it goes by a fixed name. It is recorded before its content is
      // archived, which lets members refer back to it.
      impl_->known_paths_.emplace(instance, std::string(kRootPath));
      impl_->kept_.push_back(root);
    }
    if (auto written = impl_->Archived(root)) tree = std::move(*written);
  }
  // Taken out first, because the Reset() below clears err_.
  auto err = std::move(impl_->err_);
  std::string out;
  if (!err && write_data) err = WriteTree(tree, pretty, out);
  impl_->Reset();
  if (err) return std::unexpected(err);
  if (write_data) data_ = std::move(out);
  return tree;
}

base::Result<GraphValue> JSONCoder::UnarchiveRootObjectWithJSON(const json::Value& tree) {
  impl_->Reset();
  impl_->track_values_ = HasAlias(tree);
  auto root = impl_->Unarchived(tree);
  base::Result<GraphValue> result = GraphValue();
  if (root) {
    // The root is read without passing through Decoded, so it is recorded here. An alias to
    // "$root" met during reading has therefore left a placeholder, which the next call fills.
    if (root->Instance()) impl_->known_values_.emplace(std::string(kRootPath), *root);
    impl_->ResolveAliases(*root);
    result = std::move(*root);
  }
  // A recorded error replaces the value even if the root was readable. A root that could not be
  // read and recorded no error gives a null value.
  if (impl_->err_) result = std::unexpected(impl_->err_);
  impl_->Reset();
  return result;
}

base::Result<std::string> JSONCoder::ArchivedDataWithRootObject(const GraphValue& root, bool pretty) {
  JSONCoder coder;
  auto tree = coder.ArchiveRootObject(root, pretty);
  if (!tree) return std::unexpected(tree.error());
  return std::move(coder.data_);
}

base::Error JSONCoder::ArchiveRootObjectToFile(const GraphValue& root, const std::filesystem::path& path) {
  // The text is complete before the file is touched, so an encoding error leaves an existing file
  // as it was.
  auto data = ArchivedDataWithRootObject(root);
  if (!data) return data.error();
  return base::WriteFileByRename(path, *data);
}

base::Result<GraphValue> JSONCoder::UnarchiveObjectWithData(std::string_view data, hostapi::Host* host) {
  // A double holds whole numbers exactly only up to 2^53, so integers are kept as a kind of their
  // own.
  auto tree = json::Decode(data, {.keep_integers = true});
  // Text that does not parse, or whose root is a scalar, gives a null value and no error, just as
  // an unreadable file does in UnarchiveObjectWithFile. Callers must test for null as well as for
  // an error.
  if (!tree || !(tree->IsMap() || tree->IsList())) return GraphValue();
  return UnarchiveObjectWithJSON(*tree, host);
}

base::Result<GraphValue> JSONCoder::UnarchiveObjectWithFile(const std::filesystem::path& path, hostapi::Host* host) {
  auto data = base::ReadFile(path);
  if (!data) return GraphValue();
  return UnarchiveObjectWithData(*data, host);
}

base::Result<GraphValue> JSONCoder::UnarchiveObjectWithJSON(const json::Value& tree, hostapi::Host* host) {
  JSONCoder coder(host);
  return coder.UnarchiveRootObjectWithJSON(tree);
}

// ---- primitives ----

void JSONCoder::EncodeObject(const GraphValue& value, std::string_view key) {
  // A value with no form, such as a number that cannot be rounded, leaves no member behind.
  if (auto member = impl_->Encoded(value, key)) impl_->stack_.back().Set(key, std::move(*member));
}

// Writes an alias to an instance already written in this run, and otherwise nothing, not even a
// null. The order counts: an instance encoded later is not known yet.
void JSONCoder::EncodeConditionalObject(const GraphValue& value, std::string_view key) {
  const void* instance = value.Instance();
  if (instance && impl_->known_paths_.contains(instance)) EncodeObject(value, key);
}

// Booleans and integers need neither alias nor rounding and go straight into the open map; floats
// and doubles take the way through EncodeObject to be rounded.
void JSONCoder::EncodeBool(bool value, std::string_view key) { impl_->stack_.back().Set(key, value); }
void JSONCoder::EncodeInt32(int32_t value, std::string_view key) { impl_->stack_.back().Set(key, value); }
void JSONCoder::EncodeInt64(int64_t value, std::string_view key) { impl_->stack_.back().Set(key, value); }
void JSONCoder::EncodeFloat(float value, std::string_view key) { EncodeObject(GraphValue::Float(value), key); }
void JSONCoder::EncodeDouble(double value, std::string_view key) { EncodeObject(GraphValue::Double(value), key); }
void JSONCoder::EncodeBytes(std::string_view bytes, std::string_view key) {
  EncodeObject(GraphValue::Bytes(std::make_shared<ByteData>(ByteData{std::string(bytes)})), key);
}

// A reference under "workspace" is left out silently; one under another key makes the run fail.
void JSONCoder::EncodeReferences(std::string_view key) {
  if (key == "workspace") return;
  impl_->Fail(base::Wrap(ErrUnexpectedReference, fmt::format("Unexpected reference to encode for key {}", key)));
}

void JSONCoder::DecodeReferences(std::string_view key) {
  if (key == "workspace") return;
  impl_->Fail(base::Wrap(ErrUnexpectedReference, fmt::format("Unexpected reference to decode for key {}", key)));
}

namespace {
// With no object being read there is no member, so the Decode methods give their defaults.
const json::Value* Member(const std::vector<json::Map>& stack, std::string_view key) {
  return stack.empty() ? nullptr : stack.back().Find(key);
}
// Texts, lists, maps and null count as 0, so DecodeBoolForKey reads the text "true" as false.
double NumberOf(const json::Value* value) {
  if (!value) return 0;
  if (value->IsNumber()) return value->AsNumber();
  if (const auto* b = value->IfBool()) return *b ? 1 : 0;
  return 0;
}
}  // namespace

bool JSONCoder::ContainsValueForKey(std::string_view key) const { return Member(impl_->read_stack_, key) != nullptr; }

GraphValue JSONCoder::DecodeObjectForKey(std::string_view key) {
  const auto* member = Member(impl_->read_stack_, key);
  if (!member) return GraphValue();
  // Reading through Decoded keeps the path right and resolves known aliases. A member that cannot
  // be read looks the same to the caller as one holding null.
  auto value = impl_->Decoded(*member, key);
  return value ? std::move(*value) : GraphValue();
}

bool JSONCoder::DecodeBoolForKey(std::string_view key, bool fallback) const {
  const auto* member = Member(impl_->read_stack_, key);
  // The fallback is for a missing member; one that holds null reads as false.
  return member ? NumberOf(member) != 0 : fallback;
}
int32_t JSONCoder::DecodeIntForKey(std::string_view key) const {
  // Clamps to the range: 3000000000 gives 2147483647. DecodeInt32ForKey keeps the low 32 bits
  // instead and gives -1294967296.
  return base::SaturatingCast<int32_t>(NumberOf(Member(impl_->read_stack_, key)));
}
int32_t JSONCoder::DecodeInt32ForKey(std::string_view key) const {
  return static_cast<int32_t>(static_cast<uint32_t>(DecodeInt64ForKey(key)));
}
int64_t JSONCoder::DecodeInt64ForKey(std::string_view key, int64_t fallback) const {
  const auto* member = Member(impl_->read_stack_, key);
  if (!member) return fallback;
  // Returned without a detour through double, which would turn 9007199254740993 into
  // 9007199254740992.
  if (const auto* i = member->IfInt()) return *i;
  return base::SaturatingCast<int64_t>(NumberOf(member));
}
double JSONCoder::DecodeDoubleForKey(std::string_view key, double fallback) const {
  const auto* member = Member(impl_->read_stack_, key);
  return member ? NumberOf(member) : fallback;
}
float JSONCoder::DecodeFloatForKey(std::string_view key) const {
  return static_cast<float>(NumberOf(Member(impl_->read_stack_, key)));
}
std::string JSONCoder::DecodeBytesForKey(std::string_view key) {
  auto value = DecodeObjectForKey(key);
  // A missing member, a member of another kind and empty bytes all give the same empty string.
  return value.kind == GraphValue::Kind::kBytes ? value.bytes->bytes : std::string();
}

std::vector<std::string> JSONCoder::AllKeys() const {
  std::vector<std::string> keys;
  if (impl_->read_stack_.empty()) return keys;
  for (const auto& entry : impl_->read_stack_.back()) {
    // The class marker is part of the format, not a member, so an object that reads all its keys
    // does not see it.
    if (entry.key != kClassKey) keys.push_back(entry.key);
  }
  return keys;
}

// ---- the text ----

namespace {

// Appends the text of a tree to out as it goes. After an error out holds partial text, which is
// why WriteTree gives it a string of its own.
struct TreeWriter {
  bool pretty;
  std::string& out;
  base::Error err;
  // One buffer for all nesting levels: a map uses the part from its mark onwards and cuts it off
  // again when done, which saves an allocation per map.
  std::vector<const json::Map::Entry*> scratch;

  void NewLine(int depth) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }

  void Write(const json::Value& value, int depth) {
    // After an error the loops of the enclosing levels still run to their end, but no further
    // value is written.
    if (err) return;
    // The root has depth 0 and each list or map adds one; the limit also bounds this recursion.
    if (depth > json::kMaxDepth) {
      err = base::Wrap(ErrInvalidJSONWrite, "nesting too deep");
      return;
    }
    switch (value.Kind()) {
      case json::ValueKind::kNull: out += "null"; return;
      case json::ValueKind::kBool: out += value.AsBool() ? "true" : "false"; return;
      case json::ValueKind::kInt: {
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, value.AsInt()).ptr);
        return;
      }
      case json::ValueKind::kDouble: {
        if (!AppendNormalizedDecimal(out, value.AsDouble())) err = base::Wrap(ErrInvalidJSONWrite, "number is not finite");
        return;
      }
      case json::ValueKind::kText: json::AppendQuoted(out, value.AsText()); return;
      case json::ValueKind::kList: {
        const auto& list = value.AsList();
        out += '[';
        bool first = true;
        for (const auto& element : list) {
          if (!first) out += ',';
          first = false;
          NewLine(depth + 1);
          Write(element, depth + 1);
        }
        // first is still true for an empty list, which is written as [] with no line break inside,
        // even when pretty.
        if (!first) NewLine(depth);
        out += ']';
        return;
      }
      case json::ValueKind::kMap: WriteMap(value.AsMap(), depth); return;
    }
  }

  void WriteMap(const json::Map& map, int depth) {
    // The map is in byte order; most maps are in member order already.
    size_t mark = scratch.size();
    bool sorted = true;
    const json::Map::Entry* previous = nullptr;
    for (const auto& entry : map) {
      // Comparing neighbours is enough, because a sequence with no inverted neighbours is sorted.
      // Byte order puts "Z" before "a" and member order the reverse, so such a map gets sorted.
      if (previous && MemberNameLess(entry.key, previous->key)) sorted = false;
      scratch.push_back(&entry);
      previous = &entry;
    }
    if (!sorted) {
      std::stable_sort(scratch.begin() + static_cast<ptrdiff_t>(mark), scratch.end(),
                       [](const auto* a, const auto* b) { return MemberNameLess(a->key, b->key); });
    }
    // Nested maps use the scratch space beyond this map's entries.
    size_t end = scratch.size();
    out += '{';
    bool first = true;
    // Goes by index because a nested map may grow the buffer and move its storage, which would
    // invalidate iterators. The nested call cuts the buffer back to end before it returns.
    for (size_t i = mark; i < end; ++i) {
      const auto* entry = scratch[i];
      if (!first) out += ',';
      first = false;
      NewLine(depth + 1);
      json::AppendQuoted(out, entry->key);
      out += pretty ? " : " : ":";
      Write(entry->value, depth + 1);
    }
    scratch.resize(mark);
    if (!first) NewLine(depth);
    out += '}';
  }
};

}  // namespace

base::Error WriteTree(const json::Value& tree, bool pretty, std::string& out) {
  if (!tree.IsMap() && !tree.IsList()) return base::Wrap(ErrSerialize, "the root is neither an object nor an array");
  std::string text;
  TreeWriter writer{pretty, text, {}, {}};
  writer.Write(tree, 0);
  if (writer.err) return writer.err;
  // Handed over only when the whole tree was written, so on an error the caller's string is
  // unchanged.
  out = std::move(text);
  return {};
}

}  // namespace sketchplugin::sdk
