/*
 * Turns a document held as separate objects back into the entries of one zip archive. WriteFile
 * checks the names that become entry names, replaces the output file, then runs the write steps in
 * a fixed order and stops at the first that fails. The page step collects references in PageRefs,
 * which the document and meta steps read, so they must follow it. SymbolRemapper helps the
 * document step to rebuild library symbols. json::Map works as a handle: Set goes through a const
 * reference and changes the map the document holds, so the symbol code copies a map before
 * altering it.
 */
#include "zub/file/sketch/sketch_file_writer.h"

#include <fcntl.h>

#include <filesystem>
#include <set>
#include <utility>

#include "base/file.h"
#include "base/json/encode.h"
#include "files/sketch/constants.h"
#include "files/varnel/varnelv2/metadata.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/logger.h"
#include "foundation/zip/writer.h"

namespace zub::file::sketch {

namespace json = base::json;
namespace fs = std::filesystem;
namespace zip = foundation::zip;
using foundation::fileutil::CheckPathSegment;

namespace {

// One element of document.json's "pages": the fields become "_class", "_ref_class" and "_ref". Ref
// lacks the extension, so page P has "pages/P" while its entry is "pages/P.json".
struct JSONPageRef {
  std::string Class;
  std::string RefClass;
  std::string Ref;
};

// What meta.json tells of an artboard or a symbol master; writePages puts both kinds into the same
// map.
struct MetaArtboardRef {
  std::string Name;
};

// Artboards is keyed by the artboard's id or by the symbol master's "do_objectID".
struct MetaPageRef {
  std::string Name;
  std::map<std::string, MetaArtboardRef> Artboards;
};

// Filled only where the layer lacks the key.
const std::pair<std::string_view, json::Value> kArtboardDefaults[] = {
    {"isFlippedHorizontal", false}, {"isFlippedVertical", false}, {"hasClickThrough", true},
    {"rotation", 0},                {"nameIsFixed", false},       {"isLocked", false},
};
// The artboard list plus the last two members. They are page-only: the tests check that an
// artboard is not given "layerListExpandedType".
const std::pair<std::string_view, json::Value> kPageDefaults[] = {
    {"isFlippedHorizontal", false}, {"isFlippedVertical", false},     {"hasClickThrough", true},
    {"rotation", 0},                {"nameIsFixed", false},           {"isLocked", false},
    {"layerListExpandedType", 0},   {"shouldBreakMaskChain", false},
};

// The Contains test keeps stored values: a page with "hasClickThrough" false stays false although
// the default is true. N comes from the array, so a list can grow without a change here.
template <size_t N>
void FillDefaults(const json::Map& data, const std::pair<std::string_view, json::Value> (&defaults)[N]) {
  for (const auto& [key, value] : defaults) {
    if (!data.Contains(key)) data.Set(key, value);
  }
}

// Null stands both for a missing key and for a value that is not text, so callers report the two
// cases alike. The string belongs to the map's value: copy it before that member is replaced.
const std::string* TextMember(const json::Map& data, std::string_view key) {
  const json::Value* v = data.Find(key);
  return v == nullptr ? nullptr : v->IfText();
}
const json::Map* MapMember(const json::Map& data, std::string_view key) {
  const json::Value* v = data.Find(key);
  return v == nullptr ? nullptr : v->IfMap();
}

// A shallow copy: a new map holding the same values.
json::Map ShallowCopy(const json::Map& from) {
  json::Map out;
  for (const json::Map::Entry& e : from) out.Set(e.key, e.value);
  return out;
}

// Name and method are the header fields set here. The others stay at their defaults, which leaves
// the entry without date, time or extra field, as the tests check.
base::Error WriteBytesToZipWithMethod(zip::Writer& zw, std::string name, std::string_view bytes, uint16_t method) {
  zip::FileHeader fh;
  fh.Name = std::move(name);
  fh.Method = method;
  ASSIGN_OR_RETURN(zip::EntryWriter * entry, zw.CreateEntry(std::move(fh)));
  auto written = entry->Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return written ? base::Error() : written.error();
}

// Encodes the whole value before the entry is created, so a value that cannot be encoded adds no
// entry.
base::Error WriteObjectToZip(zip::Writer& zw, std::string name, const json::Map& value) {
  ASSIGN_OR_RETURN(std::string bytes, json::Encode(json::Value(value)));
  return WriteBytesToZipWithMethod(zw, std::move(name), bytes, zip::kDeflate);
}

// An asset entry (a map with a map `inner`) goes whole to `assets` and its
// inner value to `plain`; any other entry to `plain` as it is.
void SplitAssets(const json::Value& entry, std::string_view inner, json::List& plain, json::List& assets) {
  const json::Map* map = entry.IfMap();
  // The plain list gets one element per entry, in order. With inner "color",
  // {"_class":"color","red":1} goes to plain unchanged, while {"color":{"red":0.5}} goes to assets
  // and its {"red":0.5} to plain.
  if (map != nullptr && MapMember(*map, inner) != nullptr) {
    assets.Append(entry);
    plain.Append(*map->Find(inner));
  } else {
    plain.Append(entry);
  }
}

// Objects that are null or have no Data are left out, so the list can be shorter than the table.
json::List DataList(const Table& table) {
  json::List out;
  for (const auto& [id, object] : table) {
    if (object && object->Data) out.Append(*object->Data);
  }
  return out;
}

// An empty table gives the same empty container that NewSketchFileDocument starts with.
json::Map Container(std::string_view cls, const Table& table) {
  return json::Map{{"_class", cls}, {"objects", DataList(table)}};
}

// Builds a new tree on each call, since writeDocument fills it in place. The foreign lists are
// replaced only when there is something to put in, so the empty lists here are what keeps those
// keys in the output. "colorAssets", "gradientAssets" and "fontReferences" are absent here and
// appear only if writeDocument adds them.
json::Map NewSketchFileDocument() {
  return json::Map{
      {"_class", "document"},
      {"assets", json::Map{{"_class", "assetCollection"},
                           {"colors", json::List()},
                           {"gradients", json::List()},
                           {"imageCollection", json::Map{{"_class", "imageCollection"}, {"images", json::Map()}}},
                           {"images", json::List()}}},
      {"colorSpace", 0},
      {"currentPageIndex", 0},
      {"enableLayerInteraction", true},
      {"enableSliceInteraction", true},
      {"foreignLayerStyles", json::List()},
      {"foreignSwatches", json::List()},
      {"foreignSymbols", json::List()},
      {"foreignTextStyles", json::List()},
      {"layerStyles", json::Map{{"_class", "sharedStyleContainer"}, {"objects", json::List()}}},
      {"layerSymbols", json::Map{{"_class", "symbolContainer"}, {"objects", json::List()}}},
      {"layerTextStyles", json::Map{{"_class", "sharedTextStyleContainer"}, {"objects", json::List()}}},
      {"pages", json::List()},
      {"sharedSwatches", json::Map{{"_class", "swatchContainer"}, {"objects", json::List()}}},
  };
}

base::Error WrongType(std::string_view what) { return base::Errorf("foreign symbol: {} has an unexpected type", what); }

// The deep copies of a library's master with its symbol ids mapped to the
// ones of this document.
class SymbolRemapper {
 public:
  // Holds the file by reference, so a remapper must not outlive it; buildLegacyForeignSymbol uses
  // one as a temporary.
  SymbolRemapper(const File& file, std::string library) : file_(file), library_(std::move(library)) {}

