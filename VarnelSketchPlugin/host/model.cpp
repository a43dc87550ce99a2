/*
 * Presents the JSON maps of an open package as model objects. It rests on copies of a Map sharing
 * their contents while Clone separates them: mutable objects pass on shared maps, so edits reach
 * the document, and immutable ones give out clones. Look-ups walk the page trees and wrap the
 * match in a new object, so two look-ups of one layer give different objects over the same map.
 */
#include "VarnelSketchPlugin/host/model.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "VarnelSketchPlugin/host/runtime.h"
#include "VarnelSketchPlugin/hostapi/coder.h"
#include "base/uuid.h"

namespace sketchplugin::host {

namespace {

// A missing key and a value that is not text both give an empty string, so callers cannot tell
// them from empty text.
std::string TextOf(const base::json::Map& map, std::string_view key) {
  const auto* value = map.Find(key);
  const auto* text = value ? value->IfText() : nullptr;
  return text ? *text : std::string();
}

// Calls `visit` for the map and every layer below it, depth first, until it
// returns true; gives the map it stopped at.
const base::json::Map* FindInTree(const base::json::Map& map,
                                  const std::function<bool(const base::json::Map&)>& visit) {
  // The map is tested before its children, so if several match, the outermost on a branch is found
  // first.
  if (visit(map)) return &map;
  const auto* layers = map.Find("layers");
  if (!layers || !layers->IsList()) return nullptr;
  for (const auto& child : layers->AsList()) {
    if (!child.IsMap()) continue;
    if (const auto* found = FindInTree(child.AsMap(), visit)) return found;
  }
  return nullptr;
}

}  // namespace

std::string NewObjectID() {
  auto id = base::NewUUID();
  // The unsigned char parameter matters: toupper is undefined for negative char values.
  std::ranges::transform(id, id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

// Setting immutable copies nothing here. Whoever wants a frozen object must pass in a clone, as
// ImmutableModelObject does.
JsonModelObject::JsonModelObject(base::json::Map properties, bool immutable)
    : properties_(std::move(properties)), immutable_(immutable) {}

std::string JsonModelObject::ClassName() const {
  return ModelClassName(TextOf(properties_, "_class"), immutable_);
}

std::string JsonModelObject::ObjectID() const { return TextOf(properties_, "do_objectID"); }

// An immutable object keeps and returns the id it has. For a mutable one the new id goes into the
// shared map and so into the document; ids of layers below it stay the same.
std::string JsonModelObject::GenerateObjectID() {
  if (immutable_) return ObjectID();
  auto id = NewObjectID();
  properties_.Set("do_objectID", id);
  return id;
}

std::shared_ptr<hostapi::ModelObject> JsonModelObject::ImmutableModelObject() const {
  return std::make_shared<JsonModelObject>(properties_.Clone(), true);
}

// The result is detached: edits to it do not reach the document this object came from.
std::shared_ptr<hostapi::ModelObject> JsonModelObject::NewMutableCounterpart() const {
  return std::make_shared<JsonModelObject>(properties_.Clone(), false);
}

// A mutable object hands out its live map, so a key set on the result changes the object as well.
base::json::Map JsonModelObject::Properties() const { return immutable_ ? properties_.Clone() : properties_; }

std::vector<std::shared_ptr<hostapi::ModelObject>> JsonModelObject::Children() const {
  std::vector<std::shared_ptr<hostapi::ModelObject>> children;
  const auto* list = properties_.Find("layers");
  // Layers come first; an object without them, such as the document root, falls back to its pages.
  if (!list) list = properties_.Find("pages");
  if (!list || !list->IsList()) return children;
  for (const auto& child : list->AsList()) {
    // Children take over the parent's flag. Those of an immutable object share its frozen copy,
    // which saves cloning each subtree.
    if (child.IsMap()) children.push_back(std::make_shared<JsonModelObject>(child.AsMap(), immutable_));
  }
  return children;
}

base::json::Map JsonModelObject::UserInfo() const {
  auto* info = properties_.Find("userInfo");
  if (info && info->IsMap()) return immutable_ ? info->AsMap().Clone() : info->AsMap();
  base::json::Map fresh;
  // Stored before it is returned, so what the caller adds to the map lands in the document. Merely
  // asking a mutable object therefore creates the key, and replaces a value that is no map.
  if (!immutable_) properties_.Set("userInfo", fresh);
  return fresh;
}

void JsonModelObject::EncodeWithCoder(hostapi::KeyedCoder& coder) const {
  for (const auto& entry : properties_) {
    // The class stays out of the encoded keys; ClassName derives it from this entry instead.
    if (entry.key != "_class") coder.EncodeObject(entry.key, entry.value);
  }
}

// The package is not copied or owned: it must not be null and must outlive this object.
StandInDocumentData::StandInDocumentData(files::sketch::Package* package) : package_(package) {}

std::shared_ptr<hostapi::ModelObject> StandInDocumentData::Root() const {
  return std::make_shared<JsonModelObject>(package_->document, false);
}

std::vector<std::shared_ptr<hostapi::ModelObject>> StandInDocumentData::Pages() const {
  std::vector<std::shared_ptr<hostapi::ModelObject>> pages;
  for (const auto& entry : package_->pages) pages.push_back(std::make_shared<JsonModelObject>(entry.page, false));
  return pages;
}

std::shared_ptr<hostapi::ModelObject> StandInDocumentData::LayerWithID(std::string_view id) const {
  for (const auto& entry : package_->pages) {
    // The search starts at the page itself, so a page's id is found as well as a layer's.
    const auto* found = FindInTree(entry.page, [&](const auto& map) { return TextOf(map, "do_objectID") == id; });
    if (found) return std::make_shared<JsonModelObject>(*found, false);
  }
  return nullptr;
}

std::shared_ptr<hostapi::ModelObject> StandInDocumentData::SymbolWithID(std::string_view symbol_id) const {
  for (const auto& entry : package_->pages) {
    const auto* found = FindInTree(entry.page, [&](const auto& map) {
      // The class is checked too because symbol instances carry the symbolID of their master.
      return TextOf(map, "_class") == "symbolMaster" && TextOf(map, "symbolID") == symbol_id;
    });
    if (found) return std::make_shared<JsonModelObject>(*found, false);
  }
  return nullptr;
}

std::shared_ptr<hostapi::ModelObject> StandInDocumentData::ParentPage(const hostapi::ModelObject& layer) const {
  auto id = layer.ObjectID();
  // Without this an empty id would match the first map that has no id.
  if (id.empty()) return nullptr;
  for (const auto& entry : package_->pages) {
    // Matching goes by id, so an immutable copy of a layer finds its page too, and a page finds
    // itself.
    if (FindInTree(entry.page, [&](const auto& map) { return TextOf(map, "do_objectID") == id; })) {
      return std::make_shared<JsonModelObject>(entry.page, false);
    }
  }
  return nullptr;
}

}  // namespace sketchplugin::host
