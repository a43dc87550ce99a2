/*
 * Checks the storage against git itself, in both directions: git commands build repositories whose
 * objects, config, index and shallow list the storage must read alike, and what the storage writes
 * is handed back to git to verify or list. Most object tests start from the same packed history
 * and compare with git's own listing of ids, types and sizes. Errors convert to true on failure,
 * so ASSERT_FALSE around a call means that it succeeded. The descriptor and mapping checks read
 * /proc/self, so they need Linux.
 */
#include "gitengine/storage/filesystem/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "base/text.h"
#include "base/zlib.h"
#include "gitengine/config/config.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/index/index.h"
#include "gitengine/plumbing/format/packfile/internal/pack_fixture.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/storage/filesystem/dotgit/dotgit.h"
#include "gitengine/storage/filesystem/dotgit/lock.h"
#include "testutil/testutil.h"

namespace gitengine::storage::filesystem {
namespace {

namespace packfile = plumbing::format::packfile;
using plumbing::Hash;
using plumbing::NewHash;
using plumbing::ObjectType;

// Command output ends in a newline, which would spoil the paths, ids and comparisons it is put
// into.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct ListedObject {
  std::string type;
  int64_t size;
};

// What `git cat-file --batch-all-objects --batch-check` lists (alternates included).
std::map<Hash, ListedObject> GitObjects(const testutil::TempRepo& repo) {
  // Each line is an id, a type and a size, so the loop takes three fields at a time and ends with
  // the input.
  std::istringstream in(repo.Git("git cat-file --batch-all-objects --batch-check"));
  std::map<Hash, ListedObject> out;
  std::string id, type;
  int64_t size;
  while (in >> id >> type >> size) out[NewHash(id)] = {type, size};
  return out;
}

// Content that fails to read comes back as the error message in angle brackets, so the caller's
// hash comparison fails and the test goes on.
std::string ContentOf(plumbing::EncodedObject& obj) {
  auto r = obj.Reader();
  auto text = base::ReadAll(**r);
  return text ? *text : "<" + text.error().Message() + ">";
}

// Every listed object is found with its type, size and content (whose id
// is checked by hashing it again).
void ExpectFindsEverything(Storage& s, const std::map<Hash, ListedObject>& listed) {
  // An empty listing would let the loop pass without checking anything.
  ASSERT_FALSE(listed.empty());
  for (const auto& [id, want] : listed) {
    SCOPED_TRACE(id.String());
    auto obj = s.EncodedObject(ObjectType::Any, id);
    ASSERT_TRUE(obj.has_value()) << obj.error().Message();
    EXPECT_EQ(plumbing::String((*obj)->Type()), want.type);
    EXPECT_EQ((*obj)->Size(), want.size);
    EXPECT_EQ(plumbing::ComputeHash((*obj)->Type(), base::AsBytes(ContentOf(**obj))), id);
  }
}

class StorageTest : public ::testing::Test {
 protected:
  // In a bare repository the folder itself is the git folder; otherwise it is the .git inside the
  // work tree.
  std::unique_ptr<Storage> Open(const testutil::TempRepo& repo, bool bare = false) {
    return NewStorage(utils::fs::Filesystem(bare ? repo.path() : repo.path() / ".git"));
  }
  testutil::TempRepo repo_;
};

TEST_F(StorageTest, ReadsWhatGitStores) {
  packfile::testing::MakeHistory(repo_);
  // One object stays loose beside its packed copy.
  const std::string blob = Trimmed(repo_.Git("git rev-parse HEAD~1:b.txt"));
  // Git files a loose object under the first two hex digits of its id: 8ab1... lies at
  // objects/8a/b1...
  const std::string loose = ".git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2);
  // gc packs the objects and removes the loose files, so the copy saved beforehand is put back
  // afterwards. The commit that follows adds objects that are loose only, which leaves all three
  // cases in one repository: packed, loose, and both.
  repo_.Git("cp " + loose + " saved && git gc -q && mkdir -p $(dirname " + loose + ") && cp saved " + loose +
            " && rm saved && echo loose > c.txt && git add c.txt && git commit -qm loose");
  auto listed = GitObjects(repo_);
  auto s = Open(repo_);
  ExpectFindsEverything(*s, listed);
  for (const auto& [id, want] : listed) {
    // The call returns an error, so false means that the object was found.
    EXPECT_FALSE(s->HasEncodedObject(id));
    EXPECT_EQ(*s->EncodedObjectSize(id), want.size);
  }
  // Each object once, the loose and packed one included.
  auto iter = s->IterEncodedObjects(ObjectType::Any);
  ASSERT_TRUE(iter.has_value());
  // A multiset, since a set would hide an object that the iterator gave twice.
  std::multiset<Hash> seen;
  ASSERT_FALSE((*iter)->ForEach([&](std::shared_ptr<plumbing::EncodedObject> o) {
    seen.insert(o->Hash());
    return base::Error();
  }));
  EXPECT_EQ(seen.size(), listed.size());
  for (const auto& [id, want] : listed) EXPECT_EQ(seen.count(id), 1u) << id;
  auto commits = s->IterEncodedObjects(ObjectType::Commit);
  size_t n = 0;
  ASSERT_FALSE((*commits)->ForEach([&](std::shared_ptr<plumbing::EncodedObject> o) {
    EXPECT_EQ(o->Type(), ObjectType::Commit);
    ++n;
    return base::Error();
  }));
  // One of the 8 is the commit made above; the other 7 come from the fixture.
  EXPECT_EQ(n, 8u);

  const Hash missing = NewHash("0123456789abcdef0123456789abcdef01234567");
  EXPECT_TRUE(base::Is(s->EncodedObject(ObjectType::Any, missing).error(), plumbing::ErrObjectNotFound));
  EXPECT_TRUE(base::Is(s->HasEncodedObject(missing), plumbing::ErrObjectNotFound));
  EXPECT_TRUE(base::Is(s->EncodedObjectSize(missing).error(), plumbing::ErrObjectNotFound));
  // The blob exists, but asking for it as a commit must count as not found.
  EXPECT_TRUE(base::Is(s->EncodedObject(ObjectType::Commit, NewHash(blob)).error(), plumbing::ErrObjectNotFound));

  // The loose hashes, and a stop on the third.
  int visits = 0;
  // ErrStop ends the walk early and is not passed on: the call as a whole still succeeds.
  ASSERT_FALSE(s->ForEachObjectHash([&](const Hash&) {
    return ++visits == 3 ? plumbing::storer::ErrStop : base::Error();
  }));
  EXPECT_EQ(visits, 3);
}

// How often the pack files of the repository show in /proc/self/`what`
// (fd: open descriptors, maps: mapped regions).
int PackMentions(const testutil::TempRepo& repo, const std::string& what) {
  const std::string pack_dir = (repo.path() / ".git/objects/pack").string();
  int n = 0;
  if (what == "fd") {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      // The error code keeps a descriptor that is already gone from throwing; its empty link
      // matches nothing. The iterator's own descriptor is listed too, but points at /proc and is
      // not counted.
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(pack_dir)) ++n;
    }
    return n;
  }
  std::istringstream maps(testutil::ReadFileOrDie("/proc/self/maps"));
  // Adds one for each line that names the pack folder, so a pack mapped twice would count twice.
  for (std::string line; std::getline(maps, line);) n += line.find(pack_dir) != std::string::npos;
  return n;
}

