/*
 * Runs the reading and writing of the record against real zip packages. MakePackage builds one
 * with the shell's zip tool; the tests then call the functions and look at the outcome from
 * outside with unzip, zipinfo, stat and getxattr, so the command-line tools have to be installed.
 * A base::Error converts to true when it holds an error, so ASSERT_FALSE around a write means that
 * it succeeded.
 */
#include "files/sketch/metadata.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/sketch/constants.h"
#include "files/sketch/package.h"
#include "files/varnel/varnelv2/metadata.h"
#include "foundation/tracing/tracing.h"
#include "testutil/testutil.h"
#include "testutil/tracing.h"

namespace files::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
const base::Context kBg = base::Context::Background();

// A package with the given document.json, a page, an image and a font.
fs::path MakePackage(const testutil::TempDir& tmp, const std::string& document) {
  // Some tests call this repeatedly in one folder. The old archive has to go first, since zip
  // would otherwise update it and keep its entries.
  testutil::MustRun("rm -rf src p.sketch && mkdir -p src/pages src/images src/fonts", tmp.path());
  testutil::WriteFileOrDie(tmp / "src/document.json", document);
  testutil::WriteFileOrDie(tmp / "src/meta.json", R"({"version":121})");
  testutil::WriteFileOrDie(tmp / "src/pages/P.json", R"({"_class":"page"})");
  testutil::WriteFileOrDie(tmp / "src/images/i.png", "png");
  testutil::WriteFileOrDie(tmp / "src/fonts/f.ttf", "ttf");
  // The -0 stores every entry, so a deflated one found later can only come from the rewrite. The
  // -D leaves out folder entries, and the order of the names here is the order of the entries.
  testutil::MustRun("cd src && zip -q -X -D -0 ../p.sketch document.json meta.json pages/P.json images/i.png "
                    "fonts/f.ttf",
                    tmp.path());
  return tmp / "p.sketch";
}

// The key in quotes, for pasting into JSON text; nothing in it is escaped.
std::string Plugin() { return "\"" + std::string(kPluginKey) + "\""; }

TEST(Metadata, ReadFindsTheRecordOnlyThroughMaps) {
  struct Case {
    std::string name, document, want;  // want: the encoded record, "" for none
  };
  // Each case but the first breaks one step of the path to the record. None of these is an error:
  // the read succeeds without a record.
  const Case kCases[] = {
      {"record", R"({"userInfo":{)" + Plugin() + R"(:{"metadata":{"fileId":"f"}}}})", R"({"fileId":"f"})"},
      {"metadata is text", R"({"userInfo":{)" + Plugin() + R"(:{"metadata":"x"}}})", ""},
      {"metadata is a list", R"({"userInfo":{)" + Plugin() + R"(:{"metadata":[]}}})", ""},
      {"no userInfo", R"({"_class":"document"})", ""},
      {"userInfo is a list", R"({"userInfo":[]})", ""},
  };
  testutil::TempDir tmp;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto record = ReadMetadataFromPackage(MakePackage(tmp, c.document));
    ASSERT_TRUE(record.has_value()) << record.error().Message();
    // An empty record would encode as {}, so it cannot be mistaken for no record.
    EXPECT_EQ(record->has_value() ? json::Encode(**record).value() : "", c.want);
  }
  testutil::WriteFileOrDie(tmp / "not.sketch", "plain text");
  auto bad = ReadMetadataFromPackage(tmp / "not.sketch");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to read zip file: ")) << bad.error().Message();
}

