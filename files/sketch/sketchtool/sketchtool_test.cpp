#include "files/sketch/sketchtool/sketchtool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/exe/command_runner.h"
#include "foundation/native/app_manager.h"
#include "testutil/sketch/app.h"
#include "testutil/testutil.h"

namespace files::sketch::sketchtool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";

// A Sketch bundle on VARNEL_APPLICATIONS_PATH and a temporary HOME.
class SketchtoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PluginPath depends on HOME, so this must come before any call to it. The variable belongs to
    // the whole process, so SetUp sets it anew for each test.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    testutil::WriteFileOrDie(sketch_file_, "not read by the stand-in");
  }

  std::vector<std::vector<std::string>> Calls() const { return sketch_.Calls(); }
  void Mark(std::string_view what, int run) const { sketch_.Mark(what, run); }
  ExportOptions Options() {
    ExportOptions o;
    o.SketchtoolPath = tool_.string();
    o.OnProgress = [this](size_t done, size_t total) { progress_.emplace_back(done, total); };
    return o;
  }

  // Order matters: sketch_ is built from dir_, and tool_, sketch_file_ and out_ are taken from
  // these two, so dir_ must come first and is destroyed last.
  testutil::TempDir dir_;
  testutil::sketch::StandInSketch sketch_{dir_.path()};
  fs::path tool_ = sketch_.Tool();
  fs::path sketch_file_ = dir_ / "doc.sketch";
  fs::path out_ = dir_ / "out/nested";
  std::vector<std::pair<size_t, size_t>> progress_;
  foundation::native::DefaultAppManager apps_;
};

