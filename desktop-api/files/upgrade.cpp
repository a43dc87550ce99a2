// Upgrading stored Sketch files through the Sketch plug-in, in one commit.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <system_error>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/registry/kinds.h"
#include "files/registry/registry.h"
#include "foundation/logger/logger.h"
#include "plugin/client/client.h"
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
namespace registry = ::files::registry;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

}  // namespace

// Runs under the write lock that Upgrade takes first. The order of the checks decides which error
// a caller sees: a missing commit is reported before an empty list of ids. A null d.Commit() stops
// here, so Upgrade may dereference it afterwards.
base::Error service::validateUpgrade(Descriptor& d, const std::vector<std::string>& file_ids) {
  if (!d.Commit()) return apiutil::NewValidationError(apiutil::ErrNoCommit, "commit");
  RETURN_IF_ERROR(d.validateParams(ParamsMode::ShaOrBranch));
  if (file_ids.empty()) return base::Error::New("need at least one file to upgrade");
  // The upgrade is committed on the branch.
  RETURN_IF_ERROR(requireBranch(d));
  // Upgrade later checks the new paths out over the working copy of the current branch, so
  // uncommitted changes have to be ruled out before the work starts.
  return guardNoUncommittedChanges(*this, d, zubapi::GuardModeCurrentBranch);
}

// Converts the files one after another into one tree builder and commits once at the end. A
// failure inside the loop returns before CreateCommit, so a bad second file leaves the branch
// where it was even if the first was converted. on_start and on_done receive the file id,
// on_progress the path of the temporary copy; each listener may be empty.
base::Result<std::shared_ptr<zub::Commit>> service::Upgrade(const base::Context& ctx, Descriptor& d,
                                                            const std::vector<std::string>& file_ids, bool,
                                                            const UpgradeListener& on_start,
                                                            const UpgradeListener& on_progress,
                                                            const UpgradeListener& on_done) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Upgrade");
  FinishOnExit finish(span);
  // Taken before the checks and held until return, so that what they establish about the branch
  // still holds when the commit is made.
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateUpgrade(d, file_ids));
  // The new tree is built from d's commit. Committing a tree based on an older commit would undo
  // on the branch whatever later commits had changed.
  RETURN_IF_ERROR(requireBranchHead(d));
  tagTarget(*span, d);
  span->SetTag("file-ids", fmt::format("{}", fmt::join(file_ids, ",")));

  // Seeded with the commit's own tree, so files that are not in file_ids keep their entries
  // unchanged.
  store::storeapi::TreeBuilderPtr builder = d.Commit()->Tree()->TreeBuilder();
  std::vector<std::string> paths;
  for (const std::string& id : file_ids) {
    if (on_start) on_start(id);
    base::Result<std::shared_ptr<::files::fileapi::File>> file = d.File(span_ctx, id);
    if (!file) return std::unexpected(base::Wrap(file.error(), "error reading file"));
    const std::string type = (*file)->Type();
    if (type != registry::kTypeSketch)
      return std::unexpected(base::Error::New(fmt::format("unsupported type {}", type)));
    ASSIGN_OR_RETURN(std::string upgraded, upgradeFileUsingPlugin(span_ctx, d, *file, false, on_progress));
    base::Result<store::storeapi::TreePtr> tree = writeUpgradedFileAtPathToRepo(d, span_ctx, upgraded, **file);
    if (!tree) {
      return std::unexpected(
          base::Wrap(tree.error(), fmt::format("could not save upgraded sketch file for {}", d.fileKey(id))));
    }
    const std::string filename = (*file)->Filename();
    if (base::Error err = builder->WriteTree(filename, *tree)) {
      return std::unexpected(
          base::Wrap(err, fmt::format("could not write upgraded file tree to tree builder for {}", d.fileKey(id))));
    }
    // Tells the listener that this file's tree is in the builder; the commit itself does not exist
    // yet and can still fail.
    if (on_done) on_done(id);
    paths.push_back(filename);
    // The upgraded content is already stored in the repository, so failing to delete the temporary
    // copy must not fail the upgrade.
    std::error_code ignored;
    fs::remove(upgraded, ignored);
  }
  base::Result<store::storeapi::TreePtr> tree = builder->Tree();
  if (!tree) return std::unexpected(base::Wrap(tree.error(), "could not get tree from tree builder"));

  zubapi::CreateCommitOpts opts;
  // Given the new tree, not d's commit, so the message names the app version the files have after
  // the upgrade.
  opts.Message = upgradeCommitMessage(span_ctx, file_ids, *tree);
  base::Result<std::shared_ptr<zub::Commit>> commit = ZubAPI->CreateCommit(span_ctx, d.Branch(), *tree, {opts});
  if (!commit) return std::unexpected(base::Wrap(commit.error(), "could not commit upgrades"));
  // Stored in the commit as commit.json, for example {"type":"FILE_UPGRADED","fileIds":["<id>"]},
  // with the ids in the order they were requested.
  const zub::CommitMeta commit_meta = fileCommitMeta(zub::CommitTypeFileUpgraded, file_ids);
  ASSIGN_OR_RETURN(const std::optional<zub::PendingCheckout> pending, noteCheckoutAfterCommit(d));
  base::Result<std::shared_ptr<zub::Commit>> final_commit =
      ZubAPI->FinalizeAndCheckoutCommit(span_ctx, d.Branch(), *commit, &commit_meta);
  if (!final_commit) return std::unexpected(base::Wrap(final_commit.error(), "could not finalize upgrade commit"));
  // Only a checked-out branch has a working copy to bring up to date. The commit is final by now,
  // so an error from here does not mean that nothing was committed.
  if (isCurrentBranch(d)) {
    if (base::Error err = d.Branch()->CheckoutPaths(span_ctx, paths)) {
      return std::unexpected(base::Wrap(err, "error checking out new project meta"));
    }
  }
  return final_commit;
}

