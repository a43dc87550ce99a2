/*
 * Turns an XD package into a document. Read makes one pass over the archive that decodes entries
 * into members of the reader, and the later steps work from those members. Their order matters:
 * the manifest step finds the artwork list from which pages are built, and the artboards have to
 * be in the file before leftover fields and interactions can be matched to them by ID. What the
 * model has no place for is gathered in the "file-data" item so that a write can give it back.
 * readEmbeddedMetadata is not a step of Read; it decodes plug-in metadata from a manifest handed
 * to it.
 */
#include "files/xd/reader.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "base/json/decode.h"
#include "base/text.h"
#include "base/version.h"
#include "files/package/invalid.h"
#include "files/package/zip_check.h"
#include "files/serializer/json.h"
#include "files/varnel/varnelv3/file.h"
#include "files/varnel/varnelv3/metadata.h"
#include "files/xd/bounds.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/reader.h"
#include "files/xd/internal/references.h"
#include "files/xd/internal/writer.h"
#include "files/xd/version_bounds.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "foundation/zip/reader.h"

namespace files::xd {

namespace json = base::json;
namespace stdfs = std::filesystem;
using internal::At;
using internal::ListAt;
using internal::TextAt;
using internal::TextOrEmpty;

namespace {

constexpr std::string_view kManifestEntry = "manifest";
constexpr std::string_view kArtworkPrefix = "artwork";
constexpr std::string_view kResourcesObjectPrefix = "resources/graphics";
constexpr std::string_view kResourcesPrefix = "resources";
constexpr std::string_view kInteractionsPrefix = "interactions/interactions.json";
constexpr std::string_view kPasteboardPath = "pasteboard";
constexpr std::string_view kPluginMetadataKey = "com.varnelapp.xdplugin";
constexpr std::string_view kVarnelAppName = "Varnel";
constexpr std::string_view kMimetypeEntry = "mimetype";
constexpr std::string_view kXMPEntry = "META-INF/metadata.xml";

// The value of an XMP property, written as an attribute (xmp:CreateDate="…")
// or as an element (<xmp:CreateDate>…</xmp:CreateDate>); none when absent.
std::optional<std::string> XMPProperty(std::string_view xmp, std::string_view name) {
  // The attribute form is tried first, and its value runs to the next double quote.
  const std::string attribute = std::string(name) + "=\"";
  if (size_t at = xmp.find(attribute); at != std::string_view::npos) {
    at += attribute.size();
    const size_t end = xmp.find('"', at);
    // Without a closing quote the search goes on with the element form.
    if (end != std::string_view::npos) return std::string(xmp.substr(at, end - at));
  }
  const std::string open = "<" + std::string(name) + ">";
  if (size_t at = xmp.find(open); at != std::string_view::npos) {
    at += open.size();
    const size_t end = xmp.find('<', at);
    if (end == std::string_view::npos) return std::nullopt;
    // A blank element gives an empty string and not nullopt; fillXMPDates counts that as missing.
    std::string_view value = xmp.substr(at, end - at);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

// A copy of `object` without the members at `drop`; the members kept are
// deep copies, so that later rewrites of the read objects leave it alone.
json::Map Without(const json::Map& object, std::initializer_list<std::string_view> drop) {
  json::Map copy;
  for (const auto& [key, value] : object) {
    // Keys are compared at this level alone; a member nested deeper stays inside its parent's copy
    // even if it bears a dropped name.
    if (std::find(drop.begin(), drop.end(), key) == drop.end()) copy.Set(key, value.Clone());
  }
  return copy;
}

// The resources object without what the document library step takes apart
// into shared items: what is left is kept as the package had it.
json::Map ResourcesRest(const json::Map& resources) {
  // The outer object has a member that is itself called "resources"; it is taken out whole here
  // and put back below in reduced form, or left out if it is not a map.
  json::Map rest = Without(resources, {"resources"});
  const json::Map* res = internal::MapAt(resources, {"resources"});
  if (res == nullptr) return rest;
  json::Map res_rest = Without(*res, {"gradients", "clipPaths", "meta"});
  if (const json::Map* ux = internal::MapAt(*res, {"meta", "ux"})) {
    json::Map ux_rest = Without(*ux, {"symbols", "colorSwatches", "documentLibrary"});
    if (const json::Map* library = internal::MapAt(*ux, {"documentLibrary"})) {
      ux_rest.Set("documentLibrary", Without(*library, {"elements"}));
    }
    res_rest.Set("meta", json::Map{{"ux", ux_rest}});
  }
  rest.Set("resources", res_rest);
  return rest;
}

// The base name without its last extension ("a.b.xd" gives "a.b").
std::string DocumentName(const stdfs::path& path) {
  const std::string base = path.filename().string();
  // A name with no dot is used whole, and ".xd" gives an empty name, since its one dot is at
  // position 0.
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// "artwork/<p>/graphics/graphicContent.agc", with empty, "." and ".."
// elements resolved.
std::string ArtworkEntryName(std::string_view artwork_path) {
  std::string joined = std::string(kArtworkPrefix) + "/" + std::string(artwork_path) + "/graphics/graphicContent.agc";
  // The result is looked up among the archive's entry names, so both spellings must agree. An
  // empty path gives artwork/graphics/graphicContent.agc; "../x" leaves the artwork folder as
  // x/graphics/graphicContent.agc, for which readEntries keeps no artwork.
  std::string clean = stdfs::path(joined).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The modified-externally list with the program's own entry: kept as
// decoded, later entries of that name dropped, one added when missing.
json::List ModifiedExternally(const json::Map& manifest) {
  json::List decoded;
  // The manifest holds the list as JSON text within a string, so it takes a second decode.
  if (const std::string* text = TextAt(manifest, {"uxdesign#modifiedExternally"})) {
    base::Error err;
    base::Result<json::Value> value = json::Decode(*text);
    if (!value) {
      err = value.error();
    } else if (!value->IsList()) {
      err = base::Error::New("not a list of objects");
    } else {
      for (const json::Value& entry : value->AsList()) {
        if (!entry.IsMap()) err = base::Error::New("not a list of objects");
      }
    }
    if (err) {
      // A list that cannot be used, be it for a single entry that is not a map, is logged and the
      // read goes on with an empty one, so the result holds just the program's own entry.
      foundation::logger::Default()->Error(base::Wrap(err, "failed to parse modified externally property").Message());
    } else {
      decoded = value->AsList();
    }
  }
  json::List list;
  bool seen = false;
  for (const json::Value& entry : decoded) {
    const json::Value* name = entry.Find("name");
    const bool ours = name != nullptr && name->IsText() && name->AsText() == kVarnelAppName;
    // With own entries of versions 1 and 2 around a foreign one, the first and the foreign one
    // stay. The first keeps its old version and is not brought up to kVersion.
    if (ours && seen) continue;
    seen = seen || ours;
    list.Append(entry);
  }
  if (!seen) list.Append(json::Map{{"name", kVarnelAppName}, {"version", base::kVersion}});
  return list;
}

}  // namespace

// Opens nothing yet: a missing or broken package shows up in Read. The reader has to be made as a
// shared pointer, because the With methods return shared_from_this.
std::shared_ptr<fileapi::Reader> NewPathReader(const stdfs::path& path) {
  std::shared_ptr<fileapi::File> file = varnel::varnelv3::NewFile();
  file->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  return std::make_shared<reader>(path, std::move(file));
}

reader::reader(stdfs::path path, std::shared_ptr<fileapi::File> file) : path(std::move(path)), file(std::move(file)) {}

std::shared_ptr<fileapi::Reader> reader::WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) {
  refHelper = std::move(helper);
  return shared_from_this();
}

std::shared_ptr<fileapi::Reader> reader::WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) {
  file->SetSerializer(std::move(serializer));
  return shared_from_this();
}

base::Error reader::checkSafeToRead(std::string_view version) {
  if (CheckFileBounds(version)) return {};
  return base::Errorf("unsupported file version: {}", version);
}

// Fills the file given to the constructor and returns that same file, so calling it again would
// add to what is already there; an error leaves the file partly filled.
base::Result<std::shared_ptr<fileapi::File>> reader::Read(const base::Context& ctx) {
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "files.xd.Read");
  foundation::tracing::FinishOnExit finish(span);

  // Attribute metadata is a convenience of the working copy: unreadable or
  // incomplete attributes do not stop the read.
  if (base::Result<std::shared_ptr<fileapi::Metadata>> metadata = varnelv3::ReadMetadataFromXattrs(path);
      metadata && *metadata != nullptr && (*metadata)->Valid()) {
    file->SetMetadata(*metadata);
  }
  // First, because the steps below take their input from the members this fills.
  RETURN_IF_ERROR(readEntries(path));
  file->SetType("xd");
  file->SetName(DocumentName(path));
  // Wrap is called on success as well and must then give back no error, here and in the lines
  // below.
  RETURN_IF_ERROR(base::Wrap(readManifest(), "read manifest"));
  RETURN_IF_ERROR(base::Wrap(readAssets(), "read resources"));
  RETURN_IF_ERROR(base::Wrap(readArtboards(), "read artboards"));
  // Needs the artboards in the file and the refs noted by readArtboards, and so cannot move up.
  keepArtboardRest();
  if (!danglingRefs.empty()) {
    // A problem that does not stop the read: logged, once for the read.
    foundation::logger::Default()->Errorf("{}: kept as they are, naming nothing that the package holds: {}",
                                          path.string(), internal::CountedReferences(danglingRefs));
  }
  RETURN_IF_ERROR(base::Wrap(readInteractions(), "failed to read interactions"));
  return file;
}

// Takes in every entry the reader knows, in archive order; the archive is
// closed again on every way out.
base::Error reader::readEntries(const stdfs::path& package) {
  base::Result<std::unique_ptr<foundation::zip::ReadCloser>> archive = foundation::zip::OpenReader(package);
  if (!archive) return base::Wrap(archive.error(), "failed to read zip file");
  // An error from this check makes the loop below stop before its first entry.
  base::Error err = files::package::CheckZipDirectory(**archive);
  bool has_manifest = false;
  std::optional<int64_t> manifest_time;
  for (const foundation::zip::File& zipped : (*archive)->File()) {
    // Errors are kept in err and not returned, so that control reaches the Close at the end.
    if (err) break;
    if (zipped.Name() == kManifestEntry) {
      has_manifest = true;
      manifest_time = zipped.Modified().unix_seconds;
    }
    const zipFile entry(zipped);
    const std::string_view name = entry.Name();
    if (name == kMimetypeEntry || name.ends_with('/')) {
      // The media type is written afresh; folders hold nothing.
    } else if (name == kXMPEntry) {
      base::Result<std::string> xmp = readZippedFile(entry);
      if (!xmp) {
        err = base::Wrap(xmp.error(), "failed to read metadata");
      } else {
        for (std::string_view property : {"xmp:CreateDate", "xmp:ModifyDate", "xmp:MetadataDate"}) {
          if (std::optional<std::string> value = XMPProperty(*xmp, property)) xmpDates.Set(property, *value);
        }
      }
    } else if (name == kManifestEntry) {
      base::Result<json::Map> object = parseZippedJSONObject(entry);
      if (!object) err = base::Wrap(object.error(), "failed to read manifest");
      else manifest = *object;
    } else if (name.starts_with(kArtworkPrefix)) {
      foundation::logger::Default()->Logf("artwork path: {}", name);
      base::Result<json::Map> object = parseZippedJSONObject(entry);
      if (!object) err = base::Wrap(object.error(), "failed to read artwork");
      else artworks.insert_or_assign(std::string(name), *object);
    } else if (name.starts_with(kResourcesObjectPrefix)) {
      // Must stay ahead of the next branch: resources/graphics/graphicContent.agc starts with
      // "resources" as well and would end up as a plain resource.
      base::Result<json::Map> object = parseZippedJSONObject(entry);
      if (!object) err = base::Wrap(object.error(), "failed to read resources");
      else resources = *object;
    } else if (name.starts_with(kResourcesPrefix)) {
      err = base::Wrap(readResourceFile(entry), "failed to read reasource file");
    } else if (name.starts_with(kInteractionsPrefix)) {
      base::Result<json::Map> object = parseZippedJSONObject(entry);
      if (!object) err = base::Wrap(object.error(), "failed to read interactions file");
      else interactions = *object;
    } else {
      err = base::Wrap(readPackageFile(entry), "failed to read package file");
    }
    // Adds the entry's name to an error; with none it has to return none, or the loop would stop
    // after one entry.
    err = files::package::AtEntry(name, std::move(err));
  }
  if (!err && !has_manifest) err = files::package::AtEntry(kManifestEntry, "the package holds no manifest");
  // If err is empty, has_manifest is true and the time was set along with it, so the dereference
  // is valid.
  if (!err) fillXMPDates(*manifest_time);
  return base::First(std::move(err), (*archive)->Close());
}

// A package without the dates is given its manifest's time, and a missing
// date the one before it, as the writer would write them: the document keeps
// the dates its export carries, so two exports match and an export read back
// is no change.
void reader::fillXMPDates(int64_t manifest_time) {
  // The variable carries the latest known date along in the order create, modify, metadata. With
  // just ModifyDate stored as A, CreateDate gets the manifest's time and MetadataDate gets A.
  std::string last = metadataTimestamp(manifest_time);
  for (std::string_view property : {"xmp:CreateDate", "xmp:ModifyDate", "xmp:MetadataDate"}) {
    const std::string* stored = TextAt(xmpDates, {property});
    if (stored != nullptr && !stored->empty()) {
      last = *stored;
    } else {
      xmpDates.Set(property, last);
    }
  }
}

base::Error reader::readResourceFile(const ZipFile& entry) {
  base::Result<std::string> bytes = readZippedFile(entry);
  if (!bytes) return base::Wrap(bytes.error(), "failed to read resource");
  const std::string_view name = entry.Name();
  // The part after the last slash: resources/ab12 gives ab12. With no slash, rfind gives npos,
  // npos + 1 wraps to 0 and the whole name is used.
  const std::string id(name.substr(name.rfind('/') + 1));
  std::shared_ptr<fileapi::Resource> resource = file->NewResource();
  resource->SetName(id).SetBytes(std::move(*bytes));
  // Lets readManifest find the resource by a component's path. Two entries with the same last part
  // share one key, and the later one wins. The ID must be read before the move in the next line.
  identifierToHashIndex[id] = resource->ID();
  file->AddResource(std::move(resource));
  return {};
}

// The package's other files (thumbnail, preview, renditions, sharing
// settings): kept as resources and written back at their place. A name that
// would leave the package's folder is passed over.
base::Error reader::readPackageFile(const ZipFile& entry) {
  const std::string_view name = entry.Name();
  // The check returns an error for a name it refuses. That is logged and reported as success, so
  // one such entry does not fail the read.
  if (foundation::fileutil::CheckRelativePath("package file", name)) {
    foundation::logger::Default()->Logf("package file passed over: {}", base::Quote(name));
    return {};
  }
  base::Result<std::string> bytes = readZippedFile(entry);
  if (!bytes) return base::Wrap(bytes.error(), "failed to read package file");
  std::shared_ptr<fileapi::Resource> resource = file->NewResource();
  resource->SetName(name).SetBytes(std::move(*bytes));
  // Records path and ID even when the resource itself is not added: a file whose ID the document
  // already has shares the existing resource.
  packageFiles.Set(name, resource->ID());
  if (base::Result<std::shared_ptr<fileapi::Resource>> known = file->Resource(resource->ID()); !known || !*known) {
    file->AddResource(std::move(resource));
  }
  return {};
}

// The media types the manifest gives the package files: the top-level
// components and those of folders other than the three the reader takes
// apart.
void reader::typePackageFiles() {
  auto type = [&](const std::string& path, const json::Map& component) {
    const json::Value* sha = packageFiles.Find(path);
    if (sha == nullptr || !sha->IsText()) return;
    base::Result<std::shared_ptr<fileapi::Resource>> resource = file->Resource(sha->AsText());
    // Several paths can share one resource, which bears a single name. Its type is taken from the
    // component for that name, so a component for another path cannot overwrite it.
    if (resource && *resource != nullptr && (*resource)->Name() == path) {
      (*resource)->SetType(TextOrEmpty(component, {"type"}));
    }
  };
  auto each = [&](const json::Map& node, const std::string& folder) {
    if (const json::List* components = ListAt(node, {"components"})) {
      for (const json::Value& component : *components) {
        if (const json::Map* c = component.IfMap()) type(folder + TextOrEmpty(*c, {"path"}), *c);
      }
    }
  };
  each(manifest, "");
  if (const json::List* children = ListAt(manifest, {"children"})) {
    for (const json::Value& child : *children) {
      const json::Map* node = child.IfMap();
      if (node == nullptr) continue;
      const std::string folder = TextOrEmpty(*node, {"path"});
      // An empty path is skipped too; it would make a prefix of "/" alone.
      if (folder == "artwork" || folder == "resources" || folder == "interactions" || folder.empty()) continue;
      each(*node, folder + "/");
    }
  }
}

// Of the resources object's artboard entries, what the document does not
// give (the place, size and name are its artboard's): kept for the
// artboards of the document, and only when there is any.
void reader::keepArtboardRest() {
  const json::Map* boards = internal::MapAt(fileDataRest, {"resources", "artboards"});
  if (boards == nullptr) return;
  json::Map kept;
  for (const auto& [key, entry] : *boards) {
    // XD keys the entry by the artboard's "ref"; the document by its id.
    const auto by_ref = artboardOfRef.find(key);
    const std::string id = by_ref == artboardOfRef.end() ? key : by_ref->second;
    const json::Map* fields = entry.IfMap();
    base::Result<std::shared_ptr<fileapi::Object>> artboard = file->Object(id);
    // Entries that are not maps, or whose artboard is not in the document, are dropped.
    if (fields == nullptr || !artboard || *artboard == nullptr) continue;
    // An entry {"x": 0, "y": 0, "width": 9, "height": 9, "name": "A", "k": 1} leaves {"k": 1}; one
    // with just the five fields leaves nothing and is not stored.
    json::Map rest = Without(*fields, {"x", "y", "width", "height", "name"});
    if (rest.Size() > 0) kept.Set(id, rest);
  }
  // Replaces the package's list even when nothing was kept, leaving an empty map. The lookup
  // cannot be null here, as the longer path was found at the start.
  internal::MapAt(fileDataRest, {"resources"})->Set("artboards", kept);
}

// Builds the "file-data" item, types the resources and finds the artwork list for readArtboards.
// Fails on an unsupported version or a manifest with no artwork child.
base::Error reader::readManifest() {
  // The version is optional: without one there is no check and no app file version is set.
  if (const std::string* version = TextAt(manifest, {"uxdesign#version"})) {
    RETURN_IF_ERROR(checkSafeToRead(*version));
    file->SetAppFileVersion(*version);
  }
  std::shared_ptr<fileapi::SharedItem> file_data = file->NewSharedItem();
  file_data->SetID("file-data").SetName("File Data").SetType("file-data");
  const json::Map data{{"uxdesign#modifiedExternally", ModifiedExternally(manifest)}};
  // What the model does not take apart stays with the document, so that a
  // write gives it back: the manifest (without the texts the writer makes
  // from the document), the rest of the resources object and of the
  // interactions, the XMP dates and the package's other files. The
  // manifest's id and name are the document's own, written from it.
  data.Set("manifest",
           Without(manifest, {"id", "name", "uxdesign#docPluginMetadata", "uxdesign#modifiedExternally"}));
  data.Set("resources", ResourcesRest(resources));
  // Interactions that hold nothing beyond the two members taken out leave an empty rest, and no
  // "interactions" key is stored for them.
  if (json::Map rest = Without(interactions, {"interactions", "homeArtboard"}); rest.Size() > 0) {
    // The interactions themselves are items; an empty map marks that the
    // package had them, so that one without gets none back.
    if (interactions.Contains("interactions")) rest.Set("interactions", json::Map());
    data.Set("interactions", rest);
  }
  if (xmpDates.Size() > 0) data.Set("xmp", xmpDates);
  if (packageFiles.Size() > 0) data.Set("packageFiles", packageFiles);
  typePackageFiles();
  // keepArtboardRest edits this map after the item has been given it; member and item have to
  // refer to one map for that edit to reach the document.
  fileDataRest = data;
  file_data->SetData(data);
  file->AddSharedItem(std::move(file_data));

  bool found = false;
  if (const json::List* children = ListAt(manifest, {"children"})) {
    for (const json::Value& child : *children) {
      const json::Map* object = child.IfMap();
      if (object == nullptr) continue;
      const std::string name = TextOrEmpty(*object, {"name"});
      if (name == "artwork") {
        manifestArtwork = *object;
        found = true;
      } else if (name == "resources") {
        const json::List* components = ListAt(*object, {"components"});
        if (components == nullptr) continue;
        for (const json::Value& component : *components) {
          const json::Map* c = component.IfMap();
          if (c == nullptr) continue;
          // The index is keyed by the bare last part of the entry name, so a component path with a
          // folder in it finds nothing and is passed over.
          auto sha = identifierToHashIndex.find(TextOrEmpty(*c, {"path"}));
          if (sha == identifierToHashIndex.end()) continue;
          base::Result<std::shared_ptr<fileapi::Resource>> resource = file->Resource(sha->second);
          if (!resource || *resource == nullptr) continue;
          (*resource)->SetType(TextOrEmpty(*c, {"type"}));
          // The name set earlier was the identifier; a display name replaces it, and an empty one
          // leaves it.
          if (std::string display = TextOrEmpty(*c, {"name"}); !display.empty()) (*resource)->SetName(display);
        }
      }
    }
  }
  if (!found) return base::Error::New("no artwork found");
  return {};
}

// Makes one item per artboard, in the manifest's order. A listed artwork with no entry in the
// package is an error, while an artboard entry whose content has no children is skipped.
base::Error reader::readArtboards() {
  std::shared_ptr<fileapi::Page> page = file->NewPage();
  page->SetID("artboards").SetName("Artboards");
  if (const json::List* children = ListAt(manifestArtwork, {"children"})) {
    for (const json::Value& child : *children) {
      const json::Map* element = child.IfMap();
      if (element == nullptr) return base::Error::New("artwork child is not a map");
      const std::string p = TextOrEmpty(*element, {"path"});
      const std::string entry = ArtworkEntryName(p);
      auto content_it = artworks.find(entry);
      if (content_it == artworks.end()) return base::Errorf("no artboard data for {} - {}", entry, p);
      const json::Map& content = content_it->second;
      if (p == kPasteboardPath) {
        // Adds its own page at once, while the artboards page is added after the loop, so the
        // pasteboard comes first wherever the manifest lists it.
        RETURN_IF_ERROR(base::Wrap(readPasteboard(content), "read pasteboard"));
        continue;
      }
      const json::List* items = ListAt(content, {"children"});
      if (items == nullptr || items->Empty()) continue;
      const json::Value& first = (*items)[0];
      stripAudioFileData(first);
      const std::string* id = first.IsMap() ? TextAt(first.AsMap(), {"id"}) : nullptr;
      if (id == nullptr) return base::Errorf("no artboard graphics content id for {} - {}", entry, p);
      // Copied, as the pointer leads into content that is changed in place below.
      const std::string artboard_id = *id;
      if (const json::Value* artboard = first.Find("artboard"); artboard != nullptr && artboard->IsMap()) {
        // Noted here before it is erased from the content; keepArtboardRest needs it to turn a ref
        // key into the artboard's ID.
        if (const std::string* ref = TextAt(artboard->AsMap(), {"ref"})) artboardOfRef[*ref] = artboard_id;
        artboard->AsMap().Erase("ref");
        readShape(artboard->AsMap(), artboard_id);
      }
      // The artboard's own fill (a gradient or an image background) names
      // what its shapes' fills do.
      extractDependencies(first.AsMap(), artboard_id);
      std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
      item->SetID(artboard_id).SetType("artboard").SetName(TextOrEmpty(*element, {"name"}));
      // The manifest's bounds become the item's geometry; without them none is set.
      if (const json::Value* bounds = element->Find("uxdesign#bounds"); bounds != nullptr && bounds->IsMap()) {
        item->SetMetaExtra(bounds->AsMap());
      }
      item->SetAppFileVersion(TextOrEmpty(content, {"version"})).SetData(content);
      page->AddItem(std::move(item));
    }
  }
  file->AddPage(std::move(page));
  return {};
}

base::Error reader::readPasteboard(const json::Map& content) {
  json::List children;
  // Copied out before the Erase, which would leave the pointer at a removed member.
  if (const json::List* list = ListAt(content, {"children"})) children = *list;
  // The children become items of the page; left in place they would be in the document twice, in
  // the page's data and as items.
  content.Erase("children");
  const std::string version = TextOrEmpty(content, {"version"});
  std::shared_ptr<fileapi::Page> page = file->NewPage();
  page->SetID("pasteboard").SetName("Pasteboard").SetData(content);
  for (const json::Value& child : children) {
    const json::Map* element = child.IfMap();
    if (element == nullptr) return base::Error::New("pasteboard child is not a map");
    const std::string type = TextOrEmpty(*element, {"type"});
    const std::string name = TextOrEmpty(*element, {"name"});
    const std::string id = TextOrEmpty(*element, {"id"});
    // A group without members is dropped without an error.
    if (type == "group") {
      const json::List* members = ListAt(*element, {"group", "children"});
      if (members == nullptr || members->Empty()) continue;
    }
    json::Map extra;
    // A shape that cannot be measured is still read, with empty geometry.
    if (BoundsResult measured = parseShapeBounds(*element); measured && *measured) extra = (*measured)->Map();
    readShape(*element, id);
    std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
    item->SetID(id).SetType(type).SetName(name).SetMetaExtra(extra).SetAppFileVersion(version).SetData(*element);
    page->AddItem(std::move(item));
  }
  file->AddPage(std::move(page));
  return {};
}

// Turns interactions, which the package keys by shape, into one shared item per parent. With
// artboard A holding shape s1, the entries for A and s1 both go into "interaction-A", keyed there
// by A and s1.
base::Error reader::readInteractions() {
  const std::string version = TextOrEmpty(interactions, {"version"});
  // Parents in id order, so that one package always gives the same items.
  std::map<std::string, json::Map> groups;
  if (const json::Value* by_shape = interactions.Find("interactions"); by_shape != nullptr && by_shape->IsMap()) {
    for (const auto& [shape, value] : by_shape->AsMap()) {
      if (const json::List* list = value.IfList()) {
        for (const json::Value& interaction : *list) stripAudioFileData(interaction);
      }
      std::string parent = shape;
      // A shape that is an object of the document, such as an artboard, is its own parent; others
      // are looked up in shapeParentIndex, and one found in neither fails the read.
      if (!file->Object(shape)) {
        auto it = shapeParentIndex.find(shape);
        if (it == shapeParentIndex.end()) return base::Errorf("unknown shape parent, id: {}", shape);
        parent = it->second;
      }
      groups[parent].Set(shape, value);
    }
  }
  for (const auto& [parent, group] : groups) {
    base::Result<std::shared_ptr<fileapi::Object>> object = file->Object(parent);
    // Should the index name a parent that is not an object of the document, its interactions are
    // left out without an error.
    if (!object) continue;
    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::ObjectMeta> meta, (*object)->Meta());
    std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
    item->SetID("interaction-" + parent).SetType("interaction").SetName(meta->Name() + " Interaction");
    item->SetAppFileVersion(version).SetData(group);
    file->AddSharedItem(std::move(item));
  }
  if (const std::string* home = TextAt(interactions, {"homeArtboard"})) {
    std::shared_ptr<fileapi::SharedItem> item = file->NewSharedItem();
    item->SetID("home-artboard").SetType("interaction").SetName("Home Artboard").SetAppFileVersion(version);
    item->SetData(json::Map{{"id", *home}});
    file->AddSharedItem(std::move(item));
  }
  return {};
}

// The text is JSON in two layers: an object that maps plug-in names to texts, of which the
// program's own is decoded again. A missing key on either level gives a null pointer and no error;
// text that does not decode to an object gives an error.
base::Result<std::shared_ptr<fileapi::Metadata>> readEmbeddedMetadata(const json::Map& manifest) {
  const std::string* outer = TextAt(manifest, {"uxdesign#docPluginMetadata"});
  if (outer == nullptr) return nullptr;
  auto decode_object = [](std::string_view text) -> base::Result<json::Map> {
    base::Result<json::Value> value = json::Decode(text);
    if (!value) return std::unexpected(base::Wrap(value.error(), "failed to read manifest plugin metadata"));
    if (!value->IsMap()) {
      return std::unexpected(base::Wrap(base::Error::New("not a JSON object"), "failed to read manifest plugin metadata"));
    }
    return value->AsMap();
  };
  ASSIGN_OR_RETURN(json::Map plugins, decode_object(*outer));
  for (const auto& [key, value] : plugins) {
    // Holds for other plug-ins' entries too: one value that is not a string fails the call, even
    // if the program's own entry is a string.
    if (!value.IsText()) {
      return std::unexpected(base::Wrap(base::Errorf("value of {} is not a string", base::Quote(key)),
                                        "failed to read manifest plugin metadata"));
    }
  }
  const json::Value* ours = plugins.Find(kPluginMetadataKey);
  if (ours == nullptr) return nullptr;
  ASSIGN_OR_RETURN(json::Map fields, decode_object(ours->AsText()));
  return varnelv3::Wrap(varnelv3::NewMetadataFromMap(fields));
}

}  // namespace files::xd
