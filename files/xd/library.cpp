// The document library step of the XD reader: clip paths, gradients, library
// elements, colour swatches and symbols of the resources object.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/path_unescape.h"
#include "base/text.h"
#include "files/fileapi/serializer.h"
#include "files/xd/color.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/reader.h"

namespace files::xd {

namespace json = base::json;
using internal::At;
using internal::NumberAt;
using internal::ListAt;
using internal::TextAt;
using internal::TextOrEmpty;

namespace {

// Ties the media type an element carries in its "type" to the shared item type it is filed under.
// readAssets compares with the first and makes the item with the second.
struct ElementKind {
  std::string_view media_type;
  std::string_view shared_type;
};
constexpr ElementKind kColor{"application/vnd.adobe.element.color+dcx", "documentLibraryColor"};
constexpr ElementKind kGradient{"application/vnd.adobe.element.gradient+dcx", "documentLibraryGradient"};
constexpr ElementKind kCharacterStyle{"application/vnd.adobe.element.characterstyle+dcx",
                                      "documentLibraryCharacterStyle"};
constexpr ElementKind kAudio{"application/vnd.adobe.element.audio+dcx", "documentLibraryAudioFile"};

// Cuts at each separator and keeps empty parts: "a;;b" gives "a", "" and "b", and an empty text
// gives one empty part, so the result is never empty. The parts are views into the text and last
// only as long as it does.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The "content" of an unnamed element's first representation, or the failure
// named after the element's kind ("unnamed color ...").
base::Result<json::Value> FirstContent(const json::Map& element, std::string_view kind) {
  // A missing list, a value of another kind and an empty list all give the same message, and after
  // this check element 0 exists.
  const json::Value* representations = element.Find("representations");
  if (representations == nullptr || !representations->IsList() || representations->AsList().Empty()) {
    return std::unexpected(base::Errorf("unnamed {} does not have representations", kind));
  }
  const json::Value& first = representations->AsList()[0];
  if (!first.IsMap()) return std::unexpected(base::Errorf("unnamed {} representation is not a map", kind));
  const json::Value* content = first.Find("content");
  // Absent content is not a failure here: the callers test the kind of what they get and give
  // their own message for it.
  if (content == nullptr) return json::Value();
  return *content;
}

// An empty name counts as none, so the callers then form one from the content. The pointer leads
// into the element's own text.
const std::string* GivenName(const json::Map& element) {
  const std::string* name = TextAt(element, {"name"});
  return name != nullptr && !name->empty() ? name : nullptr;
}

// List positions of library elements and symbols, by shared item type.
using ListPositions = std::map<std::string, std::map<std::string, double>, std::less<>>;

// By XD's list positions when every item of the type has one, else by id;
// ties keep the order the items were read in. Colour swatches are left in
// the order they were read in.
void SortItems(std::map<std::string, std::vector<std::shared_ptr<fileapi::SharedItem>>, std::less<>>& by_type,
               const ListPositions& positions) {
  for (auto& [type, items] : by_type) {
    // Swatches keep the designer's order, the order they were read in.
    if (type == "colorSwatch") continue;
    auto pos = positions.find(type);
    // Positions are keyed by id and each is entered along with an item of that id, so equal counts
    // mean that every item has one. With three items and two positions, or two items sharing an
    // id, the counts differ and the type is sorted by id instead.
    if (pos != positions.end() && pos->second.size() == items.size()) {
      auto at = [&](const std::shared_ptr<fileapi::SharedItem>& item) {
        auto it = pos->second.find(item->ID());
        return it == pos->second.end() ? 0.0 : it->second;
      };
      std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return at(a) < at(b); });
    } else {
      // Gradients and clip paths never have positions and come here. Their ids are hashes of their
      // content, so their order does not depend on the keys they had in the package.
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->ID() < b->ID(); });
    }
  }
}

// The clip paths named below a clip path object.
std::vector<std::string> ClipPathRefs(const json::Map& clip) {
  // Walks the whole tree with a stack of its own instead of recursion, so deep nesting does not
  // use up the call stack. The clip path's own style is looked at too, repeated references stay in
  // the list, and the order is not that of the document.
  std::vector<std::string> refs;
  std::vector<json::Value> stack{json::Value(clip)};
  while (!stack.empty()) {
    const json::Value value = std::move(stack.back());
    stack.pop_back();
    if (const json::Map* object = value.IfMap()) {
      if (const std::string* ref = TextAt(*object, {"style", "clipPath", "ref"})) refs.push_back(*ref);
      for (const auto& [key, member] : *object) stack.push_back(member);
    } else if (const json::List* list = value.IfList()) {
      for (const json::Value& member : *list) stack.push_back(member);
    }
  }
  return refs;
}

}  // namespace

