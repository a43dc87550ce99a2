// Whole branches built against git itself: on histories written by git
// fast-import (random edits, merges, restores, file upgrades), the SHA of
// every file, layer and shared item without dependencies is the one that
// git log names for its folder along the first parents.
#include "zub/objhistory/build.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/json/decode.h"
#include "base/uuid.h"
#include "files/fileapi/file.h"
#include "zub/objhistory/internal/doc_repo_test.h"
#include "zub/objhistory/object_set.h"

namespace zub::objhistory {
namespace {

namespace fs = std::filesystem;
namespace fileapi = files::fileapi;

// Counts reads; with `keep` false it holds nothing and only records writes.
class CountingCache final : public Cache {
 public:
  CountingCache(CachePtr inner, bool keep) : inner_(std::move(inner)), keep_(keep) {}
  base::Result<HistoryPtr> Read(std::string_view project_id, std::string_view sha) override {
    ++reads;
    if (!keep_) return nullptr;
    return inner_->Read(project_id, sha);
  }
  base::Error Write(const HistoryPtr& history) override {
    written[history->SHA] = history;
    return keep_ ? inner_->Write(history) : base::Error();
  }
  base::Error WriteBytes(std::string_view p, std::string_view s, std::string_view b) override {
    return inner_->WriteBytes(p, s, b);
  }
  int reads = 0;
  std::map<std::string, HistoryPtr> written;

 private:
  CachePtr inner_;
  bool keep_;
};

class Counters final : public Stats {
 public:
  void Inc(std::string_view counter) override { ++counts[std::string(counter)]; }
  std::map<std::string, int> counts;
};

struct Generated {
  std::string head;
  std::set<std::string> upgrades;
  size_t merges = 0, restores = 0;
};

Generated Generate(const fs::path& repo, int seed, int commits, bool upgrades) {
  const fs::path script = testutil::SourceDir() / "zub/objhistory/testdata/make_history.py";
  std::string out = testutil::MustRun("/usr/bin/python3 " + script.string() + " " + repo.string() + " " +
                                      std::to_string(seed) + " " + std::to_string(commits) +
                                      (upgrades ? " --upgrades" : ""));
  auto value = base::json::Decode(out);
  EXPECT_TRUE(value.has_value()) << out;
  Generated g;
  g.head = value->Find("head")->AsText();
  for (const auto& sha : value->Find("upgrades")->AsList()) g.upgrades.insert(sha.AsText());
  g.merges = value->Find("merges")->AsList().Size();
  g.restores = value->Find("restores")->AsList().Size();
  return g;
}

// git's answer: the newest first-parent commit up to `sha` that changed
// `path`, leaving out file upgrades.
std::string GitLastChange(const fs::path& repo, const std::string& sha, const std::string& path,
                          const std::set<std::string>& upgrades) {
  const std::string limit = upgrades.empty() ? "-1 " : "";
  for (const std::string& line : testutil::Lines(
           testutil::MustRun("git log " + limit + "--first-parent --format=%H " + sha + " -- '" + path + "'", repo))) {
    if (!upgrades.contains(line)) return line;
  }
  return {};
}

class BuildAgainstGit : public ::testing::TestWithParam<bool> {};

TEST_P(BuildAgainstGit, EveryObjectAsGitLogNamesIt) {
  internal::ZoneFor zone("NST3:30NDT,M3.2.0,M11.1.0");  // half hours, with summer time
  const bool upgrades = GetParam();
  testutil::TempDir dir;
  const fs::path repo_dir = dir / "repo";
  const Generated made = Generate(repo_dir, upgrades ? 11 : 7, 300, upgrades);
  ASSERT_GT(made.merges, 0u);
  ASSERT_GT(made.restores, 0u);
  if (upgrades) {
    ASSERT_GT(made.upgrades.size(), 0u);
  }
  auto repo = store::OpenRepo(base::Context::Background(), repo_dir.string(), store::ImplG2G);
  ASSERT_TRUE(repo.has_value()) << repo.error().Message();
  const std::string project = base::NewUUID();
  const fs::path cache_dir = dir / "DerivedData";

  auto counting = std::make_shared<CountingCache>(*NewCache({Local(cache_dir.string())}), true);
  Counters stats;
  ASSERT_FALSE(BuildAll(base::Context::Background(), *repo, counting, project, {}, &stats));
  const std::vector<std::string> chain =
      testutil::Lines(testutil::MustRun("git rev-list --first-parent --reverse " + made.head, repo_dir));
  ASSERT_EQ(chain.size(), 300u);
  EXPECT_EQ(stats.counts["commits-walked"], 300);
  EXPECT_EQ(stats.counts["commits-affected"], 300) << "each commit built once";
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache_dir / project / "object-history-v1")) ++files;
  EXPECT_EQ(files, 300u);
  // The first look at the head, then per commit: the branch walk's read, the
  // find's own, and the read back of what was written, which the next
  // commit's find is handed as its parent's: each find walks one commit.
  EXPECT_EQ(counting->reads, 3 * 300 + 1);

