#include "files/sketch/internal/entries.h"

#include <charconv>
#include <span>
#include <utility>

#include "base/uuid.h"
#include "files/fileapi/metadata.h"
#include "files/sketch/constants.h"
#include "files/sketch/identity.h"
#include "files/sketch/internal/members.h"
#include "files/sketch/metadata.h"
#include "files/sketch/v2/processor.h"
#include "files/varnel/varnelv2/model.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "foundation/zip/header.h"

namespace files::sketch::internal {

namespace json = base::json;
using fileapi::File;

namespace {

// The meta extras that mark an item used from a library.
constexpr std::string_view kLibraryExtras[] = {"foreignLayerStyle", "foreignTextStyle", "foreignSwatch"};

constexpr std::string_view kExportOptions = "exportOptions";

// The least room of the buffer that a page is encoded in. Only the memory
// pages that the text reaches are ever backed, so the room costs address
// space, not memory; growing the buffer instead wrote twice the text's size
// of fresh memory and copied it.
constexpr size_t kPageRoom = size_t{64} << 20;
// How many layers a page's encoding writes between looks at its context.
constexpr size_t kLayersBetweenChecks = 256;

// Sets the key to a copy of `value` when the object lacks it; one search.
void RestoreDefault(const json::Map& obj, std::string_view key, const json::Value& value) {
  const size_t size = obj.Size();
  json::Value& member = obj[key];
  if (obj.Size() != size) member = value.Clone();
}

// Sets each key the object lacks that has a default to (a copy of) it.
void RestoreDefaults(const json::Map& obj, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const json::Value* value = DefaultValue(key)) RestoreDefault(obj, key, *value);
  }
}

// A text read as a decimal integer; 0 when it is not one.
int DecimalOr0(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// What follows the last "/" (all of it without one).
std::string LastPathElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string_view> SplitAtDots(std::string_view key) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::shared_ptr<fileapi::Serializer> SketchSerializer() {
  static const std::shared_ptr<fileapi::Serializer> kProcessor = std::make_shared<v2::SketchProcessor>();
  return kProcessor;
}

EntryWriter::EntryWriter(std::shared_ptr<File> file, base::Writer* out)
    : file_(std::move(file)), zw_(out != nullptr ? std::make_unique<DefaultZipWriter>(out) : nullptr) {
  file_->SetSerializer(SketchSerializer());
}

base::Error EntryWriter::Close() {
  if (zw_ == nullptr || closed_) return {};
  closed_ = true;
  return zw_->Close();
}

std::shared_ptr<fileapi::Writer> EntryWriter::WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) {
  file_->SetRefHelper(std::move(helper));
  return shared_from_this();
}

std::shared_ptr<fileapi::Writer> EntryWriter::WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) {
  file_->SetSerializer(std::move(serializer));
  return shared_from_this();
}

base::Error EntryWriter::FetchManifest() {
  base::Result<std::shared_ptr<fileapi::Manifest>> manifest = file_->Manifest();
  if (!manifest) return base::Wrap(manifest.error(), "failed to read file manifest");
  manifest_ = *manifest;
  GatherLayerPrefs();
  GatherPackage();
  return {};
}

void EntryWriter::GatherPackage() {
  package_meta_ = json::Map();
  package_files_.clear();
  const auto* info = dynamic_cast<varnel::varnelv2::InfoHolder*>(file_->Info().get());
  if (info == nullptr) return;
  if (const json::Map* meta = MapAt(info->AppPackage(), {"meta"})) package_meta_ = *meta;
  if (const json::Map* files = MapAt(info->AppPackage(), {"files"})) {
    for (const auto& [path, name] : *files) {
      // A path that would leave the package is passed over, as reading does.
      if (name.IsText() && IsSafeRelativePath(path)) package_files_[name.AsText()].push_back(path);
    }
  }
}

void EntryWriter::GatherLayerPrefs() {
  layer_prefs_.clear();
  for (const json::Map::Entry& pref : file_->UserPrefs()) {
    if (pref.value.IsNull()) continue;
    const std::string_view name = pref.key;
    for (std::string_view key : kLayerUserPrefKeys) {
      if (name.size() <= key.size() || !name.ends_with(key) || name[name.size() - key.size() - 1] != '.') continue;
      layer_prefs_[std::string(name.substr(0, name.size() - key.size() - 1))].emplace_back(key, pref.value);
    }
  }
}

