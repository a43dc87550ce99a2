// Saving an editing copy into the branch draft, or else into the file's
// folder of the working tree, without committing.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/file.h"
#include "base/json/decode.h"
#include "base/text.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/files/internal/service.h"
#include "files/file/varnel/validate/validate.h"
#include "files/fileapi/file.h"
#include "files/fileapi/metadata.h"
#include "files/fileapi/object.h"
#include "files/package/invalid.h"
#include "files/registry/kinds.h"
#include "files/registry/registry.h"
#include "files/sketch/package.h"
#include "files/sketch/page_list.h"
#include "files/xd/bundle.h"
#include "foundation/desktop/electron/client.h"
#include "foundation/fileutil/file_ref.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "plugin/api/api.h"
#include "plugin/manager/manager.h"
#include "plugin/message/climsg/climsg.h"
#include "store/fs/tree.h"
#include "zub/branch.h"
#include "zub/branch_draft.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zub/project_lock.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
namespace fileapi = ::files::fileapi;
namespace registry = ::files::registry;
namespace climsg = plugin::message::climsg;
namespace client = plugin::client;

// The file kind of a new file, by the extension of its editing copy.
base::Result<std::string> KindFromPath(std::string_view path) {
  std::string kind = registry::TypeForPath(fs::path(path));
  if (kind.empty()) {
    return std::unexpected(apiutil::NewValidationError(base::Error::New("unsupported file format"), "file"));
  }
  return kind;
}

// A stored file keeps its kind: a document of another kind is not saved
// over it.
base::Error CheckKeepsKind(std::string_view path, std::string_view file_id, fileapi::File& stored,
                           fileapi::File& read) {
  const std::string have = read.Type(), want = stored.Type();
  if (have == want) return {};
  return apiutil::NewValidationError(
      registry::NewKindMismatchError(have, want,
                                     fmt::format("{} holds a document of type {}, and file {} keeps its type {}",
                                                 base::Quote(path), have, file_id, want)),
      "file");
}

// A Sketch document is written back with the versions of the application and
// of its format that its meta.json gives: one stored without them could never
// be exported.
base::Error CheckSketchVersions(std::string_view path, fileapi::File& read) {
  if (read.Type() != registry::kTypeSketch) return {};
  const std::shared_ptr<fileapi::Info> info = read.Info();
  if (!info->AppVersion().empty() && !info->AppFileVersion().empty()) return {};
  return apiutil::NewValidationError(::files::package::InvalidFile(path, ::files::sketch::ErrMissingVersion), "file");
}

// Whether the lookup of the stored file failed because there is none: no
// folder of its id, or one that is no tree.
bool IsNewFile(const base::Error& err) {
  return base::Is(err, apiutil::ErrNoMatchingFile) || base::Is(err, store::storeapi::ErrTreeNotFound);
}

// A container folder whose manifest lists one page twice: stored, the page
// came back twice, as two entries of one name in a Sketch package.
base::Error CheckPagesListedOnce(const fs::path& manifest_path) {
  ASSIGN_OR_RETURN(std::string text, base::ReadFile(manifest_path));
  ASSIGN_OR_RETURN(base::json::Value manifest, base::json::Decode(text));
  const base::json::Value* pages = manifest.IsMap() ? manifest.AsMap().Find("pages") : nullptr;
  if (pages == nullptr || !pages->IsList()) return {};
  std::set<std::string, std::less<>> listed;
  for (const base::json::Value& page : pages->AsList()) {
    const base::json::Value* id = page.IsMap() ? page.AsMap().Find("id") : nullptr;
    if (id == nullptr || !id->IsText() || listed.insert(id->AsText()).second) continue;
    return ::files::package::AtEntry("manifest",
                                     base::Errorf("the manifest lists page {} twice", base::Quote(id->AsText())));
  }
  return {};
}

