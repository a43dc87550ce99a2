/*
 * Checks how version 2 metadata moves between a record, a file's extended attributes, decoded JSON
 * and the deprecated fields. Attribute tests work on real temporary files, partly with getfattr
 * and setfattr as an outside view, and are skipped where the file system keeps no user attributes.
 * The table tests on attributes and legacy fields compare whole records through Map(), so a field
 * that changes unexpectedly fails them too.
 */
#include "files/varnel/varnelv2/metadata.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json/decode.h"
#include "files/varnel/varnelv3/metadata.h"
#include "platform/xattr/xattr.h"
#include "testutil/testutil.h"

namespace files::varnelv2 {
namespace {

using varnel::internal::MetadataRecord;

// A file in a folder whose file system keeps user attributes, or a skip.
#define FILE_WITH_XATTRS(dir, file)                                                        \
  testutil::TempDir dir;                                                                   \
  const auto file = (dir) / "doc.sketch";                                                  \
  testutil::WriteFileOrDie(file, "x");                                                     \
  if (platform::xattr::IsNotSupported(platform::xattr::Set(file, "varnel.probe", "1"))) { \
    GTEST_SKIP() << "no user extended attributes on " << (dir).path();                     \
  }

// Sets nine fields and leaves ReadOnly false, which together make the ten current keys the write
// test counts. The deprecated fields stay empty.
MetadataRecord Sample() {
  MetadataRecord r;
  r.ProjectID = "P";
  r.BranchID = "B";
  r.BranchName = "main";
  r.FileID = "F";
  r.Name = "Doc";
  r.ProjectName = "Proj";
  r.SHA = "S";
  r.FileTreeSHA = "T";
  r.Version = 2;
  return r;
}

TEST(Metadata, WrittenAttributesShowInGetfattrAndReadBack) {
  FILE_WITH_XATTRS(dir, file);
  // The mode and the unrelated attribute are set before writing, to show below that the write
  // keeps both.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  testutil::MustRun("setfattr -n user.other -v keep " + file.string());
  auto record = std::make_shared<Metadata>(Sample());
  // The accented name is checked only after reading back, not in the getfattr output.
  record->Name = "Doc é";
  auto wrapper = Wrap(record);
  // An error converts to true, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(WriteXattrMetadata(file, *wrapper));

  std::string dump = testutil::MustRun("getfattr -d --absolute-names " + file.string());
  for (const char* line :
       {"user.com.varnelapp.metadata.projectId=\"P\"", "user.com.varnelapp.metadata.readOnly=\"false\"",
        "user.com.varnelapp.metadata.version=\"2\"", "user.com.varnelapp.metadata.projectName=\"Proj\"",
        "user.com.varnelapp.metadata.fileTreeSha=\"T\"", "user.other=\"keep\""}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
  }
  // Exactly the ten current keys: deprecated ones are empty and so left out.
  EXPECT_EQ(testutil::MustRun("getfattr -d --absolute-names -m '^user\\.com\\.varnelapp\\.metadata\\.' " +
                              file.string() + " | grep -c ="),
            "10\n");
  // An empty text is an attribute with an empty value.
  record->BranchName = "";
  // The wrapper shares `record`, so the change made directly to it is what gets written.
  ASSERT_FALSE(WriteXattrMetadata(file, *wrapper));
  EXPECT_EQ(testutil::MustRun("getfattr --only-values --absolute-names -n user.com.varnelapp.metadata.branchName " +
                              file.string()),
            "");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions to compare with
  // 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto back = ReadMetadataFromXattrs(file);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE((*back)->Equals(wrapper.get()));
  EXPECT_EQ((*back)->Name(), "Doc é");
  EXPECT_EQ((*back)->Version(), 2);
  EXPECT_EQ((*back)->ProjectName(), "Proj");
  EXPECT_TRUE((*back)->Valid());
}

TEST(Metadata, ReadsAttributesSetByOtherTools) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attrs;
    bool ok;
    MetadataRecord want;
  };
  // Expected from the deprecated attributes alone: varnelFileVersion 2 also fills Version, and
  // "HEAD/abc" gives the SHA "abc". ReadOnly stays false here although the attribute says "true",
  // because the "HEAD/" prefix marks an editing copy.
  MetadataRecord legacy;
  legacy.Version = 2;
  legacy.VersionDeprecated = 2;
  legacy.BaseSHADeprecated = "HEAD/abc";
  legacy.SHA = "abc";
  MetadataRecord upper;
  upper.ReadOnly = true;
  MetadataRecord plus;
  // A leading plus sign is accepted, whereas a leading blank in " 7" fails the read.
  plus.Version = 7;
  const Case kCases[] = {
      {"none", {{"user.unrelated", "1"}}, true, {}},
      {"readOnly TRUE", {{"readOnly", "TRUE"}}, true, upper},
      {"readOnly yes", {{"readOnly", "yes"}}, false, {}},
      {"version +7", {{"version", "+7"}}, true, plus},
      {"version blank 7", {{"version", " 7"}}, false, {}},
      {"version empty", {{"version", ""}}, false, {}},
      {"version fraction", {{"version", "2.5"}}, false, {}},
      {"unknown key", {{"colour", "red"}}, true, {}},
      {"legacy", {{"varnelFileVersion", "2"}, {"baseSHA", "HEAD/abc"}, {"readOnly", "true"}}, true, legacy},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FILE_WITH_XATTRS(dir, file);
    for (const auto& [key, value] : c.attrs) {
      // Set takes names without the "user." prefix, so "user.unrelated" is cut to "unrelated",
      // while a bare "version" becomes "com.varnelapp.metadata.version".
      std::string name = key.starts_with("user.") ? key.substr(5) : "com.varnelapp.metadata." + key;
      ASSERT_FALSE(platform::xattr::Set(file, name, value));
    }
    auto got = ReadMetadataFromXattrs(file);
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with("error reading metadata: ")) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The record is reachable only through the concrete wrapper, not the general interface.
    auto* w = dynamic_cast<MetadataWrapper*>(got->get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(base::json::Value(w->Record()->Map()), base::json::Value(c.want.Map()));
    // Reading without error does not make a record valid: all these records are too incomplete.
    EXPECT_FALSE((*got)->Valid());
  }
}

