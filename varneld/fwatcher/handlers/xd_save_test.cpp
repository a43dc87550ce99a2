// The XD save handler on a stored corpus package: its editing copy (with the
// attributes that opening wrote, or with the plug-in's metadata put into the
// package's manifest by python3's zipfile) is saved into the working tree,
// as git status sees it.
#include "varneld/fwatcher/handlers/xd_save.h"

#include <gtest/gtest.h>

#include "varneld/internal/project_fixture_test.h"

namespace varneld::fwatcher::handlers {
namespace {

namespace fs = std::filesystem;

TEST(XDSaveHandler, BundleIDFromPath) {
  struct Case {
    std::string path, want;
  };
  // The cases cover the last of two "Documents" folders winning, a file directly inside the
  // folder, a path without one, and a relative path that starts with it.
  const Case kCases[] = {
      {"/s/Documents/com.adobe.xd/Edits/f/latest/D.xd", "com.adobe.xd"},
      {"/a/Documents/x/b/Documents/com.adobe.xd.beta/Edits/D.xd", "com.adobe.xd.beta"},
      {"/s/Documents/D.xd", ""},
      {"/s/elsewhere/D.xd", ""},
      {"Documents/com.adobe.xd/D.xd", "com.adobe.xd"},
  };
  for (const auto& c : kCases) EXPECT_EQ(BundleIDFromPath(c.path), c.want) << c.path;
  EXPECT_EQ(XDSaveHandler().Exts, (std::set<std::string, std::less<>>{".xd"}));
}

// Gives each test a stored package, an open editing copy of it and a clean working tree, so that
// whatever git status shows later was put there by the handler.
class XDSaveTest : public internal::RemoteProjectTest {
 protected:
  void SetUp() override {
    RemoteProjectTest::SetUp();
    file_id_ = StoreCorpusFile("xd/pylodon--mockup.xd", "Mockup");
    // The base class pushed before this file was stored; a second push brings the bare repository
    // level with the project again.
    Push();
    auto d = Resolve("WorkingCopySHA", "master", {std::string(desktopapi::files::testing::kXDBundle)});
    ASSERT_NE(d, nullptr);
    auto path = svc_->CreateEditingFile(bg_, *d, file_id_, "Proj", false, false);
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    copy_ = *path;
    ASSERT_EQ(Status(), "");
  }
  // Listing untracked files one by one, instead of folding them into their folder, lets a test
  // check the path of each.
  std::string Status() { return Git("git status --porcelain --untracked-files=all"); }
  // Another corpus package written into `path` in place, so that its
  // attributes stay.
  void Edit(const fs::path& path) {
    // The shell's redirection truncates and refills the same inode, which keeps its extended
    // attributes; a rename over the path would put a new inode there without them.
    testutil::MustRun("cat '" + (testutil::SharedDir() / "corpus/xd/CollinsDictionary--prototype.xd").string() +
                      "' > '" + path.string() + "'");
  }
  // A copy of the corpus package at `path` whose manifest carries the
  // plug-in's metadata `fields` (a JSON object), or no plug-in entry at all.
  void WithManifestMetadata(const fs::path& path, const std::string& fields) {
    // One of the tests places its copy in a folder that does not exist yet.
    fs::create_directories(path.parent_path());
    // The fields are pasted into the script as a Python expression, so "None" leaves the manifest
    // as it is. The metadata is encoded twice: the manifest entry is a JSON string, and the
    // plug-in's value inside it is a JSON string again. The quoted EOF stops the shell from
    // expanding anything in the script.
    testutil::MustRun(
        "/usr/bin/python3 - '" + (testutil::SharedDir() / "corpus/xd/CollinsDictionary--prototype.xd").string() +
        "' '" + path.string() + "' <<'EOF'\n"
        "import json, sys, zipfile\n"
        "fields = " + fields + "\n"
        "with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], 'w') as dst:\n"
        "    for info in src.infolist():\n"
        "        data = src.read(info)\n"
        "        if info.filename == 'manifest' and fields is not None:\n"
        "            m = json.loads(data)\n"
        "            m['uxdesign#docPluginMetadata'] = json.dumps({'other.plugin': '{}',\n"
        "                'com.varnelapp.xdplugin': json.dumps(fields)})\n"
        "            data = json.dumps(m).encode()\n"
        "        dst.writestr(info, data)\n"
        "EOF\n");
  }
  // Written as a Python dict, hence True and False with capitals. An empty project means the
  // fixture's own.
  std::string Fields(bool read_only = false, const std::string& project = "") const {
    return "{'projectId': '" + (project.empty() ? project_id_ : project) + "', 'branchId': 'master', 'fileId': '" +
           file_id_ + "', 'name': 'Mockup', 'sha': 'WorkingCopySHA', 'readOnly': " +
           (read_only ? "True" : "False") + "}";
  }
  void SetAttr(const fs::path& path, const std::string& key, const std::string& value) {
    testutil::MustRun("setfattr -n user.com.varnelapp.metadata." + key + " -v '" + value + "' '" + path.string() + "'");
  }

