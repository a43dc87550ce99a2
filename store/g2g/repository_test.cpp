/*
 * Exercises the libgit2-backed repository on real repositories in temporary folders, and checks
 * the results with the git command line wherever it can, so that libgit2 is not judged by its own
 * reading. Most tests open a repository, build small commits with CommitFiles and then compare
 * ids, names or errors. Failures are matched by error identity where callers depend on it, and by
 * text where the text itself is the promise. The disk-full test needs the right to mount a file
 * system and is skipped without it.
 */
#include <fcntl.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/file.h"
#include "store/g2g/g2g.h"
#include "store/g2g/internal/test_repo.h"
#include "testutil/testutil.h"

namespace store::g2g {
namespace {

using testing::CommitFiles;
using testing::Open;

// Command output ends in a newline, which an id from the store does not have; this makes the two
// comparable. Leading space is kept.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Writes two commits, one through the helper and one through a tree builder, and reads them back
// both with git and through the store.
TEST(Commits, AreWrittenAsGitReadsThem) {
  testutil::TempRepo git;
  auto repo = Open(git.path());
  ASSERT_TRUE(repo);
  auto first = CommitFiles(*repo, "refs/heads/main", {{"a.json", "{}"}, {"pages/p1/page.json", "[1]"}}, {},
                           "Title line\n\nFirst paragraph\n\nSecond paragraph\n");
  ASSERT_TRUE(first);
  // Starts from the first commit's tree, so replacing a.json alone must carry pages/p1/page.json
  // over unchanged; the ls-tree check further down shows that it does.
  auto builder = first->Tree()->TreeBuilder();
  ASSERT_TRUE(builder->WriteBlob("a.json", "{\"v\":2}").ok());
  auto second = *repo->CreateCommit("refs/heads/main", testing::Signature(), "only a title", *builder->Tree(),
                                    {first->SHA()});

  // Strict checking rejects malformed trees, signatures and headers that a plain read would let
  // pass.
  testutil::MustRun("git fsck --strict --no-dangling", git.path());
  std::string raw = git.Git("git cat-file -p " + first->SHA());
  // The signature's offset of 120 minutes has to appear as +0200. The author and committer lines
  // must match, since one signature serves both.
  EXPECT_NE(raw.find("author Ann Author <u1@users.example.com> 1700000000 +0200\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("committer Ann Author <u1@users.example.com> 1700000000 +0200\n"), std::string::npos);
  // The blank line in front of the title is the one git puts between headers and message; the rest
  // must be stored byte for byte.
  EXPECT_TRUE(raw.ends_with("\n\nTitle line\n\nFirst paragraph\n\nSecond paragraph\n")) << raw;
  EXPECT_EQ(Trim(git.Git("git rev-parse main")), second->SHA());
  EXPECT_EQ(Trim(git.Git("git rev-parse main^")), first->SHA());
  // The expected blob ids come from git hash-object, so the contents are compared without trusting
  // ids made by libgit2.
  EXPECT_EQ(git.Git("git ls-tree -r main"),
            "100644 blob " + Trim(git.Git("printf '{\"v\":2}' | git hash-object --stdin")) + "\ta.json\n" +
                "100644 blob " + Trim(git.Git("printf '[1]' | git hash-object --stdin")) + "\tpages/p1/page.json\n");

  EXPECT_EQ(first->Title(), "Title line");
  // The description is what follows the title and its blank line, with the final newline kept.
  EXPECT_EQ(first->Description(), "First paragraph\n\nSecond paragraph\n");
  EXPECT_EQ(second->Title(), "only a title");
  EXPECT_EQ(second->Description(), "");
  EXPECT_EQ(first->AuthorID(), "u1");
  EXPECT_EQ(first->Time().OffsetMinutes, 120);
  EXPECT_EQ(second->ParentSHAs(), std::vector<std::string>{first->SHA()});
  EXPECT_EQ(*second->Tree()->EntryBytes("pages/p1/page.json"), "[1]");

  // No reference: the commit is written and nothing moves.
  auto loose = repo->CreateCommit("", testing::Signature(), "loose", second->Tree(), {second->SHA()});
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(Trim(git.Git("git rev-parse main")), second->SHA());
  EXPECT_EQ(Trim(git.Git("git cat-file -t " + (*loose)->SHA())), "commit");

  // A zero timestamp means now.
  auto now = repo->CreateCommit("", {"N", "n@x", {}}, "now", second->Tree(), {});
  ASSERT_TRUE(now.has_value());
  auto age = std::chrono::system_clock::now() - (*now)->Time().When;
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));

  struct BadParent {
    std::string sha;
    const base::Error* want;
  };
  // An id one digit too short, one of the right length (2 + 38) with letters that are not
  // hexadecimal, and a well-formed one that names nothing. The first two are invalid, the third is
  // not found.
  const BadParent kBad[] = {
      {std::string(39, 'a'), &storeapi::ErrInvalidSHA},
      {"zz" + std::string(38, 'a'), &storeapi::ErrInvalidSHA},
      {std::string(40, 'a'), &storeapi::ErrCommitNotFound},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.sha);
    auto r = repo->CreateCommit("", testing::Signature(), "x", second->Tree(), {c.sha});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), *c.want));
    // The same id must fail alike as a parent and when looked up directly.
    EXPECT_TRUE(base::Is(repo->GetCommit(c.sha).error(), *c.want));
  }
}

