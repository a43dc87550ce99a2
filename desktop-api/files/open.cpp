// Opening a file in its design application: on a branch's working copy the
// branch is checked out first, the editing copy is made or reused and the
// document is handed to the application's plug-in, or to the system's open
// command for XD.
#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/path_unescape.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/fileapi/metadata.h"
#include "files/registry/kinds.h"
#include "files/registry/registry.h"
#include "files/xd/bundle.h"
#include "foundation/desktop/app_not_installed.h"
#include "foundation/exe/command_runner.h"
#include "foundation/logger/logger.h"
#include "foundation/native/app_manager.h"
#include "foundation/tracing/tracing.h"
#include "plugin/api/api.h"
#include "plugin/manager/manager.h"
#include "plugin/message/climsg/climsg.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/leftovers.h"
#include "zub/project.h"
#include "zub/project_lock.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
namespace fileapi = ::files::fileapi;
namespace registry = ::files::registry;
namespace climsg = plugin::message::climsg;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using foundation::tracing::StartSpan;

// The bundle the system open command hands a document of each kind to.
std::string OpenCommandBundleID(std::string_view kind) {
  // A kind without an entry gives an empty string, which makes openFileDirectlyToObject skip its
  // installation check.
  if (kind == registry::kTypeXD) return "com.adobe.xd";
  if (kind == registry::kTypeSketch) return "com.bohemiancoding.sketch3";
  if (kind == registry::kTypeIllustrator) return "com.adobe.illustrator";
  return "";
}

// The path percent-escaped segment by segment.
std::string EscapedPath(std::string_view path) {
  // Testing a flag instead of whether the output is empty keeps the leading slash of an absolute
  // path, whose first segment is empty: "/a b/c" becomes "/a%20b/c". Escaping the path as one
  // piece would not keep its separators apart from its contents.
  std::string out;
  bool first = true;
  for (std::string_view segment : SplitOn(path, '/')) {
    if (!first) out += '/';
    first = false;
    out += base::PathEscape(segment);
  }
  return out;
}

}  // namespace

std::string DocumentURL(std::string_view path, std::string_view kind, std::string_view object_id) {
  const bool sketch = kind == registry::kTypeSketch;
  std::string url = std::string(sketch ? "sketch" : "file") + "://" + EscapedPath(path);
  if (sketch && !object_id.empty()) url += "?zoom=1&centerOnLayer=" + std::string(object_id);
  return url;
}

// The checks run from the descriptor to the arguments, and the first failure is returned. An empty
// file id is a plain error, while a missing project name is a ValidationError carrying its field.
base::Error validateOpen(const Descriptor& d, std::string_view file_id, std::string_view project_name) {
  if (!d.Commit()) return apiutil::NewValidationError(base::Error::New("no commit provided"), "commit");
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  if (project_name.empty()) {
    return apiutil::NewValidationError(base::Error::New("project-name is required"), "project-name");
  }
  if (file_id.empty()) return base::Error::New("fileID is required");
  // Only an editable open needs a branch that is still worked on. Read-only descriptors, and
  // branches without a metadata record, pass without this test.
  if (d.Meta() && !d.isReadOnly()) {
    auto worked_on = d.Meta()->IsWorkedOn();
    if (!worked_on) return worked_on.error();
    if (!*worked_on) {
      return apiutil::NewValidationError(
          base::Error::New("cannot open a tracked file from an archived, deleted or merged branch"), "branch");
    }
  }
  return {};
}

// A kind without a registered checker has no version limits and is accepted.
bool checkSafeToOpen(std::string_view app_version, fileapi::File& file) {
  const versionBoundsChecker checker = VersionBoundsCheckerFor(file.Type());
  return !checker || checker(app_version);
}

