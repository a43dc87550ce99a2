/*
 * Collects exportable assets by walking the JSON trees of page items, then has sketchtool render
 * them and moves the results into a destination folder. Reading is not passive: each export format
 * met is rewritten, so the reading must come before the document is written out for the tool.
 * Export ties the steps together: it locates the tool, makes a temporary folder, reads assets
 * unless the caller supplied them, and hands over to exportWithSketchtool. Rendered files are
 * moved while the tool reports progress. A bad name or a failed move is recorded in the Error of
 * that asset, while read, write and tool failures end the whole call.
 */
#include "zub/assets/sketch/sketch.h"

#include <set>
#include <utility>

#include "base/fs.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/registry/registry.h"
#include "files/sketch/identity.h"
#include "files/sketch/sketchtool/sketchtool.h"
#include "foundation/fileutil/copy.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "zub/file/sketch/internal/temp_dir.h"

namespace zub::assets::sketch {

namespace fs = std::filesystem;
namespace json = base::json;
using assetapi::Asset;

namespace {

// A missing key and a value of another type both give null, so callers need only one check. They
// copy or compare the text at once and keep no pointer.
const std::string* TextMember(const json::Map& data, std::string_view key) {
  const json::Value* v = data.Find(key);
  return v == nullptr ? nullptr : v->IfText();
}
const json::Map* MapMember(const json::Map& data, std::string_view key) {
  const json::Value* v = data.Find(key);
  return v == nullptr ? nullptr : v->IfMap();
}
// Anything that is not a number reads as 0. A frame without a width therefore has area 0 and can
// never exceed the size limit.
double NumberMember(const json::Map& data, std::string_view key) {
  const json::Value* v = data.Find(key);
  return v != nullptr && v->IsNumber() ? v->AsNumber() : 0;
}

// Reads a format, and rewrites it so that the tool names its file as
// ExportedFilename does.
Asset assetFromExportFormat(const json::Map& format) {
  Asset asset;
  asset.Scale = NumberMember(format, "scale");
  if (const std::string* file_format = TextMember(format, "fileFormat")) asset.FileFormat = *file_format;
  if (const std::string* name = TextMember(format, "name")) asset.FormatName = *name;
  asset.NamingScheme = NumberMember(format, "namingScheme");
  // These writes replace the document's own name and naming scheme, so both have to be copied into
  // the asset first. FormatName thus keeps the original name while the tool sees only the scale
  // suffix.
  format.Set("name", assetapi::ScaleSuffix(asset.Scale));
  format.Set("namingScheme", 0);
  return asset;
}

// Must agree with the format that readExportOptions appends to the layer: same scale, suffix and
// file format. Otherwise the asset would look for a file the tool does not produce.
Asset defaultAsset() {
  Asset asset;
  asset.FormatName = assetapi::ScaleSuffix(kDefaultScale);
  asset.FileFormat = "png";
  asset.Scale = kDefaultScale;
  asset.IsDefaultVarnelFormat = true;
  return asset;
}

// Names that become parts of file paths must be single segments.
void CheckNames(Asset& asset) {
  // The first failed check decides the message. An empty file format is let through, and an asset
  // that passes keeps the Error it had.
  base::Error err = foundation::fileutil::CheckPathSegment("object id", asset.ObjectID);
  if (!err) err = foundation::fileutil::CheckPathSegment("export id", asset.ExportID);
  if (!err && !asset.FileFormat.empty()) err = foundation::fileutil::CheckPathSegment("file format", asset.FileFormat);
  if (err) asset.Error = err.Message();
}

// What stays the same while one page item is walked. `out` is borrowed from the caller and gathers
// the assets of all nested layers.
struct ItemContext {
  std::string file_id, root_id;
  bool add_default;
  std::vector<Asset>* out;
};

// Adds the assets of this layer before those of its children, depth first. A layer without formats
// adds nothing itself, but its children are still visited.
void readExportOptions(const json::Map& layer, const ItemContext& item, bool visit_children) {
  const std::string* name_member = TextMember(layer, "name");
  const std::string name = name_member != nullptr ? *name_member : std::string();
  const json::Map* options = MapMember(layer, "exportOptions");
  const json::Value* formats = options != nullptr ? options->Find("exportFormats") : nullptr;
  if (formats != nullptr && formats->IsList() && !formats->AsList().Empty()) {
    const std::string object_id = files::sketch::IDForObj(layer);
    std::string export_id = object_id;
    const std::string* cls = TextMember(layer, "_class");
    // Layers of these two classes are exported under their own "do_objectID", which may differ
    // from the object id. Without that member the object id serves for both.
    if (cls != nullptr && (*cls == "symbolMaster" || *cls == "MSImmutableForeignSymbol")) {
      if (const std::string* own = TextMember(layer, "do_objectID")) export_id = *own;
    }
    // Shared by the read formats and the default one. CheckNames comes last because it tests the
    // ids set just before it.
    const auto fill = [&](Asset& asset) {
      asset.FileID = item.file_id;
      asset.ObjectID = object_id;
      asset.ObjectName = name;
      asset.RootObjectID = item.root_id;
      asset.ExportID = export_id;
      CheckNames(asset);
    };
    const json::Map* frame = MapMember(layer, "frame");
    const double area = frame != nullptr ? NumberMember(*frame, "width") * NumberMember(*frame, "height") : 0;
    for (const json::Value& element : formats->AsList()) {
      const json::Map* format = element.IfMap();
      if (format == nullptr) continue;
      Asset asset = assetFromExportFormat(*format);
      fill(asset);
      // A frame of 10000 by 10000 has area 100,000,000: scale 2 gives 200,000,000 and passes,
      // scale 3 gives 300,000,000 and is marked. A name error is kept instead, since it stops the
      // rendering and this mark does not.
      if (asset.Error.empty() && area * asset.Scale > kAssetSizeLimit) asset.Error = "Asset too large";
      item.out->push_back(std::move(asset));
    }
    // Runs after the loop over the formats, so the appended format is not read a second time as an
    // ordinary one.
    if (item.add_default) {
      Asset asset = defaultAsset();
      fill(asset);
      item.out->push_back(std::move(asset));
      // The asset alone would not be rendered; the layer needs a matching format for the tool to
      // produce its file.
      formats->AsList().Append(json::Map{{"_class", "exportFormat"},
                                         {"absoluteSize", 0},
                                         {"visibleScaleType", 0},
                                         {"name", assetapi::ScaleSuffix(kDefaultScale)},
                                         {"namingScheme", 0},
                                         {"scale", kDefaultScale},
                                         {"fileFormat", "png"}});
    }
  }
  if (!visit_children) return;
  if (const json::Value* layers = layer.Find("layers"); layers != nullptr && layers->IsList()) {
    for (const json::Value& child : layers->AsList()) {
      if (const json::Map* map = child.IfMap()) readExportOptions(*map, item, true);
    }
  }
}

base::Error readAssetsFromItem(files::fileapi::PageItem& item, bool add_default, std::vector<Asset>& out) {
  ASSIGN_OR_RETURN(json::Map data, item.DataAsMap());
  const json::Map* in_use = &data;
  bool inner = false;
  // An item may wrap the layer that carries the formats. The style is looked up inside whatever
  // was chosen first, so a style within a master wins. For a wrapped layer only its own formats
  // are read, not those of its children.
  if (const json::Map* master = MapMember(*in_use, "symbolMaster")) {
    in_use = master;
    inner = true;
  }
  if (const json::Map* style = MapMember(*in_use, "localSharedStyle")) {
    in_use = style;
    inner = true;
  }
  readExportOptions(*in_use, ItemContext{item.FileID(), item.ID(), add_default, &out}, !inner);
  return {};
}

// An item without a page counts as not being on a library page, so Read still takes it.
bool OnLibraryPage(files::fileapi::PageItem& item) {
  std::shared_ptr<files::fileapi::Page> page = item.Page();
  return page && page->Type() == "library";
}

// Places the rendered files of `assets`; a destination already placed is
// shared, not moved again.
void moveAssetsToDest(std::span<Asset> assets, const fs::path& temp_dir, const fs::path& destination,
                      std::set<fs::path>& placed) {
  for (Asset& asset : assets) {
    // An asset marked too large was still sent to the tool, so its file is moved like the others.
    // The text must stay identical to the one set in readExportOptions.
    if (!asset.Error.empty() && asset.Error != "Asset too large") continue;
    const fs::path dest = destination / asset.Filename();
    if (placed.contains(dest)) {
      asset.Path = dest.string();
      continue;
    }
    // A failed move marks only this asset and leaves the destination out of `placed`, so a later
    // asset with the same filename tries its own move.
    if (base::Error err = foundation::fileutil::Move(temp_dir / asset.ExportedFilename(), dest)) {
      foundation::logger::Default()->Errorf("failed to generate asset {}: {}", dest.filename().string(), err.Message());
      asset.Error = "error moving generated asset";
      continue;
    }
    asset.Path = dest.string();
    placed.insert(dest);
  }
}

base::Error exportWithSketchtool(const base::Context& ctx, const std::shared_ptr<files::fileapi::File>& doc,
                                 const fs::path& tool, const fs::path& temp_dir, const fs::path& destination,
                                 std::vector<Asset>& assets, const ExportOptions& options) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "assets.sketch.exportWithSketchtool");
  foundation::tracing::FinishOnExit finish(span);
  RETURN_IF_ERROR(base::MkdirAll(destination, 0755));
  const fs::path temp_doc = temp_dir / (doc->ID() + ".sketch");
  RETURN_IF_ERROR(files::registry::WriteToPath(span_ctx, doc, temp_doc, options.Concurrent));
  zub::file::sketch::internal::RemoveOnExit remove_doc(temp_doc);

