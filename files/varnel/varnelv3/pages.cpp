// Pages, page items and shared items (thin shells around their Object), and
// dependency records.
#include <algorithm>

#include "files/varnel/internal/layout.h"
#include "files/varnel/varnelv3/model.h"

namespace files::varnel::varnelv3 {

// ---- Page ----

void Page::Rekey(ManifestHolder& manifest, const std::string& old_id) {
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

DependencyHolder::DependencyHolder(varnelv3::Dependency record) : dep_(std::move(record)) {
  if (dep_.DependentIDs) dependents_.Stored() = std::move(dep_.DependentIDs);
  dep_.DependentIDs.reset();
}

fileapi::ObjectType DependencyHolder::ObjectType() {
  if (dep_.ObjectType.empty()) {
    if (dep_.Rel == "shared") dep_.ObjectType = fileapi::kObjectTypeSharedItem;
    if (dep_.Rel == "resource") dep_.ObjectType = fileapi::kObjectTypeResource;
  }
  return dep_.ObjectType;
}

std::string DependencyHolder::Path() {
  const std::string object_type = ObjectType();
  if (object_type == fileapi::kObjectTypeResource) return PathToResourceID(dep_.ID);
  if (object_type == fileapi::kObjectTypeSharedItem) return PathToSharedObjectID(dep_.Type, dep_.ID);
  return PathToDataObjectID(dep_.ID);
}

DependencyHolder& DependencyHolder::AddDependentID(std::string_view id) {
  dependents_.Add(id);
  Refile(dep_.ID);
  return *this;
}

DependencyHolder& DependencyHolder::SetDependentIDs(std::vector<std::string> ids) {
  dependents_.Set(std::move(ids));
  Refile(dep_.ID);
  return *this;
}

DependencyHolder& DependencyHolder::SetID(std::string_view id) {
  const std::string old_id = std::exchange(dep_.ID, std::string(id));
  Refile(old_id);
  return *this;
}

DependencyHolder& DependencyHolder::SetObjectType(std::string_view object_type) {
  dep_.ObjectType = object_type;
  Refile(dep_.ID);
  return *this;
}

DependencyHolder& DependencyHolder::SetType(std::string_view type) {
  dep_.Type = type;
  Refile(dep_.ID);
  return *this;
}

varnelv3::Dependency DependencyHolder::Stored() {
  if (std::optional<std::vector<std::string>>& ids = dependents_.Stored()) std::sort(ids->begin(), ids->end());
  return varnelv3::Dependency{
      .DependentIDs = dependents_.Stored(), .ID = dep_.ID, .ObjectType = ObjectType(), .Rel = "", .Type = dep_.Type};
}

}  // namespace files::varnel::varnelv3