TEST(Metadata, WriteReplacesOnlyThePluginMemberAndKeepsTheFile) {
  testutil::TempDir tmp;
  // The other plug-in's member has to survive, while "x" beside "metadata" has to go, because the
  // plug-in's value is replaced whole.
  const fs::path pkg = MakePackage(
      tmp, R"({"_class":"document","userInfo":{"other.plugin":{"k":1},)" + Plugin() + R"(:{"metadata":{},"x":2}}})");
  ASSERT_EQ(chmod(pkg.c_str(), 0640), 0);
  // Fails on a file system without user attributes; the attribute check further down is then
  // skipped.
  const bool xattrs = setxattr(pkg.c_str(), "user.other", "v", 1, 0) == 0;
  fs::create_directory(tmp / "tmp");

  const json::Map record{{"fileId", "F"}, {"fileTreeSha", "abc"}};
  ASSERT_FALSE(WriteMetadataIntoPackage(pkg, record, tmp / "tmp"));

  auto read = ReadMetadataFromPackage(pkg);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_TRUE(**read == record);
  const std::string document = testutil::MustRun("unzip -p '" + pkg.string() + "' document.json");
  // The plug-in key comes first here though the source has it second, so the expected text does
  // not follow the order of the source.
  EXPECT_EQ(document, R"({"_class":"document","userInfo":{)" + Plugin() +
                          R"(:{"metadata":{"fileId":"F","fileTreeSha":"abc"}},"other.plugin":{"k":1}}})");
  // Entries keep their order; images stored, all else deflated.
  EXPECT_EQ(testutil::MustRun("zipinfo '" + pkg.string() + "' | awk 'NR>2 && !/ files?, / {print $6, $NF}'"),
            "defN document.json\ndefN meta.json\ndefN pages/P.json\nstor images/i.png\ndefN fonts/f.ttf\n");
  testutil::MustRun("unzip -tq '" + pkg.string() + "'");
  struct stat st {};
  ASSERT_EQ(stat(pkg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (xattrs) {
    char value[8] = {};
    EXPECT_EQ(getxattr(pkg.c_str(), "user.other", value, sizeof value), 1);
    EXPECT_EQ(value[0], 'v');
  }
  EXPECT_TRUE(fs::is_empty(tmp / "tmp"));
}

TEST(Metadata, WriteMakesUserInfoWhenMissing) {
  testutil::TempDir tmp;
  const fs::path pkg = MakePackage(tmp, R"({"_class":"document"})");
  ASSERT_FALSE(WriteMetadataIntoPackage(pkg, json::Map{{"fileId", "F"}}, tmp.path()));
  EXPECT_EQ(testutil::MustRun("unzip -p '" + pkg.string() + "' document.json"),
            R"({"_class":"document","userInfo":{)" + Plugin() + R"(:{"metadata":{"fileId":"F"}}}})");
}

TEST(Metadata, BrokenPackagesStayAsTheyWere) {
  struct Case {
    std::string name, make;
    const base::Error* sentinel;
  };
  // Each case stops the write at another stage. The cut archive has lost its end, where zip
  // readers look for the directory, so opening fails; the cut JSON fails while the copy is being
  // written; a package without document.json is copied to the end before it is refused. A null
  // sentinel accepts any error.
  const Case kCases[] = {
      {"truncated zip", "head -c 300 p.sketch > t && mv t p.sketch", nullptr},
      {"document.json not JSON", "printf '{\"a\":' > src/document.json && rm p.sketch && cd src && zip -q -r -X -D "
                                 "../p.sketch .",
       nullptr},
      {"missing document.json", "zip -q -d p.sketch document.json", &ErrNotSketchDocument},
  };
  testutil::TempDir tmp;
  fs::create_directory(tmp / "tmp");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path pkg = MakePackage(tmp, R"({"_class":"document"})");
    testutil::MustRun(c.make, tmp.path());
    // Read after the case's command, so the comparison is with the broken package and not with the
    // one MakePackage built.
    const std::string before = testutil::ReadFileOrDie(pkg);
    base::Error err = WriteMetadataIntoPackage(pkg, json::Map{{"fileTreeSha", "abc"}}, tmp / "tmp");
    ASSERT_TRUE(err);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(err, *c.sentinel)) << err.Message();
    }
    EXPECT_EQ(testutil::ReadFileOrDie(pkg), before);
    EXPECT_TRUE(fs::is_empty(tmp / "tmp"));
  }
}

TEST(Metadata, RecordTravelsThroughDocumentAndAttributes) {
  testutil::TempDir tmp;
  const fs::path pkg = MakePackage(tmp, R"({"userInfo":{)" + Plugin() + R"(:{"metadata":{"fileId":"inside"}}}})");
  // A newly zipped file has no metadata attributes, so this record comes from document.json.
  auto inside = ReadMetadata(kBg, pkg);
  ASSERT_TRUE(inside.has_value() && *inside != nullptr) << (inside ? "" : inside.error().Message());
  EXPECT_EQ((*inside)->FileID(), "inside");

  auto record = varnelv2::Wrap(varnelv2::NewMetadataFromMap(
      json::Map{{"fileId", "F"}, {"branchId", "B"}, {"projectId", "P"}, {"sha", "S"}, {"fileTreeSha", "T"},
                {"version", int64_t{2}}}));
  ASSERT_FALSE(WriteMetadata(kBg, pkg, *record, tmp.path()));
  // Looks into the package directly. ReadMetadata below may answer from the attributes or from the
  // document, depending on the file system, and either has to give F.
  auto read = ReadMetadataFromPackage(pkg);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->Find("fileId")->AsText(), "F");
  auto again = ReadMetadata(kBg, pkg);
  ASSERT_TRUE(again.has_value() && *again != nullptr);
  EXPECT_EQ((*again)->FileID(), "F");
}

TEST(Metadata, ReadAndWriteOpenTheirSpans) {
  testutil::RecordingTracer tracer;
  testutil::TempDir tmp;
  const fs::path pkg = MakePackage(tmp, R"({"_class":"document"})");
  auto [parent, ctx] = foundation::tracing::StartSpan(kBg, "caller");
  auto record = varnelv2::Wrap(varnelv2::NewMetadataFromMap(json::Map{{"fileId", "F"}, {"fileTreeSha", "T"}}));
  ASSERT_FALSE(WriteMetadata(ctx, pkg, *record, tmp.path()));
  auto read = ReadMetadata(ctx, pkg);
  ASSERT_TRUE(read.has_value() && *read != nullptr) << (read ? "" : read.error().Message());
  EXPECT_EQ((*read)->FileID(), "F");
  // A read that fails ends its span too.
  EXPECT_FALSE(ReadMetadata(ctx, tmp / "missing.sketch").has_value());
  // The calls end their own spans on return; this one has to be ended by hand before the counting.
  parent->Finish();
  EXPECT_EQ(tracer.Count("file.sketch.WriteMetadata"), 1u);
  // One read that succeeds and one that fails.
  EXPECT_EQ(tracer.Count("file.sketch.ReadMetadata"), 2u);
  EXPECT_EQ(tracer.Count("caller"), 1u);
}

}  // namespace
}  // namespace files::sketch
