/*
 * Tests the index decoder, encoder, lookups and pattern matching. Some cases compare with the git
 * command in temporary repositories, in both directions: decoding what git wrote, and letting git
 * read what Encode wrote. Others build files byte by byte with the helpers below, which nest:
 * FixedPart goes into an entry, entries and extensions form a body, and IndexFile adds the header
 * and a valid checksum. That way a malformed body is refused for its own fault and not for its
 * trailer.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "base/io.h"
#include "base/text.h"
#include "gitengine/plumbing/format/index/decoder.h"
#include "gitengine/plumbing/format/index/encoder.h"
#include "gitengine/plumbing/format/index/index.h"
#include "gitengine/plumbing/hash.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::format::index {
namespace {

base::Result<Index> DecodeBytes(std::string_view bytes) {
  base::BytesReader r(bytes);
  Index idx;
  RETURN_IF_ERROR(NewDecoder(r).Decode(idx));
  return idx;
}

// A failed encode is recorded as a test failure but does not stop the test; the caller then gets
// whatever was written.
std::string EncodeBytes(Index& idx) {
  base::StringWriter w;
  base::Error err = NewEncoder(w).Encode(idx);
  EXPECT_FALSE(err) << err.Message();
  return w.Take();
}

std::string Sha1(std::string_view data) {
  Hasher h(ObjectType::Blob, 0);
  h.Reset();
  h.Write(base::AsBytes(data));
  Hash sum = h.Sum();
  // The raw 20 bytes and not the hex form, as IndexFile appends them as the trailer.
  return std::string(reinterpret_cast<const char*>(sum.Bytes().data()), Hash::kSize);
}

std::string Be32(uint32_t v) {
  // The list of chars keeps zero bytes, which a C string would end at; each cast keeps the low 8
  // bits, so 0x0102 gives 00 00 01 02.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// An entry's fixed part: every number zero but the mode, id all 0x11.
std::string FixedPart(uint16_t flags) {
  // Six zero numbers (both times, device, inode), the mode, three more (owner, group, size), the
  // id and the flags: 24 + 4 + 12 + 20 + 2 = 62 bytes.
  return std::string(24, '\0') + Be32(0100644) + std::string(12, '\0') + std::string(20, '\x11') + Be16(flags);
}

// A whole file: header, body (entries and extensions) and checksum.
std::string IndexFile(uint32_t version, uint32_t count, std::string_view body) {
  // The count is taken as given and not compared with the body, so both must be kept in step by
  // the caller.
  std::string file = "DIRC" + Be32(version) + Be32(count) + std::string(body);
  return file + Sha1(file);
}

std::string Extension(std::string_view signature, std::string_view data) {
  // The length covers the data alone, without the 8 bytes of signature and length before it.
  return std::string(signature) + Be32(static_cast<uint32_t>(data.size())) + std::string(data);
}

std::string V2Entry(std::string_view name) {
  // The length goes into the flags unmasked, so this suits only names under 4095 bytes; longer
  // ones would spill into the stage bits.
  std::string e = FixedPart(static_cast<uint16_t>(name.size())) + std::string(name);
  return e + std::string(8 - (62 + name.size()) % 8, '\0');
}

// git's own dump of an index, with the flags it keeps in memory masked out.
std::string GitDebugDump(const std::filesystem::path& repo) {
  std::string out = testutil::MustRun("git ls-files --stage --debug", repo);
  // Entry::String prints the flags as 0, so git's values are replaced to make the two texts
  // comparable.
  return std::regex_replace(out, std::regex("flags: [0-9a-f]+"), "flags: 0");
}

struct GitCase {
  std::string_view name;
  std::string_view setup;  // run in a repository holding a commit of a, d/b, d/e/c
  uint32_t version;
  // Which extensions must have been decoded; root_valid also has the root of the cache tree
  // checked, which needs a setup that leaves that root with an id.
  bool tree, root_valid, reuc, eoie;
  // The names expected to carry each flag; every other entry must have it unset.
  std::vector<std::string> skip_worktree, intent_to_add;
  std::string_view extension = "TREE";  // one the file must carry
};

TEST(IndexTest, ReadsWhatGitWrites) {
  // The second case expects version 3 because git needs the extended flags for these two marks,
  // and version 2 has no room for them.
  const GitCase kCases[] = {
      {"version 2 with a cache tree", "git write-tree >/dev/null", 2, true, true, false, false, {}, {}},
      {"skip-worktree and intent-to-add", "git update-index --skip-worktree d/b && echo n > new && git add -N new", 3,
       true, false, false, false, {"d/b"}, {"new"}},
      {"version 4", "git update-index --index-version 4 && git write-tree >/dev/null", 4, true, true, false, false, {}, {}},
      {"untracked cache",
       "git update-index --untracked-cache && echo u > untracked && git status >/dev/null && git status >/dev/null", 2,
       true, true, false, false, {}, {}, "UNTR"},
      {"conflicts and resolve-undo",
       "git checkout -qb side && echo side > a && echo side > d/b && git commit -qam s && git checkout -q main && "
       "echo main > a && echo main > d/b && git commit -qam m && (git merge -q side >/dev/null 2>&1 || true) && "
       "echo fixed > a && git add a",
       2, true, false, true, false, {}, {}, "REUC"},
      {"end of index entries",
       "git -c index.recordEndOfIndexEntries=true -c index.threads=2 update-index --index-version 4 && "
       "git -c index.recordEndOfIndexEntries=true -c index.threads=2 update-index --really-refresh",
       4, true, true, false, true, {}, {}, "IEOT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo repo;
    repo.Git("mkdir -p d/e && echo a > a && echo b > d/b && echo c > d/e/c && git add . && git commit -qm one");
    repo.Git(std::string(c.setup));
    std::string file = testutil::ReadFileOrDie(repo.path() / ".git" / "index");
    // Makes sure git really wrote the extension. For "UNTR" and "IEOT", which leave no trace in
    // Index, this is the only proof that the case covers skipping them.
    ASSERT_NE(file.find(c.extension), std::string::npos);
    auto idx = DecodeBytes(file);
    ASSERT_TRUE(idx) << idx.error().Message();
    EXPECT_EQ(idx->Version, c.version);
    // One comparison covers the mode, id, stage, name, times and the other numbers of all entries,
    // and their order.
    EXPECT_EQ(idx->String(), GitDebugDump(repo.path()));
    EXPECT_EQ(idx->Cache != nullptr, c.tree);
    EXPECT_EQ(idx->ResolveUndo != nullptr, c.reuc);
    EXPECT_EQ(idx->EndOfIndexEntry != nullptr, c.eoie);
    for (const auto& e : idx->Entries) {
      SCOPED_TRACE(e->Name);
      EXPECT_EQ(e->SkipWorktree, std::count(c.skip_worktree.begin(), c.skip_worktree.end(), e->Name) == 1);
      EXPECT_EQ(e->IntentToAdd, std::count(c.intent_to_add.begin(), c.intent_to_add.end(), e->Name) == 1);
    }
    if (c.root_valid) {
      ASSERT_FALSE(idx->Cache->Entries.empty());
      // The root comes first. It covers a, d/b and d/e/c, and counts only d as a subtree, since
      // d/e belongs to d.
      const auto& root = idx->Cache->Entries.front();
      EXPECT_EQ(root.Path, "");
      EXPECT_EQ(root.Entries, 3);
      EXPECT_EQ(root.Trees, 1);
      // The command's output keeps its final newline, so one is added to the id here and below.
      EXPECT_EQ(root.Hash.String() + "\n", repo.Git("git write-tree"));
    }
    if (idx->ResolveUndo) {
      // Only a was resolved by the add; d/b is still in conflict and so has nothing to undo.
      ASSERT_EQ(idx->ResolveUndo->Entries.size(), 1u);
      const auto& undo = idx->ResolveUndo->Entries.front();
      EXPECT_EQ(undo.Path, "a");
      ASSERT_EQ(undo.Stages.size(), 3u);
      // The merge never completed, so main is still its own commit and main~1 the common ancestor.
      EXPECT_EQ(undo.Stages.at(1).String() + "\n", repo.Git("git rev-parse main~1:a"));
      EXPECT_EQ(undo.Stages.at(2).String() + "\n", repo.Git("git rev-parse main:a"));
      EXPECT_EQ(undo.Stages.at(3).String() + "\n", repo.Git("git rev-parse side:a"));
    }
  }
}

TEST(IndexTest, GitAcceptsWhatWeWrite) {
  testutil::TempRepo repo;
  repo.Git("mkdir -p d && echo a > a && echo b > d/b && printf x > " + std::string(100, 'n') + " && git add .");
  auto path = repo.path() / ".git" / "index";
  std::string original = testutil::ReadFileOrDie(path);
  auto idx = DecodeBytes(original);
  ASSERT_TRUE(idx) << idx.error().Message();
  // Before the first commit git writes no extension, so the same entries
  // give the same bytes.
  EXPECT_EQ(EncodeBytes(*idx), original);
  // The commit gives git something to compare with; the change to a stays unstaged and must be the
  // only one seen among the old files.
  repo.Git("git commit -qm one && echo changed > a");

  // Built from nothing: git reads the entries, and sees only the real change.
  Index fresh;
  for (const auto& e : idx->Entries) {
    auto n = fresh.Add(e->Name);
    // Times, device, inode and size stay zero, so git cannot rely on them and has to compare the
    // contents.
    n->Hash = e->Hash;
    n->Mode = e->Mode;
  }
  auto extra = fresh.Add("d/new");
  extra->Hash = NewHash(repo.Git("echo new > d/new && git hash-object -w d/new"));
  extra->Mode = filemode::Regular;
  // Hands Encode an unsorted list, so the order git prints below comes from Encode's own sort.
  std::reverse(fresh.Entries.begin(), fresh.Entries.end());
  testutil::WriteFileOrDie(path, EncodeBytes(fresh));
  EXPECT_EQ(repo.Git("git ls-files --stage | cut -f2"), "a\nd/b\nd/new\n" + std::string(100, 'n') + "\n");
  // The first column compares the index with the commit, the second the worktree with the index: a
  // is changed only in the worktree, d/new is staged as an addition.
  EXPECT_EQ(repo.Git("git status --porcelain"), " M a\nA  d/new\n");
  repo.Git("git fsck --no-dangling");
}

TEST(IndexTest, DecodeFailures) {
  std::string good = IndexFile(2, 1, V2Entry("a"));
  std::string flipped = good;
  // Changes only the stored checksum; the header and the entry still parse, so the failure has to
  // come from the final comparison.
  flipped.back() ^= 1;
  struct Case {
    std::string_view name;
    std::string file;
    const base::Error* err;
  };
  // The good file has 12 + 64 + 20 = 96 bytes. Cut at 76 it ends just where the trailer should
  // start, which gives ErrEOF; cut at 91 or at 40 it ends inside an item, which gives
  // ErrUnexpectedEOF. "link" starts with a lower-case letter, so it may not be skipped.
  const Case kCases[] = {
      {"signature", "DIRD" + good.substr(4), &ErrMalformedSignature},
      {"version 1", IndexFile(1, 0, ""), &ErrUnsupportedVersion},
      {"version 5", IndexFile(5, 0, ""), &ErrUnsupportedVersion},
      {"flipped checksum", flipped, &ErrInvalidChecksum},
      {"cut before the trailer", good.substr(0, good.size() - 20), &base::ErrEOF},
      {"cut in the trailer", good.substr(0, good.size() - 5), &base::ErrUnexpectedEOF},
      {"cut in an entry", good.substr(0, 40), &base::ErrUnexpectedEOF},
      {"required unknown extension", IndexFile(2, 1, V2Entry("a") + Extension("link", std::string(20, 'x'))),
       &ErrUnsupportedExtension},
      {"strip beyond the previous name",
       IndexFile(4, 2, FixedPart(1) + "\x00" "a" + '\0' + FixedPart(1) + "\x02" "b" + '\0'), &ErrInvalidNameStrip},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBytes(c.file);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().Message();
  }
}

// In these literals an escape is split from the text after it, because a hex escape would take in
// a following "a" or "c", and an octal one a following digit. Data with embedded NULs is given an
// explicit length, as it would otherwise be cut at the first one.
TEST(IndexTest, DecodeLayouts) {
  // Version 4 names build on the previous one; the first strip count is ignored.
  std::string v4 = FixedPart(3) + "\x05" "a/b" + '\0' + FixedPart(3) + "\x01" "c" + '\0';
  // An invalidated tree entry has no id; a resolve-undo entry only the ids
  // of its non-zero modes.
  std::string tree = std::string("\0-1 0\n", 6) + std::string("sub\0" "2 0\n", 8) + std::string(20, '\x22');
  // Path, then three octal modes, each ended by a NUL: 2 + 2 + 7 + 7 = 18 bytes. Stage 1 has mode
  // 0, so the two ids that follow belong to stages 2 and 3.
  std::string reuc = std::string("p\0" "0\0" "100644\0" "100644\0", 18) + std::string(20, '\x33') +
                     std::string(20, '\x44');
  // The unknown "UNTR" stands between two known extensions, so "REUC" is found only if exactly its
  // 8 bytes of data are skipped.
  std::string body = v4 + Extension("TREE", tree) + Extension("UNTR", "anything") + Extension("REUC", reuc);
  auto idx = DecodeBytes(IndexFile(4, 2, body));
  ASSERT_TRUE(idx) << idx.error().Message();
  ASSERT_EQ(idx->Entries.size(), 2u);
  EXPECT_EQ(idx->Entries[0]->Name, "a/b");
  // Strips one byte from "a/b" and appends "c".
  EXPECT_EQ(idx->Entries[1]->Name, "a/c");
  // The invalidated root (entry count -1) is left out, so "sub" is the only entry.
  ASSERT_EQ(idx->Cache->Entries.size(), 1u);
  EXPECT_EQ(idx->Cache->Entries[0].Path, "sub");
  EXPECT_EQ(idx->Cache->Entries[0].Entries, 2);
  EXPECT_EQ(idx->Cache->Entries[0].Hash.String(), std::string(40, '2'));
  ASSERT_EQ(idx->ResolveUndo->Entries.size(), 1u);
  const auto& stages = idx->ResolveUndo->Entries[0].Stages;
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages.at(2).String(), std::string(40, '3'));
  EXPECT_EQ(stages.at(3).String(), std::string(40, '4'));

  // A name of 4095 bytes or more is read up to its NUL.
  std::string long_name(5000, 'x');
  // 62 + 5000 leaves 6 over a multiple of 8, so 2 NULs follow the name.
  std::string long_entry = FixedPart(0xfff) + long_name + std::string(8 - (62 + long_name.size()) % 8, '\0');
  auto long_idx = DecodeBytes(IndexFile(2, 2, long_entry + V2Entry("y")));
  ASSERT_TRUE(long_idx) << long_idx.error().Message();
  EXPECT_EQ(long_idx->Entries[0]->Name, long_name);
  // The second entry comes out right only if the long name's padding was measured by its real
  // length and not by the 4095 in the flags.
  EXPECT_EQ(long_idx->Entries[1]->Name, "y");

  // Padding: 62 + 1 + 1 = 64 and 62 + 2 + 8 = 72 bytes an entry.
  for (auto [name, size] : {std::pair{"a", 64u}, std::pair{"ab", 72u}}) {
    Index one;
    one.Add(name);
    // Header, one entry and checksum, with no extension: 96 and 104 bytes.
    EXPECT_EQ(EncodeBytes(one).size(), 12 + size + 20);
  }
}

TEST(IndexTest, Encode) {
  Index idx;
  idx.Add("b");
  // Added with the higher stage first, so the expected order needs the sort by stage as well as
  // the one by name.
  idx.Add("a")->Stage = 2;
  idx.Add("a")->Stage = 1;
  auto e = idx.Add("c");
  e->ModifiedAt = Time(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  std::string bytes = EncodeBytes(idx);
  auto back = DecodeBytes(bytes);
  ASSERT_TRUE(back) << back.error().Message();
  std::vector<std::pair<std::string, int>> order;
  for (const auto& x : back->Entries) order.emplace_back(x->Name, x->Stage);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"a", 2}, {"b", 0}, {"c", 0}}));
  // An absent time is written as two zeros and must be read back as absent, not as the epoch
  // itself.
  EXPECT_FALSE(back->Entries[0]->CreatedAt.has_value());
  // The 5 nanoseconds must survive too. Sorting moved only the pointers, so e still refers to the
  // same entry.
  EXPECT_EQ(back->Entries[3]->ModifiedAt, e->ModifiedAt);

  struct Case {
    std::string_view name;
    void (*change)(Index&);
    const base::Error* err;
  };
  const Case kCases[] = {
      {"version 3", [](Index& i) { i.Version = 3; }, &ErrUnsupportedVersion},
      {"skip-worktree", [](Index& i) { i.Entries.back()->SkipWorktree = true; }, &ErrUnsupportedVersion},
      {"intent-to-add", [](Index& i) { i.Entries.back()->IntentToAdd = true; }, &ErrUnsupportedVersion},
      {"before 1970",
       [](Index& i) { i.Entries.back()->ModifiedAt = Time(std::chrono::seconds(-1)); }, &ErrNegativeTimestamp},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Index bad;
    bad.Add("z");
    bad.Add("y");
    // The change hits the last entry, behind a valid one, so Encode must look through the whole
    // list before it writes.
    c.change(bad);
    base::StringWriter w;
    EXPECT_TRUE(base::Is(NewEncoder(w).Encode(bad), *c.err));
    // A refused index must leave the writer untouched, so that no partial file results.
    EXPECT_EQ(w.str(), "");
  }
}

TEST(IndexTest, EntriesByPath) {
  Index idx;
  idx.Add("a/b.txt");
  idx.Add("a/b");
  idx.Add("bx");
  idx.Add("dx");
  EXPECT_EQ((*idx.Entry("bx"))->Name, "bx");
  // "b" is only the start of "bx"; a lookup needs the whole path.
  EXPECT_TRUE(base::Is(idx.Entry("b").error(), ErrEntryNotFound));
  EXPECT_TRUE(base::Is(idx.Remove("missing").error(), ErrEntryNotFound));
  EXPECT_EQ(idx.Entries.size(), 4u);

  struct Case {
    std::string_view pattern;
    std::vector<std::string> want;
    bool bad = false;
  };
  // "a?b" and "a*b" leave out "a/b.txt", as the whole path must match. "[" fails at the first
  // name, while "x[" gives an empty result: no name starts with "x", so its open class is never
  // reached. A "]" or "-" cannot be the first element of a class, which makes "[]x" and "[-a]x"
  // malformed.
  const Case kCases[] = {
      {"*.txt", {"a/b.txt"}},
      {"a?b", {"a/b"}},
      {"[a-c]x", {"bx"}},
      {"[^a]x", {"bx", "dx"}},
      {"*", {"a/b.txt", "a/b", "bx", "dx"}},
      {"a*b", {"a/b"}},
      {"\\bx", {"bx"}},
      {"[", {}, true},
      {"x[", {}},
      {"[]x", {}, true},
      {"[-a]x", {}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    auto got = idx.Glob(c.pattern);
    if (c.bad) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrBadPattern));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> names;
    for (const auto& e : *got) names.push_back(e->Name);
    // Compared as a list, so Glob must also keep the index order.
    EXPECT_EQ(names, c.want);
  }
  auto removed = idx.Remove("a/b");
  ASSERT_TRUE(removed);
  std::vector<std::string> left;
  for (const auto& e : idx.Entries) left.push_back(e->Name);
  // "a/b.txt" stays, since Remove takes an exact path and not a prefix.
  EXPECT_EQ(left, (std::vector<std::string>{"a/b.txt", "bx", "dx"}));
  // A multi-byte character is one character to "?" and to a class.
  EXPECT_TRUE(*Match("caf?", "caf\xC3\xA9"));
  // The class runs from U+00E0 to U+00FF and the name ends in U+00E9; compared byte by byte, the
  // two-byte character could not be consumed as one element.
  EXPECT_TRUE(*Match("caf[\xC3\xA0-\xC3\xBF]", "caf\xC3\xA9"));
}

}  // namespace
}  // namespace gitengine::plumbing::format::index
