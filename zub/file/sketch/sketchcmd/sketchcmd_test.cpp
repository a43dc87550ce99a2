#include "zub/file/sketch/sketchcmd/sketchcmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/native/app_manager.h"
#include "plugin/client/client.h"
#include "plugin/client/transport/unix_socket.h"
#include "testutil/sketch/app.h"
#include "zub/file/sketch/internal/fixture_test.h"

namespace zub::file::sketch::sketchcmd {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";
const base::Context kBg;

// A page with an artboard and a local symbol, and two foreign symbols of
// widths 100 and 50.
internal::Entries Doc() {
  // Builds the data and meta entries of one foreign symbol. Its frame starts at x 7, a value the
  // layout never yields here, so the positions 0 and 400 expected later show that the frame was
  // rewritten.
  const auto foreign = [](const std::string& id, int width) {
    return std::pair{R"({"_class":"symbolMaster","symbolID":")" + id + R"(","do_objectID":")" + id +
                         R"(-master","name":")" + id + R"(","frame":{"_class":"rect","x":7,"y":0,"width":)" +
                         std::to_string(width) + R"(,"height":10},"layers":[]})",
                     R"({"id":")" + id + R"(","meta":{"foreignSymbol":{"libraryId":"L","originalSymbolId":"O)" + id +
                         R"("}},"name":")" + id + R"(","type":"symbol","version":2})"};
  };
  // The manifest lists just A and S. The foreign symbols added below appear in no page and are
  // marked as foreign by their meta entry alone.
  internal::Entries entries = {
      {"info", R"({"name":"d","applicationDocumentVersion":116,"applicationVersion":"70","id":"D","type":"sketch","version":2})"},
      {"manifest", R"({"colorSpace":0,"libraries":[],"pages":[{"id":"P","layers":[{"id":"A"},{"id":"S"}]}],)"
                   R"("shared":{"colors":[],"gradients":[],"images":[],"layer-styles":[],"text-styles":[]},"symbols":[]})"},
      {"data/P/data", R"({"_class":"page","do_objectID":"P","name":"Page","layers":[]})"},
      {"data/P/meta", R"({"id":"P","meta":{},"name":"Page","type":"page","version":2})"},
      {"data/A/data", R"({"_class":"artboard","do_objectID":"A","name":"Board","frame":{"_class":"rect","x":0,"y":0,"width":5,"height":5},"layers":[]})"},
      {"data/A/meta", R"({"id":"A","meta":{},"name":"Board","type":"artboard","version":2})"},
      {"data/S/data", R"({"_class":"symbolMaster","symbolID":"S","do_objectID":"S-master","name":"Sym","frame":{"_class":"rect","x":50,"y":0,"width":20,"height":20},"layers":[]})"},
      {"data/S/meta", R"({"id":"S","meta":{},"name":"Sym","type":"symbol","version":2})"},
  };
  for (const auto& [id, width] : {std::pair{"F1", 100}, {"F2", 50}}) {
    auto [data, meta] = foreign(id, width);
    entries["data/" + std::string(id) + "/data"] = data;
    entries["data/" + std::string(id) + "/meta"] = meta;
  }
  return entries;
}

class PreviewsTest : public internal::StoredDocTest {
 protected:
  base::Error Generate(const std::vector<std::string>& ids, const std::string& scale) {
    // Cleared on every run, so `placed_` holds the callbacks of the latest call, in order.
    placed_.clear();
    return SketchtoolGeneratePreviews(
        kBg, ids, scale, nullptr, [this](const std::string& id, const base::Error&) { placed_.push_back(id); }, doc_,
        (out_ / "%s.png").string(), kSketch, apps_);
  }

  testutil::sketch::StandInSketch sketch_{tmp_.path()};
  foundation::native::DefaultAppManager apps_;
  std::string doc_ = FolderDoc("D", Doc());
  // The fixture doesn't create this nested folder, so a preview arriving here shows that missing
  // parents were made.
  fs::path out_ = tmp_ / "previews/nested";
  std::vector<std::string> placed_;
};

