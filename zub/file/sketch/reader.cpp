/*
 * Fills one File from a stored document, either whole or for one layer and the symbols it uses.
 * Init settles id, paths and source, and the public calls run it before they read. Info comes
 * first, since it decides whether older data is converted; objects are then converted, checked and
 * indexed. In a full read the manifest follows the objects, because it ties layers to pages
 * already read. A damaged object lands in DataErrors and the read goes on, while a failure of the
 * info, the manifest or a listing ends it.
 */
#include "zub/file/sketch/reader.h"

#include <charconv>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "base/json/decode.h"
#include "base/text.h"
#include "files/sketch/legacy.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "zub/commit.h"
#include "zub/file/sketch/async_reader.h"
#include "zub/file/sketch/internal/source.h"
#include "zub/project.h"
#include "zub/store.h"

namespace zub::file::sketch {

namespace json = base::json;
namespace fs = std::filesystem;
namespace varnelv2 = files::varnel::varnelv2;

namespace {

constexpr std::string_view kFolderSuffix = ".varnel";
constexpr std::string_view kLayerListKey = "layerListExpandedType";

// The shared folders in the order they are read.
constexpr std::string_view kSharedFolders[] = {
    "shared/colors",  "shared/gradients", "shared/images",  "shared/layer-styles",        "shared/text-styles",
    "shared/assistants", "shared/assistants-settings", "shared/symbols", "shared/fonts", "shared/swatches"};

// Null stands both for a missing member and for one that is not text, so callers need one check.
// The result points into the map's value; copy it before changing that member.
const std::string* TextMember(const json::Map& data, std::string_view key) {
  const json::Value* v = data.Find(key);
  return v == nullptr ? nullptr : v->IfText();
}

const json::Map* MapMember(const json::Map& data, std::string_view key) {
  const json::Value* v = data.Find(key);
  return v == nullptr ? nullptr : v->IfMap();
}

// Takes the result of a read as it comes, so a failed read and bad JSON reach the caller as the
// same kind of error.
base::Result<json::Value> DecodeJSON(base::Result<std::string> bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  return json::Decode(*bytes);
}

// Valid JSON of another kind, such as a list, is refused here, so callers can rely on having a
// map.
base::Result<json::Map> DecodeMap(base::Result<std::string> bytes) {
  ASSIGN_OR_RETURN(json::Value value, DecodeJSON(std::move(bytes)));
  if (!value.IsMap()) return std::unexpected(base::Error::New("the JSON value is not an object"));
  return value.AsMap();
}

// A text usable as one file name inside a folder.
bool IsSafeSegment(std::string_view name) {
  // Stricter than a check of path elements, as a slash is refused too: "L" passes, while "a/b" and
  // "../L" do not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Legacy objects that are no layers of their parent: they are left out of
// the rebuilt "layers".
bool IsInvalidLayer(const json::Map& layer) {
  // Goes by "_ref_class" and not by "_class", so a layer without that member is kept.
  const std::string* ref_class = TextMember(layer, "_ref_class");
  return ref_class != nullptr && (*ref_class == "MSImmutablePage" || *ref_class == "MSImmutableForeignSymbol");
}

// A later object with the same id replaces the earlier one.
void Enter(Table& table, const ObjectPtr& object) { table.insert_or_assign(object->Meta.ID, object); }

}  // namespace

VarnelFileReader::VarnelFileReader() = default;
VarnelFileReader::~VarnelFileReader() = default;

// May run many times on one reader. An id, file name, File or source that is present is kept,
// while StorePath, and with a commit also FilePath, is worked out anew.
base::Error VarnelFileReader::Init() {
  if (FileID.empty() && !FilePath.empty()) {
    std::string name = fs::path(FilePath).filename().string();
    // The folder "L.varnel" gives the id "L"; a name without the suffix is taken whole.
    if (name.ends_with(kFolderSuffix)) name.resize(name.size() - kFolderSuffix.size());
    FileID = std::move(name);
  }
  // With a commit, a FilePath set by the caller is replaced by the place in the project's
  // repository. The bytes still come from the commit's tree, not from that path.
  if (Commit) {
    const std::shared_ptr<zub::Project>& project = Commit->Project();
    StorePath = project->Store()->StorePath;
    FilePath = (fs::path(project->RepoDir()) / (FileID + std::string(kFolderSuffix))).string();
  } else {
    auto app_data = foundation::desktop::config::VarnelDirectory();
    if (!app_data) return base::Wrap(app_data.error(), "cannot find the folder of the user preferences");
    StorePath = app_data->string();
  }
  // Must follow the block above: with a commit, the last part of FilePath is "<FileID>.varnel",
  // and that is the name looked up in the tree below.
  if (FileName.empty() && !FilePath.empty()) FileName = fs::path(FilePath).filename().string();
  // A File from an earlier call is kept, so several reads on one reader add to the same tables.
  if (!File) File = NewFile();
  // Made once and then kept, so a change of Commit or FilePath after the first call does not
  // switch the source. With neither id nor path it stays null, and callers must test for that
  // before reading.
  if (!source_ && !(FileID.empty() && FilePath.empty())) {
    source_ = Commit ? internal::NewTreeSource(Commit->TreeAt(FileName)) : internal::NewFolderSource(FilePath);
  }
  return {};
}

base::Result<std::shared_ptr<File>> VarnelFileReader::ReadFile(const base::Context& ctx) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "zub.file.sketch.VarnelFileReader.ReadFile");
  foundation::tracing::FinishOnExit finish(span);
  RETURN_IF_ERROR(Init());
  if (FileID.empty() && FilePath.empty()) return std::unexpected(ErrFileIDOrPathRequired);
  // Init fills FilePath for a commit even when the id is empty, so the check above lets that case
  // pass and this one catches it.
  if (Commit && FileID.empty()) return std::unexpected(ErrFileIDRequired);
  // The order matters. Info supplies the legacy flag and the id that names the preference file,
  // the preferences are copied into layers while data is read, and the manifest looks up pages and
  // foreign symbols that the data step has entered.
  RETURN_IF_ERROR(base::Wrap(ReadVarnelInfo(), "cannot read file info"));
  RETURN_IF_ERROR(base::Wrap(ReadVarnelUserPrefs(), "cannot read file user prefs"));
  RETURN_IF_ERROR(base::Wrap(ReadVarnelData(), "cannot read file data"));
  RETURN_IF_ERROR(base::Wrap(ReadVarnelSharedData(), "cannot read file shared data"));
  RETURN_IF_ERROR(base::Wrap(ReadVarnelManifest(), "cannot read file manifest"));
  RETURN_IF_ERROR(base::Wrap(ReadVarnelResources(), "cannot read file resources"));
  return File;
}

