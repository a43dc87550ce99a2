// For tests: a project repository served by git http-backend (which wants a
// token), holding an executable, a symbolic link, nested folders, ignore
// files at several depths, a tracked file that an ignore rule covers, a
// submodule, a second branch and an annotated tag.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "gitengine/plumbing/transport/http/http.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"

namespace gitengine::testing {

inline constexpr const char* kToken = "s3cret";

inline std::shared_ptr<plumbing::transport::http::BasicAuth> Token() {
  return std::make_shared<plumbing::transport::http::BasicAuth>("", kToken);
}

struct ServedRepo {
  ServedRepo() : http({.git_root = root.path(), .token = kToken}) {
    testutil::MustRun("git init -q --bare -b main project.git && git init -q --bare -b main lib.git", root.path());
    lib.Git("echo lib > lib.txt && git add lib.txt && git commit -qm lib && git push -q '" +
            (root / "lib.git").string() + "' main");
    src.Git(
        "printf 'hello\\n' > README.md && mkdir -p bin docs/a/b && printf '#!/bin/sh\\necho hi\\n' > bin/run.sh && "
        "chmod +x bin/run.sh && ln -s README.md link && printf 'deep\\nline two\\nhello again\\n' > docs/a/b/c.txt && "
        "printf '*.log\\nbuild/\\n' > .gitignore && printf '*.tmp\\n!keep.tmp\\n' > docs/.gitignore && "
        "echo kept > docs/keep.tmp && echo debug > debug.log && git add -A && git add -f debug.log && "
        "git -c protocol.file.allow=always submodule add -q '" +
        (root / "lib.git").string() +
        "' vendor/lib && "
        "git config -f .gitmodules submodule.vendor/lib.url '" +
        URL("lib.git") +
        "' && git add .gitmodules && "
        "git commit -qm one && git tag -a v1 -m 'version one' && git checkout -q -b dev && echo dev > dev.txt && "
        "git add dev.txt && git commit -qm dev && git checkout -q main && echo two >> README.md && "
        "git commit -qam two");
    src.Git("git push -q '" + Bare().string() + "' main dev v1");
  }
  std::filesystem::path Bare() const { return root / "project.git"; }
  std::string URL(const std::string& repo = "project.git") const { return http.URL() + "/" + repo; }
  // With the token, for the git command line.
  std::string GitURL(const std::string& repo = "project.git") const {
    return "http://:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(http.Port()) + "/" + repo;
  }
  std::string InBare(const std::string& command) const { return testutil::MustRun(command, Bare()); }

  testutil::TempDir root;
  testutil::TempRepo lib;
  testutil::TempRepo src;
  testutil::HttpServer http;
};

}  // namespace gitengine::testing
