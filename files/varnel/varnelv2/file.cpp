#include "files/varnel/varnelv2/file.h"

#include "files/varnel/internal/user_prefs.h"
#include "files/varnel/varnelv2/layout.h"
#include "files/varnel/varnelv2/metadata.h"
#include "files/varnel/varnelv2/model.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;

template <class T>
base::Result<std::shared_ptr<T>> Found(std::shared_ptr<T> object) {
  if (!object) return std::unexpected(fileapi::ErrObjectNotFound);
  return object;
}

}  // namespace

std::shared_ptr<fileapi::File> NewFile() {
  auto file = std::make_shared<File>(nullptr, NewInfo());
  file->ManifestOrNew();
  return file;
}

base::Result<std::shared_ptr<fileapi::File>> FromTree(store::storeapi::TreePtr tree) {
  if (!tree) return std::unexpected(base::Wrap(base::Error::New("no tree"), "failed to read file info"));
  auto bytes = tree->EntryBytes("info");
  if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "failed to read file info"));
  auto info = DecodeInfo(*bytes);
  if (!info) return std::unexpected(base::Wrap(info.error(), "failed to read file info"));
  return std::make_shared<File>(std::move(tree), std::move(*info));
}

File::File(store::storeapi::TreePtr tree, varnelv2::Info info)
    : tree_(std::move(tree)), info_(std::make_shared<InfoHolder>(std::move(info))) {}

File& File::SetInfo(fileapi::Info& info) {
  SetID(info.ID());
  SetName(info.Name());
  SetType(info.Type());
  SetVersion(info.Version());
  SetOriginalID(info.OriginalID());
  SetAppVersion(info.AppVersion());
  SetAppFileVersion(info.AppFileVersion());
  SetAppCompatFileVersion(info.AppCompatFileVersion());
  if (auto* own = dynamic_cast<InfoHolder*>(&info)) info_->SetAppPackage(own->AppPackage());
  return *this;
}

File& File::SetID(std::string_view id) {
  info_->SetID(id);
  return *this;
}
File& File::SetName(std::string_view name) {
  info_->SetName(name);
  return *this;
}
File& File::SetType(std::string_view type) {
  info_->SetType(type);
  return *this;
}
File& File::SetOriginalID(std::string_view id) {
  info_->SetOriginalID(id);
  return *this;
}
File& File::SetAppVersion(std::string_view version) {
  info_->SetAppVersion(version);
  return *this;
}
File& File::SetAppFileVersion(std::string_view version) {
  info_->SetAppFileVersion(version);
  return *this;
}
File& File::SetAppCompatFileVersion(std::string_view version) {
  info_->SetAppCompatFileVersion(version);
  return *this;
}
File& File::SetVersion(int64_t version) {
  info_->SetVersion(version);
  return *this;
}

File& File::SetMetadata(std::shared_ptr<fileapi::Metadata> metadata) {
  metadata_ = MetadataFrom(metadata);
  return *this;
}

std::shared_ptr<fileapi::Metadata> File::NewMetadata() {
  auto record = std::make_shared<files::varnelv2::Metadata>();
  record->Version = files::varnelv2::kMetadataVersion;
  return files::varnelv2::Wrap(std::move(record));
}

ManifestHolder& File::ManifestOrNew() {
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

base::Result<std::shared_ptr<fileapi::Manifest>> File::Manifest() {
  ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, OwnManifest());
  return manifest;
}

base::Result<std::vector<std::shared_ptr<fileapi::Page>>> File::Pages() {
  ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, OwnManifest());
  return manifest->Pages();
}

base::Result<fileapi::SharedItems> File::Shared() {
  ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, OwnManifest());
  return manifest->Shared();
}

base::Result<fileapi::Resources> File::Resources() {
  ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, OwnManifest());
  return manifest->Resources();
}

base::Result<std::shared_ptr<fileapi::Object>> File::Object(std::string_view id) {
  ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, OwnManifest());
  return Found(manifest->Object(id));
}

base::Result<std::shared_ptr<fileapi::Page>> File::Page(std::string_view id) {
  ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, OwnManifest());
  return Found(manifest->Page(id));
}

