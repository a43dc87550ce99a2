/*
 * Checks trees written and read through this store against git's own command line and libgit2,
 * each test working on a temporary repository. Builder tests queue blobs, subtrees, entries and
 * removals, call Write once for the tree's id, then compare that id or its listing with what git
 * makes from the same content. View tests read one stored tree through a commit, a root id or a
 * subfolder and expect the same answers. Two rules run through them: a builder is final once
 * written, and a failure inside a view or builder stays there and surfaces at later calls.
 */
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "store/fs/tree.h"
#include "store/g2g/g2g.h"
#include "store/g2g/internal/test_repo.h"
#include "testutil/testutil.h"

namespace store::g2g {
namespace {

using Names = std::vector<std::string>;

// Git ends its printed ids with a newline; left on, the id would match no 40-digit id and would
// split a command line it is pasted into. An empty string stays empty.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A commit made by git itself, with an executable, a link and nested folders.
std::string GitFixture(const testutil::TempRepo& git) {
  // File sizes follow the names, so folder c adds up to 3 + 5 + 7 = 15 bytes, which the size
  // checks in the view test count on.
  git.Git(
      "mkdir -p a/b c && printf x > a/b/x && printf yy > a/b/y && printf '#!/bin/sh' > run.sh && chmod +x run.sh "
      "&& printf 333 > c/three && printf 55555 > c/five && mkdir c/sub && printf 7777777 > c/sub/seven "
      "&& ln -s a/b/x link && printf r > r && cp run.sh a/tool && git add -A && git commit -qm fixture");
  // This is the id of the commit's root tree, not of the commit; a test that needs the commit asks
  // for HEAD itself.
  return Trim(git.Git("git rev-parse HEAD^{tree}"));
}

TEST(TreeBuilder, NewBuilderWritesNestedDirectoriesOnce) {
  testutil::TempRepo git;
  auto repo = testing::Open(git.path());
  auto b = repo->NewTreeBuilder();
  ASSERT_TRUE(b->WriteBlob("a/b/c.json", "{}").ok());
  ASSERT_TRUE(b->WriteBlob("a/d.json", "[]").ok());
  // The id stays empty until a write has happened, since queued blobs alone make no tree.
  EXPECT_EQ(b->SHA(), "");
  auto sha = b->Write();
  ASSERT_TRUE(sha.has_value());
  // A second Write returns the first result again instead of failing, unlike the changes tried
  // further down.
  EXPECT_EQ(*b->Write(), *sha);
  EXPECT_EQ(b->SHA(), *sha);
  EXPECT_EQ(git.Git("git ls-tree -r --name-only " + *sha), "a/b/c.json\na/d.json\n");
  // Without -r only the root level is listed: both blobs share the single folder a.
  EXPECT_EQ(git.Git("git ls-tree --name-only " + *sha), "a\n");

  // Written is final.
  EXPECT_EQ(b->WriteBlob("x", "1").Message(), "gitTree has already been written");
  EXPECT_EQ(b->Remove("a").Message(), "gitTree has already been written");
  EXPECT_EQ(b->WriteTree("x", *b->Tree()).Message(), "tree has already been written");
  EXPECT_FALSE(b->WriteEntry("x", *sha, storeapi::ObjectTree).ok());
  EXPECT_EQ(*b->Write(), *sha);
}

TEST(TreeBuilder, LoadedBuilderKeepsWhatNothingChangedModesIncluded) {
  testutil::TempRepo git;
  std::string stored = GitFixture(git);
  auto repo = testing::Open(git.path());
  auto tree = *repo->GetTree(stored);

  // With no change queued, the write must give back the very tree the builder was loaded from.
  EXPECT_EQ(*tree->TreeBuilder()->Write(), stored);

  auto b = tree->TreeBuilder();
  ASSERT_TRUE(b->WriteBlob("a/b/z", "zzz").ok());
  auto sha = *b->Write();
  // Git lists a folder by name, so z comes after x and y and the expected text is the old listing
  // with one line added. Here hash-object has no -w: it works out the id without storing the blob.
  EXPECT_EQ(git.Git("git ls-tree " + sha + " a/b/"), git.Git("git ls-tree " + stored + " a/b/") +
                                                         "100644 blob " +
                                                         Trim(git.Git("printf zzz | git hash-object --stdin")) +
                                                         "\ta/b/z\n");
  // The first three lie outside the changed path. a/tool is the harder case: its folder a is
  // rewritten because a/b changed, yet the executable mode must survive.
  for (const char* unchanged : {"c", "run.sh", "link", "a/tool"}) {
    SCOPED_TRACE(unchanged);
    EXPECT_EQ(git.Git("git ls-tree " + sha + " " + unchanged), git.Git("git ls-tree " + stored + " " + unchanged));
  }
  // The new trees hang from no commit, so git would report them as dangling; the flag leaves only
  // real format errors to fail the run.
  testutil::MustRun("git fsck --strict --no-dangling", git.path());

  // Removing a root entry after a write below keeps that write.
  auto c = tree->TreeBuilder();
  ASSERT_TRUE(c->WriteBlob("a/x", "new").ok());
  ASSERT_TRUE(c->Remove("r").ok());
  // Removing a name that isn't there counts as success.
  ASSERT_TRUE(c->Remove("not-there").ok());
  ASSERT_TRUE(c->Remove("c/sub/seven").ok());  // a folder nothing opened: nothing happens
  auto removed = *c->Tree();
  EXPECT_EQ(*removed->EntryBytes("a/x"), "new");
  EXPECT_FALSE(*removed->EntryExists("r"));
  EXPECT_TRUE(*removed->EntryExists("c/sub/seven"));
}

// A changed folder is written from its stored tree with only what differs
// put in: an entry gone goes, and one stored with a mode git no longer
// writes (100664, from old clients) comes out as when every entry was put
// in anew.
TEST(TreeBuilder, ChangedFoldersWriteTheirOtherEntriesAsBefore) {
  testutil::TempRepo git;
  const std::string blob = Trim(git.Git("printf a | git hash-object -w --stdin"));
  // A raw tree entry is the mode, a space, the name, a zero byte and the id as 20 raw bytes, hence
  // fromhex on the 40-digit id. Entries are written in name order, as git requires. The
  // --literally flag stores the bytes without git's format checks, so the old mode can get in.
  const std::string stored = Trim(git.Git(
      "python3 -c 'import sys; b = bytes.fromhex(sys.argv[1]); "
      "sys.stdout.buffer.write(b\"100664 odd\\0\" + b + b\"100644 plain\\0\" + b + b\"100644 zgone\\0\" + b)' " +
      blob + " | git hash-object -t tree -w --literally --stdin"));
  auto repo = testing::Open(git.path());
  auto b = (*repo->GetTree(stored))->TreeBuilder();
  ASSERT_TRUE(b->WriteBlob("new", "n").ok());
  ASSERT_TRUE(b->Remove("zgone").ok());
  auto sha = b->Write();
  ASSERT_TRUE(sha.has_value()) << sha.error().Message();
  // "new" sorts ahead of "odd", so the added entry comes first, and zgone has left the list.
  EXPECT_EQ(git.Git("git ls-tree " + *sha),
            "100644 blob " + Trim(git.Git("printf n | git hash-object --stdin")) + "\tnew\n100644 blob " + blob +
                "\todd\n100644 blob " + blob + "\tplain\n");
  // The raw object is searched because ls-tree prints modes in canonical form and could hide a
  // 100664. When grep counts zero matches it also exits with failure, which "|| true" covers.
  EXPECT_EQ(git.Git("git cat-file tree " + *sha + " | grep -c 100664 || true"), "0\n");
}

// A folder whose entries are put in again as they were is its stored tree,
// unless it holds an entry of a mode git no longer writes, which comes out
// as when every entry was put in anew.
TEST(TreeBuilder, EntriesPutAgainAsTheyWereKeepTheStoredTree) {
  struct Case {
    std::string name;
    std::string first_mode;  // of "odd", the stored tree's first entry
    // True when the written tree must have the same id as the stored one.
    bool kept;
  };
  const Case kCases[] = {
      {"plain modes", "100644", true},
      {"a mode of old clients", "100664", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo git;
    const std::string blob = Trim(git.Git("printf a | git hash-object -w --stdin"));
    const std::string stored = Trim(git.Git(
        "python3 -c 'import sys; b = bytes.fromhex(sys.argv[1]); "
        "sys.stdout.buffer.write(b\"" + c.first_mode + " odd\\0\" + b + b\"100644 plain\\0\" + b)' " + blob +
        " | git hash-object -t tree -w --literally --stdin"));
    auto repo = testing::Open(git.path());
    auto b = (*repo->GetTree(stored))->TreeBuilder();
    // The same bytes as the stored blob, so this entry keeps its id and mode; any difference in
    // the result comes from "odd", which the test never touches.
    ASSERT_TRUE(b->WriteBlob("plain", "a").ok());
    auto sha = b->Write();
    ASSERT_TRUE(sha.has_value()) << sha.error().Message();
    // The id covers the mode bytes, so turning 100664 into 100644 is enough to change it, though
    // names and blobs are equal.
    EXPECT_EQ(*sha == stored, c.kept);
    EXPECT_EQ(git.Git("git ls-tree " + *sha),
              "100644 blob " + blob + "\todd\n100644 blob " + blob + "\tplain\n");
  }
}

TEST(TreeBuilder, ReplacesEntriesAndRefusesBadInput) {
  testutil::TempRepo git;
  std::string stored = GitFixture(git);
  auto repo = testing::Open(git.path());
  auto tree = *repo->GetTree(stored);

  // A subtree written over a file, then a blob below the new subtree.
  auto b = tree->TreeBuilder();
  // The view from TreeAt replaces the file r, and the next write must then open this new subtree
  // and its sub folder to add to them.
  ASSERT_TRUE(b->WriteTree("r", tree->TreeAt("c")).ok());
  ASSERT_TRUE(b->WriteBlob("r/sub/eight", "8").ok());
  ASSERT_TRUE(b->WriteEntry("copy-of-x", *tree->EntrySHA("a/b/x"), storeapi::ObjectBlob).ok());
  auto written = *b->Tree();
  EXPECT_EQ(*written->Entries("r"), (Names{"five", "sub", "three"}));
  EXPECT_EQ(*written->Entries("r/sub"), (Names{"eight", "seven"}));
  EXPECT_EQ(*written->EntryBytes("copy-of-x"), "x");
  // r was filled from c, but adding r/sub/eight must not reach back into c itself.
  EXPECT_EQ(*written->EntrySHA("c"), *tree->EntrySHA("c"));

  struct Bad {
    const char* name;
    std::string path, sha;
    // Kept as a plain int so the table can hold 1, which is refused as a type; the call below
    // casts it.
    int type;
    std::string want;
  };
  std::string blob = *tree->EntrySHA("a/b/x");
  const Bad kBad[] = {
      {"empty path", "", blob, storeapi::ObjectBlob, "invalid entry name"},
      {"dot", "a/.", blob, storeapi::ObjectBlob, "invalid entry name"},
      {"type 1", "q", blob, 1, "invalid object type 1"},
      {"bad sha", "q", "xyz", storeapi::ObjectBlob, "invalid sha"},
      {"missing tree", "q", std::string(40, '1'), storeapi::ObjectTree, "tree not found"},
  };
  auto fresh = tree->TreeBuilder();
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fresh->WriteEntry(c.path, c.sha, static_cast<storeapi::ObjectType>(c.type)).Message(), c.want);
  }
  // All the refused entries went to this one builder, so getting the stored id back shows that
  // none left a trace.
  EXPECT_EQ(*fresh->Write(), stored);