// A container folder of a Sketch document whose pages and layers decode as
// objects: the Sketch writer leaves out each one that does not, so stored, it
// was gone from every export of the commit. Checked on a read of its own, as
// a stored document is read to be exported (decoding an object changes what
// writing it stores); a folder that cannot be read is left to the read that
// stores it, whose failure names what is wrong.
base::Error CheckSketchObjectsDecode(const base::Context& ctx, const fs::path& path) {
  base::Result<std::shared_ptr<fileapi::File>> read =
      registry::ReadFromTree(ctx, std::make_shared<store::fs::Tree>(path.string()));
  if (!read || (*read)->Type() != registry::kTypeSketch) return {};
  std::shared_ptr<fileapi::File> file = *read;
  ASSIGN_OR_RETURN(std::vector<std::shared_ptr<fileapi::Page>> pages, file->Pages());
  // Each object's decoded data is dropped once checked, so that the check
  // holds one object's at a time, not the document's.
  const auto decodes = [](fileapi::Object& object) -> base::Error {
    base::Result<base::json::Map> data = object.DataAsMap();
    object.ForgetReadData();
    if (!data) return ::files::package::AtEntry("data/" + object.ID() + "/data", data.error());
    return {};
  };
  for (const std::shared_ptr<fileapi::Page>& page : pages) {
    RETURN_IF_ERROR(decodes(*page));
    for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) RETURN_IF_ERROR(decodes(*item));
  }
  return {};
}

// What a document read to be stored must be as a whole, beyond what its
// reader checks: a Sketch package holds every page that it lists; a container
// folder's info and manifest pass their schemas, every object that its
// manifest lists is there, no page is listed twice, and a Sketch document's
// pages and layers decode.
base::Error CheckWhole(const base::Context& ctx, std::string_view path) {
  const std::string ext = registry::Extension(fs::path(path));
  if (ext == registry::kExtSketch) return ::files::sketch::CheckPageList(fs::path(path));
  if (ext != registry::kExtContainer) return {};
  ::files::file::varnel::validate::FileResult checked =
      ::files::file::varnel::validate::File(ctx, "", std::make_shared<store::fs::Tree>(std::string(path)));
  if (checked.Ok) {
    RETURN_IF_ERROR(CheckPagesListedOnce(fs::path(path) / "manifest"));
    return CheckSketchObjectsDecode(ctx, fs::path(path));
  }
  const bool info = !checked.Info || !checked.Info->Ok;
  const std::optional<::files::file::varnel::validate::Result>& failed = info ? checked.Info : checked.Manifest;
  const std::string reason =
      failed && !failed->Errors.empty() ? failed->Errors.front() : std::string("the container is not valid");
  return ::files::package::AtEntry(info ? "info" : "manifest", reason);
}

}  // namespace

base::Error validateSave(Descriptor& d, std::string_view path, std::string_view file_id) {
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  if (path.empty()) return base::Error::New("file path is required");
  if (file_id.empty()) return apiutil::NewValidationError(base::Error::New("file id is required"), "file-id");
  // The id names the folder that is replaced in the working tree or the draft.
  if (!apiutil::IsFileIDValid(file_id)) {
    return apiutil::NewValidationError(foundation::fileutil::ErrInvalidFileID, "file");
  }
  ASSIGN_OR_RETURN(std::string current, d.Project()->CurrentBranchID());
  if (current != d.BranchID) {
    return apiutil::NewValidationError(
        base::Error::New("can't save file to branch. the branch is not the current branch"), "branch-id");
  }
  return {};
}

