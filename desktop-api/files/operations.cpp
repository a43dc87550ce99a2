#include "desktop-api/files/internal/operations.h"

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/service.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zubapi/service.h"

namespace desktopapi::files {

base::Error requireBranch(const Descriptor& d) {
  if (!d.Branch()) return apiutil::NewValidationError(apiutil::ErrNoBranch, "branch");
  return {};
}

base::Error requireBranchHead(const Descriptor& d) {
  RETURN_IF_ERROR(requireBranch(d));
  if (!d.Commit() || d.Commit()->SHA() != d.Branch()->HeadSHA()) {
    return apiutil::NewValidationError(base::Error::New("the commit is not the head of the branch"), "sha");
  }
  return {};
}

base::Error guardNoUncommittedChanges(service& svc, Descriptor& d, int mode) {
  return apiutil::FromGuardError(zubapi::GuardAreNoUncommittedChanges(*svc.ZubAPI, *d.Branch(), mode),
                                 apiutil::GuardRefusal::UncommittedChanges, "could not verify branch changes");
}

void tagTarget(foundation::tracing::Span& span, const Descriptor& d) {
  span.SetTag("project-id", d.Project()->ID());
  span.SetTag("branch-id", d.Branch() ? d.Branch()->ID : std::string());
}

base::Result<std::vector<std::string>> workingCopyFileIDs(const base::Context& ctx, Descriptor& d) {
  constexpr std::string_view kStoredExt = ".varnel";
  ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, d.workTree(ctx));
  std::vector<std::string> ids;
  RETURN_IF_ERROR(tree->EachEntry("", [&](const store::storeapi::TreeEntry& entry) {
    const std::string& name = entry.Name;
    if (name.size() > kStoredExt.size() && !name.starts_with('.') && name.ends_with(kStoredExt)) {
      ids.push_back(name.substr(0, name.size() - kStoredExt.size()));
    }
  }));
  return ids;
}

zub::CommitMeta fileCommitMeta(std::string_view type, std::vector<std::string> file_ids) {
  zub::CommitMeta meta;
  meta.Type = std::string(type);
  meta.FileIDs = std::move(file_ids);
  return meta;
}

bool isCurrentBranch(const Descriptor& d) {
  base::Result<std::string> current = d.Project()->CurrentBranchID();
  return current && *current == d.Branch()->ID;
}

}  // namespace desktopapi::files