// Each case sends a, b and a again. The repeat is left out of the argument but still counts as
// handled, hence one run and one progress report of 3 out of 3.
TEST_F(SketchtoolTest, ExportsWithTheToolsCommandLine) {
  // Builds the arguments expected before the "--items=" one, in the order Export adds them: the
  // varying options stand between the fixed flags and the output folder.
  const auto head = [&](std::vector<std::string> options) {
    std::vector<std::string> args = {"export", "layers", sketch_file_.string(), "--overwriting", "--use-id-for-name"};
    for (std::string& o : options) args.push_back(std::move(o));
    args.push_back("--output=" + out_.string());
    return args;
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> formats, scales, options;
  };
  const Case cases[] = {
      {"defaults", {}, {}, {}},
      {"formats and scales", {"png", "jpg"}, {"1", "2"}, {"--formats=png, jpg", "--scales=1, 2"}},
      {"formats only", {"svg"}, {}, {"--formats=svg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "out");
    sketch_.ClearCalls();
    progress_.clear();
    ExportOptions options = Options();
    options.Formats = c.formats;
    options.Scales = c.scales;
    ASSERT_FALSE(Export({}, sketch_file_, out_, {"a", "b", "a"}, options));
    std::vector<std::string> want = head(c.options);
    want.push_back("--items=\",a,b,\"");
    ASSERT_EQ(Calls(), std::vector<std::vector<std::string>>{want});
    EXPECT_EQ(progress_, (std::vector<std::pair<size_t, size_t>>{{3, 3}}));
    EXPECT_TRUE(fs::exists(out_ / "a.png") && fs::exists(out_ / "b.png"));
  }

  // Removes the record of the last case's run, so that an empty Calls() shows that an export
  // without ids starts no tool.
  fs::remove(tool_.parent_path() / "calls.1");
  EXPECT_FALSE(Export({}, sketch_file_, out_, {}, Options()));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SketchtoolTest, BatchesStayWithinTheBudgetAndLoseNoId) {
  const size_t budget = CommandLineBudget();
  ASSERT_GE(budget, 4096u * 32);
  std::vector<std::string> ids;
  // Each id has 36 characters and takes 37 with its comma. With 4096-byte pages the budget is
  // 131072, so a batch holds 3542 ids (9 + 3542 * 37 = 131063) and the 8000 distinct ids need
  // three runs.
  for (int i = 0; i < 8000; ++i) {
    std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    ids.push_back(id);
    // Adds eight repeats, at i = 7, 1007 and so on up to 7007, so ids holds 8008 entries.
    if (i % 1000 == 7) ids.push_back(ids[static_cast<size_t>(i / 2)]);  // repeats are sent once
  }
  ASSERT_FALSE(Export({}, sketch_file_, out_, ids, Options()));

  const std::vector<std::vector<std::string>> calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  std::vector<std::string> sent;
  for (size_t c = 0; c < calls.size(); ++c) {
    const std::string& items = calls[c].back();
    ASSERT_TRUE(items.starts_with("--items=\",") && items.ends_with(",\"")) << items.substr(0, 40);
    const std::string list = items.substr(10, items.size() - 12);
    std::vector<std::string> batch;
    // After the last id find gives npos, which min turns into the list's length; start then passes
    // the end and the loop stops. For "a,b" the ids are cut at 0 to 1 and 2 to 3.
    for (size_t start = 0; start <= list.size();) {
      const size_t end = std::min(list.find(',', start), list.size());
      batch.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    const size_t open_length = items.size() - 2;  // before the closing comma and quote
    EXPECT_LT(open_length, budget);
    // The next id would not have fitted.
    if (c + 1 < calls.size()) {
      const std::string next = calls[c + 1].back().substr(10, calls[c + 1].back().find(',', 10) - 10);
      EXPECT_GE(open_length + 1 + next.size(), budget);
    }
    sent.insert(sent.end(), batch.begin(), batch.end());
  }
  std::vector<std::string> unique;
  for (const std::string& id : ids) {
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  }
  EXPECT_EQ(sent, unique);
  ASSERT_EQ(progress_.size(), calls.size());
  EXPECT_EQ(progress_.back(), std::make_pair(ids.size(), ids.size()));
  // Strictly rising counts mean that each batch handled at least one id.
  for (size_t i = 1; i < progress_.size(); ++i) EXPECT_LT(progress_[i - 1].first, progress_[i].first);
}

// An id that alone reaches the budget cannot stall the batches: it goes in a
// batch of its own, which the system refuses to start (one argument may not
// be that long), and the export ends there.
TEST_F(SketchtoolTest, AnIdTooLongForTheBudgetGoesAlone) {
  const std::string oversized(CommandLineBudget(), 'x');
  base::Error err = Export({}, sketch_file_, out_, {"a", oversized, "b"}, Options());
  const CommandError* failure = base::As<CommandError>(err);
  ASSERT_NE(failure, nullptr) << err.Message();
  EXPECT_TRUE(failure->command.ends_with(" --items=\"," + oversized + ",\""));
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].back(), "--items=\",a,\"");
  EXPECT_EQ(progress_, (std::vector<std::pair<size_t, size_t>>{{1, 3}}));
}

TEST_F(SketchtoolTest, AFailingBatchEndsTheExportWithItsCommand) {
  std::vector<std::string> ids;
  // Ids of 36 characters again: 5000 of them take 185000 characters with their commas, more than
  // one batch of 131072 holds, so there is a second run to fail.
  for (int i = 0; i < 5000; ++i) ids.push_back("layer-" + std::to_string(1000000000000 + i) + "-0123456789abcdef");
  Mark("fail", 2);
  base::Error err = Export({}, sketch_file_, out_, ids, Options());
  ASSERT_TRUE(err);
  const CommandError* failure = base::As<CommandError>(err);
  ASSERT_NE(failure, nullptr);
  const std::vector<std::vector<std::string>> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::string command = tool_.string();
  for (const std::string& a : calls[1]) command += " " + a;
  EXPECT_EQ(failure->command, command);
  EXPECT_EQ(failure->err.Message(), "exit status 1");
  EXPECT_EQ(err.Message(), "sketchtool command " + command + " failed with error exit status 1");
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0].second, ids.size());
}

