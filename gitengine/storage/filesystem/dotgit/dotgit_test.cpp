/*
 * Checks DotGit against git itself: git builds a repository, the engine reads or changes it, and
 * the result is compared with what git prints or with the raw files. RefsTest gives each of its
 * tests a fresh repository whose references are all packed, so a loose file seen later was made by
 * the test. The remaining tests build their own folders, for reference names, two processes
 * writing at once, loose objects and the folder layout. A base::Error converts to true on failure,
 * which is why success is written as ASSERT_FALSE.
 */
#include "gitengine/storage/filesystem/dotgit/dotgit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "base/io.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/storage/filesystem/dotgit/refname.h"
#include "testutil/testutil.h"

namespace gitengine::storage::filesystem::dotgit {
namespace {

using plumbing::NewHash;
using plumbing::NewHashReference;
using plumbing::NewSymbolicReference;
using plumbing::ReferenceName;
using RefPtr = std::shared_ptr<const plumbing::Reference>;

// Command output ends with a line feed, which would spoil comparisons with ids and the names built
// from them.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A repository with two commits on main, a branch, a lightweight and an
// annotated tag, all packed by git with peeled lines.
class RefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The branch and both tags are made while HEAD is at the first commit, so side and light have
    // the id first_. The annotated tag is an object with an id of its own, which gives packed-refs
    // its peeled line.
    repo_.Git("git commit -q --allow-empty -m one && git branch side && git tag light && git tag -a -m t annotated");
    first_ = Trimmed(repo_.Git("git rev-parse HEAD"));
    // Only main moves on to the second commit. Packing also removes the loose files, so tests
    // start with no loose reference.
    repo_.Git("git commit -q --allow-empty -m two && git pack-refs --all");
    second_ = Trimmed(repo_.Git("git rev-parse HEAD"));
  }
  std::filesystem::path GitDir() const { return repo_.path() / ".git"; }
  // Gives lines of the form "<id> <name>", the same as Lines, so that the two sets can be compared
  // directly whatever order each side lists in.
  std::set<std::string> GitRefs() const {
    std::istringstream in(repo_.Git("git for-each-ref --format='%(objectname) %(refname)'"));
    std::set<std::string> out;
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  }
  static std::set<std::string> Lines(const std::vector<RefPtr>& refs) {
    std::set<std::string> out;
    for (const auto& r : refs) {
      // Symbolic references are left out, HEAD among them, which for-each-ref does not list
      // either.
      if (r->Type() == plumbing::ReferenceType::Hash) out.insert(r->Hash().String() + " " + r->Name().String());
    }
    return out;
  }
  std::string Read(std::string_view rel) const { return testutil::ReadFileOrDie(GitDir() / rel); }

  testutil::TempRepo repo_;
  std::string first_, second_;
};

TEST_F(RefsTest, ReadsPackedRefsWithPeeledLinesAndLooseOverrides) {
  // These two checks guard the setup: without a header and a peeled line in the file, the test
  // would not show that both are skipped.
  ASSERT_TRUE(Read("packed-refs").starts_with("# pack-refs with:"));
  ASSERT_NE(Read("packed-refs").find("\n^"), std::string::npos);
  // A loose update of a packed branch, as git makes it.
  repo_.Git("git update-ref refs/heads/side HEAD");
  DotGit dir{utils::fs::Filesystem(GitDir())};
  auto refs = dir.Refs();
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  EXPECT_EQ(Lines(*refs), GitRefs());
  // Counted on the list, because the sets compared above would hide a reference given twice.
  EXPECT_EQ(std::count_if(refs->begin(), refs->end(), [](const RefPtr& r) { return r->Name() == "refs/heads/side"; }),
            1);
  // Refs appends HEAD after the loose and the packed references.
  EXPECT_EQ(refs->back()->Name(), plumbing::HEAD);
  EXPECT_EQ(refs->back()->Target(), ReferenceName("refs/heads/main"));
  // The packed line still says first_, so getting second_ shows that the loose file wins.
  EXPECT_EQ((*dir.Ref(ReferenceName("refs/heads/side")))->Hash().String(), second_);
  EXPECT_EQ((*dir.Ref(ReferenceName("refs/tags/light")))->Hash().String(), first_);
  EXPECT_TRUE(base::Is(dir.Ref(ReferenceName("refs/heads/none")).error(), plumbing::ErrReferenceNotFound));
  // Only side is loose; the packed references and HEAD are not counted.
  EXPECT_EQ(*dir.CountLooseRefs(), 1);
}

