// The cache family run as the real program; `find` listings of the store
// before and after are the oracle of what went.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/child_cli_test.h"

namespace cli::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ChildCliTest;
using testing::ChildRun;
using testing::Object;

// Both folders get the same edits, so a clear that reaches only one of them fails the comparison.
const std::vector<std::string> kBundles = {"com.bohemiancoding.sketch3", "com.bohemiancoding.sketch3.beta"};

class CacheCommandsTest : public ChildCliTest {
 protected:
  void SetUp() override {
    ChildCliTest::SetUp();
    project_ = NewProject();
    // Two stored files on master.
    Sh("echo a > F1.varnel && echo b > F2.varnel && echo c > .hidden.varnel && git add -A && git commit -qm files",
       RepoDir(project_));
    MakeCaches();
  }

  // The caches of the project, of another project and a file outside them.
  void MakeCaches() {
    // Removing the old trees first makes this repeatable: a test can call it again after a command
    // and get the same set of files back.
    for (const char* top : {"DerivedData", "Documents", "outside"}) fs::remove_all(store_dir_ / top);
    for (const std::string& file : std::vector<std::string>{
             "DerivedData/" + project_ + "/previews/ab/cdef/1.png",
             "DerivedData/" + project_ + "/previews/_wip/w.png",
             "DerivedData/" + project_ + "/changesets/c1",
             "DerivedData/" + project_ + "/files-v2/k",
             "DerivedData/other/previews/x.png",
             "outside/keep",
         }) {
      Put(file);
    }
    for (const std::string& bundle : kBundles) {
      const std::string edits = "Documents/" + bundle + "/Edits/";
      // F3 is not committed in the project, so clearing the project must leave its edits. Only F1
      // has edits for b2, and .fileCache/other belongs to another project.
      for (const std::string& file : std::vector<std::string>{".fileCache/" + project_ + "/f", ".fileCache/other/f", "F1/master/a.sketch",
                                      "F1/b2/a.sketch", "F2/master/a.sketch", "F3/master/a.sketch"}) {
        Put(edits + file);
      }
    }
  }

  void Put(const fs::path& rel) { testutil::WriteFileOrDie(store_dir_ / rel, "x"); }

  // Every file under the store but the repositories and tmp, relative.
  std::set<std::string> Files() {
    // sed strips the leading "./" so that the entries match the relative prefixes used in the
    // tests. Only regular files are listed, so an emptied folder left behind does not show here.
    std::set<std::string> out;
    for (const std::string& line : testutil::Lines(testutil::MustRun(
             "find . -type f -not -path './repos/*' -not -path './tmp/*' | sed 's|^\\./||'", store_dir_))) {
      out.insert(line);
    }
    return out;
  }

  // The files of `before` under none of the prefixes.
  static std::set<std::string> Without(const std::set<std::string>& before, const std::vector<std::string>& prefixes) {
    // Plain text prefixes: they need their closing slash, as "F1" would also match a folder named
    // "F10".
    std::set<std::string> out;
    for (const std::string& f : before) {
      if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return f.starts_with(p); })) {
        out.insert(f);
      }
    }
    return out;
  }

  // Gives one path per bundle, so "F1/" becomes two prefixes, each below that bundle's Edits
  // folder.
  static std::vector<std::string> InBothBundles(const std::vector<std::string>& rels) {
    std::vector<std::string> out;
    for (const std::string& bundle : kBundles) {
      for (const std::string& rel : rels) out.push_back("Documents/" + bundle + "/Edits/" + rel);
    }
    return out;
  }

  std::string project_;
};

TEST_F(CacheCommandsTest, ClearProjectAndBranchEditsRemoveExactlyTheirFolders) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> removed;  // prefixes of what goes
  };
  // files-v2 is not in this list, so clear-project is expected to keep that folder.
  const std::vector<std::string> project_caches = {"DerivedData/" + project_ + "/previews/",
                                                   "DerivedData/" + project_ + "/changesets/"};
  std::vector<std::string> whole_project = project_caches;
  for (const std::string& p : InBothBundles({".fileCache/" + project_ + "/", "F1/", "F2/"})) whole_project.push_back(p);
  // The last case names F3, which has no edits for b2: a file without a folder is no error and
  // removes nothing. The "-f *" case also puts the option before the positional arguments.
  const Case kCases[] = {
      {"clear-project", {"cache", "clear-project", project_}, whole_project},
      {"branch edits of every file", {"cache", "clear-branch-edits", project_, "master"},
       InBothBundles({"F1/master/", "F2/master/"})},
      {"-f * as none", {"cache", "clear-branch-edits", "-f", "*", project_, "master"},
       InBothBundles({"F1/master/", "F2/master/"})},
      {"-f A,B only those", {"cache", "clear-branch-edits", project_, "b2", "-f", "F1,F3"},
       InBothBundles({"F1/b2/", "F3/b2/"})},
  };
  const std::set<std::string> before = Files();
  // Four files of the project, one of the other project, one outside and six in each of two
  // bundles make 18. The count keeps an empty listing from passing every comparison below.
  ASSERT_EQ(before.size(), 18u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildRun r = Cli(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"success\":true}");
    EXPECT_EQ(Files(), Without(before, c.removed));
    // The next case is compared with the same listing, so what this one removed has to be put
    // back.
    MakeCaches();
  }
}

