/*
 * Exercises the typed objects end to end: real repositories built by git are loaded into memory
 * storage and compared with what git prints, and handwritten texts cover the edges of the
 * signature, commit, tag and tree formats. Stored and Encoded convert between text and stored
 * objects for most of these cases, while OurDiff and GitDiff bring two tree comparisons into one
 * line format. A base::Error is true when it holds a failure, so EXPECT_FALSE on one means
 * success, whereas a Result is true when it holds a value.
 */
#include "gitengine/plumbing/object/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/io.h"
#include "base/number.h"
#include "base/text.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/blob.h"
#include "gitengine/plumbing/object/change.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/internal/batch_fixture.h"
#include "gitengine/storage/memory/storage.h"
#include "testutil/testutil.h"
#include "gitengine/plumbing/object/tag.h"
#include "gitengine/plumbing/object/tree.h"

namespace gitengine::plumbing::object {
namespace {

// Returns the stored object itself, so a caller can take its hash or decode it directly. A failed
// write or store is reported, but the object is returned all the same.
std::shared_ptr<MemoryObject> Stored(storage::memory::Storage& st, ObjectType t, std::string_view content) {
  auto o = std::make_shared<MemoryObject>();
  o->SetType(t);
  EXPECT_TRUE(o->Write(base::AsBytes(content)));
  EXPECT_TRUE(st.SetEncodedObject(o));
  return o;
}

// Encodes into a fresh object, since Encode expects an empty one, and copies the text out before
// that object goes away.
std::string Encoded(const Object& obj) {
  MemoryObject o;
  EXPECT_FALSE(obj.Encode(o));
  return std::string(base::AsText(o.Content()));
}

TEST(ObjectTest, EveryObjectOfARealRepositoryDecodesAndCommitsReencodeToTheirIds) {
  testutil::TempRepo repo;
  // The history has a side branch that starts at the first commit and is merged back, which gives
  // a commit with two parents. The files cover binary content, an executable, a symbolic link and
  // nested folders, and one tag points at a tree instead of a commit.
  repo.Git(
      "mkdir -p d/e && printf 'x\\n' > a && printf '\\000bin' > d/b && ln -s a link && printf 1 > d/e/f && "
      "chmod +x d/b && git add -A && git commit -qm 'first' && printf 'y\\n' >> a && "
      "git commit -qam $'second\\n\\nbody line\\n' && git tag -a v1 -m 'release one' && "
      "git checkout -qb side HEAD~1 && printf z > z && git add z && git commit -qm side && "
      "git checkout -q main && git merge -q --no-edit side && git tag -a v1-tree -m t HEAD^{tree}");
  storage::memory::Storage st;
  ASSERT_FALSE(internal::StoreCatFileBatch(repo.Git("git cat-file --batch-all-objects --batch"), st));
  auto iter = st.IterEncodedObjects(ObjectType::Any);
  ASSERT_TRUE(iter);
  int commits = 0, tags = 0;
  ASSERT_FALSE(NewObjectIter(&st, std::move(*iter)).ForEach([&](std::shared_ptr<Object> obj) -> base::Error {
    EXPECT_EQ(obj->ID().String().size(), 40u);
    MemoryObject o;
    EXPECT_FALSE(obj->Encode(o));
    // Every kind re-encodes to its own id: nothing here has unknown headers.
    EXPECT_EQ(o.Hash(), obj->ID()) << String(obj->Type());
    commits += obj->Type() == ObjectType::Commit;
    tags += obj->Type() == ObjectType::Tag;
    return {};
  }));
  // The commits are first, second, side and the merge. Both tags are made with -a, so each is
  // stored as an object of its own.
  EXPECT_EQ(commits, 4);
  EXPECT_EQ(tags, 2);

  auto head = GetCommit(&st, NewHash(repo.Git("git rev-parse HEAD")));
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)->NumParents(), 2u);
  EXPECT_EQ((*head)->Message, "Merge branch 'side'\n");
  EXPECT_EQ((*head)->Author.Name, "A U Thor");
  // Parents count from 0, so with two of them 2 is the first position past the end.
  EXPECT_TRUE(base::Is((*head)->Parent(2).error(), ErrParentNotFound));
  EXPECT_TRUE(base::Is((*head)->Parent(-1).error(), ErrParentNotFound));
  auto f = (*head)->File("d/e/f");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->Contents(), "1");
  // The content begins with a zero byte, which makes the file binary.
  EXPECT_TRUE(*(*head)->File("d/b")->IsBinary());
  EXPECT_EQ((*head)->File("d/b")->Mode, filemode::Executable);
  EXPECT_TRUE(base::Is((*head)->File("d/nope").error(), ErrFileNotFound));

  auto tree = (*head)->Tree();
  ASSERT_TRUE(tree);
  // The error tells which part of the path failed: a missing last part gives ErrEntryNotFound, a
  // missing folder before it ErrDirectoryNotFound. In "d/" the empty part is the last one, in "/d"
  // it is the folder.
  EXPECT_TRUE(base::Is((*tree)->FindEntry("").error(), ErrEntryNotFound));
  EXPECT_TRUE(base::Is((*tree)->FindEntry("d/").error(), ErrEntryNotFound));
  EXPECT_TRUE(base::Is((*tree)->FindEntry("/d").error(), ErrDirectoryNotFound));
  // Keeps the 40 hex digits of the id and drops what git prints after them.
  EXPECT_EQ((*tree)->FindEntry("d/e/f")->Hash.String(), repo.Git("git rev-parse HEAD:d/e/f").substr(0, 40));
  // Two bytes from the first commit and two appended by the second.
  EXPECT_EQ(*(*tree)->Size("a"), 4);
  std::vector<std::string> files;
  ASSERT_FALSE((*tree)->Files().ForEach([&](const File& file) {
    files.push_back(file.Name);
    return base::Error();
  }));
  // Names are full paths in tree order, with folders opened in place and not listed themselves;
  // the symbolic link counts as a file.
  EXPECT_EQ(files, (std::vector<std::string>{"a", "d/b", "d/e/f", "link", "z"}));

  auto tag = GetTag(&st, NewHash(repo.Git("git rev-parse v1")));
  ASSERT_TRUE(tag);
  EXPECT_EQ((*tag)->Name, "v1");
  EXPECT_EQ((*tag)->Message, "release one\n");
  // The tag points at a commit, so its tree is reached through that commit, as v1^{tree} does in
  // git.
  EXPECT_EQ((*(*tag)->Tree())->Hash.String(), repo.Git("git rev-parse v1^{tree}").substr(0, 40));
  EXPECT_TRUE(base::Is((*tag)->Blob().error(), ErrUnsupportedObject));
  auto tree_tag = GetTag(&st, NewHash(repo.Git("git rev-parse v1-tree")));
  ASSERT_TRUE(tree_tag);
  EXPECT_EQ((*tree_tag)->TargetType, ObjectType::Tree);
  EXPECT_TRUE(base::Is((*tree_tag)->Commit().error(), ErrUnsupportedObject));
  EXPECT_EQ((*(*tree_tag)->Object())->Type(), ObjectType::Tree);
}

