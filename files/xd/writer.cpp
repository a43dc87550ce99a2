// The XD package writer: the record, Write and the steps that write the
// mimetype, the XMP metadata, the interactions, the pasteboard, the artboards
// and the manifest.
#include "files/xd/writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "base/json/encode.h"
#include "base/text.h"
#include "files/serializer/json.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/references.h"
#include "files/xd/internal/writer.h"
#include "foundation/tracing/tracing.h"
#include "foundation/zip/writer.h"

namespace files::xd {

namespace json = base::json;
using internal::At;
using internal::ListAt;
using internal::MapAt;
using internal::NumberAt;
using internal::NumberOrZero;
using internal::SetAt;
using internal::TextAt;
using internal::TextOrEmpty;

namespace {

constexpr std::string_view kMimetype = "application/vnd.adobe.sparkler.project+dcxucf";
// Used by writeInteractions when neither a shared interaction nor the stored package gives a
// version that is non-empty text.
constexpr std::string_view kDefaultInteractionsVersion = "0.17";

// One XMP packet; the padding line before the trailer keeps room for edits
// in place, as XMP packets do.
constexpr std::string_view kMetadataTemplate =
    R"xmp(
<?xpacket begin=")xmp"
    "\xEF\xBB\xBF"
    R"xmp(" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Adobe XMP Core 5.6-c011 79.156380, 2014/06/19-23:40:37">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:xmp="http://ns.adobe.com/xap/1.0/"
    xmlns:dc="http://purl.org/dc/elements/1.1/"
    xmlns:xmpMM="http://ns.adobe.com/xap/1.0/mm/"
    xmlns:stEvt="http://ns.adobe.com/xap/1.0/sType/ResourceEvent#"
   xmp:CreatorTool="XD"
   xmp:CreateDate="{{ .CreatedAt }}"
   xmp:ModifyDate="{{ .ModifiedAt }}"
   xmp:MetadataDate="{{ .MetadataAt }}"
   dc:format="application/vnd.adobe.sparkler.project+dcx"
   xmpMM:DocumentID="{{ .DocumentID }}"
   xmpMM:OriginalDocumentID="{{ .DocumentID }}"
   xmpMM:InstanceID="{{ .DocumentID }}">
   <dc:title>
    <rdf:Alt>
     <rdf:li xml:lang="x-default">{{ .Title }}</rdf:li>
    </rdf:Alt>
   </dc:title>
   <xmpMM:History>
    <rdf:Seq>
     <rdf:li
      stEvt:action="created"
      stEvt:instanceID="{{ .DocumentID }}"
      stEvt:when="{{ .CreatedAt }}"
      stEvt:softwareAgent="XD"/>
     <rdf:li
      stEvt:action="saved"
      stEvt:instanceID="{{ .DocumentID }}"
      stEvt:when="{{ .ModifiedAt }}"
      stEvt:softwareAgent="XD"/>
    </rdf:Seq>
   </xmpMM:History>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
)xmp"
    "    \n"
    R"xmp(<?xpacket end="w"?>
)xmp";

std::string ArtworkEntry(std::string_view folder) {
  return "artwork/" + std::string(folder) + "/graphics/graphicContent.agc";
}

// The first element of the "children" list, or none when that is no
// non-empty list.
const json::Value* FirstChild(const json::Map& data) {
  // The pointer leads into the list held by `data`, so it must not be used after that list is
  // changed or gone.
  const json::List* children = ListAt(data, {"children"});
  return children == nullptr || children->Empty() ? nullptr : &(*children)[0];
}

// The map is const, yet the change reaches it: Set works through a const json::Map, and the writer
// relies on that throughout.
void Lock(const json::Map& object) { SetAt(object, {"meta", "ux"}, "locked", true); }

// The shape's own clip path and gradient references, noted as made in `root`.
void noteOwnReferences(std::vector<writer::NotedReference>& notes, const json::Map& shape, std::string_view root) {
  for (const internal::StyleReference& style : internal::StyleReferences(shape)) {
    // The root is copied because the notes stay in writtenRefs until checkReferences reads them,
    // when the caller's view may be gone.
    notes.push_back({style.type, style.ref->AsText(), std::string(root)});
  }
}

}  // namespace