TEST_F(RefsTest, SetRefWritesWhatGitReads) {
  DotGit dir{utils::fs::Filesystem(GitDir())};
  // The folder refs/heads/new does not exist beforehand, so this also covers making parent
  // folders.
  ASSERT_FALSE(dir.SetRef(NewHashReference(ReferenceName("refs/heads/new/deep"), NewHash(first_)), nullptr));
  EXPECT_EQ(Read("refs/heads/new/deep"), first_ + "\n");
  ASSERT_FALSE(dir.SetRef(NewSymbolicReference(ReferenceName("refs/heads/sym"), ReferenceName("refs/heads/side")),
                          nullptr));
  EXPECT_EQ(Read("refs/heads/sym"), "ref: refs/heads/side\n");
  // rev-parse prints one id per argument. The symbolic reference resolves through side, which is
  // at the first commit, so the same id is expected twice.
  EXPECT_EQ(Trimmed(repo_.Git("git rev-parse refs/heads/new/deep refs/heads/sym")), first_ + "\n" + first_);
  repo_.Git("git fsck --full --no-progress");
}

TEST_F(RefsTest, CompareReadsTheStoredValueLooseOrPacked) {
  DotGit dir{utils::fs::Filesystem(GitDir())};
  const ReferenceName side("refs/heads/side");  // packed only
  // side is packed at first_, so an expected value of second_ is wrong and one of first_ is right
  // until the first write.
  auto to_second = NewHashReference(side, NewHash(second_));
  // A wrong expectation writes nothing.
  EXPECT_TRUE(base::Is(dir.SetRef(to_second, NewHashReference(side, NewHash(second_))),
                       plumbing::storer::ErrReferenceHasChanged));
  // Neither the reference nor its lock file may remain after a refused write.
  EXPECT_FALSE(std::filesystem::exists(GitDir() / "refs/heads/side"));
  EXPECT_FALSE(std::filesystem::exists(GitDir() / "refs/heads/side.lock"));
  // The packed value is the stored one.
  ASSERT_FALSE(dir.SetRef(to_second, NewHashReference(side, NewHash(first_))));
  // The new value goes to a loose file; the packed line keeps first_ and is now hidden.
  EXPECT_EQ(Read("refs/heads/side"), second_ + "\n");
  // Now the loose value is.
  EXPECT_TRUE(base::Is(dir.SetRef(NewHashReference(side, NewHash(first_)), NewHashReference(side, NewHash(first_))),
                       plumbing::storer::ErrReferenceHasChanged));
  // The packed line would have matched first_, so the refusal shows that the loose value was the
  // one compared.
  EXPECT_EQ(Read("refs/heads/side"), second_ + "\n");
  // A missing reference has the zero id.
  const ReferenceName fresh("refs/heads/fresh");
  // Nothing is stored under this name, loose or packed, so the compare sees the zero id and the
  // write goes through.
  ASSERT_FALSE(dir.SetRef(NewHashReference(fresh, NewHash(first_)), NewHashReference(fresh, plumbing::ZeroHash)));
  EXPECT_EQ(Read("refs/heads/fresh"), first_ + "\n");
}