base::Error VarnelFileReader::ReadPageLayerWithSymbols(const base::Context& ctx, std::string_view layer_id) {
  auto [span, span_ctx] =
      foundation::tracing::StartSpan(ctx, "zub.file.sketch.VarnelFileReader.ReadPageLayerWithSymbols");
  foundation::tracing::FinishOnExit finish(span);
  RETURN_IF_ERROR(Init());
  if (FileID.empty() && FilePath.empty()) return ErrFileIDOrPathRequired;
  if (Commit && FileID.empty()) return ErrFileIDRequired;
  // An empty id means that nothing has been read yet. Later calls on the same reader skip these
  // steps and add further layers to what is there.
  if (File->Info.ID.empty()) {
    RETURN_IF_ERROR(ReadVarnelInfo());
    RETURN_IF_ERROR(ReadVarnelSharedData());
    RETURN_IF_ERROR(ReadVarnelManifest());
  }
  AsyncLayerReader async(*this, span_ctx);
  async.ReadLayer(layer_id);
  async.Wait();
  // The error is taken after Wait, once the started reads are done. Finish runs whether or not one
  // of them failed.
  base::Error err = async.Err();
  async.Finish();
  return err;
}

std::pair<Info, base::Error> VarnelFileReader::ReadInfo() {
  base::Error err = Init();
  if (!err && !source_) err = ErrFileIDOrPathRequired;
  if (!err) err = ReadVarnelInfo();
  // The info is returned beside an error too, with whatever was filled by then. File is still null
  // when Init failed before making it, hence the empty Info.
  return {File ? File->Info : Info{}, std::move(err)};
}