// The values land in quoted attributes and in element text, so all five are escaped first. The
// field names must match the placeholders of the template. The document ID fills five places: the
// document, original and instance IDs and both history entries. The creation and modification
// dates each fill their own attribute and one history entry.
std::string fillMetadataTemplate(std::string_view title, std::string_view created_at, std::string_view modified_at,
                                 std::string_view metadata_at, std::string_view document_id) {
  const std::pair<std::string_view, std::string> fields[] = {
      {"Title", base::XMLEscape(title)},
      {"CreatedAt", base::XMLEscape(created_at)},
      {"ModifiedAt", base::XMLEscape(modified_at)},
      {"MetadataAt", base::XMLEscape(metadata_at)},
      {"DocumentID", base::XMLEscape(document_id)},
  };
  return base::FillTemplate(kMetadataTemplate, fields);
}

// For a document with a single date: it stands for creation, modification and metadata change
// alike, so both history entries carry it too.
std::string fillMetadataTemplate(std::string_view title, std::string_view created_at, std::string_view document_id) {
  return fillMetadataTemplate(title, created_at, created_at, created_at, document_id);
}

std::string metadataTimestamp() { return metadataTimestamp(std::time(nullptr)); }

// Seconds since 1970 as UTC text: 86400 gives "1970-01-02T00:00:00Z". tm_year counts from 1900 and
// tm_mon from 0, hence the additions. A four-digit year takes 20 characters, well within the
// buffer.
std::string metadataTimestamp(int64_t at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

defaultZipWriter::defaultZipWriter(std::unique_ptr<foundation::zip::Writer> zw) : zw_(std::move(zw)) {}

defaultZipWriter::~defaultZipWriter() = default;

// Just the name and the method are set; the other header fields stay as FileHeader makes them, so
// no time of writing is put in here. The entry is returned as a raw pointer, which writeToZip uses
// at once and does not free.
base::Result<base::Writer*> defaultZipWriter::CreateHeader(std::string_view name, uint16_t method) {
  foundation::zip::FileHeader fh;
  fh.Name = name;
  fh.Method = method;
  ASSIGN_OR_RETURN(foundation::zip::EntryWriter * entry, zw_->CreateEntry(std::move(fh)));
  return entry;
}

base::Error defaultZipWriter::Close() { return zw_->Close(); }

// An empty table takes the first extent as it is, so the origin is not drawn in by a zero start.
// After that each side moves outwards alone: {10, 10, 20, 20} widened by {-5, 12, 15, 40} is {-5,
// 10, 20, 40}.
void Widen(std::optional<extent>& table, const extent& other) {
  if (!table) {
    table = other;
    return;
  }
  table->x1 = std::min(table->x1, other.x1);
  table->y1 = std::min(table->y1, other.y1);
  table->x2 = std::max(table->x2, other.x2);
  table->y2 = std::max(table->y2, other.y2);
}

// Gives the file a JSON serializer at once, which WithSerializer can replace before Write. The
// stream is a plain pointer and is written to until the archive is closed, so it must outlive
// that. Nothing is opened at `path` here; writeManifest hands it on with the plugin metadata.
std::shared_ptr<fileapi::Writer> NewWriter(std::shared_ptr<fileapi::File> file, base::Writer* stream,
                                           const std::filesystem::path& path) {
  file->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  auto zw = std::make_unique<defaultZipWriter>(foundation::zip::NewWriter(stream));
  return std::make_shared<writer>(std::move(file), std::move(zw), path.string());
}

// The parameters have the members' names, so the moves must stay in the initializer list; in the
// body these names would mean the parameters. `zw` may be null, which Write and Close report as an
// error.
writer::writer(std::shared_ptr<fileapi::File> file, std::unique_ptr<zipWriter> zw, std::string path)
    : path(std::move(path)), file(std::move(file)), zw(std::move(zw)) {}

// The writer keeps the helper and the file gets it too, so the copy must come before the move.
// shared_from_this needs a writer owned by a shared_ptr, as NewWriter makes it.
std::shared_ptr<fileapi::Writer> writer::WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) {
  fileRefHelper = helper;
  file->SetRefHelper(std::move(helper));
  return shared_from_this();
}

