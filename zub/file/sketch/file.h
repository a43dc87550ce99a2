// A Sketch document as the store keeps it: one small JSON file per object in
// the container layout, held in memory as its info and manifest records,
// every object with its Sketch data and meta record, its resources and user
// preferences, and tables that index the objects by id and kind.
//
// Objects are shared by every table that lists them, and an object's data is
// the very map found in its parent's "layers": a change made through one is
// seen through the other. A File is used by one task at a time, except while
// the asynchronous layer reader fills it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.h"
#include "files/fileapi/metadata.h"
#include "files/varnel/varnelv2/records.h"

namespace zub::file::sketch {

// The records are the container format's own; this model writes the info
// with every key left out when empty (varnelv2::EncodeSparseInfo) and keeps a
// manifest list that was absent as null.
using Info = files::varnel::varnelv2::Info;
using Manifest = files::varnel::varnelv2::Manifest;
using ObjectMeta = files::varnel::varnelv2::ObjectMeta;
using SharedRef = files::varnel::varnelv2::SharedItemRef;

// Types of data objects: "page", "artboard", "symbol", "swatch", "text-style",
// "layer-style", "layer"; kUnknownType asks NewObjectWithType to derive it.
// Shared objects carry the type of their meta ("font", "image", "colors"...).
using ObjectType = std::string;
inline constexpr std::string_view kUnknownType = "unknown";

struct Object {
  // The object's Sketch data; absent for an object kept as raw bytes.
  std::optional<base::json::Map> Data;
  ObjectMeta Meta;
  // The page or layer that contains it; empty when no reader linked one.
  std::string ParentID;
  // Its direct child layers, in order.
  std::vector<std::string> ChildIDs;

  // The stored bytes of an object that is not decoded (assistants); writers
  // store them instead of Data.
  const std::optional<std::string>& RawBytes() const { return raw_; }
  void SetRawBytes(std::string bytes) { raw_ = std::move(bytes); }

 private:
  std::optional<std::string> raw_;
};
using ObjectPtr = std::shared_ptr<Object>;
// Object id to object.
using Table = std::map<std::string, ObjectPtr, std::less<>>;

struct Resource {
  std::string Name;  // the name under "resources/"; images: hex SHA-1
  std::string Bytes;
};

struct File {
  files::varnel::varnelv2::Manifest Manifest;
  files::varnel::varnelv2::Info Info;
  // Top-level data objects (one per folder under "data/"), by meta id; after
  // a layer read, the layer and the symbol masters read for it (null for a
  // master that is not stored, such as a library's).
  Table Data;
  std::map<std::string, Resource, std::less<>> Resources;
  base::json::Map UserPrefs;
  Table Pages;
  Table Artboards;
  // Every data object and nested layer that is not a page.
  Table Layers;
  Table Symbols;
  Table SymbolInstances;
  Table ImageInstances;
  std::optional<base::json::List> SharedColors;
  Table SharedGradients;
  Table SharedImages;
  Table SharedLayerStyles;
  Table SharedTextStyles;
  Table SharedSymbols;
  Table SharedFonts;
  Table SharedAssistants;
  Table SharedAssistantsSettings;
  Table SharedSwatches;
  Table ForeignSymbols;
  Table ForeignLayerStyles;
  Table ForeignTextStyles;
  Table ForeignSwatches;
  // Every indexed object: data objects, nested layers and shared objects.
  Table Objects;
  // The manifest's gradient, image, layer-style, text-style, swatch and
  // symbol references by id.
  std::map<std::string, SharedRef, std::less<>> SharedIndex;
  // A library symbol's original id, alone and as "<library id>/<original
  // id>", to the foreign symbol that stands for it here.
  std::map<std::string, std::string, std::less<>> OriginalSymbolIDToSymbolID;
  std::optional<std::vector<std::string>> Fonts;
  std::shared_ptr<files::fileapi::Metadata> Metadata;

  const std::string& ID() const { return Info.ID; }
  const std::string& Name() const { return Info.Name; }
};

// An empty document: info of type "sketch", a manifest with present empty
// lists (fonts absent) and every table empty.
std::shared_ptr<File> NewFile();

// The id of an object's data: a master's "symbolID" (the data is left
// alone); else the first non-empty of "do_objectID", "sha1" and the last path
// element of "_ref", else a new UUID, written into the data as "do_objectID".
// A master without a text "symbolID" has no id: empty.
std::string Identifier(const base::json::Map& data);

// Wraps layer data (the map itself, not a copy) as a new object: its id, the
// given type (derived from "_class" for kUnknownType), its "name" or else the
// given type text, and an empty Meta that holds the frame of every non-page.
ObjectPtr NewObjectWithType(const base::json::Map& data, std::string_view type);

// The type of a "_class": "page", "artboard", "symbol" for masters and
// foreign symbols, "swatch", "text-style" and "layer-style" for the foreign
// ones, else "layer".
void SetType(ObjectMeta& meta, std::string_view cls);

// The key of the library link in Meta for the object's type ("foreignSymbol"
// for "symbol"...), empty for other types.
std::string_view LibraryKey(const ObjectMeta& meta);
// The library link, when Meta holds an object under LibraryKey().
std::optional<base::json::Map> Library(const ObjectMeta& meta);

// The document version of a Sketch version text ("52.1" gives 112); nullopt
// for a text the table does not hold exactly.
std::optional<int64_t> DocumentVersionForSketchVersion(std::string_view version);

}  // namespace zub::file::sketch
