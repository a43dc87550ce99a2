// Finds whose answers are kept in the derived data answer as the find
// without a cache does: from nothing kept, from answers kept at the commit
// itself, and from answers kept at an older commit that the walk reaches, on
// a generated history with merges, restores and file upgrades.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/uuid.h"
#include "files/fileapi/file.h"
#include "files/fileapi/ref.h"
#include "testutil/testutil.h"
#include "zub/commit.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/objhistory/find.h"

namespace zub::objhistory {
namespace {

class FindKeptTest : public zub::internal::ProjectTest {
 protected:
  // A project of its own whose repository the history generator writes with
  // `args`, made the fixture's project; its folder, or nothing on a failure.
  std::string Generated(const std::string& args) {
    const std::string id = base::NewUUID();
    auto repo_dir = store_->RepoDir(id);
    EXPECT_TRUE(repo_dir);
    if (!repo_dir) return "";
    testutil::MustRun("/usr/bin/python3 '" +
                      (testutil::SourceDir() / "zub/objhistory/testdata/make_history.py").string() + "' '" +
                      *repo_dir + "' " + args + " > /dev/null");
    auto opened = store_->GetProject(id);
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return "";
    project_ = *opened;
    return *repo_dir;
  }

  // The files of the project's commit `sha`.
  base::Result<std::vector<std::shared_ptr<files::fileapi::File>>> FilesAt(const std::string& sha) {
    auto commit = project_->GetCommit(sha);
    if (!commit) return std::unexpected(commit.error());
    return (*commit)->Files(base::Context::Background());
  }
};

void ExpectSame(const History& want, const History& got) {
  ASSERT_EQ(got.Objects.size(), want.Objects.size());
  for (const auto& [key, record] : want.Objects) {
    SCOPED_TRACE(key);
    auto it = got.Objects.find(key);
    ASSERT_NE(it, got.Objects.end());
    EXPECT_EQ(it->second->SHA, record->SHA);
    EXPECT_EQ(it->second->Time.When, record->Time.When);
    EXPECT_EQ(it->second->Time.OffsetMinutes, record->Time.OffsetMinutes);
    EXPECT_EQ(it->second->Ref(), key);
  }
}

TEST_F(FindKeptTest, KeptAnswersAreTheFindsWithoutACache) {
  const std::string repo_dir = Generated("21 160 --upgrades");
  ASSERT_FALSE(repo_dir.empty());
  const std::vector<std::string> chain =
      testutil::Lines(testutil::MustRun("git -C '" + repo_dir + "' rev-list --first-parent master"));
  ASSERT_GT(chain.size(), 150u);
  // Oldest first: the later walks reach commits whose answers are kept.
  for (size_t i = chain.size(); i-- > 0;) {
    if (i % 9 != 0 && i > 3) continue;
    const std::string& sha = chain[i];
    SCOPED_TRACE(sha);
    auto files = FilesAt(sha);
    ASSERT_TRUE(files) << files.error().Message();
    VarnelObjects only_files, layers;
    for (const auto& file : *files) {
      only_files.emplace(files::fileapi::RefKey(*file), file);
      auto pages = file->Pages();
      ASSERT_TRUE(pages);
      for (const auto& page : *pages) {
        for (const auto& item : page->Items()) layers.emplace(files::fileapi::RefKey(*item), item);
      }
    }
    for (const VarnelObjects* sought : {&only_files, &layers}) {
      ObjectMap last_seen;
      auto want = FindWithLastSeen(base::Context::Background(), project_->Repo(), NewNoopCache(), project_->ID(),
                                   *sought, sha, &last_seen);
      ASSERT_TRUE(want) << want.error().Message();
      for (int round = 0; round < 2; ++round) {  // computed, then from what was kept
        SCOPED_TRACE(round);
        auto got = FindKept(base::Context::Background(), *project_, *sought, sha);
        ASSERT_TRUE(got) << got.error().Message();
        ExpectSame(**want, **got);
      }
    }
  }
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "store" / "DerivedData" / project_->ID() / "last-changes" / chain[0]));
}