TEST(ObjectTest, SignatureLines) {
  struct Case {
    std::string_view name, input, want_name, want_email;
    int64_t unix;
    int32_t offset;
  };
  // Decoding starts from a signature that is already filled, so the cases also show which fields a
  // malformed line leaves alone.
  const Signature before{"old", "kept", When{77, 60}};
  // Offsets are in seconds: +0130 is 3600 + 1800 = 5400. In -0030 the hours are zero, so the sign
  // has to come from the character and not from the hour number. When the brackets are in the
  // wrong order nothing changes, but when only the time is unreadable the name and email are still
  // replaced.
  const Case kCases[] = {
      {"east", "A <b> 1500000000 +0130", "A", "b", 1500000000, 5400},
      {"west, zero hours", "A <b> 1500000000 -0030", "A", "b", 1500000000, -1800},
      {"west", "A <b> 1 -0130", "A", "b", 1, -5400},
      {"no zone", "A <b> 1500000000", "A", "b", 1500000000, 0},
      {"short zone", "A <b> 1500000000 +01", "A", "b", 1500000000, 0},
      {"before 1970", "A <b> -86400 +0000", "A", "b", -86400, 0},
      {"time not a number", "A <b> soon +0000", "A", "b", 77, 60},
      {"ends after >", "A <b>", "A", "b", 77, 60},
      {"two brackets", "A B <x> <y> 1 +0000", "A B <x>", "y", 1, 0},
      {"> before <", "A >x< 1 +0000", "old", "kept", 77, 60},
      {"spaces trimmed, tabs kept", "  \tA  <b> 1 +0000", "\tA", "b", 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Signature s = before;
    s.Decode(c.input);
    EXPECT_EQ(s.Name, c.want_name);
    EXPECT_EQ(s.Email, c.want_email);
    EXPECT_EQ(s.When, (When{c.unix, c.offset}));
  }
  base::StringWriter w;
  // Encode writes a negative time as 0, although Decode accepts one, so the time -5 does not
  // survive a round trip. The offset -1800 comes out as -0030.
  ASSERT_FALSE((Signature{"A", "b", When{-5, -1800}}).Encode(w));
  EXPECT_EQ(w.str(), "A <b> 0 -0030");
  // The clock time is shifted by the offset: 02:40 in UTC plus 7200 seconds is 04:40.
  EXPECT_EQ((When{1500000000, 7200}).String(), "Fri Jul 14 04:40:00 2017 +0200");
  EXPECT_EQ((When{-1, 0}).String(), "Wed Dec 31 23:59:59 1969 +0000");
}

TEST(ObjectTest, CommitTextForm) {
  storage::memory::Storage st;
  // Continuation lines of the signature header begin with one space. Decoding removes it and
  // encoding puts it back, so the line that holds only a space is an empty line of the signature
  // and not the end of the headers.
  const std::string signed_commit =
      "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"
      "parent 1111111111111111111111111111111111111111\n"
      "parent 2222222222222222222222222222222222222222\n"
      "author A <a@x> 1500000000 +0200\n"
      "committer C <c@x> 1500000001 -0030\n"
      "gpgsig -----BEGIN PGP SIGNATURE-----\n \n line\n -----END PGP SIGNATURE-----\n"
      "\n"
      "subject\n\nbody without line end";
  auto c = DecodeCommit(&st, Stored(st, ObjectType::Commit, signed_commit));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->ParentHashes.size(), 2u);
  EXPECT_EQ((*c)->PGPSignature, "-----BEGIN PGP SIGNATURE-----\n\nline\n-----END PGP SIGNATURE-----\n");
  EXPECT_EQ((*c)->Message, "subject\n\nbody without line end");
  EXPECT_EQ(Encoded(**c), signed_commit);
  // The message is indented by four spaces, its empty line stays empty, and a line end is added
  // where the message has none.
  EXPECT_EQ((*c)->String().substr(48),
            "Author: A <a@x>\nDate:   Fri Jul 14 04:40:00 2017 +0200\n\n    subject\n\n    body without line end\n");

  struct Case {
    std::string_view name, content, message;
    size_t parents;
  };
  // A line holding a single space continues the header before it, so in the first case the message
  // starts only after the truly empty line. Without such a line the message is empty.
  const Case kCases[] = {
      {"unknown headers dropped", "tree 00\nencoding latin1\nmergetag object 1\n type commit\n \nmsg", "msg", 0},
      {"second space starts the value", "parent  1111111111111111111111111111111111111111\n\n", "", 1},
      {"no blank line", "tree 00\nauthor A <a> 1 +0000", "", 0},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto d = DecodeCommit(&st, Stored(st, ObjectType::Commit, k.content));
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->Message, k.message);
    EXPECT_EQ((*d)->ParentHashes.size(), k.parents);
    // In the case with two spaces the value begins with a space and is no valid id, so the parent
    // is still counted but its hash is zero.
    for (const auto& p : (*d)->ParentHashes) EXPECT_TRUE(p.IsZero());
    EXPECT_EQ(Encoded(**d).find("encoding"), std::string::npos);
  }
  EXPECT_TRUE(base::Is(DecodeCommit(&st, Stored(st, ObjectType::Blob, "x")).error(), ErrUnsupportedObject));
  MemoryObject delta;
  delta.SetType(ObjectType::OFSDelta);
  // The object lives on the stack, so the pointer gets a deleter that does nothing. It is declared
  // before the iterator that holds a pointer to it and therefore outlives that iterator.
  std::shared_ptr<EncodedObject> delta_ptr(&delta, [](auto*) {});
  EXPECT_TRUE(base::Is(DecodeObject(&st, delta_ptr).error(), plumbing::ErrInvalidType));
  // The object iterator passes over what is not a commit, tree, blob or tag.
  auto iter = NewObjectIter(&st, std::make_unique<storer::EncodedObjectSliceIter>(
                                     std::vector<std::shared_ptr<EncodedObject>>{
                                         Stored(st, ObjectType::Commit, signed_commit), delta_ptr,
                                         Stored(st, ObjectType::Blob, "b")}));
  EXPECT_EQ((*iter.Next())->Type(), ObjectType::Commit);
  EXPECT_EQ((*iter.Next())->Type(), ObjectType::Blob);
  EXPECT_TRUE(base::Is(iter.Next().error(), base::ErrEOF));
}

