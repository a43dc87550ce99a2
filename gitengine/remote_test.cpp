/*
 * Runs fetch, push and list against real repositories served over HTTP by git http-backend, and
 * checks the results with the git command line. Server builds the remote side, NewLocal makes a
 * bare repository whose origin points at it, and PushFixture joins the two and adds local commits.
 * RefOf reads references on either side, so a test compares what git sees, not what the engine
 * reports about itself. Some tests pass Python handler code to the server, which answers chosen
 * requests itself to produce faulty replies.
 */
#include "gitengine/remote.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/transport/http/http.h"
#include "gitengine/repository.h"
#include "gitengine/storage/filesystem/dotgit/refname.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"

namespace gitengine {
namespace {

namespace fs = std::filesystem;
using plumbing::Hash;
using plumbing::NewHash;
using plumbing::ReferenceName;

// The server is given this token to ask for, Token() sends it as the password, and GitURL() puts
// it in the URL, so the engine and the git command line log in alike.
constexpr const char* kToken = "s3cret";

// The user name is empty and the token is the password, the same pair that GitURL() writes as
// ":token@".
std::shared_ptr<plumbing::transport::http::BasicAuth> Token() {
  return std::make_shared<plumbing::transport::http::BasicAuth>("", kToken);
}

// "<id> <name>" lines as a map.
std::map<std::string, std::string> RefLines(const std::string& text) {
  // The id comes first on a line but the name becomes the key. A name listed twice would keep its
  // last id.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string id, name;
  while (in >> id >> name) out[name] = id;
  return out;
}

// A bare repository "project.git" served by git http-backend, which wants the
// token, with a merge, annotated and lightweight tags and branch names that
// read as hexadecimal.
struct Server {
  // The server starts before the repository exists, because members are built before the
  // constructor body runs. That is harmless as long as no request is made until the body has
  // pushed the branches.
  explicit Server(std::string handler = "")
      : http({.git_root = root.path(), .token = kToken, .handler = std::move(handler)}) {
    // http.receivepack turns on pushes over HTTP, and allowAnySHA1InWant lets a client ask for an
    // object by its hash even if no reference names it.
    testutil::MustRun(
        "git init -q --bare project.git && git -C project.git config http.receivepack true && "
        "git -C project.git config uploadpack.allowAnySHA1InWant true",
        root.path());
    // The commits one and two are on main, v1 is an annotated tag on two, and beef leaves main
    // there with a commit of its own. Main then gains three and the merge of beef, which light
    // tags. HEAD~1 follows the first parent, so cafe1234 is at three, an ancestor of main. Tests
    // below rely on these three branches, two tags and that ancestry.
    src.Git(
        "echo a > a && git add a && git commit -qm one && echo b > a && git commit -qam two && "
        "git tag -a v1 -m 'version one' && git checkout -q -b beef && echo c > c && git add c && "
        "git commit -qm 'on beef' && git checkout -q main && echo d > d && git add d && git commit -qm three && "
        "git merge -q --no-ff -m merge beef && git tag light && git branch cafe1234 HEAD~1");
    src.Git("git push -q '" + Bare().string() + "' --all && git push -q '" + Bare().string() + "' --tags");
  }
  fs::path Bare() const { return root / "project.git"; }
  std::string URL() const { return http.URL() + "/project.git"; }
  // The URL with the token, for the git command line.
  std::string GitURL() const {
    return "http://:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(http.Port()) + "/project.git";
  }
  std::string InBare(const std::string& command) const { return testutil::MustRun(command, Bare()); }

