#include "gitengine/plumbing/transport/git/git.h"

#include <gtest/gtest.h>

#include "gitengine/internal/testing/peers_test.h"
#include "gitengine/plumbing/transport/http/http.h"

namespace gitengine::plumbing::transport::git {
namespace {

TEST(GitTransportTest, RequestLineNamesThePortOnlyWhenItIsNotTheDefault) {
  struct Case {
    const char* url;
    std::string want;
  };
  const Case kCases[] = {
      {"git://example.com/repo.git", std::string("git-upload-pack /repo.git\0host=example.com\0", 43)},
      {"git://example.com:9418/repo.git", std::string("git-upload-pack /repo.git\0host=example.com\0", 43)},
      {"git://example.com:9419/repo.git", std::string("git-upload-pack /repo.git\0host=example.com:9419\0", 48)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto ep = NewEndpoint(c.url);
    ASSERT_TRUE(ep);
    EXPECT_EQ(EndpointToCommand(kUploadPackServiceName, *ep), c.want);
  }
}

TEST(GitTransportTest, FetchAndPushThroughGitDaemon) {
  testutil::TempDir root;
  auto served = testing::MakeServedRepo(root.path(), "served.git");
  testing::GitDaemon daemon(root.path());
  const std::string base = fmt::format("git://127.0.0.1:{}/", daemon.port());
  testing::ExpectRoundTrip(root / "work", served, root / "target.git", base + "served.git", base + "target.git");

  // No credentials go over the git protocol.
  auto auth = std::make_shared<http::BasicAuth>("", "token");
  auto refused = NewRunner()->Command(kUploadPackServiceName, *NewEndpoint(base + "served.git"), auth);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidAuthMethod));
  EXPECT_TRUE(refused.error().Message().starts_with("the git:// transport takes no credentials"))
      << refused.error().Message();

}

}  // namespace
}  // namespace gitengine::plumbing::transport::git