TEST_F(RefsTest, HeldLocksFailNamingTheLock) {
  DotGit dir{utils::fs::Filesystem(GitDir())};
  // A lock is just a file beside its target, so writing one by hand stands for another process
  // holding it.
  testutil::WriteFileOrDie(GitDir() / "refs/heads/main.lock", "someone else's\n");
  const std::string before = Trimmed(repo_.Git("git rev-parse refs/heads/main"));
  // No expected value is given, so the failure can only come from the lock and not from a compare.
  base::Error err = dir.SetRef(NewHashReference(ReferenceName("refs/heads/main"), NewHash(first_)), nullptr);
  ASSERT_TRUE(base::Is(err, ErrLocked)) << err.Message();
  EXPECT_NE(err.Message().find((GitDir() / "refs/heads/main.lock").string()), std::string::npos) << err.Message();
  // RemoveRef takes the reference's lock before it touches packed-refs, so main keeps its packed
  // line, as the next check confirms.
  EXPECT_TRUE(base::Is(dir.RemoveRef(ReferenceName("refs/heads/main")), ErrLocked));
  EXPECT_EQ(Trimmed(repo_.Git("git rev-parse refs/heads/main")), before);
  // The other writer's lock stays, and listings pass over it.
  EXPECT_EQ(Read("refs/heads/main.lock"), "someone else's\n");
  auto refs = dir.Refs();
  ASSERT_TRUE(refs.has_value());
  for (const auto& r : *refs) EXPECT_FALSE(r->Name().String().ends_with(".lock"));
  // main itself is only packed; a count of 1 would mean that main.lock was taken for a reference.
  EXPECT_EQ(*dir.CountLooseRefs(), 0);

  testutil::WriteFileOrDie(GitDir() / "packed-refs.lock", "");
  const std::string packed = Read("packed-refs");
  auto start = std::chrono::steady_clock::now();
  err = dir.PackRefs();
  EXPECT_TRUE(base::Is(err, ErrLocked)) << err.Message();
  // PackRefs must keep trying for the whole timeout before it gives up. A steady clock is used so
  // that a change of the system time cannot upset the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPackedRefsLockTimeout);
  // Here the reference's own lock is free and the removal fails at its second lock, that of
  // packed-refs.
  EXPECT_TRUE(base::Is(dir.RemoveRef(ReferenceName("refs/heads/side")), ErrLocked));
  EXPECT_EQ(Read("packed-refs"), packed);
}

TEST_F(RefsTest, RemoveRefRewritesPackedRefsKeepingTheRest) {
  DotGit dir{utils::fs::Filesystem(GitDir())};
  // The tag has no loose file, so this removal also shows that a missing one is not a failure.
  ASSERT_FALSE(dir.RemoveRef(ReferenceName("refs/tags/annotated")));
  const std::string packed = Read("packed-refs");
  // The header carries no reference, so the rewrite copies it.
  EXPECT_TRUE(packed.starts_with("# pack-refs with:"));
  EXPECT_EQ(packed.find("annotated"), std::string::npos);
  // The peeled line went with its tag: no "^" line is left.
  EXPECT_EQ(packed.find("\n^"), std::string::npos);
  EXPECT_EQ(GitRefs(), (std::set<std::string>{first_ + " refs/heads/side", second_ + " refs/heads/main",
                                              first_ + " refs/tags/light"}));
  ASSERT_FALSE(dir.RemoveRef(ReferenceName("refs/heads/none")));
  // Removing an unknown name succeeds and leaves the file byte for byte as it was.
  EXPECT_EQ(Read("packed-refs"), packed);
  // Loose and packed at once.
  repo_.Git("git update-ref refs/heads/side HEAD");
  // Both copies have to go: with only the loose file removed, the lookup below would find the
  // packed first_ again.
  ASSERT_FALSE(dir.RemoveRef(ReferenceName("refs/heads/side")));
  EXPECT_TRUE(base::Is(dir.Ref(ReferenceName("refs/heads/side")).error(), plumbing::ErrReferenceNotFound));
  repo_.Git("git fsck --full --no-progress");
}

