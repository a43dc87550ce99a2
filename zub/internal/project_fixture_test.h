// For the tests of this layer: a store in a temporary folder with one new
// project, and git run inside the project's repository.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "testutil/testutil.h"
#include "zub/branch_meta.h"
#include "zub/project.h"
#include "zub/store.h"

namespace zub::internal {

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewStoreWithRemoteURL((tmp_ / "store").string(), "https://git.example.com");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    store_->User = store::User{"u1", "Una", "una@example.com", ""};
    auto project = store_->CreateProject(base::NewUUID());
    ASSERT_TRUE(project.has_value()) << project.error().Message();
    project_ = *project;
    dir_ = project_->RepoDir();
  }

  // git in the project's repository, without the machine's own settings.
  std::string Git(const std::string& command) {
    return testutil::MustRun("export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A "
                             "GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
                                 command,
                             dir_);
  }
  // The output without its final line feeds.
  std::string Trimmed(const std::string& command) {
    std::string out = Git(command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string Refs() { return Git("git for-each-ref --format='%(refname) %(objectname)'"); }
  // One metadata write of one value.
  void SetMeta(const std::string& id, std::string_view key, std::string_view value) {
    auto meta = NewBranchMeta(id, project_);
    ASSERT_TRUE(meta.has_value()) << meta.error().Message();
    (*meta)->Set(key, value);
    ASSERT_FALSE((*meta)->Write());
  }

  testutil::TempDir tmp_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Project> project_;
  std::string dir_;
};

}  // namespace zub::internal
