#include "files/varnel/varnelv2/file.h"

#include "files/varnel/varnelv2/layout.h"
#include "files/varnel/varnelv2/model.h"

namespace files::varnel::varnelv2 {

std::shared_ptr<fileapi::File> NewFile() {
  auto file = std::make_shared<File>(nullptr, NewInfo());
  file->ManifestForAdd();
  return file;
}

base::Result<std::shared_ptr<fileapi::File>> FromTree(store::storeapi::TreePtr tree) {
  return File::FromTree(std::move(tree), DecodeInfo);
}

ManifestHolder& File::ManifestForAdd() {
  if (!manifest_) manifest_ = std::make_shared<ManifestHolder>(weak_from_this());
  return *manifest_;
}

base::Result<std::shared_ptr<ManifestHolder>> File::OwnManifest() {
  if (manifest_) {
    // A manifest made by an addition before the stored one was read: the
    // stored record is read into it now, and when that fails the document
    // gives the failure rather than a manifest that lacks what is stored.
    if (base::Error err = manifest_->Read())
      return std::unexpected(base::Wrap(std::move(err), "failed to read file manifest"));
    return manifest_;
  }
  auto manifest = std::make_shared<ManifestHolder>(weak_from_this());
  if (base::Error err = manifest->Read())
    return std::unexpected(base::Wrap(std::move(err), "failed to read file manifest"));
  manifest_ = manifest;
  return manifest_;
}

std::shared_ptr<fileapi::Page> File::NewPage() { return MakePage(NewID()); }
std::shared_ptr<fileapi::PageItem> File::NewPageItem() { return MakePageItem(NewID(), "layer"); }
std::shared_ptr<fileapi::SharedItem> File::NewSharedItem() { return MakeSharedItem(NewID(), ""); }

std::string File::PathToDataObjectID(std::string_view id) { return varnelv2::PathToDataObjectID(id); }
std::string File::PathToSharedObjectID(std::string_view type, std::string_view id) {
  return varnelv2::PathToSharedObjectID(type, id);
}
std::string File::PathToResourceID(std::string_view id) { return PathToResourceName(id); }

}  // namespace files::varnel::varnelv2