// Follows references and branches through their life, with c2 a child of c1 so that a move can be
// told from a reference that stayed.
TEST(References, CreateMoveDeleteAndLookups) {
  testutil::TempRepo git;
  auto repo = Open(git.path());
  auto c1 = CommitFiles(*repo, "refs/heads/main", {{"f", "1"}});
  auto c2 = CommitFiles(*repo, "refs/heads/main", {{"f", "2"}}, {c1->SHA()});

  ASSERT_TRUE(repo->CreateRef("refs/meta/b1", c1->SHA(), false).ok());
  EXPECT_TRUE(base::Is(repo->CreateRef("refs/meta/b1", c2->SHA(), false), storeapi::ErrRefAlreadyExists));
  // The refused creation above must have left the reference where it was.
  EXPECT_EQ(*repo->GetRefTarget("refs/meta/b1"), c1->SHA());
  ASSERT_TRUE(repo->SetRefTarget("refs/meta/b1", c2->SHA()).ok());
  EXPECT_EQ(Trim(git.Git("git rev-parse refs/meta/b1")), c2->SHA());
  EXPECT_TRUE(base::Is(repo->GetRefTarget("refs/meta/none").error(), storeapi::ErrRefNotFound));
  EXPECT_TRUE(repo->DeleteRef("refs/meta/none").ok());
  ASSERT_TRUE(repo->DeleteRef("refs/meta/b1").ok());
  // Here git itself is asked, and its failing exit code shows that the name is gone.
  EXPECT_NE(testutil::Run("git rev-parse -q --verify refs/meta/b1", git.path()).exit_code, 0);

  // Branches and their remote-tracking twins.
  ASSERT_TRUE(repo->CreateBranch("b1", c1).has_value());
  EXPECT_FALSE(repo->CreateBranch("b1", c2).has_value());
  EXPECT_EQ(Trim(git.Git("git rev-parse b1")), c1->SHA());
  // Made by git and not by the store: a twin for b1, a tracking branch with no local one, and one
  // with origin/ inside its name.
  git.Git("git update-ref refs/remotes/varnel/b1 " + c2->SHA() + " && git update-ref refs/remotes/varnel/solo " +
          c2->SHA() + " && git update-ref refs/remotes/varnel/origin/b7 " + c1->SHA());
  auto b1 = *repo->GetBranch("b1");
  EXPECT_EQ(b1->Name(), "b1");
  EXPECT_FALSE(b1->IsRemote());
  EXPECT_EQ(b1->HeadSHA(), c1->SHA());
  EXPECT_EQ((*b1->Head())->SHA(), c1->SHA());
  // From the twin, the short name and both full names must be the same as from the local branch,
  // and asking it for a remote again is refused.
  auto remote = *b1->GetRemote();
  EXPECT_TRUE(remote->IsRemote());
  EXPECT_EQ(remote->Name(), "b1");
  EXPECT_EQ(remote->LocalRefName(), "refs/heads/b1");
  EXPECT_EQ(remote->RemoteRefName(), "refs/remotes/varnel/b1");
  EXPECT_TRUE(base::Is(remote->GetRemote().error(), storeapi::ErrBranchIsRemote));
  EXPECT_TRUE(base::Is(repo->GetBranch("nope").error(), storeapi::ErrBranchNotFound));
  // The branch main exists locally but nothing was made under refs/remotes/varnel/ for it.
  EXPECT_TRUE(base::Is((*repo->GetBranch("main"))->GetRemote().error(), storeapi::ErrBranchNotFound));

  std::vector<std::string> remote_names;
  ASSERT_TRUE(repo->WalkBranches(storeapi::BranchRemote, [&](const storeapi::BranchPtr& b) {
                    remote_names.push_back(b->Name());
                    return base::Error();
                  }).ok());
  // Sorted because the order in which libgit2 lists branches is not what is tested.
  std::sort(remote_names.begin(), remote_names.end());
  // The name varnel/origin/b7 comes out as b7, so both leading parts are cut.
  EXPECT_EQ(remote_names, (std::vector<std::string>{"b1", "b7", "solo"}));
  base::Error stop = base::Error::New("stop");
  // The callback's own error must come back recognisable, and not be taken for a normal end.
  EXPECT_TRUE(base::Is(repo->WalkBranches(storeapi::BranchAll, [&](const auto&) { return stop; }), stop));

  ASSERT_TRUE(repo->DeleteBranch("b1").ok());
  ASSERT_TRUE(repo->DeleteBranch("solo").ok());  // no local branch: the remote one stays
  ASSERT_TRUE(repo->DeleteBranch("never").ok());
  // b1 has gone on both sides, while solo and b7 remain because no local branch of those names was
  // deleted.
  EXPECT_EQ(git.Git("git for-each-ref --format='%(refname)' refs/heads refs/remotes"),
            "refs/heads/main\nrefs/remotes/varnel/origin/b7\nrefs/remotes/varnel/solo\n");

  EXPECT_EQ(LocalBranchRefName("b1"), "refs/heads/b1");
  EXPECT_EQ(RemoteBranchRefName("b1"), "refs/remotes/varnel/b1");
  EXPECT_EQ(LocalMetaRefName("b1"), "refs/meta/b1");
  EXPECT_EQ(RemoteMetaRefName("b1"), "refs/meta-remote/b1");

  ASSERT_TRUE(repo->SetHead("main").ok());
  EXPECT_EQ((*repo->CurrentBranch())->Name(), "main");
}

