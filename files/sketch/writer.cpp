#include "files/sketch/writer.h"

#include <charconv>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/encode.h"
#include "base/uuid.h"
#include "files/fileapi/metadata.h"
#include "files/fileapi/object.h"
#include "files/sketch/constants.h"
#include "files/sketch/identity.h"
#include "base/file.h"
#include "base/fs.h"
#include "files/sketch/metadata.h"
#include "files/sketch/package.h"
#include "files/sketch/v2/processor.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "foundation/tracing/tracing.h"
#include "foundation/zip/header.h"

namespace files::sketch {

namespace json = base::json;
namespace fs = std::filesystem;
using fileapi::File;

namespace {

// What writing the pages gathers for document.json and meta.json.
struct PageRefs {
  std::vector<std::string> doc_page_ids;  // in page order
  // page id -> {"name", "artboards": identifier -> {"name"}}
  json::Map meta_page_refs;
};

// The meta extras that mark an item used from a library.
constexpr std::string_view kLibraryExtras[] = {"foreignLayerStyle", "foreignTextStyle", "foreignSwatch"};

constexpr std::string_view kExportOptions = "exportOptions";

// Sets each key the object lacks that has a default to (a copy of) it.
void RestoreDefaults(const json::Map& obj, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* value = DefaultValue(key);
    if (value != nullptr && !obj.Contains(key)) obj.Set(key, value->Clone());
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

// Writes the members of a map value that need more than their value's JSON;
// answers whether it wrote the member's value. The pages of document.json and
// meta.json are records whose members keep their declared order.
using SpecialMembers = std::function<bool(std::string_view key, json::Encoder& e)>;

class SketchWriter : public fileapi::Writer, public std::enable_shared_from_this<SketchWriter> {
 public:
  SketchWriter(std::shared_ptr<File> file, base::Writer* out)
      : file_(std::move(file)), zw_(out != nullptr ? std::make_unique<DefaultZipWriter>(out) : nullptr) {}

  base::Error Write(const base::Context& ctx) override;
  base::Error Close() override {
    if (zw_ == nullptr || closed_) return {};
    closed_ = true;
    return zw_->Close();
  }
  std::shared_ptr<fileapi::Writer> WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) override {
    file_->SetRefHelper(std::move(helper));
    return shared_from_this();
  }
  std::shared_ptr<fileapi::Writer> WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) override {
    file_->SetSerializer(std::move(serializer));
    return shared_from_this();
  }

 private:
  struct Collections {
    json::List local, library;
  };

  // Puts back into a layer and all the layers inside it what reading took
  // out: the stripped members that held their defaults and the layer list
  // state. `id` is the layer's id as reading took it.
  void RestoreLayer(const json::Map& layer, const std::string& id);
  // RestoreLayer of each object of a "layers" list (when it is one).
  void RestoreLayers(const json::Value* list);
  base::Error WriteUser();
  base::Error WritePages(PageRefs& refs);
  base::Error WriteDocument(const PageRefs& refs);
  base::Result<Collections> SharedAndLibSharedCollections(std::string_view type);
  base::Error WriteMeta(const PageRefs& refs);
  base::Error WriteResources();
  base::Error WriteWorkspace();
  void ReportAnyDataErrors();
  // Logs a problem with one object's data; the object is left out.
  void DataError(base::Error err);
  // One deflated JSON entry, encoded into a buffer that every entry reuses:
  // pages run to megabytes, and growing a fresh text for each was a good part
  // of the time.
  base::Error WriteJSON(std::string_view name, const json::Value& value, const SpecialMembers& special = {});
  std::optional<json::Value> Pref(std::string_view key) {
    std::optional<json::Value> v = file_->UserPref(key);
    if (v && v->IsNull()) return std::nullopt;
    return v;
  }

