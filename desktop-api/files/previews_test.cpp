#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/peers_test.h"
#include "plugin/client/internal/test_peer.h"
#include "testutil/sketch/app.h"
#include "zub/file/sketch/sketchcmd/sketchcmd.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::AppsTest;
using testing::FakeApps;
using testing::kSketchBundle;
using testing::RecordingRunner;
using testing::SplitURL;
using testing::XDAnswer;

// What the listener heard, from any task.
class Heard {
 public:
  // The returned function keeps a pointer to this object, so a Heard has to outlive every handler
  // that still holds the listener. A success is stored with empty text and a failure with an empty
  // id.
  PreviewGeneratedListener Listener() {
    return [this](const std::string& id, const base::Error& err) {
      std::lock_guard lock(mu_);
      calls_.emplace_back(id, err ? err.Message() : "");
    };
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard lock(mu_);
    auto calls = calls_;
    // Sorting a copy makes the result independent of the order in which replies arrive. Failures
    // have an empty id, so they come first.
    std::sort(calls.begin(), calls.end());
    return calls;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// The XD plug-in: renders each id of a "generate-previews" request to a PNG
// in `dir` and names it in a progress reply, then finishes; any other
// request is finished at once.
XDAnswer XDPreviews(fs::path dir) {
  // Captures the folder by value, because the answer function is called long after XDPreviews has
  // returned.
  return [dir](const std::string& request) {
    std::vector<std::string> replies;
    auto decoded = base::json::Decode(request);
    const base::json::Map* req = decoded ? decoded->IfMap() : nullptr;
    const base::json::Value* kind = req ? req->Find("_type") : nullptr;
    // A request that does not decode, or lacks a text type or an identifier, gets no reply at all,
    // not even a finishing one.
    if (!kind || !kind->IfText() || !req->Find("_identifier")) return replies;
    const std::string type = *kind->IfText();
    // Each reply repeats the request's identifier and puts a prefix before its type, so
    // "generate-previews" is answered by "progress:generate-previews" and later
    // "finished:generate-previews".
    const auto reply = [&](std::string prefix, base::json::Map fields) {
      fields.Set("_identifier", *req->Find("_identifier"));
      fields.Set("_type", prefix + type);
      replies.push_back(*base::json::Encode(fields));
    };
    if (const base::json::Value* ids = req->Find("objectIds"); type == "generate-previews" && ids && ids->IfList()) {
      fs::create_directories(dir);
      for (const base::json::Value& id : *ids->IfList()) {
        const fs::path png = dir / (*id.IfText() + ".png");
        // Just the eight-byte PNG signature; the tests look no further than the letters "PNG" in
        // bytes 1 to 3.
        testutil::WriteFileOrDie(png, "\x89PNG\r\n\x1a\n");
        // The path named lies in the plug-in's own folder, not where the output format points, so
        // the test passes only if GeneratePreviews moves the file.
        reply("progress:", base::json::Map{{"objectId", id}, {"outputPath", png.string()}, {"error", ""}});
      }
    }
    // Has to come last, after the progress replies, since it ends the request.
    reply("finished:", base::json::Map{});
    return replies;
  };
}

class FilesPreviewsTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    file_ = StoreCorpusFile("sketch/pickadate.js--website.sketch", "Website");
    // The entries under the stored file's data folder serve as object ids. Reading them from the
    // commit spares the tests from hard-coding ids of the corpus file.
    std::istringstream listed(Git("git ls-tree --name-only HEAD:" + file_ + ".varnel/data/"));
    // Stops at five ids; a file with fewer leaves the list short, which the tests check before
    // they index into it.
    for (std::string id; std::getline(listed, id) && ids_.size() < 5;) ids_.push_back(id);
  }
  // The settings are JSON placed between single quotes on a shell command line, so they must not
  // contain a single quote themselves.
  void StartPeer(const std::string& settings) {
    const fs::path socket = home_ / ".varnel" / kSketchBundle / "sketch.sock";
    // With exec the shell is replaced by Python, so the child process held here is the peer itself
    // and not a shell around it.
    peer_ = std::make_unique<plugin::client::internal::ChildProcess>(
        "exec /usr/bin/python3 " + (testutil::SourceDir() / "desktop-api/files/testdata/preview_peer.py").string() +
        " '" + socket.string() + "' '" + record_.string() + "' '" + settings + "'");
    // Waiting for the socket keeps the first send from racing the peer's start. A failed assertion
    // leaves only this helper; the test that called it carries on.
    ASSERT_TRUE(plugin::client::internal::WaitForFile(socket, std::chrono::seconds(15)));
  }
  // The requests of that type the plug-in got: python3's reading of `expr` over each (`j`).
  std::string Requests(const std::string& type, const std::string& expr) {
    // No record file means the peer has logged nothing, which reads the same as no matching
    // request.
    if (!fs::exists(record_)) return "";
    // Prints one line per matching request, so the expression "1" works as a count: "1" means
    // exactly one request, and two would give two lines.
    return Trimmed("/usr/bin/python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n j=json.loads(l)\n if j[\"_type\"]==\"" +
                   type + "\": print(" + expr + ")' '" + record_.string() + "'");
  }
  std::string Format() { return (out_ / "%s.png").string(); }

