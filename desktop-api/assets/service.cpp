/*
 * Exports a commit's assets, uploads them, and downloads assets by URL as loose files or as one
 * zip. Export renders the assets of one file and ExportChanged those touched by the commit's
 * changeset; both hand their results to Upload, which sends each asset or its export error. These
 * three read the descriptor's project and commit without a null check, so the descriptor must hold
 * both. Generating and uploading report on one progress scale. The download methods take no
 * descriptor and work with just the client they are given.
 */
#include "desktop-api/assets/service.h"

#include <fmt/format.h>

#include <map>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/text.h"
#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/assets/assetsutil/file_types.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/sketch/bundle.h"
#include "foundation/native/app_manager.h"
#include "foundation/tracing/tracing.h"
#include "foundation/zip/entry_path.h"
#include "foundation/zip/writer.h"
#include "zub/assets/assets.h"
#include "zub/commit.h"
#include "zub/json/jsonv1/views.h"
#include "zub/objhistory/object_set.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/changeset.h"
#include "zubapi/service.h"

namespace desktopapi::assets {

namespace {

namespace fs = std::filesystem;
namespace fileapi = files::fileapi;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using zub::assets::assetapi::Asset;

using ObjectList = std::vector<std::shared_ptr<fileapi::VarnelObject>>;

base::Error Invalid(std::string text, std::string field) {
  return apiutil::NewValidationError(base::Error::New(std::move(text)), std::move(field));
}

// The two lists are paired by index in the download loops, so equal lengths are what keeps
// file_names[i] in range there.
base::Error ValidateURLs(const std::vector<std::string>& urls, const std::vector<std::string>& file_names) {
  if (urls.empty() || urls.size() != file_names.size()) {
    return Invalid("length of urls and filenames must be equal and not zero", "urls");
  }
  return {};
}

// The file name with slashes, backslashes, colons and full stops before its
// extension made underscores.
std::string TargetName(std::string_view name) {
  // A full stop ahead of the last slash belongs to a folder name, not to an extension. So "a.b/c"
  // has no extension and becomes "a_b_c", while "icons/home.2x.png" keeps ".png" and becomes
  // "icons_home_2x.png". With no extension, substr takes the whole name.
  const size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && slash != std::string_view::npos && dot < slash) dot = std::string_view::npos;
  std::string rest(name.substr(0, dot));
  for (char& c : rest) {
    if (c == '/' || c == '\\' || c == ':' || c == '.') c = '_';
  }
  if (dot != std::string_view::npos) rest += name.substr(dot);
  return rest;
}

// The random part keeps archives made without a chosen name from overwriting one another in the
// same folder.
std::string NewArchiveName() { return "assets_" + base::NewUUID() + ".zip"; }

// Picks where the archive goes. An empty output gives a generated name relative to the working
// directory, "out" becomes "out.zip" even when a folder "out" exists, and "out.zip" is taken as it
// is. An existing folder whose name ends in ".zip" receives a generated file inside it, since a
// file could not be created at that path.
fs::path AssetZipOutputPath(const fs::path& output) {
  if (output.empty()) return NewArchiveName();
  const std::string text = output.string();
  if (text.ends_with(".zip")) {
    std::error_code ec;
    if (fs::is_directory(output, ec)) return output / NewArchiveName();
    return output;
  }
  return text + ".zip";
}

// The service's collaborators, fixed at construction.
class service final : public Service {
 public:
  service(apiutil::ResolveDescriptorServices collaborators, std::shared_ptr<foundation::native::AppManager> apps)
      : Logger(std::move(collaborators.Logger)),
        ZubAPI(std::move(collaborators.ZubAPI)),
        AppManager(std::move(apps)) {}

