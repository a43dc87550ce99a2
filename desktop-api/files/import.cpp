// Importing design files from disk into a project's working copy, in one commit.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "files/sketch/bundle.h"
#include "foundation/fileutil/copy.h"
#include "plugin/client/client.h"
#include "plugin/manager/manager.h"
#include "plugin/message/climsg/climsg.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/service.h"
#include "zub/project_lock.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
namespace climsg = plugin::message::climsg;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// How far one limit reaches depends on the kind of document: a Sketch import gets 300 seconds for
// the upgrade and another 300 for the save, an Illustrator import shares one span of 300 between
// both, and an XD import is not held to it.
constexpr std::chrono::seconds kPluginTimeout{300};

// Sends `msg` to the plug-in of `bundle_id` under the plug-in time limit;
// the send's failure or the error of the reply.
base::Error SendToPlugin(const base::Context& ctx, Descriptor& d, std::string_view bundle_id,
                         std::shared_ptr<plugin::message::Outgoing> msg) {
  // Get takes no context, so the caller's time limit covers the Send below but not this step.
  base::Result<plugin::manager::Got> got = d.PluginManager()->Get(bundle_id);
  if (!got) return got.error();
  plugin::client::SendResult sent = got->client->Send(ctx, std::move(msg), {});
  // A failed send is reported ahead of an error inside the reply. No error and no reply counts as
  // success.
  if (sent.err) return sent.err;
  return sent.reply ? sent.reply->Error() : base::Error();
}

}  // namespace

// Puts the working copy on the descriptor's branch. If that branch is already checked out, it
// returns without looking for uncommitted changes; Import then guards the files it is about to
// overwrite one by one. Import calls this with the write lock held, since it may switch branches.
base::Error service::validateImport(const base::Context& ctx, Descriptor& d) {
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  RETURN_IF_ERROR(requireBranch(d));
  base::Result<std::string> current = d.Project()->CurrentBranchID();
  if (!current) return base::Wrap(current.error(), "could not get the current branch ID");
  if (*current == d.Branch()->ID) return {};
  // Reached when another branch is current. The guard has to come before the checkout, so that
  // unsaved work there refuses the import while the working copy is still untouched.
  RETURN_IF_ERROR(guardNoUncommittedChanges(*this, d, zubapi::GuardModeOtherBranch));
  if (base::Error err = d.Branch()->Checkout(ctx)) return base::Wrap(err, "could not checkout branch");
  return {};
}

