// For tests: a project's remote repository served by git http-backend, which
// wants the user's token, laid out as the store lays out its projects: one
// bare repository per project id, branches and metadata named by branch ids.
#pragma once

#include <filesystem>
#include <string>

#include "testutil/http_server.h"
#include "testutil/testutil.h"

namespace store::tolven::testing {

inline constexpr const char* kToken = "s3cret";
inline constexpr const char* kProjectID = "6f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kBranchA = "0b5a3e4c-7a1d-4c2b-9f00-1a2b3c4d5e6f";
inline constexpr const char* kBranchB = "1c6b4f5d-8b2e-4d3c-8e11-2b3c4d5e6f70";

struct Remote {
  // master with two commits, branch A one commit ahead of it, branch B off
  // master's first commit, a metadata commit for A and B each, and a tag.
  Remote() : http({.git_root = root.path(), .token = kToken}) {
    testutil::MustRun(std::string("git init -q --bare -b master ") + kProjectID, root.path());
    src.Git(std::string("git symbolic-ref HEAD refs/heads/master && mkdir -p pages/p1 && printf 'doc\\n' > document.json && printf 'page one\\n' > pages/p1/a.json && "
                        "git add -A && git commit -qm 'first\n\nthe start' && "
                        "git branch ") + kBranchB + " && echo two > pages/p1/b.json && git add -A && git commit -qm second && "
            "git checkout -q -b " + kBranchA + " && echo three > c.json && git add -A && git commit -qm third && "
            "git checkout -q master && git tag -a v1 -m 'version one' HEAD~1 && "
            "for b in " + kBranchA + " " + kBranchB + "; do "
            "t=$(printf '{\"name\":\"%s\"}' $b | git hash-object -w --stdin) && "
            "tree=$(printf '100644 blob %s\\tmeta.json\\n' $t | git mktree) && "
            "c=$(git commit-tree -m meta $tree) && git update-ref refs/meta/$b $c; done && "
            "git push -q '" + Bare().string() + "' master " + kBranchA + " " + kBranchB +
            " v1 'refs/meta/*:refs/meta/*'");
  }
  std::filesystem::path Bare() const { return root / kProjectID; }
  // The store's remote URL, and the project's.
  std::string RemoteURL() const { return http.URL(); }
  std::string URL() const { return http.URL() + "/" + kProjectID; }
  std::string InBare(const std::string& command) const { return testutil::MustRun(command, Bare()); }

  testutil::TempDir root;
  testutil::TempRepo src;
  testutil::HttpServer http;
};

}  // namespace store::tolven::testing