TEST_F(StorageTest, HeldReadsMapEachPackOnceAndKeepNoDescriptor) {
  packfile::testing::MakeHistory(repo_);
  // gc leaves a single pack, on which the expected counts and the pack number 0 below depend.
  repo_.Git("git gc -q");
  auto listed = GitObjects(repo_);
  auto s = Open(repo_);
  {
    // The hold lives only to the end of this block, so that its release can be observed after it.
    const auto hold = s->HoldReads();
    ASSERT_NE(hold, nullptr);
    ExpectFindsEverything(*s, listed);
    for (const auto& [id, want] : listed) {
      SCOPED_TRACE(id.String());
      // DeltaObject also answers for objects stored whole, giving them as plain objects; the cast
      // further down tells the two apart.
      auto obj = s->DeltaObject(ObjectType::Any, id);
      ASSERT_TRUE(obj.has_value()) << obj.error().Message();
      plumbing::storer::StoredObjectInfo info;
      ASSERT_FALSE(s->ReadStoredObjectInfo(id, info));
      EXPECT_EQ(plumbing::String(info.Type), want.type);
      EXPECT_EQ(info.Size, want.size);
      // The headers and the object itself must agree on whether the entry is a delta.
      EXPECT_EQ(info.Delta, dynamic_cast<plumbing::DeltaObject*>(obj->get()) != nullptr);
      EXPECT_EQ(info.Pack, 0);
    }
    // After three kinds of read over all objects, the pack is still mapped exactly once, and the
    // mapping stays valid with its descriptor closed.
    EXPECT_EQ(PackMentions(repo_, "maps"), 1);
    EXPECT_EQ(PackMentions(repo_, "fd"), 0);
  }
  // Releasing the hold unmaps the pack, and reads made afterwards must open it again by
  // themselves.
  EXPECT_EQ(PackMentions(repo_, "maps"), 0);
  ExpectFindsEverything(*s, listed);
}