TEST_F(SketchtoolTest, AHungToolEndsWithItsContext) {
  Mark("hang", 1);
  auto [ctx, cancel] = base::WithCancel({});
  // Cancels only once the first run has left its record, so that the context ends while the tool
  // is running and not before it starts.
  std::thread canceller([&, cancel = cancel] {
    while (!fs::exists(tool_.parent_path() / "calls.1")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  base::Error err = Export(ctx, sketch_file_, out_, {"a"}, Options());
  // Joined before the assertion, which may return from the test: destroying a thread that is still
  // joinable ends the program.
  canceller.join();
  ASSERT_NE(base::As<CommandError>(err), nullptr) << err.Message();
  EXPECT_TRUE(progress_.empty());
}

TEST_F(SketchtoolTest, RefusesMissingInput) {
  EXPECT_EQ(Export({}, "", out_, {"a"}, Options()).Message(), "no sketch file path provided");
  EXPECT_EQ(Export({}, dir_ / "missing.sketch", out_, {"a"}, Options()).Message(), "sketch file does not exist");
  testutil::WriteFileOrDie(dir_ / "file", "");
  EXPECT_TRUE(Export({}, sketch_file_, dir_ / "file/out", {"a"}, Options()));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SketchtoolTest, StartsThePluginThroughTheTool) {
  foundation::exe::DefaultCommandRunner runner;
  ASSERT_FALSE(StartPlugin({}, kSketch, apps_, runner));
  EXPECT_EQ(Calls(), (std::vector<std::vector<std::string>>{
                         {"run", (dir_ / "home/Library/Application Support/com.bohemiancoding.sketch3/Plugins/"
                                         "Varnel.sketchplugin").string(),
                          "start"}}));
  // The first run was the successful start above, so the mark hits the next one. The error text is
  // "boom" here and "exit status 1" in the export test, as StartPlugin uses RunWithContext and
  // Export uses ExecWithContext.
  Mark("fail", 2);
  EXPECT_EQ(StartPlugin({}, kSketch, apps_, runner).Message(), "Could not run sketchtool command: boom");
  EXPECT_EQ(StartPlugin({}, "com.example.none", apps_, runner).Message(),
            "Could not get sketchtool path: sketch installation not found");
  base::Result<fs::path> path = GetPath(kSketch, apps_);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, tool_);
}

// An app manager that knows an application but not its folder.
class PathlessApps : public foundation::native::AppManager {
 public:
  void Hide(std::string_view) override {}
  // Has no "path" entry, so GetPath passes the installed check and then fails on the lookup.
  std::map<std::string, std::string> Info(std::string_view) override { return {{"name", "Sketch"}, {"id", "x"}}; }
  bool IsInstalled(std::string_view) override { return true; }
  bool IsRunning(std::string_view, std::chrono::seconds) override { return false; }
  bool Open(std::string_view, bool) override { return false; }
  bool OpenAndWait(std::string_view, bool, std::chrono::seconds) override { return false; }
  bool Quit(std::string_view) override { return false; }
  bool QuitAndWait(std::string_view, std::chrono::seconds) override { return false; }
};

TEST(SketchtoolPath, NeedsTheApplicationsFolder) {
  PathlessApps apps;
  EXPECT_EQ(GetPath(kSketch, apps).error().Message(), "sketch installation not found");
}

TEST(SketchtoolPath, AnEmptyHomeFallsBackToTheUsersFolder) {
  setenv("HOME", "", 1);
  base::Result<fs::path> path = PluginPath();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_TRUE(path->string().ends_with("/Library/Application Support/com.bohemiancoding.sketch3/Plugins/Varnel.sketchplugin"));
  // An empty HOME joined as it stands would give a relative path.
  EXPECT_TRUE(path->is_absolute());
}

}  // namespace
}  // namespace files::sketch::sketchtool