TEST_F(CacheCommandsTest, UnsafeIdsAreRefusedAndNothingGoes) {
  // The upward steps sit in the project, branch and file id in turn, and several lead to the
  // fixture's own outside folder. From Documents, a bundle, Edits and F1, four steps up reach the
  // store, so "../../../../outside" would name the folder that holds "keep".
  const std::vector<std::vector<std::string>> kCalls = {
      {"cache", "clear-project", "../outside"},
      {"cache", "clear-branch-edits", project_, "../../../../outside", "-f", "F1"},
      {"cache", "clear-branch-edits", project_, "master", "-f", "../../../outside"},
      {"cache", "clear-uncommitted-previews", "../x"},
      {"cache", "clear-uncommitted-previews", ".."},
  };
  const std::set<std::string> before = Files();
  for (const auto& call : kCalls) {
    SCOPED_TRACE(call[1] + " " + call[2]);
    ChildRun r = Cli(call);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Object(r.err)["code"].AsText(), "exception") << r.err;
    // The listing includes outside/keep, so a removal beyond the cache folders would show as well.
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(CacheCommandsTest, UncommittedAndBranchPreviews) {
  ChildRun wip = Cli({"cache", "clear-uncommitted-previews", project_});
  ASSERT_EQ(wip.status, 0) << wip.err;
  EXPECT_FALSE(fs::exists(store_dir_ / "DerivedData" / project_ / "previews/_wip"));
  EXPECT_TRUE(fs::exists(store_dir_ / "DerivedData" / project_ / "previews/ab/cdef/1.png"));
  ChildRun none = Cli({"cache", "clear-uncommitted-previews", "no-previews-here"});
  EXPECT_EQ(none.status, 0) << none.err;

  // Previews of both commits of master; another commit's previews share the
  // first one's two-character folder.
  std::vector<std::string> shas = testutil::Lines(Sh("git rev-list master", RepoDir(project_)));
  // One commit was there when the project was made and one was added by SetUp. rev-list prints the
  // newest first, so shas[0] is the commit with the two files.
  ASSERT_EQ(shas.size(), 2u);
  const fs::path previews = store_dir_ / "DerivedData" / project_ / "previews";
  // A preview's folder is the sha split after two characters: "12ab..." is stored under
  // "12/ab...". Put wants a path relative to the store.
  for (const std::string& sha : shas) Put(fs::relative(previews / sha.substr(0, 2) / sha.substr(2) / "p.png", store_dir_));
  const fs::path neighbour = previews / shas[0].substr(0, 2) / "not-on-this-branch" / "p.png";
  Put(fs::relative(neighbour, store_dir_));
  ChildRun cleared = Cli({"cache", "clear-branch-previews", project_, "master"});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "{\"success\":true}");
  EXPECT_TRUE(fs::exists(neighbour));
  EXPECT_FALSE(fs::exists(previews / shas[0].substr(0, 2) / shas[0].substr(2)));
  // Its emptied folder goes too, unless it holds other previews (the first
  // commit's neighbour, or the uncommitted fixture's "ab").
  if (shas[1].substr(0, 2) != shas[0].substr(0, 2) && shas[1].substr(0, 2) != "ab") {
    EXPECT_FALSE(fs::exists(previews / shas[1].substr(0, 2)));
  }
  // Checked even when the condition above skips the parent folder, since the commit's own folder
  // must go in either case.
  EXPECT_FALSE(fs::exists(previews / shas[1].substr(0, 2) / shas[1].substr(2)));
  EXPECT_TRUE(fs::exists(previews / "ab/cdef/1.png"));

  struct Unknown {
    std::vector<std::string> args;
    std::string field;
  };
  // A new UUID has the form of a project id but names no project. Both calls must end with 2 and a
  // not_found line that says which argument was wrong.
  for (const Unknown& u : {Unknown{{"cache", "clear-branch-previews", base::NewUUID(), "master"}, "project"},
                           Unknown{{"cache", "clear-branch-previews", project_, "nosuch"}, "branch"}}) {
    SCOPED_TRACE(u.field);
    ChildRun r = Cli(u.args);
    EXPECT_EQ(r.status, 2);
    base::json::Map line = Object(r.err);
    EXPECT_EQ(line["code"].AsText(), "not_found") << r.err;
    EXPECT_EQ(line["field"].AsText(), u.field) << r.err;
  }
}