TEST_F(StorageTest, DeltaObjectGivesTheStoredDelta) {
  packfile::testing::MakeHistory(repo_);
  repo_.Git("git gc -q");
  auto packs = std::filesystem::directory_iterator(repo_.path() / ".git/objects/pack");
  std::filesystem::path idx;
  for (const auto& e : packs) {
    // After gc there is one index, so the last match is the only one.
    if (e.path().extension() == ".idx") idx = e.path();
  }
  auto verified = packfile::testing::VerifyPack(idx);
  auto s = Open(repo_);
  int deltas = 0;
  for (const auto& v : verified) {
    SCOPED_TRACE(v.Id.String());
    auto obj = s->DeltaObject(ObjectType::Any, v.Id);
    ASSERT_TRUE(obj.has_value()) << obj.error().Message();
    // Depth 0 marks an object stored whole, which has no base to compare.
    if (v.Depth == 0) {
      EXPECT_EQ((*obj)->Hash(), v.Id);
      continue;
    }
    ++deltas;
    auto* delta = dynamic_cast<plumbing::DeltaObject*>(obj->get());
    ASSERT_NE(delta, nullptr);
    EXPECT_TRUE(plumbing::IsDelta(delta->Type()));
    EXPECT_EQ(delta->BaseHash(), v.Base);
    EXPECT_EQ(delta->ActualHash(), v.Id);
    EXPECT_EQ(delta->ActualSize(), delta->Size());
  }
  // Without a delta in the pack, the checks above would never have run.
  EXPECT_GT(deltas, 0);
}

// A delta whose data is damaged where its sizes are gives the typed zlib
// error, whether the pack is mapped or read.
TEST_F(StorageTest, StoredObjectInfoOfADamagedDeltaFails) {
  packfile::testing::MakeHistory(repo_);
  repo_.Git("git gc -q");
  std::filesystem::path idx;
  for (const auto& e : std::filesystem::directory_iterator(repo_.path() / ".git/objects/pack")) {
    if (e.path().extension() == ".idx") idx = e.path();
  }
  const auto verified = packfile::testing::VerifyPack(idx);
  // Any entry with a depth above 0 is a delta, and so has a base offset between its header and its
  // data.
  auto delta = std::find_if(verified.begin(), verified.end(), [](const auto& v) { return v.Depth > 0; });
  ASSERT_NE(delta, verified.end());
  auto pack = idx;
  pack.replace_extension(".pack");
  std::string bytes = testutil::ReadFileOrDie(pack);
  // Past the entry's header and its base's offset: the first byte of zlib's header.
  auto p = static_cast<size_t>(delta->Offset);
  while (static_cast<uint8_t>(bytes[p]) & 0x80) ++p;
  // Both numbers end at the first byte without the 0x80 bit. For an entry at 100 with two header
  // and two offset bytes, the first loop stops at 101 and this one starts at 102 and stops at 103,
  // so the zlib data begins at p + 1 = 104.
  for (++p; static_cast<uint8_t>(bytes[p]) & 0x80;) ++p;
  // zlib requires its first two bytes, read as one big-endian number, to be a multiple of 31.
  // Flipping 0x40 in the first byte shifts that number by 64 * 256 = 16384, which is 16 more than
  // a multiple of 31, so the check fails whatever the second byte is.
  bytes[p + 1] ^= 0x40;
  testutil::WriteFileOrDie(pack, bytes);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "mapped" : "read");
    // A new storage for each pass, so that nothing kept from the first can answer the second.
    auto s = Open(repo_);
    const auto hold = held ? s->HoldReads() : nullptr;
    plumbing::storer::StoredObjectInfo info;
    base::Error err = s->ReadStoredObjectInfo(delta->Id, info);
    EXPECT_TRUE(base::Is(err, base::ErrZlibCorrupt)) << err.Message();
  }
}