// On a file system that cannot rename, every replaced file (a reference,
// packed-refs, config) gets its new content copied over it under the lock,
// and git reads the result.
TEST_F(RefsTest, AFileSystemThatCannotRenameGetsCopies) {
  const utils::fs::Filesystem view = utils::fs::Filesystem(GitDir()).WithoutRename();
  // Makes sure that the view really refuses to rename; otherwise the rest would pass without using
  // the copying path.
  base::Error refused = view.Rename("HEAD", "HEAD2");
  ASSERT_TRUE(utils::fs::IsNotSupported(refused)) << refused.Message();
  EXPECT_FALSE(std::filesystem::exists(GitDir() / "HEAD2"));
  auto sub = view.Chroot("refs");
  ASSERT_TRUE(sub.has_value());
  // The restriction must carry over to a file system opened on a subfolder.
  EXPECT_FALSE(sub->CanRename());

  DotGit dir{view};
  // Three writes in turn: a new file, a replacement whose expected value matches, and one whose
  // expected value first_ is out of date because b1 now holds second_.
  ASSERT_FALSE(dir.SetRef(NewHashReference(ReferenceName("refs/heads/b1"), NewHash(first_)), nullptr));
  EXPECT_EQ(Read("refs/heads/b1"), first_ + "\n");
  ASSERT_FALSE(dir.SetRef(NewHashReference(ReferenceName("refs/heads/b1"), NewHash(second_)),
                          NewHashReference(ReferenceName("refs/heads/b1"), NewHash(first_))));
  EXPECT_TRUE(base::Is(dir.SetRef(NewHashReference(ReferenceName("refs/heads/b1"), NewHash(first_)),
                                  NewHashReference(ReferenceName("refs/heads/b1"), NewHash(first_))),
                       plumbing::storer::ErrReferenceHasChanged));
  EXPECT_EQ(Read("refs/heads/b1"), second_ + "\n");
  // Rewrites packed-refs twice, once to drop a tag and once to take in b1, whose loose file must
  // then be gone.
  ASSERT_FALSE(dir.RemoveRef(ReferenceName("refs/tags/annotated")));
  ASSERT_FALSE(dir.PackRefs());
  EXPECT_FALSE(std::filesystem::exists(GitDir() / "refs/heads/b1"));
  {
    // The block ends the life of the config lock before git reads the file.
    auto config = dir.ConfigWriter();
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    ASSERT_FALSE(base::WriteString(*config, "[core]\n\tbare = false\n[x]\n\ty = z\n"));
    ASSERT_FALSE(config->Commit());
  }
  EXPECT_EQ(Trimmed(repo_.Git("git config x.y")), "z");
  EXPECT_EQ(GitRefs(), (std::set<std::string>{first_ + " refs/heads/side", second_ + " refs/heads/main",
                                              second_ + " refs/heads/b1", first_ + " refs/tags/light"}));
  // Copying does not use up the lock file the way a rename does, so the whole folder is searched
  // for one left behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(GitDir())) {
    EXPECT_FALSE(e.path().string().ends_with(".lock")) << e.path();
  }
  repo_.Git("git fsck --full --no-progress");
}

TEST_F(RefsTest, PackRefsLeavesSymbolicReferencesLoose) {
  DotGit dir{utils::fs::Filesystem(GitDir())};
  ASSERT_FALSE(dir.SetRef(NewHashReference(ReferenceName("refs/heads/b1"), NewHash(first_)), nullptr));
  // The target does not exist yet when this is written; SetRef stores the name without looking it
  // up.
  ASSERT_FALSE(dir.SetRef(NewSymbolicReference(ReferenceName("refs/remotes/origin/HEAD"),
                                               ReferenceName("refs/remotes/origin/main")),
                          nullptr));
  ASSERT_FALSE(dir.SetRef(NewHashReference(ReferenceName("refs/remotes/origin/main"), NewHash(second_)), nullptr));
  auto before = GitRefs();
  ASSERT_FALSE(dir.PackRefs());
  // Both hash references moved into packed-refs, while the symbolic one between them keeps its
  // file and content.
  EXPECT_FALSE(std::filesystem::exists(GitDir() / "refs/heads/b1"));
  EXPECT_FALSE(std::filesystem::exists(GitDir() / "refs/remotes/origin/main"));
  EXPECT_EQ(Read("refs/remotes/origin/HEAD"), "ref: refs/remotes/origin/main\n");
  // Packing changes where values are stored, so git must list exactly the same references as
  // before.
  EXPECT_EQ(GitRefs(), before);
  auto refs = dir.Refs();
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  before.erase(second_ + " refs/remotes/origin/HEAD");  // symbolic: git shows its target's id
  // After the erase, before holds only hash references, which is all that Lines gives.
  EXPECT_EQ(Lines(*refs), before);
  EXPECT_EQ(Trimmed(repo_.Git("git rev-parse refs/remotes/origin/HEAD")), second_);
  repo_.Git("git fsck --full --no-progress");
}