  std::pair<std::shared_ptr<Descriptor>, base::Error> ResolveDescriptor(const base::Context& ctx,
                                                                        const std::shared_ptr<zub::Store>& store,
                                                                        std::string_view project_id,
                                                                        apiutil::ResolveDescriptorOpts opts) override {
    auto [resolved, err] = apiutil::ResolveRootDescriptor(ctx, store, project_id, {Logger, ZubAPI}, std::move(opts));
    if (!resolved) return {nullptr, std::move(err)};
    // Once a descriptor exists, the error beside it is the context's own state, so a caller has to
    // look at the error even when the pointer is set.
    return {std::make_shared<Descriptor>(std::move(resolved)), ctx.Err()};
  }

  base::Error Export(const base::Context& ctx, const Descriptor& d, std::string_view file_id,
                     const foundation::api::Client& objects, const foundation::api::Client& web, bool concurrent,
                     const std::vector<std::string>& bundle_ids, const progress::Export& on_progress) override {
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.assets.Export");
    FinishOnExit finish(span);
    if (file_id.empty()) return Invalid("file id is required", "file-id");
    if (!apiutil::IsFileIDValid(file_id)) return Invalid(fmt::format("invalid file id: {}", file_id), "file-id");
    base::Result<std::shared_ptr<fileapi::File>> file = d.Commit()->File(span_ctx, file_id);
    if (!file) return base::Wrap(file.error(), "could not get file");
    if (!assetsutil::AssetFileTypes((*file)->Info()->Type())) return {};

    base::Result<fs::path> folder = FileAssetsPath(d, file_id);
    if (!folder) return base::Wrap(folder.error(), "error generating assets");
    zub::assets::ExportOptions options = Options(d, concurrent, bundle_ids);
    // The callback refers to on_progress rather than copying it, which holds because the options
    // live no longer than this call.
    options.OnProgress = [&](size_t done, size_t total) {
      progress::Generate(static_cast<int64_t>(done), static_cast<int64_t>(total), on_progress);
    };
    base::Result<std::vector<Asset>> assets = zub::assets::Export(span_ctx, *file, *folder, options);
    if (!assets) return base::Wrap(assets.error(), "error generating assets");
    // Upload starts only after the whole export succeeded, and its span nests under this one
    // through span_ctx.
    return Upload(span_ctx, d, *assets, objects, web, on_progress);
  }

  base::Error ExportChanged(const base::Context& ctx, const Descriptor& d, const foundation::api::Client& objects,
                            const foundation::api::Client& web, bool concurrent,
                            const std::vector<std::string>& bundle_ids, const progress::Export& on_progress) override {
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.assets.ExportChanged");
    FinishOnExit finish(span);
    base::Result<zubapi::Changeset> changeset = ZubAPI->CommitChangeset(span_ctx, d.Commit());
    if (!changeset) return base::Wrap(changeset.error(), "error getting changeset");

    const std::map<std::string, ObjectList> changed = changedAssetObjectsByFileID(*changeset);
    // Everything is read before anything is rendered, because the progress percentage needs the
    // total over all files from the start. With nothing to render, the method returns without
    // reporting progress or contacting either client.
    size_t total = 0;
    ASSIGN_OR_RETURN(auto by_file, readChangedAssetsByFileIDWithTotal(span_ctx, d, changed, bundle_ids, total));
    if (total == 0) return {};

    std::vector<Asset> generated;
    size_t done_before = 0;
    for (auto& [file_id, assets] : by_file) {
      // The changeset keys files by FileKey and not by the bare id. An id without an entry ends
      // the export as an object not found.
      auto file = changeset->Files.find(zub::objhistory::FileKey(file_id));
      if (file == changeset->Files.end()) return base::Wrap(fileapi::ErrObjectNotFound, "error generating assets");
      base::Result<fs::path> folder = FileAssetsPath(d, file_id);
      if (!folder) return base::Wrap(folder.error(), "error generating assets");
      zub::assets::ExportOptions options = Options(d, concurrent, bundle_ids);
      // The list can be moved out because each file is visited once and its size is already part
      // of total.
      options.Assets = std::move(assets);
      // done_before is captured by value, as the count before this file, and the file's own total
      // is ignored in favour of the overall one. With files of 4 and 8 assets, the third asset of
      // the second file reports 4 + 3 = 7 of 12, about 14.6 percent.
      options.OnProgress = [&, done_before](size_t done, size_t) {
        progress::Generate(static_cast<int64_t>(done_before + done), static_cast<int64_t>(total), on_progress);
      };
      base::Result<std::vector<Asset>> exported = zub::assets::Export(span_ctx, file->second, *folder, options);
      if (!exported) return base::Wrap(exported.error(), "error generating assets");
      // This must follow the export, since the callback above adds its own running count to the
      // earlier value.
      done_before += exported->size();
      generated.insert(generated.end(), exported->begin(), exported->end());
    }
    // One upload covers all files, so a file that fails to render returns above before any asset
    // has been sent. It also lets the upload percentage run once from 25 to 100.
    return Upload(span_ctx, d, generated, objects, web, on_progress);
  }

