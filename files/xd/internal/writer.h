// The record the steps of an XD write share (the document, the archive, the
// lists and tables the steps fill for one another), the manifest values and
// the preview artboard.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json/value.h"
#include "files/fileapi/file.h"
#include "files/fileapi/metadata.h"
#include "files/fileapi/reader.h"
#include "files/fileapi/ref_helper.h"
#include "files/xd/bounds.h"

namespace foundation::zip {
class Writer;
}

namespace files::xd {

// Every preview artboard has this id, so every preview package keeps it in
// the same folder.
inline constexpr std::string_view previewArtboardID = "879191d0-1496-41da-8601-24c88ec76958";

// The archive as the writer needs it: one entry at a time, then Close.
class zipWriter {
 public:
  virtual ~zipWriter() = default;
  // A sink for the entry's bytes, valid until the next CreateHeader or Close.
  [[nodiscard]] virtual base::Result<base::Writer*> CreateHeader(std::string_view name, uint16_t method) = 0;
  [[nodiscard]] virtual base::Error Close() = 0;
};

// A zipWriter over the zip writer of foundation/zip.
class defaultZipWriter : public zipWriter {
 public:
  explicit defaultZipWriter(std::unique_ptr<foundation::zip::Writer> zw);
  ~defaultZipWriter() override;
  base::Result<base::Writer*> CreateHeader(std::string_view name, uint16_t method) override;
  base::Error Close() override;

 private:
  std::unique_ptr<foundation::zip::Writer> zw_;
};

// An extent: left, top, right and bottom.
struct extent {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Grows `table` to take in `other`; an empty table becomes `other`.
void Widen(std::optional<extent>& table, const extent& other);

class writer : public fileapi::Writer, public std::enable_shared_from_this<writer> {
 public:
  // `zw` may be null (Write then fails); `path` names the package written.
  writer(std::shared_ptr<fileapi::File> file, std::unique_ptr<zipWriter> zw, std::string path);

  [[nodiscard]] base::Error Write(const base::Context& ctx) override;
  // Write closes the archive already: Close after it returns the zip
  // writer's "zip: writer closed twice".
  [[nodiscard]] base::Error Close() override;
  std::shared_ptr<fileapi::Writer> WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) override;
  std::shared_ptr<fileapi::Writer> WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) override;

  // The steps of Write, in their order; each returns its first failure.
  [[nodiscard]] base::Error writeMimetype();
  [[nodiscard]] base::Error writeMetadata();
  [[nodiscard]] base::Error writeInteractions();
  [[nodiscard]] base::Error writeData();
  [[nodiscard]] base::Error insertSymbolDependencies();
  [[nodiscard]] base::Error writePasteboard(fileapi::Page& page);
  [[nodiscard]] base::Error writeArtboards(fileapi::Page& page);
  [[nodiscard]] base::Error insertArtboards(fileapi::PageItem& item);
  [[nodiscard]] base::Error writeResources();
  [[nodiscard]] base::Error writeResourceFiles();
  [[nodiscard]] base::Error writeManifest();

  // One entry, handed over in one call.
  [[nodiscard]] base::Error writeToZip(std::string_view name, uint16_t method, std::string_view bytes);
  // Puts back into `data` and everything below it the references the reader
  // rewrote: resource names of pattern fills, symbol contents of instances.
  // Notes their clip path and gradient references as made in `root`.
  [[nodiscard]] base::Error insertDependencies(const base::json::Map& data, std::string_view root = {});
  // Notes the clip path and gradient references of `data` and everything
  // below it as made in `root`.
  void noteReferences(const base::json::Map& data, std::string_view root);
  // Fails, naming them, when noted references that the document resolved
  // name neither one of the clip paths nor one of the gradients written; one
  // that the document did not resolve is its own and is written as it is.
  [[nodiscard]] base::Error checkReferences(const base::json::Map& clip_paths, const base::json::Map& gradients);
  // The extent of a pasteboard object or an artboard; none when it has no
  // bounds.
  [[nodiscard]] base::Result<std::optional<extent>> calculateBoundsFromLayerObject(fileapi::Object& object);
  // The library elements of one type, appended to `elements`.
  [[nodiscard]] base::Error addLibraryElements(const fileapi::SharedItems& shared, std::string_view type,
                                               const base::json::List& elements);
  [[nodiscard]] base::Result<std::string> createLinkedElementRef(const base::json::Map& ref);