// One reference of each kind, to show which walk picks it up and what it says about itself.
TEST(References, WalksSelectByKind) {
  testutil::TempRepo git;
  auto repo = Open(git.path());
  auto c = CommitFiles(*repo, "refs/heads/main", {{"f", "1"}});
  // Six names which, with main, make the seven that RefAll must find.
  for (const char* name : {"refs/heads/b1", "refs/remotes/varnel/b1", "refs/remotes/origin/b1", "refs/meta/b1",
                           "refs/meta-remote/b1", "refs/tags/t"}) {
    ASSERT_TRUE(repo->CreateRef(name, c->SHA(), false).ok()) << name;
  }
  auto walk_refs = [&](storeapi::RefType type) {
    std::vector<std::string> names;
    EXPECT_TRUE(repo->WalkRef(type, [&](const storeapi::RefPtr& r) {
                      // Packs name, kind and short form into one text: B for branch, M for
                      // metadata, R for remote. A single comparison then covers all of them.
                      names.push_back(r->Name() + (r->IsBranch() ? " B" : "") + (r->IsMeta() ? " M" : "") +
                                      (r->IsRemote() ? " R" : "") + " " + r->ShortName());
                      return base::Error();
                    }).ok());
    std::sort(names.begin(), names.end());
    return names;
  };
  // refs/remotes/origin/b1 has no flag and appears among the local ones: under these rules just
  // varnel's tracking branches are remote branches.
  EXPECT_EQ(walk_refs(storeapi::RefLocal),
            (std::vector<std::string>{"refs/heads/b1 B b1", "refs/heads/main B main", "refs/meta/b1 M meta/b1",
                                      "refs/remotes/origin/b1 origin/b1", "refs/tags/t t"}));
  EXPECT_EQ(walk_refs(storeapi::RefRemote),
            (std::vector<std::string>{"refs/meta-remote/b1 M R meta-remote/b1",
                                      "refs/remotes/varnel/b1 B R varnel/b1"}));
  EXPECT_EQ(walk_refs(storeapi::RefAll).size(), 7u);

  std::vector<std::string> metas;
  ASSERT_TRUE(repo->WalkMeta(storeapi::MetaAll, [&](const storeapi::MetaPtr& m) {
                    metas.push_back(m->Name() + (m->IsRemote() ? " remote" : " local"));
                    return base::Error();
                  }).ok());
  std::sort(metas.begin(), metas.end());
  EXPECT_EQ(metas, (std::vector<std::string>{"b1 local", "b1 remote"}));

  auto meta = *repo->GetMeta("b1");
  // The remote copy still knows its local name, as both are built from b1.
  EXPECT_EQ((*meta->GetRemote())->LocalRefName(), "refs/meta/b1");
  EXPECT_TRUE(base::Is((*meta->GetRemote())->GetRemote().error(), storeapi::ErrMetaIsRemote));
  EXPECT_TRUE(base::Is(repo->GetMeta("zz").error(), storeapi::ErrMetaNotFound));

  // Conversions are tried inside the walk, on the references it hands out. A tag can become
  // neither kind, while a remote copy converts to metadata named b1.
  ASSERT_TRUE(repo->WalkRef(storeapi::RefAll, [&](const storeapi::RefPtr& r) {
                    if (r->Name() == "refs/tags/t") {
                      EXPECT_EQ(r->ToMeta().error().Message(), "ref 'refs/tags/t' not a meta");
                      EXPECT_FALSE(r->ToBranch().has_value());
                    }
                    if (r->Name() == "refs/meta-remote/b1") {
                      EXPECT_EQ((*r->ToMeta())->Name(), "b1");
                    }
                    return base::Error();
                  }).ok());
}