  // The order matters: http takes its root from this directory, so root must be built first.
  // Members are destroyed in reverse, so the directory outlives the server that reads it.
  testutil::TempDir root;
  testutil::TempRepo src;
  testutil::HttpServer http;
};

// No refspecs are given for origin. The tests that fetch without their own refspecs expect the
// branches under refs/remotes/origin/.
std::shared_ptr<Repository> NewLocal(const fs::path& path, const Server& s) {
  auto r = PlainInit(path, true);
  EXPECT_TRUE(r) << r.error().Message();
  auto [remote, err] = (*r)->CreateRemote({.Name = "origin", .URLs = {s.URL()}});
  EXPECT_FALSE(err) << err.Message();
  return *r;
}

// An empty string means the reference does not exist, since rev-parse with -q and --verify then
// fails without a message. The cut at 40 keeps a SHA-1 id and drops the newline. An annotated tag
// gives the id of the tag object, not of its commit.
std::string RefOf(const fs::path& repo, const std::string& name) {
  auto r = testutil::Run("git rev-parse -q --verify '" + name + "'", repo);
  return r.exit_code == 0 ? r.out.substr(0, 40) : "";
}

TEST(RemoteTest, FetchesAllBranchesAndTagsAsGitListsThem) {
  Server s;
  testutil::TempDir dir;
  auto r = NewLocal(dir.path(), s);
  FetchOptions o{.Auth = Token(), .Tags = TagsAll};
  base::Error err = r->Fetch(o);
  ASSERT_FALSE(err) << err.Message();
  // The options named no remote, so this checks that the default was written back into the
  // caller's struct.
  EXPECT_EQ(o.RemoteName, "origin");

  // git's own listing of the server is the yardstick for both the fetched references and the later
  // List call.
  const auto listed = RefLines(testutil::MustRun("git ls-remote '" + s.GitURL() + "'"));
  size_t heads = 0, tags = 0;
  for (const auto& [name, id] : listed) {
    // "refs/heads/" has 11 characters, so refs/heads/beef is looked up as
    // refs/remotes/origin/beef. Names ending in "^{}" are skipped below: they give the commit an
    // annotated tag points to and are not references to store.
    if (name.starts_with("refs/heads/")) {
      EXPECT_EQ(RefOf(dir.path(), "refs/remotes/origin/" + name.substr(11)), id) << name;
      heads++;
    } else if (name.starts_with("refs/tags/") && !name.ends_with("^{}")) {
      EXPECT_EQ(RefOf(dir.path(), name), id) << name;
      tags++;
    }
  }
  // The counts keep the loop from passing on an empty listing: main, beef and cafe1234, then v1
  // and light.
  EXPECT_EQ(heads, 3u);
  EXPECT_EQ(tags, 2u);
  testutil::MustRun("git fsck --full --no-progress --strict", dir.path());

  // Nothing new: the same fetch changes nothing.
  FetchOptions again{.Auth = Token(), .Tags = TagsAll};
  EXPECT_TRUE(base::Is(r->Fetch(again), ErrAlreadyUpToDate));

  auto list = (*r->Remote("origin"))->List({.Auth = Token()});
  ASSERT_TRUE(list) << list.error().Message();
  std::map<std::string, std::string> got;
  for (const auto& ref : *list) {
    // A symbolic reference holds a name instead of a hash, so it has nothing to compare with git's
    // ids.
    if (ref->Type() == plumbing::ReferenceType::Hash) got[ref->Name().String()] = ref->Hash().String();
  }
  // This checks one direction: a name git lists but List omits reads as an empty string from the
  // map and fails. A reference that only List returns would go unnoticed.
  for (const auto& [name, id] : listed) {
    if (!name.ends_with("^{}")) {
      EXPECT_EQ(got[name], id) << name;
    }
  }
}

// Fetches a commit by hash into one repository with the engine and into another with git, then
// compares the shallow boundary each has written.
TEST(RemoteTest, FetchOfOneListedCommitIsShallowAsGits) {
  Server s;
  const std::string commit = s.InBare("git rev-parse beef").substr(0, 40);
  testutil::TempDir dir;
  auto r = *PlainInit(dir / "engine", true);
  auto remote = r->CreateRemoteAnonymous({.Name = "anonymous", .URLs = {s.URL()}});
  ASSERT_TRUE(remote);
  FetchOptions o{.Hashes = {NewHash(commit)}, .Depth = 1, .Auth = Token(), .Tags = TagsNone};
  // The remote is anonymous and no refspec is given, so the objects arrive without a reference
  // being written. The result speaks of references, hence "already up-to-date" even though a pack
  // was stored.
  EXPECT_TRUE(base::Is((*remote)->Fetch(o), ErrAlreadyUpToDate)) << "objects, but no reference changed";
  testutil::MustRun("git init -q --bare git && git -C git fetch -q --depth 1 '" + s.GitURL() + "' " + commit,
                    dir.path());
  // The shallow file lists the commits whose parents were left out. With depth 1 that is the
  // fetched commit itself, and both files must match byte for byte.
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "engine/shallow"), testutil::ReadFileOrDie(dir / "git/shallow"));
  // Opening the tree shows that more than the bare commit arrived. No reference leads to it, so
  // fsck is given the commit as its starting point.
  testutil::MustRun("git cat-file -e " + commit + "^{tree} && git fsck --no-progress " + commit, dir / "engine");
  // Not a second time: the listed commit is there, but the configured refspecs are not used.
  FetchOptions again{.Hashes = {NewHash(commit)}, .Depth = 1, .Auth = Token(), .Tags = TagsNone};
  base::Error err = (*remote)->Fetch(again);
  EXPECT_TRUE(base::Is(err, ErrAlreadyUpToDate) || base::Is(err, plumbing::transport::ErrEmptyUploadPackRequest))
      << err.Message();
}

