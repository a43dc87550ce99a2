// Working-copy metadata of XD packages (attributes set and read with setfattr
// and getfattr, the manifest's plug-in copy) and the XD application.
#include "files/xd/metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json/encode.h"
#include "files/varnel/varnelv3/metadata.h"
#include "files/xd/bundle.h"
#include "files/xd/testdata/packages_test.h"

namespace files::xd {
namespace {

namespace json = base::json;
namespace tp = testpackages;
const base::Context kBg = base::Context::Background();

// Sets the attributes with the setfattr tool, so that reading is tested apart from our own writer.
// Key, value and path go into a shell command, the last two in single quotes, and so must not
// contain a single quote themselves.
void SetAttrs(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& attrs) {
  for (const auto& [key, value] : attrs) {
    testutil::MustRun("setfattr -n user.com.varnelapp.metadata." + key + " -v '" + value + "' '" + path.string() + "'");
  }
}

// Together these four make the attributes valid; the tests below drop "name" to get an incomplete
// set.
const std::vector<std::pair<std::string, std::string>> kValid = {
    {"projectId", "p1"}, {"branchId", "b1"}, {"fileId", "f1"}, {"name", "Design"}};

// The manifest's plug-in metadata, in its two levels of JSON text.
std::string PluginManifest(const json::Map& fields) {
  // Three encodings in all: the fields become a text, that text a value in the plug-in map, and
  // the map in turn a quoted string in the manifest. The entry "other.plugin" makes sure the
  // reader picks by key.
  const std::string inner = json::Encode(fields).value();
  const std::string outer = json::Encode(json::Map{{"com.varnelapp.xdplugin", inner}, {"other.plugin", "{}"}}).value();
  return tp::Manifest(R"("uxdesign#docPluginMetadata":)" + json::Encode(outer).value() + ",");
}

// Follows the order of sources: attributes, then the manifest, then nothing. Each package is built
// so that only one source can explain the result.
TEST(XdMetadataRead, AttributesFirstThenTheManifest) {
  testutil::TempDir dir;
  // Valid attributes answer without opening the file, which is no archive.
  const std::filesystem::path plain = dir / "plain.xd";
  testutil::WriteFileOrDie(plain, "not a zip archive");
  SetAttrs(plain, kValid);
  base::Result<std::shared_ptr<fileapi::Metadata>> got = ReadMetadata(kBg, plain);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->ProjectID(), "p1");
  EXPECT_EQ((*got)->Name(), "Design");

  // Once removed, the plug-in's copy in the manifest answers, without "filePath".
  const std::filesystem::path package = dir / "package.xd";
  tp::WritePackage(package, tp::SyntheticEntries({{"manifest", PluginManifest(json::Map{
      {"projectId", "p2"}, {"branchId", "b2"}, {"fileId", "f2"}, {"name", "Copy"}, {"readOnly", true},
      {"filePath", "/somewhere/package.xd"}})}}));
  // Set and then removed, so the package has carried attributes before, and the empty getfattr
  // output below proves none are left to answer.
  SetAttrs(package, kValid);
  for (const auto& [key, value] : kValid) {
    testutil::MustRun("setfattr -x user.com.varnelapp.metadata." + key + " '" + package.string() + "'");
  }
  EXPECT_EQ(testutil::MustRun("getfattr -d '" + package.string() + "'"), "");
  got = ReadMetadata(kBg, package);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->ProjectID(), "p2");
  EXPECT_EQ((*got)->FileID(), "f2");
  EXPECT_TRUE((*got)->ReadOnly());
  EXPECT_TRUE((*got)->Valid());
  // The plug-in's text has a filePath, but the metadata read from it must not carry the key on.
  EXPECT_EQ(json::Encode((*got)->Map()).value().find("filePath"), std::string::npos);

  // Incomplete attributes and no plug-in copy: nothing, and no error.
  const std::filesystem::path bare = dir / "bare.xd";
  tp::WritePackage(bare, tp::SyntheticEntries());
  // Without "name" the three attributes are not valid, so the archive is opened. Its manifest has
  // no plug-in metadata, and the result is null.
  SetAttrs(bare, {{"projectId", "p1"}, {"branchId", "b1"}, {"fileId", "f1"}});
  got = ReadMetadata(kBg, bare);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, nullptr);