TEST(RefNameTest, OnlyNamesGitAcceptsBecomeFiles) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  const Case kCases[] = {
      {"HEAD", true},
      {"FETCH_HEAD", true},
      {"refs/heads/main", true},
      {"refs/remotes/varnel/0f8e2b1c-aaaa-bbbb-cccc-1234567890ab", true},
      {"refs/tags/v1.0", true},
      {"refs/heads/a.b/c", true},
      {"refs/heads/../../config", false},
      {"refs/heads/x/../../../escape", false},
      {"refs/heads/.hidden", false},
      {"refs/heads//double", false},
      {"refs/heads/main.lock", false},
      {"refs/heads/main.lock/x", false},
      {"refs/heads/tab\there", false},
      {"refs/heads/nl\n", false},
      {"refs/heads/sp ace", false},
      {"refs/heads/a:b", false},
      {"refs/heads/end.", false},
      {"refs/heads/end/", false},
      {"refs/heads/at@{1}", false},
      {"refs/heads/back\\slash", false},
      {"config", false},
      {"objects/info/alternates", false},
      {"/etc/passwd", false},
      {"", false},
  };
  // The files of this repository lie directly in its path, with no ".git" in between, as the read
  // of "config" below relies on.
  testutil::TempRepo repo(true);
  DotGit dir{utils::fs::Filesystem(repo.path())};
  const auto id = NewHash("0123456789012345678901234567890123456789");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err = CheckReferenceName(c.name);
    EXPECT_EQ(!err, c.ok) << err.Message();
    // Accepted names are only checked, not written, so that HEAD is still the only reference at
    // the end.
    if (c.ok) continue;
    EXPECT_TRUE(base::Is(err, ErrInvalidReferenceName));
    // Writing and removing must both refuse the name, since each would turn it into a file path.
    EXPECT_TRUE(base::Is(dir.SetRef(NewHashReference(ReferenceName(c.name), id), nullptr), ErrInvalidReferenceName));
    EXPECT_TRUE(base::Is(dir.RemoveRef(ReferenceName(c.name)), ErrInvalidReferenceName));
  }
  // Looks for the start of id: had the name "config" been accepted, SetRef would have replaced
  // that file with the id.
  EXPECT_EQ(testutil::ReadFileOrDie(repo.path() / "config").find("0123456789"), std::string::npos);
  EXPECT_TRUE(dir.Refs()->size() == 1);  // HEAD only
}

// The engine in one process and git update-ref in another write one
// reference hundreds of times; every read in between sees a whole id.
TEST(RefsConcurrencyTest, EngineAndGitNeverLeaveAHalfWrittenReference) {
  testutil::TempRepo repo;
  repo.Git("git commit -q --allow-empty -m a && git commit -q --allow-empty -m b");
  const std::string a = Trimmed(repo.Git("git rev-parse HEAD~1")), b = Trimmed(repo.Git("git rev-parse HEAD"));
  const auto git_dir = repo.path() / ".git";
  constexpr int kWrites = 300;
  // The reference exists before the processes part, so that the first reads on either side find a
  // value.
  repo.Git("git update-ref refs/heads/contended " + a);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child is the engine's side and the parent runs git's. The child counts failures instead of
  // using EXPECT, because failures recorded in its copy of the test would not reach the parent.
  if (child == 0) {
    DotGit dir{utils::fs::Filesystem(git_dir)};
    int bad = 0;
    for (int i = 0; i < kWrites; ++i) {
      // Alternates between the commits: i = 0 writes b, i = 1 writes a.
      auto ref = NewHashReference(ReferenceName("refs/heads/contended"), NewHash(i % 2 ? a : b));
      base::Error err = dir.SetRef(ref, nullptr);
      // Losing the lock to git is expected under contention; only other failures count.
      if (err && !base::Is(err, ErrLocked)) ++bad;
      auto read = dir.Ref(ReferenceName("refs/heads/contended"));
      if (!read || ((*read)->Hash().String() != a && (*read)->Hash().String() != b)) ++bad;
    }
    // _exit runs no destructors, so the child does not tear down the temporary repository that the
    // parent is still using.
    _exit(bad == 0 ? 0 : 1);
  }
  // git's writes, each followed by a read through git.
  const std::string script =
      "bad=0; for i in $(seq " + std::to_string(kWrites) + "); do "
      "git update-ref refs/heads/contended " + a + " 2>/dev/null; "
      "v=$(git rev-parse --verify -q refs/heads/contended); "
      "case \"$v\" in " + a + "|" + b + ") ;; *) bad=$((bad+1));; esac; done; echo $bad";
  // The script is wrapped in single quotes and must therefore contain none. A failed update-ref is
  // ignored, as on the engine's side; what counts is that each value read is a or b.
  const std::string bad = Trimmed(repo.Git("sh -c '" + script + "'"));
  int status = 0;
  // Waits for the child before the final checks, so that no engine write is still under way when
  // the files are inspected.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad, "0");
  EXPECT_FALSE(std::filesystem::exists(git_dir / "refs/heads/contended.lock"));
  // Read directly from disk, so extra or missing bytes would show.
  const std::string final_value = testutil::ReadFileOrDie(git_dir / "refs/heads/contended");
  EXPECT_TRUE(final_value == a + "\n" || final_value == b + "\n");
}