// The rule is local branches < local metadata references + 1. The cases give 0 < 1, 2 < 2, 1 < 3
// and 1 < 1, so the first and third are partial.
TEST(References, PartialRepositoriesCountBranchesAgainstMetadata) {
  struct Case {
    const char* name;
    std::vector<std::string> refs;
    bool partial;
  };
  const Case kCases[] = {
      {"empty", {}, true},
      {"master and b1 with its metadata", {"refs/heads/master", "refs/heads/b1", "refs/meta/b1"}, false},
      {"master alone with two metadata refs", {"refs/heads/master", "refs/meta/b1", "refs/meta/b2"}, true},
      {"remote copies do not count",
       {"refs/heads/master", "refs/meta-remote/b1", "refs/remotes/varnel/b1", "refs/meta-remote/b2"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo git;
    auto repo = Open(git.path());
    // Committed without a reference, so that no main branch joins the count.
    auto commit = CommitFiles(*repo, "", {{"f", "1"}});
    for (const auto& ref : c.refs) ASSERT_TRUE(repo->CreateRef(ref, commit->SHA(), false).ok());
    EXPECT_EQ(*repo->IsPartial(base::Context::Background()), c.partial);

    // Repeated for each case because the empty repository never reaches the check inside the walk;
    // there the cancellation must be noticed afterwards.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto canceled = repo->IsPartial(ctx);
    ASSERT_FALSE(canceled.has_value());
    EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled));
  }
}

