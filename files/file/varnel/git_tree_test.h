// Stored trees made by git itself (git hash-object, git mktree) in a bare
// repository, opened through the libgit2 backend, for the tests of this
// package and the packages below it.
#pragma once

#include <map>
#include <string>

#include "store/storeapi/storeapi.h"
#include "testutil/testutil.h"

namespace files::file::varnel::fixtures {

struct Repo {
  testutil::TempRepo dir{true};
  store::storeapi::RepositoryPtr repo;

  Repo();
  std::string Git(const std::string& command) const { return dir.Git(command); }
  // A blob made by git itself.
  std::string Blob(const std::string& text) const;
  // A tree made with git mktree from path -> content, folders nested.
  std::string MakeTree(const std::map<std::string, std::string>& entries) const;
  store::storeapi::TreePtr Tree(const std::string& sha) const;
};

}  // namespace files::file::varnel::fixtures
