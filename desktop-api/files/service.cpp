/*
 * Builds the files service and resolves the descriptors its operations work on. The factory fills
 * each collaborator the caller left null with a default, and ResolveDescriptor then wraps a root
 * descriptor with the branch, bundle ids and plug-in manager. The refHelper methods map editing
 * paths to refs and back. They share two maps keyed by the ref, plus a cache of descriptors, so a
 * path parsed once can be answered later without resolving anything. The small helpers at the top
 * choose values by file type and split text.
 */
#include "desktop-api/files/service.h"

#include <filesystem>

#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/registry/kinds.h"
#include "files/xd/version_bounds.h"
#include "foundation/exe/command_runner.h"
#include "foundation/exe/executable.h"
#include "foundation/logger/logger.h"
#include "foundation/native/app_manager.h"
#include "plugin/manager/manager.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
namespace registry = ::files::registry;
namespace varnelref = ::files::varnelref;

constexpr std::string_view kEditsDir = "Edits";
constexpr std::string_view kDocumentsDir = "Documents";
// An editing path's parts after "<store>/Documents/<bundle>/Edits/":
// project, branch, file, version and name.
constexpr size_t kEditPathParts = 5;

}  // namespace

// A type other than XD gets an empty std::function. Calling that throws std::bad_function_call, so
// test the result before use.
versionBoundsChecker VersionBoundsCheckerFor(std::string_view type) {
  if (type == registry::kTypeXD) return ::files::xd::CheckAppBounds;
  return {};
}

std::string AppNameForFileType(std::string_view type) {
  if (type == registry::kTypeSketch) return "Sketch";
  if (type == registry::kTypeIllustrator) return "Adobe Illustrator";
  if (type == registry::kTypeXD) return "Adobe XD";
  return "";
}

// The parts are views into `text`, so the caller's string must outlive them. Empty parts are kept:
// "a//b" split on '/' gives "a", "" and "b", and an empty text gives one empty part, so the result
// always has at least one element.
std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    // With no separator left, `at` is npos and substr takes the whole rest, so the last part is
    // stored before the return.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::shared_ptr<Service> NewServiceWithOpts(std::shared_ptr<foundation::logger::Manager> logger,
                                            std::shared_ptr<zubapi::Service> zub_api,
                                            std::shared_ptr<foundation::native::AppManager> app_manager,
                                            std::shared_ptr<foundation::exe::CommandRunner> runner,
                                            std::shared_ptr<plugin::manager::Manager> plugins) {
  // Both tagged loggers below hang from this parent, so the default manager stands in for a null
  // logger in each of them.
  std::shared_ptr<foundation::logger::Manager> parent =
      logger ? logger : std::static_pointer_cast<foundation::logger::Manager>(foundation::logger::Default());
  auto svc = std::make_shared<service>();
  svc->Logger = parent->NewTaggedLogger("[files api]");
  svc->ZubAPI = zub_api ? std::move(zub_api) : zubapi::NewService(parent->NewTaggedLogger("[zubapi]"));
  svc->AppManager = app_manager ? std::move(app_manager) : std::make_shared<foundation::native::DefaultAppManager>();
  svc->Runner = runner ? std::move(runner) : std::make_shared<foundation::exe::DefaultCommandRunner>();
  // The process-wide manager lives for the whole program: nothing owns it.
  svc->Plugins = plugins ? std::move(plugins)
                         : std::shared_ptr<plugin::manager::Manager>(std::shared_ptr<void>(),
                                                                     &plugin::manager::SharedManager());
  return svc;
}

base::Result<std::shared_ptr<Descriptor>> service::ResolveDescriptor(const base::Context& ctx,
                                                                     const std::shared_ptr<zub::Store>& store,
                                                                     std::string_view project_id,
                                                                     std::vector<std::string> bundle_ids,
                                                                     apiutil::ResolveDescriptorOpts opts) {
  // `opts` is moved away in the resolve call, so the two values needed after it are copied first.
  const std::string caller_sha = opts.SHA;
  const std::string caller_branch = opts.BranchID;
  opts.WorkingTreeMode = true;
  auto [root, err] = apiutil::ResolveRootDescriptor(ctx, store, project_id, {Logger, ZubAPI}, std::move(opts));
  if (err) return std::unexpected(err);
  // The branch that was really resolved wins; the caller's id is used only when the root
  // descriptor has no branch.
  std::string branch_id = root->Branch() ? root->Branch()->ID : caller_branch;
  auto d = std::make_shared<Descriptor>(*root, std::move(branch_id), std::move(bundle_ids), Plugins,
                                        defaultSHA(caller_sha));
  // When no such program is found, the manager's CLI path stays as it was and resolving still
  // succeeds.
  if (auto cli = foundation::exe::PathBeside(foundation::exe::Executable(), foundation::exe::StartDir(),
                                             "varnel-cli")) {
    Plugins->SetCLIPath(*cli);
  }
  return d;
}

