// The entries of a .sketch package as both writers make them from a
// document: the sequential writer runs these steps one after another, the
// concurrent one spreads them over worker tasks. Each step reads only the
// objects it names; data errors are collected under a lock of their own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json/encode.h"
#include "base/json/value.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/fileapi/reader.h"
#include "files/sketch/internal/stored_layer.h"
#include "files/sketch/package.h"

namespace files::sketch::internal {

// What writing the pages gathers for document.json and meta.json.
struct PageRefs {
  std::vector<std::string> doc_page_ids;  // in page order
  // page id -> {"name", "artboards": identifier -> {"name"}}
  base::json::Map meta_page_refs;
};

// A page read for writing, before its layers.
struct PageStart {
  base::json::Map data;
  std::string name;   // from the meta record
  std::string entry;  // "pages/<id>.json"
  // The writer read the page's data first: once its entry is written, the
  // page forgets it again (fileapi::Object::ForgetReadData).
  bool first_read = false;
};

// A layer read for writing, with what it adds to meta.json's artboards.
struct LayerEntry {
  base::json::Map layer;  // empty when `stored` holds the layer
  // The layer's package JSON made from its stored bytes (stored_layer.h),
  // for an item that nobody had decoded, on a page that nobody holds decoded.
  std::optional<StoredLayer> stored;
  std::optional<std::string> artboard_id;  // symbols under their object id, artboards under the item id
  std::string artboard_name;
  // The item, when the writer read its data first (as PageStart's).
  fileapi::PageItem* first_read = nullptr;
  // The item's id while the layer still waits for FinishPage to restore it.
  std::optional<std::string> restore_id;
};

// The names of the resources that are fonts.
using FontFiles = std::set<std::string, std::less<>>;

// Writes the members of a map value that need more than their value's JSON;
// answers whether it wrote the member's value.
using SpecialMembers = std::function<bool(std::string_view key, base::json::Encoder& e)>;

// One part of document.json: reads its objects, then sets its members of the
// document under the given lock.
using DocumentPart = std::function<void(const base::json::Map& doc, std::mutex& lock)>;

class EntryWriter : public fileapi::Writer, public std::enable_shared_from_this<EntryWriter> {
 public:
  EntryWriter(std::shared_ptr<fileapi::File> file, base::Writer* out);

  base::Error Close() override;
  std::shared_ptr<fileapi::Writer> WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) override;
  std::shared_ptr<fileapi::Writer> WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) override;

 protected:
  struct Collections {
    base::json::List local, library;
  };

  bool HasZipWriter() const { return zw_ != nullptr; }
  // The manifest, and the layer list state held in user preferences; both
  // before any task reads a layer.
  base::Error FetchManifest();

  base::Error WriteUser();
  // The page's data and meta; nullopt (a data error recorded) when either
  // cannot be read or its id cannot name an entry.
  std::optional<PageStart> ReadPage(fileapi::Page& page);
  // The item of the page, restored (or, with `restore_later`, left for
  // FinishPage to restore), and its artboard entry; nullopt (a data error
  // recorded) when its data or meta cannot be read. An item read first on a
  // page read first is restored from its stored bytes where they allow it,
  // without being decoded.
  std::optional<LayerEntry> ReadLayer(const PageStart& page, fileapi::PageItem& item, bool restore_later = false);
  // Gives the page its layers (in order, each restored) and restored
  // members, puts its meta.json reference into `meta_page_refs` and writes
  // its entry (encoded in `buffer`). Then the page and the items that the writer read first
  // forget their data: a document read from its stored tree is not held
  // decoded whole while it is written. `refs_mu`, when given, guards
  // `meta_page_refs`, so that tasks can finish pages side by side. Fails
  // with the context's end, between layers, writing no entry.
  base::Error FinishPage(const base::Context& ctx, fileapi::Page& page, PageStart& start,
                         std::vector<LayerEntry> layers, const base::json::Map& meta_page_refs, std::string& buffer,
                         std::mutex* refs_mu = nullptr);

  // The skeleton of document.json and the parts that fill it, in order.
  base::json::Map NewDocument();
  std::vector<DocumentPart> DocumentParts();
  // The user info, the metadata and the page references; then the entry.
  base::Error WriteDocument(const base::json::Map& doc, const PageRefs& refs, std::string& buffer);
  base::Error WriteMeta(const PageRefs& refs, std::string& buffer);
  base::Result<FontFiles> ReadFontFiles();
  // One resource, stored; a resource that cannot be read or named is a data error.
  base::Error WriteResource(fileapi::Resource& resource, const FontFiles& fonts);
  // `report_unreadable` makes an assistant that cannot be read a data error;
  // otherwise it is left out quietly.
  base::Error WriteWorkspace(bool report_unreadable, std::string& buffer);
  void ReportAnyDataErrors();
  // Logs a problem with one object's data; the object is left out.
  void DataError(base::Error err);
  // One deflated JSON entry, encoded into `buffer` and handed over to the
  // zip writer (`buffer` gets back the room of a written one): pages run to megabytes,
  // and growing a fresh text for each was a good part of the time.
  base::Error WriteJSON(std::string_view name, const base::json::Value& value, std::string& buffer,
                        const SpecialMembers& special = {});

  std::shared_ptr<fileapi::File> file_;
  std::shared_ptr<fileapi::Manifest> manifest_;

 private:
  base::Result<Collections> SharedAndLibSharedCollections(std::string_view type);
  // ReadLayer's entry made from the item's stored bytes; nullopt when they do
  // not allow it (the item is then decoded, from the bytes already read).
  std::optional<LayerEntry> ReadStoredLayer(fileapi::PageItem& item);
  // Puts back into a layer and all the layers inside it what reading took
  // out: the stripped members that held their defaults and the layer list
  // state. `id` is the layer's id as reading took it.
  void RestoreLayer(const base::json::Map& layer, const std::string& id);
  void RestoreLayers(const base::json::Value* list);
  std::optional<base::json::Value> Pref(std::string_view key);
  void GatherLayerPrefs();
  // What the document's info keeps of the package beside the objects.
  void GatherPackage();

  // Layer id -> the layer members kept as "<id>.<member>" preferences: one
  // look-up per layer instead of a key made and searched among all
  // preferences per member. Only read once made.
  LayerPrefs layer_prefs_;

  // meta.json's members less the versions and the pages, as read.
  base::json::Map package_meta_;
  // Resource name -> the package paths of the files it holds (previews and
  // the like); only read once made.
  std::unordered_map<std::string, std::vector<std::string>> package_files_;

  std::unique_ptr<ZipWriter> zw_;
  bool closed_ = false;
  std::mutex errors_mu_;  // guards data_errors_ and the order of their log lines
  std::vector<base::Error> data_errors_;
};

// The Sketch serializer that both writers set on the document they write.
std::shared_ptr<fileapi::Serializer> SketchSerializer();

}  // namespace files::sketch::internal
