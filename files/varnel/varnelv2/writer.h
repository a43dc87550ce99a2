// Writes a whole document of versions 1 and 2 into a blob sink in the stored
// layout: "info", the user-preference file (beside the tree, on disk), the
// manifest, then every page, page item, shared item and resource, on every
// write, changed or not.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "files/fileapi/file.h"
#include "files/varnel/internal/document_writer.h"
#include "files/varnel/internal/layout.h"
#include "store/storeapi/storeapi.h"

namespace files::varnel::varnelv2 {

inline const base::Error& ErrNoWriter = internal::ErrNoWriter;
inline const base::Error& ErrDataCollection = internal::ErrDataCollection;

// Where the entries go: one blob at a path, replacing what was there.
class BytesWriter {
 public:
  // Hands a blob's bytes to `piece` one piece after another.
  using PieceFiller = std::function<base::Error(const std::function<base::Error(std::string_view piece)>& piece)>;

  virtual ~BytesWriter() = default;
  [[nodiscard]] virtual base::Error WriteBlob(std::string_view path, std::string_view bytes) = 0;
  // WriteBlob of a blob given in pieces; a sink that can take them as they
  // come (a folder) never holds the whole. By default gathered, then written.
  [[nodiscard]] virtual base::Error WriteBlobInPieces(std::string_view path, const PieceFiller& fill);
};

class Writer : public internal::DocumentWriter<Writer, BytesWriter> {
 public:
  // A document of version 0 is stored as version 2. Ids and names that are
  // not one safe path segment are refused, never resolved elsewhere.
  Writer(std::shared_ptr<fileapi::File> file, std::shared_ptr<BytesWriter> sink)
      : DocumentWriter(std::move(file), std::move(sink), 2) {}

 private:
  friend DocumentWriter;
  // This model's manifest goes to the sink as it is encoded.
  [[nodiscard]] base::Error WriteManifest();
  [[nodiscard]] base::Error WritePages();
  [[nodiscard]] base::Error WriteShared();
  [[nodiscard]] base::Error WriteResources();
  [[nodiscard]] base::Error WriteObject(fileapi::Object& object);
};

Writer NewWriter(std::shared_ptr<fileapi::File> file, std::shared_ptr<BytesWriter> sink);
// Any tree writer of the store (a repository's tree builder, a folder) as the
// sink; only its WriteBlob is used.
Writer NewWriter(std::shared_ptr<fileapi::File> file, std::shared_ptr<store::storeapi::TreeWriter> sink);

}  // namespace files::varnel::varnelv2