TEST_F(PreviewsTest, RendersLayersAndSymbolsThroughTheTool) {
  sketch_.Keep();
  // The two scales cover both file name forms, "@2x.png" and plain ".png".
  for (const std::string scale : {"2", "1"}) {
    SCOPED_TRACE(scale);
    sketch_.ClearCalls();
    fs::remove_all(out_);
    ASSERT_FALSE(Generate({"A", "S", "F1", "F2"}, scale));
    EXPECT_EQ(placed_, (std::vector<std::string>{"A", "S", "F1", "F2"}));
    for (const char* id : {"A", "S", "F1", "F2"}) EXPECT_TRUE(fs::exists(out_ / (std::string(id) + ".png"))) << id;
    const auto calls = sketch_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string>& args = calls[0];
    // The nine arguments are the two command words, the archive at index 2, four flags, the output
    // folder at 7 and the items at 8.
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2), (std::vector<std::string>{"export", "layers"}));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.begin() + 7),
              (std::vector<std::string>{"--overwriting", "--use-id-for-name", "--formats=png", "--scales=" + scale}));
    EXPECT_TRUE(args[7].starts_with("--output=" + fs::temp_directory_path().string() + "/gen-previews-")) << args[7];
    // The 9 characters cut off are "--output=", which leaves the bare path.
    EXPECT_FALSE(fs::exists(args[7].substr(9))) << "the temporary folder is removed";
    EXPECT_FALSE(fs::exists(args[2])) << "the temporary archive is removed";
    EXPECT_TRUE(args[8].starts_with("--items=\",A,")) << args[8];
    // Four items with a comma before, between and after them make five commas. Just "A" is checked
    // by name, because the three symbols are sent under slice ids the test doesn't know.
    EXPECT_EQ(std::count(args[8].begin(), args[8].end(), ','), 5);

    // The foreign masters lie side by side on the temporary page, 300 apart.
    const fs::path kept = sketch_.Kept(1);
    EXPECT_EQ(testutil::Run("unzip -tq '" + kept.string() + "'").exit_code, 0);
    auto meta = json::Decode(testutil::MustRun("unzip -p '" + kept.string() + "' meta.json"));
    ASSERT_TRUE(meta.has_value());
    std::string temp_page;
    for (const json::Map::Entry& e : meta->Find("pagesAndArtboards")->AsMap()) {
      // The page is looked up by its name, as its id isn't known to the test.
      if (e.value.Find("name")->AsText() == "temp_symbol_slice_page") temp_page = e.key;
    }
    ASSERT_FALSE(temp_page.empty());
    auto page = json::Decode(testutil::MustRun("unzip -p '" + kept.string() + "' pages/" + temp_page + ".json"));
    ASSERT_TRUE(page.has_value());
    std::vector<std::pair<std::string, double>> placed;
    for (const json::Value& layer : page->Find("layers")->AsList()) {
      placed.emplace_back(layer.Find("_class")->AsText(), layer.FindPath({"frame", "x"})->AsNumber());
    }
    // F1 is 100 wide, so F2 starts at 100 + 300 = 400. Each slice comes before its master, and the
    // slice of S is absent because it lies on page P.
    EXPECT_EQ(placed, (std::vector<std::pair<std::string, double>>{
                          {"slice", 0}, {"symbolMaster", 0}, {"slice", 400}, {"symbolMaster", 400}}));
    // Both scales read the kept archive under number 1, so the first is deleted before the next
    // round.
    fs::remove(kept);
  }
}

TEST_F(PreviewsTest, MissingPreviewsAndFailedRunsNameTheirIds) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> skip;
    bool fail_run;
    std::vector<std::string> failed, placed;
  };
  const Case cases[] = {
      {"one left out", {"A", "S", "F1"}, {"A"}, false, {"A"}, {"S", "F1"}},
      {"no such object", {"F1", "nothing"}, {}, false, {"nothing"}, {"F1"}},
      {"the tool fails", {"A", "F2"}, {}, true, {"A", "F2"}, {}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++run;
    fs::remove_all(out_);
    for (const std::string& id : c.skip) sketch_.Skip(id);
    if (c.fail_run) sketch_.Mark("fail", run);
    base::Error err = Generate(c.ids, "1");
    const auto* failed = base::As<FailedToolPreviewGenerationError>(err);
    ASSERT_NE(failed, nullptr) << err.Message();
    EXPECT_EQ(failed->FailedPreviewObjectIDs, c.failed);
    EXPECT_EQ(placed_, c.placed);
    // A failed run carries the tool's own error as cause and lists all requested ids. A run that
    // merely left files out carries ErrPreviewsNotFound.
    if (c.fail_run) {
      EXPECT_NE(base::As<SketchtoolError>(failed->Cause), nullptr);
      EXPECT_TRUE(err.Message().starts_with("sketchtool command ")) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(failed->Cause, ErrPreviewsNotFound));
      EXPECT_EQ(err.Message(), "some previews could not be found");
    }
  }
}