base::Error service::Save(const base::Context& ctx, Descriptor& d, std::string_view path, std::string_view file_id,
                          std::string_view name, bool read_metadata) {
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "desktop-api.files.Save");
  foundation::tracing::FinishOnExit finish(span);
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateSave(d, path, file_id));
  span->SetTag("project-id", d.Project()->ID());
  span->SetTag("branch-id", d.BranchID);
  span->SetTag("file-id", std::string(file_id));

  std::shared_ptr<fileapi::File> stored;
  if (auto found = d.File(span_ctx, file_id)) {
    stored = *found;
  } else if (!IsNewFile(found.error())) {
    return found.error();
  }
  std::string original_id;
  std::string new_name(name);
  if (stored) {
    original_id = stored->Info()->OriginalID();
    if (new_name.empty()) new_name = stored->Name();
  }
  std::string kind;
  if (stored) {
    kind = stored->Type();
  } else {
    ASSIGN_OR_RETURN(kind, KindFromPath(path));
  }
  const std::string bundle_id = d.bundleIDForFileType(kind).value_or("");
  const bool is_xd = kind == registry::kTypeXD;

  // Read to be stored: no decoded copy of the whole document is held. Into
  // the working tree, a package's objects go into the new folder as they
  // are read, so that not even their bytes are held all at once. (Where that
  // folder cannot be made, the whole write below fails as it would have.)
  const bool into_draft = d.Branch() && d.Branch()->HasDraft();
  std::optional<registry::ContainerWrite> direct;
  if (!into_draft && kind == registry::kTypeSketch) {
    if (base::Result<std::string> target = d.varnelFilePath(file_id)) {
      if (base::Result<registry::ContainerWrite> made = registry::ContainerWrite::Beside(fs::path(*target))) {
        direct = std::move(*made);
      }
    }
  }
  std::shared_ptr<fileapi::Reader> reader =
      direct ? direct->StoringReader(fs::path(path)) : registry::NewStoringPathReader(fs::path(path));
  reader->WithRefHelper(std::make_shared<refHelper>(&d, *this, bundle_id));
  base::Result<std::shared_ptr<fileapi::File>> read = std::unexpected(CheckWhole(span_ctx, path));
  if (!read.error()) read = reader->Read(span_ctx);
  if (!read) {
    // The user's file, not the program, is at fault: nothing of it is stored.
    base::Error invalid = ::files::package::InvalidFile(path, read.error());
    if (is_xd) {
      base::Error reported = reportSaveFailure(span_ctx, d, file_id, invalid, true);
      if (reported != invalid) return reported;
    }
    return apiutil::NewValidationError(invalid, "file");
  }
  std::shared_ptr<fileapi::File> file = *read;
  if (stored) RETURN_IF_ERROR(CheckKeepsKind(path, file_id, *stored, *file));
  RETURN_IF_ERROR(CheckSketchVersions(path, *file));

  if (read_metadata) {
    if (auto metadata = registry::ReadMetadataFromFileOrPath(span_ctx, file.get(), fs::path(path)); metadata && *metadata) {
      file->SetMetadata(*metadata);
    }
  }
  if (file->Metadata() && file->Metadata()->ReadOnly()) return ErrFileIsReadOnly;

  if (is_xd) {
    if (auto version = ::files::xd::GetAppVersion()) file->SetAppVersion(*version);
  }
  if (!new_name.empty()) file->SetName(new_name);
  file->SetID(file_id);
  if (!original_id.empty() && file->Info()->OriginalID().empty()) file->SetOriginalID(original_id);
  file->SetUserPrefsDir(d.Store()->UserPrefsDir());

  base::Error write_err;
  if (into_draft) {
    auto draft = writeFileToBranchDraft(span_ctx, d, file);
    if (!draft) {
      write_err = draft.error();
    } else if (stored) {
      // Only a file that was already stored is announced.
      if (auto changes = (*draft)->HasChanges(span_ctx)) {
        notifyDesktopOfChanges(span_ctx, d, *file, *changes);
        notifyPluginsOfChanges(span_ctx, d, *changes);
      } else {
        Logger->Error(base::Wrap(changes.error(), "error checking for changes"));
      }
    }
  } else if (direct) {
    write_err = direct->Write(span_ctx, file);
  } else {
    auto target = d.varnelFilePath(file_id);
    write_err = target ? registry::WriteToPath(span_ctx, file, *target, true) : target.error();
  }
  if (write_err && is_xd) return reportSaveFailure(span_ctx, d, file_id, write_err, false);
  return write_err;
}

