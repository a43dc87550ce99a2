#include "gitengine/plumbing/transport/file/file.h"

#include <gtest/gtest.h>

#include "foundation/exe/command_runner.h"
#include "gitengine/internal/testing/peers_test.h"
#include "gitengine/plumbing/transport/http/http.h"

namespace gitengine::plumbing::transport::file {
namespace {

namespace fs = std::filesystem;

TEST(FileTransportTest, FetchAndPushThroughLocalPaths) {
  testutil::TempDir root;
  auto served = testing::MakeServedRepo(root.path(), "served.git");
  // A credential is not used; a plain path is a file endpoint too.
  auto auth = std::make_shared<http::BasicAuth>("", "token");
  testing::ExpectRoundTrip(root / "work", served, root / "target.git", "file://" + served.string(),
                           (root / "target.git").string(), auth);
}

TEST(FileTransportTest, MissingRepositoryAndOptionLikePaths) {
  testutil::TempDir root;
  base::Error err = testing::FetchAndPush(root.path(), "file://" + (root / "missing.git").string(), "");
  EXPECT_TRUE(base::Is(err, ErrRepositoryNotFound)) << err.Message();

  // The path would reach the service program as an option.
  auto ep = NewEndpoint("--upload-pack=touch pwned");
  ASSERT_TRUE(ep);
  auto cmd = DefaultClient()->NewUploadPackSession(*ep, nullptr);
  ASSERT_FALSE(cmd);
  EXPECT_TRUE(base::Is(cmd.error(), internal::common::ErrOptionLikePath)) << cmd.error().Message();
}

TEST(FileTransportTest, ServiceProgramsFromGitsOwnFolder) {
  // A search path that holds git alone.
  testutil::TempDir bin;
  fs::create_symlink(foundation::exe::LookPath("git").value(), bin / "git");
  testing::ScopedEnv path("PATH", bin.path().string());
  const std::string exec_path = testutil::MustRun("git --exec-path");
  auto found = FindProgram("git-upload-pack");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, (fs::path(exec_path.substr(0, exec_path.find('\n'))) / "git-upload-pack").string());
  auto missing = FindProgram("git-no-such-service");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace gitengine::plumbing::transport::file