  std::shared_ptr<File> file_;
  std::shared_ptr<fileapi::Manifest> manifest_;
  std::unique_ptr<ZipWriter> zw_;
  bool closed_ = false;
  std::vector<base::Error> data_errors_;
  std::string buffer_;
};

base::Error SketchWriter::WriteJSON(std::string_view name, const json::Value& value, const SpecialMembers& special) {
  buffer_.clear();
  json::Encoder e(buffer_);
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
  return zw_->WriteBytesToZip(name, buffer_);
}

base::Error SketchWriter::Write(const base::Context& ctx) {
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "files.sketch.Write");
  struct Finish {
    std::shared_ptr<foundation::tracing::Span> span;
    ~Finish() { span->Finish(); }
  } finish{span};
  if (zw_ == nullptr) return ErrNoZipWriter;
  base::Result<std::shared_ptr<fileapi::Manifest>> manifest = file_->Manifest();
  if (!manifest) return base::Wrap(manifest.error(), "failed to read file manifest");
  manifest_ = *manifest;

  RETURN_IF_ERROR(WriteUser());
  PageRefs refs;
  RETURN_IF_ERROR(WritePages(refs));
  RETURN_IF_ERROR(WriteDocument(refs));
  RETURN_IF_ERROR(WriteMeta(refs));
  RETURN_IF_ERROR(WriteResources());
  RETURN_IF_ERROR(WriteWorkspace());
  ReportAnyDataErrors();
  return Close();
}

void SketchWriter::RestoreLayer(const json::Map& layer, const std::string& id) {
  if (TypeForObj(layer) == "artboard") RestoreDefaults(layer, kArtboardStrippedKeys);
  RestoreDefaults(layer, std::span<const std::string_view>(&kExportOptions, 1));
  for (std::string_view key : kLayerUserPrefKeys) {
    if (std::optional<json::Value> v = Pref(PrefKeyWithIdentifier(id, key))) layer.Set(key, *v);
  }
  RestoreLayers(layer.Find("layers"));
  if (const json::Value* master = layer.Find("symbolMaster"); master != nullptr && master->IsMap()) {
    RestoreLayers(master->AsMap().Find("layers"));
  }
}

void SketchWriter::RestoreLayers(const json::Value* list) {
  if (list == nullptr || !list->IsList()) return;
  for (const json::Value& layer : list->AsList()) {
    if (const json::Map* m = layer.IfMap()) RestoreLayer(*m, IDForObj(*m));
  }
}

void SketchWriter::DataError(base::Error err) {
  foundation::logger::Default()->Error(err.Message());
  data_errors_.push_back(std::move(err));
}

// Per-object state kept as "<id>.<property>" preferences goes back into
// user.json, except the layer list state, which goes into the layers.
base::Error SketchWriter::WriteUser() {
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
  return WriteJSON(kUserEntry, user);
}

base::Error SketchWriter::WritePages(PageRefs& refs) {
  for (const std::shared_ptr<fileapi::Page>& page : manifest_->Pages()) {
    if (page->Type() == "library") continue;
    base::Result<json::Map> data = page->DataAsMap();
    if (!data) {
      DataError(data.error());
      continue;
    }
    base::Result<std::shared_ptr<fileapi::ObjectMeta>> meta = page->Meta();
    if (!meta) {
      DataError(meta.error());
      continue;
    }
    // The id names the entry: one that is not a single path segment would
    // place it outside pages/.
    base::Result<std::string> entry = PageEntryName(page->ID());
    if (!entry) {
      DataError(entry.error());
      continue;
    }
    const json::Map artboards;

    RestoreDefaults(*data, kPageStrippedKeys);
    // A page's zoom and scroll position go to user.json only, where Sketch
    // keeps them: pages have no such members.

    json::List layers;
    for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) {
      base::Result<json::Map> layer = item->DataAsMap();
      if (!layer) {
        DataError(layer.error());
        continue;
      }
      base::Result<std::shared_ptr<fileapi::ObjectMeta>> item_meta = item->Meta();
      if (!item_meta) {
        DataError(item_meta.error());
        continue;
      }
      const std::string type = item->Type();
      if (type == "symbol") {
        // meta.json lists a master under its own object id.
        const json::Value* id = layer->Find("do_objectID");
        std::string identifier = id != nullptr && id->IsText() ? id->AsText() : base::NewUUID();
        if (id == nullptr || !id->IsText()) layer->Set("do_objectID", identifier);
        artboards.Set(identifier, json::Map{{"name", (*item_meta)->Name()}});
      } else if (type == "artboard") {
        artboards.Set(item->ID(), json::Map{{"name", (*item_meta)->Name()}});
      }
      RestoreLayer(*layer, item->ID());
      layers.Append(*layer);
    }
    data->Set("layers", layers);
    refs.doc_page_ids.push_back(page->ID());
    refs.meta_page_refs.Set(page->ID(), json::Map{{"name", (*meta)->Name()}, {"artboards", artboards}});
    RETURN_IF_ERROR(WriteJSON(*entry, *data));
  }
  return {};
}

