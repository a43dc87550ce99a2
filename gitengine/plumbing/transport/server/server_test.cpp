/*
 * Checks the server from two sides: the engine's own clone runs against it in this process, and
 * git's fetch runs against it in a child process. Both read the bare repository that ServerTest
 * builds with git, and git commands help judge the outcome. For the second case the test program
 * is started again as git's upload-pack, with an environment variable telling ServerHelper to
 * serve rather than skip.
 */
#include "gitengine/plumbing/transport/server/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gitengine/options.h"
#include "gitengine/plumbing/protocol/packp/advrefs.h"
#include "gitengine/plumbing/protocol/packp/ulreq.h"
#include "gitengine/plumbing/transport/client/client.h"
#include "gitengine/plumbing/transport/file/file.h"
#include "gitengine/plumbing/transport/internal/common/common.h"
#include "gitengine/repository.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::transport::server {
namespace {

namespace fs = std::filesystem;

// Holds the path of the repository to serve, and by being set also switches ServerHelper from
// skipping to serving.
constexpr const char* kServeVariable = "VARNEL_SERVE_UPLOAD_PACK";

// git ends its output with a newline, which would make comparisons with bare ids fail.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A bare repository with two branches and a tag, made by git.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.Git("echo one > a && git add a && git commit -qm one && git tag -a -m t v1 && git checkout -qb side && "
              "mkdir d && echo two > d/b && git add d && git commit -qm two && git checkout -q main && "
              "echo three >> a && git commit -qam three && git clone -q --bare . " + Bare().string());
  }
  fs::path Bare() const { return tmp_ / "served.git"; }
  std::string Refs(const fs::path& repo) const {
    return testutil::MustRun("git for-each-ref --format='%(objectname) %(refname)' refs/heads refs/tags", repo);
  }

  testutil::TempRepo work_;
  testutil::TempDir tmp_;
};

// The engine's own clone, with the server standing in for the file
// transport: its advertisement and pack come from the loader's repository.
TEST_F(ServerTest, AnswersTheEnginesOwnFetch) {
  std::unique_ptr<Loader> loader = NewFilesystemLoader(utils::fs::Filesystem("/"));
  std::shared_ptr<Transport> served = NewServer(*loader);

  auto ep = NewEndpoint(Bare().string());
  ASSERT_TRUE(ep.has_value());
  auto session = served->NewUploadPackSession(*ep, nullptr);
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  auto ar = (*session)->AdvertisedReferences();
  ASSERT_TRUE(ar.has_value()) << ar.error().Message();
  EXPECT_TRUE((*ar)->SupportsSymrefs());
  ASSERT_TRUE((*ar)->Head.has_value());
  EXPECT_EQ((*ar)->Head->String(), Trimmed(testutil::MustRun("git rev-parse main", Bare())));
  // The branches main and side and the tag v1; HEAD is counted apart, in `Head`.
  EXPECT_EQ((*ar)->References.size(), 3u);
  protocol::packp::UploadPackRequest empty;
  EXPECT_TRUE(base::Is((*session)->UploadPack(base::Context::Background(), empty).error(),
                       ErrEmptyUploadPackRequest));
  EXPECT_TRUE(base::Is(served->NewReceivePackSession(*ep, nullptr).error(), ErrReceivePackNotServed));
  auto missing = NewEndpoint((tmp_ / "none.git").string());
  EXPECT_TRUE(base::Is(served->NewUploadPackSession(*missing, nullptr).error(), ErrRepositoryNotFound));

  client::InstallProtocol("file", served);
  // A destructor puts the file client back even when an ASSERT leaves the test early. As `restore`
  // is declared after `loader` and `served`, it runs before they are destroyed, so the protocol
  // isn't left pointing at a server whose loader is gone.
  struct Restore {
    ~Restore() { client::InstallProtocol("file", file::DefaultClient()); }
  } restore;
  CloneOptions opts{.URL = Bare().string()};
  auto [cloned, err] = PlainClone(tmp_ / "clone", true, opts);
  ASSERT_FALSE(err) << err.Message();
  testutil::MustRun("git fsck --strict --no-progress", tmp_ / "clone");
  // lstrip=3 drops three leading parts, so refs/remotes/origin/side is printed as "side".
  const std::string remote_refs =
      testutil::MustRun("git for-each-ref --format='%(objectname) %(refname:lstrip=3)' refs/remotes/origin", tmp_ / "clone");
  EXPECT_NE(remote_refs.find(Trimmed(testutil::MustRun("git rev-parse side", Bare())) + " side"), std::string::npos)
      << remote_refs;
  // v1 is an annotated tag, so its id is that of the tag object: equal ids show that the clone's
  // ref names that object, not just the commit.
  EXPECT_EQ(Trimmed(testutil::MustRun("git rev-parse refs/tags/v1", tmp_ / "clone")),
            Trimmed(testutil::MustRun("git rev-parse refs/tags/v1", Bare())));
}

// git fetch with this test program as its upload-pack: the server answers
// over the process's own standard streams.
TEST_F(ServerTest, GitFetchesFromItOverStandardStreams) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path into = tmp_ / "fetched";
  testutil::MustRun("git init -q --bare " + into.string());
  // gtest's own lines go to standard error; the protocol to the saved output.
  const std::string upload_pack = "exec 3>&1 1>&2; " + std::string(kServeVariable) + "=" + Bare().string() +
                                  " exec " + self.string() +
                                  " --gtest_filter=ServerHelper.ServesUploadPackOverStandardStreams";
  // Discarding standard error also drops gtest's lines, which the helper's command sends there.
  testutil::MustRun("git fetch -q --upload-pack=\"" + upload_pack + "\" " + Bare().string() +
                        " 'refs/heads/*:refs/heads/*' 'refs/tags/*:refs/tags/*' 2>/dev/null",
                    into);
  EXPECT_EQ(Refs(into), Refs(Bare()));
  testutil::MustRun("git fsck --strict --no-progress", into);
}

// Run by the test above as git's upload-pack; skipped otherwise.
TEST(ServerHelper, ServesUploadPackOverStandardStreams) {
  const char* path = getenv(kServeVariable);
  if (path == nullptr) GTEST_SKIP() << "run by git as its upload-pack";
  // Descriptor 3 is git's pipe, saved by the shell command. Putting it back on standard output
  // must come before the server writes, and closing the spare leaves one copy.
  dup2(3, STDOUT_FILENO);
  close(3);
  auto ep = NewEndpoint(path);
  base::Error err = ep ? base::Error() : ep.error();
  // Errors from the three steps (parsing, opening, serving) meet in `err`, which decides the exit
  // status that git sees.
  if (!err) {
    auto session = DefaultServer().NewUploadPackSession(*ep, nullptr);
    err = session ? internal::common::ServeUploadPack(file::DefaultServerCommand(), **session) : session.error();
  }
  if (err) std::fprintf(stderr, "serving: %s\n", err.Message().c_str());
  // No test report on the protocol's stream.
  _exit(err ? 1 : 0);
}

}  // namespace
}  // namespace gitengine::plumbing::transport::server