  // Manifest values that need the writer's document.
  [[nodiscard]] base::Result<std::string> manifestModifiedExternally();

  // The preview artboard.
  bool isPreviewFile();
  bounds calculatePreviewArtboardBounds();
  std::shared_ptr<fileapi::PageItem> generateVarnelPreviewArtboard(double x, double y, double width, double height);

  // Open for the tests of the steps.
  std::string path;
  std::shared_ptr<fileapi::File> file;
  std::shared_ptr<fileapi::RefHelper> fileRefHelper;
  std::unique_ptr<zipWriter> zw;
  base::json::List manifestArtboardsRefs;
  base::json::List manifestResourcesComponents;
  base::json::Map resourceArtboardsRefs;
  base::json::List resourceSymbols;
  // The extents of the measured pasteboard objects and artboards of a
  // preview document: none until one is measured (then read as 0, 0, 0, 0),
  // so that the preview artboard frames the designs, wherever they lie.
  std::optional<extent> pasteboardBounds;
  std::optional<extent> artboardBounds;
  std::map<std::string, std::string, std::less<>> resourceIDToGUID;
  // The "file-data" item's data: what the package held beside the model
  // (its manifest, the rest of its resources object and interactions, its
  // XMP dates and other files), empty when the document has none of it.
  base::json::Map fileData;
  // The clip path and gradient references written: the type they name,
  // the reference and the id of the root object they were made in.
  struct NotedReference {
    std::string_view type;
    std::string ref, root;
  };
  std::vector<NotedReference> writtenRefs;
  // The package files written at their own place (path to resource id).
  std::map<std::string, std::string, std::less<>> packageFilesWritten;

  // Reads fileData from the document.
  void loadFileData();
  // The manifest with what the package held put back and every id that it
  // did not hold derived from the document's id.
  void completeManifest(const base::json::Map& manifest);
  // The resources object with what the package held put back.
  void completeResources(const base::json::Map& document);
};

// A UUID text derived from `seed` alone (the SHA-1 of the seed, shaped as a
// name-based UUID), so that a write of one document gives the same ids.
std::string stableUUID(std::string_view seed);

// The bounds of a positioned text from its first runs, for texts that the
// bounds functions do not measure; none when "text"."paragraphs" is no list.
std::optional<bounds> positionedTextBounds(const base::json::Map& data);

// Manifest values (the manifest's own entry and its parts).
base::json::Map newManifest(std::string_view id, std::string_view name, const base::json::List& artboards,
                            const base::json::List& resources);
base::json::Map newManifestResourceComponent(std::string_view rel, std::string_view type, std::string_view name,
                                             std::string_view path);
base::json::Map newManifestArtboard(std::string_view id, std::string_view name,
                                    const std::optional<base::json::Map>& bounds);
// The working-copy metadata for the XD plug-in, encoded twice, with
// "filePath" the absolute form of `path`.
[[nodiscard]] base::Result<std::string> pluginFileMetadataString(std::string_view path,
                                                                 const fileapi::Metadata& metadata);

// The linked-element reference of XD: a data URL with an empty body.
std::string linkedElementRefFromPaths(std::string_view edit_path, std::string_view relative_path);
// `target` relative to `base`, lexically; fails when one is absolute and the
// other not, or when it would have to climb out of `base` through "..".
[[nodiscard]] base::Result<std::string> relativePath(std::string_view base, std::string_view target);
// The path cleaned lexically: no empty, "." or inner ".." elements, no
// trailing "/"; "." for the empty path.
std::string cleanPath(std::string_view path);

// The XMP packet of META-INF/metadata.xml with the three values put in,
// XML-escaped.
std::string fillMetadataTemplate(std::string_view title, std::string_view created_at, std::string_view document_id);
// The same with the three dates given one by one.
std::string fillMetadataTemplate(std::string_view title, std::string_view created_at, std::string_view modified_at,
                                 std::string_view metadata_at, std::string_view document_id);
// The current time in XMP's date form: ISO 8601 in UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string metadataTimestamp();
// `at` (seconds since the epoch) in the same form.
std::string metadataTimestamp(int64_t at);

}  // namespace files::xd
