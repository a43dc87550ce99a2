#include "files/varnel/varnelv3/file.h"

#include "base/uuid.h"
#include "files/varnel/varnelv3/metadata.h"
#include "files/varnel/varnelv3/model.h"
#include "foundation/logger/logger.h"

namespace files::varnel::varnelv3 {

std::shared_ptr<fileapi::File> NewFile() { return std::make_shared<File>(nullptr, NewInfo()); }

base::Result<std::shared_ptr<fileapi::File>> FromTree(store::storeapi::TreePtr tree) {
  if (!tree) return std::unexpected(base::Wrap(base::Error::New("no tree"), "failed to read file info"));
  auto bytes = tree->EntryBytes("info");
  if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "failed to read file info"));
  auto info = DecodeInfo(*bytes);
  if (!info) return std::unexpected(base::Wrap(info.error(), "failed to read file info"));
  return std::make_shared<File>(std::move(tree), std::move(*info));
}

File::File(store::storeapi::TreePtr tree, varnelv3::Info info)
    : Document(std::move(tree), std::make_shared<InfoHolder>(std::move(info))) {}

File& File::SetMetadata(std::shared_ptr<fileapi::Metadata> metadata) {
  metadata_ = MetadataFrom(metadata);
  return *this;
}

std::shared_ptr<fileapi::Metadata> File::NewMetadata() {
  auto record = std::make_shared<files::varnelv3::Metadata>();
  record->Version = files::varnelv3::kMetadataVersion;
  return files::varnelv3::Wrap(std::move(record));
}

base::Result<std::shared_ptr<ManifestHolder>> File::OwnManifest() {
  if (!manifest_) manifest_ = std::make_shared<ManifestHolder>(weak_from_this());
  if (base::Error err = manifest_->Read()) {
    // A holder that carries additions is kept, so that they are not lost;
    // it reads the stored record again on the next call.
    if (!manifest_->HoldsAdditions()) manifest_.reset();
    return std::unexpected(base::Wrap(std::move(err), "failed to read file manifest"));
  }
  return manifest_;
}

ManifestHolder& File::ManifestForAdd() {
  auto manifest = OwnManifest();
  if (!manifest) {
    foundation::logger::Default()->Error(manifest.error().Message());
    if (!manifest_) manifest_ = std::make_shared<ManifestHolder>(weak_from_this());
  }
  return *manifest_;
}

std::shared_ptr<fileapi::Page> File::NewPage() { return MakePage(base::NewUUID()); }
std::shared_ptr<fileapi::PageItem> File::NewPageItem() { return MakePageItem(base::NewUUID()); }
std::shared_ptr<fileapi::SharedItem> File::NewSharedItem() { return MakeSharedItem(base::NewUUID(), ""); }
std::shared_ptr<fileapi::Resource> File::NewResource() { return std::make_shared<varnelv3::Resource>(); }
std::shared_ptr<fileapi::Dependency> File::NewDependency() { return std::make_shared<DependencyHolder>(); }

}  // namespace files::varnel::varnelv3