TEST_F(FindKeptTest, FilesChangedWhereGitLogSaysTheirFoldersDid) {
  // Many documents, so that one find seeks more files than the walk looks up
  // one by one; no file upgrades, which git cannot tell from other changes.
  const std::string repo_dir = Generated("5 240 --files 12 --layers 2");
  ASSERT_FALSE(repo_dir.empty());
  const std::string git = "git -C '" + repo_dir + "' ";
  const std::vector<std::string> chain = testutil::Lines(testutil::MustRun(git + "rev-list --first-parent master"));
  ASSERT_GT(chain.size(), 200u);
  for (size_t i : {size_t{0}, size_t{7}, size_t{60}, chain.size() / 2}) {
    const std::string& sha = chain[i];
    SCOPED_TRACE(sha);
    auto files = FilesAt(sha);
    ASSERT_TRUE(files) << files.error().Message();
    ASSERT_GE(files->size(), 8u);
    VarnelObjects all;
    for (const auto& file : *files) all.emplace(files::fileapi::RefKey(*file), file);
    auto found = FindKept(base::Context::Background(), *project_, all, sha);
    ASSERT_TRUE(found) << found.error().Message();
    for (const auto& file : *files) {
      SCOPED_TRACE(file->ID());
      const std::string key = files::fileapi::RefKey(*file);
      std::string want =
          testutil::MustRun(git + "log -1 --first-parent --format=%H " + sha + " -- " + file->ID() + ".varnel");
      want = want.substr(0, want.find('\n'));
      // The walk attributes nothing to the first commit of the line: what no
      // later commit changed stays unfound.
      const bool root = testutil::MustRun(git + "rev-list --parents -1 " + want).find(' ') == std::string::npos;
      auto it = (*found)->Objects.find(key);
      if (root) {
        EXPECT_EQ(it, (*found)->Objects.end());
      } else {
        ASSERT_NE(it, (*found)->Objects.end());
        EXPECT_EQ(it->second->SHA, want);
      }
      // One file alone is looked up entry by entry; the answer is the same.
      auto alone = FindWithLastSeen(base::Context::Background(), project_->Repo(), nullptr, project_->ID(),
                                    VarnelObjects{{key, file}}, sha, nullptr);
      ASSERT_TRUE(alone) << alone.error().Message();
      auto one = (*alone)->Objects.find(key);
      ASSERT_EQ(one == (*alone)->Objects.end(), it == (*found)->Objects.end());
      if (it != (*found)->Objects.end()) EXPECT_EQ(one->second->SHA, it->second->SHA);
    }
  }
}

TEST_F(FindKeptTest, LayersChangedWhereGitLogSaysTheirEntriesDid) {
  // No file upgrades, which git cannot tell from other changes; a layer
  // without a shared style never had one (styles are given at creation), so
  // its own two entries are all that can change it.
  const std::string repo_dir = Generated("9 300 --files 3 --layers 8");
  ASSERT_FALSE(repo_dir.empty());
  const std::string git = "git -C '" + repo_dir + "' ";
  const std::vector<std::string> chain = testutil::Lines(testutil::MustRun(git + "rev-list --first-parent master"));
  ASSERT_GT(chain.size(), 250u);
  size_t checked = 0;
  for (size_t i : {size_t{0}, size_t{5}, chain.size() / 3}) {
    const std::string& sha = chain[i];
    SCOPED_TRACE(sha);
    auto files = FilesAt(sha);
    ASSERT_TRUE(files) << files.error().Message();
    for (const auto& file : *files) {
      SCOPED_TRACE(file->ID());
      const std::string folder = file->ID() + ".varnel";
      const std::string manifest = testutil::MustRun(git + "cat-file -p " + sha + ":" + folder + "/manifest");
      VarnelObjects layers;
      auto pages = file->Pages();
      ASSERT_TRUE(pages);
      for (const auto& page : *pages) {
        for (const auto& item : page->Items()) layers.emplace(files::fileapi::RefKey(*item), item);
      }
      auto found = FindKept(base::Context::Background(), *project_, layers, sha);
      ASSERT_TRUE(found) << found.error().Message();
      for (const auto& [key, layer] : layers) {
        SCOPED_TRACE(key);
        const size_t at = manifest.find("\"instances\"");
        if (at != std::string::npos && manifest.find(layer->ID(), at) != std::string::npos) continue;
        const std::string base = folder + "/data/" + layer->ID() + "/";
        std::string want = testutil::MustRun(git + "log -1 --first-parent --format=%H " + sha + " -- " + base +
                                             "data " + base + "meta");
        want = want.substr(0, want.find('\n'));
        auto it = (*found)->Objects.find(key);
        // What no later commit of the line changed stays unfound.
        if (want == chain.back()) {
          EXPECT_EQ(it, (*found)->Objects.end());
          continue;
        }
        ASSERT_NE(it, (*found)->Objects.end());
        EXPECT_EQ(it->second->SHA, want);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 20u);
}

}  // namespace
}  // namespace zub::objhistory