TEST_F(StorageTest, WritesObjectsAndPacksThatGitChecks) {
  testutil::TempRepo source;
  packfile::testing::MakeHistory(source);
  const auto pack = packfile::testing::PackAll(source, "");
  auto listed = GitObjects(source);

  testutil::TempRepo target(true);
  auto s = Open(target, true);
  // The folders must exist before anything is written; Init fills in those that git init did not
  // make.
  ASSERT_FALSE(s->Init());
  // Indexes are loaded before the pack arrives; its objects are found at once.
  EXPECT_TRUE(base::Is(s->HasEncodedObject(listed.begin()->first), plumbing::ErrObjectNotFound));
  auto w = s->PackfileWriter();
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE(base::WriteString(**w, testutil::ReadFileOrDie(pack)));
  ASSERT_FALSE((*w)->Close());
  ExpectFindsEverything(*s, listed);

  // A loose blob and a tree and commit over it.
  auto blob = std::make_shared<plumbing::MemoryObject>();
  blob->SetType(ObjectType::Blob);
  ASSERT_TRUE(blob->Write(base::AsBytes(std::string_view("new file\n"))).has_value());
  auto blob_id = s->SetEncodedObject(blob);
  ASSERT_TRUE(blob_id.has_value()) << blob_id.error().Message();
  std::string tree = "100644 new.txt";
  tree.push_back('\0');
  // A tree entry holds the id as raw bytes after the name's zero byte, not as hex text.
  tree.append(reinterpret_cast<const char*>(blob_id->Bytes().data()), Hash::kSize);
  auto tree_obj = std::make_shared<plumbing::MemoryObject>();
  tree_obj->SetType(ObjectType::Tree);
  ASSERT_TRUE(tree_obj->Write(base::AsBytes(tree)).has_value());
  auto tree_id = s->SetEncodedObject(tree_obj);
  ASSERT_TRUE(tree_id.has_value());
  auto commit = std::make_shared<plumbing::MemoryObject>();
  commit->SetType(ObjectType::Commit);
  // The parent came in with the pack, so the new commit joins loose objects to packed ones and git
  // can walk the whole history from it.
  const std::string head = Trimmed(source.Git("git rev-parse HEAD"));
  const std::string text = "tree " + tree_id->String() + "\nparent " + head +
                           "\nauthor A <a@example.com> 1700000000 +0000\ncommitter A <a@example.com> 1700000000 "
                           "+0000\n\nnew\n";
  ASSERT_TRUE(commit->Write(base::AsBytes(text)).has_value());
  auto commit_id = s->SetEncodedObject(commit);
  ASSERT_TRUE(commit_id.has_value());
  auto delta = std::make_shared<plumbing::MemoryObject>();
  delta->SetType(ObjectType::OFSDelta);
  // A delta means nothing without its base, so it is refused as a loose object.
  EXPECT_TRUE(base::Is(s->SetEncodedObject(delta).error(), plumbing::ErrInvalidType));

  ASSERT_FALSE(s->SetReference(plumbing::NewHashReference(plumbing::ReferenceName("refs/heads/main"), *commit_id)));
  ASSERT_FALSE(s->SetReference(plumbing::NewHashReference(plumbing::ReferenceName("refs/tags/v1"),
                                                          NewHash(Trimmed(source.Git("git rev-parse v1"))))));
  // Packs the references first, so the git commands below also read the packed-refs file written
  // here.
  ASSERT_FALSE(s->PackRefs());
  target.Git("git fsck --full --strict --no-progress");
  // Only the pack's bytes were given to the writer, so the index that git verifies here is the
  // storage's own work.
  testutil::MustRun("git verify-pack -v " + target.path().string() + "/objects/pack/*.idx > /dev/null");
  EXPECT_EQ(target.Git("git cat-file -p main:new.txt"), "new file\n");
  EXPECT_EQ(Trimmed(target.Git("git for-each-ref --format='%(refname)'")), "refs/heads/main\nrefs/tags/v1");
  EXPECT_EQ(*s->LooseObjectTime(*blob_id) > std::chrono::system_clock::time_point(), true);
  // Left until after fsck, since the commit's tree still refers to this blob.
  ASSERT_FALSE(s->DeleteLooseObject(*blob_id));
  // Asked of the storage that wrote the blob, so a copy remembered in memory would show up here.
  EXPECT_TRUE(base::Is(s->EncodedObject(ObjectType::Blob, *blob_id).error(), plumbing::ErrObjectNotFound));
}