// The order matters: validate, check out the branch, read the file, check the version, prepare the
// copy, then hand it over. Newer Sketch files and XD documents return from inside the kind
// selection; older Sketch files and Illustrator documents go on to the shared plug-in step at the
// end.
base::Error service::Open(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                          std::string_view project_name, std::string_view focused_layer_id, bool concurrent,
                          bool master_to_main) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Open");
  FinishOnExit finish(span);
  RETURN_IF_ERROR(validateOpen(d, file_id, project_name));
  span->SetTag("project-id", d.Project()->ID());
  span->SetTag("branch-id", d.BranchID);
  span->SetTag("file-id", std::string(file_id));

  // Done before the file is read, so that reading and copying see the requested branch. A
  // read-only open leaves the project's current branch as it is.
  if (!d.isReadOnly()) RETURN_IF_ERROR(checkoutBranch(span_ctx, d));
  auto file = d.File(span_ctx, file_id);
  if (!file) return base::Wrap(file.error(), "error reading file");
  const std::string kind = (*file)->Type();

  // Only XD fills this in. For other kinds it stays empty and the version check below is skipped,
  // as it is when the XD version cannot be read: that failure is logged and the open goes on.
  std::string app_version;
  if (kind == registry::kTypeXD) {
    if (auto version = ::files::xd::GetAppVersion()) {
      app_version = *version;
    } else {
      Logger->Error(base::Wrap(version.error(), "failed to get xd version"));
    }
  }
  if (!app_version.empty() && !checkSafeToOpen(app_version, **file)) {
    return base::Errorf("unsupported version: {} | {}", app_version, (*file)->Info()->AppFileVersion());
  }

  // The application starts while the editing copy is prepared.
  if (auto bundle_id = d.bundleIDForFileType(kind)) {
    // The manager and the id are captured by value because the detached thread may outlive this
    // call. Its outcome is not looked at; the plug-in path reports a failed start through its own
    // later call.
    std::thread([apps = AppManager, id = *bundle_id] { apps->Open(id, false); }).detach();
  }

  // Set on the file before the kinds part ways, because openFileWithPlugin compares this metadata
  // with that of the copy on disk.
  auto metadata = d.FileMetadata(span_ctx, file_id, project_name, master_to_main);
  if (!metadata) return base::Wrap(metadata.error(), "could not get file metadata");
  (*file)->SetMetadata(*metadata);

  std::shared_ptr<plugin::message::Outgoing> msg;
  if (kind == registry::kTypeSketch) {
    // From version 2 on, Sketch files are opened from an editing copy; lower versions send the
    // plug-in the path of the stored tree.
    if ((*file)->Version() >= 2) {
      return openFileWithPlugin(span_ctx, d, **file, focused_layer_id, project_name, concurrent, master_to_main);
    }
    ASSIGN_OR_RETURN(std::string tree_path, d.varnelFilePath(file_id));
    // Without a metadata record, the descriptor's branch id serves as both the id and the name.
    const std::string branch_id = d.Meta() ? d.Meta()->ID() : d.BranchID;
    const std::string branch_name = d.Meta() ? d.Meta()->Name() : d.BranchID;
    msg = climsg::NewSketchOpenFile(tree_path, d.Project()->ID(), std::string(project_name), branch_id, d.isReadOnly(),
                                    branch_name, d.SHA(), d.CommitSHA(), std::string(focused_layer_id));
  } else if (kind == registry::kTypeIllustrator) {
    ASSIGN_OR_RETURN(std::string path,
                     CreateEditingFile(span_ctx, d, file_id, project_name, concurrent, master_to_main));
    auto open = std::make_shared<climsg::OpenFile>();
    open->FilePath = path;
    open->ReadOnly = d.isReadOnly();
    open->FocusedObjectID = std::string(focused_layer_id);
    msg = open;
  } else if (kind == registry::kTypeXD) {
    ASSIGN_OR_RETURN(std::string path,
                     CreateEditingFile(span_ctx, d, file_id, project_name, concurrent, master_to_main));
    // XD leaves here and never gets a plug-in message. The layer to focus is not passed on, since
    // DocumentURL adds an object only for Sketch.
    return openFileDirectlyToObject(span_ctx, path, kind, "", false);
  } else {
    return base::Error::New("unsupported file type " + kind);
  }

  // Declared before the first step that can fail, so it runs on every return below, successful or
  // not.
  CleanupOnExit cleanup(msg);
  ASSIGN_OR_RETURN(std::string bundle_id, d.bundleIDForFileType(kind));
  auto got = d.PluginManager()->Get(bundle_id);
  if (!got) return base::Wrap(got.error(), "plugin error");
  // The plug-in gets the document first and the application is focused afterwards, so a refused
  // document does not bring the application forward.
  if (base::Error err = plugin::api::Open(span_ctx, *got->client, msg).err) return base::Wrap(err, "plugin error");
  if (!AppManager->Open(bundle_id, true)) return base::Errorf("could not open/focus {}", bundle_id);
  return {};
}