  // Assets whose names were refused are not rendered.
  std::vector<std::string> items;
  // Maps the tool's item positions back to assets. If the second of three assets is refused,
  // `items` has two entries and this holds 0 and 2, so the tool's second item belongs to the third
  // asset.
  std::vector<size_t> item_assets;
  for (size_t i = 0; i < assets.size(); ++i) {
    if (!assets[i].Error.empty() && assets[i].Error != "Asset too large") continue;
    // Assets handed in through options.Assets may lack an export id; the object id then stands in.
    items.push_back(assets[i].ExportID.empty() ? assets[i].ObjectID : assets[i].ExportID);
    item_assets.push_back(i);
  }
  std::set<fs::path> placed;
  size_t placed_up_to = 0;
  files::sketch::sketchtool::ExportOptions tool_options;
  tool_options.SketchtoolPath = tool.string();
  // `done` is a running total: going from 2 to 5 places items 2, 3 and 4. It must not exceed the
  // number of items. The lambda holds references to locals, so it may be called only while Export
  // below is running.
  tool_options.OnProgress = [&](size_t done, size_t total) {
    for (; placed_up_to < done; ++placed_up_to) {
      moveAssetsToDest(std::span(&assets[item_assets[placed_up_to]], 1), temp_dir, destination, placed);
    }
    // The caller hears of progress only after the finished files have been placed.
    if (options.OnProgress) options.OnProgress(done, total);
  };
  return files::sketch::sketchtool::Export(span_ctx, temp_doc, temp_dir, items, tool_options);
}

}  // namespace