// One refspec is refused and the other is accepted in a single fetch, to show that a refused
// update does not hold back the rest.
TEST(RemoteTest, FetchIntoDivergedBranchStoresTheOthers) {
  Server s;
  testutil::TempDir dir;
  testutil::MustRun("git clone -q --bare '" + s.GitURL() + "' local.git", dir.path());
  const fs::path local = dir / "local.git";
  // The local main gains a commit of its own; the server's beef moves on.
  s.src.Git("git checkout -q beef && echo e > e && git add e && git commit -qm more && git push -q '" +
            s.Bare().string() + "' beef");
  // commit-tree builds a commit without a working tree, which a bare repository lacks. It reuses
  // main's tree and takes main as parent, so the local main is one commit ahead and taking the
  // server's main would be a step back, not a fast-forward. The identity is set in the environment
  // so that no git configuration is needed.
  testutil::MustRun(
      "tree=$(git rev-parse main^{tree}) && c=$(echo local | GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@b "
      "GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@b git commit-tree $tree -p main) && git update-ref refs/heads/main $c",
      local);
  const std::string local_main = RefOf(local, "main");
  // git clone recorded origin with the token in its URL. The remote is replaced by one with the
  // plain URL, so that the login comes from the options.
  auto r = *PlainOpen(local);
  (void)r->DeleteRemote("origin");
  ASSERT_FALSE(r->CreateRemote({.Name = "origin", .URLs = {s.URL()}}).second);

  FetchOptions o{.RefSpecs = {config::RefSpec("refs/heads/main:refs/heads/main"),
                              config::RefSpec("refs/heads/beef:refs/heads/beef")},
                 .Auth = Token(),
                 .Tags = TagsNone};
  // Neither refspec has a leading "+", so main must stay where it is while beef, which only gained
  // a commit, moves forward.
  EXPECT_TRUE(base::Is(r->Fetch(o), ErrForceNeeded));
  EXPECT_EQ(RefOf(local, "main"), local_main);
  EXPECT_EQ(RefOf(local, "beef"), RefOf(s.Bare(), "beef"));

  // The "+" allows the update refused above, and the local main gives up its own commit for the
  // server's id.
  FetchOptions forced{.RefSpecs = {config::RefSpec("+refs/heads/main:refs/heads/main")}, .Auth = Token()};
  ASSERT_FALSE(r->Fetch(forced));
  EXPECT_EQ(RefOf(local, "main"), RefOf(s.Bare(), "main"));
}