// Plays another program that holds a reference's lock, first one that finishes and then one that
// does not.
TEST(References, ReadsWaitForTheLockFileInTheGitFolder) {
  testutil::TempRepo git;
  auto repo = Open(git.path());
  auto c1 = CommitFiles(*repo, "refs/heads/main", {{"f", "1"}});
  auto c2 = CommitFiles(*repo, "", {{"f", "2"}});
  std::filesystem::path ref = git.path() / ".git/refs/heads/main";
  std::filesystem::path lock = ref.string() + ".lock";

  // Another program holds the lock while it rewrites the reference, the way
  // git does: write the lock file, then rename it over the reference.
  testutil::WriteFileOrDie(lock, c2->SHA() + "\n");
  // The rename puts c2 in place and removes the lock in one step. Until then the reference still
  // says c1, so a read that did not wait would return c1.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::filesystem::rename(lock, ref);
  });
  auto target = repo->GetRefTarget("refs/heads/main");
  // Joined before the check, so that the thread has ended whatever the comparison gives.
  writer.join();
  EXPECT_EQ(*target, c2->SHA());

  // A lock that stays is waited for a while only; the read still succeeds.
  testutil::WriteFileOrDie(lock, "stale");
  // The content of the lock does not matter; its presence is what is waited for. The value read is
  // still the one in the reference file.
  EXPECT_EQ(*repo->GetRefTarget("refs/heads/main"), c2->SHA());
  EXPECT_FALSE(repo->SetRefTarget("refs/heads/main", c1->SHA()).ok());  // libgit2 meets the lock itself
}

// A diamond: merge has main and side as parents, in that order, and both come from the base
// commit. First parents give three commits, all ancestors four.
TEST(Walks, FollowFirstParentsByDefaultAndEveryAncestorOnRequest) {
  testutil::TempRepo git;
  auto repo = Open(git.path());
  auto base_commit = CommitFiles(*repo, "", {{"f", "0"}});
  auto side = CommitFiles(*repo, "", {{"f", "side"}}, {base_commit->SHA()});
  auto main = CommitFiles(*repo, "", {{"f", "main"}}, {base_commit->SHA()});
  auto merge = CommitFiles(*repo, "", {{"f", "merged"}}, {main->SHA(), side->SHA()});

  // Returning false at the limit ends the walk early, which must still count as success.
  auto walk = [&](const storeapi::WalkOpts* opts, size_t stop_after) {
    std::vector<std::string> seen;
    EXPECT_TRUE(repo->Walk(merge->SHA(), opts, [&](const storeapi::CommitPtr& c) {
                      seen.push_back(c->SHA());
                      return seen.size() < stop_after;
                    }).ok());
    return seen;
  };
  EXPECT_EQ(walk(nullptr, 100), (std::vector<std::string>{merge->SHA(), main->SHA(), base_commit->SHA()}));
  // Default options differ from passing none: they do not ask for first parents alone, so side is
  // visited too.
  storeapi::WalkOpts all;
  auto every = walk(&all, 100);
  EXPECT_EQ(every.size(), 4u);
  // Just the two ends are compared, as main and side may come in either order between them.
  EXPECT_EQ(every.front(), merge->SHA());
  EXPECT_EQ(every.back(), base_commit->SHA());
  // Reversing sends the walk through libgit2's own walker and not the commit-by-commit path, and
  // first parents must still be respected.
  storeapi::WalkOpts reversed{true, storeapi::WalkSortTopological | storeapi::WalkSortReverse};
  EXPECT_EQ(walk(&reversed, 100), (std::vector<std::string>{base_commit->SHA(), main->SHA(), merge->SHA()}));
  EXPECT_EQ(walk(nullptr, 1).size(), 1u);
  EXPECT_TRUE(base::Is(repo->Walk("123", nullptr, [](const auto&) { return true; }), storeapi::ErrInvalidSHA));
}

// A long line is walked whole and in git's order, and the walked commits are
// not left in libgit2's object cache: a listing holds only what its caller
// keeps.
TEST(Walks, ListALongLineInOrderWithoutCachingItsCommits) {
  testutil::TempRepo git;
  // Feeds 300 commits to fast-import in one run, where each continues the branch from the one
  // before. Their times are a second apart, and "data 2" announces the two-byte message "m" with
  // its newline.
  git.Git("for i in $(seq 1 300); do printf 'commit refs/heads/main\\ncommitter C <c@example.com> %d +0000\\n"
          "data 2\\nm\\n\\n' $((1700000000 + i)); done | git fast-import --quiet");
  auto repo = Open(git.path());
  const std::string head = Trim(git.Git("git rev-parse main"));
  // The cache counter covers the whole process, so it is read right before and right after the
  // walk and the two are compared.
  size_t cached_before = 0, cached_after = 0, allowed = 0;
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_GET_CACHED_MEMORY, &cached_before, &allowed), 0);
  std::string walked;
  // Keeps just the text of each id, so that no commit is held once its callback returns.
  ASSERT_TRUE(repo->Walk(head, nullptr, [&](const storeapi::CommitPtr& c) {
                    walked += c->SHA() + "\n";
                    return true;
                  }).ok());
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_GET_CACHED_MEMORY, &cached_after, &allowed), 0);
  EXPECT_EQ(walked, git.Git("git rev-list --first-parent main"));
  EXPECT_EQ(std::count(walked.begin(), walked.end(), '\n'), 300);
  EXPECT_EQ(cached_after, cached_before);
}