TEST(ObjectTest, TagTextForm) {
  storage::memory::Storage st;
  const std::string content =
      "object 1111111111111111111111111111111111111111\ntype commit\ntag release\ntagger T <t@x> 1 +0000\n\n"
      "line one\nline two\n-----BEGIN PGP SIGNATURE-----\n\nsig\n-----END PGP SIGNATURE-----\n";
  auto t = DecodeTag(&st, Stored(st, ObjectType::Tag, content));
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Message, "line one\nline two\n");
  EXPECT_EQ((*t)->PGPSignature, "-----BEGIN PGP SIGNATURE-----\n\nsig\n-----END PGP SIGNATURE-----\n");
  // A tag carries its signature at the end of the message text, not in a header. Decoding splits
  // the two at the BEGIN line, and encoding has to join them to the same bytes.
  EXPECT_EQ(Encoded(**t), content);

  struct Case {
    std::string_view name, content, tag_name, message;
    const base::Error* err;
  };
  // A null error means the text decodes. A tag line without a value gives an empty name, but a
  // type line without one fails, because the empty type cannot be parsed.
  const Case kCases[] = {
      {"no message, no line end", "object 11\ntype blob\ntag", "", "", nullptr},
      {"type without value", "type\n\n", "", "", &plumbing::ErrInvalidType},
      {"ofs-delta type accepted", "type ofs-delta\ntag x\n\nm", "x", "m", nullptr},
      {"text after the end line dropped",
       "type tag\n\nm\n-----BEGIN PGP SIGNATURE-----\ns\n-----END PGP SIGNATURE-----\ntrailing", "", "m\n", nullptr},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto d = DecodeTag(&st, Stored(st, ObjectType::Tag, k.content));
    if (k.err) {
      EXPECT_TRUE(base::Is(d.error(), *k.err));
      // A failed result holds no tag, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ((*d)->Name, k.tag_name);
    EXPECT_EQ((*d)->Message, k.message);
  }
}