// Turns an editing path into a ref and remembers both. After the root, "p1/b1/f1/v1/a.sketch" has
// five parts and gives project p1, branch b1 and file f1; the version and name are not kept, and
// the SHA is set to head. Paths outside the root or with fewer parts give nullopt and record
// nothing.
std::optional<varnelref::Ref> refHelper::ParseEditPath(std::string_view path) {
  const std::string root =
      (fs::path(d_->Store()->StorePath) / kDocumentsDir / bundle_id_ / kEditsDir).string() + "/";
  if (!path.starts_with(root)) return std::nullopt;
  const std::vector<std::string_view> parts = SplitOn(path.substr(root.size()), '/');
  if (parts.size() < kEditPathParts) return std::nullopt;
  varnelref::Ref ref{.ProjectID = std::string(parts[0]),
                     .BranchID = std::string(parts[1]),
                     .SHA = std::string(apiutil::kSHAHead),
                     .FileID = std::string(parts[2])};
  // EditPath clears the branch of the descriptor's own project in the same way. Both must do so
  // before building the key, or one file would be stored under two keys.
  if (ref.ProjectID == d_->Project()->ID()) ref.BranchID.clear();
  const std::string key = varnelref::Key(ref);
  refs_[key] = ref;
  editing_paths_[key] = std::string(path);
  return ref;
}

// Answers from the recorded paths first, and only then resolves a descriptor, looks up the file
// and works out its path. Failures are not recorded, so the next call tries again.
base::Result<std::string> refHelper::EditPath(const varnelref::Ref& given) {
  varnelref::Ref ref = given;
  if (ref.ProjectID == d_->Project()->ID()) ref.BranchID.clear();
  const std::string key = varnelref::Key(ref);
  if (auto it = editing_paths_.find(key); it != editing_paths_.end()) return it->second;
  auto d = descriptorForRef(ref);
  if (!d) return std::unexpected(base::Wrap(d.error(), "failed to create descriptor for ref"));
  auto file = (*d)->File(base::Context::Background(), ref.FileID);
  if (!file) return std::unexpected(base::Wrap(file.error(), "failed to get info for file ref"));
  auto path = (*d)->editingFilePath(**file, false);
  if (!path) return std::unexpected(base::Wrap(path.error(), "failed to create editing file path"));
  editing_paths_[key] = *path;
  refs_[key] = ref;
  return *path;
}

// Resolves each distinct SHA key once and hands out the same shared descriptor afterwards; a
// failed resolve is not cached.
base::Result<std::shared_ptr<Descriptor>> refHelper::descriptorForRef(varnelref::Ref ref) {
  const bool own_project = ref.ProjectID == d_->Project()->ID();
  if (own_project) ref.BranchID.clear();
  const std::string sha_key = varnelref::SHAKey(ref);
  if (auto it = descriptors_.find(sha_key); it != descriptors_.end()) return it->second;
  std::string branch = ref.BranchID;
  // Only the descriptor's own project has a branch to fall back on; a ref into another project
  // must name one.
  if (branch.empty()) {
    if (!own_project) return std::unexpected(base::Error::New("error looking up ref branch - missing branch id"));
    branch = d_->BranchID;
  }
  apiutil::ResolveDescriptorOpts opts;
  opts.BranchID = branch;
  // This tests the ref's branch, not `branch`. For the own project the former was cleared above,
  // so the descriptor's SHA is kept even when its branch is master.
  opts.SHA = ref.BranchID == zub::kMasterBranchID ? "latest" : d_->SHA();
  auto d = svc_.ResolveDescriptor(base::Context::Background(), d_->Store(), ref.ProjectID, d_->BundleIDs(),
                                  std::move(opts));
  if (!d) return std::unexpected(base::Wrap(d.error(), "failed to create descriptor"));
  descriptors_[sha_key] = *d;
  return *d;
}

}  // namespace desktopapi::files