base::Result<Resource> VarnelFileReader::ReadResource(std::string_view name) {
  RETURN_IF_ERROR(Init());
  if (!source_) return std::unexpected(ErrFileIDOrPathRequired);
  // The source checks the joined path, so a name such as ".." is refused there. The bytes are
  // returned to the caller and not entered in File.
  ASSIGN_OR_RETURN(std::string bytes, source_->ReadBytes("resources/" + std::string(name)));
  return Resource{std::string(name), std::move(bytes)};
}

base::Error VarnelFileReader::ReadVarnelInfo() {
  auto bytes = source_->ReadBytes("info");
  base::Error err = bytes ? varnelv2::DecodeInfoInto(*bytes, File->Info) : bytes.error();
  if (err) return base::Wrapf(std::move(err), "cannot get data at path {}/{}", FilePath, "info");
  // A positive legacy build number marks the whole container as legacy, and then its objects are
  // converted whatever version their own meta states.
  legacy_file_ = File->Info.AppLegacyBuildNumber > 0;
  if (legacy_file_) ReadLegacyVarnelInfo();
  return {};
}

void VarnelFileReader::ReadLegacyVarnelInfo() {
  Info& info = File->Info;
  // Settled before the document version, because the fallback at the end copies this value.
  if (info.AppBuildNumber == 0) info.AppBuildNumber = info.AppLegacyBuildNumber;
  // A document version given in the file wins over the table and the fallback.
  if (info.AppFileVersion != 0) return;
  if (std::optional<int64_t> version = DocumentVersionForSketchVersion(info.AppVersion)) {
    info.AppFileVersion = *version;
    return;
  }
  double number = 0;
  const char* end = info.AppVersion.data() + info.AppVersion.size();
  auto [at, ec] = std::from_chars(info.AppVersion.data(), end, number);
  // The whole text must be a number: "45" gives 45 and passes, while for "45.1.2" the parse stops
  // after 45.1 and the version stays 0. The same happens from 46 on, where the build number is not
  // used as a document version.
  if (ec == std::errc() && at == end && number < 46) info.AppFileVersion = info.AppBuildNumber;
}

base::Result<std::string> VarnelFileReader::UserPrefsPath() const {
  // The id comes from the stored document: it may name a file in that folder
  // and nothing else.
  if (!IsSafeSegment(File->Info.ID)) {
    return std::unexpected(
        base::Errorf("the file id {} cannot name a user preference file", base::Quote(File->Info.ID)));
  }
  // For the id "L" this is "UserPreferences/L.json" below StorePath.
  return (fs::path(StorePath) / "UserPreferences" / (File->Info.ID + ".json")).string();
}

base::Error VarnelFileReader::ReadVarnelUserPrefs() {
  ASSIGN_OR_RETURN(std::string path, UserPrefsPath());
  std::error_code ec;
  // Having no preferences is normal and gives an empty map. Other trouble with the path is left to
  // the read below, which reports it.
  if (fs::status(path, ec).type() == fs::file_type::not_found) {
    File->UserPrefs = json::Map();
    return {};
  }
  ASSIGN_OR_RETURN(json::Map prefs, DecodeMap(base::ReadFile(path)));
  for (const json::Map::Entry& e : prefs) File->UserPrefs.Set(e.key, e.value);
  return {};
}

base::Error VarnelFileReader::ReadVarnelData() {
  // A failed listing ends the read, unlike a failure of one object in the loop.
  ASSIGN_OR_RETURN(std::vector<std::string> names, source_->EntriesAtPath("data"));
  for (const std::string& name : names) {
    const std::string folder = "data/" + name;
    auto object = ReadVarnelObject(folder);
    if (!object) {
      DataError(base::Wrap(object.error(), "failed reading object - " + folder));
      continue;
    }
    // Just the object that has a folder of its own is entered in Data here; the layers nested in
    // it are found through the tables that indexing fills.
    Enter(File->Data, *object);
  }
  return {};
}