TEST_F(CacheCommandsTest, GarbageCollectTrimsOldestPreviewsThenOldTmpEntries) {
  // Drops the fixture's previews, so that the sizes below are all there is to count.
  fs::remove_all(store_dir_ / "DerivedData");
  const std::string p = "DerivedData/" + project_ + "/previews/";
  struct Preview {
    std::string rel;
    int kib;
    std::string age;
  };
  // The two entries of 4096 KiB are the oldest and largest, so they would be the first to go if
  // _wip or a .json file counted. The other project's 300 KiB matter: without them 900 KiB would
  // fit into 1 MiB and nothing would be trimmed.
  const Preview kPreviews[] = {
      {p + "aa/1/oldest.png", 600, "5 days ago"},
      {p + "bb/2/older.png", 300, "4 days ago"},
      {"DerivedData/other/previews/cc/3/newer.png", 300, "3 days ago"},
      {p + "_wip/ignored.png", 4096, "9 days ago"},
      {p + "aa/1/not-a-preview.json", 4096, "9 days ago"},
  };
  for (const Preview& pv : kPreviews) {
    testutil::WriteFileOrDie(store_dir_ / pv.rel, std::string(pv.kib * 1024, 'p'));
    // The age is set after writing, because writing sets the modification time to now.
    Sh("touch -d '" + pv.age + "' '" + pv.rel + "'", store_dir_);
  }
  // The file in old-dir is made before the folder is aged, as adding an entry renews a folder's
  // time. The file itself stays new, so the folder is judged by its own time. 25 and 23 hours lie
  // on either side of the 24-hour limit.
  Sh("mkdir -p tmp/old-dir && touch tmp/old-dir/x tmp/old tmp/new && touch -d '25 hours ago' tmp/old tmp/old-dir "
     "&& touch -d '23 hours ago' tmp/new",
     store_dir_);
  const auto listing = [&](const std::string& under) {
    return Sh("find " + under + " -mindepth 1 | sort", store_dir_);
  };
  const std::string previews_before = listing("DerivedData");

  // The default limit of 1024 MiB keeps every preview.
  ChildRun kept = Cli({"cache", "garbage-collect"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(listing("DerivedData"), previews_before);
  EXPECT_EQ(listing("tmp"), "tmp/new\n");

  // 1 MiB: 1200 KiB of previews count; the oldest goes, then 600 KiB remain.
  ChildRun trimmed = Cli({"cache", "garbage-collect", "--max-preview-size", "1"});
  ASSERT_EQ(trimmed.status, 0) << trimmed.err;
  EXPECT_EQ(trimmed.out, "{\"success\":true}");
  std::string expected;
  for (const std::string& line : testutil::Lines(previews_before)) {
    // Only the file's line is left out: its folder still holds not-a-preview.json and so stays in
    // the listing.
    if (!line.ends_with("oldest.png")) expected += line + "\n";
  }
  EXPECT_EQ(listing("DerivedData"), expected);
}

// A project that went without its derived data (a removal by an older
// version, a folder deleted by hand) leaves it to the upkeep.
TEST_F(CacheCommandsTest, GarbageCollectDropsTheDerivedDataOfNoProject) {
  // It looks like a project id, but no project in the store has it.
  const std::string gone = base::NewUUID();
  for (const std::string& rel : {"DerivedData/" + gone + "/commits/k", "DerivedData/" + gone + "/previews/ab/c/1.png"}) {
    Put(rel);
  }
  const std::set<std::string> before = Files();
  ChildRun run = Cli({"cache", "garbage-collect"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Files(), Without(before, {"DerivedData/" + gone + "/"}));
  // Files lists regular files only, so an empty folder left behind has to be looked for
  // separately.
  EXPECT_FALSE(fs::exists(store_dir_ / "DerivedData" / gone));
  EXPECT_TRUE(fs::exists(store_dir_ / "DerivedData" / project_ / "files-v2/k"));
  EXPECT_TRUE(fs::exists(store_dir_ / "DerivedData/other/previews/x.png")) << "not a project id";
}

}  // namespace
}  // namespace cli::cmd