// Names a gradient by its first and last stops. The stops between them are neither checked nor
// named, so a malformed middle stop does not fail here.
base::Result<std::string> gradientName(const json::List& stops) {
  if (stops.Empty() || !stops[0].IsMap()) return std::unexpected(base::Error::New("gradient starting color is not a map"));
  const json::Value* start = stops[0].Find("color");
  if (start == nullptr || !start->IsMap()) {
    return std::unexpected(base::Error::New("gradient start color does not have a color key"));
  }
  // The end starts out as the first colour, so a gradient with a single stop gets that colour on
  // both sides of the dash.
  color end_color = newColor(start->AsMap());
  const color start_color = end_color;
  if (stops.Size() >= 2) {
    const json::Value& last = stops[stops.Size() - 1];
    if (!last.IsMap()) return std::unexpected(base::Error::New("gradient ending color is not a map"));
    const json::Value* end = last.Find("color");
    if (end == nullptr || !end->IsMap()) {
      return std::unexpected(base::Error::New("gradient end color does not have a color key"));
    }
    end_color = newColor(end->AsMap());
  }
  // One or two stops are joined by " - "; from three on, " ... " shows that colours were left out:
  // five stops A to E give "A ... E".
  return start_color.String() + (stops.Size() < 3 ? " - " : " ... ") + end_color.String();
}

// A given name wins without a look at the representations, so an element with broken
// representations fails only when it is unnamed. The two functions below keep the same order.
base::Result<std::string> parseDocumentLibraryColorName(const json::Map& element) {
  if (const std::string* name = GivenName(element)) return *name;
  ASSIGN_OR_RETURN(json::Value content, FirstContent(element, "color"));
  if (!content.IsMap()) return std::unexpected(base::Error::New("unnamed color representation does not have content"));
  return newColor(content.AsMap()).String();
}

base::Result<std::string> parseDocumentLibraryCharacterStyleName(const json::Map& element) {
  if (const std::string* name = GivenName(element)) return *name;
  ASSIGN_OR_RETURN(json::Value content, FirstContent(element, "character style"));
  if (!content.IsMap()) {
    return std::unexpected(base::Error::New("unnamed character style representation does not have content"));
  }
  const std::string* family = TextAt(content.AsMap(), {"fontFamily"});
  if (family == nullptr) {
    return std::unexpected(base::Error::New("unnamed character style representation does not have a font family"));
  }
  std::optional<double> size = NumberAt(content.AsMap(), {"fontSize"});
  if (!size) {
    return std::unexpected(base::Error::New("unnamed character style representation does not have a font size"));
  }
  // A family "Sans" with size 14.5 gives "Sans - 14.5pt".
  return *family + " - " + base::FormatG(*size) + "pt";
}

base::Result<std::string> parseDocumentLibraryColorGradientName(const json::Map& element) {
  if (const std::string* name = GivenName(element)) return *name;
  ASSIGN_OR_RETURN(json::Value content, FirstContent(element, "color gradient"));
  // The content of a gradient is the list of its stops itself, not an object as for colours and
  // character styles, so it goes to gradientName as it is.
  if (!content.IsList()) {
    return std::unexpected(base::Error::New("unnamed color gradient representation does not have valid content"));
  }
  base::Result<std::string> name = gradientName(content.AsList());
  if (!name) return std::unexpected(base::Wrap(name.error(), "failed parse gradient name"));
  return name;
}

// The id is a hash of the serialized data, so the data must be final before this is called: a
// later change would leave the id and the kept bytes describing the old data. Fails when the
// document has no serializer.
base::Error reader::setSharedItemIDToBytesSHA(fileapi::SharedItem& item) {
  std::shared_ptr<fileapi::Serializer> serializer = file->Serializer();
  if (serializer == nullptr) return base::Error::New("no serializer set");
  ASSIGN_OR_RETURN(json::Value data, item.Data());
  ASSIGN_OR_RETURN(std::string bytes, serializer->SerializeObject(file.get(), &item, data));
  item.SetBytes(std::move(bytes));
  ASSIGN_OR_RETURN(std::string sha, item.BytesSHA());
  item.SetID(sha);
  return {};
}

