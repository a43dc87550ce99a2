/*
 * Renders previews of a stored Sketch document with Sketch's command-line tool, and sends commit
 * notices to the plug-in. A preview run reads the document into memory, adds slices over the
 * requested symbols, writes the changed document to a temporary archive, exports from it and moves
 * the PNGs to their final names. A symbol is exported under its slice's id and other objects under
 * their own, so the map built by AddSymbolSlices is needed twice: to list what to export and to
 * find the files afterwards.
 */
#include "zub/file/sketch/sketchcmd/sketchcmd.h"

#include <filesystem>
#include <map>
#include <utility>

#include "base/fs.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/fileutil/copy.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/tracing/tracing.h"
#include "plugin/client/client.h"
#include "plugin/message/climsg/climsg.h"
#include "zub/file/sketch/internal/temp_dir.h"
#include "zub/file/sketch/reader.h"
#include "zub/file/sketch/sketch_file_writer.h"
#include "zub/file/sketch/sketchutils/sketchutils.h"
#include "zub/store.h"

namespace zub::file::sketch::sketchcmd {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// The message is read before `cause` is moved into the payload, so the error shows the cause's
// text while callers can still inspect the cause and the ids.
base::Error Failed(std::vector<std::string> ids, base::Error cause) {
  std::string message = cause.Message();
  return base::Error::WithPayload(std::move(message), FailedToolPreviewGenerationError{std::move(ids), std::move(cause)});
}

// The format with its first "%s" replaced by `id`.
std::string Fill(const std::string& format, const std::string& id) {
  std::string out = format;
  if (const size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, id);
  return out;
}

// Makes the requested symbols exportable: slices over local masters where
// they lie, foreign masters copied side by side onto `page`. Gives each
// requested symbol's slice id.
base::Result<std::map<std::string, std::string>> AddSymbolSlices(File& file, const std::vector<std::string>& ids,
                                                                 const ObjectPtr& temp_page,
                                                                 sketchutils::PageRef*& temp_ref) {
  std::map<std::string, std::string> slice_ids;
  double x = 0;
  for (const std::string& id : ids) {
    auto found = file.Objects.find(id);
    // Layers, artboards and unknown ids are passed over without error. They get no entry in the
    // map, and callers then fall back to the id itself.
    if (found == file.Objects.end() || !found->second || !sketchutils::IsSymbol(*found->second)) continue;
    const ObjectPtr symbol = found->second;
    if (file.ForeignSymbols.contains(id)) {
      ASSIGN_OR_RETURN(ObjectPtr slice, sketchutils::InsertSymbolSlice(file, *temp_page, *temp_ref, id));
      // The master goes onto the temporary page as a separate Object, which further down replaces
      // the original under the same id in both Layers and Objects.
      auto copy = std::make_shared<Object>();
      copy->Data = sketchutils::WrappedObjectData(*symbol);
      copy->Meta = symbol->Meta;
      const json::Value* frame = slice->Data->Find("frame");
      if (frame == nullptr || !frame->IsMap()) {
        return std::unexpected(base::Error::New("failed to get frame data from created Sketch slice"));
      }
      const json::Map& frame_map = frame->AsMap();
      // The slice's frame takes the new x first and is then set whole as the copy's frame, so
      // slice and master cover the same rectangle. The x in both Meta records is changed along
      // with it.
      frame_map.Set("x", x);
      slice->Meta.Meta.Set("x", x);
      copy->Data->Set("frame", frame_map);
      copy->Meta.Meta.Set("x", x);
      file.Layers.insert_or_assign(id, copy);
      file.Objects.insert_or_assign(id, copy);
      sketchutils::InsertPageChild(*temp_page, *temp_ref, copy);
      const json::Value* width = frame_map.Find("width");
      if (width == nullptr || !width->IsNumber()) {
        return std::unexpected(base::Error::New("failed to get frame width from created Sketch slice"));
      }
      // Each foreign master starts 300 past the right edge of the one before, so they don't
      // overlap. With widths 100 and 50 the first lies at 0, the second at 0 + 100 + 300 = 400,
      // and the next would start at 750.
      x += width->AsNumber() + 300;
      slice_ids[id] = slice->Meta.ID;
      continue;
    }
    auto page = file.Pages.find(symbol->ParentID);
    sketchutils::PageRef* page_ref = nullptr;
    for (auto& ref : file.Manifest.PageRefs) {
      // The check against end() guards the dereference of `page`. It also means that a `page_ref`
      // found here implies a valid `page` for the insertion below.
      if (page != file.Pages.end() && ref.ID == page->first) {
        page_ref = &ref;
        break;
      }
    }
    if (page_ref == nullptr) return std::unexpected(base::Error::New("failed to find correct page ref"));
    // A local master stays where it is, so its slice goes onto its own page and the temporary page
    // is not involved.
    ASSIGN_OR_RETURN(ObjectPtr slice, sketchutils::InsertSymbolSlice(file, *page->second, *page_ref, id));
    slice_ids[id] = slice->Meta.ID;
  }
  return slice_ids;
}

base::Error movePreviewsToCache(const std::vector<std::string>& ids, const std::map<std::string, std::string>& slice_ids,
                                const fs::path& temp_dir, const std::string& output_path_format,
                                const PreviewCallback& on_preview, const std::string& scale) {
  if (base::Error err = base::MkdirAll(fs::path(output_path_format).parent_path(), 0755)) {
    return Failed(ids, std::move(err));
  }
  // The suffix has to match the names the tool gives its files: scale "1" gives ".png", "2" gives
  // "@2x.png" and "0.5" gives "@0.5x.png".
  const std::string suffix = (scale == "1" ? std::string() : "@" + scale + "x") + ".png";
  std::vector<std::string> failed;
  for (const std::string& id : ids) {
    auto slice = slice_ids.find(id);
    const std::string exported = slice != slice_ids.end() ? slice->second : id;
    const fs::path source = temp_dir / (exported + suffix);
    std::error_code ec;
    // With the error_code overload a failed lookup doesn't throw and counts as a missing file. A
    // failed move is treated the same way, and the loop goes on so that the remaining previews
    // still reach their place.
    if (!fs::exists(source, ec) || foundation::fileutil::Move(source, Fill(output_path_format, id))) {
      failed.push_back(id);
      continue;
    }
    // The callback runs once the file has its final name, and always with an empty error. Ids that
    // failed are reported through the returned error alone.
    if (on_preview) on_preview(id, base::Error());
  }
  if (!failed.empty()) return Failed(std::move(failed), ErrPreviewsNotFound);
  return {};
}

}  // namespace

