// The reference layout of a project repository and the refspecs that fetch
// and push use. Branches are named by id: "master" for the main branch, a
// UUID for every other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zub {

inline constexpr std::string_view kMasterBranchID = "master";
inline constexpr std::string_view kRemoteName = "varnel";

// "refs/heads/<id>", "refs/remotes/varnel/<id>", "refs/meta/<id>",
// "refs/meta-remote/<id>", "refs/branch-drafts/<id>".
std::string LocalRefName(std::string_view id);
std::string RemoteRefName(std::string_view id);
std::string BranchMetaRefName(std::string_view id);
std::string BranchMetaRemoteRefName(std::string_view id);
std::string BranchDraftRefName(std::string_view id);

// "+refs/heads/<id>:refs/remotes/varnel/<id>".
std::string BranchSpecs(std::string_view id);
// "+refs/meta/<id>:refs/meta-remote/<id>".
std::string MetaSpecs(std::string_view id);
// The branch refspec alone for "master", else the branch and meta refspecs.
std::vector<std::string> RefSpecs(std::string_view id);

// The refspecs of every branch and of every metadata chain.
extern const std::string AllBranchesRefSpec;
extern const std::string AllMetaRefSpec;

// "main" (exactly) becomes "master"; any other id stays.
std::string TranslateMainToMaster(std::string_view id);

}  // namespace zub