TEST_F(StorageTest, DeletesOldPacksByTime) {
  packfile::testing::MakeHistory(repo_);
  repo_.Git("git gc -q");
  auto s = Open(repo_);
  auto packs = s->ObjectPacks();
  ASSERT_EQ(packs->size(), 1u);
  const Hash pack = packs->front();
  auto mtime = std::filesystem::last_write_time(repo_.path() / ".git/objects/pack" / ("pack-" + pack.String() + ".pack"));
  // File times run on another clock than the one the call takes, so the time is converted and cast
  // to the system clock's precision.
  const auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(mtime));
  // A limit equal to the pack's own time keeps the pack and is still a success: only packs older
  // than the limit go.
  ASSERT_FALSE(s->DeleteOldObjectPackAndIndex(pack, at));
  EXPECT_EQ(s->ObjectPacks()->size(), 1u);
  // The default time point stands for no limit, so the pack goes whatever its age.
  ASSERT_FALSE(s->DeleteOldObjectPackAndIndex(pack, {}));
  EXPECT_TRUE(s->ObjectPacks()->empty());
  // Git may have put other files beside the pack, so a folder that is not empty passes as long as
  // the index is gone.
  EXPECT_TRUE(std::filesystem::is_empty(repo_.path() / ".git/objects/pack") ||
              !std::filesystem::exists(repo_.path() / ".git/objects/pack" / ("pack-" + pack.String() + ".idx")));
}

TEST_F(StorageTest, FindsObjectsThroughAlternates) {
  packfile::testing::MakeHistory(repo_);
  // The commit after gc stays loose, so the alternate has to serve both packed and loose objects.
  repo_.Git("git gc -q && echo more > m.txt && git add m.txt && git commit -qm more");
  testutil::TempDir clones;
  testutil::MustRun("git clone -q --shared " + repo_.path().string() + " " + (clones / "shared").string());
  const auto shared_git = clones / "shared/.git";
  // The clone must hold no pack of its own, or the reads below could succeed without the
  // alternate.
  ASSERT_TRUE(std::filesystem::is_empty(shared_git / "objects/pack"));
  auto listed = GitObjects(repo_);

  // As git clone wrote it (an absolute line), and relative to the objects folder.
  for (const std::string& line :
       {testutil::ReadFileOrDie(shared_git / "objects/info/alternates"),
        std::filesystem::relative(repo_.path() / ".git/objects", shared_git / "objects").string() + "\n"}) {
    SCOPED_TRACE(line);
    // The comment and the blank line in front must be skipped, not taken for folders.
    testutil::WriteFileOrDie(shared_git / "objects/info/alternates", "# comment\n\n" + line);
    // Opened anew for each form of the line, because a storage builds its list of alternates once
    // and keeps it.
    auto s = NewStorage(utils::fs::Filesystem(shared_git));
    ExpectFindsEverything(*s, listed);
    // Only reads look through alternates.
    EXPECT_TRUE(base::Is(s->HasEncodedObject(listed.begin()->first), plumbing::ErrObjectNotFound));
  }
}

