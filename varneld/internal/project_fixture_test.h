// For the service's tests: the files service's fixture (a home, a store and
// one project) whose project also lives in a bare repository that the
// store's remote URL names over file://, so that resolutions that fetch
// find it.
#pragma once

#include <filesystem>
#include <string>

#include "desktop-api/files/internal/fixture_test.h"

namespace varneld::internal {

class RemoteProjectTest : public desktopapi::files::testing::FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    remotes_ = tmp_ / "remotes";
    std::filesystem::create_directories(remotes_);
    Push();
    store_->RemoteURL = "file://" + remotes_.string();
  }
  // Makes the bare repository hold every branch of the project.
  void Push() {
    const std::filesystem::path bare = remotes_ / project_id_;
    if (!std::filesystem::exists(bare)) testutil::MustRun("git init -q --bare '" + bare.string() + "'");
    Git("git push -q --force '" + bare.string() + "' 'refs/heads/*:refs/heads/*'");
  }

  std::filesystem::path remotes_;
};

}  // namespace varneld::internal