  // That cache cannot tell what it reads back, so each parent's history
  // came from its file; one that can hands it over as made in memory, and
  // what it writes is the same byte for byte.
  const fs::path handed_dir = dir / "Handed";
  ASSERT_FALSE(BuildAll(base::Context::Background(), *repo, *NewCache({Local(handed_dir.string())}), project, {},
                        nullptr));
  size_t same = 0;
  for (const auto& e : fs::directory_iterator(cache_dir / project / "object-history-v1")) {
    EXPECT_EQ(testutil::ReadFileOrDie(handed_dir / project / "object-history-v1" / e.path().filename()),
              testutil::ReadFileOrDie(e.path()))
        << e.path().filename();
    ++same;
  }
  EXPECT_EQ(same, 300u);

  // A second run on the same folder reads the head's history and stops.
  auto again = std::make_shared<CountingCache>(*NewCache({Local(cache_dir.string())}), true);
  Counters second;
  ASSERT_FALSE(BuildAllForSHA(base::Context::Background(), *repo, again, project, made.head, &second));
  EXPECT_EQ(again->reads, 1);
  EXPECT_TRUE(second.counts.empty());

  // The oracle, at the head and at commits spread over the chain.
  CachePtr reader = *NewCache({Local(cache_dir.string())});
  size_t compared = 0;
  for (size_t i : {size_t{0}, size_t{1}, size_t{97}, size_t{201}, chain.size() - 1}) {
    const std::string& sha = chain[i];
    SCOPED_TRACE("commit " + std::to_string(i) + " " + sha);
    HistoryPtr h = *reader->Read(project, sha);
    ASSERT_NE(h, nullptr);
    auto commit = (*repo)->GetCommit(sha);
    const VarnelObjects objects = ObjectSet(base::Context::Background(), **commit, *(*commit)->Tree()->Entries("."));
    ASSERT_FALSE(objects.empty());
    for (const auto& [key, o] : objects) {
      SCOPED_TRACE(key);
      auto record = h->Objects.find(key);
      ASSERT_NE(record, h->Objects.end()) << "every object of the commit has a record";
      if (made.upgrades.contains(sha)) continue;  // its records are its parent's
      std::string path = o->GetFile()->Filename();
      if (o->ObjectType() == fileapi::kObjectTypePage) continue;
      if (o->ObjectType() != fileapi::kObjectTypeFile) {
        auto object = std::dynamic_pointer_cast<fileapi::Object>(o);
        if (!object->DependenciesIncludingIndirect().empty()) continue;
        path += "/" + o->Path();
      }
      EXPECT_EQ(record->second->SHA, GitLastChange(repo_dir, sha, path, made.upgrades));
      ++compared;
    }
  }
  EXPECT_GT(compared, 100u);
}