// Stores one document in the working tree and reads it back, leaving the commit to Import. The
// extension picks the route: a Sketch document is upgraded by its plug-in on a copy and then
// saved, an XD document is saved directly, and an Illustrator document is copied, passed to its
// plug-in and then saved.
base::Result<std::shared_ptr<::files::fileapi::File>> service::importIntoWorkingTree(
    const base::Context& ctx, Descriptor& d, const std::string& path, std::string name, std::string file_id) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.importIntoWorkingTree");
  FinishOnExit finish(span);
  if (path.empty()) return std::unexpected(base::Error::New("a file path is required"));
  if (file_id.empty()) file_id = base::NewUUID();
  // Just the last extension is dropped: /a/Logo.v2.ai gives the name Logo.v2.
  if (name.empty()) name = fs::path(path).stem().string();

  // The comparison is case-sensitive, so Shout.XD matches none of the branches and ends as an
  // unsupported file type.
  if (path.ends_with(".sketch")) {
    // Upgraded on a copy: the user's document is never changed.
    ASSIGN_OR_RETURN(TempFolder tmp, makeTempFolder(d));
    // The copy keeps the document's file name, extension included. The temporary folder belongs to
    // this branch's scope, so it outlasts both the plug-in's work and the save.
    const fs::path copy = tmp.Path() / fs::path(path).filename();
    if (base::Error err = foundation::fileutil::Copy(path, copy))
      return std::unexpected(base::Wrap(err, "copy file to tmpdir"));
    auto [limited, cancel] = base::WithTimeout(span_ctx, kPluginTimeout);
    auto msg = std::make_shared<climsg::UpgradeFilesAtPaths>();
    msg->FilePaths = std::vector<std::string>{copy.string()};
    const std::string bundle = ::files::sketch::FindBundleIDOrStable(d.BundleIDs());
    // The reply brings back no document, just success or an error: the plug-in upgrades the copy
    // in place, and Save then has to read that same path.
    base::Error sent = SendToPlugin(limited, d, bundle, msg);
    cancel();
    if (sent) return std::unexpected(base::Wrap(sent, "plugin error"));
    // Derived from span_ctx and not from the first limit, so an upgrade that took 290 seconds
    // still leaves the save its full 300.
    auto [saving, cancel_save] = base::WithTimeout(span_ctx, kPluginTimeout);
    base::Error saved = Save(saving, d, copy.string(), file_id, name, false);
    cancel_save();
    if (saved) return std::unexpected(base::Wrap(saved, "error saving imported file"));
  } else if (path.ends_with(".xd")) {
    // No plug-in takes part here, so Save reads the user's document where it lies.
    if (base::Error err = Save(span_ctx, d, path, file_id, name, false)) {
      return std::unexpected(base::Wrap(err, "error saving imported file"));
    }
  } else if (path.ends_with(".ai")) {
    ASSIGN_OR_RETURN(TempFolder tmp, makeTempFolder(d));
    const fs::path copy = tmp.Path() / fs::path(path).filename();
    if (base::Error err = foundation::fileutil::Copy(path, copy))
      return std::unexpected(base::Wrap(err, "copy file to tmpdir"));
    auto msg = std::make_shared<climsg::ImportFile>();
    msg->FilePath = copy.string();
    msg->ProjectID = d.Project()->ID();
    msg->BranchID = d.Branch()->ID;
    // The same id goes to Save below, so the plug-in and the stored document agree on it. It must
    // be settled before the message is built.
    msg->FileID = file_id;
    // One limit for the plug-in and the save together: if the plug-in takes 200 seconds, Save has
    // 100 left.
    auto [limited, cancel] = base::WithTimeout(span_ctx, kPluginTimeout);
    base::Result<plugin::manager::Got> got = d.PluginManager()->Get(d.illustratorBundleID());
    if (!got) return std::unexpected(base::Wrap(got.error(), "plugin error"));
    plugin::client::SendResult sent = got->client->Send(limited, msg, {});
    if (sent.err) return std::unexpected(base::Wrap(sent.err, "plugin error"));
    // The wording tells the two failures apart: "plugin error" when the plug-in could not be
    // reached or sent to, "plugin command" when it answered with an error.
    if (sent.reply && sent.reply->Error()) return std::unexpected(base::Wrap(sent.reply->Error(), "plugin command"));
    base::Error saved = Save(limited, d, copy.string(), file_id, name, false);
    cancel();
    if (saved) return std::unexpected(base::Wrap(saved, "error saving imported file"));
  } else {
    return std::unexpected(
        base::Error::New(fmt::format("unsupported file type of {}", fs::path(path).filename().string())));
  }

  // The returned file is read from the tree just saved, so its id, name and type are those stored,
  // whatever the caller passed.
  base::Result<store::storeapi::TreePtr> tree = d.workingTreeFileTree(span_ctx, file_id);
  if (!tree) return std::unexpected(base::Wrap(tree.error(), "error getting file tree"));
  ASSIGN_OR_RETURN(std::shared_ptr<::files::fileapi::File> file, ::files::registry::ReadFromTree(span_ctx, *tree));
  file->SetUserPrefsDir((fs::path(d.Store()->StorePath) / "UserPreferences").string());
  return file;
}