std::shared_ptr<fileapi::Writer> writer::WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) {
  file->SetSerializer(std::move(serializer));
  return shared_from_this();
}

// A Write that succeeds has already closed the archive; one that failed in an earlier step leaves
// it open.
base::Error writer::Close() {
  if (zw == nullptr) return base::Error::New("error writing file - no zip writer set");
  return zw->Close();
}

// Runs the steps in the order of the package's entries and stops at the first failure. A writer
// serves one Write: the lists for the manifest are appended to along the way, and the archive is
// closed at the end.
base::Error writer::Write(const base::Context& ctx) {
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "files.xd.Write");
  foundation::tracing::FinishOnExit finish(span);
  if (zw == nullptr) return base::Error::New("error writing file - no zip writer set");
  // Checked before the first entry is created, so a file of another type puts nothing into the
  // archive.
  if (const std::string type = file->Type(); type != "xd") {
    return base::Error::New("tried to write " + type + " file as xd file");
  }
  // Must come before the metadata and the interactions, which take their stored dates, members and
  // version from fileData.
  loadFileData();
  RETURN_IF_ERROR(base::Wrap(writeMimetype(), "write mimetype"));
  RETURN_IF_ERROR(base::Wrap(writeMetadata(), "write metadata"));
  RETURN_IF_ERROR(base::Wrap(writeInteractions(), "write interactions"));
  RETURN_IF_ERROR(base::Wrap(writeData(), "write data"));
  // A zip's directory stands at its end and is written on closing, so a failure here is a failure
  // of the whole write.
  return zw->Close();
}

// Creates one entry and writes its content in a single call. The order of the calls is the order
// of the entries, and the two wraps tell a failed header from failed content.
base::Error writer::writeToZip(std::string_view name, uint16_t method, std::string_view bytes) {
  base::Result<base::Writer*> entry = zw->CreateHeader(name, method);
  if (!entry) return base::Wrap(entry.error(), "create zip header");
  base::Result<size_t> written = (*entry)->Write(base::AsBytes(bytes));
  if (!written) return base::Wrap(written.error(), "write data into zip");
  return {};
}

// The first entry, and stored rather than deflated, as UCF containers have it: the type can then
// be read near the start of the archive without unpacking.
base::Error writer::writeMimetype() {
  return base::Wrap(writeToZip("mimetype", foundation::zip::kStore, kMimetype), "write mimetype into zip");
}

// Starts from an empty map, so a document without the item is no error: the dates fall back to the
// current time, and the interactions to an empty object with the default version.
void writer::loadFileData() {
  fileData = json::Map();
  base::Result<std::shared_ptr<fileapi::Object>> object = file->Object("file-data");
  if (!object || *object == nullptr) return;
  // An unreadable item is reported where the manifest reads it.
  if (base::Result<json::Map> data = (*object)->DataAsMap()) fileData = *data;
}

// The dates of the package the document was read from, so that a write of
// one document gives the same bytes; a document that has none (a new one)
// is stamped with the current time.
base::Error writer::writeMetadata() {
  const std::string now = metadataTimestamp();
  // A stored date that is empty or no text counts as missing.
  auto date = [&](std::string_view property, const std::string& fallback) {
    const std::string* stored = TextAt(fileData, {"xmp", property});
    return stored != nullptr && !stored->empty() ? *stored : fallback;
  };
  // Each date falls back to the one before it. With just a creation date of 2020-01-01T00:00:00Z
  // stored, the modification and metadata dates are that too, and the current time is not used.
  const std::string created = date("xmp:CreateDate", now);
  const std::string modified = date("xmp:ModifyDate", created);
  const std::string xmp =
      fillMetadataTemplate(file->Name(), created, modified, date("xmp:MetadataDate", modified), file->ID());
  // Stored uncompressed, so that the packet's markers can be found by scanning the raw bytes.
  return base::Wrap(writeToZip("META-INF/metadata.xml", foundation::zip::kStore, xmp), "write metadata into zip");
}

