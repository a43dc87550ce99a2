#include "files/sketch/reader.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/text.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/package/invalid.h"
#include "files/sketch/v2/processor.h"
#include "files/sketch/constants.h"
#include "files/sketch/identity.h"
#include "files/sketch/internal/members.h"
#include "files/sketch/metadata.h"
#include "files/sketch/package.h"
#include "files/varnel/internal/digest.h"
#include "files/varnel/internal/user_prefs.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/metadata.h"
#include "files/varnel/varnelv2/model.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"

namespace files::sketch {

namespace json = base::json;
using internal::ForEachObject;
using internal::ListAt;
using internal::MapAt;
using internal::TextAt;
using internal::TextOrEmpty;

namespace {

// The base name of the path less its extension, which runs from the base
// name's last "." to its end: Logo.final.sketch gives Logo.final.
std::string NameOfPath(const std::filesystem::path& path) {
  const std::string base = path.filename().string();
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

template <class Item>
void SortByID(std::vector<std::shared_ptr<Item>>& items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->ID() < b->ID(); });
}

// A page read, whole or as its record.
struct PageRead {
  std::shared_ptr<fileapi::Page> page;
  varnel::varnelv2::WrittenPage written;
  std::string ID() const { return page ? page->ID() : written.ID(); }
};

template <class Item>
json::List IDList(const std::vector<std::shared_ptr<Item>>& items) {
  json::List list;
  for (const auto& item : items) list.Append(json::Map{{"id", item->ID()}});
  return list;
}

}  // namespace

Reader::Reader(std::filesystem::path path, std::shared_ptr<fileapi::File> file,
               std::shared_ptr<fileapi::Serializer> serializer)
    : path_(std::move(path)), file_(std::move(file)), serializer_(std::move(serializer)) {}

Reader::~Reader() = default;

std::shared_ptr<fileapi::Reader> Reader::WithRefHelper(std::shared_ptr<fileapi::RefHelper>) {
  return shared_from_this();
}

std::shared_ptr<fileapi::Reader> Reader::WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) {
  serializer_ = std::move(serializer);
  return shared_from_this();
}

std::shared_ptr<Reader> Reader::HoldingBytes() {
  holding_bytes_ = true;
  return shared_from_this();
}

std::shared_ptr<Reader> Reader::WritingOutTo(fileapi::Object::EntrySink sink) {
  write_out_ = std::move(sink);
  return shared_from_this();
}