  base::Error Upload(const base::Context& ctx, const Descriptor& d, const std::vector<Asset>& assets,
                     const foundation::api::Client& objects, const foundation::api::Client& web,
                     const progress::Export& on_progress) override {
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.assets.Upload");
    FinishOnExit finish(span);
    const std::string project_id = d.Project()->ID();
    const std::vector<zub::json::jsonv1::Asset> views =
        zub::json::jsonv1::NewAssets(assets, project_id, d.Commit()->SHA());
    const int64_t n = static_cast<int64_t>(views.size());
    for (int64_t i = 0; i < n; ++i) {
      const zub::json::jsonv1::Asset& view = views[static_cast<size_t>(i)];
      const foundation::api::Asset asset{.Path = view.Path, .ProjectID = view.ProjectID, .Metadata = view.Metadata};
      // An asset that failed to render has no upload; its error goes to the web API and the loop
      // goes on. For the others, an answer that the asset is already uploaded counts as success,
      // so repeating an upload that stopped midway can pass over what was sent before. Any other
      // error ends the loop, leaving earlier assets uploaded.
      if (!view.Metadata.Error.empty()) {
        if (base::Error err = web.ReportAssetError(span_ctx, asset)) {
          return base::Wrap(err, "cannot report asset error");
        }
      } else if (base::Error err = objects.SyncAndUploadAsset(span_ctx, asset);
                 err && !base::Is(err, foundation::api::ErrAssetAlreadyUploaded)) {
        return base::Wrap(err, "cannot upload an asset");
      }
      // Counting from i + 1 reports each asset once it is dealt with, error reports included. With
      // four assets the first gives 1 / 4 * 75 + 25 = 43.75 and the last gives 100.
      progress::Upload(i + 1, n, on_progress);
    }
    return {};
  }

  base::Result<bool> HasChanges(const base::Context& ctx, const Descriptor&) override {
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.assets.api.HasChanges");
    FinishOnExit finish(span);
    return true;
  }

  // The span is on a context of its own; the downloads end with the caller's.
  base::Error DownloadAsFiles(const base::Context& ctx, const std::vector<std::string>& urls,
                              const std::vector<std::string>& file_names, const fs::path& output,
                              const foundation::api::Client& client) override {
    RETURN_IF_ERROR(ValidateURLs(urls, file_names));
    auto [span, span_ctx] = StartLoggedSpan(base::Context::Background(), "desktop-api.assets.api.DownloadAsFiles");
    FinishOnExit finish(span);
    if (base::Error err = base::MkdirAll(output, 0755)) {
      return base::Wrap(err, fmt::format("could not mkdir the output {}", output.string()));
    }
    // Downloads run one after another and the first failure ends the loop; files completed before
    // it stay in the folder.
    for (size_t i = 0; i < urls.size(); ++i) {
      base::Result<foundation::httpclient::Response> resp = client.DownloadAsset(ctx, urls[i]);
      if (!resp) return base::Wrap(resp.error(), fmt::format("could not download asset from {}", urls[i]));
      // Different names can lead to one target: "a/b.png" and "a_b.png" both become "a_b.png", and
      // the later download replaces the earlier.
      const fs::path target = output / TargetName(file_names[i]);
      // Written beside the target and renamed over it once whole: a download
      // cut short (a caller who gave up, a dropped connection) leaves no
      // half-written file, and a file of that name as it was.
      bool created = false;
      base::Error err = base::ReplaceFile(
          target, base::TempPathBeside(target),
          [&](base::File& file) -> base::Error {
            created = true;
            base::Result<int64_t> copied = base::Copy(file, *resp->Body);
            return copied ? base::Error() : copied.error();
          },
          0666, base::Flush::kUnflushed);
      (void)resp->Body->Close();
      // The flag is set on entry to the writing callback, so it tells a temporary file that never
      // opened from a failure afterwards. A failed rename is therefore reported with the copy
      // message.
      if (err && !created) return base::Wrap(err, fmt::format("could not create the file at {}", target.string()));
      if (err) return base::Wrap(err, fmt::format("could not copy data to file {}", target.string()));
    }
    return {};
  }

