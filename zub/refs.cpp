/*
 * Builds the ref names and refspecs of a branch by putting its id, unchecked, into fixed patterns.
 */
#include "zub/refs.h"

#include <fmt/format.h>

namespace zub {

std::string LocalRefName(std::string_view id) { return fmt::format("refs/heads/{}", id); }
std::string RemoteRefName(std::string_view id) { return fmt::format("refs/remotes/{}/{}", kRemoteName, id); }
std::string BranchMetaRefName(std::string_view id) { return fmt::format("refs/meta/{}", id); }
std::string BranchMetaRemoteRefName(std::string_view id) { return fmt::format("refs/meta-remote/{}", id); }
std::string BranchDraftRefName(std::string_view id) { return fmt::format("refs/branch-drafts/{}", id); }

// The leading "+" lets git move the ref on the right even when the update is not a fast-forward.
std::string BranchSpecs(std::string_view id) { return fmt::format("+{}:{}", LocalRefName(id), RemoteRefName(id)); }
std::string MetaSpecs(std::string_view id) {
  return fmt::format("+{}:{}", BranchMetaRefName(id), BranchMetaRemoteRefName(id));
}

std::vector<std::string> RefSpecs(std::string_view id) {
  // RefSpecs("master") gives one refspec, while a UUID gives two, branch first and meta second.
  if (id == kMasterBranchID) return {BranchSpecs(id)};
  return {BranchSpecs(id), MetaSpecs(id)};
}

// Filled in at start-up, so the static initializers of other source files must not read them.
const std::string AllBranchesRefSpec = BranchSpecs("*");
const std::string AllMetaRefSpec = MetaSpecs("*");

std::string TranslateMainToMaster(std::string_view id) {
  return id == "main" ? std::string(kMasterBranchID) : std::string(id);
}

}  // namespace zub