base::Error EntryWriter::WriteJSON(std::string_view name, const json::Value& value, std::string& buffer,
                                   const SpecialMembers& special) {
  buffer.clear();
  json::Encoder e(buffer);
  if (const json::Map* m = special ? value.IfMap() : nullptr) {
    e.BeginMap();
    for (const json::Map::Entry& member : *m) {
      e.Key(member.key);
      if (!special(member.key, e)) e.Write(member.value);
    }
    e.EndMap();
  } else {
    e.Write(value);
  }
  if (e.Err()) return e.Err();
  return zw_->TakeBytesToZip(name, buffer, foundation::zip::kDeflate);
}

std::optional<json::Value> EntryWriter::Pref(std::string_view key) {
  std::optional<json::Value> v = file_->UserPref(key);
  if (v && v->IsNull()) return std::nullopt;
  return v;
}

void EntryWriter::RestoreLayer(const json::Map& layer, const std::string& id) {
  if (const std::string* cls = TextAt(layer, {"_class"}); cls != nullptr && *cls == "artboard") {
    RestoreDefaults(layer, kArtboardStrippedKeys);
  }
  static const json::Value& export_options = *DefaultValue(kExportOptions);
  RestoreDefault(layer, kExportOptions, export_options);
  if (const auto members = layer_prefs_.find(id); members != layer_prefs_.end()) {
    for (const auto& [key, value] : members->second) layer.Set(key, value);
  }
  RestoreLayers(layer.Find("layers"));
  if (const json::Value* master = layer.Find("symbolMaster"); master != nullptr && master->IsMap()) {
    RestoreLayers(master->AsMap().Find("layers"));
  }
}

void EntryWriter::RestoreLayers(const json::Value* list) {
  if (list == nullptr || !list->IsList()) return;
  for (const json::Value& layer : list->AsList()) {
    if (const json::Map* m = layer.IfMap()) RestoreLayer(*m, IDForObj(*m));
  }
}

void EntryWriter::DataError(base::Error err) {
  std::lock_guard lock(errors_mu_);
  foundation::logger::Default()->Error(err.Message());
  data_errors_.push_back(std::move(err));
}

// Per-object state kept as "<id>.<property>" preferences goes back into
// user.json, except the layer list state, which goes into the layers.
base::Error EntryWriter::WriteUser() {
  json::Map user;
  for (const json::Map::Entry& pref : file_->UserPrefs()) {
    const std::vector<std::string_view> parts = SplitAtDots(pref.key);
    if (parts.size() < 2 || parts[1] == kLayerUserPrefKeys[0]) continue;
    const json::Value* object = user.Find(parts[0]);
    if (object == nullptr) {
      user.Set(parts[0], json::Map());
      object = user.Find(parts[0]);
    }
    object->AsMap().Set(parts[1], pref.value);
  }
  std::string buffer;
  return WriteJSON(kUserEntry, user, buffer);
}

std::optional<PageStart> EntryWriter::ReadPage(fileapi::Page& page) {
  const bool first_read = !page.Dirty();
  base::Result<json::Map> data = page.DataAsMap();
  if (!data) {
    DataError(data.error());
    return std::nullopt;
  }
  base::Result<std::shared_ptr<fileapi::ObjectMeta>> meta = page.Meta();
  if (!meta) {
    DataError(meta.error());
    return std::nullopt;
  }
  // The id names the entry: one that is not a single path segment would
  // place it outside pages/.
  base::Result<std::string> entry = PageEntryName(page.ID());
  if (!entry) {
    DataError(entry.error());
    return std::nullopt;
  }
  return PageStart{*data, (*meta)->Name(), *entry, first_read};
}