TEST_F(PreviewsTest, UnsafeIdsAndEmptyRequests) {
  // The valid "A" isn't rendered either: the check covers the whole list before the tool is
  // started.
  base::Error err = Generate({"A", "../../x"}, "1");
  EXPECT_TRUE(base::Is(err, foundation::fileutil::ErrUnsafePathSegment)) << err.Message();
  EXPECT_TRUE(sketch_.Calls().empty());
  // An empty request succeeds without starting the tool.
  EXPECT_FALSE(Generate({}, "1"));
  EXPECT_TRUE(sketch_.Calls().empty());
}

TEST_F(PreviewsTest, ItemsKeepRepeatsAndSplitAtTheBudget) {
  const std::string archive = (tmp_ / "doc.sketch").string();
  testutil::WriteFileOrDie(archive, "x");
  std::vector<std::string> items;
  // Each id has 36 characters, 24 fixed and 12 digits. Eight repeats are mixed in, at i = 7, 1007
  // and so on up to 7007, which gives 8008 items and, with commas, about 296,000 characters to
  // split.
  for (int i = 0; i < 8000; ++i) {
    items.push_back("00000000-0000-4000-8000-" + std::to_string(100000000000 + i));
    if (i % 1000 == 7) items.push_back(items[static_cast<size_t>(i / 2)]);
  }
  ASSERT_FALSE(sketchtoolExport(kBg, sketch_.Tool().string(), archive, (tmp_ / "o").string(), items, {"png"}, {"2"}));
  const auto calls = sketch_.Calls();
  ASSERT_GE(calls.size(), 3u);
  std::vector<std::string> sent;
  const size_t budget = files::sketch::sketchtool::CommandLineBudget();
  for (const auto& args : calls) {
    // Batches may differ in their last argument, the item list, and in nothing else.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), std::vector<std::string>(calls[0].begin(), calls[0].end() - 1));
    const std::string& arg = args.back();
    EXPECT_LT(arg.size() - 2, budget);
    // Cuts the 10 leading characters, `--items=",`, and the closing comma and quote, 12 in total,
    // leaving ids separated by single commas.
    std::string list = arg.substr(10, arg.size() - 12);
    for (size_t start = 0; start <= list.size();) {
      // After the last comma find gives npos, which min turns into the list's length. The last id
      // is then taken whole, and `start` moves past the end to stop the loop.
      const size_t end = std::min(list.find(',', start), list.size());
      sent.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  // Joined together, the batches must give back the input exactly, with the same order and the
  // repeats in place.
  EXPECT_EQ(sent, items);
}

TEST_F(PreviewsTest, NotifyCommitWhileSketchIsNotRunning) {
  // The socket lies in a folder the test never creates, so there is nothing to connect to.
  auto client = plugin::client::NewClientWithNotifier(
      plugin::client::transport::NewUnixSocket((tmp_ / "nobody/sketch.sock").string()),
      std::make_shared<foundation::native::DefaultAppManager>(), std::string(kSketch), nullptr);
  NotifyCommitParams params{"p", "b", "committing", {"*"}, client};
  // The notice is optional, so having no listener is no error, and Sketch must not be launched to
  // receive it.
  EXPECT_FALSE(NotifyCommit(kBg, params));
  EXPECT_FALSE(apps_.IsRunning(kSketch, std::chrono::seconds(0)));
  EXPECT_TRUE(sketch_.Calls().empty()) << "the plug-in was not started";
}

}  // namespace
}  // namespace zub::file::sketch::sketchcmd
