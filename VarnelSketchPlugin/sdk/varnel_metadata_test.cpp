/*
 * Checks how SketchVarnelMetadata derives its values and how a record survives the trip through
 * extended attributes, a document's stored values and JSON. The tests share a fixture that points
 * HOME at a temporary folder and builds the URL manager there, and most start from the same
 * editable record. Attributes are inspected and altered with getfattr and setfattr, so the tests
 * need those tools and a file system that supports user attributes.
 */
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/runtime/sketch_commander.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "base/json/encode.h"
#include "files/varnel/varnelv2/metadata.h"
#include "testutil/testutil.h"

namespace sketchplugin::sdk {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

class MetadataTest : public ::testing::Test {
 protected:
  // The order matters: HOME is replaced before the URL manager is built, so that folders it
  // derives from HOME fall inside the temporary one. The old value is copied into a string first,
  // because setenv may invalidate the pointer that getenv returned.
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    urls_ = std::make_unique<SketchURLManager>(
        sketch::SketchInstance("com.bohemiancoding.sketch3"),
        config::VarnelConfig::ConfigFromUserDefaults(sketch_.StandardUserDefaults()));
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  // A copy of a corpus document at `path`.
  fs::path Copy(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // Without copy options this throws if the target already exists, so a test has to use a new
    // path for each copy.
    fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", path);
    return path;
  }
  // The save path lies under the given repositories folder, so KeepSavePathInside lets it through
  // when the record is read back, and the "HEAD/" prefix matches what InitWithJSON makes for an
  // editable file.
  static SketchVarnelMetadata Editable(const fs::path& repos) {
    SketchVarnelMetadata m;
    m.name = "Icons", m.fileId = "f1", m.branchId = "master", m.branchName = "Master", m.projectId = "p1",
    m.projectName = "Proj", m.baseSHA = "HEAD/0123456789abcdef", m.fileTreeSHA = "t1", m.varnelFileVersion = 2;
    m.savePath = (repos / "p1/f1.varnel").string();
    return m;
  }

  testutil::TempDir home_;
  std::string old_home_;
  host::StandInSketch sketch_;
  std::unique_ptr<SketchURLManager> urls_;
};

TEST_F(MetadataTest, DerivedValues) {
  auto editable = Editable(urls_->ReposURL());
  auto read_only = editable;
  // Read-only needs both changes: the missing save path turns the last part of the key to 1, and
  // the SHA without its prefix brings the short SHA into the file name.
  read_only.savePath.reset();
  read_only.baseSHA = "0123456789abcdef";
  auto legacy = editable;
  legacy.varnelFileVersion.reset();
  auto no_project = editable;
  no_project.projectId.reset();
  struct Case {
    const char* name;
    SketchVarnelMetadata m;
    const char* key;  // "" for none
    const char* base_file_name;
    const char* short_sha;  // "" for none
    bool read_only, legacy;
  };
  // The short SHA follows the prefix of the base SHA, not the version or the project, so the last
  // two cases have none either. Without a project only the key disappears; the file name stays.
  const Case kCases[] = {
      {"editable", editable, "p1/master/Master/f1/0123456789abcdef/0", "Icons (Master)", "", false, false},
      {"read-only", read_only, "p1/master/Master/f1/0123456789abcdef/1", "Icons (Master @ 0123456)", "0123456", true,
       false},
      {"no version", legacy, "p1/master/Master/f1/0123456789abcdef/0", "Icons (Master)", "", false, true},
      {"no project", no_project, "", "Icons (Master)", "", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.m.MetadataKey().value_or(""), c.key);
    EXPECT_EQ(c.m.BaseFileName(), c.base_file_name);
    EXPECT_EQ(c.m.ShortSha().value_or(""), c.short_sha);
    EXPECT_EQ(c.m.IsReadOnly(), c.read_only);
    EXPECT_EQ(c.m.IsFromLegacyVarnelFile(), c.legacy);
    EXPECT_EQ(c.m.ActualSHA(), "0123456789abcdef");
  }
  // The editing copy's place, as varnel-cli makes it.
  EXPECT_EQ(*read_only.EditingFileURL(*urls_), urls_->EditingURL() / "f1/master/0123456/Icons (Master @ 0123456).sketch");
  // With no short SHA the commit folder is left out, so the copy lies directly in the branch
  // folder.
  EXPECT_EQ(*editable.EditingFileURL(*urls_), urls_->EditingURL() / "f1/master/Icons (Master).sketch");
  // The keys are expected in alphabetical order, not in the order of the attribute table, and the
  // version as a number without quotes.
  EXPECT_EQ(json::Encode(editable.ToDictionary()).value_or(""),
            R"({"baseSHA":"HEAD/0123456789abcdef","branchId":"master","branchName":"Master","fileId":"f1",)"
            R"("fileTreeSHA":"t1","name":"Icons","projectId":"p1","projectName":"Proj","savePath":")" +
                editable.savePath.value() + R"(","varnelFileVersion":2})");
}