  // Built from the temporary folder that the base fixture owns, which exists before the members
  // here are initialised.
  testutil::sketch::StandInSketch sketch_{tmp_.path()};
  fs::path out_ = tmp_ / "out/nested";
  fs::path record_ = tmp_ / "plugin-record";
  std::unique_ptr<plugin::client::internal::ChildProcess> peer_;
  std::string file_;
  std::vector<std::string> ids_;
};

// The tool renders three of five objects and the plug-in the other two. The call still returns the
// tool's error, although nothing is missing.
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
  // The ids come in no promised order, so both sides are sorted; min and max do it for the
  // expected pair.
  EXPECT_EQ(missed, (std::vector<std::string>{std::min(ids_[1], ids_[2]), std::max(ids_[1], ids_[2])}));
  std::vector<std::pair<std::string, std::string>> want;
  for (const std::string& id : ids_) want.emplace_back(id, "");
  std::sort(want.begin(), want.end());
  // Comparing the whole list also proves that no id was reported twice and that the listener heard
  // of no failure.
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
  // Sketch is asked for its open files even at a commit, where the answer does not change the
  // choice of the tool.
  EXPECT_EQ(Requests("list-open-files", "1"), "1");
}

TEST_F(FilesPreviewsTest, AFileOpenInSketchSkipsTheToolOnTheWorkingCopy) {
  ASSERT_EQ(ids_.size(), 5u);
  // Project, branch and file all have to match the request; with any one of them different the
  // file would count as closed and the tool would run.
  StartPeer("{\"open\": [{\"projectId\": \"" + project_id_ + "\", \"branchId\": \"master\", \"fileId\": \"" +
            file_ + "\", \"name\": \"Website\"}]}");
  Heard heard;
  base::Error err = svc_->GeneratePreviews(bg_, *Resolve("WorkingCopySHA"), file_, Format(), 1, ids_, true, false,
                                           heard.Listener());
  EXPECT_FALSE(err) << err.Message();
  // The tool was allowed by the call, so an empty call list shows that the open file alone kept it
  // out.
  EXPECT_TRUE(sketch_.Calls().empty());
  EXPECT_EQ(heard.Calls().size(), 5u);
  // Without a tool run there is no list of missed objects, so all five go to the plug-in.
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
  // The tool is switched off here, so the failure can come only from the plug-in's reply.
  base::Error err = svc_->GeneratePreviews(bg_, *Resolve("HEAD"), file_, Format(), 1, ids, false, false,
                                           heard.Listener());
  ASSERT_TRUE(err);
  // The reply's text arrives unwrapped, because the send itself succeeded and Result hands back
  // the recorded failure.
  EXPECT_EQ(err.Message(), "could not render " + ids_[0]);
  auto calls = heard.Calls();
  ASSERT_FALSE(calls.empty());
  // The failure has an empty id and so sorts to the front, whatever was placed before it.
  EXPECT_EQ(calls[0], std::make_pair(std::string(), "could not render " + ids_[0]));
  EXPECT_FALSE(fs::exists(out_ / "not-asked.png"));
  for (const auto& [id, text] : calls) EXPECT_NE(id, "not-asked");
  EXPECT_EQ(Requests("generate-previews", "1"), "1");
}

