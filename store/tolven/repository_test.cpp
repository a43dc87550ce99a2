/*
 * Runs the repository backend on real repositories and compares its answers with fixed
 * expectations and with what the git command line says about the same folder. Fixture builds one
 * small history and opens it; the shallow test instead clones its own source with limited depth.
 * Traffic goes both ways: refs and settings written through the backend are read back with git,
 * and those written by git are read through the backend. Within a test the order of statements
 * matters, because refs moved, created or deleted early are what the later expectations see.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/iter.h"
#include "store/tolven/tolven.h"
#include "testutil/testutil.h"

namespace store::tolven {
namespace {

namespace stdfs = std::filesystem;

// Git ends its output with a newline, so an untrimmed hash from rev-parse would not equal the
// backend's SHA. Only trailing newlines and spaces are cut; an empty string stays empty.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A failed open is recorded as a test failure but does not end the test: the caller receives a
// null pointer, which it can test with ASSERT_TRUE before the first use.
storeapi::RepositoryPtr Open(const stdfs::path& path) {
  auto opened = OpenRepository(base::Context::Background(), path.string());
  if (!opened) ADD_FAILURE() << opened.error().Message();
  return opened.value_or(nullptr);
}

// main with a/b.txt (5 bytes), a/c/d.txt (7 bytes), a link and a second
// commit; b1 as local, varnel and origin branch; metadata local and remote.
struct Fixture {
  Fixture() {
    // The three branch refs named b1 point at the first commit and the two metadata refs at the
    // second, so a lookup under the wrong prefix gives a visibly different hash.
    git.Git(
        "mkdir -p a/c && printf 12345 > a/b.txt && printf 1234567 > a/c/d.txt && ln -s a/b.txt link && "
        "git add -A && git commit -qm 'first\n\nbody text' && echo x > top.txt && git add -A && git commit -qm second && "
        "git update-ref refs/heads/b1 HEAD~1 && git update-ref refs/remotes/varnel/b1 HEAD~1 && "
        "git update-ref refs/remotes/origin/b1 HEAD~1 && git update-ref refs/meta/b1 HEAD && "
        "git update-ref refs/meta-remote/b1 HEAD");
    head = Trim(git.Git("git rev-parse HEAD"));
    first = Trim(git.Git("git rev-parse HEAD~1"));
    repo = Open(git.path());
  }
  // Declared before repo, so it is constructed first and destroyed last; the repository object is
  // released before its folder's owner is.
  testutil::TempRepo git;
  std::string head, first;
  storeapi::RepositoryPtr repo;
};

TEST(TolvenRepository, CommitsAndLookupErrors) {
  Fixture f;
  ASSERT_TRUE(f.repo);
  auto commit = f.repo->GetCommit(f.first);
  ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  EXPECT_EQ((*commit)->SHA(), f.first);
  EXPECT_EQ((*commit)->Title(), "first");
  // The description starts after the blank line that ends the title and keeps the final newline
  // that git commit adds to a message.
  EXPECT_EQ((*commit)->Description(), "body text\n");
  // The fixture passes neither author nor date to git, so this name, id and time come from the
  // surroundings in which TempRepo runs it.
  EXPECT_EQ((*commit)->AuthorID(), "author");
  EXPECT_EQ((*commit)->AuthorName(), "A U Thor");
  EXPECT_TRUE((*commit)->ParentSHAs().empty());
  EXPECT_EQ(std::chrono::system_clock::to_time_t((*commit)->Time().When), 1700000000);
  auto second = *f.repo->GetCommit(f.head);
  EXPECT_EQ(second->ParentSHAs(), std::vector<std::string>{f.first});

  EXPECT_TRUE(base::Is(f.repo->GetCommit("").error(), storeapi::ErrInvalidSHA));
  EXPECT_TRUE(base::Is(f.repo->GetCommit("zz").error(), storeapi::ErrInvalidSHA));
  // Forty zeros have the form of a hash but are git's null hash, which names no object; it is
  // refused as invalid instead of being looked up and reported missing.
  EXPECT_TRUE(base::Is(f.repo->GetTree(std::string(40, '0')).error(), storeapi::ErrInvalidSHA));
  // A well-formed hash that this history does not hold, so the lookup itself has to fail, with an
  // error that tells which kind of object was sought.
  const std::string absent = "0123456789012345678901234567890123456789";
  EXPECT_TRUE(base::Is(f.repo->GetCommit(absent).error(), storeapi::ErrCommitNotFound));
  EXPECT_TRUE(base::Is(f.repo->GetTree(absent).error(), storeapi::ErrTreeNotFound));
  // Walk differs from GetCommit here: for the same unknown hash it reports an invalid SHA and not
  // a missing commit.
  EXPECT_TRUE(base::Is(f.repo->Walk(absent, nullptr, [](const storeapi::CommitPtr&) { return true; }),
                       storeapi::ErrInvalidSHA));

  std::vector<std::string> walked;
  // Returning true lets the walk go on. The start commit itself is handed over first, then its
  // parent.
  ASSERT_TRUE(f.repo->Walk(f.head, nullptr, [&](const storeapi::CommitPtr& c) {
                walked.push_back(c->SHA());
                return true;
              }).ok());
  EXPECT_EQ(walked, (std::vector<std::string>{f.head, f.first}));

  // What the libgit2 backend does is refused, not ended on.
  EXPECT_TRUE(base::Is(f.repo->Index().error(), storeapi::ErrNotImplemented));
  EXPECT_TRUE(base::Is(f.repo->Checkout("b1"), storeapi::ErrNotImplemented));
  // Making a builder succeeds and the refusal comes with the operation on it. SHA has no way to
  // return an error, so it answers with an empty string.
  EXPECT_TRUE(base::Is(f.repo->NewTreeBuilder()->WriteBlob("x", "y"), storeapi::ErrNotImplemented));
  EXPECT_EQ(f.repo->NewTreeBuilder()->SHA(), "");
}

TEST(TolvenRepository, ReferencesBranchesAndMetadata) {
  Fixture f;
  ASSERT_TRUE(f.repo);
  EXPECT_EQ(*f.repo->GetRefTarget("refs/heads/b1"), f.first);
  EXPECT_TRUE(base::Is(f.repo->GetRefTarget("refs/heads/none").error(), storeapi::ErrRefNotFound));

  // Unforced creation refuses an existing name; forced creation replaces it.
  EXPECT_TRUE(base::Is(f.repo->CreateRef("refs/heads/b1", f.head, false), storeapi::ErrRefAlreadyExists));
  // The refused creation must leave the old target in place, not only return an error.
  EXPECT_EQ(*f.repo->GetRefTarget("refs/heads/b1"), f.first);
  ASSERT_TRUE(f.repo->CreateRef("refs/heads/b1", f.head, true).ok());
  EXPECT_EQ(Trim(f.git.Git("git rev-parse b1")), f.head);
  // Puts b1 back on the first commit after the forced move; the branch head checked further down
  // depends on it.
  ASSERT_TRUE(f.repo->SetRefTarget("refs/heads/b1", f.first).ok());
  // Force does not waive the check of the target: "12ab" is hex but no full hash, and the failed
  // call leaves no ref behind.
  EXPECT_TRUE(base::Is(f.repo->CreateRef("refs/heads/bad", "12ab", true), storeapi::ErrInvalidSHA));
  EXPECT_FALSE(f.repo->GetRefTarget("refs/heads/bad").has_value());
  ASSERT_TRUE(f.repo->CreateRef("refs/tags/t1", f.first, false).ok());
  ASSERT_TRUE(f.repo->DeleteRef("refs/tags/t1").ok());
  EXPECT_EQ(f.git.Git("git tag"), "");

  // An existing branch fails with the engine's own error.
  base::Error exists = f.repo->CreateBranch("b1", *f.repo->GetCommit(f.head)).error();
  EXPECT_EQ(exists.Message(), "reference already exists");
  // CreateRef and CreateBranch report the same situation differently, so a caller that tests for
  // ErrRefAlreadyExists does not recognise this failure.
  EXPECT_FALSE(base::Is(exists, storeapi::ErrRefAlreadyExists));
  auto b2 = f.repo->CreateBranch("b2", *f.repo->GetCommit(f.head));
  ASSERT_TRUE(b2.has_value());
  EXPECT_EQ((*b2)->Name(), "b2");

  auto b1 = *f.repo->GetBranch("b1");
  EXPECT_EQ(b1->Name(), "b1");
  EXPECT_FALSE(b1->IsRemote());
  EXPECT_EQ(b1->LocalRefName(), "refs/heads/b1");
  // The remote side of a branch lies under varnel; the origin ref of the same name plays no part
  // in it.
  EXPECT_EQ(b1->RemoteRefName(), "refs/remotes/varnel/b1");
  EXPECT_EQ((*b1->Head())->SHA(), f.first);
  // The pair shares the short name "b1" and is told apart by IsRemote. Asking the remote half for
  // its own remote is an error, and so is asking b2, which exists only locally.
  auto tracked = *b1->GetRemote();
  EXPECT_TRUE(tracked->IsRemote());
  EXPECT_EQ(tracked->Name(), "b1");
  EXPECT_TRUE(base::Is(tracked->GetRemote().error(), storeapi::ErrBranchIsRemote));
  EXPECT_TRUE(base::Is((*b2)->GetRemote().error(), storeapi::ErrBranchNotFound));
  EXPECT_TRUE(base::Is(f.repo->GetBranch("none").error(), storeapi::ErrBranchNotFound));

  auto meta = *f.repo->GetMeta("b1");
  EXPECT_EQ(meta->Name(), "b1");
  auto remote_meta = *meta->GetRemote();
  EXPECT_EQ(remote_meta->Name(), "b1");
  EXPECT_TRUE(remote_meta->IsRemote());
  EXPECT_TRUE(base::Is(remote_meta->GetRemote().error(), storeapi::ErrMetaIsRemote));
  EXPECT_TRUE(base::Is(f.repo->GetMeta("none").error(), storeapi::ErrMetaNotFound));

  struct WalkCase {
    storeapi::RefType type;
    std::set<std::string> want;
  };
  // Only refs/remotes/varnel/ and refs/meta-remote/ count as remote. A ref of another remote, such
  // as refs/remotes/origin/b1, therefore falls on the local side, as HEAD does.
  const WalkCase kRefCases[] = {
      {storeapi::RefLocal, {"HEAD", "refs/heads/main", "refs/heads/b1", "refs/heads/b2", "refs/meta/b1",
                            "refs/remotes/origin/b1"}},
      {storeapi::RefRemote, {"refs/remotes/varnel/b1", "refs/meta-remote/b1"}},
  };
  for (const auto& c : kRefCases) {
    std::set<std::string> got;
    ASSERT_TRUE(f.repo->WalkRef(c.type, [&](const storeapi::RefPtr& r) -> base::Error {
                  got.insert(r->Name());
                  // HEAD is symbolic at this point and holds no hash of its own; the walk gives
                  // forty zeros for it, not the commit that main points at.
                  if (r->Name() == "HEAD") {
                    EXPECT_EQ(r->Target(), std::string(40, '0'));
                  }
                  return {};
                }).ok());
    EXPECT_EQ(got, c.want);
  }
  std::set<std::string> branches;
  ASSERT_TRUE(f.repo->WalkBranches(storeapi::BranchAll, [&](const storeapi::BranchPtr& b) -> base::Error {
                // The remote b1 also answers refs/heads/b1 as its local name. Without the suffix
                // the set would merge the two and hold three entries in place of four.
                branches.insert(b->LocalRefName() + (b->IsRemote() ? " remote" : ""));
                return {};
              }).ok());
  EXPECT_EQ(branches, (std::set<std::string>{"refs/heads/main", "refs/heads/b1", "refs/heads/b2",
                                             "refs/heads/b1 remote"}));
  int metas = 0;
  ASSERT_TRUE(f.repo->WalkMeta(storeapi::MetaRemote, [&](const storeapi::MetaPtr& m) -> base::Error {
                ++metas;
                EXPECT_EQ(m->LocalRefName(), "refs/meta/b1");
                // ErrStopIter ends the walk without becoming its result: WalkMeta still returns
                // success.
                return base::ErrStopIter;
              }).ok());
  EXPECT_EQ(metas, 1);

  // A ref converts only to the kind that its prefix names, and the refusal quotes the full ref
  // name.
  ASSERT_TRUE(f.repo->WalkRef(storeapi::RefAll, [&](const storeapi::RefPtr& r) -> base::Error {
                if (r->Name() == "refs/meta/b1") {
                  EXPECT_EQ(r->ToBranch().error().Message(), "ref 'refs/meta/b1' not a branch");
                  EXPECT_EQ((*r->ToMeta())->Name(), "b1");
                }
                if (r->Name() == "refs/heads/b1") {
                  EXPECT_EQ(r->ToMeta().error().Message(), "ref 'refs/heads/b1' not a meta");
                  EXPECT_EQ(r->ShortName(), "b1");
                }
                return {};
              }).ok());

  EXPECT_EQ((*f.repo->CurrentBranch())->Name(), "main");
  // SetHead takes the short branch name and leaves HEAD symbolic, so git sees a branch checked out
  // and not a bare commit.
  ASSERT_TRUE(f.repo->SetHead("b1").ok());
  EXPECT_EQ(f.git.Git("git symbolic-ref HEAD"), "refs/heads/b1\n");
  EXPECT_TRUE(base::Is(f.repo->SetHead("none"), storeapi::ErrRefNotFound));
  // A detached HEAD holds a commit and names no branch, so there is no current branch to return.
  // It also means that b1 is no longer the current branch when it is deleted next.
  f.git.Git("git checkout -q --detach main");
  EXPECT_TRUE(base::Is(f.repo->CurrentBranch().error(), storeapi::ErrBranchNotFound));

  // One call removes the local ref and its varnel counterpart. Deleting the branch again succeeds,
  // so callers need not check first whether it exists.
  ASSERT_TRUE(f.repo->DeleteBranch("b1").ok());
  EXPECT_EQ(f.git.Git("git for-each-ref refs/heads/b1 refs/remotes/varnel"), "");
  ASSERT_TRUE(f.repo->DeleteBranch("b1").ok());

  auto remote = f.repo->CreateRemote("varnel", "https://example.com/p");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ((*remote)->URL(), "https://example.com/p");
  // The name alone decides: a second remote called varnel is refused even though its URL differs.
  EXPECT_TRUE(base::Is(f.repo->CreateRemote("varnel", "https://example.com/q").error(),
                       storeapi::ErrRemoteAlreadyExists));

  // Partial: more metadata than branches (metadata counts from one).
  EXPECT_FALSE(*f.repo->IsPartial(base::Context::Background()));
  // The context is ended before the call, so the result does not depend on timing: the count has
  // to fail with the cancellation and give no answer.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(f.repo->IsPartial(ended).error(), base::ErrCanceled));
}

// The lock wait looks where git keeps the lock: inside the git folder.
TEST(TolvenRepository, WaitsForGitsLockInsideTheGitFolder) {
  Fixture f;
  // Git creates a file of this name beside a loose ref while it updates it; the content does not
  // matter, so an empty one is enough to hold back the reader.
  testutil::WriteFileOrDie(f.git.path() / ".git/refs/heads/b1.lock", "");
  auto start = std::chrono::steady_clock::now();
  // Declared after the fixture, so the thread is joined before the repository folder goes away.
  std::jthread unlock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    stdfs::remove(f.git.path() / ".git/refs/heads/b1.lock");
  });
  EXPECT_EQ(*f.repo->GetRefTarget("refs/heads/b1"), f.first);
  auto waited = std::chrono::steady_clock::now() - start;
  // The clock starts before the 60 ms sleep does, so a read that honours the lock cannot finish
  // much earlier; the upper bound shows that it goes on soon after the release.
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::milliseconds(240));
}

TEST(TolvenRepository, ConfigurationSwitches) {
  Fixture f;
  auto config = *f.repo->Config();
  // A key that is not set is an error of its own, not false, so that callers can apply their own
  // default.
  EXPECT_TRUE(base::Is(config->GetBool("flags.drafts").error(), storeapi::ErrConfigKeyNotFound));
  ASSERT_TRUE(config->SetBool("flags.drafts", true).ok());
  EXPECT_TRUE(*config->GetBool("flags.drafts"));
  EXPECT_EQ(f.git.Git("git config flags.drafts"), "true\n");
  // Keys have exactly one dot here. Git itself also knows section.subsection.key, but this
  // interface refuses that form.
  EXPECT_EQ(config->GetBool("a.b.c").error().Message(), "format a.b.c not supported");
  f.git.Git("git config flags.other yes");
  // Git takes "yes" as a true value, GetBool does not; "0" below is accepted as false. The same
  // config object sees values that git wrote after it was obtained.
  EXPECT_EQ(config->GetBool("flags.other").error().Message(), "parsing \"yes\": invalid syntax");
  f.git.Git("git config flags.zero 0");
  EXPECT_FALSE(*config->GetBool("flags.zero"));
  ASSERT_TRUE(config->Remove("flags.drafts").ok());
  EXPECT_TRUE(base::Is(config->GetBool("flags.drafts").error(), storeapi::ErrConfigKeyNotFound));
  ASSERT_TRUE(config->Remove("nosuch.key").ok());
}

TEST(TolvenRepository, TreeViews) {
  Fixture f;
  auto tree = (*f.repo->GetCommit(f.first))->Tree();
  EXPECT_EQ(tree->SHA(), Trim(f.git.Git("git rev-parse HEAD~1^{tree}")));
  // A folder's size is the sum of the files at any depth below it: 5 bytes of b.txt and 7 of
  // c/d.txt make 12.
  EXPECT_EQ(*tree->EntrySize("a"), 12);
  EXPECT_EQ(*tree->EntrySize("a/b.txt"), 5);
  // Entries gives paths relative to the folder asked for, while EachEntry visits the same entries
  // in the same order with bare names: "c/d.txt" here is "d.txt" there.
  EXPECT_EQ(*tree->Entries("a"), (std::vector<std::string>{"b.txt", "c", "c/d.txt"}));
  std::vector<std::string> names;
  ASSERT_TRUE(tree->EachEntry("a", [&](const storeapi::TreeEntry& e) { names.push_back(e.Name); }).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "c", "d.txt"}));
  auto entry = *tree->Entry("a/c/d.txt");
  EXPECT_EQ(entry.Name, "d.txt");
  EXPECT_EQ(entry.Type, storeapi::ObjectBlob);
  // Git stores a symbolic link as a blob holding the target path, so no separate type shows up.
  EXPECT_EQ(tree->Entry("link")->Type, storeapi::ObjectBlob);
  EXPECT_EQ(tree->Entry("a/c")->Type, storeapi::ObjectTree);
  EXPECT_EQ(*tree->EntryBytes("a/c/d.txt"), "1234567");
  EXPECT_EQ(*tree->EntrySHA("a"), Trim(f.git.Git("git rev-parse HEAD~1:a")));
  // A missing folder in the middle of the path is an ordinary "no", not an error, just like a
  // missing last part.
  EXPECT_FALSE(*tree->EntryExists("x/y/z"));
  EXPECT_FALSE(*tree->EntryExists("a/none"));
  EXPECT_TRUE(*tree->EntryExists("a/c"));
  // This file is added by the second commit, while the tree belongs to the first.
  EXPECT_FALSE(tree->EntryBytes("top.txt").has_value());

  // Paths given to this view are relative to "a", including that of a further TreeAt.
  auto scoped = (*f.repo->GetCommit(f.first))->TreeAt("a");
  EXPECT_EQ(*scoped->EntryBytes("b.txt"), "12345");
  EXPECT_EQ(scoped->TreeAt("c")->SHA(), Trim(f.git.Git("git rev-parse HEAD~1:a/c")));
  // A view that cannot be loaded has no SHA and fails every operation.
  auto missing = (*f.repo->GetCommit(f.first))->TreeAt("nope");
  EXPECT_EQ(missing->SHA(), "");
  EXPECT_FALSE(missing->EntryBytes("x").has_value());
  EXPECT_FALSE(missing->EntrySHA("").has_value());

  auto stored = *f.repo->GetTree(Trim(f.git.Git("git rev-parse HEAD~1^{tree}")));
  EXPECT_EQ(stored->TreeAt("a/c")->SHA(), Trim(f.git.Git("git rev-parse HEAD~1:a/c")));
  // TreeAt returns no error itself. The view keeps the failure and its operations report it, here
  // twice with the same message.
  auto bad = stored->TreeAt("none");
  base::Error err = bad->EachEntry("", [](const storeapi::TreeEntry&) {});
  EXPECT_TRUE(err);
  EXPECT_EQ(bad->Entries("").error().Message(), err.Message());
  // Without a callback there is nothing to visit, and the call succeeds even on a view that failed
  // to load.
  EXPECT_TRUE(bad->EachEntry("", nullptr).ok());
  EXPECT_TRUE(base::Is(tree->TreeBuilder()->Write().error(), storeapi::ErrNotImplemented));
}

// A walk past a shallow commit ends with ErrObjectMissing; the shallow
// queries answer from the shallow list.
TEST(TolvenRepository, ShallowHistory) {
  testutil::TempRepo src;
  src.Git("for i in 1 2 3; do echo $i > f && git add f && git commit -qm c$i; done");
  testutil::TempDir dir;
  testutil::MustRun("git clone -q --depth 2 file://" + src.path().string() + " shallow", dir.path());
  auto repo = Open(dir / "shallow");
  ASSERT_TRUE(repo);
  std::string head = Trim(testutil::MustRun("git rev-parse HEAD", dir / "shallow"));
  std::string boundary = Trim(testutil::MustRun("git rev-parse HEAD~1", dir / "shallow"));
  // The hash of c1 has to come from the source, because the shallow clone does not hold that
  // commit.
  std::string below = Trim(src.Git("git rev-parse HEAD~2"));
  EXPECT_TRUE(*repo->IsShallow());
  EXPECT_TRUE(*repo->IsSHAShallow(boundary));
  EXPECT_FALSE(*repo->IsSHAShallow(head));
  // Asked for c1, the missing parent of the shallow c2, the query gives back c1 itself; head is no
  // such parent and yields the error.
  EXPECT_EQ(*repo->GetShallowParent(below), below);
  EXPECT_EQ(repo->GetShallowParent(head).error().Message(), "could not locate shallow parent commit of " + head);

  std::vector<std::string> walked;
  base::Error err = repo->Walk(head, nullptr, [&](const storeapi::CommitPtr& c) {
    walked.push_back(c->SHA());
    return true;
  });
  EXPECT_TRUE(base::Is(err, storeapi::ErrObjectMissing)) << err.Message();
  // The boundary commit c2 is present in the clone, yet the walk ends before handing it to the
  // callback, so only c3 is seen.
  EXPECT_EQ(walked, std::vector<std::string>{head});

  // A parent missing below a commit that is not shallow is a missing object.
  testutil::MustRun("rm .git/shallow", dir / "shallow");
  err = repo->Walk(head, nullptr, [](const storeapi::CommitPtr&) { return true; });
  EXPECT_TRUE(base::Is(err, storeapi::ErrObjectNotFound)) << err.Message();
}

}  // namespace
}  // namespace store::tolven