// Needs both "data" and "meta" in the folder. Each failure is wrapped with the step it came from,
// and the caller adds the folder's name.
base::Result<ObjectPtr> VarnelFileReader::ReadVarnelObject(std::string_view folder) {
  const std::string at(folder);
  auto data = DecodeMap(source_->ReadBytes(at + "/data"));
  if (!data) return std::unexpected(base::Wrap(data.error(), "failed reading data"));
  auto object = std::make_shared<Object>();
  object->Data = *data;
  auto bytes = source_->ReadBytes(at + "/meta");
  auto meta = bytes ? varnelv2::DecodeObjectMeta(*bytes) : std::unexpected(bytes.error());
  if (!meta) return std::unexpected(base::Wrap(meta.error(), "failed reading meta"));
  object->Meta = std::move(*meta);
  RETURN_IF_ERROR(base::Wrap(ReadVarnelLayer(object), "failed reading layer"));
  return object;
}

// Changes the object's data in place and hands each inline image it takes out to AddLegacyImage,
// so the picture moves to the resources and a reference stays in the layer.
base::Error VarnelFileReader::ReadLegacyVarnelLayer(const ObjectPtr& object) {
  return files::sketch::ProcessLegacyObject(
      *object->Data, [this](std::string name, std::string bytes) { return AddLegacyImage(std::move(name), std::move(bytes)); });
}

base::Error VarnelFileReader::AddLegacyImage(std::string name, std::string bytes) {
  // Several layer readers may convert objects at once and meet here. An image used in many places
  // has one name, so storing it again just replaces the entry.
  std::lock_guard lock(resources_mu_);
  File->Resources.insert_or_assign(name, Resource{name, std::move(bytes)});
  return {};
}

base::Error VarnelFileReader::ReadVarnelLayer(const ObjectPtr& object) {
  const json::Map& data = *object->Data;
  // Has to come before the "_class" check, because older objects may carry nothing but "$class"
  // and would be refused. An object below version 2 is converted even in a container that is not
  // legacy.
  if (legacy_file_ || object->Meta.Version < 2) RETURN_IF_ERROR(ReadLegacyVarnelLayer(object));
  // Stored data may break the shapes below; such an object is refused, not
  // half read.
  const std::string* class_member = TextMember(data, "_class");
  if (class_member == nullptr) return base::Error::New("the layer has no text \"_class\"");
  const std::string cls = *class_member;  // the data changes below
  // Refused before it is indexed, so a master without its symbol id does not get into the symbol
  // tables.
  if (cls == "symbolMaster" && TextMember(data, "symbolID") == nullptr) {
    return base::Error::New("the symbol master has no text \"symbolID\"");
  }
  const std::string& id = object->Meta.ID;
  // Preferences are keyed by layer id and member, so layer "A" looks for
  // "A.layerListExpandedType". A null preference leaves the stored value alone.
  if (const json::Value* pref = File->UserPrefs.Find(id + "." + std::string(kLayerListKey));
      pref != nullptr && !pref->IsNull()) {
    data.Set(kLayerListKey, *pref);
  }
  // Children are created with an unknown type and get theirs here. This must precede indexing,
  // which looks at the type to keep pages out of Layers.
  SetType(object->Meta, cls);
  // Needed only when single layers are asked for; a full read finds the symbol masters by listing
  // the data folder.
  if (async_reader_ != nullptr) ReadLayerDependencies(data);
  // The parent is indexed before its children, so without an async reader the Processor sees it
  // first, while its ChildIDs are still empty.
  IndexDataObjectAsync(object);

  // A foreign symbol keeps its layers inside its "symbolMaster". If that or the list is missing,
  // the object counts as a layer without children, not as an error.
  const json::Map* container = cls == "MSImmutableForeignSymbol" ? MapMember(data, "symbolMaster") : &data;
  if (container == nullptr) return {};
  const json::Value* layers = container->Find("layers");
  if (layers == nullptr || !layers->IsList()) return {};
  const json::List children = layers->AsList();
  json::List rebuilt;
  rebuilt.Reserve(children.Size());
  for (const json::Value& element : children) {
    const json::Map* child_data = element.IfMap();
    if (child_data == nullptr) return base::Error::New("an element of \"layers\" is not an object");
    // A skipped entry gets no object and no place in ChildIDs, and is missing from the rebuilt
    // list.
    if (IsInvalidLayer(*child_data)) continue;
    ObjectPtr child = NewObjectWithType(*child_data, kUnknownType);
    child->ParentID = id;
    object->ChildIDs.push_back(child->Meta.ID);
    // Children have no meta of their own. With the parent's version they take the same decision
    // about conversion when they are read below.
    child->Meta.Version = object->Meta.Version;
    // A failure deep in the tree travels up and fails the whole stored object.
    RETURN_IF_ERROR(ReadVarnelLayer(child));
    rebuilt.Append(*child_data);
  }
  // Replaces the list once all children have been read, so a failed child leaves the stored list
  // as it was.
  container->Set("layers", std::move(rebuilt));
  return {};
}

