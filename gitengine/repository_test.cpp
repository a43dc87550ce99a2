/*
 * Runs the repository through its public functions in throwaway folders and compares the results
 * with what the git command line says of the same folders. Data goes both ways: git builds
 * storages, references and histories that the engine must read, and the engine writes storages,
 * configuration, tags and branches that git must accept. The tests of revisions, logs, tags and
 * object kinds each build their own copy of one small merged history, so changes made in one test
 * stay out of the others. Within a test the order matters, because later checks rely on what
 * earlier calls stored or deleted.
 */
#include "gitengine/repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "gitengine/config/config.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/tag.h"
#include "gitengine/remote.h"
#include "gitengine/storage/filesystem/storage.h"
#include "gitengine/worktree.h"
#include "testutil/testutil.h"

namespace gitengine {
namespace {

namespace fs = std::filesystem;
using plumbing::Hash;
using plumbing::NewHash;
using plumbing::ReferenceName;

// Strips from the end only, so " a \n" becomes " a". The empty check comes first because back() on
// an empty string is undefined, which also covers command output that is all newlines.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Makes a set so that listings compare without regard to order. Duplicate lines collapse, so
// size() counts distinct lines, and empty output gives an empty set rather than one holding "".
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

TEST(RepositoryTest, PlainInitMakesRepositoriesGitAccepts) {
  testutil::TempDir dir;
  // Not bare: the storage folder is .git, with no configuration and no .git file.
  auto r = PlainInit(dir / "work", false);
  // Asserts instead of expecting, because the result is dereferenced below and holds no repository
  // after a failure.
  ASSERT_TRUE(r) << r.error().Message();
  for (const char* entry : {"HEAD", "objects/info", "objects/pack", "refs/heads", "refs/tags"}) {
    EXPECT_TRUE(fs::exists(dir / "work/.git" / entry)) << entry;
  }
  EXPECT_FALSE(fs::exists(dir / "work/.git/config"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "work/.git/HEAD"), "ref: refs/heads/master\n");
  // HEAD names refs/heads/master, but no commit has created that reference yet, so resolving HEAD
  // fails although the repository opened.
  EXPECT_TRUE(base::Is((*r)->Head().error(), plumbing::ErrReferenceNotFound));
  EXPECT_TRUE((*r)->Worktree());
  testutil::MustRun("git status --porcelain && git fsck --no-progress", dir / "work");

  // Bare: the same entries in the folder itself and core.bare set.
  auto bare = PlainInit(dir / "bare.git", true);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_TRUE(fs::exists(dir / "bare.git/objects/pack"));
  // git reads the setting back itself, so this checks the written file's syntax as well as its
  // value.
  EXPECT_EQ(Trim(testutil::MustRun("git config core.bare", dir / "bare.git")), "true");
  EXPECT_TRUE(base::Is((*bare)->Worktree().error(), ErrWorktreeNotAvailable));
  testutil::MustRun("git fsck --no-progress", dir / "bare.git");

  // Again on the same folder: refused, HEAD untouched.
  EXPECT_TRUE(base::Is(PlainInit(dir / "work", false).error(), ErrRepositoryAlreadyExists));
  EXPECT_TRUE(base::Is(PlainInit(dir / "bare.git", true).error(), ErrRepositoryAlreadyExists));
}

// Each row opens one path under the same temporary folder. After the table come the two forms of a
// .git file, one that is followed and one that is refused.
TEST(RepositoryTest, PlainOpenFindsTheStorage) {
  testutil::TempDir dir;
  testutil::MustRun("git init -q work && mkdir -p work/a/b plain && git init -q --bare bare.git", dir.path());
  fs::create_directories(dir / "w");
  fs::create_directories(dir / "store");
  testutil::MustRun("git init -q --bare store/x", dir.path());

  // `path` is joined to the temporary folder and `detect` becomes DetectDotGit. `has_worktree` is
  // read only for rows whose `err` is null, since a failed open leaves no repository to ask.
  struct Case {
    std::string name, path;
    bool detect;
    const base::Error* err;  // null: opens
    bool has_worktree;
  };
  // The two work/a/b rows differ just in the detection flag, so they show that the search through
  // parent folders happens on request and not by default. The trailing slash row matters because a
  // std::filesystem path such as "work/" ends in an empty file name.
  const std::vector<Case> kCases = {
      {"worktree", "work", false, nullptr, true},
      {"bare folder", "bare.git", false, nullptr, false},
      {"plain folder", "plain", false, &ErrRepositoryDoesNotExist, false},
      {"missing folder", "missing", false, &ErrRepositoryDoesNotExist, false},
      {"below without detection", "work/a/b", false, &ErrRepositoryDoesNotExist, false},
      {"below with detection", "work/a/b", true, nullptr, true},
      {"trailing slash", "work/", false, nullptr, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = PlainOpenWithOptions(dir / c.path, {.DetectDotGit = c.detect});
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), *c.err)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->WorktreeFilesystem().has_value(), c.has_worktree);
  }