// A first-parent walk over a history with a missing commit ends with the
// failure of its lookup, whose text names the missing commit.
TEST(Walks, EndWithAFailureWhereACommitIsMissing) {
  testutil::TempRepo git;
  auto repo = Open(git.path());
  auto first = CommitFiles(*repo, "", {{"f", "1"}});
  auto second = CommitFiles(*repo, "", {{"f", "2"}}, {first->SHA()});
  auto third = CommitFiles(*repo, "", {{"f", "3"}}, {second->SHA()});
  auto fourth = CommitFiles(*repo, "", {{"f", "4"}}, {third->SHA()});
  const std::string sha = second->SHA();
  // A loose object lives in a folder named by the first two digits of its id, in a file named by
  // the rest; removing that file takes the second commit out of the history.
  std::filesystem::remove(git.path() / ".git" / "objects" / sha.substr(0, 2) / sha.substr(2));
  // Opened anew so that nothing the first record had already read can stand in for the deleted
  // commit.
  auto reopened = Open(git.path());
  std::vector<std::string> seen;
  base::Error err = reopened->Walk(fourth->SHA(), nullptr, [&](const storeapi::CommitPtr& c) {
    seen.push_back(c->SHA());
    return true;
  });
  // A commit is handed on once its first parent has been read: the third,
  // whose parent is missing, is not.
  EXPECT_EQ(seen, std::vector<std::string>{fourth->SHA()});
  EXPECT_EQ(err.Message(), "object not found - no match for id (" + sha + ")");
  // Starting on the absent commit must give the same text, though it is a different lookup that
  // fails.
  EXPECT_EQ(reopened->Walk(sha, nullptr, [](const auto&) { return true; }).Message(),
            "object not found - no match for id (" + sha + ")");
}

// A tmpfs of 1 MiB on `dir`, mounted in a mount namespace of this process
// alone so that it goes with the process whatever becomes of the test.
// Mounting needs root; without it, ok() is false.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& dir) : dir_(dir) {
    // The order matters: a namespace of its own first, then all mounts made private so that
    // nothing spreads back to the system, then the tmpfs. The chain stops at the first step that
    // is refused.
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    // Detaching works even while files on the disk are still open, which an ordinary unmount would
    // refuse.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  // Writes a file until the disk takes no more.
  void Fill() const {
    int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    // Short writes carry on; the loop ends when a write stores nothing or fails, which is when the
    // disk is full.
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    ::close(fd);
  }
  void Free() const { std::filesystem::remove(dir_ / "filler"); }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// libgit2 answers some writes that found no room with no text of its own,