  // Tries the id under its library, then the id alone, and else returns it unchanged. With library
  // L, "inner-original" is first looked up as "L/inner-original". That key goes first so that two
  // libraries with the same original id can lead to different symbols.
  std::string Remap(const std::string& id) const {
    const auto& ids = file_.OriginalSymbolIDToSymbolID;
    if (auto it = ids.find(library_ + "/" + id); it != ids.end()) return it->second;
    if (auto it = ids.find(id); it != ids.end()) return it->second;
    return id;
  }

  // Builds a new map key by key and calls itself for each nested layer, so ids are mapped at every
  // layer depth. The source keeps its ids, which matters because it is also written, as the
  // original master. One error abandons the whole copy.
  base::Result<json::Map> copyForeignSymbolProperties(const json::Map& from) const {
    json::Map out;
    for (const json::Map::Entry& e : from) {
      if (e.key == "layers") {
        const json::List* layers = e.value.IfList();
        if (layers == nullptr) return std::unexpected(WrongType("\"layers\""));
        json::List copied;
        copied.Reserve(layers->Size());
        for (const json::Value& layer : *layers) {
          const json::Map* map = layer.IfMap();
          if (map == nullptr) return std::unexpected(WrongType("an element of \"layers\""));
          ASSIGN_OR_RETURN(json::Map copy, copyForeignSymbolProperties(*map));
          copied.Append(std::move(copy));
        }
        out.Set(e.key, std::move(copied));
      } else if (e.key == "symbolID") {
        ASSIGN_OR_RETURN(std::string id, RemapValue(e.value));
        out.Set(e.key, std::move(id));
      } else if (e.key == "overrides" && e.value.IsMap()) {
        // An "overrides" that is not a map, or an "overrideValues" that is not a list, misses
        // these branches and is carried over unchanged, whereas "layers" of a wrong type is an
        // error.
        ASSIGN_OR_RETURN(json::Map copy, copyForeignSymbolOverrides(e.value.AsMap()));
        out.Set(e.key, std::move(copy));
      } else if (e.key == "overrideValues" && e.value.IsList()) {
        ASSIGN_OR_RETURN(json::List copy, copyForeignSymbolOverrideValues(e.value.AsList()));
        out.Set(e.key, std::move(copy));
      } else {
        // Taken as it is, without looking inside: a symbol id nested under some other key keeps
        // its old text.
        out.Set(e.key, e.value);
      }
    }
    return out;
  }