  // Of two manifests the first counts.
  const std::filesystem::path twice = dir / "twice.xd";
  // Each record has only a projectId and so is incomplete, yet it is returned: validity is asked
  // of the attributes, not of the manifest's copy.
  tp::WritePackage(twice, {{"manifest", PluginManifest(json::Map{{"projectId", "first"}})},
                           {"manifest", PluginManifest(json::Map{{"projectId", "second"}})}});
  got = ReadMetadata(kBg, twice);
  ASSERT_TRUE(got.has_value() && *got != nullptr);
  EXPECT_EQ((*got)->ProjectID(), "first");
}

TEST(XdMetadataRead, Failures) {
  testutil::TempDir dir;
  // A missing file yields no attributes either, so the error that surfaces is the one from opening
  // the archive.
  base::Result<std::shared_ptr<fileapi::Metadata>> got = ReadMetadata(kBg, dir / "missing.xd");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("failed to read zip file: ")) << got.error().Message();

  const std::filesystem::path broken = dir / "broken.xd";
  // Well-formed JSON, but a list where an object is needed.
  tp::WritePackage(broken, {{"manifest", "[]"}});
  got = ReadMetadata(kBg, broken);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "failed to read manifest: entry is not a JSON object");

  // The plug-in's value is the number 1 instead of a JSON text. The manifest itself decodes, so
  // the message names the plug-in metadata and lacks the "failed to read manifest: " prefix.
  tp::WritePackage(broken, {{"manifest", tp::Manifest(R"("uxdesign#docPluginMetadata":"{\"com.varnelapp.xdplugin\":1}",)")}});
  got = ReadMetadata(kBg, broken);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("failed to read manifest plugin metadata: ")) << got.error().Message();
}

TEST(XdMetadataWrite, AttributesAndFailures) {
  testutil::TempDir dir;
  const std::filesystem::path package = dir / "package.xd";
  tp::WritePackage(package, tp::SyntheticEntries());
  auto record = std::make_shared<varnelv3::Metadata>();
  std::shared_ptr<fileapi::Metadata> metadata = varnelv3::Wrap(record);
  // The four fields that validity needs; with fewer, the read below would pass over the attributes
  // and look in the manifest.
  metadata->SetProjectID("p1").SetBranchID("b1").SetFileID("f1").SetName("Design");
  base::Error err = WriteMetadata(kBg, package, *metadata, dir.path());
  ASSERT_FALSE(err) << err.Message();
  // Asks getfattr, not our reader, so that a mistake shared by writer and reader would still show.
  EXPECT_EQ(testutil::MustRun("getfattr --only-values -n user.com.varnelapp.metadata.branchId '" +
                              package.string() + "'"),
            "b1");
  base::Result<std::shared_ptr<fileapi::Metadata>> back = ReadMetadata(kBg, package);
  ASSERT_TRUE(back.has_value() && *back != nullptr);
  EXPECT_TRUE((*back)->Equals(metadata.get()));

  // A failure is returned, not only logged.
  err = WriteMetadata(kBg, dir / "missing.xd", *metadata, dir.path());
  // Attributes need an existing file, so writing to the missing path has to fail.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to write metadata to xattrs: ")) << err.Message();
}

// Sets an environment variable, or unsets it for a null value, and puts the former state back at
// the end of the scope. The tests need it because the environment is shared by the whole process.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, since the pointer from getenv may not survive the setenv that
    // follows. An empty old_ means the variable was not set, which differs from set but empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that did not exist before is removed again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(XdMetadataApp, BundleIDFollowsTheVariantSwitch) {
  const std::vector<std::string> others = {"com.bohemiancoding.sketch3", "com.adobe.illustrator"};
  // The cast gives the null the same type as the literals; a bare nullptr would keep the list's
  // type from being deduced. Null stands for an unset variable.
  for (const char* variant : {"stable", "beta", "Stable", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(variant ? variant : "unset");
    // Ends with each round, so the next value starts from the original environment.
    ScopedEnv env("USE_XD_VARIANT", variant);
    // The same identifier is expected for every variant and every list: empty, without XD, and
    // with XD among others.
    EXPECT_EQ(FindBundleIDOrStable({}), "com.adobe.xd");
    EXPECT_EQ(FindBundleIDOrStable(others), "com.adobe.xd");
    EXPECT_EQ(FindBundleIDOrStable({"x", "com.adobe.xd"}), "com.adobe.xd");
  }
  EXPECT_TRUE(BundleIDs().contains("com.adobe.xd"));
  EXPECT_EQ(BundleIDs().size(), 1u);
}

// Wraps the given keys in a complete property list. The text goes in as it is, so a caller has to
// escape XML characters itself, as "&amp;" below.
std::string Plist(const std::string& dict) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" + dict + "</dict></plist>";
}

TEST(XdMetadataApp, VersionOfTheInstalledXD) {
  testutil::TempDir apps;
  // Both the applications folder and the home folder point to the empty temporary one, so an XD
  // installed on the machine cannot affect the result.
  ScopedEnv env("VARNEL_APPLICATIONS_PATH", apps.path().c_str());
  ScopedEnv home("HOME", apps.path().c_str());
  // No application exists yet, so this fails at reading the list, before any parsing.
  base::Result<std::string> version = GetAppVersion();
  ASSERT_FALSE(version.has_value());
  EXPECT_TRUE(version.error().Message().starts_with("failed to read xd plist file: ")) << version.error().Message();

  const std::filesystem::path contents = apps / "Adobe XD.app/Contents";
  std::filesystem::create_directories(contents / "MacOS");
  testutil::WriteFileOrDie(contents / "Info.plist",
                           Plist("<key>CFBundleIdentifier</key><string>com.adobe.xd</string>"
                                 "<key>CFBundleExecutable</key><string>XD</string>"
                                 "<key>CFBundleShortVersionString</key><string>57.1.12</string>"));
  version = GetAppVersion();
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(*version, "57.1.12");

  // The same list in binary form, as python's plistlib writes it.
  testutil::MustRun("python3 -c 'import plistlib,sys; p=plistlib.load(open(sys.argv[1],\"rb\")); "
                    "plistlib.dump(p, open(sys.argv[1],\"wb\"), fmt=plistlib.FMT_BINARY)' '" +
                    (contents / "Info.plist").string() + "'");
  // The file is still found, so the failure moves from reading to parsing, and only the XML form
  // is accepted.
  version = GetAppVersion();
  ASSERT_FALSE(version.has_value());
  EXPECT_TRUE(version.error().Message().starts_with("failed to parse info plist version: failed to unmarshal plist xml: "))
      << version.error().Message();
}

TEST(XdMetadataApp, VersionInAPropertyList) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;  // nullptr: fails
  };
  // A missing key or a value that is no string gives an empty version and no error; only bytes
  // that are not a list in XML fail. In "after an array" the "x" inside the array must not be
  // taken for the version, which is 4.0. Entities are decoded, so "1.2 &amp; 3" reads as "1.2 &
  // 3".
  const Case cases[] = {
      {"string", Plist("<key>CFBundleShortVersionString</key><string>1.2 &amp; 3</string>"), "1.2 & 3"},
      {"integer", Plist("<key>CFBundleShortVersionString</key><integer>3</integer>"), ""},
      {"absent", Plist("<key>CFBundleVersion</key><string>9</string>"), ""},
      {"after an array", Plist("<key>A</key><array><string>x</string></array>"
                               "<key>CFBundleShortVersionString</key><string>4.0</string>"), "4.0"},
      {"not XML", "{}", nullptr},
      {"empty", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = parseInfoPlistVersion(c.bytes);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with("failed to unmarshal plist xml")) << got.error().Message();
    } else {
      // Checked before the value, because an empty version counts as success and must not be
      // confused with a failure.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace files::xd
