/*
 * Checks how a stored document reaches its application: XD files as a file URL, Sketch files
 * through a message to the plugin. Each test first calls Apps to set the application manager, then
 * opens and looks at the recorded URLs, plugin requests or git state. Opening from a branch that
 * is not checked out adds steps before that: the plugin is told to save and close, uncommitted
 * work stops the process, and only then does HEAD move.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/peers_test.h"
#include "foundation/desktop/app_not_installed.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::AppsTest;
using testing::CompareJSON;
using testing::FakeApps;
using testing::kIllustratorBundle;
using testing::kSketchBundle;
using testing::kXDBundle;
using testing::PluginPeer;
using testing::RecordingRunner;
using testing::SplitURL;

class FilesOpenTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    svc_->Runner = runner_;
  }
  // Tests that leave installed empty still expect XD to open, while the one that lists only Sketch
  // expects XD to be missing. The fake is kept in apps_ so that a test can read afterwards what
  // was asked of it.
  void Apps(std::set<std::string> running, std::set<std::string> installed = {}) {
    apps_ = std::make_shared<FakeApps>(std::move(running), std::move(installed));
    svc_->AppManager = apps_;
  }
  // Asks the working copy for the path instead of spelling it out, so the tests do not depend on
  // the folder layout. A failed lookup of the path is reported and gives an empty string.
  std::string EditingPath(const std::string& id, const std::string& branch = "master") {
    auto d = WorkingCopy(branch);
    auto file = d->File(bg_, id);
    EXPECT_TRUE(file.has_value());
    auto path = d->editingFilePath(**file, false);
    EXPECT_TRUE(path.has_value());
    return path ? *path : "";
  }
  // A branch made from master, which stays checked out.
  std::string FeatureBranch() {
    // The returned id goes to WorkingCopy to get a descriptor for the new branch while HEAD is
    // still on master.
    auto project = store_->GetProject(project_id_);
    EXPECT_TRUE(project.has_value());
    auto master = (*project)->GetBranch("master");
    EXPECT_TRUE(master.has_value());
    auto feature = (*project)->CreateBranch(**master, "Feature", "");
    EXPECT_TRUE(feature.has_value()) << feature.error().Message();
    return feature ? (*feature)->ID : "";
  }
  // XD as a bundle of the given version in the home folder's applications.
  void InstallXD(const std::string& version) {
    // Writes just enough of a macOS bundle to have an identifier, an executable and a version. The
    // version is inserted as plain text, so a test can pass a number that no real release has.
    const fs::path app = home_ / "Applications" / "Adobe XD.app";
    testutil::WriteFileOrDie(app / "Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>com.adobe.xd</string>"
                             "<key>CFBundleExecutable</key><string>run</string>"
                             "<key>CFBundleShortVersionString</key><string>" +
                                 version + "</string></dict></plist>\n");
    testutil::WriteFileOrDie(app / "Contents/MacOS/run", "#!/bin/sh\nsleep 30\n");
    // The script is written as an ordinary file, so it needs the execute permission before it can
    // be run as the bundle's executable.
    fs::permissions(app / "Contents/MacOS/run", fs::perms::owner_all);
  }

  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<FakeApps> apps_;
};

// In a URL, "#" starts the fragment and "?" the query, so a name with both would be cut short if
// it went in unescaped. The path taken back out of the URL must equal the editing path, with an
// empty query.
TEST_F(FilesOpenTest, XDDocumentGoesToTheOpenCommandAsAFileURL) {
  Apps({});
  const std::string id = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Proto #1?");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  // A layer is named here, but the expected XD URL has no query: the object id does not reach it.
  base::Error err = svc_->Open(bg_, *d, id, "Proj", "layer-1", false, false);
  ASSERT_FALSE(err) << err.Message();
  const auto opened = OpenedURLs();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_FALSE(opened[0].second);
  const std::string path = EditingPath(id);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(SplitURL(opened[0].first), "file|" + path + "|");
  EXPECT_TRUE(runner_->Calls().empty()) << "no program is run to open it";
}

// Calls the last step directly with a path that is never created, so only the making of the URL is
// tested. The percent sign, brackets and spaces must come back unchanged. Only the Sketch URL
// carries a query with the layer, and the final flag arrives as the second value of the recorded
// pair.
TEST_F(FilesOpenTest, SketchURLCentresOnTheObject) {
  Apps({});
  const std::string path = (tmp_ / "Doc (Master) 100%.sketch").string();
  ASSERT_FALSE(svc_->openFileDirectlyToObject(bg_, path, "sketch", "L-1", true));
  ASSERT_FALSE(svc_->openFileDirectlyToObject(bg_, path, "xd", "", false));
  const auto opened = OpenedURLs();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(SplitURL(opened[0].first), "sketch|" + path + "|zoom=1&centerOnLayer=L-1");
  EXPECT_TRUE(opened[0].second);
  EXPECT_EQ(SplitURL(opened[1].first), "file|" + path + "|");
  EXPECT_FALSE(opened[1].second);
}

// 2147483648 is 2 to the power of 31, one more than a signed 32-bit integer can hold. Such a
// version must lead to a refusal and not be wrapped or cut to a number that passes.
TEST_F(FilesOpenTest, XDBeyondItsBoundsIsRefused) {
  Apps({});
  InstallXD("2147483648.0");
  const std::string id = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Proto");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);
  base::Error err = svc_->Open(bg_, *d, id, "Proj", "", false, false);
  auto file = d->File(bg_, id);
  ASSERT_TRUE(file.has_value());
  // The message joins the installed version and the version stored with the file, so the second
  // half is read from the file itself.
  EXPECT_EQ(err.Message(), "unsupported version: 2147483648.0 | " + (*file)->Info()->AppFileVersion());
  EXPECT_TRUE(OpenedURLs().empty());
}

// Only Sketch is listed as installed, so an XD document has no application to go to.
TEST_F(FilesOpenTest, MissingApplicationIsNotInstalled) {
  Apps({}, {std::string(kSketchBundle)});
  const std::string id = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Proto");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);
  base::Error err = svc_->Open(bg_, *d, id, "Proj", "", false, false);
  // The error carries a typed payload, which lets a caller learn the missing bundle id without
  // parsing the message.
  const auto* missing = err.Payload<foundation::desktop::AppNotInstalledError>();
  ASSERT_NE(missing, nullptr) << err.Message();
  EXPECT_EQ(missing->BundleID, "com.adobe.xd");
  EXPECT_TRUE(fs::exists(EditingPath(id))) << "the editing copy is made first";
  EXPECT_TRUE(runner_->Calls().empty());
}

// Opens an XD file of the feature branch while master is checked out and Sketch is running. Sketch
// has to close its documents of the branch being left, although the file to open belongs to
// another application.
TEST_F(FilesOpenTest, OtherBranchIsCheckedOutAfterClosingWithSaving) {
  Apps({std::string(kSketchBundle)});
  const std::string sketch = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  const std::string xd = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Proto");
  const std::string b = FeatureBranch();
  // The peer has to be listening before Open is called, or the close request would have no
  // receiver.
  PluginPeer peer("unix", SketchSocket(), tmp_ / "sketch.jsonl");
  ASSERT_TRUE(peer.Ready());
  // Pins the starting point; without it, the later check of HEAD would not prove that Open did the
  // switch.
  ASSERT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/master");
  auto d = WorkingCopy(b);
  ASSERT_TRUE(d);

  base::Error err = svc_->Open(bg_, *d, xd, "Proj", "", false, false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/" + b);
  std::vector<std::string> closes;
  // The peer may receive other messages as well, so only the close requests are picked out and
  // counted.
  for (const std::string& r : peer.Requests()) {
    if (r.find("close-files") != std::string::npos) closes.push_back(r);
  }
  ASSERT_EQ(closes.size(), 1u);
  // The request names master, the branch being left, and lists the Sketch document but not the XD
  // one. With saveFiles true, edits are saved before the files of that branch are replaced.
  EXPECT_EQ(CompareJSON(closes[0], R"({"_type":"close-files","projectId":")" + project_id_ +
                                       R"(","branchId":"master","saveFiles":true,"closeReadOnly":false,"fileIds":[")" +
                                       sketch + R"("]})"),
            "same");
  const auto opened = OpenedURLs();
  ASSERT_EQ(opened.size(), 1u);
  // The opened copy must be the feature branch's own, since the same file id has an editing path
  // for each branch.
  EXPECT_EQ(SplitURL(opened[0].first), "file|" + EditingPath(xd, b) + "|");
  EXPECT_TRUE(runner_->Calls().empty());
}

// What the closing saved, or what was saved before, is the checked-out
// branch's uncommitted work: the switch that would write over it is refused.
TEST_F(FilesOpenTest, OtherBranchOverSavedWorkIsRefusedAndTheWorkStays) {
  Apps({std::string(kSketchBundle)});
  const std::string sketch = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  const std::string xd = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Proto");
  const std::string feature = FeatureBranch();
  PluginPeer peer("unix", SketchSocket(), tmp_ / "sketch.jsonl");
  ASSERT_TRUE(peer.Ready());
  // An untracked file inside the document's stored folder plays the part of work that was saved
  // but never committed.
  const fs::path saved = fs::path(repo_) / (sketch + ".varnel") / "saved.json";
  testutil::WriteFileOrDie(saved, "{}");
  auto d = WorkingCopy(feature);
  ASSERT_TRUE(d);

  base::Error err = svc_->Open(bg_, *d, xd, "Proj", "", false, false);
  const auto* uncommitted = base::As<apiutil::UncommittedChangesError>(err);
  ASSERT_NE(uncommitted, nullptr) << err.Message();
  // The error names the branch that holds the work, not the one that was asked for.
  EXPECT_EQ(uncommitted->BranchID, "master");
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/master");
  // With "all", git lists the file itself even if its whole folder is untracked. Comparing the
  // full output also shows that the refused switch left no other change behind.
  EXPECT_EQ(Git("git status --porcelain --untracked-files=all"), "?? " + sketch + ".varnel/saved.json\n");
  EXPECT_TRUE(OpenedURLs().empty());
}

// No URL is expected here: the path and the object to focus travel in one plugin message, and the
// application is brought forward separately.
TEST_F(FilesOpenTest, SketchDocumentGoesThroughItsPlugin) {
  Apps({});
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  PluginPeer peer("unix", SketchSocket(), tmp_ / "sketch.jsonl");
  ASSERT_TRUE(peer.Ready());
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  base::Error err = svc_->Open(bg_, *d, id, "Proj", "L-9", false, false);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> opens;
  for (const std::string& r : peer.Requests()) {
    if (r.find("open-file-path") != std::string::npos) opens.push_back(r);
  }
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(CompareJSON(opens[0], R"({"_type":"open-file-path","filePath":")" + EditingPath(id) +
                                      R"(","focusedObjectId":"L-9"})"),
            "same");
  const auto opened = apps_->Opened();
  // Searches the list instead of comparing it whole, so other calls to the application manager do
  // not matter.
  EXPECT_NE(std::find(opened.begin(), opened.end(), std::string(kSketchBundle) + " activate"), opened.end());
}

}  // namespace
}  // namespace desktopapi::files
