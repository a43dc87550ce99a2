/*
 * Runs Upgrade against a real Git repository and an UpgradePeer that plays the plug-in on a
 * socket. Files are stored from the corpus first, then the peer is started, and the descriptor is
 * resolved last, so that it sees the commits just made. Results are checked with git commands as
 * well as through the returned commit, which covers the branch, the commit's metadata and the
 * working copy.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "desktop-api/files/internal/upgrade_peer_test.h"
#include "zub/commit.h"
#include "zub/store.h"

namespace desktopapi::files::testing {
namespace {

class FilesUpgradeTest : public FilesTest {
 protected:
  fs::path Socket() { return home_ / ".varnel" / kSketchBundle / "sketch.sock"; }
  // Has to match the directory that upgradeFileUsingPlugin exports to.
  fs::path UpgradeDir() { return fs::path(store_->TmpPath()) / "upgrade-files"; }
};

TEST_F(FilesUpgradeTest, APluginThatKeepsReportingMayTakeLongerThanTheTimeOut) {
  const std::string id = StoreCorpusFile("sketch/Geranium--icon.sketch", "Icons");
  StoreCorpusFile("xd/Lumo--design.xd", "Other");  // left as it is
  const std::string start = Trimmed("git rev-parse HEAD");
  // Five replies 1.2 s apart: 6 s in all, never 4 s of silence.
  svc_->UpgradeTimeout = std::chrono::seconds(4);
  // Five progress replies, 1.2 s apart, from a plug-in that reports version 101.3.
  UpgradePeer peer(Socket(), tmp_ / "sketch.jsonl", 5, 1.2, "101.3");
  ASSERT_TRUE(peer.Ready());
  auto d = Resolve("HEAD");
  ASSERT_TRUE(d);

  std::mutex mu;
  std::vector<std::string> started, progress, done;
  auto made = svc_->Upgrade(
      bg_, *d, {id}, true, [&](const std::string& s) { started.push_back(s); },
      [&](const std::string& p) {
        // The lock lets the progress listener run on a thread other than the test's.
        std::lock_guard lock(mu);
        progress.push_back(p);
      },
      [&](const std::string& s) { done.push_back(s); });
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // Named after the commit being upgraded, hence the SHA from before the call and not the new
  // HEAD.
  const std::string tmp_doc = (UpgradeDir() / (start + "-" + id + ".sketch")).string();
  EXPECT_EQ(started, std::vector<std::string>{id});
  EXPECT_EQ(done, std::vector<std::string>{id});
  EXPECT_EQ(progress, std::vector<std::string>(5, tmp_doc));
  EXPECT_FALSE(fs::exists(tmp_doc));
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_NE(peer.Requests()[0].find(R"("resetColorProfile": false)"), std::string::npos) << peer.Requests()[0];

  EXPECT_EQ(Trimmed("git rev-parse HEAD"), (*made)->SHA());
  EXPECT_EQ(Trimmed("git cat-file -p HEAD:commit.json"), R"({"type":"FILE_UPGRADED","fileIds":[")" + id + R"("]})");
  EXPECT_EQ(Git("git log -1 --format=%B"), "Upgraded “Icons” to Sketch 101.3\n");
  // Lists the paths the commit changed, drops commit.json and cuts the rest to their top folder. A
  // single folder is left, so the XD file was not touched.
  EXPECT_EQ(Trimmed("git diff-tree -r --name-only HEAD^ HEAD | grep -v '^commit.json$' | sed 's#/.*##' | sort -u"),
            id + ".varnel");
  EXPECT_NE(Git("git show HEAD:" + id + ".varnel/info").find("101.3"), std::string::npos);
  // An empty status shows that the working copy was checked out to match the new commit.
  EXPECT_EQ(Git("git status --porcelain"), "");
}

TEST_F(FilesUpgradeTest, TwoFilesAreCountedAndNamedByTheFirst) {
  const std::string a = StoreCorpusFile("sketch/Geranium--icon.sketch", "A");
  const std::string b = StoreCorpusFile("sketch/Stacks-Icons--icons.sketch", "B");
  // No progress replies at all: the final reply alone is enough for success.
  UpgradePeer peer(Socket(), tmp_ / "sketch.jsonl", 0, 0, "100.2");
  ASSERT_TRUE(peer.Ready());
  auto d = Resolve("HEAD");
  ASSERT_TRUE(d);
  // Null listeners are allowed; Upgrade tests each one before calling it.
  auto made = svc_->Upgrade(bg_, *d, {a, b}, false, nullptr, nullptr, nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(Git("git log -1 --format=%B"), "Upgraded 2 files to Sketch 100.2\n");
  EXPECT_EQ(Trimmed("git cat-file -p HEAD:commit.json"),
            R"({"type":"FILE_UPGRADED","fileIds":[")" + a + R"(",")" + b + R"("]})");
  // Checks that the objects written for both files are sound and connected.
  testutil::MustRun("git fsck --no-progress 2>&1", repo_);
}

TEST_F(FilesUpgradeTest, FailuresCommitNothing) {
  const std::string sketch = StoreCorpusFile("sketch/Geranium--icon.sketch", "Icons");
  // Storing the XD file next moves HEAD on, which leaves this SHA behind the head of the branch.
  const std::string older = Trimmed("git rev-parse HEAD");
  const std::string xd = StoreCorpusFile("xd/Lumo--design.xd", "Other");
  const std::string head = Trimmed("git rev-parse HEAD");
  // Keeps the wait for the silent peer down to about 2 s.
  svc_->UpgradeTimeout = std::chrono::seconds(2);
  UpgradePeer silent(Socket(), tmp_ / "sketch.jsonl", -1);
  ASSERT_TRUE(silent.Ready());
  struct Case {
    std::string name, sha;
    std::vector<std::string> ids;
    std::string want;  // the start of the failure's text
  };
  // Just the first case gets as far as the plug-in; the others fail before a message is sent.
  // Prefixes are compared because wrapped errors carry further text.
  const std::vector<Case> cases = {
      {"silent plug-in", "HEAD", {sketch}, "upgrade-files-at-paths message failed"},
      {"not a Sketch file", "HEAD", {xd}, "unsupported type xd"},
      {"no files", "HEAD", {}, "need at least one file to upgrade"},
      {"older commit", older, {sketch}, "the commit is not the head of the branch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Resolve(c.sha);
    ASSERT_TRUE(d);
    auto made = svc_->Upgrade(bg_, *d, c.ids, false, nullptr, nullptr, nullptr);
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().Message().starts_with(c.want)) << made.error().Message();
    // Compared after each case, so a stray commit is pinned on the case that made it.
    EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  }
}

}  // namespace
}  // namespace desktopapi::files::testing