std::optional<LayerEntry> EntryWriter::ReadStoredLayer(fileapi::PageItem& item) {
  // The bytes are this serializer's, in the current coding (older ones are
  // tidied as they are decoded).
  if (file_->Serializer() != SketchSerializer()) return std::nullopt;
  base::Result<std::string> bytes = item.Bytes();
  if (!bytes) return std::nullopt;
  base::Result<std::shared_ptr<fileapi::ObjectMeta>> meta = item.Meta();
  if (!meta || (*meta)->Version() < 2) return std::nullopt;
  const std::string id = item.ID();
  std::optional<StoredLayer> stored = RestoreStoredLayer(std::move(*bytes), id, layer_prefs_);
  if (!stored) return std::nullopt;
  std::optional<std::string> object_id = std::move(stored->object_id);
  LayerEntry out{json::Map(), std::move(stored), std::nullopt, (*meta)->Name(), &item, std::nullopt};
  const std::string type = item.Type();
  if (type == "symbol") {
    // A master without a text id is given one: decoded, as below.
    if (!object_id) return std::nullopt;
    out.artboard_id = std::move(object_id);
  } else if (type == "artboard") {
    out.artboard_id = id;
  }
  return out;
}

std::optional<LayerEntry> EntryWriter::ReadLayer(const PageStart& page, fileapi::PageItem& item, bool restore_later) {
  const bool first_read = !item.Dirty();
  if (first_read && page.first_read) {
    if (std::optional<LayerEntry> stored = ReadStoredLayer(item)) return stored;
  }
  base::Result<json::Map> layer = item.DataAsMap();
  if (!layer) {
    DataError(layer.error());
    return std::nullopt;
  }
  base::Result<std::shared_ptr<fileapi::ObjectMeta>> meta = item.Meta();
  if (!meta) {
    DataError(meta.error());
    return std::nullopt;
  }
  LayerEntry out{*layer, std::nullopt, std::nullopt, (*meta)->Name(), first_read ? &item : nullptr, std::nullopt};
  const std::string type = item.Type();
  if (type == "symbol") {
    // meta.json lists a master under its own object id.
    const json::Value* id = layer->Find("do_objectID");
    std::string identifier = id != nullptr && id->IsText() ? id->AsText() : base::NewUUID();
    if (id == nullptr || !id->IsText()) layer->Set("do_objectID", identifier);
    out.artboard_id = std::move(identifier);
  } else if (type == "artboard") {
    out.artboard_id = item.ID();
  }
  if (restore_later) {
    out.restore_id = item.ID();
  } else {
    RestoreLayer(*layer, item.ID());
  }
  return out;
}

base::Error EntryWriter::FinishPage(const base::Context& ctx, fileapi::Page& page, PageStart& start,
                                    std::vector<LayerEntry> layers, const json::Map& meta_page_refs,
                                    std::string& buffer, std::mutex* refs_mu) {
  RestoreDefaults(start.data, kPageStrippedKeys);
  const json::Map artboards;
  json::List list;
  list.Reserve(layers.size());
  for (LayerEntry& layer : layers) {
    if (layer.artboard_id) artboards.Set(*layer.artboard_id, json::Map{{"name", layer.artboard_name}});
    // The page forgets its data once written: layers made from their stored
    // bytes need not be in its list.
    if (!layer.stored) list.Append(layer.layer);
  }
  // A page's zoom and scroll position go to user.json only, where Sketch
  // keeps them: pages have no such members.
  start.data.Set("layers", list);
  {
    std::unique_lock<std::mutex> lock;
    if (refs_mu != nullptr) lock = std::unique_lock(*refs_mu);
    meta_page_refs.Set(page.ID(), json::Map{{"name", start.name}, {"artboards", artboards}});
  }
  buffer.reserve(kPageRoom);
  // A layer left to restore is restored right before it is encoded, while
  // its members are still in the cache: a page's layers run to tens of
  // megabytes, and walking them twice cost nearly as much as encoding them.
  RETURN_IF_ERROR(WriteJSON(start.entry, start.data, buffer, [&](std::string_view key, json::Encoder& e) {
    if (key != "layers") return false;
    e.BeginList();
    // A page of tens of thousands of layers takes a second to encode: a
    // caller who gave up is not kept waiting for it.
    size_t count = 0;
    for (const LayerEntry& layer : layers) {
      if (++count % kLayersBetweenChecks == 0) {
        if (base::Error err = ctx.Err()) {
          e.Fail(std::move(err));
          break;
        }
      }
      if (layer.stored) {
        layer.stored->WriteTo(e);
        continue;
      }
      if (layer.restore_id) RestoreLayer(layer.layer, *layer.restore_id);
      e.Write(layer.layer);
    }
    e.EndList();
    return true;
  }));
  if (start.first_read) page.ForgetReadData();
  for (const LayerEntry& layer : layers) {
    if (layer.first_read != nullptr) layer.first_read->ForgetReadData();
  }
  return {};
}