// Only symbol instances depend on other objects: on their own master, and on any master that an
// override puts in place of a nested one.
void VarnelFileReader::ReadLayerDependencies(const json::Map& data) {
  const std::string* cls = TextMember(data, "_class");
  if (cls == nullptr || *cls != "symbolInstance") return;
  if (const std::string* symbol_id = TextMember(data, "symbolID")) async_reader_->ReadLayer(*symbol_id);
  const json::Value* overrides = data.Find("overrideValues");
  if (overrides == nullptr || !overrides->IsList()) return;
  for (const json::Value& element : overrides->AsList()) {
    const json::Map* override_value = element.IfMap();
    if (override_value == nullptr) continue;
    const std::string* name = TextMember(*override_value, "overrideName");
    // An override named "I_symbolID", for example, holds a symbol id as its value. Overrides of
    // other members, such as texts, name no layer to read.
    if (name == nullptr || !name->ends_with("symbolID")) continue;
    if (const std::string* value = TextMember(*override_value, "value")) async_reader_->ReadLayer(*value);
  }
}

// The tables of File are filled without a lock, so layers read by several tasks are handed to the
// async reader instead of being entered directly.
void VarnelFileReader::IndexDataObjectAsync(const ObjectPtr& object) {
  if (async_reader_ != nullptr) {
    async_reader_->DeferIndexing(object);
  } else {
    IndexDataObject(object);
  }
}

void VarnelFileReader::IndexDataObject(const ObjectPtr& object) {
  sketch::File& file = *File;
  Enter(file.Objects, object);
  // Objects takes everything, Layers everything but pages, and the class then picks a further
  // table. An object of another class stays in these two.
  if (object->Meta.Type != "page") Enter(file.Layers, object);
  const std::string* cls = TextMember(*object->Data, "_class");
  const std::string_view kind = cls == nullptr ? std::string_view() : std::string_view(*cls);
  if (kind == "page") {
    Enter(file.Pages, object);
  } else if (kind == "bitmap") {
    Enter(file.ImageInstances, object);
  } else if (kind == "artboard") {
    Enter(file.Artboards, object);
  } else if (kind == "symbolInstance") {
    Enter(file.SymbolInstances, object);
  } else if (kind == "symbolMaster" || kind == "MSImmutableForeignSymbol") {
    Enter(file.Symbols, object);
    // Whether a symbol is foreign is told by the link in its meta and not by its class. Such a
    // symbol is in Symbols and in ForeignSymbols.
    if (const json::Map* link = MapMember(object->Meta.Meta, "foreignSymbol")) {
      Enter(file.ForeignSymbols, object);
      if (const std::string* original = TextMember(*link, "originalSymbolId")) {
        const std::string* library = TextMember(*link, "libraryId");
        // Entered under two keys: for library "K", original "S" and symbol "M", both "K/S" and "S"
        // lead to "M". If two libraries have the same original id, the short key keeps the one
        // indexed last.
        file.OriginalSymbolIDToSymbolID.insert_or_assign((library ? *library : std::string()) + "/" + *original,
                                                         object->Meta.ID);
        file.OriginalSymbolIDToSymbolID.insert_or_assign(*original, object->Meta.ID);
      }
    }
  }
  // Called last, so the Processor can already find the object in the tables.
  if (Processor) Processor->ProcessObject(object);
}

