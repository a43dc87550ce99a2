/*
 * Holds ids to the ones git itself gives, through decoding, printing, ordering and hashing. The
 * first tests compare fixed inputs with known digits. The last builds a real repository and hashes
 * each listed object twice, in one call and in small pieces, taking the type, size and expected id
 * from git's own listing.
 */
#include "gitengine/plumbing/hash.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef0123456789abcdef01234567";

TEST(HashTest, NewHashDecodesFromTheStart) {
  struct Case {
    std::string_view name, input, want;
  };
  // Pairs are the unit of decoding: in "01234g" the 4 is dropped with its bad partner, leaving the
  // bytes 01 23, while 38 digits make 19 bytes and leave the twentieth zero.
  const Case kCases[] = {
      {"full", kDigits, kDigits},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF01234567", kDigits},
      {"41 digits", "0123456789abcdef0123456789abcdef012345678", kDigits},
      {"line break after", "0123456789abcdef0123456789abcdef01234567\n", kDigits},
      {"38 digits", "0123456789abcdef0123456789abcdef012345", "0123456789abcdef0123456789abcdef01234500"},
      {"empty", "", "0000000000000000000000000000000000000000"},
      {"starts with non-digit", "x123456789abcdef0123456789abcdef01234567", "0000000000000000000000000000000000000000"},
      {"stops at a bad pair", "01234g", "0123000000000000000000000000000000000000"},
      {"a bad last pair", "0123456789abcdef0123456789abcdef0123456g", "0123456789abcdef0123456789abcdef01234500"},
      {"lone trailing digit", "abc", "ab00000000000000000000000000000000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewHash(c.input).String(), c.want);
  }
  EXPECT_TRUE(NewHash("").IsZero());
  EXPECT_FALSE(NewHash(kDigits).IsZero());
  EXPECT_EQ(ZeroHash.String(), std::string(40, '0'));
  EXPECT_EQ(fmt::format("{}", NewHash(kDigits)), kDigits);
  std::ostringstream os;
  os << NewHash(kDigits);
  EXPECT_EQ(os.str(), kDigits);
}

TEST(HashTest, OrderIsBytewiseUnsigned) {
  // Compared as signed bytes, 80 and ff would sort before 00. "0001" becomes the bytes 00 01 and
  // so precedes "01", which becomes 01 00.
  HashSlice hashes = {NewHash("ff"), NewHash("01"), NewHash("80"), NewHash("0001")};
  HashesSort(hashes);
  std::vector<std::string> got;
  for (const auto& h : hashes) got.push_back(h.String().substr(0, 4));
  EXPECT_EQ(got, (std::vector<std::string>{"0001", "0100", "8000", "ff00"}));
  EXPECT_LT(NewHash("7f"), NewHash("80"));
}

TEST(HashTest, ComputeHashMatchesKnownIds) {
  // The empty blob and the empty tree, as every git prints them.
  EXPECT_EQ(ComputeHash(ObjectType::Blob, {}).String(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // Both contents are empty, so only the type name in the header sets the two ids apart.
  EXPECT_EQ(ComputeHash(ObjectType::Tree, {}).String(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST(HashTest, HasherStreamsAndSumKeepsState) {
  const std::string content = "hello, world\n";
  Hasher h = NewHasher(ObjectType::Blob, static_cast<int64_t>(content.size()));
  h.Write(base::AsBytes(std::string_view(content).substr(0, 5)));
  // This digest covers a header announcing 13 bytes but only "hello" after it. If Sum closed the
  // state, the later write could not lead to the id of the whole content.
  Hash partial = h.Sum();
  h.Write(base::AsBytes(std::string_view(content).substr(5)));
  EXPECT_NE(partial, h.Sum());
  EXPECT_EQ(h.Sum(), ComputeHash(ObjectType::Blob, base::AsBytes(content)));
  EXPECT_EQ(Hasher::BlockSize(), 64u);
  EXPECT_EQ(Hasher::Size(), 20u);
  // A copy goes on alone: neither sees what is written to the other.
  Hasher copy = NewHasher(ObjectType::Blob, static_cast<int64_t>(content.size()));
  copy.Write(base::AsBytes(std::string_view(content).substr(0, 5)));
  Hasher from_copy = copy;
  // Eight bytes, as many as from_copy gets next, so both streams are 13 long and differ in content
  // alone.
  copy.Write(base::AsBytes(std::string_view("XXXXXXXX")));
  from_copy.Write(base::AsBytes(std::string_view(content).substr(5)));
  EXPECT_EQ(from_copy.Sum(), h.Sum());
  EXPECT_NE(copy.Sum(), h.Sum());
  copy = from_copy;
  EXPECT_EQ(copy.Sum(), h.Sum());
  // Reset drops the header too: the state is plain SHA-1 of what follows.
  h.Reset();
  EXPECT_EQ(h.Sum().String(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Every object of a real repository, hashed from its type and content, has
// the id git gives it.
TEST(HashTest, MatchesGitForEveryObjectOfARepository) {
  testutil::TempRepo repo;
  // The script mixes zero bytes, an empty file, nested directories, a symlink and a message with a
  // blank line. Turning autocrlf off keeps git from converting line ends.
  repo.Git(
      "git config core.autocrlf false && printf 'a\\n' > a.txt && mkdir -p d/e && printf '\\0\\1\\2binary' > d/e/b.bin"
      " && printf '' > empty && git add -A && git commit -qm first && printf 'more\\n' >> a.txt"
      " && ln -s a.txt link && git add -A && git commit -qm 'second line\n\nbody' && git tag -a v1 -m 'tag message'");
  std::string listing = repo.Git("git cat-file --batch-all-objects --batch-check");
  std::istringstream lines(listing);
  std::string id, type;
  int64_t size;
  int seen = 0;
  while (lines >> id >> type >> size) {
    SCOPED_TRACE(id + " " + type);
    // Naming the type yields the raw stored bytes; cat-file -p would print a tree as readable
    // text, which hashes differently.
    std::string content = repo.Git("git cat-file " + type + " " + id);
    ASSERT_EQ(static_cast<int64_t>(content.size()), size);
    auto t = ParseObjectType(type);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(ComputeHash(*t, base::AsBytes(content)).String(), id);
    Hasher streamed(*t, size);
    // The last piece may be shorter than 3 bytes, and for the empty blob nothing is written,
    // leaving the digest of the header alone.
    for (size_t at = 0; at < content.size(); at += 3) {
      streamed.Write(base::AsBytes(std::string_view(content).substr(at, 3)));
    }
    EXPECT_EQ(streamed.Sum().String(), id);
    ++seen;
  }
  // Blobs, trees, commits and the tag were all there.
  for (std::string_view kind : {" blob ", " tree ", " commit ", " tag "}) {
    EXPECT_NE(listing.find(kind), std::string::npos) << kind;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace gitengine::plumbing