base::Result<std::shared_ptr<fileapi::File>> Reader::Read(const base::Context& ctx) {
  // The context serves the span only: once started, the read runs to its end.
  const std::shared_ptr<foundation::tracing::Span> span =
      foundation::tracing::StartLoggedSpan(ctx, "files.sketch.Read").first;

  // Attributes that cannot be read or hold no valid record are passed over:
  // document.json's copy of the record serves then.
  base::Result<std::shared_ptr<fileapi::Metadata>> attributes = varnelv2::ReadMetadataFromXattrs(path_);
  if (attributes && *attributes != nullptr && (*attributes)->Valid()) file_->SetMetadata(*attributes);

  file_->SetType(kDocumentType).SetName(NameOfPath(path_)).SetSerializer(serializer_);
  if (write_out_ && dynamic_cast<varnel::internal::SpooledUserPrefsHolder*>(file_.get()) != nullptr) {
    prefs_spool_ = std::make_shared<varnel::internal::UserPrefsSpool>();
  }
  base::Error err = VisitPackage(
      path_, [this](PackageEntry& entry) { return ReadEntry(entry); },
      write_out_ ? EntryDecoding::kOnVisit : EntryDecoding::kAhead);
  if (!err) {
    // Page order is applied at the end, so that document.json may stand
    // anywhere in the archive. Pages it does not list are left out; of two
    // pages with one id, the one read last. The pages are sorted by id
    // rather than put in a map, which a large document's would fill. A
    // listed page whose entry holds a page of another id fails the read: the
    // document would go on without it.
    std::vector<PageRead> by_id;
    by_id.reserve(pages_.size());
    size_t whole = 0;
    for (varnel::varnelv2::WrittenPage& written : pages_) {
      by_id.push_back(written.Empty() ? PageRead{.page = std::move(whole_pages_[whole++]), .written = {}}
                                      : PageRead{.page = nullptr, .written = std::move(written)});
    }
    std::vector<varnel::varnelv2::WrittenPage>().swap(pages_);
    std::vector<std::shared_ptr<fileapi::Page>>().swap(whole_pages_);
    // Stable: the last read of an id ends the run of that id.
    std::stable_sort(by_id.begin(), by_id.end(), [](const PageRead& a, const PageRead& b) { return a.ID() < b.ID(); });
    // The page of each id listed, if any, by its place in by_id.
    constexpr size_t kNone = static_cast<size_t>(-1);
    std::vector<size_t> listed(page_order_.Size(), kNone);
    for (size_t at = 0; at < page_order_.Size(); ++at) {
      const std::string id = page_order_.At(at);
      auto after = std::upper_bound(by_id.begin(), by_id.end(), id,
                                    [](std::string_view key, const PageRead& page) { return key < page.ID(); });
      if (after != by_id.begin() && std::prev(after)->ID() == id) {
        listed[at] = std::prev(after) - by_id.begin();
        continue;
      }
      auto misnamed = std::find_if(misnamed_pages_.begin(), misnamed_pages_.end(),
                                   [&](const auto& entry_and_held) { return entry_and_held.first == id; });
      if (misnamed != misnamed_pages_.end()) {
        err = package::AtEntry("pages/" + id + ".json",
                               base::Errorf("the entry holds page {}, not the page {} that document.json lists",
                                            base::Quote(misnamed->second), base::Quote(id)));
        break;
      }
    }
    page_order_ = {};
    if (!err) {
      // A record goes to the document at the last listing of its id, copied
      // for those before.
      std::vector<bool> listed_later(by_id.size()), copy(listed.size());
      for (size_t at = listed.size(); at-- > 0;) {
        if (listed[at] == kNone) continue;
        copy[at] = listed_later[listed[at]];
        listed_later[listed[at]] = true;
      }
      for (size_t at = 0; at < listed.size(); ++at) {
        if (listed[at] == kNone) continue;
        PageRead& read = by_id[listed[at]];
        if (read.page) {
          file_->AddPage(read.page);
        } else if (copy[at]) {
          varnel::varnelv2::AddWrittenPage(*file_, read.written);
        } else {
          varnel::varnelv2::AddWrittenPage(*file_, std::move(read.written));
        }
      }
      AddLibraryPages();
      KeepPackage();
      AddUserPrefsToFile();
    }
  }
  span->Finish();
  // A failed read gives back nothing, and keeps nothing of what it filled.
  std::shared_ptr<fileapi::File> file = std::move(file_);
  // Nor does a read that succeeded: the reader may be kept while its
  // document is written.
  std::vector<varnel::varnelv2::WrittenPage>().swap(pages_);
  std::vector<std::shared_ptr<fileapi::Page>>().swap(whole_pages_);
  page_order_ = {};
  misnamed_pages_.clear();
  libraries_.clear();
  user_prefs_.clear();
  prefs_spool_.reset();
  package_meta_ = json::Map();
  package_files_ = json::Map();
  if (err) return std::unexpected(err);
  return file;
}

