/*
 * Builds a keyed archive from a JSON object and returns it as base64 text. One Archiver walks the
 * object depth first and appends entries to a flat "$objects" array, where an entry's index is the
 * UID that others refer to it by. Index 0 is "$null" and the root must be the first value encoded,
 * since the finished archive points at UID 1. Records are filled while their children are appended
 * after them; their class descriptions come last, once the full set of classes is known. A base64
 * error ends the walk and goes to the caller as it is.
 */
#include "files/sketch/plist/archive.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"

namespace files::sketch::plist {

namespace json = base::json;

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kDictionary = "NSMutableDictionary";

// Values under these keys are integers in the archive, however the JSON
// spelled them.
constexpr std::string_view kIntegerKeys[] = {
    "NSAlignment",   "NSTextAlignment", "alignment", "NSID", "NSColorSpace", "NSAllowsTighteningForTruncation",
    "NSWritingDirection", "NSStrikethrough", "NSUnderline", "NSLineBreakMode", "NSTextTableLayoutAlgorithm",
    "NSTextBlockVerticalAlignment", "NSTextBlockValueType", "NSTextBlockDimension", "NSTextBlockLayer"};

// ClassOf applies these to the class name alone. A colour keeps its own "$class" text as an
// ordinary pair of the dictionary it becomes.
constexpr std::pair<std::string_view, std::string_view> kClassAliases[] = {
    {"MSImmutableColor", kDictionary},           // colours are written as plain dictionaries
    {"fontDescriptor", "NSFontDescriptor"},       {"paragraphStyle", "NSParagraphStyle"},
    {"stringAttribute", "MSAttributedStringAttribute"}, {"textList", "NSTextList"},
    {"textTab", "NSTextTab"}};

bool IsIntegerKey(std::string_view key) {
  for (std::string_view k : kIntegerKeys) {
    if (k == key) return true;
  }
  return false;
}

// The result views either a literal or the argument, so it must not outlive the key passed in.
std::string_view RenamedKey(std::string_view key) {
  return key == "MSAttributedStringColorAttribute" ? "MSAttributedStringColorDictionaryAttribute"sv : key;
}

// "_class", else "$class", else a dictionary; an empty name counts as none.
std::string ClassOf(const json::Map& object) {
  std::string_view name = kDictionary;
  for (std::string_view key : {"_class"sv, "$class"sv}) {
    const json::Value* v = object.Find(key);
    // A "_class" that is not text, or is empty, lets "$class" have its turn: {"_class": "",
    // "$class": "NSFont"} gives NSFont.
    if (v != nullptr && v->IsText() && !v->AsText().empty()) {
      name = v->AsText();
      break;
    }
  }
  for (const auto& [from, to] : kClassAliases) {
    // The loop runs on after a match. No replacement name is itself an alias, so the order of the
    // table makes no difference; a new alias should keep it that way.
    if (name == from) name = to;
  }
  return std::string(name);
}

bool IsData(std::string_view cls) { return cls == "NSMutableData" || cls == "NSData"; }

// The decoded "$data$" of an NSData object; empty when it holds no text.
base::Result<std::string> DataBytes(const json::Map& object) {
  const json::Value* data = object.Find("$data$");
  if (data == nullptr || !data->IsText()) return std::string();
  return base::Base64Decode(data->AsText());
}

// The decoded text of an NSMutableString object ("NS.bytes" then "$data$");
// none when it holds none.
base::Result<std::optional<std::string>> StringText(const json::Map& object) {
  const json::Value* data = json::Value(object).FindPath({"NS.bytes", "$data$"});
  // None differs from an empty text here: EncodeRecordMember leaves the member out for none, while
  // EncodeMap writes an empty string entry.
  if (data == nullptr || !data->IsText()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string text, base::Base64Decode(data->AsText()));
  return std::optional<std::string>(std::move(text));
}

// Runs from the class itself up to NSObject. The views may point into `name`, which must outlive
// the result.
std::vector<std::string_view> ClassChain(std::string_view name) {
  if (name == "NSMutableArray") return {"NSMutableArray", "NSArray", "NSObject"};
  if (name == "NSMutableData") return {"NSMutableData", "NSData", "NSObject"};
  // Sketch's own archives chain dictionaries through NSArray.
  if (name == kDictionary) return {kDictionary, "NSArray", "NSObject"};
  return {name, "NSObject"};
}

// Cuts toward zero: 3.9 gives 3 and -3.9 gives -3. NaN and values out of range are dealt with
// first, because casting them to an integer is undefined. The bound is 2^63, the first double
// above the int64_t range, hence >= and not >.
int64_t Truncated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

// plist_free takes the whole tree below a node, so only a root may be held this way; a node put
// into an array or dictionary belongs to that parent.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Owned = std::unique_ptr<void, PlistFree>;

// Good for one archive: Encode the root once, then Finish, which gives the object array away.
// `written_` finds plain entries that list elements can reuse, and `classes_` holds the indexes of
// the records of each class until Finish links them.
class Archiver {
 public:
  // "$null" takes index 0, which lets UID 0 stand for null wherever one is met.
  Archiver() : objects_(plist_new_array()) { Append(plist_new_string("$null")); }