base::Result<std::pair<std::shared_ptr<zub::Commit>, std::vector<std::shared_ptr<::files::fileapi::File>>>>
service::Import(const base::Context& ctx, Descriptor& d, const std::vector<ImportFileParams>& params,
                const std::function<void(const ImportFileParams&)>& on_file) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Import");
  FinishOnExit finish(span);
  // Held until the import returns, because the branch, the working tree and the project's metadata
  // are all read and changed on the way. It has to be taken before validateImport, which may check
  // out another branch.
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateImport(span_ctx, d));
  tagTarget(*span, d);
  // The ids name folders of the repository. A stored file's saved but
  // uncommitted work would go under the imported document.
  for (const ImportFileParams& p : params) {
    // This loop ends before the first document is saved, so a bad id in the last entry refuses the
    // whole import with nothing written. An empty id is skipped, as a new one will be made for it
    // and can have no saved work.
    if (p.FileID.empty()) continue;
    if (!apiutil::IsFileIDValid(p.FileID)) {
      return std::unexpected(
          apiutil::NewValidationError(base::Error::New(fmt::format("invalid file id {}", p.FileID)), "file-id"));
    }
    RETURN_IF_ERROR(guardFileHasNoChanges(span_ctx, *this, d, p.FileID));
  }

  std::vector<std::shared_ptr<::files::fileapi::File>> files;
  std::vector<std::string> paths, names, ids;
  std::optional<zub::ProjectMeta> meta;
  for (const ImportFileParams& p : params) {
    ASSIGN_OR_RETURN(std::shared_ptr<::files::fileapi::File> file,
                     importIntoWorkingTree(span_ctx, d, p.Path, p.Name, p.FileID));
    files.push_back(file);
    paths.push_back(file->Filename());
    names.push_back(file->Name());
    ids.push_back(file->ID());
    if (p.IsLibrary) {
      // Read at the first library and then kept, so several libraries end in one write. Without a
      // library meta stays empty and the project's metadata is not touched.
      if (!meta) {
        base::Result<zub::ProjectMeta> read = workingCopyProjectMeta(span_ctx, d);
        if (!read) return std::unexpected(base::Wrap(read.error(), "could not get project meta"));
        meta = std::move(*read);
        // The map is optional and must exist before an entry can be set in it.
        if (!meta->Libraries) meta->Libraries.emplace();
      }
      (*meta->Libraries)[file->ID()] = zub::LibraryFile{file->ID(), file->Name(), file->Type()};
    }
    // Called when the document is in the working tree but not yet committed, so an error may still
    // follow. The listener gets the settled id and name, not the possibly empty ones that were
    // asked for.
    if (on_file) on_file(ImportFileParams{p.Path, file->ID(), file->Name(), p.IsLibrary});
  }
  span->SetTag("file-ids", fmt::format("{}", fmt::join(ids, ",")));

  // Written once all documents are in, and its path joins theirs, so the library entries land in
  // the same commit as the documents they name.
  if (meta) {
    RETURN_IF_ERROR(writeWorkingCopyProjectMeta(span_ctx, d, *meta));
    paths.emplace_back(zub::kProjectMetaEntry);
  }
  zubapi::CreateCommitOpts opts;
  opts.Message = fmt::format("Added {} “{}”", files.size() <= 1 ? "file" : "files", fmt::join(names, "\", \""));
  // Commits just the collected paths; other uncommitted work in the working copy stays as it was.
  base::Result<std::shared_ptr<zub::Commit>> commit = ZubAPI->CommitPaths(span_ctx, d.Branch(), paths, {opts});
  if (!commit) return std::unexpected(base::Wrap(commit.error(), "could not commit imported files"));
  const zub::CommitMeta commit_meta = fileCommitMeta(zub::CommitTypeFileAdded, ids);
  // The second step adds the metadata naming the new ids and checks the result out. Callers get
  // this final commit, not the one made above.
  base::Result<std::shared_ptr<zub::Commit>> final_commit =
      ZubAPI->FinalizeAndCheckoutCommit(span_ctx, d.Branch(), *commit, &commit_meta);
  if (!final_commit) return std::unexpected(base::Wrap(final_commit.error(), "could not finalize import commit"));
  return std::pair{*final_commit, files};
}

}  // namespace desktopapi::files