 private:
  base::Result<std::string> RemapValue(const json::Value& value) const {
    const std::string* id = value.IfText();
    if (id == nullptr) return std::unexpected(WrongType("\"symbolID\""));
    return Remap(*id);
  }

  // Overrides nest to no fixed depth, so every map value is followed and "symbolID" is mapped at
  // each level. Lists and scalars under other keys are carried over unchanged.
  base::Result<json::Map> copyForeignSymbolOverrides(const json::Map& from) const {
    json::Map out;
    for (const json::Map::Entry& e : from) {
      if (e.key == "symbolID") {
        ASSIGN_OR_RETURN(std::string id, RemapValue(e.value));
        out.Set(e.key, std::move(id));
      } else if (const json::Map* map = e.value.IfMap()) {
        ASSIGN_OR_RETURN(json::Map copy, copyForeignSymbolOverrides(*map));
        out.Set(e.key, std::move(copy));
      } else {
        out.Set(e.key, e.value);
      }
    }
    return out;
  }

  // In this form the id sits in "value" and the name tells its kind. "x_symbolID" gets its value
  // mapped, while "x_stringValue" keeps its value even if the text equals a known symbol id.
  base::Result<json::List> copyForeignSymbolOverrideValues(const json::List& from) const {
    json::List out;
    out.Reserve(from.Size());
    for (const json::Value& element : from) {
      const json::Map* map = element.IfMap();
      if (map == nullptr) return std::unexpected(WrongType("an element of \"overrideValues\""));
      // The copy keeps the Set below away from the element that the original master still holds.
      json::Map copy = ShallowCopy(*map);
      const std::string* name = TextMember(*map, "overrideName");
      if (name != nullptr && name->ends_with("symbolID")) {
        const json::Value* value = map->Find("value");
        if (value == nullptr) return std::unexpected(WrongType("an override's \"value\""));
        ASSIGN_OR_RETURN(std::string id, RemapValue(*value));
        copy.Set("value", std::move(id));
      }
      out.Append(std::move(copy));
    }
    return out;
  }