  // A .git file naming a storage folder relative to its own folder.
  testutil::WriteFileOrDie(dir / "w/.git", "gitdir: ../store/x \n");
  // The path in the file is taken from the folder w, so ../store/x leads to store/x beside it. The
  // space and newline after it must be dropped, or the folder name would not match.
  auto linked = PlainOpen(dir / "w");
  ASSERT_TRUE(linked) << linked.error().Message();
  // The storage interface is cast to the filesystem storage to get at its root folder; a null
  // result means PlainOpen made another kind of storage.
  auto* storage = dynamic_cast<storage::filesystem::Storage*>((*linked)->Storer().get());
  ASSERT_NE(storage, nullptr);
  // Both sides go through canonical because a root joined from w and ../store/x can still contain
  // "..", which would differ as text while naming the same folder.
  EXPECT_EQ(fs::canonical(storage->Filesystem().Root()), fs::canonical(dir / "store/x"));
  EXPECT_EQ((*linked)->WorktreeFilesystem()->Root(), dir / "w");

  // The space after the colon belongs to the prefix, so "gitdir:../store/x" is refused. That space
  // is also why the expected message has two blanks before "prefix".
  testutil::WriteFileOrDie(dir / "w/.git", "gitdir:../store/x\n");
  auto bad = PlainOpen(dir / "w");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), ".git file has no gitdir:  prefix");
}

// A worktree and a storage in different folders need a link each way, and both are written
// relative to the folder that holds them: from wt the storage is ../modules/sub, from modules/sub
// the worktree is ../../wt.
TEST(RepositoryTest, InitWithStorageElsewhereWritesGitFileAndWorktree) {
  testutil::TempDir dir;
  fs::create_directories(dir / "wt");
  auto s = std::shared_ptr<storage::filesystem::Storage>(
      storage::filesystem::NewStorage(utils::fs::Filesystem(dir / "modules/sub")));
  auto r = Init(s, utils::fs::Filesystem(dir / "wt"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "wt/.git"), "gitdir: ../modules/sub\n");
  EXPECT_EQ(Trim(testutil::MustRun("git config core.worktree", dir / "modules/sub")), "../../wt");
  // Run from the worktree, git has to follow the .git file to the storage before it can report a
  // status.
  testutil::MustRun("git status --porcelain", dir / "wt");
}