// Joins the shared interactions into one object, then fills in what the package had beside them.
// The order matters: the stored members are applied second and, apart from the version, do not
// replace what the shared items gave.
base::Error writer::writeInteractions() {
  ASSIGN_OR_RETURN(fileapi::SharedItems shared, file->Shared());
  json::Map result;
  json::Map merged;
  if (auto it = shared.find("interaction"); it != shared.end()) {
    for (const std::shared_ptr<fileapi::SharedItem>& item : it->second) {
      base::Result<std::shared_ptr<fileapi::ObjectMeta>> meta = item->Meta();
      if (!meta) return base::Wrap(meta.error(), "error reading object meta");
      base::Result<json::Map> data = item->DataAsMap();
      if (!data) return base::Wrap(data.error(), "error reading object");
      // This item carries just the start artboard's ID, so it is kept out of the merged
      // interactions and does not set the version.
      if ((*meta)->ID() == "home-artboard") {
        result.Set("homeArtboard", TextOrEmpty(*data, {"id"}));
        continue;
      }
      // On equal keys the later item wins, and so does its version.
      for (const auto& [key, value] : *data) merged.Set(key, value);
      result.Set("version", (*meta)->AppFileVersion());
    }
  }
  // The package's own members come back, its format version among them; a
  // package without interactions gets none.
  const json::Map* rest = MapAt(fileData, {"interactions"});
  if (rest != nullptr) {
    for (const auto& [key, value] : *rest) {
      if (key == "version" || !result.Contains(key)) result.Set(key, value);
    }
  }
  // The merged interactions replace a stored "interactions" member copied in just above. If the
  // package had interactions data without that member and nothing was merged, the member stays
  // out; if it had no such data, an empty object is written.
  if (rest == nullptr || rest->Contains("interactions") || !merged.Empty()) result.Set("interactions", merged);
  if (const std::string* version = TextAt(result, {"version"}); version == nullptr || version->empty()) {
    result.Set("version", kDefaultInteractionsVersion);
  }
  base::Result<std::string> bytes = json::Encode(result);
  if (!bytes) return base::Wrap(bytes.error(), "failed to marshal interactions to json");
  return base::Wrap(writeToZip("interactions/interactions.json", foundation::zip::kDeflate, *bytes),
                    "failed to write interactions into zip");
}

// The steps feed each other. The pasteboard comes first, so its bounds are known when the preview
// artboard is placed. The artboards fill resourceArtboardsRefs, which is complete only after them,
// and the manifest goes last because both pages add references to it. A document may lack either
// page.
base::Error writer::writeData() {
  ASSIGN_OR_RETURN(std::vector<std::shared_ptr<fileapi::Page>> pages, file->Pages());
  std::shared_ptr<fileapi::Page> pasteboard;
  std::shared_ptr<fileapi::Page> artboards;
  for (const std::shared_ptr<fileapi::Page>& page : pages) {
    const std::string id = page->ID();
    if (id == "pasteboard") pasteboard = page;
    if (id == "artboards") artboards = page;
  }
  RETURN_IF_ERROR(base::Wrap(insertSymbolDependencies(), "failed to insert symbol dependencies"));
  if (pasteboard) RETURN_IF_ERROR(base::Wrap(writePasteboard(*pasteboard), "write pasteboard"));
  if (artboards) RETURN_IF_ERROR(base::Wrap(writeArtboards(*artboards), "write artboards"));
  RETURN_IF_ERROR(base::Wrap(writeResources(), "write resources"));
  return base::Wrap(writeManifest(), "write manifest");
}

base::Error writer::writePasteboard(fileapi::Page& page) {
  base::Result<json::Map> page_data = page.DataAsMap();
  if (!page_data) return base::Wrap(page_data.error(), "error unmarshalling pasteboard data");
  pasteboardBounds.reset();
  const bool preview = isPreviewFile();
  json::List children;
  for (const std::shared_ptr<fileapi::PageItem>& item : page.Items()) {
    // Measured before the item is locked and its dependencies are put in, so the bounds are those
    // of the item as the document holds it. An item without a known extent leaves the bounds
    // alone.
    if (preview) {
      base::Result<std::optional<extent>> measured = calculateBoundsFromLayerObject(*item);
      if (!measured) return base::Wrap(measured.error(), "error getting bounds from layer object");
      if (*measured) Widen(pasteboardBounds, **measured);
    }
    base::Result<json::Map> data = item->DataAsMap();
    if (!data) return base::Wrap(data.error(), "error reading page item");
    if (preview) Lock(*data);
    RETURN_IF_ERROR(base::Wrap(insertDependencies(*data, item->ID()), "error inserting object dependencies"));
    children.Append(*data);
  }
  // Replaces any children the page's own data had; the page items are the source of the content.
  page_data->Set("children", children);
  // Set again so that no bytes cached before the change are written.
  page.SetData(*page_data);
  base::Result<std::string> bytes = page.Bytes();
  if (!bytes) return base::Wrap(bytes.error(), "error reading pasteboard");
  RETURN_IF_ERROR(base::Wrap(writeToZip(ArtworkEntry("pasteboard"), foundation::zip::kDeflate, *bytes), "write to zip"));
  manifestArtboardsRefs.Append(newManifestArtboard("pasteboard", "pasteboard", std::nullopt));
  return {};
}