  base::Error DownloadAsArchive(const base::Context& ctx, const std::vector<std::string>& urls,
                                const std::vector<std::string>& file_names, const fs::path& output,
                                const foundation::api::Client& client) override {
    RETURN_IF_ERROR(ValidateURLs(urls, file_names));
    // An entry must not lead outside the folder it is extracted to.
    for (const std::string& name : file_names) {
      // The folder "extracted" is nominal and the resulting path is not used; the call serves as a
      // check of the name. The names are all checked before the first request, so a bad last name
      // costs no downloads.
      base::Result<fs::path> inside = foundation::zip::PathUnder("extracted", name);
      if (!inside) return apiutil::NewValidationError(inside.error(), "urls");
    }
    auto [span, span_ctx] = StartLoggedSpan(base::Context::Background(), "desktop-api.assets.api.DownloadAsArchive");
    FinishOnExit finish(span);
    const fs::path archive = AssetZipOutputPath(output);

    // The archive is built in memory, which is why a failed download leaves the disk untouched.
    // Memory use grows with the size of the whole archive.
    base::StringWriter bytes;
    foundation::zip::Writer zip(&bytes);
    for (size_t i = 0; i < urls.size(); ++i) {
      base::Result<foundation::httpclient::Response> resp = client.DownloadAsset(ctx, urls[i]);
      if (!resp) return base::Wrap(resp.error(), fmt::format("could not download asset from {}", urls[i]));
      // Entries keep the name as given, slashes included, so folders survive in the archive;
      // TargetName applies only to loose files.
      base::Result<foundation::zip::EntryWriter*> entry = zip.Create(file_names[i]);
      // The body is closed by hand on each way out from here, so a new early return in this loop
      // has to close it too.
      if (!entry) {
        (void)resp->Body->Close();
        return base::Wrap(entry.error(), fmt::format("could not create the file at {}", file_names[i]));
      }
      base::Result<size_t> copied = (*entry)->WriteFrom(*resp->Body);
      (void)resp->Body->Close();
      if (!copied) return base::Wrap(copied.error(), fmt::format("could not copy data to file {}", file_names[i]));
    }
    // Closing writes the zip's central directory, without which readers cannot list the entries.
    // It has to come before bytes.str() is taken below.
    if (base::Error err = zip.Close()) return base::Wrap(err, "could not close writer");

    // A bare file name has an empty parent, meaning the working directory, and there is no folder
    // to create.
    const fs::path parent = archive.parent_path();
    if (!parent.empty()) {
      if (base::Error err = base::MkdirAll(parent, 0755)) {
        return base::Wrap(err, fmt::format("could not mkdir the output {}", archive.string()));
      }
    }
    base::Result<base::File> file = base::File::Create(archive, 0666);
    if (!file) return base::Wrap(file.error(), fmt::format("could not create the file at {}", archive.string()));
    base::Error written = base::WriteString(*file, bytes.str());
    // The file is closed even after a failed write, and the write error wins when both fail. A
    // close error counts as well, since a delayed write failure may surface only there.
    base::Error closed = file->Close();
    if (!written) written = closed;
    if (written) {
      // A partial archive is removed so that it cannot be taken for a whole one. The error code
      // keeps a failed removal from throwing, and the write error is what the caller gets.
      std::error_code ec;
      fs::remove(archive, ec);
      return base::Wrap(written, fmt::format("could not write bytes to file {}", archive.string()));
    }
    return {};
  }