  // Set in SetUp: the id that the stored package got, and the path of the editing copy opened from
  // it.
  std::string file_id_;
  fs::path copy_;
};

TEST_F(XDSaveTest, TheEditingCopyIsSavedIntoTheWorkingTree) {
  Edit(copy_);
  ASSERT_FALSE(OnXDChange(store_, copy_.string()));
  const std::string status = Status();
  EXPECT_NE(status, "");
  // Each changed path must lie in the folder named after the file's id, so the save touched
  // nothing else in the project.
  for (const std::string& line : testutil::Lines(status)) {
    EXPECT_NE(line.find(file_id_ + ".varnel/"), std::string::npos) << line;
  }
  EXPECT_EQ(testutil::Run("git fsck --no-progress", repo_).exit_code, 0);
}

TEST_F(XDSaveTest, AReadOnlyCopySavesNothing) {
  Edit(copy_);
  SetAttr(copy_, "readOnly", "true");
  ASSERT_FALSE(OnXDChange(store_, copy_.string()));
  EXPECT_EQ(Status(), "");
  // A value other than a boolean makes the attributes unreadable, so this run fails for lack of
  // metadata, where the one before succeeded early as read-only. Neither changes the tree.
  SetAttr(copy_, "readOnly", "yes");
  base::Error err = OnXDChange(store_, copy_.string());
  // The attributes cannot be read; the manifest has no plug-in entry.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "file has no metadata");
  EXPECT_EQ(Status(), "");
}

TEST_F(XDSaveTest, TheManifestAnswersWhenTheAttributesDoNot) {
  // A sibling of the real copy: the new file has no attributes, yet its path still holds the
  // bundle id, so the manifest alone decides the outcome.
  const fs::path copy = copy_.parent_path() / "FromManifest.xd";
  WithManifestMetadata(copy, Fields());
  ASSERT_FALSE(OnXDChange(store_, copy.string()));
  EXPECT_NE(Status(), "");
}

TEST_F(XDSaveTest, AttributesWinOverTheManifest) {
  const fs::path copy = copy_.parent_path() / "Both.xd";
  // The manifest says read-only and the attributes set below do not mention it. Had the manifest
  // been used, the run would succeed with an empty status, so a changed tree shows that the
  // attributes were taken.
  WithManifestMetadata(copy, Fields(/*read_only=*/true));
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"projectId", project_id_}, {"branchId", "master"}, {"fileId", file_id_}, {"name", "Mockup"},
           {"sha", "WorkingCopySHA"}}) {
    SetAttr(copy, key, value);
  }
  ASSERT_FALSE(OnXDChange(store_, copy.string()));
  EXPECT_NE(Status(), "");
}

TEST_F(XDSaveTest, Failures) {
  struct Case {
    const char* name;
    fs::path path;
    std::string fields;  // manifest metadata, "None" for no plug-in entry
    std::string want;
  };
  const fs::path edits = copy_.parent_path();
  // Each case gets one step further than the one before: no metadata, then metadata but no bundle
  // id, then both but a project that cannot be resolved. The wanted texts are prefixes, since the
  // last error goes on with its cause.
  const Case kCases[] = {
      {"no plug-in entry", edits / "Bare.xd", "None", "file has no metadata"},
      {"no Documents folder", tmp_ / "elsewhere/Design.xd", Fields(), "failed to extract bundle id"},
      {"unknown project", edits / "Lost.xd", Fields(false, "22222222-2222-4222-8222-222222222222"),
       "could not resolve descriptor: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WithManifestMetadata(c.path, c.fields);
    base::Error err = OnXDChange(store_, c.path.string());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_EQ(Status(), "");
  }
  // With no file at all the run already stops at reading the metadata, and the error differs from
  // that of a readable package without an entry.
  base::Error missing = OnXDChange(store_, (edits / "missing.xd").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Message().starts_with("could not read XD Metadata: failed to read zip file: ")) << missing.Message();
}

}  // namespace
}  // namespace varneld::fwatcher::handlers
