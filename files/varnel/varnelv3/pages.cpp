// Pages, page items and shared items (thin shells around their Object), and
// dependency records.
#include <algorithm>

#include "files/varnel/internal/layout.h"
#include "files/varnel/varnelv3/model.h"

namespace files::varnel::varnelv3 {

// ---- Page ----

void Page::Rekey(ManifestHolder& manifest, const std::string& old_id) {
  // The cast holds because this is a Page. The page must already be owned by a shared_ptr, as
  // MakePage arranges, or shared_from_this throws.
  manifest.UpdatePage(old_id, std::static_pointer_cast<Page>(shared_from_this()));
}

std::shared_ptr<Page> MakePage(std::string id) {
  return std::make_shared<Page>(std::make_shared<Object>(std::move(id), fileapi::kObjectTypePage, "page", "data"));
}

std::shared_ptr<PageItem> MakePageItem(std::string id) {
  return std::make_shared<PageItem>(
      std::make_shared<Object>(std::move(id), fileapi::kObjectTypeLayer, "layer", "data"));
}

std::shared_ptr<SharedItem> MakeSharedItem(std::string id, std::string_view typ) {
  return std::make_shared<SharedItem>(
      std::make_shared<Object>(std::move(id), fileapi::kObjectTypeSharedItem, typ, "shared"));
}

// ---- DependencyHolder ----

DependencyHolder::DependencyHolder(varnelv3::Dependency record) : rel_(std::move(record.Rel)) {
  id_ = std::move(record.ID);
  object_type_ = std::move(record.ObjectType);
  typ_ = std::move(record.Type);
  // A null list leaves the dependents untouched, so "never recorded" stays distinct from an empty
  // list.
  if (record.DependentIDs) dependents_.Put(record.DependentIDs);
}

fileapi::ObjectType DependencyHolder::ObjectType() {
  // The derived type is kept for later calls. A place kind of "data" does not tell a page from an
  // item, so the type stays empty and Path() falls through to data/{id}. A record with Rel
  // "shared", Type "colors" and ID "c1" gives shared/colors/c1.
  if (object_type_.empty()) {
    if (rel_ == "shared") object_type_ = fileapi::kObjectTypeSharedItem;
    if (rel_ == "resource") object_type_ = fileapi::kObjectTypeResource;
  }
  return object_type_;
}

std::string DependencyHolder::Path() {
  const std::string object_type = ObjectType();
  if (object_type == fileapi::kObjectTypeResource) return PathToResourceID(id_);
  if (object_type == fileapi::kObjectTypeSharedItem) return PathToSharedObjectID(typ_, id_);
  return PathToDataObjectID(id_);
}

varnelv3::Dependency DependencyHolder::Stored() {
  // Sorted before listing, so the order in which dependents were added does not reach the stored
  // bytes. The empty Rel is omitted on encoding; ObjectType() has already carried over what it
  // said.
  dependents_.Sort();
  return varnelv3::Dependency{
      .DependentIDs = dependents_.Listed(), .ID = id_, .ObjectType = ObjectType(), .Rel = "", .Type = typ_};
}

}  // namespace files::varnel::varnelv3