base::Error Reader::ReadEntry(PackageEntry& entry) {
  using Kind = PackageEntry::Kind;
  switch (entry.kind) {
    case Kind::kDocument: ReadDocument(entry.object); break;
    case Kind::kMeta: ReadMeta(entry.object); break;
    case Kind::kUser: ReadUser(entry.object); break;
    case Kind::kPage: ReadPage(entry.object); break;
    case Kind::kAssistants: ReadAssistants(entry.object); break;
    case Kind::kResource: ReadResource(entry); break;
    case Kind::kOther: ReadPackageFile(entry); break;
  }
  if (std::string_view named = entry.name;
      entry.kind == Kind::kPage && named.starts_with("pages/") && named.ends_with(".json")) {
    named = named.substr(6, named.size() - 6 - 5);
    const std::string& held = whole_pages_.back()->ID();
    if (held != named) misnamed_pages_.emplace_back(named, held);
  }
  // Nothing changes an object's data once its entry is read. Objects written
  // out are encoded into the sink as they go; others keep their bytes.
  if (holding_bytes_ && !write_out_ && serializer_ && !unsafe_id_) {
    for (const std::shared_ptr<fileapi::Object>& object : entry_objects_) object->ReleaseData(*serializer_);
  }
  base::Error written;
  if (write_out_ && serializer_ && !unsafe_id_) {
    for (const std::shared_ptr<fileapi::Object>& object : entry_objects_) {
      if (base::Result<std::string> path = object->WriteOutData(write_out_, *serializer_); !path) {
        written = path.error();
        break;
      }
    }
    if (auto* own = dynamic_cast<varnel::varnelv2::Resource*>(entry_resource_.get()); own != nullptr && !written) {
      if (base::Result<std::string> path = own->WriteOutData(write_out_); !path) written = path.error();
    }
  }
  if (write_out_ && entry.kind == Kind::kPage && !written && !unsafe_id_) KeepPage();
  page_items_.clear();
  entry_objects_.clear();
  entry_resource_.reset();
  if (unsafe_id_) return base::Wrap(unsafe_id_, EntryContext(entry.kind));
  return base::Wrap(std::move(written), EntryContext(entry.kind));
}

void Reader::KeepPage() {
  fileapi::Page& page = *whole_pages_.back();
  std::vector<varnel::varnelv2::WrittenItem> records;
  records.reserve(page_items_.size());
  for (const std::shared_ptr<fileapi::PageItem>& item : page_items_) {
    std::optional<varnel::varnelv2::WrittenItem> record = varnel::varnelv2::WrittenItemOf(*item);
    if (!record) {
      // One not written out: every item goes whole, in order.
      for (std::shared_ptr<fileapi::PageItem>& whole : page_items_) page.AddItem(std::move(whole));
      return;
    }
    records.push_back(std::move(*record));
  }
  if (std::optional<varnel::varnelv2::WrittenPage> written = varnel::varnelv2::WrittenPageOf(page, records)) {
    pages_.back() = std::move(*written);
    whole_pages_.pop_back();
    return;
  }
  varnel::varnelv2::PutWrittenItems(page, varnel::varnelv2::WrittenItems(records));
}

void Reader::AddUserPref(std::string key, const json::Value& value) {
  if (prefs_spool_) {
    prefs_spool_->Add(key, value);
  } else {
    user_prefs_.emplace_back(std::move(key), value);
  }
}

void Reader::AddUserPrefsToFile() {
  if (prefs_spool_) {
    dynamic_cast<varnel::internal::SpooledUserPrefsHolder&>(*file_).SetSpooledUserPrefs(std::move(prefs_spool_));
    return;
  }
  // Stable, so that of two values for one key the later still wins.
  std::stable_sort(user_prefs_.begin(), user_prefs_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, value] : user_prefs_) file_->AddUserPref(key, std::move(value));
  user_prefs_.clear();
}

void Reader::CheckID(std::string_view what, std::string_view id) {
  if (unsafe_id_ || IsSafeSegment(id)) return;
  unsafe_id_ = base::Wrapf(ErrUnsafeName, "{} {}", what, base::Quote(id));
}

void Reader::ReadDocument(const json::Map& document) {
  const std::string id = IDForObj(document);
  CheckID("document id", id);
  file_->SetID(id);
  if (const json::Value* color_space = document.Find("colorSpace")) {
    std::shared_ptr<fileapi::SharedItem> item = file_->NewSharedItem();
    item->SetID("file-data").SetType("file-data").SetName("File Data").SetData(json::Map{{"colorSpace", *color_space}});
    file_->AddSharedItem(item);
  }
  ReadLibraryData(document);
  ReadSharedData(document);

  if (const json::List* pages = ListAt(document, {"pages"})) {
    const auto page_id = [](const json::Value& element) {
      const json::Value* ref_value = element.Find("_ref");
      const std::string* ref = ref_value == nullptr ? nullptr : ref_value->IfText();
      std::string_view id = ref == nullptr ? std::string_view() : std::string_view(*ref);
      if (id.starts_with("pages/")) id.remove_prefix(6);
      return id;
    };
    size_t held_size = 0;
    for (const json::Value& element : *pages) held_size += varnel::internal::PackedIDs::HeldSize(page_id(element));
    page_order_.Reserve(pages->Size(), held_size);
    // The list of pages read, too, when document.json comes before them: a
    // large document's would otherwise grow to up to twice their count.
    pages_.reserve(pages->Size());
    if (!write_out_) whole_pages_.reserve(pages->Size());
    for (const json::Value& element : *pages) page_order_.Append(page_id(element));
  }

  if (file_->Metadata() == nullptr) {
    if (std::optional<json::Map> record = MetadataInDocument(document)) {
      file_->SetMetadata(varnelv2::Wrap(varnelv2::NewMetadataFromMap(*record)));
    }
  }
  // View state travels as user preferences; "userInfo" goes whole, the
  // plug-in's record included.
  for (std::string_view key : kDocumentUserPrefKeys) {
    if (const json::Value* value = document.Find(key)) {
      AddUserPref(std::string(key), *value);
      document.Erase(key);
    }
  }
}

