// What the pages, page items and shared items of every format version share:
// a shell that implements the fileapi interface `Iface` by forwarding to the
// model's lazy object. `LazyObject` is the model's object (Doc, ID, Bytes, Meta,
// MetaOrNew...), `Manifest` its manifest holder, which the shell's Rekey
// tells of a changed id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"

namespace files::varnel::internal {

template <class Iface, class LazyObject, class Manifest>
class ObjectShell : public Iface, public std::enable_shared_from_this<ObjectShell<Iface, LazyObject, Manifest>> {
 public:
  using Lazy = LazyObject;

  explicit ObjectShell(std::shared_ptr<LazyObject> o) : o_(std::move(o)) { o_->SetShell(this); }

  std::shared_ptr<fileapi::File> GetFile() override { return o_->Doc(); }
  std::string FileID() override { return o_->FileID(); }
  std::string ID() override { return o_->ID(); }
  fileapi::ObjectType ObjectType() override { return fileapi::ObjectType(o_->ObjectType()); }
  std::string Path() override { return o_->Path(); }
  std::string Type() override { return o_->Type(); }

  base::Result<std::string> Bytes() override { return o_->Bytes(); }
  base::Result<std::string> BytesSHA() override { return o_->BytesSHA(); }
  base::Result<base::json::Value> Data() override { return o_->Data(); }
  base::Result<base::json::Map> DataAsMap() override { return o_->DataAsMap(); }
  base::Result<base::json::List> DataAsSlice() override { return o_->DataAsSlice(); }
  std::vector<std::shared_ptr<fileapi::Dependency>> Dependencies() override { return o_->Dependencies(); }
  std::vector<std::shared_ptr<fileapi::Dependency>> DependenciesIncludingIndirect() override {
    return o_->DependenciesIncludingIndirect();
  }
  bool Dirty() override { return o_->Dirty(); }
  void ReleaseData(fileapi::Serializer& serializer) override {
    if constexpr (requires(LazyObject& o) { o.ReleaseData(serializer); }) o_->ReleaseData(serializer);
  }
  void ForgetReadData() override {
    if constexpr (requires(LazyObject& o) { o.ForgetReadData(); }) o_->ForgetReadData();
  }
  base::Result<std::string> WriteOutData(const fileapi::Object::EntrySink& sink,
                                         fileapi::Serializer& serializer) override {
    if constexpr (requires(LazyObject& o) { o.WriteOutData(sink, serializer); }) {
      return o_->WriteOutData(sink, serializer);
    } else {
      return std::string();
    }
  }
  std::string WrittenDataPath() override { return o_->WrittenDataPath(); }
  base::Result<std::shared_ptr<fileapi::ObjectMeta>> Meta() override {
    auto meta = o_->Meta();
    if (!meta) return std::unexpected(meta.error());
    return std::shared_ptr<fileapi::ObjectMeta>(*meta);
  }

  // The meta setters go to the stored record (read first when the object has
  // one) or to a new one with the defaults.
  Iface& SetAppFileVersion(std::string_view version) override {
    o_->MetaOrNew().SetAppFileVersion(version);
    return *this;
  }
  Iface& SetBytes(std::string bytes) override {
    o_->SetBytes(std::move(bytes));
    return *this;
  }
  Iface& SetData(base::json::Value data) override {
    o_->SetData(std::move(data));
    return *this;
  }
  // Re-files the object under its new id in an attached manifest.
  Iface& SetID(std::string_view id) override {
    const std::string old_id = o_->ID();
    o_->MetaOrNew().SetID(id);
    if (Manifest* manifest = AttachedManifest()) Rekey(*manifest, old_id);
    return *this;
  }
  // The manifest is not told, even when the new meta brings another id.
  Iface& SetMeta(std::shared_ptr<fileapi::ObjectMeta> meta) override {
    if (meta) o_->SetMeta(meta);
    return *this;
  }
  Iface& SetMetaExtra(base::json::Map extra) override {
    o_->MetaOrNew().SetExtra(std::move(extra));
    return *this;
  }
  Iface& SetName(std::string_view name) override {
    o_->MetaOrNew().SetName(name);
    return *this;
  }
  Iface& SetType(std::string_view type) override {
    o_->MetaOrNew().SetType(type);
    return *this;
  }
  Iface& SetVersion(int64_t version) override {
    o_->MetaOrNew().SetVersion(version);
    return *this;
  }