TEST_F(StorageTest, AlternateChainsAreBoundedAndCyclesEnd) {
  // r0 -> r1 -> ... -> r6; an object only in r6 and one only in r3.
  testutil::TempDir tmp;
  std::vector<std::filesystem::path> objects;
  for (int i = 0; i <= 6; ++i) {
    auto dir = tmp / ("r" + std::to_string(i));
    testutil::MustRun("git init -q --bare " + dir.string());
    objects.push_back(dir / "objects");
  }
  for (int i = 0; i < 6; ++i) testutil::WriteFileOrDie(objects[i] / "info/alternates", objects[i + 1].string() + "\n");
  // r6 points back at r0: a cycle.
  testutil::WriteFileOrDie(objects[6] / "info/alternates", objects[0].string() + "\n");
  auto write_blob = [&](int repo, std::string_view text) {
    return NewHash(testutil::MustRun("printf '" + std::string(text) + "' | git --git-dir=" +
                                     objects[repo].parent_path().string() + " hash-object -w --stdin"));
  };
  // near and far go into r3 and r6 alone; missing is an id that no repository holds.
  const Hash near = write_blob(3, "near"), far = write_blob(6, "far"), missing = NewHash("ab");
  auto s = NewStorage(utils::fs::Filesystem(tmp / "r0"));
  // From r0, r3 is three steps along the chain, within the bound.
  EXPECT_TRUE(s->EncodedObject(ObjectType::Blob, near).has_value());
  // From r0, r6 is six steps away, which is past the bound, so the blob counts as not found
  // although it exists.
  EXPECT_TRUE(base::Is(s->EncodedObject(ObjectType::Blob, far).error(), plumbing::ErrObjectNotFound));
  // No repository has it, so the search has to end by itself.
  EXPECT_TRUE(base::Is(s->EncodedObject(ObjectType::Blob, missing).error(), plumbing::ErrObjectNotFound));
  auto from_five = NewStorage(utils::fs::Filesystem(tmp / "r5"));
  // The same blob that r0 could not reach is one step from r5.
  EXPECT_TRUE(from_five->EncodedObject(ObjectType::Blob, far).has_value());
  // The way is r6, r0, r1, r2, r3: five steps, the longest that this test shows to work.
  EXPECT_TRUE(from_five->EncodedObject(ObjectType::Blob, near).has_value());  // through the cycle
}

TEST_F(StorageTest, ConfigRoundTripsWithGit) {
  auto s = Open(repo_);
  // The user name is set to see that what git wrote survives being read, changed and written back.
  repo_.Git("git config user.name 'Some One' && git config remote.origin.url https://example.com/r.git");
  auto cfg = s->Config();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->Remotes.contains("origin"));
  EXPECT_EQ(cfg->Remotes["origin"].URLs, std::vector<std::string>{"https://example.com/r.git"});
  // No fetch refspec is given; the one that git lists below was filled in on the way to disk.
  config::RemoteConfig varnel;
  varnel.Name = "varnel";
  varnel.URLs = {"https://example.com/other.git"};
  cfg->Remotes["varnel"] = varnel;
  ASSERT_FALSE(s->SetConfig(*cfg));
  const std::string listing = repo_.Git("git config --list --local");
  EXPECT_NE(listing.find("user.name=Some One"), std::string::npos) << listing;
  EXPECT_NE(listing.find("remote.varnel.url=https://example.com/other.git"), std::string::npos) << listing;
  EXPECT_NE(listing.find("remote.varnel.fetch=+refs/heads/*:refs/remotes/varnel/*"), std::string::npos) << listing;

  // Refused before the file is touched; a held lock names itself.
  const std::string before = testutil::ReadFileOrDie(repo_.path() / ".git/config");
  // A remote with a name but no URL, which validation refuses.
  config::RemoteConfig bad;
  bad.Name = "bad";
  cfg->Remotes["bad"] = bad;
  EXPECT_TRUE(base::Is(s->SetConfig(*cfg), config::ErrRemoteConfigEmptyURL));
  // Removed again, so that the next failure can only come from the lock.
  cfg->Remotes.erase("bad");
  // An existing config.lock is how git marks that another writer holds the file.
  testutil::WriteFileOrDie(repo_.path() / ".git/config.lock", "");
  base::Error err = s->SetConfig(*cfg);
  EXPECT_TRUE(base::Is(err, dotgit::ErrLocked)) << err.Message();
  EXPECT_NE(err.Message().find("config.lock"), std::string::npos);
  // Neither the refused configuration nor the held lock may have changed a byte.
  EXPECT_EQ(testutil::ReadFileOrDie(repo_.path() / ".git/config"), before);

  // A folder with nothing in it: reading gives the defaults, and writing them creates the file.
  testutil::TempDir empty;
  auto none = NewStorage(utils::fs::Filesystem(empty.path()));
  auto def = none->Config();
  ASSERT_TRUE(def.has_value());
  EXPECT_TRUE(def->Remotes.empty());
  EXPECT_EQ(def->Pack.Window, 10u);
  ASSERT_FALSE(none->SetConfig(*def));
  EXPECT_TRUE(std::filesystem::exists(empty / "config"));
}