// Callers can't count on the payload for every failure. Errors from the id check, finding the
// tool, reading the document, adding slices and opening the store are returned without it; those
// from the temporary folder, the archive, the export and the final move carry the ids concerned.
base::Error SketchtoolGeneratePreviews(const base::Context& ctx, const std::vector<std::string>& object_ids,
                                       const std::string& scale, std::shared_ptr<zub::Commit> commit,
                                       const PreviewCallback& on_preview, const std::string& file_path,
                                       const std::string& output_path_format, std::string_view bundle_id,
                                       foundation::native::AppManager& apps) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "zub.file.sketch.sketchcmd.SketchtoolGeneratePreviews");
  foundation::tracing::FinishOnExit finish(span);
  // Each id names a file of the output folder.
  for (const std::string& id : object_ids) {
    // One bad id ends the whole request before anything is read or written, since ids become part
    // of output paths.
    RETURN_IF_ERROR(foundation::fileutil::CheckPathSegment("preview id", id));
  }
  ASSIGN_OR_RETURN(fs::path tool, files::sketch::sketchtool::GetPath(bundle_id, apps));
  VarnelFileReader reader;
  reader.FilePath = file_path;
  reader.Commit = std::move(commit);
  ASSIGN_OR_RETURN(std::shared_ptr<File> file, reader.ReadFile(span_ctx));

  auto temp_dir = internal::MkdirTemp(fs::temp_directory_path(), "gen-previews-");
  if (!temp_dir) return Failed(object_ids, temp_dir.error());
  // Set up as soon as the folder exists, so that each later return, early or not, removes it.
  internal::RemoveOnExit remove_temp_dir(*temp_dir);

  auto [temp_page, temp_ref] = sketchutils::InsertNewPage(*file, "temp_symbol_slice_page");
  ASSIGN_OR_RETURN(auto slice_ids, AddSymbolSlices(*file, object_ids, temp_page, temp_ref));
  std::vector<std::string> exported;
  for (const std::string& id : object_ids) {
    // An id that names no object has nothing to render: its preview is missing.
    if (!file->Objects.contains(id)) continue;
    auto slice = slice_ids.find(id);
    exported.push_back(slice != slice_ids.end() ? slice->second : id);
  }

  auto data_dir = foundation::desktop::config::VarnelDirectory();
  if (!data_dir) return base::Wrap(data_dir.error(), "cannot find the product data folder");
  ASSIGN_OR_RETURN(std::shared_ptr<zub::Store> store, NewStoreWithRemoteURL(data_dir->string(), kDefaultRemoteURL));
  // The archive must be written after the slices are inserted, because the tool renders from this
  // file and not from the document in memory.
  auto archive = createTempSketchFile(span_ctx, *store, file, "generate_previews");
  if (!archive) return Failed(object_ids, archive.error());
  internal::RemoveOnExit remove_archive(*archive);

  if (base::Error err = sketchtoolExport(span_ctx, tool.string(), *archive, temp_dir->string(), exported, {"png"}, {scale})) {
    return Failed(object_ids, std::move(err));
  }
  return movePreviewsToCache(object_ids, slice_ids, *temp_dir, output_path_format, on_preview, scale);
}

