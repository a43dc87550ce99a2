// Reads a .sketch package into a version 2 document: each page becomes a page
// whose items are its top-level layers (each with its whole subtree), the
// document's collections become shared items, objects used from libraries
// are grouped into one library page per library, view state moves into user
// preferences, references to symbols, shared styles and swatches become
// dependencies, and image and font files become resources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/object.h"
#include "files/fileapi/reader.h"
#include "files/varnel/internal/packed_id.h"
#include "files/varnel/varnelv2/written_items.h"

namespace files::varnel::internal {
class UserPrefsSpool;
}

namespace files::sketch {

struct PackageEntry;

// The objects a document uses from one library, in the order read.
struct Library {
  std::string id;    // "libraryID" of the first object seen for it
  std::string name;  // its "sourceLibraryName"
  std::vector<std::shared_ptr<fileapi::PageItem>> symbols;
  std::vector<std::shared_ptr<fileapi::SharedItem>> layer_styles;
  std::vector<std::shared_ptr<fileapi::SharedItem>> text_styles;
  std::vector<std::shared_ptr<fileapi::SharedItem>> swatches;
};

// One reader per path and read. The package is opened and closed inside
// Read; the document it gives back is the caller's.
class Reader : public fileapi::Reader, public std::enable_shared_from_this<Reader> {
 public:
  Reader(std::filesystem::path path, std::shared_ptr<fileapi::File> file,
         std::shared_ptr<fileapi::Serializer> serializer);
  ~Reader() override;

