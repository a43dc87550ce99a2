// Moving a design document between its three homes by its kind: a path on
// disk (.sketch, .xd, .ai, or a .varnel folder), a tree of the version store,
// and the working-copy metadata of a file on disk. Each call opens a tracing
// span named "files.<call>".
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "files/fileapi/file.h"
#include "files/fileapi/metadata.h"
#include "files/fileapi/reader.h"
#include "store/storeapi/storeapi.h"

namespace files::registry {

// The reader for the path's extension; for an unknown one, a reader whose
// Read fails with ErrUnsupportedFileType.
std::shared_ptr<fileapi::Reader> NewPathReader(const std::filesystem::path& path);
// NewPathReader's reader for a document that is read only to be stored:
// where the format's reader can, its objects hold their serialized bytes
// rather than their decoded data.
std::shared_ptr<fileapi::Reader> NewStoringPathReader(const std::filesystem::path& path);

// Writes the document to `path` in the format of its extension. The new file
// or folder is made exclusively beside the target under a hidden name and
// takes the target's place by rename (an old folder there is moved aside
// first and removed after), so every failure leaves the old target whole and
// no temporary behind. The document's metadata then goes into the new file's
// extended attributes (not for .varnel); a failure there is only logged.
// `concurrent` writes a .sketch package with the concurrent writer.
[[nodiscard]] base::Error WriteToPath(const base::Context& ctx, const std::shared_ptr<fileapi::File>& file,
                                      const std::filesystem::path& path, bool concurrent);

// A container folder being made beside `target` (a .varnel path) for a
// document written into it as it is read: StoringReader's objects hand their
// content to the folder once their entry is read, so that the document is
// never held whole, and Write adds the rest of the document and puts the
// folder in the target's place as WriteToPath does. Until then the target
// is untouched; a folder not put in place is removed with the value.
class ContainerWrite {
 public:
  [[nodiscard]] static base::Result<ContainerWrite> Beside(const std::filesystem::path& target);
  ContainerWrite(ContainerWrite&& other) noexcept;
  ContainerWrite& operator=(ContainerWrite&& other) noexcept;
  ContainerWrite(const ContainerWrite&) = delete;
  ContainerWrite& operator=(const ContainerWrite&) = delete;
  ~ContainerWrite();

  // NewStoringPathReader's reader of `source`, writing into the folder where
  // the format's reader can (Sketch packages).
  std::shared_ptr<fileapi::Reader> StoringReader(const std::filesystem::path& source);
  // Writes the document (read by StoringReader) into the folder and puts it
  // in place; the folder is gone after either outcome. Once only.
  [[nodiscard]] base::Error Write(const base::Context& ctx, const std::shared_ptr<fileapi::File>& file);

 private:
  ContainerWrite() = default;
  void Discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once written or discarded
};

// Gives the document the serializer of its type, then writes it in the
// container format into `writer`.
[[nodiscard]] base::Error WriteToTree(const base::Context& ctx, const std::shared_ptr<fileapi::File>& file,
                                      const std::shared_ptr<store::storeapi::TreeWriter>& writer);
// WriteToTree into the builder, then the builder's tree.
[[nodiscard]] base::Result<store::storeapi::TreePtr> WriteTree(const base::Context& ctx,
                                                               const std::shared_ptr<fileapi::File>& file,
                                                               const store::storeapi::TreeBuilderPtr& builder);

// The container reader over a document's tree.
std::shared_ptr<fileapi::Reader> NewReader(store::storeapi::TreePtr tree);
// Reads the document in `tree` and gives it the serializer of its type. A
// missing "info" is fileapi::ErrObjectNotFound; a container version above 3
// fails with "unsupported file version: <version>".
[[nodiscard]] base::Result<std::shared_ptr<fileapi::File>> ReadFromTree(const base::Context& ctx,
                                                                        store::storeapi::TreePtr tree);

// The document's metadata when it has valid metadata, else that of the path.
[[nodiscard]] base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadataFromFileOrPath(
    const base::Context& ctx, fileapi::File* file, const std::filesystem::path& path);
// The working-copy metadata of a file on disk: its extended attributes when
// they are valid, else what the format keeps inside the file (Sketch), else
// what the attributes gave.
[[nodiscard]] base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadataFromPath(
    const base::Context& ctx, const std::filesystem::path& path);
// Writes the metadata the way the document type keeps it (inside the .sketch
// package, working in `tmp_dir`); failures read "error writing metadata to
// file: ...".
[[nodiscard]] base::Error WriteMetadataToPath(const base::Context& ctx, const fileapi::Metadata& metadata,
                                              const std::filesystem::path& path, std::string_view type,
                                              const std::filesystem::path& tmp_dir);
// Writes the metadata as extended attributes of the path.
[[nodiscard]] base::Error WriteMetadataXattrsToPath(const base::Context& ctx, const fileapi::Metadata& metadata,
                                                    const std::filesystem::path& path);

}  // namespace files::registry
