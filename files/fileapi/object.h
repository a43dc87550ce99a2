// The addressable objects of a document: pages, page items, shared items and
// resources, their meta records, and the dependencies between objects.
//
// Objects are not locked: a document and its objects are used by one task at
// a time unless a model says otherwise. Reads are lazy and fill caches, so
// even the reading operations change the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/types.h"

namespace files::fileapi {

// Anything addressable in a document. A Dependency is not one: it has no
// document of its own.
class VarnelObject {
 public:
  virtual ~VarnelObject() = default;

  // The owning document (for a File, itself); null when the object belongs to
  // no document yet. (Named GetFile because a File cannot have a member
  // called File.)
  virtual std::shared_ptr<fileapi::File> GetFile() = 0;
  // The owning document's ID; empty when there is none.
  virtual std::string FileID() = 0;
  // The object's ID within its document (for a File, the document ID).
  virtual std::string ID() = 0;
  // One of the five object types; a File always says "file".
  virtual fileapi::ObjectType ObjectType() = 0;
  // Where the object lives in the stored tree, relative to the document's
  // root: "data/<id>" for pages and page items, a folder under "shared/" for
  // shared items, "resources/<id>" for resources, "<id>.varnel" for a File.
  virtual std::string Path() = 0;
  // The object's own type word: the document type for a File, "page" or
  // "library" for a page, the meta record's type for page and shared items,
  // the resource type for a resource.
  virtual std::string Type() = 0;
};

// The meta record of a page, page item or shared item.
class ObjectMeta {
 public:
  virtual ~ObjectMeta() = default;

  virtual std::string ID() = 0;
  virtual std::string Name() = 0;
  virtual std::string Type() = 0;
  virtual int64_t Version() = 0;
  // The application file version that applies to the object.
  virtual std::string AppFileVersion() = 0;
  // The extra key/value map.
  virtual base::json::Map Meta() = 0;
  // The record as a map under its stored keys.
  virtual base::json::Map Map() = 0;
  // The record as stored.
  [[nodiscard]] virtual base::Result<std::string> Bytes() = 0;
  // True once a setter changed the record.
  virtual bool Dirty() = 0;

  virtual ObjectMeta& SetAppFileVersion(std::string_view version) = 0;
  // Replaces the extra map.
  virtual ObjectMeta& SetExtra(base::json::Map extra) = 0;
  virtual ObjectMeta& SetID(std::string_view id) = 0;
  virtual ObjectMeta& SetName(std::string_view name) = 0;
  virtual ObjectMeta& SetType(std::string_view type) = 0;
  virtual ObjectMeta& SetVersion(int64_t version) = 0;
};

// What a page, page item or shared item depends on: an object of the same
// document (a symbol used by layers) or, with object type "file", another
// document, whose ID is then a reference key.
class Dependency {
 public:
  virtual ~Dependency() = default;

  virtual std::string ID() = 0;
  virtual fileapi::ObjectType ObjectType() = 0;
  virtual std::string Type() = 0;
  // The dependents' IDs, each once, in the order first added.
  virtual std::vector<std::string> DependentIDs() = 0;
  // The stored-tree path of what is depended on, as VarnelObject::Path.
  virtual std::string Path() = 0;

