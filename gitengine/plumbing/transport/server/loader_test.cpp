#include "gitengine/plumbing/transport/server/loader.h"

#include <gtest/gtest.h>

#include "gitengine/plumbing/transport/transport.h"
#include "gitengine/storage/storer.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::transport::server {
namespace {

Endpoint At(std::string path) {
  Endpoint e;
  e.Protocol = "file";
  e.Path = std::move(path);
  return e;
}

TEST(LoaderTest, LoadsRepositoryFoldersOnly) {
  testutil::TempRepo repo;
  repo.Git("git commit -q --allow-empty -m one");
  const std::string head = repo.Git("git rev-parse HEAD").substr(0, 40);

  auto s = DefaultLoader().Load(At((repo.path() / ".git").string()));
  ASSERT_TRUE(s) << s.error().Message();
  auto ref = (*s)->Reference(plumbing::ReferenceName("refs/heads/main"));
  ASSERT_TRUE(ref);
  EXPECT_EQ((*ref)->Hash().String(), head);

  // A working tree is not a repository folder; nor is a missing one.
  for (const auto& path : {repo.path(), repo.path() / "missing"}) {
    auto missing = DefaultLoader().Load(At(path.string()));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::Is(missing.error(), ErrRepositoryNotFound)) << missing.error().Message();
  }

  // Inside a base folder, paths are relative to it and cannot leave it.
  auto inside = NewFilesystemLoader(utils::fs::Filesystem(repo.path()));
  EXPECT_TRUE(inside->Load(At(".git")));
  EXPECT_FALSE(inside->Load(At("../..")));
}

}  // namespace
}  // namespace gitengine::plumbing::transport::server