// Reuses the editing copy on disk when it has changes or already matches the requested tree, and
// otherwise closes the document and makes the copy again. The plug-in is contacted in parallel,
// and its answer is awaited only when the document is about to be opened.
base::Error service::openFileWithPlugin(const base::Context& ctx, Descriptor& d, fileapi::File& file,
                                        std::string_view focused_layer_id, std::string_view project_name,
                                        bool concurrent, bool master_to_main) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.files.openFileWithPlugin");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(std::string path, d.editingFilePath(file, master_to_main));
  auto client = d.clientForFileType(file.Type());
  if (!client) return base::Wrap(client.error(), "plugin error");

  // Connecting starts the plug-in, and Sketch, while the copy is examined.
  // Nobody waits for it on the ways out that do not open.
  auto pinged = std::make_shared<std::promise<base::Error>>();
  std::shared_future<base::Error> ping = pinged->get_future().share();
  std::thread([c = *client, pinged] { pinged->set_value(plugin::api::Ping(*c).err); }).detach();

  // The common last step of all three ways to open. It blocks until the ping has answered, so a
  // plug-in that cannot be reached is reported here, before any message is sent.
  const auto open_step = [&](const std::string& at) -> base::Error {
    auto [step, step_ctx] = StartSpan(span_ctx, "desktop-api.files.openFileWithPlugin#openFile");
    FinishOnExit finish_step(step);
    if (base::Error err = ping.get()) return base::Wrap(err, "plugin error");
    auto msg = std::make_shared<climsg::OpenFilePath>();
    msg->FilePath = at;
    msg->FocusedObjectID = std::string(focused_layer_id);
    CleanupOnExit cleanup(msg);
    if (base::Error err = plugin::api::Open(step_ctx, **client, msg).err) return base::Wrap(err, "plugin error");
    auto bundle_id = d.bundleIDForFileType(file.Type());
    if (!bundle_id) return base::Wrap(bundle_id.error(), "error getting bundle id");
    if (!AppManager->Open(*bundle_id, true)) return base::Errorf("could not open/focus {}", d.sketchBundleID());
    return {};
  };

  std::error_code ec;
  // Looks at the path itself without following a link, so a dangling link counts as existing. With
  // the error code passed in, a failed lookup does not throw and is treated as no copy.
  if (fs::exists(fs::symlink_status(path, ec))) {
    // A copy with changes is opened as it stands, without comparing trees, because going on would
    // close the document and create the copy again over that work. If the question cannot be
    // answered, the open fails instead of guessing.
    ASSIGN_OR_RETURN(bool has_changes, ZubAPI->ProjectHasChanges(span_ctx, d.Project(), file.ID()));
    if (has_changes) return open_step(path);
    auto on_disk = registry::ReadMetadataFromPath(span_ctx, path);
    // The copy is current only if its metadata could be read, both sides have metadata and their
    // tree SHAs are equal. Anything else, including a read error, falls through to making the copy
    // again.
    if (on_disk && *on_disk && file.Metadata() && (*on_disk)->FileTreeSHA() == file.Metadata()->FileTreeSHA()) {
      return open_step(path);
    }
  }
  // The document is closed before its copy is replaced. A failure here is only logged, and the
  // copy is still made.
  if (!d.isReadOnly()) {
    if (base::Error err = Close(span_ctx, d, {file.ID()}, true, false)) {
      Logger->Errorf("failed to close file ({}): {}", d.fileKey(file.ID()), err.Message());
    }
  }
  auto made = CreateEditingFile(span_ctx, d, file.ID(), project_name, concurrent, master_to_main);
  if (!made) return base::Wrap(made.error(), "could not create editing file");
  return open_step(*made);
}