base::Error writer::writeArtboards(fileapi::Page& page) {
  artboardBounds.reset();
  for (const std::shared_ptr<fileapi::PageItem>& item : page.Items()) {
    RETURN_IF_ERROR(base::Wrap(insertArtboards(*item), "error inserting artboard"));
  }
  // The rest adds a preview artboard. It has to follow the loop, which widens artboardBounds with
  // each measured artboard.
  if (!isPreviewFile()) return {};
  const bounds at = calculatePreviewArtboardBounds();
  std::shared_ptr<fileapi::PageItem> preview = generateVarnelPreviewArtboard(at.x, at.y, at.width, at.height);
  base::Result<json::Value> data = preview->Data();
  if (!data) return base::Wrap(data.error(), "error reading preview artboard");
  const json::Value* first = data->IsMap() ? FirstChild(data->AsMap()) : nullptr;
  if (first == nullptr) return base::Error::New("no artboard children for preview artboard");
  if (const json::List* content = first->IsMap() ? ListAt(first->AsMap(), {"artboard", "children"}) : nullptr;
      content != nullptr && !content->Empty()) {
    if (const json::Map* transform = (*content)[0].IsMap() ? MapAt((*content)[0].AsMap(), {"transform"}) : nullptr) {
      std::optional<double> tx = NumberAt(*transform, {"tx"});
      std::optional<double> ty = NumberAt(*transform, {"ty"});
      // Moves the first child from the artboard's own coordinates to its place on the canvas: tx
      // 10 with at.x 300 becomes 310. Without both numbers neither is changed. It must happen
      // before insertArtboards, which writes the item out.
      if (tx && ty) {
        transform->Set("tx", *tx + at.x);
        transform->Set("ty", *ty + at.y);
      }
    }
  }
  return base::Wrap(insertArtboards(*preview), "error inserting artboard");
}

// Records one artboard for the manifest and the resources, completes its content and writes its
// entry. The generated preview artboard comes through here as well, so it gets the same records
// and locking.
base::Error writer::insertArtboards(fileapi::PageItem& item) {
  const std::string id = item.ID();
  base::Result<std::shared_ptr<fileapi::ObjectMeta>> meta = item.Meta();
  if (!meta) return base::Wrap(meta.error(), "error reading artboard meta");
  const json::Map extra = (*meta)->Meta();
  const std::string name = (*meta)->Name();
  manifestArtboardsRefs.Append(newManifestArtboard(id, name, extra));

  base::Result<json::Map> data = item.DataAsMap();
  if (!data) return base::Wrap(data.error(), "error reading artboard");
  const json::Value* first = FirstChild(*data);
  if (first == nullptr) return base::Errorf("no artboard children for artboard-{}", id);
  // A key missing from the metadata gives a default value, so the record below has the same
  // members for every artboard.
  auto extra_value = [&](std::string_view key) {
    const json::Value* v = extra.Find(key);
    return v == nullptr ? json::Value() : *v;
  };
  // viewportHeight is filled from the height: an artboard 1920 high gets 1920 for both.
  resourceArtboardsRefs.Set(id, json::Map{{"width", extra_value("width")},
                                          {"height", extra_value("height")},
                                          {"x", extra_value("x")},
                                          {"y", extra_value("y")},
                                          {"viewportHeight", extra_value("height")},
                                          {"name", name}});
  if (const json::Map* node = first->IsMap() ? MapAt(first->AsMap(), {"artboard"}) : nullptr) {
    node->Set("ref", id);
    SetAt(*node, {"meta", "ux"}, "path", id);
    if (isPreviewFile()) {
      base::Result<std::optional<extent>> measured = calculateBoundsFromLayerObject(item);
      if (!measured) return base::Wrap(measured.error(), "error getting bounds from layer object");
      if (*measured) Widen(artboardBounds, **measured);
      // Locks the artboard's direct children; shapes nested deeper are not marked themselves.
      if (const json::List* children = ListAt(*node, {"children"})) {
        for (const json::Value& child : *children) {
          if (child.IsMap()) Lock(child.AsMap());
        }
      }
    }
    RETURN_IF_ERROR(base::Wrap(insertDependencies(*node, id), "error inserting artboard dependencies"));
  }
  // The artboard's own fill, as the reader took it apart (it has no nested
  // shapes of its own: they are the node's).
  if (first->IsMap()) {
    RETURN_IF_ERROR(base::Wrap(insertDependencies(first->AsMap(), id), "error inserting artboard dependencies"));
  }
  // Set again so that no bytes cached before the changes are written.
  item.SetData(*data);
  base::Result<std::string> bytes = item.Bytes();
  if (!bytes) return base::Wrap(bytes.error(), "error reading artboard");
  return base::Wrapf(writeToZip(ArtworkEntry("artboard-" + id), foundation::zip::kDeflate, *bytes),
                     "write artboard-{} to zip", id);
}

