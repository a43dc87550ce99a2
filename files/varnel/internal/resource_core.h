// What the resources of every format version share: the link to the
// document, the name, type, bytes and digest, the reading of the bytes
// through the version's LoadBytes, and the re-filing in the document's
// manifest after a change. A version's resource derives from ResourceCore
// and gives its id, path, digest and setters, which each version keys its
// own way. `Derived` is the version's resource (LoadBytes), `File` its
// document (ID, LoadedManifest with MarkDirty and UpdateResource).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "files/fileapi/object.h"

namespace files::varnel::internal {

template <class Derived, class File>
class ResourceCore : public fileapi::Resource, public std::enable_shared_from_this<Derived> {
 public:
  std::shared_ptr<fileapi::File> GetFile() override { return file_.lock(); }
  std::string FileID() override {
    std::shared_ptr<File> doc = file_.lock();
    return doc ? doc->ID() : "";
  }
  fileapi::ObjectType ObjectType() override { return std::string(fileapi::kObjectTypeResource); }
  std::string Type() override { return typ_; }
  std::string Name() override { return name_; }
  bool Dirty() override { return dirty_; }

  base::Result<std::string> Bytes() override {
    if (!written_path_.empty()) {
      return std::unexpected(base::Wrapf(fileapi::ErrContentWrittenOut, "resource {} at {}", name_, written_path_));
    }
    Self().LoadBytes();
    if (err_) return std::unexpected(base::Wrap(err_, "failed to read resource"));
    return bytes_.value_or(std::string());
  }

  // Where WriteOutData put the bytes (a version that writes them out gives
  // it); empty while they are held.
  const std::string& WrittenDataPath() const { return written_path_; }

  void SetFile(const std::shared_ptr<File>& file) { file_ = file; }

 protected:
  // Marks the document's manifest dirty and files the resource there under
  // its key instead of `old_key`.
  void ManifestChanged(const std::string& old_key) {
    std::shared_ptr<File> doc = file_.lock();
    if (doc && doc->LoadedManifest()) {
      doc->LoadedManifest()->MarkDirty();
      doc->LoadedManifest()->UpdateResource(old_key, this->shared_from_this());
    }
  }

  std::weak_ptr<File> file_;
  std::string name_;
  std::string typ_;
  std::optional<std::string> bytes_;
  std::string sha_;
  std::string written_path_;
  bool dirty_ = false;
  base::Error err_;

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace files::varnel::internal