base::Result<std::string> createTempSketchFile(const base::Context& ctx, const zub::Store& store,
                                               const std::shared_ptr<File>& file, std::string_view prefix) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "zub.file.sketch.sketchcmd.createTempSketchFile");
  foundation::tracing::FinishOnExit finish(span);
  // The store's temporary folder is created first because MkdirTemp makes its new folder inside
  // it.
  RETURN_IF_ERROR(base::MkdirAll(store.TmpPath(), 0755));
  ASSIGN_OR_RETURN(fs::path dir, internal::MkdirTemp(store.TmpPath(), prefix));
  SketchFileWriter writer{dir.string(), file};
  RETURN_IF_ERROR(writer.WriteFile());
  return writer.Out;
}

base::Error sketchtoolExport(const base::Context& ctx, const std::string& tool, const std::string& archive,
                             const std::string& output_dir, const std::vector<std::string>& items,
                             const std::vector<std::string>& formats, const std::vector<std::string>& scales) {
  files::sketch::sketchtool::ExportOptions options;
  options.SketchtoolPath = tool;
  options.Formats = formats;
  options.Scales = scales;
  // Keeps an id that occurs twice in `items` from being dropped, so the tool is given the list as
  // the caller wrote it.
  options.KeepRepeats = true;
  return files::sketch::sketchtool::Export(ctx, archive, output_dir, items, options);
}

base::Error NotifyCommit(const base::Context& ctx, const NotifyCommitParams& params) {
  // A missing client is an error, unlike a Sketch that isn't running, which the optional flag
  // below lets pass.
  if (!params.Client) return base::Error::New("no Sketch plug-in client");
  auto message = std::make_shared<plugin::message::climsg::NotifyCommit>();
  message->ProjectID = params.ProjectID;
  message->BranchID = params.BranchID;
  message->Status = params.Status;
  message->FileIDs = params.FileIDs;
  return params.Client->Send(ctx, message, {plugin::client::IsOptional}).err;
}

}  // namespace zub::file::sketch::sketchcmd