TEST(RemoteTest, FetchIntoAShallowCloneWhoseBranchIsBehind) {
  Server s;
  testutil::TempDir dir;
  // Depth 1 leaves the clone with the tip of beef alone, and the shallow file marks its parent as
  // deliberately absent.
  testutil::MustRun("git clone -q --bare --depth 1 --branch beef '" + s.GitURL() + "' local.git", dir.path());
  const fs::path local = dir / "local.git";
  // The server moves on; the local beef stays at the shallow commit, which no
  // remote reference names, so the walk for haves starts there and must not
  // reach for its missing parent.
  s.src.Git("git checkout -q beef && echo f > f && git add f && git commit -qm four && git push -q '" +
            s.Bare().string() + "' beef");
  auto r = *PlainOpen(local);
  (void)r->DeleteRemote("origin");
  ASSERT_FALSE(r->CreateRemote({.Name = "origin", .URLs = {s.URL()}}).second);
  // The target is the tracking reference, so the local beef is not updated and remains at the old
  // shallow commit. The new commit has that one as its parent and joins on to it.
  FetchOptions o{.RefSpecs = {config::RefSpec("+refs/heads/beef:refs/remotes/origin/beef")},
                 .Auth = Token(),
                 .Tags = TagsNone};
  base::Error err = r->Fetch(o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(RefOf(local, "refs/remotes/origin/beef"), RefOf(s.Bare(), "beef"));
  testutil::MustRun("git fsck --no-progress", local);
}

// Refspecs with a missing source or a forbidden target must fail before objects are stored or
// references change, and a remote without a URL must fail in all three operations.
TEST(RemoteTest, FetchRefusals) {
  Server s;
  testutil::TempDir dir;
  auto r = NewLocal(dir / "r", s);
  struct Case {
    std::string spec;
    std::string message;  // its start
  };
  // The "*" carries over what follows refs/heads/, so beef would become ../../outside/beef. The
  // message names beef because it comes first by name among the server's branches. The last case
  // would overwrite HEAD with a hash.
  const std::vector<Case> kCases = {
      {"refs/heads/nosuch:refs/heads/nosuch", "couldn't find remote ref \"refs/heads/nosuch\""},
      {"+refs/heads/*:../../outside/*", "remote reference \"refs/heads/beef\" cannot be stored as"},
      {"+refs/heads/main:HEAD", "remote reference \"refs/heads/main\" cannot be stored as \"HEAD\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec);
    FetchOptions o{.RefSpecs = {config::RefSpec(c.spec)}, .Auth = Token()};
    base::Error err = r->Fetch(o);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
  }
  // The loop compares message text; this repeats one case to check that the error can also be
  // recognised by its identity.
  FetchOptions o{.RefSpecs = {config::RefSpec("+refs/heads/*:../../outside/*")}, .Auth = Token()};
  EXPECT_TRUE(base::Is(r->Fetch(o), storage::filesystem::dotgit::ErrInvalidReferenceName));
  EXPECT_FALSE(fs::exists(dir / "outside"));
  // HEAD still holds the symbolic reference from the repository's creation, so the refspec that
  // targeted it left no trace.
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "r/HEAD"), "ref: refs/heads/master\n");
  EXPECT_TRUE(testutil::MustRun("find objects -type f", dir / "r").empty()) << "nothing was fetched";

  // A remote written by hand without a URL fails clearly.
  testutil::MustRun("git config remote.bare.fetch '+refs/heads/*:refs/remotes/bare/*'", dir / "r");
  auto bare = r->Remote("bare");
  ASSERT_TRUE(bare) << bare.error().Message();
  // No token is needed here: without a URL there is no server to connect to.
  FetchOptions b{.RemoteName = "bare"};
  EXPECT_TRUE(base::Is(r->Fetch(b), config::ErrRemoteConfigEmptyURL));
  PushOptions p{.RemoteName = "bare"};
  EXPECT_TRUE(base::Is(r->Push(p), config::ErrRemoteConfigEmptyURL));
  EXPECT_TRUE(base::Is((*bare)->List({}).error(), config::ErrRemoteConfigEmptyURL));
}