// Makes the descriptor's branch the project's current one. Documents of the branch being left are
// closed first, its pending work is then guarded under the write lock, and only after that is the
// new branch checked out.
base::Error service::checkoutBranch(const base::Context& ctx, Descriptor& d) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.files.api.checkoutBranch");
  FinishOnExit finish(span);
  auto current = d.Project()->CurrentBranchID();
  if (!current) return base::Wrap(current.error(), "could not get current branch ID");
  // With the branch already current nothing is closed and no lock is taken, so repeated opens on
  // one branch leave other documents alone.
  if (*current == d.BranchID) return {};

  apiutil::ResolveDescriptorOpts opts;
  // Closing needs a descriptor for the branch being left, because the documents open now belong to
  // that branch and not to the requested one.
  opts.BranchID = *current;
  opts.SHA = d.SHA();
  opts.SkipNetworkOps = d.Options().SkipNetworkOps;
  auto other = ResolveDescriptor(span_ctx, d.Store(), d.Project()->ID(), d.BundleIDs(), std::move(opts));
  if (!other) return base::Wrap(other.error(), "could not create files descriptor for close");
  (*other)->SetPluginManager(d.PluginManager());
  // Documents that remain open do not stop the switch; any other failure does, before the lock is
  // taken or the working tree touched.
  if (base::Error err = Close(span_ctx, **other, {}, true, false); err && !base::Is(err, apiutil::ErrFilesOpen)) {
    return base::Wrap(err, "could not close files on current branch");
  }

  // Locked only now: closing with saving has the plug-ins save through
  // commands that take the lock themselves.
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  // Looked up under a background context, so this step does not depend on the caller's
  // cancellation or deadline.
  auto branch = d.Project()->GetBranchWithContext(base::Context::Background(), d.BranchID);
  if (!branch) return base::Wrap(branch.error(), fmt::format("could not get branch {}", d.BranchID));
  // What the closing saved is the current branch's uncommitted work.
  RETURN_IF_ERROR(apiutil::GuardWorkingFolder(span_ctx, *ZubAPI, **branch, zubapi::GuardModeAlways));
  // The index and working tree are written before HEAD names the branch.
  ASSIGN_OR_RETURN(const zub::PendingCheckout pending, zub::PendingCheckout::Note(*d.Project(), d.BranchID, ""));
  // The lock and the pending note are both locals that last through the checkout. They are
  // destroyed in reverse order, so the note ends while the lock is still held.
  if (base::Error err = (*branch)->Checkout(span_ctx)) {
    return base::Wrap(err, fmt::format("could not checkout branch {}", d.BranchID));
  }
  return {};
}

// Opens a document through a URL, without a plug-in.
base::Error service::openFileDirectlyToObject(const base::Context& ctx, const std::string& path,
                                              std::string_view kind, std::string_view object_id, bool background) {
  auto [span, span_ctx] = StartSpan(ctx, "desktop-api.files.openFileDirectlyToObject");
  FinishOnExit finish(span);
  // Checked beforehand so that a missing application gives its own error type instead of the
  // general open failure below. Kinds without a known bundle go straight to the open command.
  if (const std::string bundle_id = OpenCommandBundleID(kind);
      !bundle_id.empty() && !AppManager->IsInstalled(bundle_id)) {
    return foundation::desktop::NewAppNotInstalledError(bundle_id);
  }
  if (base::Error err = OpenURL(DocumentURL(path, kind, object_id), background)) {
    return base::Wrap(err, "failed to open file");
  }
  return {};
}

}  // namespace desktopapi::files