Library& Reader::LibraryPageForObject(const json::Map& obj) {
  const std::string id = TextOrEmpty(obj, {"libraryID"});
  auto it = libraries_.find(id);
  if (it == libraries_.end()) {
    CheckID("library id", id);
    it = libraries_.emplace(id, Library{id, TextOrEmpty(obj, {"sourceLibraryName"}), {}, {}, {}, {}}).first;
  }
  return it->second;
}

void Reader::ReadLibraryData(const json::Map& document) {
  const auto add_style = [&](std::string_view type, auto member) {
    return [this, type, member](const json::Map& obj) {
      std::shared_ptr<fileapi::SharedItem> item = NewSharedItemOfType(obj, type);
      (LibraryPageForObject(obj).*member).push_back(item);
      file_->AddSharedItem(item);
    };
  };
  ForEachObject(document, {"foreignLayerStyles"}, add_style("layer-style", &Library::layer_styles));
  ForEachObject(document, {"foreignTextStyles"}, add_style("text-style", &Library::text_styles));
  ForEachObject(document, {"foreignSymbols"}, [this](const json::Map& obj) {
    std::shared_ptr<fileapi::PageItem> item = NewPageItemOfType(obj, "symbol");
    LibraryPageForObject(obj).symbols.push_back(item);
    if (const json::Value* master = obj.Find("symbolMaster"); master != nullptr && master->IsMap()) {
      SortOverrideProperties(*master);
    }
    if (const json::Value* original = obj.Find("originalMaster")) {
      SortOverrideProperties(*original);
      if (const json::List* layers = ListAt(obj, {"originalMaster", "layers"})) SortNestedOverrideProperties(*layers);
    }
    const std::string owner = item->ID();
    ForEachObject(obj, {"symbolMaster", "layers"}, [&](const json::Map& layer) { ReadLayer(layer, owner); });
  });
  ForEachObject(document, {"foreignSwatches"}, add_style("swatch", &Library::swatches));
}

