/*
 * Builds pages and slices as plain JSON maps, wraps them with `NewObjectWithType` and links them
 * into a stored document. A page is recorded in both the file's Pages table and the manifest, and
 * a child in both the page object and its manifest reference, so the helpers change the two sides
 * together. A caller starts with `InsertNewPage`, then hands the returned page and reference to
 * `InsertSymbolSlice` for each symbol wanted.
 */
#include "zub/file/sketch/sketchutils/sketchutils.h"

namespace zub::file::sketch::sketchutils {

namespace json = base::json;

namespace {

json::Map RulerData() { return json::Map{{"_class", "rulerData"}, {"base", 0}, {"guides", json::List()}}; }

}  // namespace

std::pair<ObjectPtr, PageRef*> InsertNewPage(File& file, std::string_view name) {
  json::Map data{{"_class", "page"},
                 {"name", name},
                 {"booleanOperation", 0},
                 {"horizontalRulerData", RulerData()},
                 {"verticalRulerData", RulerData()},
                 {"includeInCloudUpload", true},
                 {"isFixedToViewport", false},
                 {"isVisible", true},
                 {"resizingConstraint", 0},
                 {"resizingType", 0},
                 {"userInfo", json::Map()}};
  ObjectPtr page = NewObjectWithType(data, kUnknownType);
  return {page, InsertPage(file, page)};
}

PageRef* InsertPage(File& file, const ObjectPtr& object) {
  // An object with an ID already in Pages replaces the old one, while the manifest gains another
  // reference on each call.
  file.Pages.insert_or_assign(object->Meta.ID, object);
  file.Manifest.PageRefs.push_back(PageRef{object->Meta.ID, {}});
  return &file.Manifest.PageRefs.back();
}

void InsertPageChild(Object& page, PageRef& page_ref, const ObjectPtr& child) {
  // The same ID goes to the end of both lists, which keeps the child order of the object and of
  // the manifest alike.
  page.ChildIDs.push_back(child->Meta.ID);
  page_ref.Items.push_back({child->Meta.ID});
}

ObjectPtr NewSketchSliceWithFrame(std::string_view name, const json::Value& frame) {
  json::Map data{{"_class", "slice"},
                 {"name", name},
                 {"frame", frame},
                 {"backgroundColor", json::Map{{"_class", "color"}, {"alpha", 1}, {"blue", 1}, {"green", 1}, {"red", 1}}},
                 {"booleanOperation", -1},
                 {"hasBackgroundColor", false},
                 {"isFixedToViewport", false},
                 {"isFlippedHorizontal", false},
                 {"isFlippedVertical", false},
                 {"isLocked", false},
                 {"nameIsFixed", false},
                 {"shouldBreakMaskChain", false},
                 {"isVisible", true},
                 {"resizingConstraint", 63},
                 {"resizingType", 0},
                 {"rotation", 0}};
  return NewObjectWithType(data, kUnknownType);
}

base::Result<ObjectPtr> InsertSymbolSlice(File& file, Object& page, PageRef& page_ref, std::string_view symbol_id) {
  auto found = file.Objects.find(symbol_id);
  // A null object, or one without data, counts as missing, since the code below reads the data.
  if (found == file.Objects.end() || !found->second || !found->second->Data) {
    return std::unexpected(base::Errorf("no symbol {}", symbol_id));
  }
  // The map is kept in a local because `name`, `frame` and `options` point into it until the slice
  // is built.
  const json::Map data = WrappedObjectData(*found->second);
  const json::Value* name = data.Find("name");
  const json::Value* frame = data.Find("frame");
  ObjectPtr slice = NewSketchSliceWithFrame(name != nullptr && name->IsText() ? name->AsText() : std::string(),
                                            frame != nullptr && frame->IsMap() ? *frame : json::Value());
  if (const json::Value* options = data.Find("exportOptions"); options != nullptr && options->IsMap()) {
    slice->Data->Set("exportOptions", *options);
  }
  // Both tables share one object, so a later change to the slice shows through either.
  file.Layers.insert_or_assign(slice->Meta.ID, slice);
  file.Objects.insert_or_assign(slice->Meta.ID, slice);
  InsertPageChild(page, page_ref, slice);
  return slice;
}

json::Map WrappedObjectData(const Object& object) {
  if (!object.Data) return json::Map();
  const json::Map& data = *object.Data;
  // "symbolMaster" is tried first, and a key whose value is not a map is passed over.
  for (std::string_view key : {"symbolMaster", "localSharedStyle"}) {
    if (const json::Value* inner = data.Find(key); inner != nullptr && inner->IsMap()) return inner->AsMap();
  }
  return data;
}

bool IsSymbol(const Object& object) { return object.Meta.Type == "symbol"; }

}  // namespace zub::file::sketch::sketchutils