// Sorts by the type in the meta and not by the class in the data. An object of a type not named
// here is still found in Objects.
void VarnelFileReader::IndexSharedObject(const ObjectPtr& object) {
  sketch::File& file = *File;
  Enter(file.Objects, object);
  const std::string& type = object->Meta.Type;
  const json::Map& meta = object->Meta.Meta;
  if (type == "font") {
    Enter(file.SharedFonts, object);
  } else if (type == "image") {
    Enter(file.SharedImages, object);
  } else if (type == "gradient") {
    Enter(file.SharedGradients, object);
  } else if (type == "symbol") {
    Enter(file.SharedSymbols, object);
  } else if (type == "assistant") {
    Enter(file.SharedAssistants, object);
  } else if (type == "assistants-settings") {
    Enter(file.SharedAssistantsSettings, object);
  } else if (type == "swatch") {
    // A link to a library in the meta sends the object to the foreign table and keeps it out of
    // the shared one; styles are treated alike below.
    Enter(MapMember(meta, "foreignSwatch") ? file.ForeignSwatches : file.SharedSwatches, object);
  } else if (type == "text-style") {
    Enter(MapMember(meta, "foreignTextStyle") ? file.ForeignTextStyles : file.SharedTextStyles, object);
  } else if (type == "layer-style") {
    Enter(MapMember(meta, "foreignLayerStyle") ? file.ForeignLayerStyles : file.SharedLayerStyles, object);
  }
  if (Processor) Processor->ProcessObject(object);
}

base::Error VarnelFileReader::ReadVarnelSharedData() {
  for (std::string_view folder : kSharedFolders) {
    ASSIGN_OR_RETURN(bool exists, source_->PathExists(folder));
    // A document need not have each of the shared folders, so a missing one is passed over. A
    // failed check, however, ends the read.
    if (!exists) continue;
    ASSIGN_OR_RETURN(std::vector<std::string> entries, source_->EntriesAtPath(folder));
    for (const std::string& entry : entries) {
      const std::string path = std::string(folder) + "/" + entry;
      // The meta is read before the data because its type decides how the data is to be decoded.
      auto bytes = source_->ReadBytes(path + "/meta");
      auto meta = bytes ? varnelv2::DecodeObjectMeta(*bytes) : std::unexpected(bytes.error());
      if (!meta) {
        DataError(base::Wrap(meta.error(), "failed reading object meta - " + path));
        continue;
      }
      auto object = std::make_shared<Object>();
      object->Meta = std::move(*meta);
      // Colours are a bare list without an object around it. They go straight to SharedColors and
      // are not indexed, and a later colours entry replaces an earlier one.
      if (object->Meta.Type == "colors") {
        auto colors = DecodeJSON(source_->ReadBytes(path + "/data"));
        if (colors && !colors->IsList()) {
          colors = std::unexpected(base::Error::New("the JSON value is not a list"));
        }
        if (!colors) {
          DataError(base::Wrap(colors.error(), "failed reading shared colors - " + path));
          continue;
        }
        File->SharedColors = colors->AsList();
        files::sketch::NormalizeLegacyClassNames(*colors);
        continue;
      }
      // The data of an assistant is kept as raw bytes and not decoded, so it is not required to be
      // JSON.
      if (object->Meta.Type == "assistant") {
        auto raw = source_->ReadBytes(path + "/data");
        if (!raw) {
          DataError(base::Wrap(raw.error(), "failed reading object data - " + path));
          continue;
        }
        object->SetRawBytes(std::move(*raw));
        IndexSharedObject(object);
        continue;
      }
      auto data = DecodeMap(source_->ReadBytes(path + "/data"));
      if (!data) {
        DataError(base::Wrap(data.error(), "failed reading object data - " + path));
        continue;
      }
      // The same condition as for layers. The steps are called one by one here, so that each
      // failure gets its own message.
      if (legacy_file_ || object->Meta.Version < 2) {
        files::sketch::NormalizeLegacyClassNames(*data);
        if (base::Error err = files::sketch::ExtractLegacyImageRefs(*data, [this](std::string name, std::string b) {
              return AddLegacyImage(std::move(name), std::move(b));
            })) {
          DataError(base::Wrap(std::move(err), "failed extracting legacy image refs - " + path));
          continue;
        }
        if (base::Error err = files::sketch::NormalizeLegacyTextAttributes(*data)) {
          DataError(base::Wrap(std::move(err), "failed extracting legacy text attributes - " + path));
          continue;
        }
      }
      // Set after the conversion has succeeded, so an object that failed above is neither filled
      // nor indexed.
      object->Data = *data;
      IndexSharedObject(object);
    }
  }
  return {};
}