// Estimates the box from the first run of each paragraph's first line. With tx 100, ty 50, runs at
// (-40, 0) and (-30, 24) and a first "to" of 12, min_x is -40 and the height is 24 + 12 + 20 = 56.
// Centred text gives {60, 38, 80, 56}, other text {60, 26, 40, 56}.
std::optional<bounds> positionedTextBounds(const json::Map& data) {
  const json::List* paragraphs = ListAt(data, {"text", "paragraphs"});
  if (paragraphs == nullptr) return std::nullopt;
  const double tx = NumberOrZero(data, {"transform", "tx"});
  const double ty = NumberOrZero(data, {"transform", "ty"});
  double min_x = 0, max_y = 0, first_to = 0;
  for (size_t p = 0; p < paragraphs->Size(); ++p) {
    const json::Map* paragraph = (*paragraphs)[p].IfMap();
    const json::List* lines = paragraph == nullptr ? nullptr : ListAt(*paragraph, {"lines"});
    if (lines == nullptr || lines->Empty()) continue;
    // A first line that is not a list of runs is passed over like a
    // paragraph without lines.
    const json::List* line = (*lines)[0].IfList();
    if (line == nullptr || line->Empty() || !(*line)[0].IsMap()) continue;
    const json::Map& run = (*line)[0].AsMap();
    std::optional<double> x = NumberAt(run, {"x"});
    std::optional<double> y = NumberAt(run, {"y"});
    if (!x || !y) continue;
    // Taken from the first paragraph alone; if that one is passed over, it stays 0.
    if (p == 0) first_to = NumberOrZero(run, {"to"});
    min_x = std::min(min_x, *x);
    max_y = std::max(max_y, *y);
  }
  const double w = std::abs(min_x);
  const double height = max_y + first_to + 20;
  if (TextOrEmpty(data, {"style", "textAttributes", "paragraphAlign"}) == "center") {
    // A centred line starts half its width to the left of its anchor, so the distance is doubled.
    return bounds{tx - w, ty - first_to, 2 * w, height};
  }
  return bounds{tx + min_x, ty - 2 * first_to, w, height};
}

