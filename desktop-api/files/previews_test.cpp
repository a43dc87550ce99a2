#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "plugin/client/internal/test_peer.h"
#include "testutil/sketch/app.h"
#include "zub/file/sketch/sketchcmd/sketchcmd.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;
using testing::kSketchBundle;

// What the listener heard, from any task.
class Heard {
 public:
  PreviewGeneratedListener Listener() {
    return [this](const std::string& id, const base::Error& err) {
      std::lock_guard lock(mu_);
      calls_.emplace_back(id, err ? err.Message() : "");
    };
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard lock(mu_);
    auto calls = calls_;
    std::sort(calls.begin(), calls.end());
    return calls;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

class FilesPreviewsTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    file_ = StoreCorpusFile("sketch/pickadate.js--website.sketch", "Website");
    std::istringstream listed(Git("git ls-tree --name-only HEAD:" + file_ + ".varnel/data/"));
    for (std::string id; std::getline(listed, id) && ids_.size() < 5;) ids_.push_back(id);
  }
  void StartPeer(const std::string& settings) {
    const fs::path socket = home_ / ".varnel" / kSketchBundle / "sketch.sock";
    peer_ = std::make_unique<plugin::client::internal::ChildProcess>(
        "exec /usr/bin/python3 " + (testutil::SourceDir() / "desktop-api/files/testdata/preview_peer.py").string() +
        " '" + socket.string() + "' '" + record_.string() + "' '" + settings + "'");
    ASSERT_TRUE(plugin::client::internal::WaitForFile(socket, std::chrono::seconds(15)));
  }
  // The requests of that type the plug-in got: python3's reading of `expr` over each (`j`).
  std::string Requests(const std::string& type, const std::string& expr) {
    if (!fs::exists(record_)) return "";
    return Trimmed("/usr/bin/python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n j=json.loads(l)\n if j[\"_type\"]==\"" +
                   type + "\": print(" + expr + ")' '" + record_.string() + "'");
  }
  std::string Format() { return (out_ / "%s.png").string(); }

  testutil::sketch::StandInSketch sketch_{tmp_.path()};
  fs::path out_ = tmp_ / "out/nested";
  fs::path record_ = tmp_ / "plugin-record";
  std::unique_ptr<plugin::client::internal::ChildProcess> peer_;
  std::string file_;
  std::vector<std::string> ids_;
};

TEST_F(FilesPreviewsTest, ThePlugInMakesWhatTheToolCouldNot) {
  ASSERT_EQ(ids_.size(), 5u);
  StartPeer("{}");
  sketch_.Skip(ids_[1]);
  sketch_.Skip(ids_[2]);
  Heard heard;
  base::Error err = svc_->GeneratePreviews(bg_, *Resolve("HEAD"), file_, Format(), 2, ids_, true, false,
                                           heard.Listener());
  // Every preview is in place, and the tool's partial failure is told.
  const auto* failed = base::As<zub::file::sketch::sketchcmd::FailedToolPreviewGenerationError>(err);
  ASSERT_NE(failed, nullptr) << err.Message();
  std::vector<std::string> missed = failed->FailedPreviewObjectIDs;
  std::sort(missed.begin(), missed.end());
  EXPECT_EQ(missed, (std::vector<std::string>{std::min(ids_[1], ids_[2]), std::max(ids_[1], ids_[2])}));
  std::vector<std::pair<std::string, std::string>> want;
  for (const std::string& id : ids_) want.emplace_back(id, "");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(heard.Calls(), want);
  for (const std::string& id : ids_) {
    const fs::path png = out_ / (id + ".png");
    ASSERT_TRUE(fs::exists(png)) << id;
    EXPECT_EQ(testutil::ReadFileOrDie(png).substr(1, 3), "PNG") << id;
  }
  // The plug-in was asked for the two the tool missed, through an ids file
  // that is gone now.
  EXPECT_EQ(Requests("generate-previews", "sorted(j[\"objectIdsFile\"]), j[\"objectIdsCount\"], j[\"scale\"]"),
            "['" + std::min(ids_[1], ids_[2]) + "', '" + std::max(ids_[1], ids_[2]) + "'] 2 2");
  EXPECT_EQ(Requests("generate-previews", "__import__(\"os\").path.exists(j[\"objectIdsPath\"])"), "False");
  EXPECT_EQ(Requests("list-open-files", "1"), "1");
}

TEST_F(FilesPreviewsTest, AFileOpenInSketchSkipsTheToolOnTheWorkingCopy) {
  ASSERT_EQ(ids_.size(), 5u);
  StartPeer("{\"open\": [{\"projectId\": \"" + project_id_ + "\", \"branchId\": \"master\", \"fileId\": \"" +
            file_ + "\", \"name\": \"Website\"}]}");
  Heard heard;
  base::Error err = svc_->GeneratePreviews(bg_, *Resolve("WorkingCopySHA"), file_, Format(), 1, ids_, true, false,
                                           heard.Listener());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(sketch_.Calls().empty());
  EXPECT_EQ(heard.Calls().size(), 5u);
  EXPECT_EQ(Requests("generate-previews", "len(j[\"objectIdsFile\"])"), "5");
  // The preview file written for the call is gone.
  EXPECT_EQ(Requests("generate-previews", "__import__(\"os\").path.exists(j[\"filePath\"])"), "False");
  for (const std::string& id : ids_) EXPECT_TRUE(fs::exists(out_ / (id + ".png"))) << id;
}

TEST_F(FilesPreviewsTest, AReplyErrorReachesTheListenerAndTheResult) {
  ASSERT_GE(ids_.size(), 3u);
  // One reply fails; another names an object that was never asked for.
  StartPeer("{\"fail\": [\"" + ids_[0] + "\"], \"extra\": \"not-asked\"}");
  Heard heard;
  const std::vector<std::string> ids(ids_.begin(), ids_.begin() + 3);
  base::Error err = svc_->GeneratePreviews(bg_, *Resolve("HEAD"), file_, Format(), 1, ids, false, false,
                                           heard.Listener());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "could not render " + ids_[0]);
  auto calls = heard.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], std::make_pair(std::string(), "could not render " + ids_[0]));
  EXPECT_FALSE(fs::exists(out_ / "not-asked.png"));
  for (const auto& [id, text] : calls) EXPECT_NE(id, "not-asked");
  EXPECT_EQ(Requests("generate-previews", "1"), "1");
}

TEST_F(FilesPreviewsTest, ChecksComeInOrder) {
  struct Case {
    const char* name;
    std::string file, format;
    std::vector<std::string> ids;
    std::string want;
  };
  const Case kCases[] = {
      {"no file id", "", "a.png", {}, "file id is required"},
      {"no format", file_, "", {}, "output format is required"},
      {"no placeholder", file_, (out_ / "a.png").string(), {}, "the output path needs to contain %s as placeholder"},
      {"no ids", file_, Format(), {}, "need to provide at least one object id"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Heard heard;
    base::Error err = svc_->GeneratePreviews(bg_, *Resolve("HEAD"), c.file, c.format, 1, c.ids, true, false,
                                             heard.Listener());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(fs::exists(out_));
  }
}

}  // namespace
}  // namespace desktopapi::files