  // Appends the ID unless it is already there.
  virtual Dependency& AddDependentID(std::string_view id) = 0;
  // Replaces the dependents; repeated IDs are kept once, at their first place.
  virtual Dependency& SetDependentIDs(std::vector<std::string> ids) = 0;
  // On a dependency that belongs to a document, re-files it under the new ID.
  virtual Dependency& SetID(std::string_view id) = 0;
  virtual Dependency& SetObjectType(std::string_view object_type) = 0;
  virtual Dependency& SetType(std::string_view type) = 0;
};

// The common read side of pages, page items and shared items.
class Object : public VarnelObject {
 public:
  // The serialized content: produced from held data by the document's
  // Serializer (without one, data that is a text is taken as it is), or read
  // from the document's stored tree when the object holds neither. A failure
  // sticks to the object and is returned by every later Bytes and Meta, with
  // the context "failed to read object data <id> - <object type>".
  [[nodiscard]] virtual base::Result<std::string> Bytes() = 0;
  // Lowercase hexadecimal SHA-1 of Bytes (40 digits), cached until the content
  // changes; failures have the context "failed to read data".
  [[nodiscard]] virtual base::Result<std::string> BytesSHA() = 0;
  // The deserialized content. Needs the document's Serializer ("no serializer
  // set" without one); deserializes Bytes once, after which the object holds
  // the data and counts as dirty.
  [[nodiscard]] virtual base::Result<base::json::Value> Data() = 0;
  // Data when it is a map, else "data is not a map".
  [[nodiscard]] virtual base::Result<base::json::Map> DataAsMap() = 0;
  // Data when it is a list, else "data is not a slice".
  [[nodiscard]] virtual base::Result<base::json::List> DataAsSlice() = 0;
  // The document's dependencies that name this object among their
  // dependents; empty when the document has no manifest loaded.
  virtual std::vector<std::shared_ptr<Dependency>> Dependencies() = 0;
  // The direct dependencies, then those reached through them, pass after pass
  // until a pass adds nothing.
  virtual std::vector<std::shared_ptr<Dependency>> DependenciesIncludingIndirect() = 0;
  // True once the content was set or deserialized by Data.
  virtual bool Dirty() = 0;
  // Keeps the content as its bytes alone: held data is serialized by
  // `serializer` (the one its document will have) and dropped, so that a
  // document read only to be stored holds its compact form rather than the
  // decoded one. Bytes, BytesSHA and Dirty stay as they were; a later Data
  // decodes the bytes as they are, without the tidying of objects stored by
  // older versions (they are this model's own coding). When the bytes cannot
  // be made the data stays, and Bytes reports the failure. Models that cannot
  // drop their data keep it. The bytes, held for the document's lifetime,
  // lose the encoder's spare capacity.
  virtual void ReleaseData(Serializer& serializer) { (void)serializer; }
  // Forgets the content read from the document's stored tree, bytes and
  // decoded data, and counts as not dirty again: the object is as before its
  // first read, and the next read takes the content from the tree again.
  // Changes made in place to data handed out are gone with it, so only a
  // caller that read the object first (Dirty was false) and keeps none of
  // its data calls it. An object whose content was set or made by the model,
  // or whose read failed, keeps what it has; so do models without a stored
  // tree.
  virtual void ForgetReadData() {}
  // Where WriteOutData puts an entry: one blob at a path of the stored
  // layout, relative to the document's root, whose bytes `fill` hands to the
  // piece writer it is given, a piece at a time, so that content need not
  // be held whole to be written; the first failure of the piece writer ends
  // `fill` and is what it returns.
  using PieceWriter = std::function<base::Error(std::string_view piece)>;
  using PieceFiller = std::function<base::Error(const PieceWriter& piece)>;
  using EntrySink = std::function<base::Error(std::string_view path, const PieceFiller& fill)>;
  // A filler that hands `bytes` (which must outlive it) over at once.
  static PieceFiller WholeBlob(std::string_view bytes) {
    return [bytes](const PieceWriter& piece) { return piece(bytes); };
  }
  // For a document written out as it is read: hands the meta record (as
  // Meta gives it) and the content (as Bytes gives it) to `sink` under the
  // object's meta and data entries and drops both, so that only the id, the
  // type word and the SHA-1 stay held. Held data is serialized by
  // `serializer` (the one its document will have) into the sink as it is
  // encoded, its SHA-1 taken on the way; a failure to serialize it sticks to
  // the object as Bytes would have. The document's writer then leaves
  // both entries as they were written (WrittenDataPath). ID, Type and
  // BytesSHA stay as they were; Bytes and Data fail with ErrContentWrittenOut
  // until the content is set again, Meta until a setter or SetMeta starts a
  // new record (a setter's record then has the defaults beside what it
  // sets). The data path written; models that keep their content write
  // nothing and give an empty path.
  [[nodiscard]] virtual base::Result<std::string> WriteOutData(const EntrySink& sink, Serializer& serializer) {
    (void)sink;
    (void)serializer;
    return std::string();
  }
  // The data entry that WriteOutData wrote; empty while the content is held.
  virtual std::string WrittenDataPath() { return {}; }
  // The meta record, read lazily; without a stored one and without an error,
  // a default record (the object's ID, its type word, the name "Untitled",
  // the model's version, an empty extra map). Failures have the context
  // "failed to read object meta <id> - <object type>".
  [[nodiscard]] virtual base::Result<std::shared_ptr<ObjectMeta>> Meta() = 0;
};

// The setters that pages, page items and shared items share; each returns the
// receiver as its own interface. Setters that write the meta record first
// make the default record when the object has none.
template <class Self>
class ObjectSetters {
 public:
  virtual ~ObjectSetters() = default;
  // Kept in the meta record by the version 3 model; the version 1 and 2 model
  // answers with its document's and ignores the setter.
  virtual Self& SetAppFileVersion(std::string_view version) = 0;
  // Replaces the content bytes; forgets cached data and SHA-1; marks dirty.
  virtual Self& SetBytes(std::string bytes) = 0;
  // Replaces the content data; forgets cached bytes; marks dirty.
  virtual Self& SetData(base::json::Value data) = 0;
  // Sets the object's ID and its meta record's.
  virtual Self& SetID(std::string_view id) = 0;
  // Replaces the meta record; one of the other model is copied field by field.
  virtual Self& SetMeta(std::shared_ptr<ObjectMeta> meta) = 0;
  // Replaces the meta record's extra map.
  virtual Self& SetMetaExtra(base::json::Map extra) = 0;
  virtual Self& SetName(std::string_view name) = 0;
  virtual Self& SetType(std::string_view type) = 0;
  virtual Self& SetVersion(int64_t version) = 0;
};

// A page, or the version 1 and 2 library pseudo-page.
class Page : public Object, public ObjectSetters<Page> {
 public:
  // Replaces the page's items.
  virtual Page& SetItems(std::vector<std::shared_ptr<PageItem>> items) = 0;
  // Appends an item and links it to this page and the page's document.
  virtual Page& AddItem(std::shared_ptr<PageItem> item) = 0;
  // The items in order.
  virtual std::vector<std::shared_ptr<PageItem>> Items() = 0;
  // The 0-based position among Items of the item with that item's ID.
  virtual int64_t ItemOrder(fileapi::PageItem& item) = 0;
  // The page's position among the document's pages.
  virtual int64_t Order() = 0;
};

// A top-level item (layer) on a page.
class PageItem : public Object, public ObjectSetters<PageItem> {
 public:
  // The position on its page; 0 when it has no page.
  virtual int64_t Order() = 0;
  // The page the item is on; null when none.
  virtual std::shared_ptr<fileapi::Page> Page() = 0;
};

// A document-level shared object (symbol, colors, text style...), grouped by
// its collection type.
class SharedItem : public Object, public ObjectSetters<SharedItem> {};

// A binary resource of a document (an image, a font...).
class Resource : public VarnelObject {
 public:
  // The content, read lazily from the stored tree.
  [[nodiscard]] virtual base::Result<std::string> Bytes() = 0;
  [[nodiscard]] virtual base::Result<std::string> BytesSHA() = 0;
  virtual bool Dirty() = 0;
  virtual std::string Name() = 0;

  virtual Resource& SetBytes(std::string bytes) = 0;
  virtual Resource& SetName(std::string_view name) = 0;
  virtual Resource& SetType(std::string_view type) = 0;
};

}  // namespace files::fileapi