// Exports the stored file to a temporary path, has the plug-in upgrade it in place and returns
// that path. On success the caller owns the file: Upgrade reads it back and then deletes it.
base::Result<std::string> service::upgradeFileUsingPlugin(const base::Context& ctx, Descriptor& d,
                                                          const std::shared_ptr<::files::fileapi::File>& file,
                                                          bool reset_color_profile,
                                                          const UpgradeListener& on_progress) {
  const fs::path dir = fs::path(d.Store()->TmpPath()) / "upgrade-files";
  // Commit and file id together keep copies apart, giving <sha>-<id>.sketch for a Sketch file. The
  // tests build the same name.
  const fs::path path = dir / fmt::format("{}-{}{}", d.CommitSHA(), file->ID(), registry::ExtForType(file->Type()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Set explicitly because create_directories leaves the mode of an existing directory alone and
  // the umask can narrow that of a new one. Both calls report through ec, which is checked once
  // below.
  if (!ec) fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return std::unexpected(base::Wrap(base::Error::New(ec.message()), "could not create tmp dir"));
  if (auto written = exportFile(ctx, d, file, path.string(), true); !written) {
    return std::unexpected(
        base::Wrap(written.error(), fmt::format("could not create upgrade file for {}", d.fileKey(file->ID()))));
  }
  base::Result<std::shared_ptr<plugin::client::Client>> client = d.clientForFileType(file->Type());
  if (!client) return std::unexpected(base::Wrap(client.error(), "could not get the plugin client"));

  auto msg = std::make_shared<climsg::UpgradeFilesAtPaths>();
  msg->FilePaths = std::vector<std::string>{path.string()};
  msg->ResetColorProfile = reset_color_profile;
  // The listener is captured by value, so the message holds its own copy. Replies of another type
  // are passed over silently.
  msg->OnProgress = [on_progress](const std::shared_ptr<plugin::message::Incoming>& reply) {
    if (!on_progress) return;
    if (auto* upgraded = dynamic_cast<const climsg::UpgradeFilesAtPathsResponse*>(reply.get())) {
      on_progress(upgraded->FilePath);
    }
  };
  // The limit applies to silence, not to the whole run: with 4 s, five replies 1.2 s apart may
  // take 6 s.
  plugin::client::SendResult sent = (*client)->Send(ctx, msg, {plugin::client::ProgressiveTimeout(UpgradeTimeout)});
  // A failure to send wins over an error carried by the reply; with neither, failed stays empty
  // and the upgrade counts as done.
  base::Error failed = sent.err ? sent.err : (sent.reply ? sent.reply->Error() : base::Error());
  if (failed) return std::unexpected(base::Wrap(failed, fmt::format("{} message failed", msg->Type())));
  return path.string();
}

// Turns the upgraded document into a tree of stored objects. The ID, name and original ID are
// copied from the stored file, since the temporary copy would otherwise not be tied to the file it
// replaces.
base::Result<store::storeapi::TreePtr> service::writeUpgradedFileAtPathToRepo(Descriptor& d, const base::Context& ctx,
                                                                              const std::string& path,
                                                                              ::files::fileapi::File& stored) {
  // Read to be stored: the objects hold their bytes, not their decoded form.
  base::Result<std::shared_ptr<::files::fileapi::File>> read = registry::NewStoringPathReader(path)->Read(ctx);
  if (!read) return std::unexpected(base::Wrap(read.error(), "could not read upgraded sketch file"));
  (*read)->SetID(stored.ID()).SetName(stored.Name()).SetOriginalID(stored.Info()->OriginalID());
  store::storeapi::TreeBuilderPtr builder = d.Project()->Repo()->NewTreeBuilder();
  if (base::Error err = registry::WriteToTree(ctx, *read, builder)) {
    return std::unexpected(base::Wrap(err, "could not write varnel file back to git"));
  }
  return builder->Tree();
}

// Takes name and version from the first file, whatever the number of files: one gives "Upgraded
// “Icons” to Sketch 101.3", two give "Upgraded 2 files to Sketch 100.2". The suffix needs both app
// name and version.
std::string service::upgradeCommitMessage(const base::Context& ctx, const std::vector<std::string>& file_ids,
                                          const store::storeapi::TreePtr& tree) {
  std::shared_ptr<::files::fileapi::File> first;
  if (!file_ids.empty()) {
    auto read = registry::ReadFromTree(ctx, tree->TreeAt(file_ids[0] + std::string(registry::kExtContainer)));
    if (read) {
      first = *read;
    } else {
      // Logged and not returned: an unreadable first file costs the message its name and version,
      // not the commit.
      Logger->Error("error reading file info " + read.error().Message());
    }
  }
  std::string suffix;
  if (first) {
    const std::string app = AppNameForFileType(first->Type());
    const std::string version = first->Info()->AppVersion();
    if (!app.empty() && !version.empty()) suffix = fmt::format(" to {} {}", app, version);
  }
  if (file_ids.size() > 1) return fmt::format("Upgraded {} files{}", file_ids.size(), suffix);
  if (first && !first->Name().empty()) return fmt::format("Upgraded “{}”{}", first->Name(), suffix);
  return fmt::format("Upgraded 1 file{}", suffix);
}

}  // namespace desktopapi::files