base::Result<std::vector<Asset>> Read(const base::Context& ctx, files::fileapi::File& doc,
                                      const ExportOptions& options) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "assets.sketch.Read");
  foundation::tracing::FinishOnExit finish(span);
  std::vector<Asset> assets;
  // Without chosen objects every page but the library ones is read. The first item that fails ends
  // the read, and the assets gathered so far are not returned.
  if (options.Objects.empty()) {
    ASSIGN_OR_RETURN(auto pages, doc.Pages());
    for (const auto& page : pages) {
      if (page->Type() == "library") continue;
      for (const auto& item : page->Items()) {
        RETURN_IF_ERROR(readAssetsFromItem(*item, options.AddDefaultAsset, assets));
      }
    }
    return assets;
  }
  for (const auto& object : options.Objects) {
    auto item = std::dynamic_pointer_cast<files::fileapi::PageItem>(object);
    // Chosen objects that are not page items, or that lie on a library page, are passed over
    // without an error.
    if (!item || OnLibraryPage(*item)) continue;
    RETURN_IF_ERROR(readAssetsFromItem(*item, options.AddDefaultAsset, assets));
  }
  return assets;
}

base::Result<std::vector<Asset>> Export(const base::Context& ctx, const std::shared_ptr<files::fileapi::File>& doc,
                                        const fs::path& destination, const ExportOptions& options) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "assets.sketch.Export");
  foundation::tracing::FinishOnExit finish(span);
  fs::path tmp_dir = options.TmpDir;
  if (tmp_dir.empty()) {
    tmp_dir = fs::temp_directory_path();
  } else {
    RETURN_IF_ERROR(base::MkdirAll(tmp_dir, 0755));
  }
  if (options.AppManager == nullptr) return std::unexpected(base::Error::New("could not get sketchtool path"));
  auto tool = files::sketch::sketchtool::GetPath(options.BundleID, *options.AppManager);
  if (!tool) return std::unexpected(base::Wrap(tool.error(), "could not get sketchtool path"));
  const std::string id = doc->ID();
  // The id becomes part of the temporary folder's and document's names, so it must be a single
  // segment before either path is built.
  RETURN_IF_ERROR(foundation::fileutil::CheckPathSegment("file id", id));
  auto temp_dir = zub::file::sketch::internal::MkdirTemp(tmp_dir, id + "-assets");
  if (!temp_dir) return std::unexpected(base::Wrap(temp_dir.error(), "could not create temp dir"));
  // Set up before any rendering, so the folder and files left in it are removed on the error
  // returns below as well.
  zub::file::sketch::internal::RemoveOnExit remove_temp_dir(*temp_dir);
  std::vector<Asset> assets = options.Assets;
  if (assets.empty()) {
    ASSIGN_OR_RETURN(assets, Read(span_ctx, *doc, options));
  }
  // With nothing to export, neither the destination nor the temporary document is created and the
  // tool is not run; the result is an empty list.
  if (!assets.empty()) {
    RETURN_IF_ERROR(exportWithSketchtool(span_ctx, doc, *tool, *temp_dir, destination, assets, options));
  }
  return assets;
}

}  // namespace zub::assets::sketch