// The attributes as getfattr shows them, read back by the plug-in and by
// the program's own reader; a crafted save path is not taken.
TEST_F(MetadataTest, ExtendedAttributes) {
  const fs::path doc = Copy(urls_->EditingURL() / "f1/master/Icons (Master).sketch");
  // A file without attributes gives none here, while MetadataWithURL below still returns a record,
  // only without values.
  EXPECT_FALSE(SketchVarnelMetadata::ReadMetadataFromURL(doc).has_value());
  EXPECT_FALSE(SketchVarnelMetadata::MetadataWithURL(doc, *urls_).projectId.has_value());

  auto written = Editable(urls_->ReposURL());
  written.SaveToUrl(doc);
  const std::string dump = testutil::MustRun("getfattr -d --absolute-names '" + doc.string() + "'");
  for (auto name : SketchVarnelMetadata::AttributeNames()) {
    EXPECT_NE(dump.find("user." + SketchVarnelMetadata::XattrKey(name) + "="), std::string::npos) << name << dump;
  }
  // The version is a number in the dictionary but is stored as text in the attribute, so reading
  // has to convert it back.
  EXPECT_NE(dump.find("user.com.varnelapp.metadata.varnelFileVersion=\"2\""), std::string::npos) << dump;
  auto back = SketchVarnelMetadata::MetadataWithURL(doc, *urls_);
  // Comparing whole dictionaries also covers the "HEAD/" prefix, which would be lost if the bare
  // SHA were read instead of the older attribute.
  EXPECT_EQ(back.ToDictionary(), written.ToDictionary());
  // varnel-cli's reader sees the same copy: editable, with the bare SHA.
  auto theirs = files::varnelv2::ReadMetadataFromXattrs(doc);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Message();
  EXPECT_FALSE((*theirs)->ReadOnly());
  EXPECT_EQ((*theirs)->SHA(), "0123456789abcdef");
  EXPECT_EQ((*theirs)->Version(), 2);

  struct Case {
    const char* save_path;
    bool kept;
  };
  // The first path is absolute but outside the store, and the second climbs out of it once
  // normalised. The empty one is dropped as unset before any path check. The last restores the
  // good path, which shows that the refusals came from the value alone.
  const Case kCases[] = {
      {"/etc/passwd", false},
      {"../../../../outside.varnel", false},
      {"", false},
      {nullptr, true},  // the store's own path, written above
  };
  for (const auto& c : kCases) {
    std::string path = c.save_path ? c.save_path : written.savePath.value();
    // Joined without normalising, so the ".." parts reach the attribute and KeepSavePathInside has
    // to resolve them.
    if (c.save_path && std::string_view(c.save_path).starts_with("..")) path = (urls_->ReposURL() / path).string();
    SCOPED_TRACE(path);
    testutil::MustRun("setfattr -n user.com.varnelapp.metadata.savePath -v '" + path + "' '" + doc.string() + "'");
    auto read = SketchVarnelMetadata::MetadataWithURL(doc, *urls_);
    EXPECT_EQ(read.savePath.has_value(), c.kept);
    // Only the save path attribute was changed, so this shows that the read-only state follows
    // from it.
    EXPECT_EQ(read.IsReadOnly(), !c.kept);
  }
}

