// The layers commands, run as the real program on a stored corpus document.
#include <gtest/gtest.h>

#include "varnel-cli/cmd/internal/files_fixture_test.h"

namespace cli::cmd::filestest {
namespace {

// The helpers run the real program or git on the fixture's project, and `head_` is the commit that
// the expectations are measured against.
class LayersCommandsTest : public FilesCommandsTest {
 protected:
  // The ids of the file's layers as `layers list` gives them.
  std::vector<std::string> Listed(const std::vector<std::string>& extra = {}) {
    // By its SHA, whichever branch is out.
    std::vector<std::string> args = {"layers",    "list",   "--project-id", project_id_,
                                     "--file-id", file_id_, "--sha",        head_};
    // Extra flags go last, after the ones that select project, file and commit.
    args.insert(args.end(), extra.begin(), extra.end());
    CliRun run = Cli(args);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. A failed run is
    // reported here, so the empty list it leads to is not mistaken for a real answer.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> ids;
    base::json::Map data = Object(run.out);
    const base::json::Value* layers = data.Find("layers");
    if (layers == nullptr || !layers->IsList()) return ids;
    for (const base::json::Value& l : layers->AsList()) ids.push_back(l.AsMap().Find("id")->AsText());
    return ids;
  }
  // Git() drops a single line end; this drops any that remain at the end, so the result can be
  // compared or used as a path.
  std::string Trimmed(const std::string& command) {
    std::string out = Git(command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Repeats by hand the folder and key that layersInspect uses. A change to kLayerDataCacheKind or
  // to the key's layout has to be made here as well.
  fs::path Entry(const std::string& layer) const {
    return store_dir_ / "DerivedData" / project_id_ / "layerdata-v35" / (head_ + "-" + file_id_ + "-" + layer);
  }
  // Passes neither a branch nor a SHA, so "latest" applies unless the caller adds `--sha`.
  CliRun Inspect(const std::string& layer, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"layers", "inspect", layer, "--project-id", project_id_, "--file-id", file_id_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Cli(args);
  }
};

TEST_F(LayersCommandsTest, ListPagesAndFilters) {
  const std::vector<std::string> all = Listed();
  // Four layers are needed for the next check to show the limit at work: offset 1 with limit 2
  // gives indexes 1 and 2 and leaves out index 3. With three layers, the offset alone would give
  // the same list.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(Listed({"--limit", "2", "--offset", "1"}), std::vector<std::string>(all.begin() + 1, all.begin() + 3));
  EXPECT_EQ(Listed({"--offset", "1"}), std::vector<std::string>(all.begin() + 1, all.end()));
  // The document uses no library.
  EXPECT_EQ(Listed({"--from-libraries", "exclude"}), all);
  // Listed also expects status 0, so an empty result counts as a success here and not as an error.
  EXPECT_TRUE(Listed({"--from-libraries", "only"}).empty());

  struct Case {
    std::vector<std::string> args;
    std::string field;
  };
  const Case kCases[] = {
      {{"--from-libraries", "some"}, "from-libraries"},
      {{"--limit", "-1"}, "limit"},
      {{"--offset", "-2"}, "offset"},
  };
  // Each bad value must end with status 2 and a JSON error on standard error that names the flag
  // without its dashes.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    std::vector<std::string> args = {"layers",    "list",   "--project-id", project_id_,
                                     "--file-id", file_id_, "--sha",        head_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun run = Cli(args);
    EXPECT_EQ(run.status, 2);
    base::json::Map err = Object(run.err);
    EXPECT_EQ(err.Find("code")->AsText(), "validation_error") << run.err;
    EXPECT_EQ(err.Find("field")->AsText(), c.field) << run.err;
  }
}

TEST_F(LayersCommandsTest, InspectIsCachedByTheResolvedCommit) {
  // `at` throws on an empty list, so the test fails here instead of reading past the end.
  const std::string layer = Listed().at(0);
  // "main" is read as master.
  CliRun first = Inspect(layer, {"--branch-id", "main"});
  ASSERT_EQ(first.status, 0) << first.err;
  base::json::Map data = Object(first.out);
  EXPECT_EQ(data.Find("layerId")->AsText(), layer);
  EXPECT_EQ(data.Find("sha")->AsText(), head_);
  // Written under the 40-digit SHA that "latest" resolved to, compact.
  ASSERT_TRUE(fs::exists(Entry(layer)));
  // Kept so that the entry can be compared byte for byte after it has been spoiled and written
  // again.
  const std::string stored = testutil::ReadFileOrDie(Entry(layer));
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  // Python compares the two as values, and equality of its dicts ignores key order. The first five
  // keys are therefore listed separately, in the order in which they stand in the entry.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); "
                              "b=json.loads(sys.argv[2]); print(a==b, list(a)[:5])' " +
                                  Quoted(Entry(layer).string()) + " " + Quoted(first.out),
                              tmp_.path()),
            "True ['projectId', 'branchId', 'fileId', 'sha', 'layerId']\n");