  const std::shared_ptr<LazyObject>& Obj() const { return o_; }

 protected:
  // The manifest of the object's document when one is in memory.
  Manifest* AttachedManifest() const {
    auto doc = o_->Doc();
    return doc ? doc->LoadedManifest().get() : nullptr;
  }
  // Moves the object in its document's manifest from the former id.
  virtual void Rekey(Manifest& manifest, const std::string& old_id) = 0;

  std::shared_ptr<LazyObject> o_;
};

// A page item: the version's object shell `Shell` of fileapi::PageItem that
// knows the page holding it (as `HeldPage`); `Derived` is the version's page
// item, which the `Manifest` re-files under a changed id.
template <class Shell, class HeldPage, class Manifest, class Derived>
class PageItemCore : public Shell {
 public:
  using Shell::Shell;

  int64_t Order() override {
    std::shared_ptr<HeldPage> page = page_.lock();
    return page ? page->ItemOrder(*this) : 0;
  }
  std::shared_ptr<fileapi::Page> Page() override { return page_.lock(); }
  std::shared_ptr<HeldPage> OwnPage() const { return page_.lock(); }
  void SetPage(const std::shared_ptr<HeldPage>& page) { page_ = page; }

 private:
  void Rekey(Manifest& manifest, const std::string& old_id) override {
    manifest.UpdatePageItem(old_id, std::static_pointer_cast<Derived>(this->shared_from_this()));
  }

  std::weak_ptr<HeldPage> page_;
};

// A shared item: the version's object shell `Shell` of fileapi::SharedItem,
// filed in the `Manifest` by its type (its collection) and id; `Derived` is
// the version's shared item.
template <class Shell, class Manifest, class Derived>
class SharedItemCore : public Shell {
 public:
  using Shell::Shell;

  // Moves an attached item to the collection of its new type.
  SharedItemCore& SetType(std::string_view type) override {
    const std::string old_type = this->o_->Type();
    Shell::SetType(type);
    if (Manifest* manifest = this->AttachedManifest()) {
      manifest->UpdateSharedItem(old_type, this->o_->ID(), std::static_pointer_cast<Derived>(this->shared_from_this()));
    }
    return *this;
  }

 private:
  void Rekey(Manifest& manifest, const std::string& old_id) override {
    manifest.UpdateSharedItem(this->o_->Type(), old_id, std::static_pointer_cast<Derived>(this->shared_from_this()));
  }
};

// The page item and the shared item of a version whose object shell is
// `Shell` (over the fileapi interface) and whose manifest holder is
// `Manifest`; a page item knows its page as `HeldPage`.
template <template <class> class Shell, class HeldPage, class Manifest>
class VersionPageItem final
    : public PageItemCore<Shell<fileapi::PageItem>, HeldPage, Manifest, VersionPageItem<Shell, HeldPage, Manifest>> {
  using Core = PageItemCore<Shell<fileapi::PageItem>, HeldPage, Manifest, VersionPageItem>;

 public:
  using Core::Core;
};

template <template <class> class Shell, class Manifest>
class VersionSharedItem final
    : public SharedItemCore<Shell<fileapi::SharedItem>, Manifest, VersionSharedItem<Shell, Manifest>> {
  using Core = SharedItemCore<Shell<fileapi::SharedItem>, Manifest, VersionSharedItem>;

 public:
  using Core::Core;
};

}  // namespace files::varnel::internal