TEST(ObjectTest, TreeFormatAndWalker) {
  storage::memory::Storage st;
  Tree t;
  // "b" stands before "a" to show that encoding keeps the given order and does not sort.
  t.Entries = {{"b", filemode::Dir, NewHash("2222222222222222222222222222222222222222")},
               {"a", filemode::Regular, NewHash("1111111111111111111111111111111111111111")}};
  std::string bytes = Encoded(t);
  // The length is passed because the text holds a zero byte, at which a plain literal would end.
  EXPECT_EQ(bytes.substr(0, 8), std::string("40000 b\0", 8));
  // The first entry takes 8 bytes of mode, name and zero byte plus 20 bytes of raw id, so the
  // second starts at 28.
  EXPECT_EQ(bytes.substr(28, 9), std::string("100644 a\0", 9));
  auto back = DecodeTree(&st, Stored(st, ObjectType::Tree, bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Entries, t.Entries);
  // Trailing bytes with no space after the mode end the tree quietly with the two entries read so
  // far. Once a name has begun, as in the next check, a missing rest is a failure.
  EXPECT_TRUE((*DecodeTree(&st, Stored(st, ObjectType::Tree, bytes + "100644")))->Entries.size() == 2);
  EXPECT_FALSE(DecodeTree(&st, Stored(st, ObjectType::Tree, std::string("100644 a\0short", 14))));

  // Modes: short octal numbers, or a failure of the mode parser; names of
  // any length up to their zero byte.
  const std::string id(20, 'i');
  struct ModeCase {
    std::string_view name;
    std::string content;
    uint32_t mode;  // when it decodes
    const base::Error* err;
    std::string_view entry = "a";
  };
  // Ten octal digits starting with 1 need 28 bits and fit, while eleven sevens need 33 and give a
  // range error. An end before the name's zero byte is ErrEOF; an end inside the 20-byte id is
  // ErrUnexpectedEOF. Each length passed with a literal includes the zero byte, so it has to
  // change with the text.
  const ModeCase kModes[] = {
      {"leading zero", std::string("0100644 a\0", 10) + id, 0100644, nullptr},
      {"directory", std::string("40000 d\0", 8) + id, 040000, nullptr, "d"},
      {"executable", std::string("100755 a\0", 9) + id, 0100755, nullptr},
      {"symbolic link", std::string("120000 a\0", 9) + id, 0120000, nullptr},
      {"gitlink", std::string("160000 a\0", 9) + id, 0160000, nullptr},
      {"usual digits and one more", std::string("1006440 a\0", 10) + id, 01006440, nullptr},
      {"long name", std::string("100644 a-name-of-twenty\0", 24) + id, 0100644, nullptr, "a-name-of-twenty"},
      {"empty name", std::string("100644 \0", 8) + id, 0100644, nullptr, ""},
      {"longest octal", std::string("1777777777 a\0", 13) + id, 01777777777, nullptr},
      {"beyond 32 bits", std::string("77777777777 a\0", 14) + id, 0, &base::ErrNumberRange},
      {"not octal", std::string("100648 a\0", 9) + id, 0, &base::ErrNumberSyntax},
      {"empty", std::string(" a\0", 3) + id, 0, &base::ErrNumberSyntax},
      {"name without id", "100644 a", 0, &base::ErrEOF},
      {"short name without id", "40000 d", 0, &base::ErrEOF},
      {"long name without id", "100644 a-name-of-twenty", 0, &base::ErrEOF},
      {"id cut short", std::string("100644 a\0", 9) + "short", 0, &base::ErrUnexpectedEOF},
  };
  for (const auto& c : kModes) {
    SCOPED_TRACE(c.name);
    auto got = DecodeTree(&st, Stored(st, ObjectType::Tree, c.content));
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ((*got)->Entries.size(), 1u);
    EXPECT_EQ((*got)->Entries[0].Mode.value(), c.mode);
    EXPECT_EQ((*got)->Entries[0].Name, c.entry);
  }

  // A missing subtree is a failure of the walk, never its end.
  auto walker = TreeWalker(*back, true);
  // The first entry is the folder "b", whose tree was never stored, so the very first step fails.
  auto first = walker.Next();
  EXPECT_FALSE(first);
  EXPECT_FALSE(base::Is(first.error(), base::ErrEOF));
  EXPECT_TRUE(base::Is(first.error(), plumbing::ErrObjectNotFound));
  // The seen set is read as it stands at each step: an id added after the
  // walker was made is passed over, missing subtree and all.
  std::unordered_set<plumbing::Hash> seen;
  TreeWalker skipping(*back, true, &seen);
  seen.insert(t.Entries[0].Hash);
  auto only = skipping.Next();
  ASSERT_TRUE(only) << only.error().Message();
  EXPECT_EQ(only->Name, "a");
  EXPECT_TRUE(base::Is(skipping.Next().error(), base::ErrEOF));

  // Depth: the root and 1025 nested trees fail, one fewer walks to the end.
  for (int depth : {1025, 1026}) {
    SCOPED_TRACE(depth);
    Tree leaf;
    auto h = *st.SetEncodedObject([&] {
      auto o = std::make_shared<MemoryObject>();
      EXPECT_FALSE(leaf.Encode(*o));
      return o;
    }());
    // The leaf is the first tree and each round wraps it in one more, with h naming the outermost.
    // For 1026 that makes a root with 1025 trees nested below it.
    for (int i = 1; i < depth; ++i) {
      Tree up;
      up.Entries = {{"d", filemode::Dir, h}};
      auto o = std::make_shared<MemoryObject>();
      EXPECT_FALSE(up.Encode(*o));
      h = *st.SetEncodedObject(o);
    }
    auto root = GetTree(&st, h);
    ASSERT_TRUE(root);
    TreeWalker w(*root, true);
    base::Error end;
    // The end of the walk arrives as an error as well, so the loop stops either way and the last
    // error tells a full walk from one that went too deep.
    for (;;) {
      auto item = w.Next();
      if (!item) {
        end = item.error();
        break;
      }
    }
    EXPECT_TRUE(base::Is(end, depth == 1026 ? ErrMaxTreeDepth : base::ErrEOF)) << end.Message();
  }
}

// Our changes as git diff-tree -r --no-renames prints them, sorted.
std::vector<std::string> OurDiff(storage::memory::Storage& st, const std::string& a, const std::string& b) {
  auto ta = GetTree(&st, NewHash(a));
  auto tb = GetTree(&st, NewHash(b));
  EXPECT_TRUE(ta && tb);
  auto changes = DiffTree(*ta, *tb);
  EXPECT_TRUE(changes) << changes.error().Message();
  std::vector<std::string> lines;
  for (const auto& c : *changes) {
    auto act = *c.Action();
    char letter = act == utils::merkletrie::Action::Insert ? 'A' : act == utils::merkletrie::Action::Delete ? 'D' : 'M';
    // An inserted or deleted file has an empty entry on one side. Its mode and hash are zero and
    // print as 000000 and forty zeros, just as git writes a missing side.
    lines.push_back(fmt::format(":{:06o} {:06o} {} {} {}\t{}", c.From.TreeEntry.Mode.value(),
                                c.To.TreeEntry.Mode.value(), c.From.TreeEntry.Hash.String(),
                                c.To.TreeEntry.Hash.String(), letter, c.Path()));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Cuts the output at its line ends, which are left out of the strings, and sorts the lines so that
// both lists compare whatever order each side reports.
std::vector<std::string> GitDiff(const testutil::TempRepo& repo, const std::string& a, const std::string& b) {
  std::string out = repo.Git("git diff-tree -r --no-renames " + a + " " + b);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t eol = out.find('\n', at);
    lines.push_back(out.substr(at, eol - at));
    at = eol + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ObjectTest, TreeChangesEqualGitDiffTree) {
  testutil::TempRepo repo;
  // Between the first two commits x turns from a file into a folder of the same name, a folder
  // disappears, a nested one appears and a file changes only its mode. The folder keep stays the
  // same in all three commits and so must not show up in a comparison.
  repo.Git(
      "mkdir -p dir/sub keep p && echo a > a.txt && echo b > dir/b.txt && echo c > dir/sub/c.txt && echo x > x && "
      "echo m > mode.sh && echo k > keep/k.txt && echo A > A.txt && echo q > p/q && echo p0 > p0 && "
      "echo s > mod664 && git add -A && git commit -qm one && "
      "echo b2 > dir/b.txt && git rm -q a.txt && mkdir -p new/deep && echo n > new/deep/n.txt && chmod +x mode.sh && "
      "git rm -q x && mkdir x && echo y > x/y.txt && git rm -rq dir/sub && echo q2 > p/q && echo p1 > p0 && "
      "git add -A && git commit -qm two && "
      "git update-index --chmod=+x p0 && ln -s keep sym && git add -A && git commit -qm three");
  storage::memory::Storage st;
  ASSERT_FALSE(internal::StoreCatFileBatch(repo.Git("git cat-file --batch-all-objects --batch"), st));
  auto tree_of = [&](const std::string& rev) { return repo.Git("git rev-parse " + rev + "^{tree}").substr(0, 40); };
  // Comparing a pair in both directions swaps insertions and deletions, and a commit against
  // itself must give no lines.
  const std::pair<std::string, std::string> kPairs[] = {
      {"HEAD~2", "HEAD~1"}, {"HEAD~1", "HEAD~2"}, {"HEAD~1", "HEAD"}, {"HEAD~2", "HEAD"}, {"HEAD", "HEAD"}};
  for (const auto& [a, b] : kPairs) {
    SCOPED_TRACE(a + ".." + b);
    EXPECT_EQ(OurDiff(st, tree_of(a), tree_of(b)), GitDiff(repo, tree_of(a), tree_of(b)));
  }

  // Against nothing: every file, with its full path and the tree holding it.
  auto head = *GetTree(&st, NewHash(tree_of("HEAD")));
  // A null tree counts as an empty one, so each file of the other side is an insertion.
  auto all = DiffTree(nullptr, head);
  ASSERT_TRUE(all);
  auto deep = std::find_if(all->begin(), all->end(), [](const Change& c) { return c.To.Name == "new/deep/n.txt"; });
  ASSERT_NE(deep, all->end());
  // The change holds the tree directly around the file, here new/deep, and not the root.
  EXPECT_EQ(deep->To.Tree->Hash.String(), repo.Git("git rev-parse HEAD:new/deep").substr(0, 40));
  EXPECT_EQ(*deep->Files()->To->Contents(), "n\n");
  EXPECT_EQ(deep->String(), "<Action: Insert, Path: new/deep/n.txt>");
  all->Sort();
  EXPECT_EQ((*all)[0].Path(), "A.txt");
  // Less takes positions in the list, so both paths are looked up first. The character '/' sorts
  // just before '0', which puts p/q ahead of p0.
  EXPECT_TRUE(all->Less(std::find_if(all->begin(), all->end(), [](auto& c) { return c.Path() == "p/q"; }) - all->begin(),
                        std::find_if(all->begin(), all->end(), [](auto& c) { return c.Path() == "p0"; }) - all->begin()));

  // 0100664 and 0100644 with the same content are no change; a submodule has no files.
  Tree old_tree = *head, new_tree = *head;
  for (auto& e : old_tree.Entries) if (e.Name == "mod664") e.Mode = filemode::Deprecated;
  // The name sorts after the other entries, so appending it keeps the tree in order. The id need
  // not name a commit, since a submodule is not opened.
  new_tree.Entries.push_back({"zsub", filemode::Submodule, NewHash(tree_of("HEAD"))});
  auto o = std::make_shared<MemoryObject>();
  ASSERT_FALSE(old_tree.Encode(*o));
  auto n = std::make_shared<MemoryObject>();
  ASSERT_FALSE(new_tree.Encode(*n));
  // The two roots are decoded without being stored; only the folders below them have to be in the
  // storage.
  auto changes = DiffTree(*DecodeTree(&st, o), *DecodeTree(&st, n));
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].To.Name, "zsub");
  auto files = (*changes)[0].Files();
  ASSERT_TRUE(files);
  EXPECT_FALSE(files->To || files->From);

  // A cancelled context stops the comparison.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  EXPECT_TRUE(base::Is(DiffTreeContext(ctx, nullptr, head).error(), ErrCanceled));
}

// Counts the reads of each object.
class CountingStorage : public storage::memory::Storage {
 public:
  // Counts a read before passing it on, so a failed look-up counts as well.
  base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObject(ObjectType t, const plumbing::Hash& h) override {
    ++reads[h];
    return storage::memory::Storage::EncodedObject(t, h);
  }
  std::unordered_map<plumbing::Hash, int> reads;
};

TEST(ObjectTest, AWideFolderIsReadOnceForLookupsAtEveryPosition) {
  // root/data holds 300 folders, each with one file "data": the layout of a
  // page of many layers.
  CountingStorage st;
  constexpr int kWide = 300;
  Tree wide;
  std::vector<plumbing::Hash> blobs;
  for (int i = 0; i < kWide; ++i) {
    // Each blob has its own text, so each folder has its own id and an answer from the wrong
    // position would be noticed.
    blobs.push_back(Stored(st, ObjectType::Blob, fmt::format("layer {}", i))->Hash());
    Tree folder;
    folder.Entries = {{"data", filemode::Regular, blobs.back()}};
    // Three digits with leading zeros make the name order equal the number order, so the entries
    // are sorted as they are added.
    wide.Entries.push_back(
        {fmt::format("n{:03}", i), filemode::Dir, Stored(st, ObjectType::Tree, Encoded(folder))->Hash()});
  }
  const plumbing::Hash wide_id = Stored(st, ObjectType::Tree, Encoded(wide))->Hash();
  Tree root;
  root.Entries = {{"data", filemode::Dir, wide_id}};
  auto tree = DecodeTree(&st, Stored(st, ObjectType::Tree, Encoded(root)));
  ASSERT_TRUE(tree);

  // Every position, from both ends towards the middle, then the misses.
  for (int k = 0; k < kWide; ++k) {
    // Gives 0, 299, 1, 298 and so on, so neighbouring look-ups land far apart until they meet in
    // the middle.
    const int i = k % 2 == 0 ? k / 2 : kWide - 1 - k / 2;
    auto entry = (*tree)->FindEntry(fmt::format("data/n{:03}/data", i));
    ASSERT_TRUE(entry) << i;
    EXPECT_EQ(entry->Hash, blobs[i]) << i;
    auto folder = (*tree)->FindEntry(fmt::format("data/n{:03}", i));
    ASSERT_TRUE(folder) << i;
    EXPECT_EQ(folder->Mode, filemode::Dir);
  }
  EXPECT_TRUE(base::Is((*tree)->FindEntry("data/missing/data").error(), ErrDirectoryNotFound));
  EXPECT_TRUE(base::Is((*tree)->FindEntry("data/n007/missing").error(), ErrEntryNotFound));
  EXPECT_TRUE(base::Is((*tree)->FindEntry("data/missing").error(), ErrEntryNotFound));
  EXPECT_EQ((*tree)->FindEntry("data")->Hash, wide_id);
  // The 600 successful look-ups and the misses together read the wide folder once, so the root
  // must keep the decoded folder between calls.
  EXPECT_EQ(st.reads[wide_id], 1);
}

TEST(ObjectTest, MissingSubtreeFailsTheComparison) {
  storage::memory::Storage st;
  Tree sub;
  sub.Entries = {{"f", filemode::Regular, NewHash("1111111111111111111111111111111111111111")}};
  auto so = std::make_shared<MemoryObject>();
  ASSERT_FALSE(sub.Encode(*so));
  Tree with_missing;  // points at a subtree the storage does not hold
  with_missing.Entries = {{"d", filemode::Dir, so->Hash()}};
  auto root = std::make_shared<MemoryObject>();
  ASSERT_FALSE(with_missing.Encode(*root));
  // Decoding the root works although its subtree is absent, because the subtree is read only when
  // the comparison descends into it.
  auto t = DecodeTree(&st, root);
  ASSERT_TRUE(t);
  // The same broken tree is given once on each side, and the prefix of the message must name the
  // side that failed.
  auto from_side = DiffTree(*t, nullptr);
  ASSERT_FALSE(from_side);
  EXPECT_TRUE(from_side.error().Message().starts_with("from: ")) << from_side.error().Message();
  auto to_side = DiffTree(nullptr, *t);
  ASSERT_FALSE(to_side);
  EXPECT_TRUE(to_side.error().Message().starts_with("to: ")) << to_side.error().Message();
}

}  // namespace
}  // namespace gitengine::plumbing::object
