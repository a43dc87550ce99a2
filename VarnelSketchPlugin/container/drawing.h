// The in-memory form of one document in the older container: info, manifest,
// shared collections, data items and resources, read from and written to a
// file-wrapper tree:
//   info, manifest                      JSON files written by the plug-in's coder
//   shared/<collection>/<item id>/      data and meta of each shared item
//   data/<item id>/{data,meta}          the document's items
//   resources/<key>                     resource bytes as they are
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VarnelSketchPlugin/container/file_wrapper.h"
#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::container {

inline const base::Error ErrItemWithoutID = base::Error::New("drawing item meta has no \"id\"");
inline const base::Error ErrMissingField = base::Error::New("drawing field is not set");

struct DrawingInfo {
  static constexpr std::string_view kWrapperKey = "info";

  std::optional<std::string> documentIdentifier;
  std::optional<std::string> documentType;
  std::optional<std::string> applicationVersion = std::string();
  int64_t applicationBuildNumber = 0;
  int64_t applicationDocumentVersion = 0;
  std::optional<std::string> varnelVersion;
  int64_t version = 0;
  std::optional<std::string> name = std::string();

  // The seven members the info file holds ("applicationBuildNNumber" as the
  // file spells it, no "version"); fails when a text field is not set.
  base::Result<base::json::Map> ToDictionary() const;
};

struct DrawingManifest {
  static constexpr std::string_view kWrapperKey = "manifest";
  // The manifest's whole content; none after a manifest that did not parse.
  std::optional<base::json::Map> infoDictionary = base::json::Map();
};

struct DrawingItem {
  std::optional<std::string> identifier, name, type;
  std::optional<base::json::Map> meta = base::json::Map();
  std::optional<int64_t> version;
  std::optional<base::json::Value> data;  // the object's JSON tree, in its written form
  std::optional<std::string> fileWrapperKey;  // the folder it was read from

  static DrawingItem DrawingItemWithIdentifier(std::string identifier, std::string name, std::string type,
                                               base::json::Value data);
  const std::string& PreferredFilename() const { return *identifier; }
};

// Items in insertion order, at most one per identifier (the first wins).
class DrawingItemCollection {
 public:
  // False (and nothing changed) when an item of that identifier is there.
  bool AddItem(DrawingItem item);
  const DrawingItem* DataItemForIdentifier(std::string_view identifier) const;
  const std::vector<DrawingItem>& Items() const { return items_; }

 private:
  std::vector<DrawingItem> items_;
  std::map<std::string, size_t, std::less<>> by_identifier_;
};

// The document's own items, in the folder "data".
class DrawingDataCollection : public DrawingItemCollection {
 public:
  static constexpr std::string_view kWrapperKey = "data";
  std::string_view PreferredFilename() const { return kWrapperKey; }
  // "data/<folder the item was read from>"; none for an unknown identifier.
  std::optional<std::string> FilePathForIdentifier(std::string_view identifier) const;
};

class DrawingSharedDataCollection : public DrawingItemCollection {
 public:
  static DrawingSharedDataCollection SharedDataCollection(std::string name);
  std::string name;
  std::string_view PreferredFilename() const { return name; }
};

struct DrawingSharedData {
  static constexpr std::string_view kWrapperKey = "shared";
  // Replaces a collection of the same name.
  void AddSharedDataCollection(DrawingSharedDataCollection collection);
  const DrawingSharedDataCollection* SharedDataCollectionWithName(std::string_view name) const;
  std::vector<std::string> CollectionNames() const;

  std::map<std::string, DrawingSharedDataCollection, std::less<>> collections;
};

struct DrawingResource {
  std::string key;  // its file name
  std::string resourceData;
};

struct DrawingResourcesCollection {
  static constexpr std::string_view kWrapperKey = "resources";
  // Replaces a resource of the same key.
  void AddResource(DrawingResource resource);
  const DrawingResource* ResourceWithKey(std::string_view key) const;

  std::map<std::string, DrawingResource, std::less<>> resources;
};

struct Drawing {
  DrawingInfo info;
  DrawingManifest manifest;
  DrawingSharedData sharedData;
  DrawingDataCollection data;
  DrawingResourcesCollection resources;

  // Yes when the info's version is less than 2.
  bool IsLegacy() const { return info.version < 2; }

  // Reads a container's top directory. Missing parts read as defaults; item
  // folders without "meta" or "data" are skipped; JSON that does not parse
  // is logged and leaves its field none. An item whose meta has no "id"
  // fails with ErrItemWithoutID.
  static base::Result<Drawing> FromFileWrapper(const FileWrapper& tree);
  // The container's tree. Fails when a field a file needs is not set, when
  // the coder fails, or when an item id, collection name or resource key is
  // not a single safe path segment.
  base::Result<FileWrapper> ToFileWrapper() const;
};

}  // namespace sketchplugin::container