INSTANTIATE_TEST_SUITE_P(Histories, BuildAgainstGit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithUpgrades" : "Plain"; });

// A branch build carries each commit's object set over to the next and
// changes it where folders changed; whatever folders do (a copy that gives
// every key twice, changes, removals, a new document), each commit's history
// holds a record for exactly the objects of its commit.
TEST(Build, ObjectSetsFollowTheFolders) {
  internal::DocRepo repo;
  const internal::Doc f{"F", {{"P", {"A", "B"}}}, {"S"}, {}};
  const internal::Doc g{"G", {{"Q", {"C"}}}, {}, {}};
  const internal::Doc h{"H", {{"R", {"D"}}}, {}, {}};
  std::vector<std::string> chain;
  repo.AddDoc(f);
  repo.AddDoc(g);
  chain.push_back(repo.Commit(R"({"type":"PROJECT_CREATED"})"));
  repo.Git("cp -r F.varnel Copy.varnel");
  chain.push_back(repo.Commit(R"({"type":"UPDATE"})"));
  repo.Touch("G", "data/C", true);
  chain.push_back(repo.Commit(R"({"type":"UPDATE"})"));
  repo.Touch("Copy", "data/A", true);  // the copy's folder, F's ids
  chain.push_back(repo.Commit(R"({"type":"UPDATE"})"));
  repo.Remove("Copy.varnel");
  chain.push_back(repo.Commit(R"({"type":"UPDATE"})"));
  repo.Touch("F", "data/A", true);
  chain.push_back(repo.Commit(R"({"type":"UPDATE"})"));
  repo.Remove("G.varnel");
  chain.push_back(repo.Commit(R"({"type":"UPDATE"})"));
  repo.AddDoc(h);
  chain.push_back(repo.Commit(R"({"type":"UPDATE"})"));
  repo.Git("cp -r H.varnel Again.varnel");
  chain.push_back(repo.Commit(R"({"type":"UPDATE"})"));

  auto git = *store::OpenRepo(base::Context::Background(), repo.Path().string(), store::ImplG2G);
  testutil::TempDir dir;
  const std::string project = base::NewUUID();
  base::Error built = BuildAllForSHA(base::Context::Background(), git, *NewCache({Local(dir.path().string())}),
                                     project, chain.back(), nullptr);
  ASSERT_FALSE(built) << built.Message();
  CachePtr reader = *NewCache({Local(dir.path().string())});
  for (size_t i = 0; i < chain.size(); ++i) {
    SCOPED_TRACE("commit " + std::to_string(i));
    HistoryPtr history = *reader->Read(project, chain[i]);
    ASSERT_NE(history, nullptr);
    auto commit = git->GetCommit(chain[i]);
    std::vector<std::string> want, got;
    for (const auto& [key, o] : ObjectSet(base::Context::Background(), **commit, *(*commit)->Tree()->Entries("."))) {
      want.push_back(key);
    }
    for (const auto& [key, record] : history->Objects) got.push_back(key);
    EXPECT_EQ(got, want);
  }
}

// A build killed after some commits, before its one flush, leaves no file
// that a reader takes for a history; the next build makes every history, the
// same byte for byte as a build never interrupted, and sweeps what the
// killed one left.
TEST(Build, KilledBeforeItsFlushLeavesNoHistoryFile) {
  testutil::TempDir dir;
  const fs::path repo_dir = dir / "repo";
  const Generated made = Generate(repo_dir, 3, 40, false);
  const std::string project = base::NewUUID();
  const fs::path killed = dir / "Killed", whole = dir / "Whole";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    class KillAt final : public Stats {
     public:
      void Inc(std::string_view counter) override {
        if (counter == "commits-affected" && ++built_ == 25) _exit(0);  // as if killed
      }

     private:
      int built_ = 0;
    };
    auto repo = store::OpenRepo(base::Context::Background(), repo_dir.string(), store::ImplG2G);
    KillAt kill;
    if (repo) (void)BuildAll(base::Context::Background(), *repo, *NewCache({Local(killed.string())}), project, {}, &kill);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "killed at its 25th commit";
  const fs::path folder = killed / project / "object-history-v1";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".building"});
  CachePtr reader = *NewCache({Local(killed.string())});
  EXPECT_EQ(*reader->Read(project, made.head), nullptr);
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const auto& e : fs::directory_iterator(folder / ".building")) fs::last_write_time(e.path(), long_ago);

  auto repo = store::OpenRepo(base::Context::Background(), repo_dir.string(), store::ImplG2G);
  ASSERT_TRUE(repo.has_value());
  for (const fs::path& cache_dir : {killed, whole}) {
    Counters stats;
    ASSERT_FALSE(BuildAll(base::Context::Background(), *repo, *NewCache({Local(cache_dir.string())}), project, {},
                          &stats));
    EXPECT_EQ(stats.counts["commits-affected"], 40);
  }
  size_t same = 0;
  for (const auto& e : fs::directory_iterator(whole / project / "object-history-v1")) {
    EXPECT_EQ(testutil::ReadFileOrDie(folder / e.path().filename()), testutil::ReadFileOrDie(e.path()));
    ++same;
  }
  EXPECT_EQ(same, 40u);
  EXPECT_FALSE(fs::exists(folder / ".building")) << "the killed build's folder is swept";
}

