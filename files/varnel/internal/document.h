// What the documents of every format version share: the info record and its
// setters, the lookups through the manifest, the additions to it, the user
// preferences, the serializer and the reference helper. A version's File
// derives from Document and gives what its records make different: its new
// objects and paths, and how its manifest is had for a lookup (OwnManifest)
// and for an addition (ManifestForAdd).
//
// `InfoHolder` is the version's info holder (RecordType, Record() with ID,
// Name, Type and Version), `ManifestHolder` its manifest holder (the
// fileapi::Manifest lookups, Add*, Dirty), `OwnResource` its resource,
// `DependencyRecord` the fileapi::Dependency that NewDependency and
// AddDependencyOn make, `MetadataOps` its internal::MetadataPackage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/file.h"
#include "files/varnel/internal/user_prefs.h"
#include "foundation/logger/logger.h"
#include "store/storeapi/storeapi.h"

namespace files::varnel::internal {

template <class Derived, class InfoHolder, class ManifestHolder, class OwnResource, class DependencyRecord,
          class MetadataOps>
class Document : public fileapi::File, public SpooledUserPrefsHolder, public std::enable_shared_from_this<Derived> {
 public:
  Document(store::storeapi::TreePtr tree, typename InfoHolder::RecordType info)
      : tree_(std::move(tree)), info_(std::make_shared<InfoHolder>(std::move(info))) {}