  // The filled document, or an error and no document. The context serves the
  // tracing span only: once started, the read runs to its end. Call it once.
  [[nodiscard]] base::Result<std::shared_ptr<fileapi::File>> Read(const base::Context& ctx) override;
  // This reader, unchanged: a Sketch document links to no other documents.
  std::shared_ptr<fileapi::Reader> WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) override;
  // This reader, with the serializer set on the document it reads; before Read.
  std::shared_ptr<fileapi::Reader> WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) override;
  // This reader, made to leave each page, item and shared item holding its
  // serialized bytes alone once the entry it came from is read: a document
  // that is only going to be stored then holds about its own size instead
  // of its decoded form. Before Read.
  std::shared_ptr<Reader> HoldingBytes();
  // This reader, made to hand the meta record and content of each page,
  // item and shared item, and each resource, to `sink` (fileapi::Object's
  // WriteOutData, and the version 2 resource's) once the entry it came from
  // is read, data encoded by its serializer into the sink as it goes,
  // keeping only what names them: the document is then written into the
  // same place with its writer keeping what was written out. Its user
  // preferences are given to it spooled (varnel::internal::UserPrefsSpool).
  // A failed write fails the read. Before Read.
  std::shared_ptr<Reader> WritingOutTo(fileapi::Object::EntrySink sink);

 private:
  [[nodiscard]] base::Error ReadEntry(PackageEntry& entry);
  // Keeps the page of the entry just read, with its items written out with
  // it, as their record, else gives the page the items.
  void KeepPage();
  void ReadDocument(const base::json::Map& document);
  void ReadLibraryData(const base::json::Map& document);
  Library& LibraryPageForObject(const base::json::Map& obj);
  void ReadSharedData(const base::json::Map& document);
  void ReadMeta(const base::json::Map& meta);
  void ReadUser(const base::json::Map& user);
  void ReadAssistants(const base::json::Map& assistants);
  void ReadResource(PackageEntry& entry);
  void ReadPackageFile(PackageEntry& entry);
  // Keeps in the info what the package holds beside the objects.
  void KeepPackage();
  void AddLibraryPages();

  // Pages and layer trees (layers.cpp).
  void ReadPage(const base::json::Map& page);
  void ReadLayer(const base::json::Map& layer, std::string_view owner);
  void IndexStyleDependencies(const base::json::Map& style, std::string_view owner);
  void AddDependency(std::string_view kind, std::string_view id, std::string_view owner);
  // User preferences are gathered as they are read and given to the document
  // at the end in key order: its map keeps its keys sorted, and ids in
  // document order would each have opened a gap in it, which cost a large
  // document's read the square of its layer count.
  void AddUserPref(std::string key, const base::json::Value& value);
  void AddUserPrefsToFile();

  // Items made from Sketch objects: id, name, type, meta extra and the object
  // itself as data; the ...OfType forms set the given type last. (Every
  // shared item the reader makes from an object has a type of its own.)
  std::shared_ptr<fileapi::PageItem> NewPageItem(const base::json::Map& obj);
  std::shared_ptr<fileapi::PageItem> NewPageItemOfType(const base::json::Map& obj, std::string_view type);
  std::shared_ptr<fileapi::SharedItem> NewSharedItemOfType(const base::json::Map& obj, std::string_view type);
  template <class Item>
  std::shared_ptr<Item> FillItem(std::shared_ptr<Item> item, const base::json::Map& obj, std::string_view what);
  // Ids of the document, pages and items become paths of the stored tree;
  // the first that is not one safe path segment fails the entry being read.
  void CheckID(std::string_view what, std::string_view id);

  std::filesystem::path path_;
  std::shared_ptr<fileapi::File> file_;
  std::shared_ptr<fileapi::Serializer> serializer_;
  // The pages read, in that order, each as the record that stands for it
  // once it and its items were written out (varnelv2::WrittenPageOf), a
  // fraction of their room, which the document then holds in its place.
  // Looked up by id only at the end, so that a large document's pages are
  // not held in a map all through its read. A page kept whole has an empty
  // record here and is in whole_pages_, in the same order; the items of its
  // entry that were written out are given to it as records
  // (varnelv2::PutWrittenItems).
  std::vector<varnel::varnelv2::WrittenPage> pages_;
  std::vector<std::shared_ptr<fileapi::Page>> whole_pages_;
  // The items of the page entry being read, when they are written out with
  // it: they go to the page after (as records) or, should any not be
  // written out, whole.
  std::vector<std::shared_ptr<fileapi::PageItem>> page_items_;
  std::map<std::string, Library, std::less<>> libraries_;  // ascending byte order of ids
  // The ids of document.json's pages in its order, packed: a large
  // document's thousand ids in two blocks instead of one each.
  varnel::internal::PackedIDs page_order_;
  // The page entries "pages/<id>.json" whose page has another id: the id of
  // the entry's name and the page's own. Sketch names a page's entry by its
  // id, so this is most often empty.
  std::vector<std::pair<std::string, std::string>> misnamed_pages_;
  std::vector<std::pair<std::string, base::json::Value>> user_prefs_;  // in the order read
  // In place of user_prefs_ for a document written out as it is read: its
  // preferences then go to the document spooled, never held whole.
  std::shared_ptr<varnel::internal::UserPrefsSpool> prefs_spool_;
  base::json::Map package_meta_;   // meta.json less the versions and the pages
  base::json::Map package_files_;  // package path to resource name
  base::Error unsafe_id_;  // the first id CheckID refused
  bool holding_bytes_ = false;
  fileapi::Object::EntrySink write_out_;
  // The objects made from the entry being read, released after it.
  std::vector<std::shared_ptr<fileapi::Object>> entry_objects_;
  // The resource made from the entry being read, written out after it.
  std::shared_ptr<fileapi::Resource> entry_resource_;
};

// A reader of the package at `path` into a new version 2 document. Nothing is
// opened until Read.
std::shared_ptr<fileapi::Reader> NewPathReader(const std::filesystem::path& path);
// NewPathReader's reader, HoldingBytes: for a document read to be stored.
std::shared_ptr<fileapi::Reader> NewStoringPathReader(const std::filesystem::path& path);
// NewStoringPathReader's reader, WritingOutTo `sink`.
std::shared_ptr<fileapi::Reader> NewWritingOutPathReader(const std::filesystem::path& path,
                                                         fileapi::Object::EntrySink sink);

// Sorts an object's "overrideProperties" list stably by "overrideName"
// (ascending byte order; a missing or non-text name counts as empty).
void SortOverrideProperties(const base::json::Value& value);
// SortOverrideProperties of each object of the list, and of the lists under
// their "layers", all the way down.
void SortNestedOverrideProperties(const base::json::List& list);

}  // namespace files::sketch
