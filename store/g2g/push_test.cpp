/*
 * Runs Repository::Push against a bare repository served over HTTP that asks for basic
 * authentication, and judges each push by its error and by the references the server lists
 * afterwards. The fixture listing them goes through the git command line with its own credentials,
 * so the check does not depend on the code under test. The first test pushes to one server several
 * times, so each later listing builds on the earlier pushes. The second puts a redirecting server
 * in front and reads the target's request log.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/g2g/g2g.h"
#include "store/g2g/internal/records.h"
#include "store/g2g/internal/test_repo.h"
#include "testutil/http_server.h"

namespace store::g2g {
namespace {

constexpr const char* kToken = "s3cret-token";

// A bare repository behind git http-backend that wants basic authentication
// with an empty user name and the token.
class HttpGitServer {
 public:
  HttpGitServer() : server_({.git_root = dir_.path(), .token = kToken}) {
    testutil::MustRun("git init -q --bare project.git && git -C project.git config http.receivepack true", dir_.path());
    // Refuses one reference, with a reason of its own.
    testutil::WriteFileOrDie(dir_ / "project.git/hooks/update",
                             "#!/bin/sh\n[ \"$1\" = refs/heads/blocked ] && { echo no >&2; exit 1; }\nexit 0\n");
    // git runs a hook only if it is executable, so without this the update to refs/heads/blocked
    // would be accepted.
    std::filesystem::permissions(dir_ / "project.git/hooks/update", std::filesystem::perms::owner_all);
    url_ = server_.URL() + "/project.git";
  }

  const std::string& URL() const { return url_; }
  const testutil::HttpServer& Server() const { return server_; }
  // The remote's references as git lists them, with the right credentials.
  std::string LsRemote() const {
    // Basic credentials are the base64 of user:password; with no user name that is a colon
    // followed by the token.
    return testutil::MustRun("git -c http.extraHeader='Authorization: Basic " +
                             testutil::MustRun("printf ':%s' " + std::string(kToken) + " | base64 -w0") +
                             "' ls-remote " + url_);
  }

 private:
  // Declared before server_, which is built from its path; members are destroyed in reverse, so
  // the directory outlives the server.
  testutil::TempDir dir_;
  testutil::HttpServer server_;
  std::string url_;
};

TEST(Push, ReachesTheServerWithTheTokenAndReportsRefusals) {
  HttpGitServer server;
  testutil::TempRepo git;
  auto repo = testing::Open(git.path());
  auto c1 = testing::CommitFiles(*repo, "refs/heads/b1", {{"a", "1"}, {"dir/b", "2"}});
  // Moves b1 on to c2 while refs/meta/b1 is made at c1, so the listing can tell the two pushed
  // references apart.
  auto c2 = testing::CommitFiles(*repo, "refs/heads/b1", {{"a", "3"}}, {c1->SHA()});
  ASSERT_TRUE(repo->CreateRef("refs/meta/b1", c1->SHA(), false).ok());
  ASSERT_TRUE(repo->CreateRef("refs/heads/blocked", c1->SHA(), false).ok());

  std::vector<double> progress;
  storeapi::PushOpts opts{{"refs/heads/b1:refs/heads/b1", "refs/meta/b1:refs/meta/b1"}, server.URL(), kToken,
                          [&](double f) { progress.push_back(f); }};
  base::Error err = repo->Push(base::Context::Background(), opts);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(server.LsRemote(), c2->SHA() + "\trefs/heads/b1\n" + c1->SHA() + "\trefs/meta/b1\n");
  ASSERT_FALSE(progress.empty());
  for (double f : progress) {
    EXPECT_GE(f, 0.0);
    EXPECT_LE(f, 1.0);
  }

  // A wrong token fails and changes nothing on the server.
  storeapi::PushOpts wrong{{"refs/heads/b1:refs/heads/other"}, server.URL(), "wrong", nullptr};
  // The server's second request for credentials makes the callback give up with the authentication
  // text looked for below.
  base::Error refused_auth = repo->Push(base::Context::Background(), wrong);
  ASSERT_FALSE(refused_auth.ok());
  EXPECT_NE(refused_auth.Message().find("authentication"), std::string::npos) << refused_auth.Message();

  // A reference the server refuses fails the push with the server's reason.
  storeapi::PushOpts blocked{{"refs/heads/blocked:refs/heads/blocked", "refs/heads/b1:refs/heads/also"},
                             server.URL(), kToken, nullptr};
  base::Error refused = repo->Push(base::Context::Background(), blocked);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused, ErrPushRefused));
  // The reason is git's status for the reference, joined to its name by UpdateReference, not the
  // "no" the hook prints.
  EXPECT_NE(refused.Message().find("refs/heads/blocked: hook declined"), std::string::npos) << refused.Message();
  // The update hook runs once per reference, so also arrives although blocked, in the same push,
  // does not; other is still missing after the wrong token.
  EXPECT_EQ(server.LsRemote(), c2->SHA() + "\trefs/heads/also\n" + c2->SHA() + "\trefs/heads/b1\n" + c1->SHA() +
                                   "\trefs/meta/b1\n");

  // Searching backwards from position 0 can match only at the start, so 0 means the message begins
  // with this text.
  EXPECT_EQ(repo->Push(base::Context::Background(), {{}, "", kToken, nullptr})
                .Message()
                .rfind("could not create anonymous remote", 0),
            0u);
}

TEST(Push, TheTokenNeverFollowsARedirectToAnotherPort) {
  HttpGitServer target;
  testutil::HttpServer front({});
  front.SetRules(R"([{"prefix": "/project.git/", "redirect": ")" + target.Server().URL() + R"(/project.git/"}])");
  testutil::TempRepo git;
  auto repo = testing::Open(git.path());
  auto c1 = testing::CommitFiles(*repo, "refs/heads/b1", {{"a", "1"}});
  storeapi::PushOpts opts{{"refs/heads/b1:refs/heads/b1"}, front.URL() + "/project.git", kToken, nullptr};
  base::Error err = repo->Push(base::Context::Background(), opts);
  EXPECT_FALSE(err.ok());
  // Taken before LsRemote, whose own request carries an Authorization header. The log must not be
  // empty, or the loop below would pass without checking anything.
  const auto requests = target.Server().Requests();
  EXPECT_FALSE(requests.empty()) << "the redirect was followed";
  for (const auto& line : requests) EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
  EXPECT_EQ(target.LsRemote(), "");
}

}  // namespace
}  // namespace store::g2g