TEST(Build, CachesAndTheirAbsence) {
  internal::DocRepo repo;
  const std::string project = base::NewUUID();
  repo.AddDoc(internal::Doc{"F", {{"P", {"A", "B"}}}, {"S"}, {}});
  const std::string c0 = repo.Commit(R"({"type":"PROJECT_CREATED"})");
  repo.Touch("F", "data/A", true);
  const std::string c1 = repo.Commit(R"({"type":"UPDATE"})");
  auto git = repo.Open();
  const base::Context bg = base::Context::Background();

  // A cache that keeps nothing: the last-seen map is not consulted, so what
  // has not changed since the chain's first commit goes missing later.
  auto nothing = std::make_shared<CountingCache>(NewNoopCache(), false);
  ASSERT_FALSE(BuildAllForSHA(bg, git, nothing, project, c1, nullptr));
  ASSERT_EQ(nothing->written.size(), 2u);
  EXPECT_EQ(nothing->written.at(c0)->Objects.size(), 5u);
  const HistoryPtr last = nothing->written.at(c1);
  EXPECT_TRUE(last->Complete);
  EXPECT_EQ(last->Objects.size(), 3u);
  for (const char* key : {"f:F", "f:F,ot:page,o:P", "f:F,ot:layer,o:A"}) EXPECT_TRUE(last->Objects.contains(key));
  EXPECT_FALSE(last->Objects.contains("f:F,ot:layer,o:B"));

  // With a local cache: stored, and read back as it is (not complete).
  testutil::TempDir dir;
  CachePtr local = *NewCache({Local(dir.path().string())});
  auto built = Build(bg, git, local, project, c1);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_TRUE((*built)->Complete);
  EXPECT_TRUE(fs::exists(dir.path() / project / "object-history-v1" / c1));
  auto read = Build(bg, git, *NewCache({Local(dir.path().string())}), project, c1);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE((*read)->Complete);
  EXPECT_EQ((*read)->Objects.size(), (*built)->Objects.size());

  // A commit without documents: a complete history without records, stored.
  internal::DocRepo bare;
  const std::string only = bare.Commit(R"({"type":"PROJECT_CREATED"})");
  auto none = Build(bg, bare.Open(), local, project, only);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE((*none)->Objects.empty());
  EXPECT_EQ(testutil::ReadFileOrDie(dir.path() / project / "object-history-v1" / only),
            "p:" + project + ",s:" + only + "\n");

  // The repository's failures come back as they are.
  EXPECT_TRUE(base::Is(BuildAll(bg, git, local, project, {"nope"}, nullptr), store::storeapi::ErrBranchNotFound));
  EXPECT_TRUE(
      base::Is(Build(bg, git, local, project, std::string(40, 'e')).error(), store::storeapi::ErrCommitNotFound));
}

}  // namespace
}  // namespace zub::objhistory
