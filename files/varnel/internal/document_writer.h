// The steps that the writers of every format version share: "info" (a
// document of version 0 is stored as the writer's version), the
// user-preference file beside the tree, the manifest, then the version's own
// pages, shared items and resources (Derived's WritePages, WriteShared and
// WriteResources). `Sink` is anything with WriteBlob(path, bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "files/fileapi/file.h"
#include "files/varnel/internal/layout.h"
#include "files/varnel/internal/user_prefs.h"

namespace files::varnel::internal {

template <class Derived, class Sink>
class DocumentWriter {
 public:
  // The first failure ends the write; what was written before stays in the
  // sink.
  [[nodiscard]] base::Error Write() {
    if (!sink_) return ErrNoWriter;
    auto manifest = file_->Manifest();
    if (!manifest) return base::Wrap(manifest.error(), "error building manifest");
    manifest_ = *manifest;
    RETURN_IF_ERROR(base::Wrap(WriteInfo(), "error writing file info"));
    RETURN_IF_ERROR(base::Wrap(WriteUserPrefs(), "error writing user file preferences"));
    RETURN_IF_ERROR(base::Wrap(Self().WriteManifest(), "error writing file manifest"));
    RETURN_IF_ERROR(base::Wrap(Self().WritePages(), "error writing file data"));
    RETURN_IF_ERROR(base::Wrap(Self().WriteShared(), "error writing file shared data"));
    return base::Wrap(Self().WriteResources(), "error writing file resources");
  }
  // Made to write into the sink that the document's objects wrote their
  // content out to as it was read (fileapi::Object's WriteOutData): those
  // entries are left as they are. Without it such an object fails the write
  // (its Bytes fail), so that no other sink is left without them.
  Derived& KeepingWrittenOut() {
    keep_written_ = true;
    return Self();
  }

 protected:
  DocumentWriter(std::shared_ptr<fileapi::File> file, std::shared_ptr<Sink> sink, int64_t version)
      : file_(std::move(file)), sink_(std::move(sink)), version_(version) {}

  // The object's bytes at `data_path`, then its meta record at `meta_path`.
  // Content and records that were written out into this sink as the
  // document was read (KeepingWrittenOut) stay as they were written; the
  // content must be at `data_path` still, and the record beside it (a record
  // moves only through its setters, which start a new one).
  [[nodiscard]] base::Error WriteObjectEntries(fileapi::Object& object, const std::string& data_path,
                                               const std::string& meta_path) {
    ASSIGN_OR_RETURN(std::optional<std::string> bytes, ContentToWrite(object, object.WrittenDataPath(), data_path));
    if (bytes) RETURN_IF_ERROR(sink_->WriteBlob(data_path, *bytes));
    base::Result<std::shared_ptr<fileapi::ObjectMeta>> meta = object.Meta();
    if (!meta && keep_written_ && base::Is(meta.error(), fileapi::ErrContentWrittenOut)) return {};
    if (!meta) return meta.error();
    ASSIGN_OR_RETURN(std::string meta_bytes, (*meta)->Bytes());
    return sink_->WriteBlob(meta_path, meta_bytes);
  }

  // The bytes of an object or resource to write at `path`; none when they
  // were written out into this sink as the document was read
  // (KeepingWrittenOut) to `written_path`, which must be `path` still.
  template <class Content>
  [[nodiscard]] base::Result<std::optional<std::string>> ContentToWrite(Content& content,
                                                                        const std::string& written_path,
                                                                        const std::string& path) {
    if (const std::string_view written = keep_written_ ? written_path : std::string_view(); !written.empty()) {
      if (written == path) return std::nullopt;
      return std::unexpected(
          base::Wrapf(fileapi::ErrContentWrittenOut, "{} was written to {}, not {}", content.ID(), written, path));
    }
    return content.Bytes();
  }

  // The manifest's bytes as one blob; a version whose manifest can be
  // encoded in pieces writes it its own way (Derived's WriteManifest).
  [[nodiscard]] base::Error WriteManifest() {
    ASSIGN_OR_RETURN(std::string bytes, manifest_->Bytes());
    return sink_->WriteBlob("manifest", bytes);
  }

  // Whether content written out as the document was read stays as it is
  // (KeepingWrittenOut).
  bool KeepsWrittenOut() const { return keep_written_; }

  std::shared_ptr<fileapi::File> file_;
  std::shared_ptr<fileapi::Manifest> manifest_;
  std::shared_ptr<Sink> sink_;

 private:
  [[nodiscard]] base::Error WriteInfo() {
    if (file_->Version() == 0) file_->SetVersion(version_);
    ASSIGN_OR_RETURN(std::string bytes, file_->Info()->Bytes());
    return sink_->WriteBlob("info", bytes);
  }
  [[nodiscard]] base::Error WriteUserPrefs() {
    const std::string dir = file_->UserPrefsDir();
    if (dir.empty()) return {};
    auto* holder = dynamic_cast<SpooledUserPrefsHolder*>(file_.get());
    if (UserPrefsSpool* spooled = holder != nullptr ? holder->SpooledUserPrefs() : nullptr) {
      return spooled->Empty() ? base::Error() : internal::WriteUserPrefs(dir, file_->ID(), *spooled);
    }
    const base::json::Map prefs = file_->UserPrefs();
    if (prefs.Empty()) return {};
    return internal::WriteUserPrefs(dir, file_->ID(), prefs);
  }

  Derived& Self() { return static_cast<Derived&>(*this); }

  int64_t version_;
  bool keep_written_ = false;
};

}  // namespace files::varnel::internal