// Reads the edit path out of the second ";" part of the link: "data:x;path=p%2Fq;y" gives
// "path=p%2Fq" and from that "p/q". The word before "=" is not checked, but there must be exactly
// one "=" in the part. Whenever a step does not fit, the function returns before it changes
// anything, so the symbol keeps its link as it was.
std::optional<varnelref::Ref> reader::replaceLinkedRef(const json::Map& ux) {
  const std::string* linked = TextAt(ux, {"linkedElementRef"});
  if (linked == nullptr || refHelper == nullptr) return std::nullopt;
  std::vector<std::string_view> parts = Split(*linked, ';');
  if (parts.size() < 2) return std::nullopt;
  std::vector<std::string_view> pieces = Split(parts[1], '=');
  if (pieces.size() != 2) return std::nullopt;
  base::Result<std::string> edit_path = base::PathUnescape(pieces[1]);
  if (!edit_path) return std::nullopt;
  std::optional<varnelref::Ref> ref = refHelper->ParseEditPath(*edit_path);
  if (!ref) return std::nullopt;
  // Both edits wait until the reference has been parsed, so the object ends with one form of the
  // link and not both. The erase comes last because the parts and pieces are views into the text
  // it removes.
  ux.Set("varnelFileRef", json::Map{{"projectId", ref->ProjectID},
                                    {"branchId", ref->BranchID},
                                    {"sha", ref->SHA},
                                    {"fileId", ref->FileID},
                                    {"objectId", ref->ObjectID},
                                    {"objectType", ref->ObjectType}});
  ux.Erase("linkedElementRef");
  return ref;
}

