// Throwing away the uncommitted changes to files of the checked-out branch.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <set>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/registry/kinds.h"
#include "files/xd/bundle.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "plugin/api/api.h"
#include "plugin/manager/manager.h"
#include "plugin/message/climsg/climsg.h"
#include "zub/branch.h"
#include "zub/leftovers.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zub/project_lock.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
namespace climsg = plugin::message::climsg;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// The star stands for the whole commit when it is the sole entry; in a longer list it goes through
// the file id check like its neighbours.
bool IsAll(const std::vector<std::string>& ids) { return ids.size() == 1 && ids.front() == "*"; }

}  // namespace

// The first refusal wins, and the order matters: Branch() is tested before its ID is read, and a
// read-only descriptor is turned away before the file ids are looked at. After an empty result the
// caller can dereference Branch() and Commit() without testing them again.
base::Error validateDiscardChanges(Descriptor& d, const std::vector<std::string>& file_ids) {
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  if (!d.Branch()) return apiutil::NewValidationError(base::Error::New("no branch provided"), "branch-id");
  auto current = d.Project()->CurrentBranchID();
  if (!current) return base::Wrap(current.error(), "could not get head sha of branch");
  if (*current != d.Branch()->ID) {
    return apiutil::NewValidationError(base::Error::New("branch ID is not the current branch"), "branch-id");
  }
  if (!d.Commit()) return apiutil::NewValidationError(base::Error::New("no commit provided"), "sha");
  if (d.isReadOnly()) return base::Error::New("can only discard changes to the working tree");
  if (IsAll(file_ids)) return {};
  for (const std::string& id : file_ids) {
    if (!apiutil::IsFileIDValid(id)) {
      return apiutil::NewValidationError(base::Error::New(fmt::format("invalid file id: {}", id)), "file-id");
    }
  }
  return {};
}

// Works in two phases. The loop asks the plug-ins to close each document and removes its editing
// copy; the stored trees are checked out afterwards, and only if no document was found open and no
// step was remembered as failed. A refusal after the loop therefore leaves the working tree as it
// was, though copies already removed stay removed.
base::Error service::DiscardChanges(const base::Context& ctx, Descriptor& d, const std::vector<std::string>& file_ids) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.DiscardChanges");
  FinishOnExit finish(span);
  // Taken before validation, so the current-branch check and the final checkout fall under one
  // hold of the lock, which lasts until the function returns.
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateDiscardChanges(d, file_ids));
  span->SetTag("project-id", d.Project()->ID());
  span->SetTag("branch-id", d.Branch()->ID);
  span->SetTag("file-ids", JoinIDs(file_ids));

  // Two lists are kept because an empty one has a meaning of its own: requested stays empty for
  // "*" and later becomes a checkout without path limits, while work is filled with the commit's
  // ids so the loop has documents to close.
  const std::vector<std::string> requested = IsAll(file_ids) ? std::vector<std::string>{} : file_ids;
  std::vector<std::string> work = requested;
  if (work.empty()) {
    auto all = d.Commit()->FileIDs();
    if (!all) return base::Wrap(all.error(), "could not get list of fileIDs");
    work = std::move(*all);
  }

  std::optional<std::set<std::string>> open_xd;
  bool still_open = false;
  // The first failure stays: a later success must not let the stored trees
  // be checked out over a step that failed.
  base::Error remembered;
  const auto remember = [&remembered](base::Error err) {
    if (!remembered) remembered = std::move(err);
  };
  for (const std::string& id : work) {
    auto file = d.File(span_ctx, id);
    if (!file) return base::Wrap(file.error(), "could not get info file");
    // Read once, at the first XD document, and before its close request goes out. A document open
    // at that moment counts as open for the whole run, even if the request makes the application
    // close it.
    if ((*file)->Type() == ::files::registry::kTypeXD && !open_xd) {
      auto ids = listOpenFileIDs(::files::xd::kBundleID);
      if (!ids) return base::Wrap(ids.error(), "failed to list open files");
      open_xd = std::move(*ids);
    }
    auto path = d.editingFilePath(**file, false);
    if (!path) {
      remember(path.error());
      continue;
    }
    auto bundle_id = d.bundleIDForFileType((*file)->Type());
    if (!bundle_id) {
      remember(bundle_id.error());
      continue;
    }
    auto msg = std::make_shared<climsg::CloseFiles>();
    msg->ProjectID = d.Project()->ID();
    msg->BranchID = d.Branch()->ID;
    msg->FileIDs = {id};
    CleanupOnExit cleanup(msg);
    auto got = d.PluginManager()->Get(*bundle_id);
    // Having no inbound plug-ins is the one lookup error that is tolerated; any other ends the
    // discard here, before the checkout.
    if (!got && !NoInboundPlugins(got.error())) return got.error();
    if (!got) {
      // The close request is optional: with nobody to hear it, there is
      // nothing to close.
      Logger->Infof("not closing file {}: no {} plug-in can reach this process", id, *bundle_id);
    } else {
      std::vector<plugin::client::MessageOption> options;
      if (*bundle_id == ::files::xd::kBundleID) options = {plugin::client::SkipResponses, plugin::client::SendToAll};
      // A failed close is logged and nothing more, so the copy below is still removed.
      if (base::Error err = plugin::api::CloseFiles(span_ctx, *got->client, msg, std::move(options)).err) {
        Logger->Error(base::Wrap(err, "failed to close file: " + id));
      }
    }
    if (open_xd && open_xd->contains(id)) {
      still_open = true;
      continue;
    }
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link is removed too.
    if (fs::exists(fs::symlink_status(*path, ec))) {
      // remove also returns false when the file has gone in the meantime; the error code tells
      // that harmless case from a real failure.
      if (!fs::remove(*path, ec) && ec) {
        remember(base::Error::New(fmt::format("could not remove {}: {}", *path, ec.message())));
      }
    }
  }
  // An open document takes precedence over a remembered failure, so the caller hears about the
  // files to close first.
  if (still_open) return apiutil::ErrFilesOpen;
  if (remembered) return remembered;

  std::vector<std::string> paths;
  for (const std::string& id : requested) paths.push_back(id + std::string(::files::registry::kExtContainer));
  // A checkout cut short leaves a document made of two versions' objects,
  // which a commit would take as it is: noted until it is done.
  ASSIGN_OR_RETURN(const zub::PendingCheckout pending,
                   zub::PendingCheckout::Note(*d.Project(), d.Branch()->ID, "", "",
                                              paths.empty() ? std::vector<std::string>{"*"} : paths));
  if (base::Error err = d.Branch()->CheckoutPaths(span_ctx, paths)) {
    return base::Wrap(err, "could not checkout files");
  }
  return {};
}

}  // namespace desktopapi::files
