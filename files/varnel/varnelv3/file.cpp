/*
 * Makes documents, new or over a stored tree, and gives lookups and additions one shared manifest
 * holder, created on first need.
 */
#include "files/varnel/varnelv3/file.h"

#include "base/uuid.h"
#include "files/varnel/varnelv3/model.h"
#include "foundation/logger/logger.h"

namespace files::varnel::varnelv3 {

std::shared_ptr<fileapi::File> NewFile() { return std::make_shared<File>(nullptr, NewInfo()); }

base::Result<std::shared_ptr<fileapi::File>> FromTree(store::storeapi::TreePtr tree) {
  return File::FromTree(std::move(tree), DecodeInfo);
}

base::Result<std::shared_ptr<ManifestHolder>> File::OwnManifest() {
  // The holder gets a weak pointer, since the file owns it and a strong one would keep both alive.
  if (!manifest_) manifest_ = std::make_shared<ManifestHolder>(weak_from_this());
  if (base::Error err = manifest_->Read()) {
    // A holder that carries additions is kept, so that they are not lost;
    // it reads the stored record again on the next call.
    if (!manifest_->HoldsAdditions()) manifest_.reset();
    return std::unexpected(base::Wrap(std::move(err), "failed to read file manifest"));
  }
  return manifest_;
}

// A failed read is only logged, and the addition waits in the holder; a later successful Read puts
// it after the stored contents, so stored P, Q and added Lone give P, Q, Lone.
ManifestHolder& File::ManifestForAdd() {
  auto manifest = OwnManifest();
  if (!manifest) {
    foundation::logger::Default()->Error(manifest.error().Message());
    // OwnManifest has dropped a holder without additions.
    if (!manifest_) manifest_ = std::make_shared<ManifestHolder>(weak_from_this());
  }
  return *manifest_;
}

std::shared_ptr<fileapi::Page> File::NewPage() { return MakePage(base::NewUUID()); }
std::shared_ptr<fileapi::PageItem> File::NewPageItem() { return MakePageItem(base::NewUUID()); }
std::shared_ptr<fileapi::SharedItem> File::NewSharedItem() { return MakeSharedItem(base::NewUUID(), ""); }

}  // namespace files::varnel::varnelv3