// The order of the sections matters. Gradients get their content ids before the clip paths that
// may name them, and both, with the audio index, are filled before the symbols are walked. Items
// gather in a local table and are handed to the document at the very end, so a failure on the way
// adds none of them.
base::Error reader::readAssets() {
  const json::Value* res_value = resources.Find("resources");
  const json::Map res = res_value != nullptr && res_value->IsMap() ? res_value->AsMap() : json::Map();
  const json::Value* ux_value = At(res, {"meta", "ux"});
  // A missing or malformed "resources" object was replaced by an empty one above, so it ends in
  // this failure as well.
  if (ux_value == nullptr || !ux_value->IsMap()) return base::Error::New("resources ux key is not a map");
  const json::Map ux = ux_value->AsMap();

  // The items are added once sorted, so that the document keeps them in
  // their final order.
  std::map<std::string, std::vector<std::shared_ptr<fileapi::SharedItem>>, std::less<>> made;
  ListPositions positions;
  // Appends the new item to the list of its type. name_by_content depends on it being the last one
  // there.
  auto make = [&](std::string_view type, std::string_view name, json::Value data) {
    std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
    item->SetType(type).SetName(name).SetData(std::move(data));
    made[std::string(type)].push_back(item);
    return item;
  };
  // Clip paths and gradients are named by their content: equal ones under
  // several keys are one item, listed once, and every key names it.
  std::set<std::string> content_named;
  // Must be called before another item of the same type is made, because a duplicate is dropped by
  // removing the last of the list.
  auto name_by_content = [&](std::string_view type, fileapi::SharedItem& item, const std::string& key) -> base::Error {
    RETURN_IF_ERROR(setSharedItemIDToBytesSHA(item));
    // Entered for duplicates too: if keys g1 and g2 hold equal gradients, both lead to the one id,
    // and only the item made for g1 stays.
    identifierToHashIndex[key] = item.ID();
    // The type is part of the entry, so a gradient and a clip path that happened to have the same
    // id would not be merged.
    if (!content_named.insert(std::string(type) + "/" + item.ID()).second) made[std::string(type)].pop_back();
    return {};
  };

  if (const json::Value* gradients = res.Find("gradients"); gradients != nullptr && gradients->IsMap()) {
    for (const auto& [key, value] : gradients->AsMap()) {
      if (!value.IsMap()) continue;
      const json::Value* stops = value.Find("stops");
      // An entry that is no object is skipped, but an object without a list of stops fails the
      // whole read.
      if (stops == nullptr || !stops->IsList()) return base::Errorf("resource gradient does not have stops, id: {}", key);
      base::Result<std::string> name = gradientName(stops->AsList());
      if (!name) return base::Wrapf(name.error(), "failed to get resource gradient name, id: {}", key);
      RETURN_IF_ERROR(name_by_content("gradient", *make("gradient", *name, value), key));
    }
  }

  // Clip paths may name gradients and other clip paths: each is walked
  // (its references turned into content ids) before its own content id is
  // taken, and the clip paths it names come first, so that a merged or
  // renamed item leaves no reference to its old key behind.
  if (const json::Value* clips = res.Find("clipPaths"); clips != nullptr && clips->IsMap()) {
    std::vector<std::pair<std::string, json::Map>> pending;
    for (const auto& [key, value] : clips->AsMap()) {
      if (value.IsMap()) pending.emplace_back(key, value.AsMap());
    }
    while (!pending.empty()) {
      // A clip path is ready when each reference names itself, names no clip path of this package,
      // or has its content id already. If A names B and B names nothing, the first round takes B
      // and the second takes A.
      auto ready = std::find_if(pending.begin(), pending.end(), [&](const auto& clip) {
        return std::ranges::all_of(ClipPathRefs(clip.second), [&](const std::string& ref) {
          return ref == clip.first || !clips->AsMap().Contains(ref) || identifierToHashIndex.contains(ref);
        });
      });
      // A cycle of clip paths naming each other: taken as they stand.
      if (ready == pending.end()) ready = pending.begin();
      // Key and value are taken out before the erase, which invalidates the iterator. Each round
      // removes one entry, so the loop ends even with cycles.
      const std::string key = ready->first;
      const json::Map value = ready->second;
      pending.erase(ready);
      const json::Value* children = value.Find("children");
      const json::List list = children != nullptr && children->IsList() ? children->AsList() : json::List();
      std::string name;
      // Only the first child can give the name; without children, or when the first is no object,
      // the name stays empty.
      if (!list.Empty() && list[0].IsMap()) name = TextOrEmpty(list[0].AsMap(), {"name"});
      // This pointer keeps the item alive when name_by_content drops it from the list as a
      // duplicate; its id is still needed below.
      std::shared_ptr<fileapi::SharedItem> item = make("clipPath", name, value);
      // What the walk records waits for the content id, its root.
      deferredRoot.emplace();
      for (const json::Value& child : list) {
        if (child.IsMap()) readShape(child.AsMap(), key);
      }
      // The records are taken out and the marker cleared before AddDependency is called below,
      // since by then the root's id is known and nothing is to be put off any more.
      Deferred deferred = std::move(*deferredRoot);
      deferredRoot.reset();
      // Has to follow the walk, because the hash must cover the rewritten references and not the
      // package's keys.
      RETURN_IF_ERROR(name_by_content("clipPath", *item, key));
      // For a merged clip path this is the id of the item that stayed, so its shapes also lead to
      // an item of the document.
      for (const std::string& shape : deferred.shapes) shapeParentIndex[shape] = item->ID();
      for (const auto& [id, object_type, type] : deferred.dependencies) AddDependency(id, object_type, type, item->ID());
    }
  }

  // A package without a document library (the oldest XD versions) has no
  // library elements; a library whose version is not a number is broken.
  if (const json::Value* library = ux.Find("documentLibrary"); library != nullptr) {
    std::optional<double> number;
    if (const json::Value* version = library->Find("version"); version != nullptr && version->IsNumber()) {
      number = version->AsNumber();
    }
    if (!number) return base::Error::New("document library version is not a float");
    // The version goes to each element's item as text, so a version of 1 is kept as "1".
    const std::string library_version = base::FormatG(*number);
    const json::Value* elements = library->Find("elements");
    const json::List list = elements != nullptr && elements->IsList() ? elements->AsList() : json::List();
    for (const json::Value& value : list) {
      const json::Map* element = value.IfMap();
      if (element == nullptr) continue;
      const std::string type = TextOrEmpty(*element, {"type"});
      const std::string id = TextOrEmpty(*element, {"id"});
      std::string_view shared_type;
      std::string name;
      // Audio elements get no derived name, so their items have an empty one. What counts is the
      // guid of each representation, which links the element to the sound's bytes.
      if (type == kAudio.media_type) {
        shared_type = kAudio.shared_type;
        const json::Value* representations = element->Find("representations");
        if (representations != nullptr && representations->IsList()) {
          for (const json::Value& representation : representations->AsList()) {
            const json::Value* guid = representation.FindPath({"content", "guid"});
            if (!representation.IsMap() || guid == nullptr || !guid->IsText()) continue;
            const std::string key = guid->AsText();
            // Entered before the resource is looked up, so the guid leads to its element even when
            // no resource is found for it.
            audioGUIDToSharedItemIndex[key] = id;
            auto sha = identifierToHashIndex.find(key);
            if (sha == identifierToHashIndex.end()) continue;
            base::Result<std::shared_ptr<fileapi::Resource>> resource = file->Resource(sha->second);
            if (!resource || *resource == nullptr) continue;
            // Reached only when the document holds the resource, so the id written here names an
            // existing one. The dependency is recorded by the element's id because its item is
            // made only further down.
            representation.AsMap().Set("varnelResourceId", sha->second);
            file->AddDependencyOn(**resource, id);
          }
        }
      } else {
        base::Result<std::string> named;
        if (type == kColor.media_type) {
          shared_type = kColor.shared_type;
          named = parseDocumentLibraryColorName(*element);
          if (!named) return base::Wrap(named.error(), "failed to parse document library color name");
        } else if (type == kGradient.media_type) {
          shared_type = kGradient.shared_type;
          named = parseDocumentLibraryColorGradientName(*element);
          if (!named) return base::Wrap(named.error(), "failed to parse document library color gradient name");
        } else if (type == kCharacterStyle.media_type) {
          shared_type = kCharacterStyle.shared_type;
          named = parseDocumentLibraryCharacterStyleName(*element);
          if (!named) return base::Wrap(named.error(), "failed to parse document library character style name");
        } else {
          // An unknown type fails the read instead of being skipped; an element without a "type"
          // ends here too, with an empty type in the message.
          return base::Errorf("unknown document library type: {}", type);
        }
        name = *named;
      }
      // "index" is the element's place in XD's library and stays with it.
      if (std::optional<double> position = NumberAt(*element, {"listViewPosition"})) {
        // The position leaves the data before the item is made and lives on only in the order
        // SortItems gives. One element without a position is enough to have its whole type sorted
        // by id.
        positions[std::string(shared_type)][id] = *position;
        element->Erase("listViewPosition");
      }
      make(shared_type, name, *element)->SetID(id).SetAppFileVersion(library_version);
    }
  }

  if (const json::Value* swatches = ux.Find("colorSwatches"); swatches != nullptr && swatches->IsList()) {
    for (const json::Value& swatch : swatches->AsList()) {
      if (!swatch.IsMap()) continue;
      const color c = newColor(swatch.AsMap());
      // The name and the id both come from the parsed colour, so the other members of the swatch
      // have no influence on either.
      make("colorSwatch", c.String(), swatch)->SetID(c.SHA1());
    }
  }

  if (const json::Value* symbols = ux.Find("symbols"); symbols != nullptr && symbols->IsList()) {
    // Known before any is walked: a symbol may hold instances of those
    // after it.
    for (const json::Value& value : symbols->AsList()) {
      // An entry that is no object is passed over here because the loop below fails the read on
      // it.
      if (const json::Map* symbol = value.IfMap()) symbolIDs.insert(TextOrEmpty(*symbol, {"meta", "ux", "symbolId"}));
    }
    for (const json::Value& value : symbols->AsList()) {
      const json::Map* symbol = value.IfMap();
      if (symbol == nullptr) return base::Error::New("symbol is not a map");
      const std::string symbol_id = TextOrEmpty(*symbol, {"meta", "ux", "symbolId"});
      const std::string name = TextOrEmpty(*symbol, {"name"});
      const json::Value* symbol_ux = At(*symbol, {"meta", "ux"});
      if (symbol_ux == nullptr || !symbol_ux->IsMap()) return base::Error::New("symbol does not contain ux map");
      const json::Map symbol_meta = symbol_ux->AsMap();
      // Done before the item is made, so that its data has the link in its new form. The reference
      // is kept until the item has its id, which the dependency below needs.
      std::optional<varnelref::Ref> linked = replaceLinkedRef(symbol_meta);
      // A symbol's id is given by the package and known before the walk, so unlike with clip paths
      // nothing has to be deferred.
      readShape(*symbol, symbol_id);
      if (std::optional<double> position = NumberAt(symbol_meta, {"listViewPosition"})) {
        positions["symbol"][symbol_id] = *position;
        symbol_meta.Erase("listViewPosition");
      }
      std::shared_ptr<fileapi::SharedItem> item = make("symbol", name, *symbol);
      item->SetID(symbol_id);
      // Makes the symbol a dependent of the file its link names.
      if (linked) AddDependency(varnelref::Key(*linked), "file", "xd", item->ID());
    }
  }

  // Sorting waits until all items are made, because the choice between position and id compares
  // the count of positions with the full list of a type.
  SortItems(made, positions);
  // The table is ordered by type name, so the document gets clip paths first, then swatches,
  // library elements, gradients and symbols, whatever order they were made in.
  for (const auto& [type, items] : made) {
    for (const std::shared_ptr<fileapi::SharedItem>& item : items) file->AddSharedItem(item);
  }
  return {};
}

}  // namespace files::xd
