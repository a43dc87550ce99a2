// Writes a whole version-3 document into a tree writer of the store (a
// repository's tree builder, a folder) in the stored layout: "info", the
// user-preference file (beside the tree, on disk), the manifest, then every
// page with its layers, every shared item and every resource, on every
// write, changed or not. Only the tree writer's WriteBlob is used.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "files/fileapi/file.h"
#include "files/varnel/internal/document_writer.h"
#include "files/varnel/internal/layout.h"
#include "store/storeapi/storeapi.h"

namespace files::varnel::varnelv3 {

inline const base::Error& ErrNoWriter = internal::ErrNoWriter;
inline const base::Error& ErrDataCollection = internal::ErrDataCollection;

class Writer : public internal::DocumentWriter<Writer, store::storeapi::TreeWriter> {
 public:
  // A document of version 0 is stored as version 3. An id, collection key or
  // resource id that is not one safe path segment fails the write
  // (ErrUnsafePathSegment) before anything is written at it.
  Writer(std::shared_ptr<fileapi::File> file, std::shared_ptr<store::storeapi::TreeWriter> tree_writer)
      : DocumentWriter(std::move(file), std::move(tree_writer), 3) {}

 private:
  friend DocumentWriter;
  [[nodiscard]] base::Error WritePages();
  [[nodiscard]] base::Error WriteShared();
  [[nodiscard]] base::Error WriteResources();
  // {folder}/data and {folder}/meta.
  [[nodiscard]] base::Error WriteObject(std::string_view folder, fileapi::Object& object);
};

Writer NewWriter(std::shared_ptr<fileapi::File> file, std::shared_ptr<store::storeapi::TreeWriter> tree_writer);

}  // namespace files::varnel::varnelv3