void Reader::ReadSharedData(const json::Map& document) {
  if (const json::Map* assets = MapAt(document, {"assets"})) {
    // The asset lists when they hold anything, else the plain lists: written
    // packages carry empty asset lists beside colours and gradients of the
    // older, plain kind, which must not be lost the next time round.
    const auto assets_or_plain = [&](std::string_view with_assets, std::string_view plain) {
      const json::List* list = ListAt(*assets, {with_assets});
      return list != nullptr && !list->Empty() ? with_assets : plain;
    };
    const json::List* colors = ListAt(*assets, {assets_or_plain("colorAssets", "colors")});
    if (colors != nullptr && !colors->Empty()) {
      std::shared_ptr<fileapi::SharedItem> item = file_->NewSharedItem();
      item->SetID("colors").SetType("colors").SetName("colors").SetData(*colors);
      file_->AddSharedItem(item);
    }
    const auto add = [this](std::string_view type) {
      return [this, type](const json::Map& obj) { file_->AddSharedItem(NewSharedItemOfType(obj, type)); };
    };
    ForEachObject(*assets, {assets_or_plain("gradientAssets", "gradients")}, add("gradient"));
    ForEachObject(*assets, {"images"}, add("image"));
  }
  const auto add_style = [this](std::string_view type) {
    return [this, type](const json::Map& obj) {
      std::shared_ptr<fileapi::SharedItem> item = NewSharedItemOfType(obj, type);
      if (const json::Map* value = MapAt(obj, {"value"})) IndexStyleDependencies(*value, item->ID());
      file_->AddSharedItem(item);
    };
  };
  ForEachObject(document, {"layerStyles", "objects"}, add_style("layer-style"));
  ForEachObject(document, {"layerTextStyles", "objects"}, add_style("text-style"));
  ForEachObject(document, {"layerSymbols", "objects"}, [this](const json::Map& obj) {
    std::shared_ptr<fileapi::SharedItem> item = NewSharedItemOfType(obj, "symbol");
    const std::string owner = item->ID();
    ForEachObject(obj, {"layers"}, [&](const json::Map& layer) { ReadLayer(layer, owner); });
    file_->AddSharedItem(item);
  });
  ForEachObject(document, {"fontReferences"}, [this](const json::Map& obj) {
    // A font with its file embedded is stored under the file's name, which
    // stands in as its object id only when it has none of its own; a
    // reference to a font without data (one installed where the document
    // is used) is stored under its object id. Both keep their id.
    std::string file_id;
    if (const std::string* ref = TextAt(obj, {"fontData", "_ref"})) {
      file_id = ref->starts_with("fonts/") ? ref->substr(6) : *ref;
      const std::string* own = TextAt(obj, {"do_objectID"});
      if (own == nullptr || own->empty()) obj.Set("do_objectID", file_id);
    }
    std::shared_ptr<fileapi::SharedItem> item = NewSharedItemOfType(obj, "font");
    if (!file_id.empty()) {
      CheckID("shared item id", file_id);
      item->SetID(file_id);
    }
    if (const std::string* name = TextAt(obj, {"fontFileName"})) item->SetName(*name);
    file_->AddSharedItem(item);
  });
  ForEachObject(document, {"sharedSwatches", "objects"},
                [this](const json::Map& obj) { file_->AddSharedItem(NewSharedItemOfType(obj, "swatch")); });
}

void Reader::ReadMeta(const json::Map& meta) {
  // The versions go into the document's info and the page list is made from
  // the pages when the package is written; the rest (the build, the commit
  // and the save history of the application, what created the document, the
  // fonts in use) is kept as it is.
  package_meta_ = json::Map();
  for (const auto& [key, value] : meta) {
    if (key != "appVersion" && key != "version" && key != "compatibilityVersion" && key != "pagesAndArtboards") {
      package_meta_.Set(key, value);
    }
  }
  file_->SetAppVersion(TextOrEmpty(meta, {"appVersion"}));
  if (const json::Value* v = meta.Find("version"); v != nullptr && v->IsNumber()) {
    file_->SetAppFileVersion(base::FormatG(v->AsNumber()));
  }
  if (const json::Value* v = meta.Find("compatibilityVersion"); v != nullptr && v->IsNumber()) {
    file_->SetAppCompatFileVersion(base::FormatG(v->AsNumber()));
  }
}

void Reader::ReadUser(const json::Map& user) {
  for (const auto& [outer, value] : user) {
    const json::Map* record = value.IfMap();
    if (record == nullptr) continue;
    for (const auto& [inner, inner_value] : *record) AddUserPref(PrefKeyWithIdentifier(outer, inner), inner_value);
  }
}

void Reader::ReadAssistants(const json::Map& assistants) {
  if (const json::Map* dependencies = MapAt(assistants, {"dependencies"})) {
    for (const auto& [name, value] : *dependencies) {
      const std::string* text = value.IfText();
      if (text == nullptr) continue;
      std::shared_ptr<fileapi::SharedItem> item = file_->NewSharedItem();
      item->SetID(varnel::internal::SHA1Hex(name)).SetName(name).SetType("assistant").SetBytes(*text);
      file_->AddSharedItem(item);
    }
  }
  if (const json::Map* ignore = MapAt(assistants, {"ignore"})) {
    std::shared_ptr<fileapi::SharedItem> item = file_->NewSharedItem();
    item->SetID("assistants-settings")
        .SetName("Assistants Settings")
        .SetType("assistants-settings")
        .SetData(json::Map{{"ignore", *ignore}});
    file_->AddSharedItem(item);
  }
}

