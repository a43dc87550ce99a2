/*
 * Checks the registry's small lookups and the older editing folders as plain values, with no
 * document file read or written. Tables pair inputs with exact results, and failures are told by
 * their text, by IsVersionError or by the path-segment sentinel. The version cases sit on both
 * sides of the limits where NewFile and NewMetadataVersion change their answer.
 */
#include "files/registry/kinds.h"

#include <gtest/gtest.h>

#include "files/registry/editing.h"
#include "foundation/fileutil/path_segment.h"

namespace files::registry {
namespace {

TEST(Kinds, ExtensionsAndTypes) {
  // "x.sketch.zip" shows that the last extension wins, and "a.b/noext" that a folder's full stop
  // is ignored.
  const std::pair<const char*, const char*> kExtensions[] = {
      {"a/x.sketch", ".sketch"}, {"x.sketch.zip", ".zip"}, {"x.SKETCH", ".SKETCH"}, {"dir.varnel", ".varnel"},
      {"a.b/noext", ""},         {"x.ai", ".ai"},           {"/p/q.xd", ".xd"},
  };
  for (const auto& [path, ext] : kExtensions) EXPECT_EQ(Extension(path), ext) << path;
  EXPECT_EQ(ExtForType("sketch"), ".sketch");
  EXPECT_EQ(ExtForType("illustrator"), ".ai");
  EXPECT_EQ(ExtForType("xd"), ".xd");
  EXPECT_EQ(ExtForType("Sketch"), "");
}

TEST(Kinds, NewFileAndMetadataByVersion) {
  // 0 and 1 have no document form of their own: they give one that reports 2.
  for (int64_t version : {0, 1, 2}) {
    auto file = NewFile(version);
    ASSERT_TRUE(file.has_value()) << version;
    EXPECT_EQ((*file)->Version(), 2) << version;
  }
  auto v3 = NewFile(3);
  ASSERT_TRUE(v3.has_value()) << v3.error().Message();
  EXPECT_EQ((*v3)->Version(), 3);
  // 4 is the first number above the handled ones.
  auto v4 = NewFile(4);
  ASSERT_FALSE(v4.has_value());
  EXPECT_TRUE(IsVersionError(v4.error())) << v4.error().Message();
  EXPECT_EQ(NewMetadataVersion(3)->Version(), 3);
  EXPECT_EQ(NewMetadataVersion(1)->Version(), 2);
  EXPECT_EQ(NewMetadataVersion(2)->Version(), 2);
}

TEST(Kinds, VersionErrorIsKnownByItsRootCause) {
  EXPECT_FALSE(IsVersionError(base::Error()));
  EXPECT_TRUE(IsVersionError(NewVersionError("4")));
  EXPECT_TRUE(IsVersionError(base::Wrap(base::Wrap(NewVersionError("4"), "reading"), "saving")));
  // The phrase stands in the wrapper here, while the root says "disk full"; a search of the whole
  // message would match by mistake.
  EXPECT_FALSE(IsVersionError(base::Wrap(base::Error::New("disk full"), "unsupported file version: 4")));
  EXPECT_EQ(NewVersionError("4").Message(), "unsupported file version: 4");
}

TEST(Editing, LegacyEditingFolders) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* bundle;
    bool per_sha;
    const char* want;
  };
  // Sketch differs in three ways: no project, the file before the branch, and no folder for the
  // latest version.
  const Case kCases[] = {
      {"com.adobe.xd", false, "Documents/com.adobe.xd/Edits/p/b/f/latest"},
      {"com.adobe.xd", true, "Documents/com.adobe.xd/Edits/p/b/f/0123456"},
      {"com.adobe.illustrator", false, "Documents/com.adobe.illustrator/Edits/p/b/f/latest"},
      {"com.bohemiancoding.sketch3", false, "Documents/com.bohemiancoding.sketch3/Edits/f/b"},
      {"com.bohemiancoding.sketch3.beta", true, "Documents/com.bohemiancoding.sketch3.beta/Edits/f/b/0123456"},
  };
  for (const Case& c : kCases) {
    // Distinct one-letter ids make a swapped order show in the result.
    auto dir = LegacyEditingFileRelativeDir("p", "b", "f", sha, c.per_sha, c.bundle);
    ASSERT_TRUE(dir.has_value()) << c.bundle << ": " << dir.error().Message();
    EXPECT_EQ(*dir, c.want);
  }
  auto other = LegacyEditingFileRelativeDir("p", "b", "f", sha, false, "com.example.app");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "unsupported bundleID com.example.app");
}

TEST(Editing, IdsAndShaStayOneSafeSegment) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  for (const char* bad : {"../x", "a/b", "", "..", "."}) {
    SCOPED_TRACE(bad);
    // One bundle of each layout, since the file and branch checks must hold for both.
    for (const char* bundle : {"com.adobe.xd", "com.bohemiancoding.sketch3"}) {
      auto by_file = LegacyEditingFileRelativeDir("p", "b", bad, sha, false, bundle);
      auto by_branch = LegacyEditingFileRelativeDir("p", bad, "f", sha, false, bundle);
      ASSERT_FALSE(by_file.has_value());
      ASSERT_FALSE(by_branch.has_value());
      EXPECT_TRUE(base::Is(by_file.error(), foundation::fileutil::ErrUnsafePathSegment));
      EXPECT_TRUE(base::Is(by_branch.error(), foundation::fileutil::ErrUnsafePathSegment));
    }
    // Tried with XD alone, because Sketch folders leave the project id out and do not check it.
    auto by_project = LegacyEditingFileRelativeDir(bad, "b", "f", sha, false, "com.adobe.xd");
    ASSERT_FALSE(by_project.has_value());
    EXPECT_TRUE(base::Is(by_project.error(), foundation::fileutil::ErrUnsafePathSegment));
  }
  // A per-SHA folder needs seven characters, none of them a separator.
  EXPECT_FALSE(LegacyEditingFileRelativeDir("p", "b", "f", "012345", true, "com.adobe.xd").has_value());
  // Nine characters pass the length test, so the refusal comes from the separators in the first
  // seven, "../../x".
  EXPECT_FALSE(LegacyEditingFileRelativeDir("p", "b", "f", "../../x/y", true, "com.adobe.xd").has_value());
  // Without one, the SHA is not used.
  EXPECT_TRUE(LegacyEditingFileRelativeDir("p", "b", "f", "", false, "com.adobe.xd").has_value());
}

}  // namespace
}  // namespace files::registry