// Chooses the measure by type: an artboard's box comes from its metadata, the others' from their
// data. An unknown type or missing numbers give no extent, which callers skip; an error means that
// something could not be read or parsed.
base::Result<std::optional<extent>> writer::calculateBoundsFromLayerObject(fileapi::Object& object) {
  base::Result<std::shared_ptr<fileapi::ObjectMeta>> meta = object.Meta();
  if (!meta) return std::unexpected(base::Wrap(meta.error(), "error reading pasteboard item meta"));
  const std::string type = (*meta)->Type();
  std::optional<bounds> found;
  if (type == "artboard") {
    const json::Map extra = (*meta)->Meta();
    std::optional<double> x = NumberAt(extra, {"x"});
    std::optional<double> y = NumberAt(extra, {"y"});
    std::optional<double> width = NumberAt(extra, {"width"});
    std::optional<double> height = NumberAt(extra, {"height"});
    if (x && y && width && height) found = bounds{*x, *y, *width, *height};
  } else {
    base::Result<json::Map> data = object.DataAsMap();
    if (!data) return std::unexpected(base::Wrap(data.error(), "error reading object"));
    if (type == "shape") {
      BoundsResult measured = parseShapeBounds(*data);
      if (!measured) return std::unexpected(base::Wrap(measured.error(), "error getting shape bounds"));
      found = *measured;
      std::optional<double> width = NumberAt(*data, {"shape", "width"});
      std::optional<double> height = NumberAt(*data, {"shape", "height"});
      // The fallback for a shape whose own bounds were not found: its size, placed at its
      // translation, where a missing offset is 0.
      if (!found && width && height) {
        found = bounds{NumberOrZero(*data, {"transform", "tx"}), NumberOrZero(*data, {"transform", "ty"}), *width,
                       *height};
      }
    } else if (type == "text") {
      BoundsResult measured = parseTextBounds(*data);
      if (!measured) return std::unexpected(base::Wrap(measured.error(), "error getting text bounds"));
      found = *measured;
      if (!found && TextOrEmpty(*data, {"text", "frame", "type"}) == "positioned") found = positionedTextBounds(*data);
    } else if (type == "group") {
      BoundsResult measured = parseGroupBounds(*data);
      if (!measured) return std::unexpected(base::Wrap(measured.error(), "error getting group bounds"));
      found = *measured;
    }
  }
  if (!found) return std::nullopt;
  // From position and size to corners, which Widen can compare: {10, 20, 100, 50} is {10, 20, 110,
  // 70}.
  return extent{found->x, found->y, found->x + found->width, found->y + found->height};
}

// Needs the artboard references and resource components gathered by the earlier steps, so it runs
// after them. Without file metadata the plugin member is not set here.
base::Error writer::writeManifest() {
  json::Map manifest = newManifest(file->ID(), file->Name(), manifestArtboardsRefs, manifestResourcesComponents);
  if (std::shared_ptr<fileapi::Metadata> metadata = file->Metadata()) {
    base::Result<std::string> plugin = pluginFileMetadataString(path, *metadata);
    if (!plugin) return base::Wrap(plugin.error(), "map file metadata to plugin meta");
    manifest.Set("uxdesign#docPluginMetadata", *plugin);
  }
  completeManifest(manifest);
  base::Result<std::string> modified = manifestModifiedExternally();
  if (!modified) return base::Wrap(modified.error(), "failed to write modified externally");
  // Set after completeManifest, so this value is the one that stays.
  manifest.Set("uxdesign#modifiedExternally", *modified);
  base::Result<std::string> bytes = json::Encode(manifest);
  if (!bytes) return base::Wrap(bytes.error(), "marshal manifest into json");
  return base::Wrap(writeToZip("manifest", foundation::zip::kDeflate, *bytes), "write to zip");
}