// and one of a commit object with success: each fails with the system's
// reason, which callers report as a full disk, and nothing moves.
TEST(Repository, WritesThatFindNoRoomFailWithTheSystemsReason) {
  testutil::TempDir dir;
  SmallDisk disk(dir.path());
  if (!disk.ok()) GTEST_SKIP() << "no tmpfs can be mounted here";
  testutil::MustRun("git init -q -b main repo", dir.path());
  const std::filesystem::path path = dir.path() / "repo";
  auto repo = Open(path);
  ASSERT_TRUE(repo);
  auto first = CommitFiles(*repo, "refs/heads/main", {{"a", "a"}});
  ASSERT_TRUE(first);
  // The tree and its blob are stored now, so on the full disk the commit object is the one thing
  // left to write.
  auto builder = first->Tree()->TreeBuilder();
  ASSERT_TRUE(builder->WriteBlob("b", "b").ok());
  auto tree = builder->Tree();
  ASSERT_TRUE(tree);
  std::string text;
  // At least 20000 bytes of varied digits, so that the blob needs real room even after git's
  // compression.
  for (int i = 0; text.size() < 20000; ++i) text += std::to_string(i * 7919) + "\n";
  // WriteFile returns an error, which is true when something failed; hence the ASSERT_FALSE.
  ASSERT_FALSE(base::WriteFile(path / "staged", text));
  auto index = repo->Index();
  ASSERT_TRUE(index);
  disk.Fill();

  struct Case {
    std::string_view name;
    std::function<base::Error()> write;
  };
  // The same commit with and without a reference, as they take different paths inside libgit2, and
  // then adding a file to the index. Each turns its outcome into a plain error to be checked
  // alike.
  const Case kCases[] = {
      {"a commit",
       [&] {
         auto commit = repo->CreateCommit("refs/heads/main", testing::Signature(), "two", *tree, {first->SHA()});
         return commit ? base::Error() : commit.error();
       }},
      {"a commit of no reference",
       [&] {
         auto commit = repo->CreateCommit("", testing::Signature(), "loose", *tree, {first->SHA()});
         return commit ? base::Error() : commit.error();
       }},
      {"a staged file", [&] { return (*index)->AddPath("staged"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.write();
    ASSERT_TRUE(err);
    // This is the system's text for ENOSPC; finding it shows that the cause was kept and not
    // replaced by a vaguer failure.
    EXPECT_NE(err.Message().find("No space left on device"), std::string::npos) << err.Message();
  }
  // Room is made again before git runs on the repository.
  disk.Free();
  // The branch must still be at the first commit, and the strict check below must find the store
  // in order after the failed writes.
  EXPECT_EQ(Trim(testutil::MustRun("git rev-parse main", path)), first->SHA());
  testutil::MustRun("git fsck --strict", path);
}

// Covers settings, remotes and the operations this implementation turns down.
TEST(Repository, ConfigRemotesAndRefusedOperations) {
  testutil::TempRepo git;
  auto repo = Open(git.path());
  auto config = *repo->Config();
  EXPECT_TRUE(base::Is(config->GetBool("flags.drafts").error(), storeapi::ErrConfigKeyNotFound));
  ASSERT_TRUE(config->SetBool("flags.drafts", true).ok());
  // Read by a separate git process, so the value must have reached the configuration file and not
  // just the open handle.
  EXPECT_EQ(Trim(git.Git("git config flags.drafts")), "true");
  EXPECT_TRUE(*config->GetBool("flags.drafts"));
  ASSERT_TRUE(config->Remove("flags.drafts").ok());
  EXPECT_TRUE(base::Is(config->GetBool("flags.drafts").error(), storeapi::ErrConfigKeyNotFound));

  auto remote = repo->CreateRemote("varnel", "https://git.example.com/p");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ((*remote)->Name(), "varnel");
  EXPECT_EQ((*remote)->URL(), "https://git.example.com/p");
  // The name alone decides: a different URL does not make the second remote acceptable.
  EXPECT_TRUE(base::Is(repo->CreateRemote("varnel", "x").error(), storeapi::ErrRemoteAlreadyExists));

  base::Context ctx;
  // Fetch is the one compared with a particular error; for the others below it is enough that they
  // fail.
  EXPECT_TRUE(base::Is(repo->Fetch(ctx, {}), ErrFetchNotImplemented));
  EXPECT_FALSE(repo->Repack(ctx, "p", "/tmp", 10, false).ok());
  EXPECT_FALSE(repo->PartialRepack(ctx, 10, 2).ok());
  EXPECT_FALSE(repo->GarbageCollection(ctx).ok());
  EXPECT_FALSE(repo->IsSHAShallow(std::string(40, 'a')).has_value());
  EXPECT_FALSE(repo->GetShallowParent(std::string(40, 'a')).has_value());
  EXPECT_FALSE(*repo->IsShallow());
  EXPECT_EQ(repo->Path(), git.path().string());
  EXPECT_NE(GitRepo(*repo), nullptr);
  // Opening must not create a repository where there is none.
  EXPECT_FALSE(OpenRepository(ctx, (git.path() / "missing").string()).has_value());
}

}  // namespace
}  // namespace store::g2g