  const std::shared_ptr<foundation::logger::Manager> Logger;
  const std::shared_ptr<zubapi::Service> ZubAPI;
  const std::shared_ptr<foundation::native::AppManager> AppManager;

 private:
  // The path depends on store, project, commit and file together, so exports of different commits
  // do not share a folder.
  base::Result<fs::path> FileAssetsPath(const Descriptor& d, std::string_view file_id) const {
    return zub::assets::assetapi::FileAssetsPath(d.Store()->StorePath, d.Project()->ID(), d.Commit()->SHA(), file_id);
  }

  // Every page but library pages, with the default PNG of each layer.
  zub::assets::ExportOptions Options(const Descriptor& d, bool concurrent,
                                     const std::vector<std::string>& bundle_ids) const {
    zub::assets::ExportOptions options;
    options.Concurrent = concurrent;
    options.AddDefaultAsset = true;
    options.TmpDir = fs::path(d.Store()->TmpPath()) / "assets";
    options.BundleID = files::sketch::FindBundleIDOrStable(bundle_ids);
    // This is a plain pointer into the service's shared manager, so the options must not outlive
    // the service.
    options.AppManager = AppManager.get();
    return options;
  }

  // The added and edited objects of asset-capable files but whole files, by
  // file id.
  static std::map<std::string, ObjectList> changedAssetObjectsByFileID(const zubapi::Changeset& changeset) {
    std::map<std::string, ObjectList> out;
    for (const auto& [ref, change] : changeset.Changes) {
      // Deleted and unchanged entries are left out first, as they bring no new content to render.
      if (change->Status == zubapi::ChangeStatusDeleted || change->Status == zubapi::ChangeStatusNone) continue;
      auto found = changeset.Objects.New.find(change->Ref);
      if (found == changeset.Objects.New.end() || !found->second) continue;
      const std::shared_ptr<fileapi::VarnelObject>& object = found->second;
      if (object->ObjectType() == fileapi::kObjectTypeFile) continue;
      const std::shared_ptr<fileapi::File> file = object->GetFile();
      if (!file || !assetsutil::AssetFileTypes(file->Info()->Type())) continue;
      // A list comes into being only together with its first object, and that object has a file.
      // The reading step relies on both when it calls front()->GetFile().
      out[object->FileID()].push_back(object);
    }
    return out;
  }

  // Reads the assets of each group without rendering them and sets total to the sum of the list
  // sizes. It resets total first, so the caller's earlier value does not matter.
  base::Result<std::map<std::string, std::vector<Asset>>> readChangedAssetsByFileIDWithTotal(
      const base::Context& ctx, const Descriptor& d, const std::map<std::string, ObjectList>& changed,
      const std::vector<std::string>& bundle_ids, size_t& total) const {
    std::map<std::string, std::vector<Asset>> out;
    total = 0;
    for (const auto& [file_id, objects] : changed) {
      zub::assets::ExportOptions options = Options(d, false, bundle_ids);
      options.Objects = objects;
      ASSIGN_OR_RETURN(std::vector<Asset> assets, zub::assets::Read(ctx, objects.front()->GetFile(), options));
      // Files whose changed objects yield no assets get no entry, so the export loop visits only
      // files with work to do.
      if (assets.empty()) continue;
      total += assets.size();
      out[file_id] = std::move(assets);
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts) {
  // The application manager is filled in here because ServiceDefaults covers just the logger and
  // the version-store service.
  if (!opts.AppManager) opts.AppManager = std::make_shared<foundation::native::DefaultAppManager>();
  return std::make_shared<service>(
      apiutil::ServiceDefaults(std::move(opts.Logger), std::move(opts.ZubAPI), "[assets api]"),
      std::move(opts.AppManager));
}

}  // namespace desktopapi::assets
