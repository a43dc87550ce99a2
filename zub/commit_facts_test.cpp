#include "zub/commit_facts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "testutil/testutil.h"

namespace zub {
namespace {

namespace fs = std::filesystem;

const std::string kA(40, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef01234567";

TEST(CommitFacts, BlobsReadBackWholeOrNotAtAll) {
  const std::string blob = CommitFacts::Encode({{kA, "{\"type\":\"MERGE\"}\nend 1 0\n"}, {kB, ""}});
  auto entries = CommitFacts::Decode(blob);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[kA], "{\"type\":\"MERGE\"}\nend 1 0\n");
  EXPECT_EQ(entries[kB], "");
  EXPECT_TRUE(CommitFacts::Decode(CommitFacts::Encode({})).empty());

  std::string flipped = blob;
  flipped[flipped.find("MERGE")] = 'm';
  std::string other_layout = blob;
  other_layout[other_layout.find('1')] = '2';
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"cut in the header", blob.substr(0, 5)},
      {"cut in an entry", blob.substr(0, blob.size() / 2)},
      {"cut in the trailer", blob.substr(0, blob.size() - 3)},
      {"without its last line feed", blob.substr(0, blob.size() - 1)},
      {"bytes after the trailer", blob + "x"},
      {"a byte changed", flipped},
      {"another layout", other_layout},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(CommitFacts::Decode(c.bytes).empty());
  }
}

TEST(CommitFacts, KeptAcrossInstancesAndIgnoredWhenDamaged) {
  testutil::TempDir tmp;
  const std::string store = tmp.path().string();
  const fs::path blob = tmp.path() / "DerivedData" / "p1" / "commits" / "meta";
  {
    CommitFacts facts(store, "p1", "meta");
    EXPECT_FALSE(facts.Find(kA));
    ASSERT_FALSE(facts.Save());
    EXPECT_FALSE(fs::exists(blob)) << "nothing learnt, nothing written";
    facts.Remember(kA, "one");
    facts.Remember("HEAD", "not an id");
    facts.Remember(kB, "");
    ASSERT_FALSE(facts.Save());
  }
  CommitFacts again(store, "p1", "meta");
  EXPECT_EQ(again.Find(kA).value_or("?"), "one");
  EXPECT_EQ(again.Find(kB).value_or("?"), "");
  EXPECT_FALSE(again.Find("HEAD"));
  // Another project's facts are its own.
  EXPECT_FALSE(CommitFacts(store, "p2", "meta").Find(kA));

  auto bytes = base::ReadFile(blob);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_FALSE(base::WriteFile(blob, bytes->substr(0, bytes->size() - 4), 0644));
  CommitFacts damaged(store, "p1", "meta");
  EXPECT_FALSE(damaged.Find(kA));
  // Learning again replaces the damaged blob.
  damaged.Remember(kA, "one");
  ASSERT_FALSE(damaged.Save());
  EXPECT_EQ(CommitFacts(store, "p1", "meta").Find(kA).value_or("?"), "one");
}

}  // namespace
}  // namespace zub