base::Result<std::shared_ptr<zub::BranchDraft>> service::writeFileToBranchDraft(
    const base::Context& ctx, Descriptor& d, const std::shared_ptr<fileapi::File>& file) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "desktop-api.files.writeFileToBranchDraft");
  foundation::tracing::FinishOnExit finish(span);
  auto draft = d.Branch()->Draft(span_ctx);
  if (!draft) return std::unexpected(base::Wrap(draft.error(), "error getting branch draft"));
  RETURN_IF_ERROR((*draft)->WriteFile(span_ctx, file));
  return *draft;
}

void service::notifyDesktopOfChanges(const base::Context& ctx, Descriptor& d, fileapi::File& file,
                                     bool has_changes) {
  auto desktop = foundation::desktop::electron::NewClient();
  if (!desktop) {
    Logger->Error(base::Wrap(desktop.error(), "could not create new desktop client"));
    return;
  }
  ::desktop::NotifyFileSaveRequest request;
  request.set_project_id(d.Project()->ID());
  request.set_branch_id(d.BranchID);
  request.set_file_id(file.ID());
  request.set_file_type(file.Type());
  request.set_branch_has_changes(has_changes);
  if (auto sent = (*desktop)->NotifyFileSave(ctx, request); !sent) {
    Logger->Error(base::Wrap(sent.error(), "error notifying desktop of changes"));
  }
}

void service::notifyPluginsOfChanges(const base::Context& ctx, Descriptor& d, bool has_changes) {
  auto msg = std::make_shared<climsg::NotifyHasChanges>();
  msg->ProjectID = d.Project()->ID();
  msg->HasChanges = has_changes;
  msg->BranchID = d.BranchID;
  msg->FileIDs = std::vector<std::string>{};
  const std::string bundle_id = ::files::xd::FindBundleIDOrStable(d.BundleIDs());
  auto got = Plugins->Get(bundle_id);
  if (!got) {
    Logger->Error(base::Wrap(got.error(), fmt::format("could not get plugin client for bundleID {}", bundle_id)));
    return;
  }
  if (auto sent = plugin::api::NotifyHasChanges(ctx, *got->client, msg); sent.err) {
    Logger->Error(base::Wrap(sent.err, fmt::format("plugin error while sending msg to {}", bundle_id)));
  }
}

base::Error service::reportSaveFailure(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                       const base::Error& failure, bool read_failure) {
  auto got = d.PluginManager()->Get(::files::xd::kBundleID);
  if (!got) {
    Logger->Error(base::Wrap(failure, "could not get XD plugin client"));
    return failure;
  }
  std::shared_ptr<plugin::message::Outgoing> msg;
  if (read_failure && registry::IsVersionError(failure)) {
    auto unsupported = std::make_shared<climsg::UnsupportedFileVersion>();
    unsupported->ProjectID = d.Project()->ID();
    unsupported->BranchID = d.BranchID;
    unsupported->SHA = d.SHA();
    unsupported->FileID = std::string(file_id);
    msg = unsupported;
  } else {
    auto error = std::make_shared<climsg::Error>();
    error->ErrorText = failure.Message();
    msg = error;
  }
  msg->SetClientID(d.fileKey(file_id));
  CleanupOnExit cleanup(msg);
  Logger->Infof("sending save error message ({})", msg->Type());
  client::SendResult sent =
      got->client->Send(ctx, msg, {client::SkipResponses, client::IsOptional, client::SendToAll});
  if (sent.err) {
    Logger->Error(base::Wrap(sent.err, fmt::format("could not send save error message ({})", msg->Type())));
    return sent.err;
  }
  // Nothing was saved: the plug-ins know, and so must the caller.
  return failure;
}

}  // namespace desktopapi::files