base::Error VarnelFileReader::ReadVarnelManifest() {
  ASSIGN_OR_RETURN(std::string bytes, source_->ReadBytes("manifest"));
  RETURN_IF_ERROR(varnelv2::DecodeManifestInto(bytes, File->Manifest));
  sketch::File& file = *File;
  for (const varnelv2::PageRef& page_ref : file.Manifest.PageRefs) {
    auto page = file.Pages.find(page_ref.ID);
    // A page without an object is passed over. This is also the case when ReadPageLayerWithSymbols
    // reads the manifest before any layer data.
    if (page == file.Pages.end()) continue;
    std::unordered_set<std::string_view> met;
    for (const varnelv2::ItemRef& layer : page_ref.Items) {
      // A layer listed twice on a page becomes a child once, and foreign symbols do not become
      // children of a page. The set holds views into the manifest, which does not change during
      // the loop.
      if (!met.insert(layer.ID).second || file.ForeignSymbols.contains(layer.ID)) continue;
      // The id is noted even when the layer's object could not be read, so look it up in Objects
      // before using it. The parent is set just for those found.
      page->second->ChildIDs.push_back(layer.ID);
      if (auto object = file.Objects.find(layer.ID); object != file.Objects.end()) {
        object->second->ParentID = page_ref.ID;
      }
    }
  }
  if (const std::optional<varnelv2::SharedRefs>& shared = file.Manifest.SharedRefs) {
    // A list of pointers, so that the vectors of references are not copied.
    for (const auto* refs : {&shared->GradientRefs, &shared->ImageRefs, &shared->LayerStyleRefs,
                             &shared->TextStyleRefs, &shared->SwatchRefs}) {
      for (const SharedRef& ref : *refs) file.SharedIndex.insert_or_assign(ref.ID, ref);
    }
  }
  // Entered last, so a symbol wins over another shared reference with the same id.
  for (const SharedRef& ref : file.Manifest.SymbolRefs) file.SharedIndex.insert_or_assign(ref.ID, ref);
  return {};
}

base::Error VarnelFileReader::ReadVarnelResources() {
  auto exists = source_->PathExists("resources");
  if (!exists) return base::Wrap(exists.error(), "failed to check if path exists");
  // A document without resource files need not have the folder.
  if (!*exists) return {};
  auto names = source_->EntriesAtPath("resources");
  if (!names) return base::Wrap(names.error(), "failed to get entries at path");
  for (const std::string& name : *names) {
    auto bytes = source_->ReadBytes("resources/" + name);
    if (!bytes) {
      DataError(base::Wrap(bytes.error(), "failed to read resource - " + name));
      continue;
    }
    // Resources are read last in a full read, so a file here replaces an inline image of the same
    // name taken from an older object.
    File->Resources.insert_or_assign(name, Resource{name, std::move(*bytes)});
  }
  return {};
}

// Each error is both logged and kept, so callers can check DataErrors after a read that succeeded.
// No lock is taken, and the callers here are the steps that run one after another.
void VarnelFileReader::DataError(base::Error err) {
  foundation::logger::Default()->Error(err.Message());
  DataErrors.push_back(std::move(err));
}

}  // namespace zub::file::sketch
