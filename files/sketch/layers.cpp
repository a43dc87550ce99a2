// Pages and layer trees of a package being read: view state moves into user
// preferences, members that hold the defaults the writers restore are stripped,
// override lists get a fixed order, and every reference to a symbol, a
// shared style or a swatch becomes a dependency owned by the top of its tree.
#include <algorithm>
#include <span>
#include <string>

#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/sketch/constants.h"
#include "files/sketch/identity.h"
#include "files/sketch/internal/members.h"
#include "files/sketch/reader.h"
#include "files/varnel/varnelv2/model.h"

namespace files::sketch {

namespace json = base::json;
using internal::ForEachObject;
using internal::ListAt;
using internal::MapAt;
using internal::TextAt;

namespace {

std::string_view OverrideName(const json::Value& property) {
  const json::Value* name = property.Find("overrideName");
  return name != nullptr && name->IsText() ? std::string_view(name->AsText()) : std::string_view();
}

// Removes the keys that hold their default value: the writer restores
// those, while a value of the document's own (a page's style and frame, a
// page that lets clicks through) stays where it was read.
void StripDefaults(const json::Map& obj, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const json::Value* value = obj.Find(key); value != nullptr && HoldsDefaultValue(key, *value)) obj.Erase(key);
  }
}

}  // namespace

void SortOverrideProperties(const json::Value& value) {
  const json::Value* properties = value.Find("overrideProperties");
  if (properties == nullptr || !properties->IsList()) return;
  const json::List& items = properties->AsList();
  std::stable_sort(items.begin(), items.end(),
                   [](const json::Value& a, const json::Value& b) { return OverrideName(a) < OverrideName(b); });
}

void SortNestedOverrideProperties(const json::List& list) {
  for (const json::Value& element : list) {
    if (!element.IsMap()) continue;
    SortOverrideProperties(element);
    if (const json::List* layers = ListAt(element.AsMap(), {"layers"})) SortNestedOverrideProperties(*layers);
  }
}

void Reader::ReadPage(const json::Map& page) {
  const std::string id = IDForObj(page);
  CheckID("page id", id);
  for (std::string_view key : kPageUserPrefKeys) {
    if (const json::Value* value = page.Find(key)) {
      AddUserPref(PrefKeyWithIdentifier(id, key), *value);
      page.Erase(key);
    }
  }
  StripDefaults(page, kPageStrippedKeys);
  // The plug-in's record belongs to the document, not to its pages.
  if (const json::Map* user_info = MapAt(page, {"userInfo"})) {
    user_info->Erase(kPluginKey);
  } else {
    page.Set("userInfo", json::Map());
  }

  std::shared_ptr<fileapi::Page> made = file_->NewPage();
  made->SetID(id).SetName(NameForObj(page)).SetData(page);
  entry_objects_.push_back(made);
  // One item per top-level layer: the list is sized once rather than grown
  // by doubling, as a large document keeps every page's list to the end.
  // Items written out go to the page as records instead, which leave the
  // list empty.
  auto* own = write_out_ ? nullptr : dynamic_cast<varnel::varnelv2::PageShell*>(made.get());
  if (own != nullptr) {
    if (const json::List* layers = ListAt(page, {"layers"})) own->Reserve(layers->Size());
  }
  ForEachObject(page, {"layers"}, [&](const json::Map& layer) {
    ReadLayer(layer, "");
    std::shared_ptr<fileapi::PageItem> item = NewPageItem(layer);
    if (write_out_) {
      page_items_.push_back(std::move(item));
    } else {
      made->AddItem(std::move(item));
    }
  });
  page.Erase("layers");
  pages_.emplace_back();
  whole_pages_.push_back(std::move(made));
}

void Reader::ReadLayer(const json::Map& layer, std::string_view given_owner) {
  const std::string id = IDForObj(layer);
  for (std::string_view key : kLayerUserPrefKeys) {
    if (const json::Value* value = layer.Find(key)) {
      AddUserPref(PrefKeyWithIdentifier(id, key), *value);
      layer.Erase(key);
    }
  }
  if (TypeForObj(layer) == "artboard") StripDefaults(layer, kArtboardStrippedKeys);
  // Options without formats are what nearly every layer carries; the writer
  // puts them back.
  if (const json::Value* options = layer.Find("exportOptions");
      options != nullptr && HoldsDefaultValue("exportOptions", *options)) {
    layer.Erase("exportOptions");
  }
  SortOverrideProperties(layer);

  // The top-level layer of a page owns every dependency of its subtree.
  const std::string owner = given_owner.empty() ? id : std::string(given_owner);
  // A master's id is its symbol id, so a master does not depend on itself.
  if (const std::string* symbol = TextAt(layer, {"symbolID"}); symbol != nullptr && *symbol != owner) {
    AddDependency("symbol", *symbol, owner);
  }
  if (const std::string* cls = TextAt(layer, {"_class"}); cls != nullptr && *cls == "symbolInstance") {
    ForEachObject(layer, {"overrideValues"}, [&](const json::Map& override_value) {
      const std::string* name = TextAt(override_value, {"overrideName"});
      if (name == nullptr || !name->ends_with("symbolID")) return;
      const std::string* value = TextAt(override_value, {"value"});
      if (value != nullptr && !value->empty()) AddDependency("symbol", *value, owner);
    });
  }
  if (const json::Map* style = MapAt(layer, {"style"})) IndexStyleDependencies(*style, owner);
  if (const std::string* shared = TextAt(layer, {"sharedStyleID"})) AddDependency("layer-style", *shared, owner);
  ForEachObject(layer, {"layers"}, [&](const json::Map& child) { ReadLayer(child, owner); });
  if (const json::Map* master = MapAt(layer, {"symbolMaster"})) {
    ForEachObject(*master, {"layers"}, [&](const json::Map& child) { ReadLayer(child, owner); });
  }
}

void Reader::IndexStyleDependencies(const json::Map& style, std::string_view owner) {
  if (const std::string* shared = TextAt(style, {"sharedObjectID"})) AddDependency("layer-style", *shared, owner);
  if (const std::string* shared = TextAt(style, {"sharedStyleID"})) AddDependency("layer-style", *shared, owner);
  for (std::string_view list : {"borders", "fills", "innerShadows", "shadows"}) {
    ForEachObject(style, {list}, [&](const json::Map& element) {
      if (const std::string* swatch = TextAt(element, {"color", "swatchID"})) AddDependency("swatch", *swatch, owner);
    });
  }
  if (const std::string* swatch =
          TextAt(style, {"textStyle", "encodedAttributes", "MSAttributedStringColorAttribute", "swatchID"})) {
    AddDependency("swatch", *swatch, owner);
  }
}

void Reader::AddDependency(std::string_view kind, std::string_view id, std::string_view owner) {
  std::shared_ptr<fileapi::Dependency> dependency = file_->NewDependency();
  dependency->SetID(id).SetType(kind).AddDependentID(owner);
  file_->AddDependency(dependency);
}

}  // namespace files::sketch