TEST_F(MetadataTest, FromDocumentOnlyInsideTheEditingFolder) {
  auto commander = std::make_shared<runtime::SketchCommander>(
      sketch_.CommandWithSpecifier("com.varnelapp.sketchplugin.1685a5c9-5230-4d37-963c-5efa0f361065", "load"),
      nullptr);
  const fs::path inside = Copy(urls_->EditingURL() / "f1/master/Icons (Master).sketch");
  const fs::path outside = Copy(home_ / "Desktop/Icons.sketch");
  auto written = Editable(urls_->ReposURL());
  // The outside copy gets a complete set of attributes, so its refusal below can only come from
  // where it lies.
  written.SaveToUrl(outside);
  auto outside_doc = sketch_.OpenDocumentWithContentsOfURL(outside, true);
  ASSERT_TRUE(outside_doc.has_value());
  EXPECT_FALSE(SketchVarnelMetadata::MetadataWithExistingDocument(*outside_doc, *commander, *urls_).has_value());

  // Without attributes the document's own stored values are read.
  auto doc = sketch_.OpenDocumentWithContentsOfURL(inside, true);
  ASSERT_TRUE(doc.has_value());
  // The document lies in the right folder but has no metadata yet: the record exists, yet has no
  // key because no project was read.
  auto empty = SketchVarnelMetadata::MetadataWithExistingDocument(*doc, *commander, *urls_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->MetadataKey().has_value());
  written.AddToDocument(*doc, commander.get());
  testutil::MustRun("setfattr -x user.com.varnelapp.metadata.projectId '" + inside.string() + "'");
  // Together with projectId above, this strips both the older and the newer attribute names.
  // Anything left could make the file's attributes answer first, and the stored values would not
  // be tested.
  for (auto name : {"name", "fileId", "savePath", "branchId", "branchName", "projectName", "baseSHA", "fileTreeSHA",
                    "varnelFileVersion", "readOnly", "sha", "version", "fileTreeSha"}) {
    testutil::Run("setfattr -x user.com.varnelapp.metadata." + std::string(name) + " '" + inside.string() + "'");
  }
  auto stored = SketchVarnelMetadata::MetadataWithExistingDocument(*doc, *commander, *urls_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ToDictionary(), written.ToDictionary());
}

TEST_F(MetadataTest, FromProgramJSON) {
  const json::Map current{{"projectId", "p1"}, {"projectName", "Proj"}, {"branchId", "master"},
                          {"branchName", "Master"}, {"fileId", "f1"}, {"fileTreeSha", "t1"},
                          {"sha", "0123456789abcdef"}, {"name", "Icons"}, {"version", 2}, {"readOnly", true}};
  // Uses the second spelling of the tree SHA, the SHA and the version. It has neither "readOnly"
  // nor a save path, so it comes out read-only like the record above and the two dictionaries can
  // be equal.
  const json::Map older{{"projectId", "p1"}, {"projectName", "Proj"}, {"branchId", "master"},
                        {"branchName", "Master"}, {"fileId", "f1"}, {"fileTreeSHA", "t1"},
                        {"baseSHA", "0123456789abcdef"}, {"name", "Icons"}, {"varnelFileVersion", 2}};
  auto a = SketchVarnelMetadata::InitWithJSON(current, *urls_);
  auto b = SketchVarnelMetadata::InitWithJSON(older, *urls_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->ToDictionary(), b->ToDictionary());
  EXPECT_TRUE(a->IsReadOnly());

  // A clone, because the unchanged map is the starting point for the missing-key cases below.
  auto editable_json = current.Clone();
  editable_json.Set("readOnly", false);
  auto editable = SketchVarnelMetadata::InitWithJSON(editable_json, *urls_);
  ASSERT_TRUE(editable.has_value());
  EXPECT_EQ(editable->baseSHA, "HEAD/0123456789abcdef");
  // The JSON has no save path; this one is built from the project id and the file id.
  EXPECT_EQ(editable->savePath, (urls_->ReposURL() / "p1/f1.varnel").string());

  struct Case {
    const char* drop;
    const char* message;
  };
  // The map holds just one spelling of each key, so erasing it leaves no alternative for
  // InitWithJSON to fall back on, and the message names the missing value.
  const Case kCases[] = {
      {"projectId", "project id missing from file metadata JSON"},
      {"branchId", "branch id missing from file metadata JSON"},
      {"fileId", "file id missing from file metadata JSON"},
      {"fileTreeSha", "file tree sha missing from file metadata JSON"},
      {"sha", "sha missing from file metadata JSON"},
      {"name", "name missing from file metadata JSON"},
      {"version", "file version missing from file metadata JSON"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.drop);
    auto json = current.Clone();
    json.Erase(c.drop);
    auto made = SketchVarnelMetadata::InitWithJSON(json, *urls_);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), c.message);
  }
  // Ids that are no single path segment never become a save path.
  editable_json.Set("fileId", "../../x");
  auto crafted = SketchVarnelMetadata::InitWithJSON(editable_json, *urls_);
  // The crafted id does not make the call fail; it only costs the record its save path, which is
  // what makes it read-only.
  ASSERT_TRUE(crafted.has_value());
  EXPECT_TRUE(crafted->IsReadOnly());
}

}  // namespace
}  // namespace sketchplugin::sdk