  base::Result<uint64_t> Encode(const json::Value& value);
  base::Result<std::string> Finish();

 private:
  // The kind and the value of a plain entry, for finding an equal one.
  using WrittenKey = std::pair<char, std::string>;

  uint64_t Size() const { return plist_array_get_size(objects_.get()); }
  plist_t At(uint64_t i) const { return plist_array_get_item(objects_.get(), static_cast<uint32_t>(i)); }
  // The array takes ownership of the node, but the caller may go on filling it through its
  // pointer. Entries are not removed or moved, so the index stays valid as a UID.
  uint64_t Append(plist_t node) {
    const uint64_t index = Size();
    plist_array_append_item(objects_.get(), node);
    return index;
  }
  // A new record of `cls` in "$objects"; it gets its "$class" at the end.
  plist_t AppendRecord(const std::string& cls) {
    plist_t record = plist_new_dict();
    classes_[cls].push_back(Append(record));
    return record;
  }
  static std::optional<WrittenKey> KeyOf(const json::Value& v);
  static plist_t PlainNode(const json::Value& v);
  base::Result<uint64_t> EncodeList(const json::List& list);
  base::Result<uint64_t> EncodeMap(const json::Map& map);
  base::Result<uint64_t> EncodeDictionary(const json::Map& map, plist_t record, uint64_t index);
  base::Error EncodeRecordMember(plist_t record, std::string_view key, const json::Value& value);
  uint64_t EmptyList();