base::Result<EntryWriter::Collections> EntryWriter::SharedAndLibSharedCollections(std::string_view type) {
  Collections out;
  const fileapi::SharedItems shared = manifest_->Shared();
  const auto items = shared.find(type);
  if (items == shared.end()) return out;
  for (const std::shared_ptr<fileapi::SharedItem>& item : items->second) {
    ASSIGN_OR_RETURN(json::Value data, item->Data());
    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::ObjectMeta> meta, item->Meta());
    const json::Map extras = meta->Meta();
    bool library = false;
    for (std::string_view key : kLibraryExtras) {
      const json::Value* v = extras.Find(key);
      library = library || (v != nullptr && v->IsMap());
    }
    (library ? out.library : out.local).Append(std::move(data));
  }
  return out;
}

json::Map EntryWriter::NewDocument() { return NewSketchFileDocument(file_->ID()); }

std::vector<DocumentPart> EntryWriter::DocumentParts() {
  const auto first_of = [this](std::string_view type) -> std::shared_ptr<fileapi::SharedItem> {
    const fileapi::SharedItems shared = manifest_->Shared();
    const auto it = shared.find(type);
    return it == shared.end() || it->second.empty() ? nullptr : it->second.front();
  };
  // An asset list holds the elements that carry their value under `member`;
  // the plain list holds those values and every other element as it is.
  const auto split = [](const json::Map& assets, const json::List& elements, std::string_view member,
                        std::string_view plain_key, std::string_view assets_key) {
    json::List plain, with_assets;
    for (const json::Value& e : elements) {
      const json::Value* value = e.Find(member);
      if (value != nullptr && value->IsMap()) {
        with_assets.Append(e);
        plain.Append(*value);
      } else {
        plain.Append(e);
      }
    }
    assets.Set(plain_key, plain);
    if (!with_assets.Empty()) assets.Set(assets_key, with_assets);
  };
  const auto assets_of = [](const json::Map& doc) { return doc.Find("assets")->AsMap(); };
  // A part that sets members from one collection of shared items.
  const auto collection = [this](std::string type, auto use) -> DocumentPart {
    return [this, type = std::move(type), use](const json::Map& doc, std::mutex& lock) {
      base::Result<Collections> c = SharedAndLibSharedCollections(type);
      if (!c) return DataError(c.error());
      std::lock_guard guard(lock);
      use(doc, *c);
    };
  };
  const auto container = [&](std::string type, std::string key, std::string foreign_key) {
    return collection(std::move(type), [key, foreign_key](const json::Map& doc, const Collections& c) {
      doc.Find(key)->AsMap().Set("objects", c.local);
      doc.Set(foreign_key, c.library);
    });
  };

  std::vector<DocumentPart> parts;
  parts.push_back([=, this](const json::Map& doc, std::mutex& lock) {
    if (std::shared_ptr<fileapi::SharedItem> item = first_of("file-data")) {
      if (base::Result<json::Map> data = item->DataAsMap(); !data) {
        DataError(data.error());
      } else {
        const json::Value* space = data->Find("colorSpace");
        std::lock_guard guard(lock);
        doc.Set("colorSpace", space != nullptr ? *space : json::Value());
      }
    }
    if (std::shared_ptr<fileapi::SharedItem> item = first_of("colors")) {
      if (base::Result<json::List> colors = item->DataAsSlice(); !colors) {
        DataError(colors.error());
      } else {
        std::lock_guard guard(lock);
        split(assets_of(doc), *colors, "color", "colors", "colorAssets");
      }
    }
  });
  parts.push_back(collection("gradient", [=](const json::Map& doc, const Collections& c) {
    split(assets_of(doc), c.local, "gradient", "gradients", "gradientAssets");
  }));
  parts.push_back(collection("image", [=](const json::Map& doc, const Collections& c) {
    assets_of(doc).Set("images", c.local);
  }));
  parts.push_back(container("layer-style", "layerStyles", "foreignLayerStyles"));
  parts.push_back(container("text-style", "layerTextStyles", "foreignTextStyles"));
  parts.push_back(container("swatch", "sharedSwatches", "foreignSwatches"));
  parts.push_back([this](const json::Map& doc, std::mutex& lock) {
    base::Result<Collections> c = SharedAndLibSharedCollections("font");
    if (!c) return DataError(c.error());
    // A font reference keeps its own id. Where reading gave it none but the
    // name of its font file (as it did for every reference before it kept
    // their ids), it gets a new one on each write.
    for (const json::Value& font : c->local) {
      const json::Map* m = font.IfMap();
      if (m == nullptr) continue;
      const json::Value* id = m->Find("do_objectID");
      const json::Value* ref = font.FindPath({"fontData", "_ref"});
      const bool own = id != nullptr && id->IsText() && !id->AsText().empty() &&
                       !(ref != nullptr && ref->IsText() && LastPathElement(ref->AsText()) == id->AsText());
      if (!own) m->Set("do_objectID", base::NewUUID());
    }
    std::lock_guard guard(lock);
    doc.Set("fontReferences", c->local);
  });
  parts.push_back([this](const json::Map& doc, std::mutex& lock) {
    json::List foreign_symbols;
    for (const std::shared_ptr<fileapi::Page>& page : manifest_->Pages()) {
      if (page->Type() != "library") continue;
      for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) {
        base::Result<json::Map> data = item->DataAsMap();
        if (!data) {
          DataError(data.error());
          continue;
        }
        // Reading took the layers of a library symbol's master apart too.
        if (const json::Value* master = data->Find("symbolMaster"); master != nullptr && master->IsMap()) {
          RestoreLayers(master->AsMap().Find("layers"));
        }
        foreign_symbols.Append(*data);
      }
    }
    std::lock_guard guard(lock);
    doc.Set("foreignSymbols", foreign_symbols);
  });
  return parts;
}