TEST(LooseObjectsTest, WalkSkipsForeignEntriesAndQuarantineIsSearched) {
  testutil::TempDir tmp;
  utils::fs::Filesystem fs(tmp.path());
  // The first two digits name the folder and the other 38 the file, so this id is stored as
  // objects/0a/1b2c...
  const std::string id = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
  const std::string quarantined = "ffeeddccbbaa99887766554433221100ffeeddcc";
  // Next to the one ordinary object lie entries that the listing must pass over: the info and pack
  // folders, a folder whose name is not hex, the zero id, and two incoming folders.
  for (std::string_view rel : {"objects/info/packs", "objects/pack/x", "objects/zz/0000", "objects/0a/1b2c3d4e5f60718293a4b5c6d7e8f901234567",
                               "objects/00/00000000000000000000000000000000000000", "objects/incoming-1/aa/bb",
                               "objects/incoming-2/ff/eeddccbbaa99887766554433221100ffeeddcc"}) {
    testutil::WriteFileOrDie(tmp / rel, "x");
  }
  DotGit dir(fs);
  // The quarantined object is not listed, although the lookups by id below do find it.
  EXPECT_EQ(*dir.Objects(), std::vector<plumbing::Hash>{NewHash(id)});
  EXPECT_TRUE(dir.Object(NewHash(quarantined)).has_value());
  EXPECT_TRUE(dir.ObjectStat(NewHash(quarantined)).has_value());
  ASSERT_FALSE(dir.ObjectDelete(NewHash(quarantined)));
  EXPECT_FALSE(std::filesystem::exists(tmp / "objects/incoming-2/ff/eeddccbbaa99887766554433221100ffeeddcc"));
  // The first removal took the file out of the incoming folder, so the second finds it in neither
  // place.
  EXPECT_TRUE(utils::fs::IsNotExist(dir.ObjectDelete(NewHash(quarantined))));
  int seen = 0;
  // The callback never fails, so the walk itself must report success too.
  EXPECT_FALSE(dir.ForEachObjectHash([&](const plumbing::Hash&) {
    ++seen;
    return base::Error();
  }));
  EXPECT_EQ(seen, 1);
}

TEST(DotGitTest, InitializeConfigShallowAndModules) {
  testutil::TempDir tmp;
  DotGit dir{utils::fs::Filesystem(tmp.path())};
  ASSERT_FALSE(dir.Initialize());
  for (std::string_view d : {"objects/info", "objects/pack", "refs/heads", "refs/tags"}) {
    EXPECT_TRUE(std::filesystem::is_directory(tmp / d)) << d;
  }
  // Initialize makes folders and writes no config file.
  EXPECT_TRUE(utils::fs::IsNotExist(dir.Config().error()));
  auto shallow = dir.Shallow();
  ASSERT_TRUE(shallow.has_value());
  EXPECT_FALSE(shallow->has_value());
  // There is no HEAD yet either, which gives an empty list and not a failure.
  EXPECT_TRUE(*dir.Refs() == std::vector<RefPtr>{});
  // The submodule's folder was never made; a valid name is enough.
  EXPECT_TRUE(dir.Module("lib").has_value());
  // "a/../b" would stay inside "modules" and is refused all the same, because it reaches another
  // submodule's folder.
  for (std::string_view bad : {"", "..", "../objects", "a/../../config", "a/../b", "/abs/lib"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(base::Is(dir.Module(bad).error(), ErrInvalidModuleName));
  }
}

}  // namespace
}  // namespace gitengine::storage::filesystem::dotgit