  const File& file_;
  std::string library_;
};

}  // namespace

// JSONPageRefs keeps manifest order for the document's page list; MetaPageRefs is sorted by page
// id. A skipped page gets into neither, so no written reference points to an entry that was not
// made.
struct SketchFileWriter::PageRefs {
  std::vector<JSONPageRef> JSONPageRefs;
  std::map<std::string, MetaPageRef> MetaPageRefs;
};

// A version must be listed to get 99: 116 does, but 104 or 117 falls to the default 93.
int64_t SketchCompatibilityVersion(int64_t document_version) {
  switch (document_version) {
    case 92:
      return 92;
    case 102:
    case 103:
    case 105:
    case 111:
    case 112:
    case 116:
      return 99;
    default:
      return 93;  // 93, 95, 97, 101 and every version the table lacks
  }
}

// Ids without a page are passed over because writePages skips them and they become no entry name.
// For resources, Name is checked and not the map key, since Name is what writeResources puts into
// the path.
base::Error SketchFileWriter::CheckNames() const {
  for (const auto& page_ref : File->Manifest.PageRefs) {
    if (File->Pages.contains(page_ref.ID)) RETURN_IF_ERROR(CheckPathSegment("page id", page_ref.ID));
  }
  for (const auto& [key, resource] : File->Resources) RETURN_IF_ERROR(CheckPathSegment("resource name", resource.Name));
  return {};
}

base::Error SketchFileWriter::WriteFile() {
  if (!File) return base::Error::New("no file to write");
  RETURN_IF_ERROR(CheckNames());
  std::error_code ignored;
  // Removal makes the open below create a new file. Truncating alone would keep the old file's
  // extended attributes, and a document without metadata writes none to replace them. A failed
  // removal, as of a path that does not exist yet, is left for the open to judge.
  fs::remove(Out, ignored);
  ASSIGN_OR_RETURN(base::File out, base::File::OpenWith(Out, O_RDWR | O_CREAT | O_TRUNC, 0666));
  // A lambda, so that an early return still reaches out.Close(), and the zip writer is destroyed
  // before its file is closed. An error from the steps is reported ahead of one from closing.
  base::Error err = [&]() -> base::Error {
    zip::Writer zw(&out);
    PageRefs refs;
    // The call order is the entry order in the archive, which the tests check.
    RETURN_IF_ERROR(writeUser(zw));
    RETURN_IF_ERROR(writePages(zw, refs));
    RETURN_IF_ERROR(writeDocument(zw, refs));
    RETURN_IF_ERROR(writeMeta(zw, refs));
    RETURN_IF_ERROR(writeResources(zw));
    RETURN_IF_ERROR(writeWorkspace(zw));
    return zw.Close();
  }();
  base::Error closed = out.Close();
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(closed);
  if (File->Metadata) {
    // The metadata is already in document.json, so a failure here, as on a file system without
    // user attributes, is logged and the write still succeeds.
    if (base::Error xattr = files::varnelv2::WriteXattrMetadata(Out, *File->Metadata)) {
      foundation::logger::Default()->Errorf("error writing xattr metadata: {}", xattr.Message());
    }
  }
  return {};
}

// Groups dotted preference keys by their first part and names the property after the second. In
// "P.a.b" the dots are at 1 and 3, so the property has length 3 - 1 - 1 = 1 and is "a"; the rest
// is dropped. Keys without a dot are left to writeDocument.
base::Error SketchFileWriter::writeUser(zip::Writer& zw) {
  json::Map user;
  for (const json::Map::Entry& e : File->UserPrefs) {
    const size_t first = e.key.find('.');
    if (first == std::string::npos) continue;
    const size_t second = e.key.find('.', first + 1);
    const std::string entry = e.key.substr(0, first);
    const std::string property =
        e.key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    // Tested before the entry is made, so an id whose sole preference is this one does not show up
    // in user.json.
    if (property == "layerListExpandedType") continue;
    json::Value* properties = user.Find(entry);
    if (properties == nullptr || !properties->IsMap()) {
      user.Set(entry, json::Map());
      // Looked up again to get a pointer to the map as stored inside user.
      properties = user.Find(entry);
    }
    properties->AsMap().Set(property, e.value);
  }
  return WriteObjectToZip(zw, "user.json", user);
}

// Puts the data of a page's direct children into its "layers", in ChildIDs order. Pages and layers
// that are not found or have no Data are logged and skipped; they do not fail the write.
base::Error SketchFileWriter::writePages(zip::Writer& zw, PageRefs& refs) {
  for (const auto& page_ref : File->Manifest.PageRefs) {
    auto found = File->Pages.find(page_ref.ID);
    if (found == File->Pages.end() || !found->second || !found->second->Data) {
      foundation::logger::Default()->Logf("[sketch writer] could not find page {}", page_ref.ID);
      continue;
    }
    const Object& page = *found->second;
    refs.JSONPageRefs.push_back({"MSJSONFileReference", "MSImmutablePage", "pages/" + page_ref.ID});
    // Made before the layers are read, so a page without artboards is still listed in meta.json.
    // The reference stays valid because std::map does not move its elements.
    MetaPageRef& meta = refs.MetaPageRefs[page_ref.ID];
    meta.Name = page.Meta.Name;
    json::List layers;
    for (const std::string& child_id : page.ChildIDs) {
      auto child = File->Objects.find(child_id);
      if (child == File->Objects.end() || !child->second || !child->second->Data) {
        foundation::logger::Default()->Logf("[sketch writer] could not find layer {}", child_id);
        continue;
      }
      const Object& layer = *child->second;
      const json::Map& data = *layer.Data;
      if (layer.Meta.Type == "artboard") {
        FillDefaults(data, kArtboardDefaults);
        meta.Artboards[layer.Meta.ID] = {layer.Meta.Name};
      } else if (layer.Meta.Type == "symbol") {
        // The id is settled before the layer is appended, so the page entry and meta.json use the
        // same one. It is set on the document's own data, so a second write finds it and keeps it.
        std::string id;
        if (const std::string* own = TextMember(data, "do_objectID")) {
          id = *own;
        } else {
          id = files::sketch::NewRandomUUID();
          data.Set("do_objectID", id);
        }
        meta.Artboards[id] = {layer.Meta.Name};
      }
      layers.Append(data);
    }
    const json::Map& data = *page.Data;
    // Replaces the "layers" left by an earlier write, so writing twice does not double them.
    data.Set("layers", std::move(layers));
    FillDefaults(data, kPageDefaults);
    RETURN_IF_ERROR(WriteObjectToZip(zw, "pages/" + page_ref.ID + ".json", data));
  }
  return {};
}

// Makes two masters from one object: the original with the library's ids, the other with this
// document's. For data id FS and link id ORIG, "originalMaster" has "symbolID" ORIG and
// "symbolMaster" has FS.
base::Result<json::Map> SketchFileWriter::buildLegacyForeignSymbol(const Object& object, const json::Map& link) const {
  const std::string* library = TextMember(link, "libraryId");
  if (library == nullptr) return std::unexpected(WrongType("\"libraryId\""));
  const std::string* symbol_id = TextMember(*object.Data, "symbolID");
  if (symbol_id == nullptr) return std::unexpected(WrongType("\"symbolID\""));
  // Precondition: "originalSymbolId" is text. writeDocument tests this before it calls.
  const std::string original_id = *TextMember(link, "originalSymbolId");
  json::Map original = ShallowCopy(*object.Data);
  original.Set("symbolID", original_id);
  ASSIGN_OR_RETURN(json::Map master, SymbolRemapper(*File, *library).copyForeignSymbolProperties(original));
  // Must follow the copy, which maps the top-level id too and would otherwise leave ORIG or its
  // mapping there.
  master.Set("symbolID", *symbol_id);
  const json::Value* library_name = link.Find("sourceLibraryName");
  json::Map symbol{{"_class", "MSImmutableForeignSymbol"},
                   {"libraryID", *library},
                   {"sourceLibraryName", library_name != nullptr ? *library_name : json::Value()},
                   {"originalMaster", original},
                   {"symbolMaster", master}};
  if (const std::string* id = TextMember(link, "do_objectID")) symbol.Set("do_objectID", *id);
  return symbol;
}

base::Error SketchFileWriter::writeDocument(zip::Writer& zw, const PageRefs& refs) {
  json::Map doc = NewSketchFileDocument();
  doc.Set("do_objectID", File->Info.ID);
  doc.Set("colorSpace", File->Manifest.ColorSpace);
  json::List pages;
  for (const JSONPageRef& ref : refs.JSONPageRefs) {
    pages.Append(json::Map{{"_class", ref.Class}, {"_ref_class", ref.RefClass}, {"_ref", ref.Ref}});
  }
  doc.Set("pages", std::move(pages));

  // Refers into doc, so the Set and Append calls on the assets below change doc itself.
  const json::Map& assets = doc.Find("assets")->AsMap();
  json::List colors, color_assets;
  if (File->SharedColors) {
    for (const json::Value& entry : *File->SharedColors) SplitAssets(entry, "color", colors, color_assets);
  }
  assets.Set("colors", std::move(colors));
  if (!color_assets.Empty()) assets.Set("colorAssets", std::move(color_assets));
  json::List gradients, gradient_assets;
  for (const auto& [id, object] : File->SharedGradients) {
    if (object && object->Data) SplitAssets(json::Value(*object->Data), "gradient", gradients, gradient_assets);
  }
  assets.Set("gradients", std::move(gradients));
  if (!gradient_assets.Empty()) assets.Set("gradientAssets", std::move(gradient_assets));
  const json::List& images = assets.Find("images")->AsList();
  for (const auto& [id, object] : File->SharedImages) {
    if (object && object->Data) images.Append(*object->Data);
  }

  doc.Set("layerStyles", Container("sharedStyleContainer", File->SharedLayerStyles));
  doc.Set("layerTextStyles", Container("sharedTextStyleContainer", File->SharedTextStyles));
  doc.Set("layerSymbols", Container("symbolContainer", File->SharedSymbols));
  doc.Set("sharedSwatches", Container("swatchContainer", File->SharedSwatches));
  for (const auto& [key, table] : {std::pair{"foreignLayerStyles", &File->ForeignLayerStyles},
                                   {"foreignTextStyles", &File->ForeignTextStyles},
                                   {"foreignSwatches", &File->ForeignSwatches}}) {
    if (!table->empty()) doc.Set(key, DataList(*table));
  }

  json::List foreign_symbols;
  for (const auto& [id, object] : File->ForeignSymbols) {
    if (!object || !object->Data) continue;
    const json::Map* link = MapMember(object->Meta.Meta, "foreignSymbol");
    if (link != nullptr && TextMember(*link, "originalSymbolId") != nullptr) {
      auto rebuilt = buildLegacyForeignSymbol(*object, *link);
      if (!rebuilt) return base::Wrapf(rebuilt.error(), "cannot rebuild foreign symbol {}", id);
      foreign_symbols.Append(std::move(*rebuilt));
    } else {
      foreign_symbols.Append(*object->Data);
    }
  }
  if (!foreign_symbols.Empty()) doc.Set("foreignSymbols", std::move(foreign_symbols));

  if (!File->SharedFonts.empty()) {
    json::List fonts;
    for (const auto& [id, object] : File->SharedFonts) {
      if (!object || !object->Data) continue;
      // New on each write, so two writes of one document differ in these ids.
      object->Data->Set("do_objectID", files::sketch::NewRandomUUID());
      fonts.Append(*object->Data);
    }
    doc.Set("fontReferences", std::move(fonts));
  }

  // Comes after the rebuilt members, so a preference such as "currentPageIndex" replaces the
  // member of that key, and before the metadata, which is added to a "userInfo" set here.
  for (const json::Map::Entry& e : File->UserPrefs) {
    if (e.key.find('.') == std::string::npos) doc.Set(e.key, e.value);
  }

  if (File->Metadata) {
    const json::Value* existing = doc.Find("userInfo");
    // A "userInfo" that is a map keeps its other members; one of another type gives way to a new
    // map.
    json::Map user_info = existing != nullptr && existing->IsMap() ? existing->AsMap() : json::Map();
    const json::Value record = File->Metadata->Map();
    user_info.Set(files::sketch::kPluginKey,
                  json::Map{{"metadata", record.IsMap() ? record : json::Value(json::Map())}});
    doc.Set("userInfo", std::move(user_info));
  }
  return WriteObjectToZip(zw, "document.json", doc);
}

base::Error SketchFileWriter::writeMeta(zip::Writer& zw, const PageRefs& refs) {
  const Info& info = File->Info;
  // Version 0 has to be refused here, as the compatibility function would turn it into 93 like a
  // real version.
  if (info.AppVersion.empty() || info.AppFileVersion == 0) {
    return base::Error::New("missing sketch version information");
  }
  const int64_t compatibility = SketchCompatibilityVersion(info.AppFileVersion);
  // Called twice to get two separate maps. With a single shared map, "created" would be set inside
  // itself.
  const auto version_fields = [&] {
    return json::Map{{"app", "com.bohemiancoding.sketch3"},
                     {"variant", "NONAPPSTORE"},
                     {"appVersion", info.AppVersion},
                     {"version", info.AppFileVersion},
                     {"compatibilityVersion", compatibility}};
  };
  json::Map meta = version_fields();
  meta.Set("created", version_fields());
  json::List fonts;
  if (File->Fonts) {
    for (const std::string& font : *File->Fonts) fonts.Append(font);
  }
  meta.Set("fonts", std::move(fonts));
  json::Map pages;
  for (const auto& [id, page] : refs.MetaPageRefs) {
    json::Map artboards;
    for (const auto& [artboard_id, artboard] : page.Artboards) artboards.Set(artboard_id, json::Map{{"name", artboard.Name}});
    pages.Set(id, json::Map{{"name", page.Name}, {"artboards", std::move(artboards)}});
  }
  meta.Set("pagesAndArtboards", std::move(pages));
  return WriteObjectToZip(zw, "meta.json", meta);
}

// A resource is a font if its name is the last path part of a shared font's "_ref": "fonts/abc"
// gives "abc", so resource abc goes under "fonts/" and img under "images/". Fonts without a text
// "_ref" add no name.
base::Error SketchFileWriter::writeResources(zip::Writer& zw) {
  std::set<std::string, std::less<>> font_files;
  for (const auto& [id, object] : File->SharedFonts) {
    if (!object || !object->Data) continue;
    const json::Map* font_data = MapMember(*object->Data, "fontData");
    const std::string* ref = font_data != nullptr ? TextMember(*font_data, "_ref") : nullptr;
    if (ref != nullptr) font_files.insert(fs::path(*ref).filename().string());
  }
  for (const auto& [key, resource] : File->Resources) {
    const std::string folder = font_files.contains(resource.Name) ? "fonts" : "images";
    RETURN_IF_ERROR(WriteBytesToZipWithMethod(zw, folder + "/" + resource.Name, resource.Bytes, zip::kStore));
  }
  return {};
}

// Each assistant goes in as a string, its raw bytes or else its encoded Data, and not as nested
// JSON. Assistants are keyed by name, so the later of two with the same name replaces the earlier.
base::Error SketchFileWriter::writeWorkspace(zip::Writer& zw) {
  json::Map workspace;
  if (auto settings = File->SharedAssistantsSettings.find("assistants-settings");
      settings != File->SharedAssistantsSettings.end() && settings->second && settings->second->Data) {
    workspace = *settings->second->Data;
  }
  if (!File->SharedAssistants.empty()) {
    json::Map dependencies;
    for (const auto& [id, object] : File->SharedAssistants) {
      if (!object) continue;
      if (const std::optional<std::string>& raw = object->RawBytes()) {
        dependencies.Set(object->Meta.Name, *raw);
      } else if (object->Data) {
        ASSIGN_OR_RETURN(std::string bytes, json::Encode(json::Value(*object->Data)));
        dependencies.Set(object->Meta.Name, std::move(bytes));
      }
    }
    workspace.Set("dependencies", std::move(dependencies));
  }
  // Without settings members or assistants there is no entry. Assistants that have no content
  // still leave an empty "dependencies", and so an entry.
  if (workspace.Empty()) return {};
  return WriteObjectToZip(zw, "workspace/assistants.json", workspace);
}

}  // namespace zub::file::sketch
