// The record the steps of an XD read share (package entries, the indexes that
// turn XD's references into content ids, the document being built), the
// access to archive entries and the shape walk.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json/value.h"
#include "files/fileapi/file.h"
#include "files/fileapi/reader.h"
#include "files/fileapi/ref_helper.h"
#include "files/varnelref/ref.h"

namespace foundation::zip {
class File;
}

namespace files::xd {

inline const base::Error ErrNotJSONObject = base::Error::New("entry is not a JSON object");

// One archive entry as the reader needs it.
class ZipFile {
 public:
  virtual ~ZipFile() = default;
  virtual std::string_view Name() const = 0;
  // The uncompressed size the archive declares (checked against the data
  // when the entry is read to its end).
  virtual uint64_t Size() const = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<base::ReadCloser>> Open() const = 0;
};

// A ZipFile over an entry of an opened archive; valid while the archive is.
class zipFile : public ZipFile {
 public:
  explicit zipFile(const foundation::zip::File& entry) : entry_(entry) {}
  std::string_view Name() const override;
  uint64_t Size() const override;
  base::Result<std::unique_ptr<base::ReadCloser>> Open() const override;

 private:
  const foundation::zip::File& entry_;
};

// The entry's bytes, read into one buffer of its declared size (the
// directory check bounds the sizes first); "zip file open" or "read zip
// file" around a failure.
[[nodiscard]] base::Result<std::string> readZippedFile(const ZipFile& file);
// The entry's first JSON value, which must be an object (ErrNotJSONObject);
// what follows it is not looked at.
[[nodiscard]] base::Result<base::json::Map> parseZippedJSONObject(const ZipFile& file);

class reader : public fileapi::Reader, public std::enable_shared_from_this<reader> {
 public:
  reader(std::filesystem::path path, std::shared_ptr<fileapi::File> file);

  [[nodiscard]] base::Result<std::shared_ptr<fileapi::File>> Read(const base::Context& ctx) override;
  std::shared_ptr<fileapi::Reader> WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) override;
  std::shared_ptr<fileapi::Reader> WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) override;

  // The version check of the manifest: "unsupported file version: <v>".
  [[nodiscard]] static base::Error checkSafeToRead(std::string_view version);

  // The shape walk below `object`, children first: enters every shape in
  // the shape-parent index under `root`, records its dependencies and drops
  // its embedded audio data. Never fails.
  void readShape(const base::json::Map& object, const std::string& root);
  // The five dependency rules for one object (with their rewrites).
  void extractDependencies(const base::json::Map& object, const std::string& root);

  // The document library step: clip paths, gradients, library elements,
  // swatches and symbols from the resources object.
  [[nodiscard]] base::Error readAssets();
  // Serializes the item's data, keeps the bytes as its content and names the
  // item by their SHA-1.
  [[nodiscard]] base::Error setSharedItemIDToBytesSHA(fileapi::SharedItem& item);
  // Turns a linked "linkedElementRef" of a symbol's "meta"."ux" into
  // "varnelFileRef"; the reference when it did.
  std::optional<varnelref::Ref> replaceLinkedRef(const base::json::Map& ux);

  // Filled by Read; open for the tests of the steps.
  std::filesystem::path path;
  base::json::Map manifest;
  base::json::Map manifestArtwork;
  std::map<std::string, base::json::Map, std::less<>> artworks;
  base::json::Map resources;
  std::unordered_map<std::string, std::string> identifierToHashIndex;
  std::unordered_map<std::string, std::string> audioGUIDToSharedItemIndex;
  base::json::Map interactions;
  // "xmp:CreateDate", "xmp:ModifyDate" and "xmp:MetadataDate" of the XMP
  // metadata, as written there.
  base::json::Map xmpDates;
  // Path in the package to resource id of the files the model does not
  // take apart.
  base::json::Map packageFiles;
  // The "file-data" item's data.
  base::json::Map fileDataRest;
  std::unordered_map<std::string, std::string> shapeParentIndex;
  std::shared_ptr<fileapi::File> file;
  std::shared_ptr<fileapi::RefHelper> refHelper;
  // References of shapes to a clip path, gradient, symbol or image that the
  // package does not hold, as "<kind> <ref> (in <root>)": the document's
  // own, kept as they are and logged once.
  std::vector<std::string> danglingRefs;
  // The ids of the package's symbols.
  std::unordered_set<std::string> symbolIDs;
  // The resources object's artboard key (the artboard's "ref") to the
  // artboard's id.
  std::map<std::string, std::string> artboardOfRef;

  // While a clip path is walked its content id is not known yet: the shapes
  // and dependencies the walk finds are kept here and entered under the id
  // once it is.
  struct Deferred {
    std::vector<std::string> shapes;
    std::vector<std::tuple<std::string, std::string, std::string>> dependencies;
  };
  std::optional<Deferred> deferredRoot;

 private:
  [[nodiscard]] base::Error readEntries(const std::filesystem::path& path);
  void fillXMPDates(int64_t manifest_time);
  [[nodiscard]] base::Error readResourceFile(const ZipFile& entry);
  [[nodiscard]] base::Error readPackageFile(const ZipFile& entry);
  void typePackageFiles();
  [[nodiscard]] base::Error readManifest();
  void keepArtboardRest();
  [[nodiscard]] base::Error readArtboards();
  [[nodiscard]] base::Error readPasteboard(const base::json::Map& content);
  [[nodiscard]] base::Error readInteractions();
  void AddDependency(const std::string& id, std::string_view object_type, std::string_view type,
                     const std::string& dependent);
};

// Drops "audioFile" from the object's interaction properties and its own
// "properties"; values that are not objects are left alone.
void stripAudioFileData(const base::json::Value& value);

// The names of library elements and gradients, or why none can be formed.
[[nodiscard]] base::Result<std::string> gradientName(const base::json::List& stops);
[[nodiscard]] base::Result<std::string> parseDocumentLibraryColorName(const base::json::Map& element);
[[nodiscard]] base::Result<std::string> parseDocumentLibraryCharacterStyleName(const base::json::Map& element);
[[nodiscard]] base::Result<std::string> parseDocumentLibraryColorGradientName(const base::json::Map& element);

}  // namespace files::xd