TEST(RepositoryTest, RemotesAndBranchSections) {
  testutil::TempDir dir;
  // A bare repository keeps its configuration directly in the folder, which is why the checks
  // below read dir / "config".
  auto r = *PlainInit(dir.path(), true);

  auto anon = r->CreateRemoteAnonymous({.Name = "origin", .URLs = {"https://example.com/x.git"}});
  EXPECT_TRUE(base::Is(anon.error(), ErrAnonymousRemoteName));
  // Taken before the successful anonymous call, so that the comparison below shows that this call
  // left the configuration file as it was.
  const std::string before = testutil::ReadFileOrDie(dir / "config");
  auto ok = r->CreateRemoteAnonymous({.Name = "anonymous", .URLs = {"https://example.com/x.git"}});
  ASSERT_TRUE(ok) << ok.error().Message();
  // The caller gave no fetch refspec; the one found here was filled in from the remote's name, as
  // it is for "origin" further down.
  ASSERT_EQ((*ok)->Config().Fetch.size(), 1u);
  EXPECT_EQ((*ok)->Config().Fetch[0].String(), "+refs/heads/*:refs/remotes/anonymous/*");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "config"), before);

  // An error converts to true when something failed, so a false value is the success case here and
  // in the delete calls below.
  auto [origin, err] = r->CreateRemote({.Name = "origin", .URLs = {"https://example.com/x.git"}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(origin->String(),
            "origin\thttps://example.com/x.git (fetch)\norigin\thttps://example.com/x.git (push)");
  EXPECT_EQ(Trim(testutil::MustRun("git config remote.origin.url", dir.path())), "https://example.com/x.git");
  EXPECT_EQ(Trim(testutil::MustRun("git config remote.origin.fetch", dir.path())),
            "+refs/heads/*:refs/remotes/origin/*");
  EXPECT_TRUE(base::Is(r->CreateRemote({.Name = "origin", .URLs = {"u"}}).second, ErrRemoteExists));
  EXPECT_TRUE(base::Is(r->CreateRemote({.Name = "nourl"}).second, config::ErrRemoteConfigEmptyURL));
  EXPECT_TRUE(r->Remote("origin"));
  EXPECT_EQ(r->Remotes()->size(), 1u);
  EXPECT_FALSE(r->DeleteRemote("origin"));
  EXPECT_TRUE(base::Is(r->Remote("origin").error(), ErrRemoteNotFound));
  EXPECT_TRUE(base::Is(r->DeleteRemote("origin"), ErrRemoteNotFound));

  // A null `err` means that the branch section must be stored.
  struct Case {
    config::Branch b;
    const base::Error* err;
  };
  // The rows run in order against one repository. The second and third are refused under the name
  // "a" and must store nothing, or the fourth could not create it; the fifth is a duplicate
  // because the fourth succeeded. A merge name has to be a full reference, so "main" fails where
  // "refs/heads/a" passes.
  const std::vector<Case> kCases = {
      {{.Name = "", .Remote = "origin"}, &config::ErrBranchEmptyName},
      {{.Name = "a", .Merge = ReferenceName("main")}, &config::ErrBranchInvalidMerge},
      {{.Name = "a", .Rebase = "yes"}, &config::ErrBranchInvalidRebase},
      {{.Name = "a", .Remote = "origin", .Merge = ReferenceName("refs/heads/a"), .Rebase = "false"}, nullptr},
      {{.Name = "a"}, &ErrBranchConfigExists},
  };
  for (const auto& c : kCases) {
    base::Error got = r->CreateBranch(c.b);
    if (c.err) {
      EXPECT_TRUE(base::Is(got, *c.err)) << c.b.Name << ": " << got.Message();
    } else {
      EXPECT_FALSE(got) << got.Message();
    }
  }
  EXPECT_EQ(Trim(testutil::MustRun("git config branch.a.merge", dir.path())), "refs/heads/a");
  EXPECT_EQ(r->Branch("a")->Remote, "origin");
  EXPECT_FALSE(r->DeleteBranch("a"));
  EXPECT_TRUE(base::Is(r->Branch("a").error(), ErrBranchConfigNotFound));
  EXPECT_TRUE(base::Is(r->DeleteBranch("a"), ErrBranchConfigNotFound));
}

// A history with a merge, an annotated and a lightweight tag, and branch
// names that read as hexadecimal.
struct History {
  // Commit two follows one, and carries v1 and cafe1234. From two, beef adds "fix on beef" and
  // main adds three; the merge has three as first parent and the tip of beef as second, and light
  // points at it. So HEAD~2 and HEAD^2~1 both name two. v1again tags the tag object v1, not the
  // commit. Packing comes last, so these references are read from packed-refs, and the repository
  // is opened after all of it.
  History() {
    repo.Git(
        "git commit -q --allow-empty -m one && git commit -q --allow-empty -m 'two: fix typo' && "
        "git tag -a v1 -m 'version one' && git branch cafe1234 && git checkout -q -b beef && "
        "git commit -q --allow-empty -m 'fix on beef' && git checkout -q main && "
        "git commit -q --allow-empty -m three && git merge -q --no-ff -m 'merge beef' beef && "
        "git tag light && git -c advice.nestedTag=false tag -a v1again -m again v1 && git pack-refs --all");
    r = *PlainOpen(repo.path());
  }
  // Asks git for the expected id. The quotes keep the shell away from characters such as ^, ~ and
  // braces.
  Hash Rev(const std::string& expr) const { return NewHash(repo.Git("git rev-parse --verify -q '" + expr + "'")); }

  // Declared before `r` and therefore destroyed after it, so the folder's owner outlives the
  // repository opened on it.
  testutil::TempRepo repo;
  std::shared_ptr<Repository> r;
};

TEST(RepositoryTest, ResolveRevisionAgreesWithGitRevParse) {
  History h;
  // HEAD^2 is the tip of beef and its parent is two, which gives a full id to use as an expression
  // of its own.
  const std::string two = h.Rev("HEAD^2~1").String();
  // beef and cafe1234 consist of hexadecimal digits but must be taken as branches. The text
  // searches depend on the messages: /typo finds "two: fix typo", while /^fix is anchored and
  // finds "fix on beef". The part after the colon in main:README does not change the commit.
  const std::vector<std::string> kExpressions = {
      "HEAD", "main", "HEAD~1", "HEAD^2", "HEAD^2~1", "HEAD~2", "HEAD^^", "@~1", "HEAD^0", "v1", "tags/v1",
      "v1again", "light", "beef", "heads/beef", "cafe1234", "refs/heads/beef", "cafe1234~1", two, "HEAD^{/typo}",
      "HEAD^{/^fix}", "beef^{/two}", "main:README",
  };
  for (const std::string& e : kExpressions) {
    SCOPED_TRACE(e);
    auto got = h.r->ResolveRevision(e);
    ASSERT_TRUE(got) << got.error().Message();
    // git gives the object; the engine the commit it names.
    const std::string oracle = e.find(':') != std::string::npos ? e.substr(0, e.find(':')) : e;
    // Peeling with ^{commit} brings tags down to their commit on git's side as well: v1again leads
    // to v1 and that to two.
    EXPECT_EQ(*got, h.Rev(oracle + "^{commit}"));
  }
}

TEST(RepositoryTest, ResolveRevisionFailures) {
  History h;
  // A full id wins over a branch of the same name.
  const Hash one = h.Rev("HEAD~2~1");
  // The branch's short name is the full id of one, but it points at HEAD. The two readings
  // therefore give different commits, and the check below can tell which was chosen.
  ASSERT_TRUE(h.r->CreateReference(ReferenceName("refs/heads/" + one.String()), h.Rev("HEAD")));
  EXPECT_EQ(*h.r->ResolveRevision(one.String()), one);

  struct Case {
    std::string expr;
    std::string message;
  };
  // Messages are compared word for word. HEAD^2^2 fails because the tip of beef has a single
  // parent, and HEAD~10 because it runs past the first commit. HEAD^3 is refused for the number
  // itself, hence another message. The last two rows give no name or id to start from.
  const std::vector<Case> kCases = {
      {"nosuch", "reference not found"},
      {"HEAD^2^2", "commit parent not found"},
      {"HEAD~10", "commit parent not found"},
      {"HEAD^{/no such words}", "No commit message match regexp : \"no such words\""},
      {"HEAD^3", "Revision invalid : \"3\" found must be 0, 1 or 2 after \"^\""},
      {"", "revision names no reference to resolve"},
      {"@{u}", "revision names no reference to resolve"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto got = h.r->ResolveRevision(c.expr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(RepositoryTest, LogYieldsTheCommitsOfGitRevList) {
  History h;
  const std::set<std::string> head = Lines(h.repo.Git("git rev-list HEAD"));
  const std::set<std::string> all = Lines(h.repo.Git("git rev-list --all"));
  // The history of beef lacks three and the merge, so it tells a walk from a given start apart
  // from one that begins at HEAD.
  const std::set<std::string> beef = Lines(h.repo.Git("git rev-list beef"));
  // Every order must reach the same commits; the sequence itself is not compared, because the
  // results are gathered in a set.
  for (LogOrder order : {LogDefault, LogDepthFirst, LogDepthFirstPost, LogBreadthFirst, LogCommitterTime}) {
    for (bool every : {false, true}) {
      SCOPED_TRACE(testing::Message() << "order " << int(order) << " all " << every);
      auto it = h.r->Log({.Order = order, .All = every});
      ASSERT_TRUE(it) << it.error().Message();
      std::set<std::string> got;
      // Counts the calls, since the set would hide repeats. Commit two is reachable through three
      // and through beef, so a walk without a record of seen commits would visit it twice.
      size_t n = 0;
      ASSERT_FALSE((*it)->ForEach([&](std::shared_ptr<plumbing::object::Commit> c) {
        got.insert(c->Hash.String());
        n++;
        return base::Error();
      }));
      EXPECT_EQ(got, every ? all : head);
      EXPECT_EQ(n, got.size()) << "each commit once";
    }
  }
  auto from = h.r->Log({.From = h.Rev("beef")});
  std::set<std::string> got;
  ASSERT_FALSE((*from)->ForEach([&](std::shared_ptr<plumbing::object::Commit> c) {
    got.insert(c->Hash.String());
    return base::Error();
  }));
  EXPECT_EQ(got, beef);
  // 7 is none of the orders tried above. The error comes from Log itself, before there is an
  // iterator to run.
  EXPECT_EQ(h.r->Log({.Order = static_cast<LogOrder>(7)}).error().Message(), "invalid Order=7");

  testutil::TempDir empty;
  // HEAD names a branch without a commit, so a log with no start given has nowhere to begin.
  auto unborn = *PlainInit(empty.path(), true);
  EXPECT_TRUE(base::Is(unborn->Log({}).error(), plumbing::ErrReferenceNotFound));
}

TEST(RepositoryTest, TagsAreObjectsGitReads) {
  History h;
  const Hash head = h.Rev("HEAD");
  // The offset is in seconds: 3600 shows up as +0100 in the tag that git prints below.
  const plumbing::object::Signature tagger{"T Agger", "tagger@example.com", {1700000000, 3600}};

  CreateTagOptions opts{.Tagger = tagger, .Message = "  release\n\n"};
  auto annotated = h.r->CreateTag("rel/1", head, &opts);
  ASSERT_TRUE(annotated) << annotated.error().Message();
  EXPECT_EQ(annotated->get()->Name().String(), "refs/tags/rel/1");
  // The message is cleaned in the caller's options: leading blanks go and the end becomes one
  // newline, "  release\n\n" turning into "release\n". The stored tag carries the same text.
  EXPECT_EQ(opts.Message, "release\n");
  const std::string id = annotated->get()->Hash().String();
  EXPECT_EQ(h.repo.Git("git cat-file -p " + id),
            "object " + head.String() +
                "\ntype commit\ntag rel/1\ntagger T Agger <tagger@example.com> 1700000000 +0100\n\nrelease\n");
  h.repo.Git("git fsck --no-progress --strict");

  // A tag of a tree takes the tree's kind; a lightweight tag points at the id itself.
  const Hash tree = h.Rev("HEAD^{tree}");
  CreateTagOptions tree_opts{.Tagger = tagger, .Message = "a tree"};
  auto tree_tag = h.r->CreateTag("tree", tree, &tree_opts);
  ASSERT_TRUE(tree_tag);
  // ^{} peels the tag until something other than a tag is left, so git reports the kind of the
  // target.
  EXPECT_EQ(Trim(h.repo.Git("git cat-file -t 'tree^{}'")), "tree");
  EXPECT_EQ((*h.r->TagObject(tree_tag->get()->Hash()))->TargetType, plumbing::ObjectType::Tree);
  auto light = h.r->CreateTag("plain", head);
  ASSERT_TRUE(light);
  // Without options no tag object is made, so the reference holds the target's own id.
  EXPECT_EQ(light->get()->Hash(), head);
  h.repo.Git("git fsck --no-progress --strict");

  EXPECT_TRUE(base::Is(h.r->CreateTag("plain", head).error(), ErrTagAlreadyExists));
  // A tag object needs both a tagger and a message; each of these two options leaves out one of
  // them.
  CreateTagOptions no_tagger{.Message = "m"};
  EXPECT_TRUE(base::Is(h.r->CreateTag("x", head, &no_tagger).error(), ErrTaggerRequired));
  CreateTagOptions no_message{.Tagger = tagger};
  EXPECT_TRUE(base::Is(h.r->CreateTag("x", head, &no_message).error(), ErrMessageRequired));
  // Joined to refs/tags/, the first name would lead to refs/heads/main, the second to refs/x and
  // the third to refs itself. Creating and deleting must both refuse them.
  for (const char* name : {"../heads/main", "a/../../x", ".."}) {
    EXPECT_TRUE(base::Is(h.r->CreateTag(name, head).error(), ErrInvalidTagName)) << name;
    EXPECT_TRUE(base::Is(h.r->DeleteTag(name), ErrInvalidTagName)) << name;
  }
  // Had the delete followed ../heads/main, the branch would be gone and could not resolve to head
  // any more.
  EXPECT_EQ(Trim(h.repo.Git("git rev-parse main")), head.String());

  EXPECT_FALSE(h.r->DeleteTag("plain"));
  EXPECT_TRUE(base::Is(h.r->Tag("plain").error(), ErrTagNotFound));
  EXPECT_TRUE(base::Is(h.r->DeleteTag("plain"), ErrTagNotFound));

  // Through a tag of a tag to the commit; a tree resolves to none.
  EXPECT_EQ(*h.r->ResolveToCommitHash(h.Rev("v1again")), h.Rev("v1^{commit}"));
  EXPECT_TRUE(base::Is(h.r->ResolveToCommitHash(tree).error(), ErrUnableToResolveCommit));
}

TEST(RepositoryTest, SignedTagVerifiesWithGit) {
  History h;
  testutil::TempDir gnupg;
  // A separate key folder keeps the user's own keyring out of the test. An assignment before a
  // command holds for that command alone, so it is repeated for each gpg call and for the
  // verification.
  const std::string env = "GNUPGHOME='" + gnupg.path().string() + "' ";
  testutil::MustRun(env +
                    "gpg -q --batch --pinentry-mode loopback --passphrase '' --quick-gen-key "
                    "'Signer <signer@example.com>' ed25519 sign never 2>/dev/null && " +
                    env + "gpg -q --batch --armor --export-secret-keys > secret.asc",
                    gnupg.path());
  auto key = std::make_shared<SigningKey>(SigningKey{testutil::ReadFileOrDie(gnupg / "secret.asc"), ""});
  // The tagger has the same name and address as the key generated above.
  CreateTagOptions opts{.Tagger = plumbing::object::Signature{"Signer", "signer@example.com", {1700000000, 0}},
                        .Message = "signed",
                        .SignKey = key};
  auto tag = h.r->CreateTag("signed", h.Rev("HEAD"), &opts);
  ASSERT_TRUE(tag) << tag.error().Message();
  // Verification needs the public key, which is in the temporary key folder, so git gets the same
  // setting.
  testutil::MustRun(env + "git -C '" + h.repo.path().string() + "' verify-tag signed 2>/dev/null");
}

TEST(RepositoryTest, ReferencesAndObjectsByKind) {
  History h;
  // HEAD always exists; a name made by another writer is refused under its lock.
  EXPECT_TRUE(base::Is(h.r->CreateReference(plumbing::HEAD, h.Rev("HEAD")).error(), ErrReferenceAlreadyExists));
  // The cast reaches the storage's own create call, so this check goes past the repository's
  // method and tests the refusal where the reference is written.
  auto* creator = dynamic_cast<plumbing::storer::ReferenceCreator*>(h.r->Storer().get());
  ASSERT_NE(creator, nullptr);
  // refs/heads/beef is only in packed-refs.
  EXPECT_TRUE(base::Is(creator->CreateReference(plumbing::NewHashReference(ReferenceName("refs/heads/beef"),
                                                                           h.Rev("HEAD"))),
                       ErrReferenceAlreadyExists));
  // The refused creation must not leave a loose beef behind, which would hide the packed one and
  // move the branch to HEAD.
  EXPECT_EQ(Trim(h.repo.Git("git rev-parse beef")), h.Rev("beef").String());
  auto made = h.r->CreateReference(ReferenceName("refs/heads/new"), h.Rev("HEAD~1"));
  ASSERT_TRUE(made);
  EXPECT_EQ(Trim(h.repo.Git("git rev-parse new")), h.Rev("HEAD~1").String());

  auto head = h.r->Head();
  ASSERT_TRUE(head);
  // Head follows the symbolic reference and returns the branch it names, while the unresolved
  // lookup below returns HEAD as it is stored.
  EXPECT_EQ((*head)->Name().String(), "refs/heads/main");
  EXPECT_EQ((*h.r->Reference(plumbing::HEAD, false))->Type(), plumbing::ReferenceType::Symbolic);
  // The stored reference already equals this one, so nothing is written and the result is false.
  // The null `old` sets no condition on the stored id.
  EXPECT_FALSE(*CheckAndUpdateReferenceStorerIfNeeded(*h.r->Storer(), *head, nullptr));

  // Uses EXPECT inside because the ASSERT macros return without a value, which does not compile in
  // a lambda that returns a set.
  auto names = [](base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> it) {
    std::set<std::string> out;
    EXPECT_FALSE((*it)->ForEach([&](const ReferencePtr& r) {
      out.insert(r->Name().String());
      return base::Error();
    }));
    return out;
  };
  // By now refs/heads/new is a loose file and the other branches are packed, so the listing has to
  // combine both places.
  EXPECT_EQ(names(h.r->Branches()), Lines(h.repo.Git("git for-each-ref --format='%(refname)' refs/heads")));
  EXPECT_EQ(names(h.r->Tags()), Lines(h.repo.Git("git for-each-ref --format='%(refname)' refs/tags")));
  EXPECT_TRUE(names(h.r->Notes()).empty());

  size_t commits = 0, tags = 0;
  ASSERT_FALSE((*h.r->CommitObjects())->ForEach([&](auto) {
    commits++;
    return base::Error();
  }));
  ASSERT_FALSE((*h.r->TagObjects())->ForEach([&](auto) {
    tags++;
    return base::Error();
  }));
  // The objects are listed from the storage and git counts by reachability. The numbers agree
  // because each commit of this history is reachable from a reference.
  EXPECT_EQ(commits, Lines(h.repo.Git("git rev-list --all")).size());
  // v1 and v1again are tag objects; light is a bare reference and adds none.
  EXPECT_EQ(tags, 2u);
  EXPECT_TRUE(h.r->TreeObject(h.Rev("HEAD^{tree}")));
  EXPECT_TRUE(base::Is(h.r->TreeObject(h.Rev("HEAD")).error(), plumbing::ErrObjectNotFound));
  EXPECT_TRUE(base::Is(h.r->CommitObject(Hash()).error(), plumbing::ErrObjectNotFound));
  // With Any the kind comes from the stored object. The id of v1 is that of the tag object, not of
  // the commit it points at, so a tag comes back.
  auto any = h.r->Object(plumbing::ObjectType::Any, h.Rev("v1"));
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)->Type(), plumbing::ObjectType::Tag);
}

}  // namespace
}  // namespace gitengine