base::Error EntryWriter::WriteDocument(const json::Map& doc, const PageRefs& refs, std::string& buffer) {
  json::Map user_info;
  for (std::string_view key : kDocumentUserPrefKeys) {
    std::optional<json::Value> v = Pref(key);
    if (!v) continue;
    if (key != "userInfo") {
      doc.Set(key, *v);
    } else if (v->IsMap()) {
      user_info = v->AsMap();
    }
  }
  doc.Set("userInfo", user_info);
  if (std::shared_ptr<fileapi::Metadata> metadata = file_->Metadata()) {
    const json::Value record = metadata->Map();
    if (record.IsMap()) SetMetadataInDocument(doc, record.AsMap());
  }
  doc.Set("pages", json::List());

  return WriteJSON(kDocumentEntry, doc, buffer, [&](std::string_view key, json::Encoder& e) {
    if (key != "pages") return false;
    e.BeginList();
    for (const std::string& id : refs.doc_page_ids) {
      e.BeginMap();
      e.Key("_class");
      e.Text("MSJSONFileReference");
      e.Key("_ref_class");
      e.Text("MSImmutablePage");
      e.Key("_ref");
      e.Text("pages/" + id);
      e.EndMap();
    }
    e.EndList();
    return true;
  });
}

base::Error EntryWriter::WriteMeta(const PageRefs& refs, std::string& buffer) {
  const std::shared_ptr<fileapi::Info> info = file_->Info();
  const std::string app_version = info->AppVersion(), file_version = info->AppFileVersion();
  if (app_version.empty() || file_version.empty()) return ErrMissingVersion;
  const int version = DecimalOr0(file_version);
  int compatibility = DecimalOr0(info->AppCompatFileVersion());
  if (compatibility == 0) compatibility = CompatibilityVersion(version);

  // A document read from a package gets back what its meta.json held
  // besides the versions and the pages (the application's build, commit and
  // save history, what created the document, the fonts in use); a new one
  // starts from the skeleton.
  json::Map meta;
  if (package_meta_.Empty()) {
    meta = NewSketchFileMeta();
    meta.Find("created")->AsMap().Set("appVersion", app_version);
    meta.Find("created")->AsMap().Set("version", version);
    meta.Find("created")->AsMap().Set("compatibilityVersion", compatibility);
  } else {
    meta = package_meta_.Clone();
    meta.Set("pagesAndArtboards", json::Map());
  }
  meta.Set("appVersion", app_version);
  meta.Set("version", version);
  // One the package read did not have (Sketch before 44 wrote none) is not
  // added: saved again, it would change the document.
  if (package_meta_.Empty() || DecimalOr0(info->AppCompatFileVersion()) != 0) {
    meta.Set("compatibilityVersion", compatibility);
  }
  return WriteJSON(kMetaEntry, meta, buffer, [&](std::string_view key, json::Encoder& e) {
    if (key != "pagesAndArtboards") return false;
    e.BeginMap();
    for (const json::Map::Entry& page : refs.meta_page_refs) {
      e.Key(page.key);
      e.BeginMap();
      for (std::string_view member : {"name", "artboards"}) {
        e.Key(member);
        e.Write(*page.value.Find(member));
      }
      e.EndMap();
    }
    e.EndMap();
    return true;
  });
}