base::Result<std::shared_ptr<fileapi::PageItem>> File::PageItem(std::string_view id) {
  ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, OwnManifest());
  return Found(manifest->PageItem(id));
}

base::Result<std::shared_ptr<fileapi::Resource>> File::Resource(std::string_view id) {
  ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, OwnManifest());
  return Found(manifest->Resource(id));
}

base::Result<std::shared_ptr<fileapi::SharedItem>> File::SharedItem(std::string_view type, std::string_view id) {
  ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, OwnManifest());
  return Found(manifest->SharedItem(type, id));
}

base::Result<int64_t> File::PageOrder(fileapi::Page& page) {
  ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, OwnManifest());
  return manifest->PageOrder(page);
}

std::shared_ptr<fileapi::Page> File::NewPage() { return MakePage(NewID()); }
std::shared_ptr<fileapi::PageItem> File::NewPageItem() { return MakePageItem(NewID(), "layer"); }
std::shared_ptr<fileapi::SharedItem> File::NewSharedItem() { return MakeSharedItem(NewID(), ""); }
std::shared_ptr<fileapi::Resource> File::NewResource() { return std::make_shared<varnelv2::Resource>(); }
std::shared_ptr<fileapi::Dependency> File::NewDependency() { return std::make_shared<Dependency>(); }

File& File::AddPage(std::shared_ptr<fileapi::Page> page) {
  ManifestOrNew().AddPage(shared_from_this(), page);
  return *this;
}

File& File::AddSharedItem(std::shared_ptr<fileapi::SharedItem> item) {
  ManifestOrNew().AddSharedItem(shared_from_this(), item);
  return *this;
}

File& File::AddResource(std::shared_ptr<fileapi::Resource> resource) {
  ManifestOrNew().AddResource(shared_from_this(), resource);
  return *this;
}

File& File::AddDependency(std::shared_ptr<fileapi::Dependency> dependency) {
  ManifestOrNew().AddDependency(shared_from_this(), dependency);
  return *this;
}

File& File::AddDependencyOn(fileapi::VarnelObject& object, std::string_view dependent_id) {
  auto dependency = std::make_shared<Dependency>();
  dependency->SetID(object.ID()).SetType(object.Type()).SetObjectType(object.ObjectType()).AddDependentID(dependent_id);
  return AddDependency(std::move(dependency));
}

json::Map File::UserPrefs() {
  if (!user_prefs_) user_prefs_ = internal::LoadUserPrefs(user_prefs_dir_, ID());
  return *user_prefs_;
}

std::optional<json::Value> File::UserPref(std::string_view key) {
  json::Map prefs = UserPrefs();
  if (json::Value* v = prefs.Find(key)) return *v;
  return std::nullopt;
}

File& File::AddUserPref(std::string_view key, json::Value value) {
  if (!user_prefs_) user_prefs_.emplace();
  user_prefs_->Set(key, std::move(value));
  return *this;
}

File& File::SetUserPrefs(json::Map prefs) {
  user_prefs_ = std::move(prefs);
  return *this;
}

File& File::SetUserPrefsDir(std::string_view dir) {
  user_prefs_dir_ = dir;
  if (user_prefs_ && user_prefs_->Empty()) user_prefs_.reset();
  return *this;
}

std::string File::PathToDataObjectID(std::string_view id) { return varnelv2::PathToDataObjectID(id); }
std::string File::PathToSharedObjectID(std::string_view type, std::string_view id) {
  return varnelv2::PathToSharedObjectID(type, id);
}
std::string File::PathToResourceID(std::string_view id) { return PathToResourceName(id); }

File& File::SetSerializer(std::shared_ptr<fileapi::Serializer> serializer) {
  serializer_ = std::move(serializer);
  return *this;
}

File& File::SetRefHelper(std::shared_ptr<fileapi::RefHelper> helper) {
  ref_helper_ = std::move(helper);
  return *this;
}

bool File::Dirty() { return info_->Dirty() || (manifest_ && manifest_->Dirty()); }

}  // namespace files::varnel::varnelv2
