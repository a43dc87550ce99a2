/*
 * Derives its results from the object's own JSON members, with "_class" steering which rule
 * applies. NameForObj falls back on the type, and MetaExtraForObj adds to the map that ObjFrame
 * returns. IDForObj alone may change the object it is given; the other functions only read theirs.
 * A new library class needs an entry both in kForeignClasses and in the table of TypeForClass.
 */
#include "files/sketch/identity.h"

#include <array>
#include <string_view>
#include <utility>

#include "files/sketch/constants.h"
#include "files/sketch/internal/members.h"

namespace files::sketch {

namespace json = base::json;

using internal::TextAt;

namespace {

// The view points into the object's own text, so it must not outlive that member. A missing or
// non-text class gives an empty view, which matches no table entry.
std::string_view ClassOf(const json::Map& obj) {
  const std::string* cls = TextAt(obj, {"_class"});
  return cls == nullptr ? std::string_view() : std::string_view(*cls);
}

struct ForeignClass {
  std::string_view cls;
  std::string_view meta_key;
};
// EntryWriter tells library styles and swatches from local ones by these meta keys, so the
// spellings must agree with its kLibraryExtras.
constexpr std::array<ForeignClass, 4> kForeignClasses = {{
    {"MSImmutableForeignSymbol", "foreignSymbol"},
    {"MSImmutableForeignSwatch", "foreignSwatch"},
    {"MSImmutableForeignTextStyle", "foreignTextStyle"},
    {"MSImmutableForeignLayerStyle", "foreignLayerStyle"},
}};

}  // namespace

std::string IDForObj(const json::Map& obj) {
  const std::string_view cls = ClassOf(obj);
  if (cls == "symbolMaster") {
    const std::string* id = TextAt(obj, {"symbolID"});
    if (id != nullptr) return *id;
    // A master without a symbol id falls through to the general rules.
  } else if (cls == "MSImmutableForeignSymbol") {
    // Ends here even when the master has no symbol id: the result is then empty, and the object's
    // own id is not tried.
    return internal::TextOrEmpty(obj, {"symbolMaster", "symbolID"});
  }
  if (const std::string* id = TextAt(obj, {"localSharedStyle", "do_objectID"})) return *id;
  if (const std::string* id = TextAt(obj, {"localSwatch", "do_objectID"})) return *id;
  if (const std::string* id = TextAt(obj, {"do_objectID"}); id != nullptr && !id->empty()) return *id;

  std::string made;
  if (const std::string* sha = TextAt(obj, {"sha1"}); sha != nullptr && !sha->empty()) {
    made = *sha;
  } else if (const std::string* ref = TextAt(obj, {"_ref"})) {
    made = RefLastElement(*ref);
  } else {
    made = NewRandomUUID();
  }
  // Stored so that the next call finds it as the object's own id; otherwise a random one would
  // differ each time.
  obj.Set("do_objectID", made);
  return made;
}

// The result is never empty. For "images/dir//" the last character that is no slash is the r at
// index 9, so the text is cut to "images/dir", and what follows the slash at index 6 is "dir".
std::string RefLastElement(std::string_view ref) {
  if (ref.empty()) return ".";
  const size_t end = ref.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  ref = ref.substr(0, end + 1);
  const size_t slash = ref.rfind('/');
  return std::string(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
}

std::string NameForObj(const json::Map& obj) {
  for (const auto& path : {std::initializer_list<std::string_view>{"name"}, {"symbolMaster", "name"},
                           {"localSharedStyle", "name"}, {"localSwatch", "name"}}) {
    if (const std::string* name = TextAt(obj, path)) return *name;
  }
  return TypeForObj(obj);
}

std::string TypeForObj(const json::Map& obj) { return TypeForClass(ClassOf(obj)); }

// The match is exact, so "symbolInstance", an empty class and any other unlisted one end as
// "layer".
std::string TypeForClass(std::string_view cls) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes = {{
      {"page", "page"},
      {"artboard", "artboard"},
      {"symbolMaster", "symbol"},
      {"MSImmutableForeignSymbol", "symbol"},
      {"MSImmutableForeignSwatch", "swatch"},
      {"MSImmutableForeignTextStyle", "text-style"},
      {"MSImmutableForeignLayerStyle", "layer-style"},
  }};
  for (const auto& [c, type] : kTypes) {
    if (c == cls) return std::string(type);
  }
  return "layer";
}

json::Map ObjFrame(const json::Map& obj) {
  const json::Value* frame = obj.Find("frame");
  if (frame == nullptr || !frame->IsMap()) frame = json::Value(obj).FindPath({"symbolMaster", "frame"});
  if (frame == nullptr || !frame->IsMap()) return json::Map();
  // Every page item holds one of these: made from one shared record, so
  // that the keys are held once and the members fill the map's own room.
  static const json::Map kFrameKeys{{"height", nullptr}, {"width", nullptr}, {"x", nullptr}, {"y", nullptr}};
  // Cloned because the static map serves every call: filling it directly would leave one object's
  // numbers in the next one's frame.
  json::Map out = kFrameKeys.Clone();
  for (auto& [key, value] : out) {
    if (const json::Value* v = frame->Find(key)) value = *v;
  }
  return out;
}

json::Map MetaExtraForObj(const json::Map& obj) {
  json::Map extra = ObjFrame(obj);
  const std::string_view cls = ClassOf(obj);
  for (const ForeignClass& f : kForeignClasses) {
    if (f.cls != cls) continue;
    // The object spells its key "libraryID" but the extra spells it "libraryId"; a missing one is
    // recorded as empty text.
    extra.Set(f.meta_key, json::Map{{"libraryId", internal::TextOrEmpty(obj, {"libraryID"})},
                                    {"sourceLibraryName", internal::TextOrEmpty(obj, {"sourceLibraryName"})}});
  }
  return extra;
}

}  // namespace files::sketch