// Iterative, so that deeply nested content cannot exhaust the stack: each
// object's own references are put back after everything below it, and a
// failure is wrapped once for every level it was met below `data`.
base::Error writer::insertDependencies(const json::Map& data, std::string_view root) {
  // An object is met twice: first to push what lies below it, then, with children_pushed set, to
  // be changed. For A holding B and C the changes are made to B, C and then A. The copies must
  // share their contents with `data`, since the changes are made through them.
  struct Pending {
    json::Map object;
    size_t depth;
    bool children_pushed;
  };
  std::vector<Pending> stack;
  stack.push_back({data, 0, false});
  while (!stack.empty()) {
    if (!stack.back().children_pushed) {
      stack.back().children_pushed = true;
      // Copied out, because the push_back below may move the stack's elements and leave a
      // reference to the top dangling.
      const json::Map object = stack.back().object;
      const size_t depth = stack.back().depth;
      const std::vector<json::Map> below = internal::NestedShapes(object);
      // Pushed in reverse, so that the first shape is taken first and the notes follow the
      // document's order.
      for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back({*it, depth + 1, false});
      continue;
    }
    const json::Map object = std::move(stack.back().object);
    const size_t depth = stack.back().depth;
    stack.pop_back();
    noteOwnReferences(writtenRefs, object, root);
    if (const json::Map* pattern = MapAt(object, {"style", "fill", "pattern"})) {
      // The image's source as the package had it.
      if (const std::string* source = TextAt(*pattern, {"varnelHref"})) {
        // Copied before Erase, since `source` points into the member that is removed.
        const std::string href = *source;
        pattern->Erase("varnelHref");
        pattern->Set("href", href);
      }
      if (const std::string* uid = TextAt(*pattern, {"meta", "ux", "uid"})) {
        // The uid becomes the resource's name; one that leads to no resource is left as it stands.
        if (base::Result<std::shared_ptr<fileapi::Resource>> resource = file->Resource(*uid);
            resource && *resource != nullptr) {
          SetAt(*pattern, {"meta", "ux"}, "uid", (*resource)->Name());
        }
      }
    }
    const std::string* symbol_id = TextAt(object, {"meta", "ux", "symbolId"});
    if (symbol_id == nullptr) continue;
    base::Result<std::shared_ptr<fileapi::Object>> symbol = file->Object(*symbol_id);
    // An instance whose symbol is not found is left unchanged and is no error.
    if (!symbol || *symbol == nullptr) continue;
    base::Result<json::Map> symbol_data = (*symbol)->DataAsMap();
    if (!symbol_data) {
      base::Error err = base::Wrap(symbol_data.error(), "error reading symbol");
      // For an instance two levels down, "error reading symbol" is wrapped twice.
      for (size_t level = 0; level < depth; ++level) err = base::Wrap(err, "error inserting shape dependencies");
      return err;
    }
    // An instance that carries its content keeps it; one without gets the
    // symbol's. Either way it links to the symbol's source document again.
    if (!object.Contains("group")) {
      // Reached after the shapes below the object were listed, so a group put in here is not
      // walked in this pass.
      const json::Value* group = symbol_data->Find("group");
      object.Set("group", group == nullptr ? json::Value() : *group);
    }
    if (const std::string* linked = TextAt(*symbol_data, {"meta", "ux", "linkedElementRef"})) {
      SetAt(object, {"meta", "ux"}, "linkedElementRef", *linked);
    }
  }
  return {};
}

// Visits shapes as insertDependencies does, but just notes their references and changes nothing.
// The last nested shape is taken first, so the notes do not follow the document's order.
void writer::noteReferences(const json::Map& data, std::string_view root) {
  std::vector<json::Map> stack{data};
  while (!stack.empty()) {
    const json::Map object = std::move(stack.back());
    stack.pop_back();
    noteOwnReferences(writtenRefs, object, root);
    for (json::Map& nested : internal::NestedShapes(object)) stack.push_back(std::move(nested));
  }
}

// Compares the notes in writtenRefs with what the package holds, so it needs them gathered
// beforehand. Only a reference that the document itself had resolved counts as lost; one that was
// already unresolved when read is passed over.
base::Error writer::checkReferences(const json::Map& clip_paths, const json::Map& gradients) {
  std::optional<fileapi::Dependencies> resolved;
  std::vector<std::string> lost;
  for (const NotedReference& note : writtenRefs) {
    if (clip_paths.Contains(note.ref) || gradients.Contains(note.ref)) continue;
    // The reader records a dependency on every clip path and gradient it
    // resolves, under the id it gives the reference.
    if (!resolved) {
      ASSIGN_OR_RETURN(std::shared_ptr<fileapi::Manifest> manifest, file->Manifest());
      resolved = manifest->Dependencies();
    }
    auto it = resolved->find(note.ref);
    if (it == resolved->end() || (it->second->Type() != "clipPath" && it->second->Type() != "gradient")) continue;
    // A reference lost in two places is listed twice, each with its own root.
    lost.push_back(internal::ReferenceText(internal::KindOfType(note.type), note.ref, note.root));
  }
  if (lost.empty()) return {};
  // The whole text in the innermost failure, which is what a command shows.
  return base::Error::New("the package written holds no clip path or gradient that the document resolved for " +
                          internal::CountedReferences(lost));
}

}  // namespace files::xd