base::Result<FontFiles> EntryWriter::ReadFontFiles() {
  ASSIGN_OR_RETURN(Collections fonts, SharedAndLibSharedCollections("font"));
  FontFiles files;
  for (const json::Value& font : fonts.local) {
    const json::Value* ref = font.FindPath({"fontData", "_ref"});
    if (ref == nullptr || !ref->IsText()) continue;
    files.insert(LastPathElement(ref->AsText()));
  }
  return files;
}

base::Error EntryWriter::WriteResource(fileapi::Resource& resource, const FontFiles& fonts) {
  const std::string name = resource.Name();
  if (const auto paths = package_files_.find(name); paths != package_files_.end()) {
    // A file of the package read goes back to its place.
    base::Result<std::string> bytes = resource.Bytes();
    if (!bytes) {
      DataError(bytes.error());
      return {};
    }
    for (const std::string& path : paths->second) {
      RETURN_IF_ERROR(zw_->WriteBytesToZipWithMethod(path, *bytes, foundation::zip::kStore));
    }
    return {};
  }
  // A name that is not a single path segment would place the entry outside
  // its folder.
  base::Result<std::string> entry = ResourceEntryName(fonts.contains(name) ? kFontsFolder : kImagesFolder, name);
  if (!entry) {
    DataError(entry.error());
    return {};
  }
  base::Result<std::string> bytes = resource.Bytes();
  if (!bytes) {
    DataError(bytes.error());
    return {};
  }
  return zw_->TakeBytesToZip(*entry, *bytes, foundation::zip::kStore);
}

base::Error EntryWriter::WriteWorkspace(bool report_unreadable, std::string& buffer) {
  json::Map workspace;
  if (base::Result<std::shared_ptr<fileapi::Object>> settings = file_->Object("assistants-settings")) {
    if (base::Result<json::Map> data = (*settings)->DataAsMap()) {
      workspace = *data;
    } else {
      foundation::logger::Default()->Error(base::Wrap(data.error(), "failed to read assistants-settings").Message());
    }
  }
  const fileapi::SharedItems shared = manifest_->Shared();
  if (const auto assistants = shared.find("assistant"); assistants != shared.end()) {
    json::Map dependencies;
    for (const std::shared_ptr<fileapi::SharedItem>& item : assistants->second) {
      base::Result<std::shared_ptr<fileapi::ObjectMeta>> meta = item->Meta();
      if (!meta) {
        if (report_unreadable) DataError(meta.error());
        continue;
      }
      base::Result<std::string> bytes = item->Bytes();
      if (!bytes) {
        if (report_unreadable) DataError(bytes.error());
        continue;
      }
      dependencies.Set((*meta)->Name(), std::move(*bytes));
    }
    workspace.Set("dependencies", dependencies);
  }
  if (workspace.Empty()) return {};
  return WriteJSON(kAssistantsEntry, workspace, buffer);
}

void EntryWriter::ReportAnyDataErrors() {
  std::lock_guard lock(errors_mu_);
  if (data_errors_.empty()) return;
  base::Error err = base::Error::New("Varnel file contained invalid data when read from commit");
  foundation::logger::Default()->Error(err.Message());
  json::List errors;
  for (const base::Error& e : data_errors_) errors.Append(e.Message());
  json::Map extras{{"errors", errors}};
  if (std::shared_ptr<fileapi::Metadata> metadata = file_->Metadata()) extras.Set("meta", metadata->Map());
  foundation::ravenclient::Report(err, extras);
}

}  // namespace files::sketch::internal