  Owned objects_;
  std::map<WrittenKey, uint64_t> written_;
  std::map<std::string, std::vector<uint64_t>> classes_;  // ordered, so equal input gives equal bytes
};

// The letter keeps kinds apart, so the text "1", the integer 1 and true do not match one another.
// Null, lists and maps have no key, and callers rule them out before they dereference the result.
std::optional<Archiver::WrittenKey> Archiver::KeyOf(const json::Value& v) {
  switch (v.Kind()) {
    case json::ValueKind::kText: return WrittenKey{'s', v.AsText()};
    case json::ValueKind::kInt: return WrittenKey{'i', std::to_string(v.AsInt())};
    case json::ValueKind::kDouble: {
      const double d = v.AsDouble();
      // The raw bytes compare exactly, with no rounding through text; 0.0 and -0.0 therefore count
      // as different.
      return WrittenKey{'d', std::string(reinterpret_cast<const char*>(&d), sizeof d)};
    }
    case json::ValueKind::kBool: return WrittenKey{'b', v.AsBool() ? "1" : "0"};
    default: return std::nullopt;
  }
}

plist_t Archiver::PlainNode(const json::Value& v) {
  switch (v.Kind()) {
    case json::ValueKind::kText: return plist_new_string(v.AsText().c_str());
    case json::ValueKind::kInt: return plist_new_uint(static_cast<uint64_t>(v.AsInt()));
    case json::ValueKind::kDouble: return plist_new_real(v.AsDouble());
    case json::ValueKind::kBool: return plist_new_bool(v.AsBool() ? 1 : 0);
    default: return plist_new_string("$null");
  }
}

// Returns the UID of the value. Null adds no entry; a plain value gets a new one even if an equal
// one exists, since looking for equals is left to EncodeList.
base::Result<uint64_t> Archiver::Encode(const json::Value& value) {
  if (const json::List* list = value.IfList()) return EncodeList(*list);
  if (const json::Map* map = value.IfMap()) return EncodeMap(*map);
  if (value.IsNull()) return 0;
  const uint64_t index = Append(PlainNode(value));
  // The newest entry replaces an older equal one, so later list elements refer to the latest.
  // Dictionary keys are noted here too: in {"a": ["a"]} the key is entry 2, the list 3, and its
  // element refers back to 2.
  written_[*KeyOf(value)] = index;
  return index;
}

base::Result<uint64_t> Archiver::EncodeList(const json::List& list) {
  plist_t record = AppendRecord("NSArray");
  // Read before the elements are encoded: a nested list would add its own index to the back of the
  // same vector.
  const uint64_t index = classes_["NSArray"].back();
  plist_t uids = plist_new_array();
  // The record owns the array from here on, so an early return on an error below does not leak it.
  plist_dict_set_item(record, "NS.objects", uids);
  for (const json::Value& e : list) {
    uint64_t uid = 0;
    if (e.IsList() || e.IsMap()) {
      ASSIGN_OR_RETURN(uid, Encode(e));
    } else if (!e.IsNull()) {
      const auto found = written_.find(*KeyOf(e));
      if (found != written_.end()) {
        uid = found->second;
      } else {
        ASSIGN_OR_RETURN(uid, Encode(e));
      }
    }
    plist_array_append_item(uids, plist_new_uid(uid));
  }
  return index;
}

base::Result<uint64_t> Archiver::EncodeMap(const json::Map& map) {
  const std::string cls = ClassOf(map);
  // Bytes and texts are entries of their own, without a record. One without
  // its content still gets an entry, so that the UID handed out for it names
  // something of its kind.
  if (IsData(cls)) {
    ASSIGN_OR_RETURN(std::string bytes, DataBytes(map));
    return Append(plist_new_data(bytes.data(), bytes.size()));
  }
  if (cls == "NSMutableString") {
    ASSIGN_OR_RETURN(std::optional<std::string> text, StringText(map));
    // These entries are not noted in `written_`, so a list element with the same text does not
    // reuse them.
    return Append(plist_new_string(text.value_or("").c_str()));
  }
  plist_t record = AppendRecord(cls);
  const uint64_t index = classes_[cls].back();
  // A dictionary keeps its pairs in two arrays, class keys included; any other class has its
  // members directly in the record.
  if (cls == kDictionary || cls == "NSDictionary") return EncodeDictionary(map, record, index);
  for (const json::Map::Entry& member : map) {
    // Finish sets "$class" of the record to a UID, so the name from the JSON must not go in as a
    // member.
    if (member.key == "_class" || member.key == "$class") continue;
    RETURN_IF_ERROR(EncodeRecordMember(record, RenamedKey(member.key), member.value));
  }
  return index;
}

// The two arrays run in parallel: the key at a position belongs to the value at the same position.
// Key and value are encoded in turn, so plain pairs alternate; with "alpha" and "red" alone in the
// root, the keys are UIDs 2 and 4, the values 3 and 5.
base::Result<uint64_t> Archiver::EncodeDictionary(const json::Map& map, plist_t record, uint64_t index) {
  plist_t keys = plist_new_array();
  plist_t values = plist_new_array();
  plist_dict_set_item(record, "NS.keys", keys);
  plist_dict_set_item(record, "NS.objects", values);
  for (const json::Map::Entry& member : map) {
    const std::string_view key = RenamedKey(member.key);
    ASSIGN_OR_RETURN(const uint64_t key_uid, Encode(json::Value(key)));
    uint64_t value_uid = 0;
    if (member.value.IsDouble() && IsIntegerKey(key)) {
      ASSIGN_OR_RETURN(value_uid, Encode(json::Value(Truncated(member.value.AsDouble()))));
    } else {
      ASSIGN_OR_RETURN(value_uid, Encode(member.value));
    }
    plist_array_append_item(keys, plist_new_uid(key_uid));
    plist_array_append_item(values, plist_new_uid(value_uid));
  }
  return index;
}

// Numbers, booleans and most bytes and strings sit in the record itself; JSON texts, lists and
// other objects become entries that the record refers to by UID.
base::Error Archiver::EncodeRecordMember(plist_t record, std::string_view key, const json::Value& value) {
  const std::string k(key);
  switch (value.Kind()) {
    // A null member stays, as UID 0, unlike a data or string object without content, which is left
    // out below.
    case json::ValueKind::kNull: plist_dict_set_item(record, k.c_str(), plist_new_uid(0)); return {};
    case json::ValueKind::kDouble:
      // 3.9 becomes the integer 3 under "NSUnderline" but stays the real 3.9 under "kerning".
      plist_dict_set_item(record, k.c_str(),
                          IsIntegerKey(key) ? plist_new_uint(static_cast<uint64_t>(Truncated(value.AsDouble())))
                                            : plist_new_real(value.AsDouble()));
      return {};
    case json::ValueKind::kBool:
    case json::ValueKind::kInt: plist_dict_set_item(record, k.c_str(), PlainNode(value)); return {};
    case json::ValueKind::kText: {
      ASSIGN_OR_RETURN(const uint64_t uid, Encode(value));
      plist_dict_set_item(record, k.c_str(), plist_new_uid(uid));
      return {};
    }
    case json::ValueKind::kList: {
      uint64_t uid = 0;
      if (value.AsList().Empty()) {
        uid = EmptyList();
      } else {
        ASSIGN_OR_RETURN(uid, Encode(value));
      }
      plist_dict_set_item(record, k.c_str(), plist_new_uid(uid));
      return {};
    }
    case json::ValueKind::kMap: {
      const json::Map& object = value.AsMap();
      const std::string cls = ClassOf(object);
      // Bytes and texts sit in the record itself, except the data under
      // these two keys, which Sketch keeps as entries of their own.
      if (IsData(cls) && key != "NSAttributeInfo" && key != "NSICC") {
        const json::Value* data = object.Find("$data$");
        if (data == nullptr || !data->IsText()) return {};
        ASSIGN_OR_RETURN(std::string bytes, base::Base64Decode(data->AsText()));
        plist_dict_set_item(record, k.c_str(), plist_new_data(bytes.data(), bytes.size()));
        return {};
      }
      if (cls == "NSMutableString") {
        ASSIGN_OR_RETURN(std::optional<std::string> text, StringText(object));
        if (text) plist_dict_set_item(record, k.c_str(), plist_new_string(text->c_str()));
        return {};
      }
      ASSIGN_OR_RETURN(const uint64_t uid, Encode(value));
      plist_dict_set_item(record, k.c_str(), plist_new_uid(uid));
      return {};
    }
  }
  return {};
}

// The one empty list that every record of the archive shares.
uint64_t Archiver::EmptyList() {
  // KeyOf gives no key with 'E', so this one cannot meet that of a plain value. Empty lists inside
  // dictionaries or other lists go through EncodeList and get entries of their own.
  const WrittenKey key{'E', ""};
  if (const auto found = written_.find(key); found != written_.end()) return found->second;
  plist_t record = AppendRecord("NSArray");
  plist_dict_set_item(record, "NS.objects", plist_new_array());
  const uint64_t index = classes_["NSArray"].back();
  written_[key] = index;
  return index;
}

// Adds one description for each class name, in name order, and sets "$class" in its records. It
// calls Append and not AppendRecord, which would change `classes_` during the loop.
base::Result<std::string> Archiver::Finish() {
  for (const auto& [name, records] : classes_) {
    plist_t chain = plist_new_array();
    for (std::string_view c : ClassChain(name)) plist_array_append_item(chain, plist_new_string(std::string(c).c_str()));
    plist_t record = plist_new_dict();
    plist_dict_set_item(record, "$classes", chain);
    plist_dict_set_item(record, "$classname", plist_new_string(name.c_str()));
    const uint64_t uid = Append(record);
    for (uint64_t i : records) plist_dict_set_item(At(i), "$class", plist_new_uid(uid));
  }
  Owned top(plist_new_dict());
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "root", plist_new_uid(1));
  plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
  // Ownership passes to `top`, which frees the whole tree on either return. The Archiver holds no
  // array after this.
  plist_dict_set_item(top.get(), "$objects", objects_.release());
  plist_dict_set_item(top.get(), "$top", root);
  plist_dict_set_item(top.get(), "$version", plist_new_uint(100000));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(top.get(), &bytes, &length);
  if (bytes == nullptr) return std::unexpected(base::Error::New("failed to write the keyed archive"));
  std::string out = base::Base64Encode(std::string_view(bytes, length));
  plist_to_bin_free(bytes);
  return out;
}

}  // namespace

base::Result<std::string> EncodeArchive(const json::Map& object) {
  Archiver archiver;
  // The UID is not needed: the first entry after "$null" has index 1, which Finish writes as the
  // root.
  ASSIGN_OR_RETURN([[maybe_unused]] const uint64_t root, archiver.Encode(json::Value(object)));
  return archiver.Finish();
}

}  // namespace files::sketch::plist