  // The second answer is the entry's, and matches the first.
  CliRun second = Inspect(layer, {"--branch-id", "master", "--sha", head_});
  ASSERT_EQ(second.status, 0) << second.err;
  // The first run said "main" and "latest", the second "master" and the full SHA; both lead to the
  // same entry.
  EXPECT_EQ(second.out, first.out);
  // A planted object that no computation would yield: seeing it printed proves that the answer was
  // read from disk.
  testutil::WriteFileOrDie(Entry(layer), R"({"layerId":"from the cache"})");
  CliRun cached = Inspect(layer, {"--branch-id", "master"});
  EXPECT_EQ(cached.out, "{\"layerId\":\"from the cache\"}\n");

  // What is not an object is computed again and replaced.
  for (const char* bad : {"not json", "[1,2]"}) {
    SCOPED_TRACE(bad);
    // The two values take different ways out of ReadInspectEntry: the first fails to decode, the
    // second decodes but is a list.
    testutil::WriteFileOrDie(Entry(layer), bad);
    CliRun again = Inspect(layer, {"--branch-id", "master"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(testutil::ReadFileOrDie(Entry(layer)), stored);
  }

  // Without an entry the operation asks for a branch.
  fs::remove(Entry(layer));
  CliRun no_branch = Inspect(layer, {"--sha", head_});
  EXPECT_EQ(no_branch.status, 2);
  EXPECT_EQ(Object(no_branch.err).Find("field")->AsText(), "branch-id") << no_branch.err;
  // A layer id that would lead out of the entries' folder names no entry.
  CliRun outside = Inspect("../../escape", {"--branch-id", "master"});
  EXPECT_NE(outside.status, 0);
  EXPECT_EQ(outside.out, "");
  EXPECT_FALSE(fs::exists(store_dir_ / "DerivedData" / (head_ + "-" + file_id_ + "-..")));
  EXPECT_FALSE(fs::exists(store_dir_ / "escape"));
  // The argument count is refused first, so the missing project and file flags do not matter.
  CliRun two = Cli({"layers", "inspect", layer, layer});
  EXPECT_EQ(Object(two.err).Find("code")->AsText(), "args") << two.err;
}

TEST_F(LayersCommandsTest, InfoMetaAndLatestCommit) {
  const std::vector<std::string> layers = Listed();
  ASSERT_GE(layers.size(), 2u);
  CliRun info = Cli({"layers", "info", layers[0], "--project-id", project_id_, "--file-id", file_id_, "--sha", head_});
  ASSERT_EQ(info.status, 0) << info.err;
  CliRun meta = Cli({"layers", "meta", layers[0], "--project-id", project_id_, "--file-id", file_id_, "--sha", head_});
  // Equal output shows that the alias reaches the same handler with the same flags.
  EXPECT_EQ(meta.out, info.out);
  base::json::Map data = Object(info.out);
  EXPECT_EQ(data.Find("layer")->AsMap().Find("id")->AsText(), layers[0]);
  EXPECT_EQ(data.Find("file")->AsMap().Find("id")->AsText(), file_id_);
  EXPECT_TRUE(data.Find("page")->IsMap());

  // A second commit renames the first layer in its stored JSON.
  const std::string path =
      Trimmed("git ls-tree -r --name-only HEAD -- " + file_id_ + ".varnel/ | grep " + layers[0] + " | head -1");
  // An empty path would leave the script below with no file to open.
  ASSERT_FALSE(path.empty());
  // `-a` stages the change to the tracked file. `head_` goes on naming the commit before this one.
  Git("/usr/bin/python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); d[\"name\"]=\"Renamed\"; "
      "json.dump(d, open(p, \"w\"))' " +
      Quoted(path) + " && git commit -qam 'rename a layer'");
  const std::string renamed_at = Trimmed("git rev-parse HEAD");

  struct Case {
    std::string layer, branch, want;
  };
  // Only the first layer's file changed, so the second must still answer with `head_`. Returning
  // the branch head for every layer would fail the second case.
  const Case kCases[] = {
      {layers[0], "master", renamed_at},
      {layers[1], "master", head_},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.layer);
    CliRun run = Cli({"layers", "latest-commit", c.layer, "--project-id", project_id_, "--file-id", file_id_,
                      "--branch-id", c.branch});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Object(run.out).Find("commit")->AsMap().Find("sha")->AsText(), c.want);
    // Asks git for the last commit that touched the layer's own file, so the expected SHA is
    // confirmed independently of the program.
    EXPECT_EQ(c.want,
              Trimmed("git log -1 --format=%H -- " + Quoted(Trimmed("git ls-tree -r --name-only HEAD -- " + file_id_ +
                                                                    ".varnel/ | grep " + c.layer + " | head -1"))));
  }
  // Here "main" names a branch of its own, which the project lacks.
  CliRun main = Cli({"layers", "latest-commit", layers[0], "--project-id", project_id_, "--file-id", file_id_,
                     "--branch-id", "main", "--skip-network-read-ops"});
  // With network reads skipped, the lookup of the branch stays local, and the command must fail
  // without printing an answer.
  EXPECT_NE(main.status, 0);
  EXPECT_EQ(main.out, "");
}

}  // namespace
}  // namespace cli::cmd::filestest