TEST(Metadata, MissingFileGivesItsStatusError) {
  testutil::TempDir dir;
  auto got = ReadMetadataFromXattrs(dir / "absent");
  ASSERT_FALSE(got.has_value());
  // The errno survives, so a caller can tell a missing file from a malformed value.
  EXPECT_EQ(base::ErrnoOf(got.error()), ENOENT);
}

// Unlike attributes, where one bad value fails the read, a map value of the wrong type is ignored
// and the field keeps its default. Integers are more lenient: 2.9 is cut to 2 and the text "3"
// gives 3, but 1e300 is beyond int64_t and leaves 0.
TEST(Metadata, FromMapTakesOwnTypesAndNumbersForIntegers) {
  struct Case {
    const char* name;
    const char* json;
    int64_t version;
    bool read_only;
    const char* project;
  };
  const Case kCases[] = {
      {"double truncated", R"({"version":2.9})", 2, false, ""},
      {"decimal text", R"({"version":"3"})", 3, false, ""},
      {"bad text keeps", R"({"version":"x"})", 0, false, ""},
      {"text for bool ignored", R"({"readOnly":"true"})", 0, false, ""},
      {"bool", R"({"readOnly":true,"projectId":"P"})", 0, true, "P"},
      {"number for text ignored", R"({"projectId":5,"name":null})", 0, false, ""},
      {"deprecated version moves", R"({"varnelFileVersion":2})", 2, false, ""},
      {"huge double ignored", R"({"version":1e300})", 0, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto map = base::json::Decode(c.json);
    ASSERT_TRUE(map.has_value());
    auto r = NewMetadataFromMap(map->AsMap());
    EXPECT_EQ(r->Version, c.version);
    EXPECT_EQ(r->ReadOnly, c.read_only);
    EXPECT_EQ(r->ProjectID, c.project);
  }
}

TEST(Metadata, LegacyFieldsMoveBothWays) {
  struct Case {
    const char* name;
    MetadataRecord in;
    bool legacy_values;  // SetLegacyValues("repo/doc.sketch") instead of HandleLegacyMetadata
    MetadataRecord want;
  };
  // Carries deprecated values on purpose, to show that neither direction touches a version 3
  // record.
  MetadataRecord v3;
  v3.Version = 3;
  v3.BaseSHADeprecated = "HEAD/x";
  v3.FileTreeSHADeprecated = "t";
  v3.ReadOnly = true;
  MetadataRecord old_in;
  old_in.FileTreeSHADeprecated = "t";
  old_in.BaseSHADeprecated = "c";
  old_in.ReadOnly = true;
  // The old values stay next to the new ones. "c" has no "HEAD/" prefix, so it becomes the SHA
  // unchanged and the record remains read-only.
  MetadataRecord old_out = old_in;
  old_out.FileTreeSHA = "t";
  old_out.SHA = "c";
  MetadataRecord edit;
  edit.SHA = "S";
  edit.Version = 2;
  edit.FileTreeSHA = "T";
  // An editing copy gets its SHA as "HEAD/S" together with the save path.
  MetadataRecord edit_out = edit;
  edit_out.BaseSHADeprecated = "HEAD/S";
  edit_out.VersionDeprecated = 2;
  edit_out.FileTreeSHADeprecated = "T";
  edit_out.SavePathDeprecated = "repo/doc.sketch";
  MetadataRecord view = edit;
  view.ReadOnly = true;
  // A read-only copy gets the bare "S" and no save path; version and tree SHA are filled as for
  // editing.
  MetadataRecord view_out = edit_out;
  view_out.ReadOnly = true;
  view_out.BaseSHADeprecated = "S";
  view_out.SavePathDeprecated = "";
  const Case kCases[] = {
      {"version 3 untouched", v3, false, v3},
      {"old record read", old_in, false, old_out},
      {"editing copy", edit, true, edit_out},
      {"read-only copy", view, true, view_out},
      {"version 3 gets none", v3, true, v3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<Metadata>(c.in);
    if (c.legacy_values) {
      auto wrapper = Wrap(record);
      // The legacy call is not part of fileapi::Metadata, so it is reached by a cast, which must
      // give null for version 3 wrappers, as checked at the end.
      auto* legacy = dynamic_cast<fileapi::LegacyMetadata*>(wrapper.get());
      ASSERT_NE(legacy, nullptr);
      legacy->SetLegacyValues("repo/doc.sketch");
    } else {
      HandleLegacyMetadata(record.get());
    }
    EXPECT_EQ(base::json::Value(record->Map()), base::json::Value(c.want.Map()));
  }
  EXPECT_EQ(dynamic_cast<fileapi::LegacyMetadata*>(varnelv3::Wrap(std::make_shared<Metadata>()).get()), nullptr);
}

TEST(Metadata, EqualsJSONAndWrappers) {
  auto a = Wrap(std::make_shared<Metadata>(Sample()));
  // Project name and version differ, yet the two count as equal, even across wrapper versions;
  // ReadOnly, changed next, does count.
  auto other = Sample();
  other.ProjectName = "else";
  other.Version = 3;
  auto b = varnelv3::Wrap(std::make_shared<Metadata>(other));
  EXPECT_TRUE(a->Equals(b.get()));
  b->SetReadOnly(true);
  EXPECT_FALSE(a->Equals(b.get()));
  // A wrapper may hold no record: two such are equal, one never equals a filled wrapper, and its
  // JSON is "null".
  auto none = Wrap(nullptr);
  EXPECT_TRUE(none->Equals(Wrap(nullptr).get()));
  EXPECT_FALSE(none->Equals(a.get()));
  EXPECT_FALSE(a->Equals(none.get()));
  EXPECT_FALSE(a->Equals(nullptr));
  EXPECT_TRUE(none->Map().IsNull());
  EXPECT_TRUE(none->MapString().empty());
  EXPECT_EQ(*none->MarshalJSON(), "null");

  // Setters write through to the record that Wrap was given.
  auto record = std::make_shared<Metadata>();
  // The temporary wrapper is gone after this statement, but the values remain in the shared
  // record.
  Wrap(record)->SetBranchID("B").SetName("N").SetVersion(2);
  EXPECT_EQ(record->BranchID, "B");
  EXPECT_EQ(record->Name, "N");
  Metadata legacy = Sample();
  legacy.SavePathDeprecated = "p<";
  EXPECT_EQ(*Wrap(std::make_shared<Metadata>(legacy))->MarshalJSON(),
            R"({"branchId":"B","branchName":"main","fileId":"F","fileTreeSha":"T","name":"Doc","projectId":"P",)"
            R"("projectName":"Proj","readOnly":false,"sha":"S","version":2,"savePath":"p\u003c"})");
  // ReadFromMap replaces the record, leaving the old one as it was.
  auto w = Wrap(record);
  w->ReadFromMap(base::json::Map{{"fileId", "G"}});
  EXPECT_EQ(w->FileID(), "G");
  // Had the map been read into the shared record, this would be "G".
  EXPECT_EQ(record->FileID, "");
}

}  // namespace
}  // namespace files::varnelv2