  // Opens the document stored in `tree`, reading only its "info" entry
  // (through the version's `decode_info`).
  template <class DecodeInfo>
  static base::Result<std::shared_ptr<fileapi::File>> FromTree(store::storeapi::TreePtr tree,
                                                               DecodeInfo&& decode_info) {
    if (!tree) return std::unexpected(base::Wrap(base::Error::New("no tree"), "failed to read file info"));
    auto bytes = tree->EntryBytes("info");
    if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "failed to read file info"));
    auto info = decode_info(*bytes);
    if (!info) return std::unexpected(base::Wrap(info.error(), "failed to read file info"));
    return std::make_shared<Derived>(std::move(tree), std::move(*info));
  }

  std::shared_ptr<fileapi::File> GetFile() override { return this->shared_from_this(); }
  std::string FileID() override { return info_->Record().ID; }
  std::string ID() override { return info_->Record().ID; }
  fileapi::ObjectType ObjectType() override { return std::string(fileapi::kObjectTypeFile); }
  std::string Path() override { return Filename(); }
  std::string Type() override { return info_->Record().Type; }
  std::string Name() override { return info_->Record().Name; }
  int64_t Version() override { return info_->Record().Version; }
  std::string Filename() override { return ID() + ".varnel"; }

  std::shared_ptr<fileapi::Info> Info() override { return info_; }
  Document& SetInfo(fileapi::Info& info) override {
    SetID(info.ID());
    SetName(info.Name());
    SetType(info.Type());
    SetVersion(info.Version());
    SetOriginalID(info.OriginalID());
    SetAppVersion(info.AppVersion());
    SetAppFileVersion(info.AppFileVersion());
    SetAppCompatFileVersion(info.AppCompatFileVersion());
    // A version whose info keeps the application package's own files takes
    // them over from another document of that version.
    if constexpr (requires(InfoHolder& holder) { holder.SetAppPackage(holder.AppPackage()); }) {
      if (auto* own = dynamic_cast<InfoHolder*>(&info)) info_->SetAppPackage(own->AppPackage());
    }
    return *this;
  }
  Document& SetID(std::string_view id) override {
    info_->SetID(id);
    return *this;
  }
  Document& SetName(std::string_view name) override {
    info_->SetName(name);
    return *this;
  }
  Document& SetType(std::string_view type) override {
    info_->SetType(type);
    return *this;
  }
  Document& SetOriginalID(std::string_view id) override {
    info_->SetOriginalID(id);
    return *this;
  }
  Document& SetAppVersion(std::string_view version) override {
    info_->SetAppVersion(version);
    return *this;
  }
  Document& SetAppFileVersion(std::string_view version) override {
    info_->SetAppFileVersion(version);
    return *this;
  }
  Document& SetAppCompatFileVersion(std::string_view version) override {
    info_->SetAppCompatFileVersion(version);
    return *this;
  }
  Document& SetVersion(int64_t version) override {
    info_->SetVersion(version);
    return *this;
  }

  std::shared_ptr<fileapi::Metadata> Metadata() override { return metadata_; }
  // Another implementation's metadata is copied into this version's.
  Document& SetMetadata(std::shared_ptr<fileapi::Metadata> metadata) override {
    metadata_ = MetadataOps::From(metadata);
    return *this;
  }
  std::shared_ptr<fileapi::Metadata> NewMetadata() override { return MetadataOps::New(); }
  std::shared_ptr<fileapi::Resource> NewResource() override { return std::make_shared<OwnResource>(); }
  std::shared_ptr<fileapi::Dependency> NewDependency() override { return std::make_shared<DependencyRecord>(); }

  base::Result<std::shared_ptr<fileapi::Manifest>> Manifest() override {
    ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, Self().OwnManifest());
    return manifest;
  }
  base::Result<std::vector<std::shared_ptr<fileapi::Page>>> Pages() override {
    ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, Self().OwnManifest());
    return manifest->Pages();
  }
  base::Result<fileapi::SharedItems> Shared() override {
    ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, Self().OwnManifest());
    return manifest->Shared();
  }
  base::Result<fileapi::Resources> Resources() override {
    ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, Self().OwnManifest());
    return manifest->Resources();
  }
  base::Result<std::shared_ptr<fileapi::Object>> Object(std::string_view id) override {
    ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, Self().OwnManifest());
    return Found(manifest->Object(id));
  }
  base::Result<std::shared_ptr<fileapi::Page>> Page(std::string_view id) override {
    ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, Self().OwnManifest());
    return Found(manifest->Page(id));
  }
  base::Result<std::shared_ptr<fileapi::PageItem>> PageItem(std::string_view id) override {
    ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, Self().OwnManifest());
    return Found(manifest->PageItem(id));
  }
  base::Result<std::shared_ptr<fileapi::Resource>> Resource(std::string_view id) override {
    ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, Self().OwnManifest());
    return Found(manifest->Resource(id));
  }
  base::Result<std::shared_ptr<fileapi::SharedItem>> SharedItem(std::string_view type, std::string_view id) override {
    ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, Self().OwnManifest());
    return Found(manifest->SharedItem(type, id));
  }
  base::Result<int64_t> PageOrder(fileapi::Page& page) override {
    ASSIGN_OR_RETURN(std::shared_ptr<ManifestHolder> manifest, Self().OwnManifest());
    return manifest->PageOrder(page);
  }

  Document& AddPage(std::shared_ptr<fileapi::Page> page) override {
    Self().ManifestForAdd().AddPage(this->shared_from_this(), page);
    return *this;
  }
  Document& AddSharedItem(std::shared_ptr<fileapi::SharedItem> item) override {
    Self().ManifestForAdd().AddSharedItem(this->shared_from_this(), item);
    return *this;
  }
  Document& AddResource(std::shared_ptr<fileapi::Resource> resource) override {
    Self().ManifestForAdd().AddResource(this->shared_from_this(), resource);
    return *this;
  }
  Document& AddDependency(std::shared_ptr<fileapi::Dependency> dependency) override {
    Self().ManifestForAdd().AddDependency(this->shared_from_this(), dependency);
    return *this;
  }
  Document& AddDependencyOn(fileapi::VarnelObject& object, std::string_view dependent_id) override {
    auto dependency = std::make_shared<DependencyRecord>();
    dependency->SetID(object.ID())
        .SetType(object.Type())
        .SetObjectType(object.ObjectType())
        .AddDependentID(dependent_id);
    return AddDependency(std::move(dependency));
  }

  base::json::Map UserPrefs() override {
    if (spooled_prefs_) TakeSpooledUserPrefs();
    if (!user_prefs_) user_prefs_ = LoadUserPrefs(user_prefs_dir_, ID());
    return *user_prefs_;
  }
  std::optional<base::json::Value> UserPref(std::string_view key) override {
    base::json::Map prefs = UserPrefs();
    if (base::json::Value* v = prefs.Find(key)) return *v;
    return std::nullopt;
  }
  Document& AddUserPref(std::string_view key, base::json::Value value) override {
    if (spooled_prefs_) TakeSpooledUserPrefs();
    if (!user_prefs_) user_prefs_.emplace();
    user_prefs_->Set(key, std::move(value));
    return *this;
  }
  Document& SetUserPrefs(base::json::Map prefs) override {
    spooled_prefs_.reset();
    user_prefs_ = std::move(prefs);
    return *this;
  }
  // The preferences as a spool in place of a map (a document read only to
  // be stored); the map is made from it when asked for.
  void SetSpooledUserPrefs(std::shared_ptr<UserPrefsSpool> prefs) override {
    spooled_prefs_ = std::move(prefs);
    user_prefs_.reset();
  }
  UserPrefsSpool* SpooledUserPrefs() override { return spooled_prefs_.get(); }
  std::string UserPrefsDir() override { return user_prefs_dir_; }
  Document& SetUserPrefsDir(std::string_view dir) override {
    user_prefs_dir_ = dir;
    if (user_prefs_ && user_prefs_->Empty()) user_prefs_.reset();
    return *this;
  }

  std::shared_ptr<fileapi::Serializer> Serializer() override { return serializer_; }
  Document& SetSerializer(std::shared_ptr<fileapi::Serializer> serializer) override {
    serializer_ = std::move(serializer);
    return *this;
  }
  std::shared_ptr<fileapi::RefHelper> RefHelper() override { return ref_helper_; }
  Document& SetRefHelper(std::shared_ptr<fileapi::RefHelper> helper) override {
    ref_helper_ = std::move(helper);
    return *this;
  }

  // Info dirty, or the manifest in memory dirty.
  bool Dirty() { return info_->Dirty() || (manifest_ && manifest_->Dirty()); }
  const store::storeapi::TreePtr& Tree() const { return tree_; }
  InfoHolder& InfoRecord() { return *info_; }
  // The manifest when one is in memory (never reads); null otherwise.
  const std::shared_ptr<ManifestHolder>& LoadedManifest() const { return manifest_; }

 protected:
  store::storeapi::TreePtr tree_;
  std::shared_ptr<InfoHolder> info_;
  std::shared_ptr<ManifestHolder> manifest_;
  std::shared_ptr<fileapi::Metadata> metadata_;
  std::shared_ptr<fileapi::RefHelper> ref_helper_;
  std::shared_ptr<fileapi::Serializer> serializer_;
  std::optional<base::json::Map> user_prefs_;
  std::shared_ptr<UserPrefsSpool> spooled_prefs_;
  std::string user_prefs_dir_;

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }

  // Turns the spool into the map; one that cannot be read back is logged
  // and leaves an empty map, as an unreadable file does.
  void TakeSpooledUserPrefs() {
    base::Result<base::json::Map> prefs = spooled_prefs_->Map();
    spooled_prefs_.reset();
    if (!prefs) foundation::logger::Default()->Errorf("error reading spooled file prefs: {}", prefs.error().Message());
    user_prefs_ = prefs ? std::move(*prefs) : base::json::Map();
  }

  template <class T>
  static base::Result<std::shared_ptr<T>> Found(std::shared_ptr<T> object) {
    if (!object) return std::unexpected(fileapi::ErrObjectNotFound);
    return object;
  }
};

}  // namespace files::varnel::internal