TEST_F(StorageTest, IndexOfGitVersionsAndWritesVersionTwo) {
  // add -N records n as intent-to-add, a flag that only versions 3 and up can store. Without such
  // an entry, git would write version 2 even when asked for 3.
  repo_.Git("mkdir -p d && echo a > d/a && echo b > b && git add . && echo n > n && git add -N n");
  auto s = Open(repo_);
  for (const std::string version : {"3", "4"}) {
    SCOPED_TRACE(version);
    repo_.Git("git update-index --index-version " + version);
    auto idx = s->Index();
    ASSERT_TRUE(idx.has_value()) << idx.error().Message();
    EXPECT_EQ(idx->Version, static_cast<uint32_t>(std::stoi(version)));
    std::vector<std::string> names;
    for (const auto& e : idx->Entries) names.push_back(e->Name);
    // Entries come sorted by path, not in the order they were added.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "d/a", "n"}));
    EXPECT_TRUE((*idx->Entry("n"))->IntentToAdd);
    const std::string before = testutil::ReadFileOrDie(repo_.path() / ".git/index");
    // The index still carries the version it was read with, and the encoder refuses anything but
    // 2. The file must then be the same as before.
    EXPECT_TRUE(base::Is(s->SetIndex(*idx), plumbing::format::index::ErrUnsupportedVersion));
    EXPECT_EQ(testutil::ReadFileOrDie(repo_.path() / ".git/index"), before);
  }
  // n has to go first, since its flag does not fit in version 2.
  repo_.Git("git reset -q n && git update-index --index-version 2");
  const std::string staged = repo_.Git("git ls-files --stage");
  auto idx = s->Index();
  ASSERT_TRUE(idx.has_value());
  ASSERT_FALSE(s->SetIndex(*idx));
  EXPECT_EQ(repo_.Git("git ls-files --stage"), staged);
  repo_.Git("git status --porcelain >/dev/null");

  testutil::TempDir empty;
  auto none = NewStorage(utils::fs::Filesystem(empty.path()));
  // A missing index comes back as an empty one of version 2, the version that SetIndex accepts.
  EXPECT_EQ(none->Index()->Version, 2u);
  EXPECT_TRUE(none->Index()->Entries.empty());
}