// XD renders a preview file written for the call, or the editing copy of
// the working copy when there is one; XD opens it in the background first.
TEST_F(FilesPreviewsTest, XDRendersAPreviewFileOrTheEditingCopy) {
  // Records what would be launched, so the test can check which file XD was told to open without
  // starting an application.
  auto runner = std::make_shared<RecordingRunner>();
  svc_->Runner = runner;
  svc_->AppManager = std::make_shared<FakeApps>();
  const std::string xd = StoreCorpusFile("xd/pylodon--mockup.xd", "Mockup");
  std::vector<std::string> ids;
  for (const std::string& line : testutil::Lines(Git("git ls-tree --name-only HEAD:" + xd + ".varnel/data/"))) {
    if (ids.size() < 3) ids.push_back(line);
  }
  ASSERT_EQ(ids.size(), 3u);
  struct Case {
    const char* name;
    std::string sha;
    bool editing_copy;
  };
  const Case kCases[] = {
      {"at a commit", "HEAD", false},
      {"working copy without an editing copy", "WorkingCopySHA", false},
      {"working copy with its editing copy", "WorkingCopySHA", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case writes to its own folder, so a preview left by an earlier case cannot satisfy a
    // later one.
    const fs::path out = tmp_ / c.name;
    auto d = c.sha == "HEAD" ? Resolve("HEAD", "master", {std::string(kSketchBundle), std::string(testing::kXDBundle)})
                             : WorkingCopy();
    ASSERT_TRUE(d);
    auto file = d->File(bg_, xd);
    ASSERT_TRUE(file.has_value());
    std::string render_path, key;
    if (c.editing_copy) {
      auto made = svc_->CreateEditingFile(bg_, *d, xd, "Proj", false, false);
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      render_path = *made;
      key = Key(xd);
    } else {
      // The path and key are worked out before the call: the plug-in has to be registered under
      // that key, and the file is gone once the call returns.
      render_path = *d->previewFilePath(**file);
      key = *d->previewFileKey(xd);
    }
    auto sent = RegisterXDPlugin(key, XDPreviews(tmp_ / "xd-renders"));
    // The list of opened URLs grows across the cases, so each case compares it with the length it
    // had before its own call.
    const size_t opens = OpenedURLs().size();
    Heard heard;
    base::Error err = svc_->GeneratePreviews(bg_, *d, xd, (out / "%s.png").string(), 1.5, ids, true, false,
                                             heard.Listener());
    ASSERT_FALSE(err) << err.Message();
    std::vector<std::pair<std::string, std::string>> want;
    for (const std::string& id : ids) {
      want.emplace_back(id, "");
      EXPECT_EQ(testutil::ReadFileOrDie(out / (id + ".png")).substr(1, 3), "PNG") << id;
    }
    // The wanted list needs no sorting, as git lists tree entries by name and the ids were taken
    // in that order.
    EXPECT_EQ(heard.Calls(), want);
    const auto texts = sent->Texts();
    // One message in total: XD is never asked for its open files, and the tool flag has no effect
    // on it.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(testing::CompareJSON(texts[0], base::json::Encode(base::json::Map{
                                                   {"_type", "generate-previews"},
                                                   {"ClientIdentifier", key},
                                                   {"filePath", render_path},
                                                   {"objectIds", base::json::List{ids[0], ids[1], ids[2]}},
                                                   {"outputPathFormat", (out / "%s.png").string()},
                                                   {"scale", 1.5},
                                               }).value()),
              "same");
    const auto opened = OpenedURLs();
    ASSERT_EQ(opened.size(), opens + 1);
    EXPECT_EQ(SplitURL(opened.back().first), "file|" + render_path + "|");
    EXPECT_TRUE(opened.back().second) << "opened in the background";
    // A preview file written for the call is gone; the editing copy stays.
    EXPECT_EQ(fs::exists(render_path), c.editing_copy);
  }
}

// A Sketch file stored in the oldest layout: the plug-in exports what the
// tool missed from the stored folder itself.
TEST_F(FilesPreviewsTest, TheOldestLayoutExportsBitmapsFromTheStoredFolder) {
  ASSERT_EQ(ids_.size(), 5u);
  // Turns the stored file into a version below 2, which sends the plug-in part of the work down
  // the export route.
  CommitAsOldestLayout(file_);
  StartPeer("{}");
  sketch_.Skip(ids_[0]);
  sketch_.Skip(ids_[4]);
  Heard heard;
  auto d = Resolve("HEAD");
  ASSERT_TRUE(d);
  base::Error err = svc_->GeneratePreviews(bg_, *d, file_, Format(), 2, ids_, true, false, heard.Listener());
  // The tool's partial failure is told on this route just as on the newer one, since both end in
  // the same Result.
  ASSERT_NE(base::As<zub::file::sketch::sketchcmd::FailedToolPreviewGenerationError>(err), nullptr) << err.Message();
  std::vector<std::pair<std::string, std::string>> want;
  for (const std::string& id : ids_) {
    want.emplace_back(id, "");
    EXPECT_EQ(testutil::ReadFileOrDie(out_ / (id + ".png")).substr(1, 3), "PNG") << id;
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(heard.Calls(), want);
  // The two routes exclude each other, so the newer request must not appear beside the export.
  EXPECT_EQ(Requests("generate-previews", "1"), "");
  EXPECT_EQ(Requests("export-bitmap", "sorted(j[\"layerIdsFile\"]), j[\"layerIdsCount\"], j[\"SHA\"], "
                                      "j[\"varnelFilePath\"], j[\"outputPathFormat\"], j[\"scale\"]"),
            "['" + std::min(ids_[0], ids_[4]) + "', '" + std::max(ids_[0], ids_[4]) + "'] 2 HEAD " + repo_ + "/" +
                file_ + ".varnel " + Format() + " 2");
  // The ids file is gone, its folder stays.
  EXPECT_EQ(Requests("export-bitmap", "__import__(\"os\").path.exists(j[\"layerIdsPath\"])"), "False");
}

// Each case is wrong in at least one later respect as well, except the last, so the message shows
// which check ran first. With an empty file id, for example, the format also lacks its placeholder
// and the id list is empty.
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
    // Validation precedes the creation of the output folder, so a refused call leaves no trace.
    EXPECT_FALSE(fs::exists(out_));
  }
}

}  // namespace
}  // namespace desktopapi::files