// A server whose pack lacks what a want needs: the client's want of main is
// answered as a want of something else, or the request gains a filter that
// leaves out every tree. The fetch fails before a reference moves, keeps
// nothing of the pack, and a good fetch then brings main whole.
TEST(RemoteTest, FetchOfAPackWithoutTheWantedObjectMovesNoReference) {
  struct Case {
    const char* name;
    const char* sent;  // what the server answers a want of main with instead
  };
  // The first two cases deliver a valid pack in which the wanted commit is absent. In the third
  // the commit is there but its tree is not, so looking for the wanted id alone would not reveal
  // the gap.
  const Case kCases[] = {
      {"the commit's parent", "main^"},
      {"the commit's tree", "main^{tree}"},
      {"the commit without its tree", nullptr},  // "filter tree:0"
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    // A want of the parent or the tree names an object that is no branch tip, which git refuses
    // without allowAnySHA1InWant. The third case needs allowFilter for the same reason.
    testutil::MustRun("git init -q --bare project.git && git -C project.git config uploadpack.allowAnySHA1InWant true "
                      "&& git -C project.git config uploadpack.allowFilter true",
                      root.path());
    testutil::TempRepo src;
    src.Git("echo a > a && git add a && git commit -qm one && echo b > a && git commit -qam two && git push -q '" +
            (root / "project.git").string() + "' HEAD:main");
    const fs::path bare = root / "project.git";
    const std::string main = testutil::MustRun("git rev-parse main", bare).substr(0, 40);
    // This is a Python expression that the handler below assigns to body. Swapping one 40-digit id
    // for another keeps the line's length, so the length prefix in front of it stays right; adding
    // a filter changes lengths and needs the function instead.
    const std::string rewrite =
        c.sent ? "body.replace(b'want " + main + "', b'want " +
                     testutil::MustRun(std::string("git rev-parse '") + c.sent + "'", bare).substr(0, 40) + "')"
               : std::string("without_trees(body)");
    // The handler alters requests only while this file exists, so the same server can lie first
    // and answer honestly later.
    const std::string switch_file = (root / "lie").string();
    testutil::WriteFileOrDie(switch_file, "");
    // Only the upload-pack POST is altered, so the client still sees the true list of references.
    // In a request, four hex digits give a line's length including themselves, and 0000 ends a
    // part. "filter tree:0" with its newline is 14 bytes, plus 4 is 18, hence 0012. The first line
    // is measured again after " filter" is added, and CONTENT_LENGTH is taken from the altered
    // body.
    testutil::HttpServer http({.git_root = root.path(), .token = kToken, .handler = R"(
import os, subprocess
# The first want line asks for the filter capability, and the filter line
# ends the request's first part.
def without_trees(body):
    out, pos, first = b"", 0, True
    while True:
        n = int(body[pos:pos + 4], 16)
        if n == 0:
            return out + b"0012filter tree:0\n" + body[pos:]
        line = body[pos + 4:pos + n]
        if first:
            line, first = line.rstrip(b"\n") + b" filter\n", False
        out += b"%04x" % (len(line) + 4) + line
        pos += n
def handle(req):
    if not (req.method == "POST" and req.path.endswith("/git-upload-pack") and os.path.exists(")" + switch_file + R"(")):
        return None
    body = req.body
    body = )" + rewrite + R"(
    env = dict(os.environ, GIT_PROJECT_ROOT=")" + root.path().string() + R"(", GIT_HTTP_EXPORT_ALL="1",
               PATH_INFO=req.path, QUERY_STRING=req.query, REQUEST_METHOD="POST", GIT_CONFIG_NOSYSTEM="1",
               CONTENT_TYPE=req.headers.get("Content-Type", ""), CONTENT_LENGTH=str(len(body)))
    out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
    head, _, pack = out.partition(b"\r\n\r\n")
    return (200, [("Content-Type", "application/x-git-upload-pack-result")], pack)
)"});
    testutil::TempDir dir;
    auto r = PlainInit(dir.path(), true);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_FALSE((*r)->CreateRemote({.Name = "origin", .URLs = {http.URL() + "/project.git"}}).second);
    FetchOptions o{.Auth = Token()};
    base::Error err = (*r)->Fetch(o);
    EXPECT_TRUE(base::Is(err, plumbing::ErrObjectNotFound)) << err.Message();
    EXPECT_EQ(RefOf(dir.path(), "refs/remotes/origin/main"), "");
    // The info and pack directories belong to an empty repository and are left out. Anything else,
    // be it a loose object, a pack, an index or a leftover temporary file, would show up in the
    // output.
    EXPECT_EQ(testutil::MustRun("find objects -mindepth 1 -not -path objects/info -not -path objects/pack", dir.path()),
              "")
        << "the refused pack is kept nowhere";
    testutil::MustRun("git fsck --no-progress --strict", dir.path());

    // From here the handler returns None and the request is served unaltered. The retry uses the
    // same local repository, so it also shows that the failed fetch left nothing that makes main
    // look present.
    fs::remove(switch_file);
    FetchOptions good{.Auth = Token()};
    err = (*r)->Fetch(good);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(RefOf(dir.path(), "refs/remotes/origin/main"), main);
    testutil::MustRun("git fsck --no-progress --strict", dir.path());
    EXPECT_EQ(testutil::Run("git cat-file -e origin/main^{tree}", dir.path()).exit_code, 0);
  }
}

// A commit held without its tree, as a refused fetch of an earlier version
// left it, is fetched again instead of being taken as had.
TEST(RemoteTest, FetchAsksAgainForACommitWhoseTreeIsMissing) {
  Server s;
  testutil::TempDir dir;
  auto r = NewLocal(dir / "r", s);
  const std::string main = s.InBare("git rev-parse main").substr(0, 40);
  // pack-objects packs exactly the ids it reads from its input, here one commit without its tree
  // or parents. It runs in the server's repository, which has the commit, and writes the pack
  // straight into the local object directory.
  testutil::MustRun("echo " + main + " | git pack-objects -q '" + (dir / "r/objects/pack/pack").string() + "'",
                    s.Bare());
  FetchOptions o{.Auth = Token()};
  base::Error err = r->Fetch(o);
  ASSERT_FALSE(err) << err.Message();
  // The tracking reference did not exist before, so its value shows that the fetch ran to the end;
  // the check after it needs the tree and the history behind main to be complete.
  EXPECT_EQ(RefOf(dir / "r", "refs/remotes/origin/main"), main);
  testutil::MustRun("git fsck --no-progress --strict && git cat-file -e origin/main^{tree}", dir / "r");
}

// A local clone through the engine, with a commit of its own on beef.
struct PushFixture {
  // The handler text goes on to the server, and the fetch below already passes through it, so a
  // handler must leave upload-pack requests working.
  explicit PushFixture(std::string handler = "") : s(std::move(handler)) {
    r = NewLocal(dir.path(), s);
    // The same branches are stored twice, as local branches to commit on and as tracking
    // references that record the server's state.
    FetchOptions o{.RefSpecs = {config::RefSpec("+refs/heads/*:refs/heads/*"),
                                config::RefSpec("+refs/heads/*:refs/remotes/origin/*")},
                   .Auth = Token()};
    base::Error err = r->Fetch(o);
    EXPECT_FALSE(err) << err.Message();
    // The new commit has beef as its parent and is given to both beef and locked. So beef is one
    // fast-forward ahead of the server, locked is a branch the server does not have, and the
    // tracking references still show the old state.
    testutil::MustRun(
        "export GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@b GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@b; "
        "c=$(echo local | git commit-tree beef^{tree} -p beef) && git update-ref refs/heads/beef $c && "
        "git update-ref refs/heads/locked $c",
        dir.path());
  }
  // Members are destroyed in reverse order, so the repository object goes before the server and
  // the directory it works in.
  testutil::TempDir dir;
  Server s;
  std::shared_ptr<Repository> r;
};

// Goes through the outcomes of a push in order on one fixture: refusal, fast-forward, nothing to
// do, a wrong remote name and a deletion. Later steps build on the state that earlier ones left.
TEST(RemoteTest, PushFastForwardsAndRefusesOtherUpdates) {
  PushFixture f;
  // The server's main moves on: the local main no longer contains it.
  f.s.src.Git("echo f > f && git add f && git commit -qm four && git push -q '" + f.s.Bare().string() + "' main");
  const std::string remote_main = RefOf(f.s.Bare(), "main");
  // The server's new main commit was never fetched, so the local main cannot be shown to contain
  // it, and without a "+" the push must be refused.
  PushOptions bad{.RefSpecs = {config::RefSpec("refs/heads/main:refs/heads/main")}, .Auth = Token()};
  base::Error err = f.r->Push(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "non-fast-forward update: refs/heads/main");
  EXPECT_EQ(RefOf(f.s.Bare(), "main"), remote_main);

  PushOptions cross{.RefSpecs = {config::RefSpec("refs/heads/main:refs/heads/cafe1234")}, .Auth = Token()};
  // cafe1234 is an ancestor of main: a fast-forward.
  err = f.r->Push(cross);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(RefOf(f.s.Bare(), "cafe1234"), RefOf(f.dir.path(), "main"));
  PushOptions good{.RefSpecs = {config::RefSpec("refs/heads/beef:refs/heads/beef")}, .Auth = Token()};
  err = f.r->Push(good);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(RefOf(f.s.Bare(), "beef"), RefOf(f.dir.path(), "beef"));
  // The push itself moves the tracking reference; no fetch happens in between.
  EXPECT_EQ(RefOf(f.dir.path(), "refs/remotes/origin/beef"), RefOf(f.dir.path(), "beef"));
  f.s.InBare("git fsck --full --no-progress --strict");
  EXPECT_TRUE(base::Is(f.r->Push(good), ErrAlreadyUpToDate));

  // A push refspec whose source matches no local reference selects nothing and counts as up to
  // date, whereas a fetch of a missing branch is an error.
  PushOptions missing{.RefSpecs = {config::RefSpec("refs/heads/nosuch:refs/heads/nosuch")}, .Auth = Token()};
  EXPECT_TRUE(base::Is(f.r->Push(missing), ErrAlreadyUpToDate));
  // The call is made on the Remote itself, which compares the name in the options with its own and
  // refuses a different one.
  PushOptions other{.RemoteName = "upstream", .Auth = Token()};
  EXPECT_EQ((*f.r->Remote("origin"))->Push(other).Message(), "remote names don't match: upstream != origin");

  // An empty source before the colon asks for the target to be deleted on the server.
  PushOptions del{.RefSpecs = {config::RefSpec(":refs/heads/cafe1234")}, .Auth = Token()};
  err = f.r->Push(del);
  ASSERT_FALSE(err) << err.Message();
  // The full name matters here: with the branch gone, a bare cafe1234 could be read as an
  // abbreviated object id.
  EXPECT_EQ(RefOf(f.s.Bare(), "refs/heads/cafe1234"), "");
  EXPECT_EQ(RefOf(f.dir.path(), "refs/remotes/origin/cafe1234"), "");
}

TEST(RemoteTest, RefusedReferenceKeepsItsTrackingReference) {
  PushFixture f;
  // git runs the update hook once for each pushed reference with its name as the first argument,
  // and a non-zero exit refuses that reference alone. So locked is turned down while beef goes
  // through in the same push.
  testutil::WriteFileOrDie(f.s.Bare() / "hooks/update",
                           "#!/bin/sh\n[ \"$1\" = refs/heads/locked ] && { echo frozen >&2; exit 1; }\nexit 0\n");
  // git ignores a hook that is not executable.
  fs::permissions(f.s.Bare() / "hooks/update", fs::perms::owner_all);
  PushOptions o{.RefSpecs = {config::RefSpec("refs/heads/beef:refs/heads/beef"),
                             config::RefSpec("refs/heads/locked:refs/heads/locked")},
                .Auth = Token()};
  base::Error err = f.r->Push(o);
  ASSERT_TRUE(err);
  // The message carries the status git reports for the reference, not the text the hook prints to
  // its error output.
  EXPECT_EQ(err.Message(), "command error on refs/heads/locked: hook declined");
  EXPECT_EQ(RefOf(f.s.Bare(), "refs/heads/locked"), "");
  // The server never had locked, so the fixture's fetch made no tracking reference for it, and the
  // refused push must not create one.
  EXPECT_EQ(RefOf(f.dir.path(), "refs/remotes/origin/locked"), "");
  // The accepted one moved on both sides.
  EXPECT_EQ(RefOf(f.s.Bare(), "beef"), RefOf(f.dir.path(), "beef"));
  EXPECT_EQ(RefOf(f.dir.path(), "refs/remotes/origin/beef"), RefOf(f.dir.path(), "beef"));
}

TEST(RemoteTest, PushWithoutTheOfferedReportFails) {
  // The handler leaves the reference listing to git, so the server still offers report-status, and
  // then answers the push itself with success and an empty body. The HTTP status alone must not
  // count as acceptance.
  PushFixture f(R"(
def handle(req):
    if req.method == "POST" and req.path.endswith("/git-receive-pack"):
        return (200, [("Content-Type", "application/x-git-receive-pack-result")], b"")
    return None
)");
  const std::string tracking = RefOf(f.dir.path(), "refs/remotes/origin/beef");
  PushOptions o{.RefSpecs = {config::RefSpec("refs/heads/beef:refs/heads/beef")}, .Auth = Token()};
  EXPECT_TRUE(base::Is(f.r->Push(o), ErrNoPushReport));
  // Without a report it is unknown whether the server took the update, so the tracking reference
  // keeps the value it had before the push.
  EXPECT_EQ(RefOf(f.dir.path(), "refs/remotes/origin/beef"), tracking);
}

}  // namespace
}  // namespace gitengine