  // A blob given as a tree fails the write, and the failure sticks.
  auto sticky = repo->NewTreeBuilder();
  ASSERT_TRUE(sticky->WriteEntry("d/f", blob, storeapi::ObjectBlob).ok());
  // No object has this id. WriteEntry still takes it as a blob, and the error appears only when
  // the tree is written.
  ASSERT_TRUE(sticky->WriteEntry("d/missing", std::string(40, '2'), storeapi::ObjectBlob).ok());
  auto failed = sticky->Write();
  ASSERT_FALSE(failed.has_value());
  // Later changes return the same error as the failed write, not the "already been written"
  // message, and reads fail as well.
  EXPECT_EQ(sticky->WriteBlob("x", "1"), failed.error());
  EXPECT_FALSE(sticky->EntryExists("d").has_value());

  // The first read writes the builder.
  auto reader = repo->NewTreeBuilder();
  ASSERT_TRUE(reader->WriteBlob("f", "1").ok());
  // A read needs a finished tree, so even this existence check writes the builder and closes it to
  // the two changes below.
  EXPECT_TRUE(*reader->EntryExists("f"));
  EXPECT_EQ(reader->WriteBlob("g", "2").Message(), "gitTree has already been written");
  EXPECT_EQ(reader->WriteTree("t", tree).Message(), "tree has already been written");
}

TEST(TreeViews, ReadsOfCommitsTreesAndMissingPaths) {
  testutil::TempRepo git;
  std::string stored = GitFixture(git);
  auto repo = testing::Open(git.path());
  auto commit = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
  auto tree = commit->Tree();

  EXPECT_EQ(tree->SHA(), stored);
  EXPECT_EQ(*tree->EntrySHA(""), stored);
  // A folder's size is the sum of all files below it, nested ones included: 3 + 5 + 7 = 15.
  EXPECT_EQ(*tree->EntrySize("c"), 15);
  EXPECT_EQ(*tree->EntrySize("c/five"), 5);
  EXPECT_EQ(*tree->Entries(""), (Names{"a", "c", "link", "r", "run.sh"}));
  auto entry = *tree->Entry("a/b/y");
  EXPECT_EQ(entry.Name, "y");
  EXPECT_EQ(entry.Type, storeapi::ObjectBlob);
  EXPECT_EQ(entry.SHA, Trim(git.Git("git rev-parse HEAD:a/b/y")));
  EXPECT_EQ(tree->Entry("a")->Type, storeapi::ObjectTree);
  // A null callback is accepted and the call still succeeds.
  EXPECT_TRUE(tree->EachEntry("", nullptr).ok());
  Names kinds;
  ASSERT_TRUE(tree->EachEntry("a", [&](const storeapi::TreeEntry& e) {
                    kinds.push_back(e.Name + (e.Type == storeapi::ObjectTree ? "/" : ""));
                  }).ok());
  EXPECT_EQ(kinds, (Names{"b/", "tool"}));
  EXPECT_FALSE(*tree->EntryExists("a/nothing"));
  const base::Error no_blob = tree->EntryBytes("a/nothing").error();
  // The text is libgit2's and names just the path part that was missing, "nothing", not the full
  // path.
  EXPECT_EQ(no_blob.Message(), "failed to lookup blob: the path 'nothing' does not exist in the given tree");
  EXPECT_TRUE(storeapi::IsNotFound(no_blob));
  // A folder read as a blob fails too, but it must not count as not found, since something does
  // exist at that path.
  EXPECT_FALSE(storeapi::IsNotFound(tree->EntryBytes("a").error()));

  auto scoped = commit->TreeAt("a/b");
  EXPECT_EQ(*scoped->EntryBytes("y"), "yy");
  // From a/b, ".." leads up to a, so a scoped view isn't confined to its own folder.
  EXPECT_EQ(*scoped->TreeAt("..")->EntryBytes("tool"), "#!/bin/sh");
  // TreeAt itself reports nothing for a missing folder; the error waits in the returned view. Even
  // EntryExists then gives an error instead of false, and views and builders derived from it
  // inherit the failure.
  auto missing = commit->TreeAt("nope");
  EXPECT_FALSE(missing->EntryExists("x").has_value());
  EXPECT_EQ(missing->SHA(), "");
  auto error_view = tree->TreeAt("nope");
  EXPECT_FALSE(error_view->Entries("").has_value());
  EXPECT_FALSE(error_view->TreeAt("x")->Entries("").has_value());
  EXPECT_FALSE(error_view->TreeBuilder()->Write().has_value());

  // Too short to be an id, so it is refused as malformed; the next id has a proper form but names
  // no tree, which is a different error.
  EXPECT_TRUE(base::Is(repo->GetTree("abc").error(), storeapi::ErrInvalidSHA));
  EXPECT_TRUE(base::Is(repo->GetTree(std::string(40, '3')).error(), storeapi::ErrTreeNotFound));
}

// libgit2's own answer to a lookup by path, or its failure's text.
std::string LookupByPath(const storeapi::Repository& repo, const std::string& tree_sha, const std::string& path) {
  git_oid oid;
  git_tree* tree = nullptr;
  git_tree_entry* entry = nullptr;
  // The "?" marks a root that could not be opened, so it can't pass for an id or a libgit2
  // message.
  if (git_oid_fromstr(&oid, tree_sha.c_str()) != 0 || git_tree_lookup(&tree, GitRepo(repo), &oid) != 0) return "?";
  const int rc = git_tree_entry_bypath(&entry, tree, path.c_str());
  // Both sources are buffers that libgit2 reuses, so the text is copied into a string before any
  // further call.
  std::string answer = rc == 0 ? git_oid_tostr_s(git_tree_entry_id(entry)) : git_error_last()->message;
  // An entry found by path belongs to the caller, unlike one borrowed from a tree. After a failed
  // lookup it is null, which the free accepts.
  git_tree_entry_free(entry);
  git_tree_free(tree);
  return answer;
}

// A document's folder holds hundreds of object folders side by side: every
// path through it reads as git has it, from several tasks at once, and a
// missing or damaged part fails as libgit2's lookup by path does.
TEST(TreeViews, PathsThroughAWideFolderFromSeveralTasks) {
  testutil::TempRepo git;
  git.Git(
      "python3 -c 'import os\n"
      "for i in range(600):\n"
      "  os.makedirs(\"doc/data/o%04d\" % i)\n"
      "  open(\"doc/data/o%04d/data\" % i, \"w\").write(\"{\\\"i\\\":%d}\" % i)\n"
      "  open(\"doc/data/o%04d/meta\" % i, \"w\").write(\"m%d\" % i)\n' "
      "&& printf flat > doc/data/flat && git add -A && git commit -qm wide");
  const std::string root = Trim(git.Git("git rev-parse HEAD^{tree}"));
  auto repo = testing::Open(git.path());
  auto commit = *repo->GetCommit(Trim(git.Git("git rev-parse HEAD")));
  // Each line "<sha> <path>" of every blob below the folder.
  const std::vector<std::string> listed =
      testutil::Lines(git.Git("git ls-tree -r --format='%(objectname) %(path)' HEAD doc"));
  // 600 folders with two files each, plus flat, make 1201.
  ASSERT_EQ(listed.size(), 1201u);

  // The same blobs are read through a view rooted at doc and through the whole tree; the prefix
  // makes up for the difference in paths.
  for (const storeapi::TreePtr& view : {commit->TreeAt("doc"), *repo->GetTree(root)}) {
    const std::string prefix = view->SHA() == root ? "doc/" : "";
    // One string for each task, so no two tasks write to the same one and no lock is needed.
    std::vector<std::string> failures(4);
    std::vector<std::jthread> tasks;
    for (size_t t = 0; t < failures.size(); ++t) {
      tasks.emplace_back([&, t] {
        // Task t takes lines t, t + 4, t + 8 and so on, so neighbouring paths are read by
        // different tasks at about the same time.
        for (size_t i = t; i < listed.size(); i += failures.size()) {
          // The id takes 40 characters and a space, then 4 more are skipped for "doc/", which the
          // prefix puts back where the view needs it.
          const std::string sha = listed[i].substr(0, 40), path = prefix + listed[i].substr(41 + 4);
          // "data/o0012/data" holds {"i":12}, its "meta" m12.
          const std::string number = path.size() > 14 ? std::to_string(std::stoi(path.substr(path.size() - 9, 4))) : "";
          const std::string want = path.ends_with("flat") ? "flat"
                                   : path.ends_with("/data") ? "{\"i\":" + number + "}"
                                                             : "m" + number;
          auto bytes = view->EntryBytes(path);
          // The order matters: bytes must be known to hold a value before it is compared.
          if (!bytes || *bytes != want || *view->EntrySHA(path) != sha || !*view->EntryExists(path) ||
              view->Entry(path)->SHA != sha) {
            failures[t] += path + " ";
          }
        }
      });
    }
    // Destroying the threads joins them, so every task has finished before its string is read.
    tasks.clear();
    for (const std::string& failed : failures) EXPECT_EQ(failed, "");
    EXPECT_EQ(*view->EntryBytes(prefix + "data/o0599/data"), "{\"i\":599}");
    EXPECT_EQ(view->Entries(prefix + "data")->size(), 601u);
    EXPECT_EQ(*view->Entries(prefix + "data/o0007"), (Names{"data", "meta"}));

    // In turn: a folder that isn't there, a file used as a folder, a step below a blob deeper
    // down, and a missing first name.
    for (const char* missing : {"data/o0600/data", "data/flat/data", "data/o0001/data/x", "nope"}) {
      SCOPED_TRACE(missing);
      const std::string path = prefix + missing;
      EXPECT_FALSE(*view->EntryExists(path));
      const base::Error err = view->EntryBytes(path).error();
      EXPECT_TRUE(storeapi::IsNotFound(err));
      // Expected text is looked up from the root for both views, so a scoped view must word its
      // failure just as the full path does.
      EXPECT_EQ(err.Message(), "failed to lookup blob: " + LookupByPath(*repo, root, "doc/" + std::string(missing)));
    }
  }

  // A folder's tree lost from the store: the read fails, as libgit2's does.
  const std::string lost = Trim(git.Git("git rev-parse HEAD:doc/data/o0042"));
  // A loose object lies in a folder named by the first two digits of its id, in a file named by
  // the other 38.
  std::filesystem::remove(git.path() / ".git/objects" / lost.substr(0, 2) / lost.substr(2));
  // Opened anew after the removal, so nothing the earlier repository had already loaded can answer
  // for the lost tree.
  auto reopened = testing::Open(git.path());
  auto damaged = *reopened->GetTree(root);
  const std::string libgit2 = LookupByPath(*testing::Open(git.path()), root, "doc/data/o0042/data");
  EXPECT_NE(libgit2.find("not found"), std::string::npos) << libgit2;
  EXPECT_EQ(damaged->EntryBytes("doc/data/o0042/data").error().Message(), "failed to lookup blob: " + libgit2);
  // Damage is an error, not a plain "no": whether meta exists can't be known without its folder's
  // tree.
  EXPECT_FALSE(damaged->EntryExists("doc/data/o0042/meta").has_value());
  // The loss stays local; the neighbouring folder still reads normally.
  EXPECT_EQ(*damaged->EntryBytes("doc/data/o0043/meta"), "m43");
}

TEST(TreeBuilder, FolderLoadsKeepGitModesAndMatchGitAdd) {
  testutil::TempRepo git;
  testutil::TempDir folder;
  git.Git("cd '" + folder.path().string() +
          "' && mkdir -p doc/deep .git && printf a > doc/a && printf b > doc/deep/b && printf '#!/bin/sh' > run "
          "&& chmod +x run && ln -s doc/a link && printf junk > .git/HEAD");
  auto repo = testing::Open(git.path());
  auto b = repo->NewTreeBuilder();
  // An empty path puts the folder's content at the root of the new tree.
  ASSERT_TRUE(b->WriteTree("", std::make_shared<fs::Tree>(folder.path().string())).ok());
  auto sha = *b->Write();

  // The three items are copied by name and .git is left out, as it would overwrite this
  // repository's own HEAD. The -a flag keeps the link a link and the executable bit set.
  git.Git("cp -a '" + folder.path().string() + "'/doc '" + folder.path().string() + "'/run '" +
          folder.path().string() + "'/link . && git add -A");
  // Equal ids also show that the builder skipped the .git folder of its source, because git's side
  // never had it.
  EXPECT_EQ(sha, Trim(git.Git("git write-tree")));
  EXPECT_NE(git.Git("git ls-tree " + sha + " run").find("100755"), std::string::npos);
  EXPECT_NE(git.Git("git ls-tree " + sha + " link").find("120000"), std::string::npos);
}

TEST(TreeBuilder, FiveDeepTenThousandBlobsMatchGit) {
  testutil::TempRepo git;
  auto repo = testing::Open(git.path());
  auto b = repo->NewTreeBuilder();
  for (int i = 0; i < 10000; ++i) {
    // The digits of i pick the folder, giving 2 * 2 * 2 * 5 * 5 = 200 leaf folders of 50 files
    // each. For i = 9999 they are 1, 1, 1, 1249 % 5 = 4 and 249 % 5 = 4, the path read back below.
    std::string path = fmt::format("l{}/m{}/n{}/o{}/p{}/f{}.json", i % 2, i / 2 % 2, i / 4 % 2, i / 8 % 5, i / 40 % 5, i);
    ASSERT_TRUE(b->WriteBlob(path, fmt::format("{{\"i\":{}}}", i)).ok());
  }
  auto sha = b->Write();
  ASSERT_TRUE(sha.has_value());
  EXPECT_EQ(Trim(git.Git("git ls-tree -r " + *sha + " | wc -l")), "10000");
  EXPECT_EQ(git.Git("git cat-file -p " + *sha + ":l1/m1/n1/o4/p4/f9999.json"), "{\"i\":9999}");
  // The same content added by git itself gives the same tree.
  git.Git(
      "python3 -c 'import os\n"
      "for i in range(10000):\n"
      "  d=\"l%d/m%d/n%d/o%d/p%d\" % (i%2, i//2%2, i//4%2, i//8%5, i//40%5)\n"
      "  os.makedirs(d, exist_ok=True)\n"
      "  open(d+\"/f%d.json\" % i, \"w\").write(\"{\\\"i\\\":%d}\" % i)\n' && git add -A");
  // Matching root ids cover every name, mode and blob at once, so the files need no comparison one
  // by one.
  EXPECT_EQ(*sha, Trim(git.Git("git write-tree")));
}

}  // namespace
}  // namespace store::g2g