TEST_F(StorageTest, ShallowListAsGitWritesIt) {
  packfile::testing::MakeHistory(repo_);
  testutil::TempDir tmp;
  testutil::MustRun("git clone -q --depth 2 file://" + repo_.path().string() + " " + (tmp / "c").string());
  auto s = NewStorage(utils::fs::Filesystem(tmp / "c/.git"));
  auto shallow = s->Shallow();
  ASSERT_TRUE(shallow.has_value());
  std::string text;
  for (const Hash& h : *shallow) text += h.String() + "\n";
  // Joining the hashes with newlines must give git's file back byte for byte, order included.
  EXPECT_EQ(text, testutil::ReadFileOrDie(tmp / "c/.git/shallow"));
  ASSERT_EQ(shallow->size(), 1u);

  const Hash one = NewHash(Trimmed(repo_.Git("git rev-parse HEAD~3")));
  const Hash two = NewHash(Trimmed(repo_.Git("git rev-parse HEAD~4")));
  // The newer commit is given last, to show that the list is stored as given and not sorted.
  ASSERT_FALSE(s->SetShallow({two, one}));
  EXPECT_EQ(*s->Shallow(), (std::vector<Hash>{two, one}));
  EXPECT_EQ(testutil::ReadFileOrDie(tmp / "c/.git/shallow"), two.String() + "\n" + one.String() + "\n");
  ASSERT_FALSE(s->SetShallow({}));
  // The file stays, with nothing in it.
  EXPECT_EQ(testutil::ReadFileOrDie(tmp / "c/.git/shallow"), "");
  EXPECT_TRUE(s->Shallow()->empty());

  // The blank line in the middle becomes the zero hash, and the last line counts although no
  // newline ends it.
  testutil::WriteFileOrDie(tmp / "c/.git/shallow", one.String() + "\n\n" + two.String());
  EXPECT_EQ(*s->Shallow(), (std::vector<Hash>{one, plumbing::ZeroHash, two}));
}

TEST_F(StorageTest, ModulesAreStoragesOfTheirOwn) {
  auto s = Open(repo_);
  // modules/lib does not exist yet; opening it succeeds all the same, and HEAD is simply not
  // found.
  auto m = s->Module("lib");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_TRUE(base::Is((*m)->Reference(plumbing::HEAD).error(), plumbing::ErrReferenceNotFound));
  // Module returns the general interface, which has no Init, so the test casts to the concrete
  // storage; a wrong type would throw.
  ASSERT_FALSE(dynamic_cast<Storage&>(**m).Init());
  for (std::string_view d : {"objects/info", "objects/pack", "refs/heads", "refs/tags"}) {
    EXPECT_TRUE(std::filesystem::is_directory(repo_.path() / ".git/modules/lib" / d)) << d;
  }
  // A name that climbs out of the modules folder is refused before a storage is made.
  EXPECT_TRUE(base::Is(s->Module("../../x").error(), dotgit::ErrInvalidModuleName));
}

TEST_F(StorageTest, KeptAndLimitedPackDescriptors) {
  // Three packs, one object only in each.
  std::vector<Hash> blobs;
  for (int i = 0; i < 3; ++i) {
    // Writes one blob, packs it alone and prunes the loose copy, so that reading it has to open
    // its pack. The pack's name is discarded, which leaves the id as the only output.
    blobs.push_back(NewHash(repo_.Git("sh -c 'id=$(echo " + std::to_string(i) +
                                      " | git hash-object -w --stdin) && echo $id | git pack-objects -q "
                                      ".git/objects/pack/pack >/dev/null && git prune-packed && echo $id'")));
  }
  // The count includes the iterator's own descriptor, but it does so each time and cancels out in
  // the difference.
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  for (Options options : {Options{.KeepDescriptors = true}, Options{.MaxOpenDescriptors = 2}, Options{}}) {
    Storage s(utils::fs::Filesystem(repo_.path() / ".git"), plumbing::cache::NewObjectLRUDefault(), options);
    ASSERT_EQ(s.ObjectPacks()->size(), 3u);
    const auto before = open_fds();
    for (const Hash& b : blobs) ASSERT_TRUE(s.EncodedObject(ObjectType::Blob, b).has_value());
    const auto held = open_fds() - before;
    // Three packs are read, so 3 stay open with KeepDescriptors, 2 with a limit of 2, and 0 by
    // default, where MaxOpenDescriptors is itself 0.
    EXPECT_EQ(held, options.KeepDescriptors ? 3 : options.MaxOpenDescriptors);
    ASSERT_FALSE(s.Close());
    // Close must give back every descriptor that was still held.
    EXPECT_EQ(open_fds(), before);
  }
}

}  // namespace
}  // namespace gitengine::storage::filesystem