base::Result<SketchWriter::Collections> SketchWriter::SharedAndLibSharedCollections(std::string_view type) {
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

base::Error SketchWriter::WriteDocument(const PageRefs& refs) {
  const json::Map doc = NewSketchFileDocument(file_->ID());
  const json::Map assets = doc.Find("assets")->AsMap();
  const fileapi::SharedItems shared = manifest_->Shared();
  const auto first_of = [&](std::string_view type) -> std::shared_ptr<fileapi::SharedItem> {
    const auto it = shared.find(type);
    return it == shared.end() || it->second.empty() ? nullptr : it->second.front();
  };

  if (std::shared_ptr<fileapi::SharedItem> item = first_of("file-data")) {
    if (base::Result<json::Map> data = item->DataAsMap(); !data) {
      DataError(data.error());
    } else {
      const json::Value* space = data->Find("colorSpace");
      doc.Set("colorSpace", space != nullptr ? *space : json::Value());
    }
  }

  // An asset list holds the elements that carry their value under `member`;
  // the plain list holds those values and every other element as it is.
  const auto split = [&](const json::List& elements, std::string_view member, std::string_view plain_key,
                         std::string_view assets_key) {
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
  if (std::shared_ptr<fileapi::SharedItem> item = first_of("colors")) {
    if (base::Result<json::List> colors = item->DataAsSlice(); !colors) {
      DataError(colors.error());
    } else {
      split(*colors, "color", "colors", "colorAssets");
    }
  }
  const auto collections = [&](std::string_view type, const auto& use) {
    base::Result<Collections> c = SharedAndLibSharedCollections(type);
    if (!c) return DataError(c.error());
    use(*c);
  };
  collections("gradient", [&](const Collections& c) { split(c.local, "gradient", "gradients", "gradientAssets"); });
  collections("image", [&](const Collections& c) { assets.Set("images", c.local); });
  const auto container = [&](std::string_view type, std::string_view key, std::string_view foreign_key) {
    collections(type, [&](const Collections& c) {
      doc.Find(key)->AsMap().Set("objects", c.local);
      doc.Set(foreign_key, c.library);
    });
  };
  container("layer-style", "layerStyles", "foreignLayerStyles");
  container("text-style", "layerTextStyles", "foreignTextStyles");
  container("swatch", "sharedSwatches", "foreignSwatches");
  collections("font", [&](const Collections& c) {
    // A font reference keeps its own id. Where reading gave it none but the
    // name of its font file (as it did for every reference before it kept
    // their ids), it gets a new one on each write.
    for (const json::Value& font : c.local) {
      const json::Map* m = font.IfMap();
      if (m == nullptr) continue;
      const json::Value* id = m->Find("do_objectID");
      const json::Value* ref = font.FindPath({"fontData", "_ref"});
      const bool own = id != nullptr && id->IsText() && !id->AsText().empty() &&
                       !(ref != nullptr && ref->IsText() && LastPathElement(ref->AsText()) == id->AsText());
      if (!own) m->Set("do_objectID", base::NewUUID());
    }
    doc.Set("fontReferences", c.local);
  });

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
  doc.Set("foreignSymbols", foreign_symbols);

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

  return WriteJSON(kDocumentEntry, doc, [&](std::string_view key, json::Encoder& e) {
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

base::Error SketchWriter::WriteMeta(const PageRefs& refs) {
  const std::shared_ptr<fileapi::Info> info = file_->Info();
  const std::string app_version = info->AppVersion(), file_version = info->AppFileVersion();
  if (app_version.empty() || file_version.empty()) return ErrMissingVersion;
  const int version = DecimalOr0(file_version);
  int compatibility = DecimalOr0(info->AppCompatFileVersion());
  if (compatibility == 0) compatibility = CompatibilityVersion(version);

  const json::Map meta = NewSketchFileMeta();
  const json::Map created = meta.Find("created")->AsMap();
  for (const json::Map& m : {meta, created}) {
    m.Set("appVersion", app_version);
    m.Set("version", version);
    m.Set("compatibilityVersion", compatibility);
  }
  return WriteJSON(kMetaEntry, meta, [&](std::string_view key, json::Encoder& e) {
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

base::Error SketchWriter::WriteResources() {
  ASSIGN_OR_RETURN(Collections fonts, SharedAndLibSharedCollections("font"));
  std::set<std::string, std::less<>> font_files;
  for (const json::Value& font : fonts.local) {
    const json::Value* ref = font.FindPath({"fontData", "_ref"});
    if (ref == nullptr || !ref->IsText()) continue;
    font_files.insert(LastPathElement(ref->AsText()));
  }
  for (const auto& [id, resource] : manifest_->Resources()) {
    const std::string name = resource->Name();
    // A name that is not a single path segment would place the entry
    // outside its folder.
    base::Result<std::string> entry = ResourceEntryName(font_files.contains(name) ? kFontsFolder : kImagesFolder, name);
    if (!entry) {
      DataError(entry.error());
      continue;
    }
    base::Result<std::string> bytes = resource->Bytes();
    if (!bytes) {
      DataError(bytes.error());
      continue;
    }
    RETURN_IF_ERROR(zw_->WriteBytesToZipWithMethod(*entry, *bytes, foundation::zip::kStore));
  }
  return {};
}

base::Error SketchWriter::WriteWorkspace() {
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
        DataError(meta.error());
        continue;
      }
      base::Result<std::string> bytes = item->Bytes();
      if (!bytes) {
        DataError(bytes.error());
        continue;
      }
      dependencies.Set((*meta)->Name(), std::move(*bytes));
    }
    workspace.Set("dependencies", dependencies);
  }
  if (workspace.Empty()) return {};
  return WriteJSON(kAssistantsEntry, workspace);
}

void SketchWriter::ReportAnyDataErrors() {
  if (data_errors_.empty()) return;
  base::Error err = base::Error::New("Varnel file contained invalid data when read from commit");
  foundation::logger::Default()->Error(err.Message());
  json::List errors;
  for (const base::Error& e : data_errors_) errors.Append(e.Message());
  json::Map extras{{"errors", errors}};
  if (std::shared_ptr<fileapi::Metadata> metadata = file_->Metadata()) extras.Set("meta", metadata->Map());
  foundation::ravenclient::Report(err, extras);
}

}  // namespace

std::shared_ptr<fileapi::Writer> NewWriter(std::shared_ptr<File> file, base::Writer* out) {
  static const std::shared_ptr<fileapi::Serializer> kProcessor = std::make_shared<v2::SketchProcessor>();
  file->SetSerializer(kProcessor);
  return std::make_shared<SketchWriter>(std::move(file), out);
}

base::Error WriteToPath(const base::Context& ctx, std::shared_ptr<File> file, const fs::path& path) {
  return base::ReplaceFile(path, base::TempPathBeside(path),
                               [&](base::File& out) { return NewWriter(file, &out)->Write(ctx); });
}

}  // namespace files::sketch