void Reader::ReadResource(PackageEntry& entry) {
  std::shared_ptr<fileapi::Resource> resource = file_->NewResource();
  resource->SetName(entry.resource.name).SetBytes(std::move(entry.resource.bytes));
  file_->AddResource(resource);
  entry_resource_ = resource;
}

// A file the model does not take apart (the preview Sketch drew, the text
// previews) is kept as a resource, under a name that no image of the package
// takes: the digest of its bytes and its own base name.
void Reader::ReadPackageFile(PackageEntry& entry) {
  const std::string_view path = entry.resource.name;
  const size_t slash = path.rfind('/');
  const std::string name = varnel::internal::SHA1Hex(entry.resource.bytes) + "-" +
                           std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  package_files_.Set(path, name);
  std::shared_ptr<fileapi::Resource> resource = file_->NewResource();
  resource->SetName(name).SetBytes(std::move(entry.resource.bytes));
  file_->AddResource(resource);
  entry_resource_ = resource;
}

void Reader::KeepPackage() {
  auto* info = dynamic_cast<varnel::varnelv2::InfoHolder*>(file_->Info().get());
  if (info == nullptr) return;
  json::Map package;
  if (!package_meta_.Empty()) package.Set("meta", package_meta_);
  if (!package_files_.Empty()) package.Set("files", package_files_);
  info->SetAppPackage(package);
}

void Reader::AddLibraryPages() {
  for (auto& [id, library] : libraries_) {
    SortByID(library.layer_styles);
    SortByID(library.symbols);
    SortByID(library.text_styles);
    SortByID(library.swatches);
    std::shared_ptr<fileapi::Page> page = file_->NewPage();
    page->SetID(library.id)
        .SetType("library")
        .SetName(library.name)
        .SetItems(library.symbols)
        .SetData(json::Map{{"text-style", IDList(library.text_styles)},
                           {"layer-style", IDList(library.layer_styles)},
                           {"swatch", IDList(library.swatches)}});
    file_->AddPage(page);
  }
}

std::shared_ptr<fileapi::PageItem> Reader::NewPageItem(const json::Map& obj) {
  return FillItem(file_->NewPageItem(), obj, "layer id");
}

std::shared_ptr<fileapi::PageItem> Reader::NewPageItemOfType(const json::Map& obj, std::string_view type) {
  std::shared_ptr<fileapi::PageItem> item = NewPageItem(obj);
  item->SetType(type);
  return item;
}

std::shared_ptr<fileapi::SharedItem> Reader::NewSharedItemOfType(const json::Map& obj, std::string_view type) {
  std::shared_ptr<fileapi::SharedItem> item = FillItem(file_->NewSharedItem(), obj, "shared item id");
  item->SetType(type);
  return item;
}

template <class Item>
std::shared_ptr<Item> Reader::FillItem(std::shared_ptr<Item> item, const json::Map& obj, std::string_view what) {
  // The id first: one that IDForObj makes is written into the object, and so
  // into the item's data.
  const std::string id = IDForObj(obj);
  CheckID(what, id);
  item->SetID(id).SetName(NameForObj(obj)).SetType(TypeForObj(obj)).SetMetaExtra(MetaExtraForObj(obj)).SetData(obj);
  entry_objects_.push_back(item);
  return item;
}

std::shared_ptr<fileapi::Reader> NewPathReader(const std::filesystem::path& path) {
  return std::make_shared<Reader>(path, varnel::varnelv2::NewFile(), std::make_shared<v2::SketchProcessor>());
}

std::shared_ptr<fileapi::Reader> NewStoringPathReader(const std::filesystem::path& path) {
  return std::make_shared<Reader>(path, varnel::varnelv2::NewFile(), std::make_shared<v2::SketchProcessor>())
      ->HoldingBytes();
}

std::shared_ptr<fileapi::Reader> NewWritingOutPathReader(const std::filesystem::path& path,
                                                         fileapi::Object::EntrySink sink) {
  return std::make_shared<Reader>(path, varnel::varnelv2::NewFile(), std::make_shared<v2::SketchProcessor>())
      ->HoldingBytes()
      ->WritingOutTo(std::move(sink));
}

}  // namespace files::sketch
