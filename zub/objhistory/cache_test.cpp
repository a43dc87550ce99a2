// The cache levels: what each keeps, what the combined cache refuses, and
// the files of the local level.
#include "zub/objhistory/cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/uuid.h"
#include "testutil/testutil.h"
#include "zub/objhistory/serialize.h"

namespace zub::objhistory {
namespace {

namespace fs = std::filesystem;

// Forty hexadecimal digits, the only form of SHA that LocalCache::Path lets into a file name.
const std::string kSHA = "0123456789abcdef0123456789abcdef01234567";

// Equal arguments give equal content, the time fixed at 5 seconds, so a sample built anew can be
// serialized and compared with the bytes of a file written from another. The project is free: the
// memory level takes a name such as "P", the local level needs a UUID.
HistoryPtr Sample(std::string project, bool complete) {
  auto h = std::make_shared<History>();
  h->ProjectID = std::move(project);
  h->SHA = kSHA;
  h->Complete = complete;
  auto record = std::make_shared<const Object>(
      Object{"F", "F", "file", kSHA, {std::chrono::system_clock::time_point(std::chrono::seconds(5)), 0}, ""});
  h->Objects.emplace(record->Ref(), record);
  return h;
}

TEST(Cache, CombinedRefusesIncompleteAndKeepsFiles) {
  testutil::TempDir dir;
  const std::string project = base::NewUUID();
  CachePtr cache = *NewCache({Local(dir.path().string())});
  // WriteLevels tests Complete before it calls either level, so not even the project folder is
  // made: MkdirAll runs only in the local level's WriteBytes.
  EXPECT_EQ(cache->Write(Sample(project, false)), ErrIncompleteHistory);
  const fs::path file = dir.path() / project / "object-history-v1" / kSHA;
  EXPECT_FALSE(fs::exists(dir.path() / project)) << "nothing stored";
  EXPECT_EQ(*cache->Read(project, kSHA), nullptr);

  ASSERT_FALSE(cache->Write(Sample(project, true)));
  EXPECT_EQ(testutil::ReadFileOrDie(file), *Serialize(*Sample(project, true)));
  size_t entries = 0;
  // The iterator does not descend, so it counts what stands directly in the history folder. A
  // temporary left after the rename would make the count 2.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary left beside the file";

  // Read back: not complete, so the combined cache will not write it again.
  CachePtr fresh = *NewCache({Local(dir.path().string())});
  // Neither cache has a memory level, as MemoryCache is false by default, so this history is
  // parsed from the file.
  HistoryPtr read = *fresh->Read(project, kSHA);
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->Complete);
  EXPECT_EQ(read->Objects.size(), 1u);
  EXPECT_EQ(fresh->Write(read), ErrIncompleteHistory);

  // The memory level alone and the local level alone take any history.
  EXPECT_FALSE(NewMemoryCache()->Write(Sample(project, false)));
  // The check for completeness belongs to the combined cache. The levels themselves store whatever
  // they are given.
  CacheConfig config;
  config.CachePath = (dir / "local").string();
  EXPECT_FALSE(NewLocalCache(config)->Write(Sample(project, false)));
  EXPECT_TRUE(fs::exists(dir / "local" / project / "object-history-v1" / kSHA));

  // Without a folder and without memory nothing is ever held.
  CachePtr none = *NewCache();
  // Both levels are no-op caches here, yet the write still goes through the completeness check and
  // the serializing, so the sample has to be complete.
  EXPECT_FALSE(none->Write(Sample(project, true)));
  EXPECT_EQ(*none->Read(project, kSHA), nullptr);
}

TEST(Cache, MemoryLevel) {
  CachePtr memory = NewMemoryCache();
  HistoryPtr h = Sample("P", false);
  ASSERT_FALSE(memory->Write(h));
  EXPECT_EQ(*memory->Read("P", kSHA), h) << "the history itself, not a copy";
  // Filed under the key of the text's first line, whatever the arguments say.
  ASSERT_FALSE(memory->WriteBytes("other", "other", "p:Q,s:" + kSHA + "\n"));
  // MemoryCache::WriteBytes ignores its first two arguments and files the history by the Ref of
  // what it parsed, here project "Q".
  EXPECT_EQ(*memory->Read("other", "other"), nullptr);
  EXPECT_NE(*memory->Read("Q", kSHA), nullptr);
  EXPECT_TRUE(base::Is(memory->WriteBytes("Q", kSHA, "no line"), ErrInvalidInputData));

  // CachePath stays empty, so the local level is a no-op and only memory can answer the read
  // below. That is also why the project "P", which is no UUID, passes.
  auto with_memory = *NewCache({[](CacheConfig& c) { c.MemoryCache = true; }});
  HistoryPtr complete = Sample("P", true);
  ASSERT_FALSE(with_memory->Write(complete));
  EXPECT_EQ(*with_memory->Read("P", kSHA), complete);
}

TEST(Cache, LocalFilesAndTheirKeys) {
  testutil::TempDir dir;
  const std::string project = base::NewUUID();
  CacheConfig config;
  config.CachePath = dir.path().string();
  CachePtr local = NewLocalCache(config);

  // The blank check comes before the key is checked or a folder made, so an empty text fails with
  // this message whatever the key.
  EXPECT_EQ(local->WriteBytes(project, kSHA, "").Message(), "bytes for history is blank: " + project + "," + kSHA);
  testutil::WriteFileOrDie(dir.path() / project / "object-history-v1" / kSHA, "");
  // Only a missing file (ENOENT from stat) counts as no history. An empty one is an error, so
  // damage is not taken for a cache miss.
  EXPECT_EQ(local->Read(project, kSHA).error().Message(),
            "cached bytes for history is blank: " + project + "," + kSHA);
  testutil::WriteFileOrDie(dir.path() / project / "object-history-v1" / kSHA, "garbage");
  // This text is not empty, so it passes the blank check in Bytes and fails in Deserialize, whose
  // error Read hands on.
  EXPECT_TRUE(base::Is(local->Read(project, kSHA).error(), ErrInvalidInputData));
  EXPECT_TRUE(fs::exists(dir.path() / project / "object-history-v1" / kSHA)) << "a bad file is not removed";

  // The key is well formed, so it passes Path, and the missing file then gives null with success.
  EXPECT_EQ(*local->Read(project, "fedcba9876543210fedcba9876543210fedcba98"), nullptr) << "no file: none";
}

::testing::AssertionResult RefusedAsInvalidKey(const base::Error& err) {
  // An Error converts to true when it holds a failure, so a false one here means that the key was
  // accepted.
  if (!err) return ::testing::AssertionFailure() << "accepted, not refused with ErrInvalidCacheKey";
  if (!base::Is(err, ErrInvalidCacheKey)) {
    return ::testing::AssertionFailure() << "refused with " << err.Message() << ", not with ErrInvalidCacheKey";
  }
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult RefusedAsInvalidKey(const base::Result<HistoryPtr>& read) {
  // Tells a history from a null result in the message, since reading a planted file and merely
  // finding none are different ways to miss the refusal.
  if (read) {
    return ::testing::AssertionFailure() << "read (" << (*read ? "a history" : "none")
                                         << "), not refused with ErrInvalidCacheKey";
  }
  return RefusedAsInvalidKey(read.error());
}

// Only a UUID and a 40-digit SHA name a file: any other key is refused by
// both levels that reach the folder, before a path is made of it, and
// nothing inside or beside the cache's folder is made or read.
TEST(Cache, UnsafeKeysAreRefusedWithoutTouchingTheFolder) {
  testutil::TempDir dir;
  // The cache folder lies one level below the temporary folder, so that a path which climbs out of
  // it with ".." still lands where the listing sees it.
  const fs::path folder = dir / "cache";
  const std::string project = base::NewUUID();
  // A file each key would name if it were taken as a path.
  for (const char* planted : {"x/object-history-v1/", "cache/x/object-history-v1/"}) {
    // From dir/cache, the project "../x" would name the first file and "x" the second. A key let
    // through would therefore read a real history instead of null.
    testutil::WriteFileOrDie(dir / planted / kSHA, *Serialize(*Sample("x", true)));
  }
  // Sorted, because find gives names in no fixed order and the two listings are compared as whole
  // strings.
  const auto listing = [&] { return testutil::MustRun("find . | sort", dir.path()); };
  const std::string before = listing();
  CacheConfig config;
  config.CachePath = folder.string();
  // In the combined cache the memory level is a no-op that answers null, so the refusal has to
  // come up from the local level behind it.
  const CachePtr levels[] = {NewLocalCache(config), *NewCache({Local(folder.string())})};

  struct Case {
    const char* name;
    std::string project, sha;
  };
  // The first five cases fail IsUUID; the last four have a valid project and fail IsHexSHA. An
  // absolute project matters because the path operator "/" drops everything to the left of an
  // absolute operand. The last SHA is 39 digits and a slash: 40 characters, so it passes the
  // length test and is caught by the digit test.
  const Case kCases[] = {
      {"project up and out", "../x", kSHA},
      {"project as a name", "x", kSHA},
      {"project empty", "", kSHA},
      {"project absolute", (dir / "x").string(), kSHA},
      {"project with a trailing part", project + "/..", kSHA},
      {"sha up and out", project, "../../x/object-history-v1/" + kSHA},
      {"sha up into the folder", project, "../../etc/passwd"},
      {"sha as a name", project, "HEAD"},
      {"sha with a separator", project, kSHA.substr(0, 39) + "/"},
  };
  for (const CachePtr& cache : levels) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      // The text must not be empty, or the blank check would answer before the key is looked at.
      EXPECT_TRUE(RefusedAsInvalidKey(cache->WriteBytes(c.project, c.sha, *Serialize(*Sample(project, true)))));
      EXPECT_TRUE(RefusedAsInvalidKey(cache->Read(c.project, c.sha)));
      EXPECT_TRUE(RefusedAsInvalidKey(cache->ReadObject(c.project, c.sha, "f:F").error()));
      // Complete has to be true, or the combined cache would refuse with ErrIncompleteHistory
      // before the key reaches the local level.
      HistoryPtr history = Sample(c.project, true);
      history->SHA = c.sha;
      EXPECT_TRUE(RefusedAsInvalidKey(cache->Write(history)));
    }
  }
  EXPECT_EQ(listing(), before);
}


// With the error code given, a folder that does not exist yields an empty set instead of an
// exception.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// The records are F0, F1 and so on, filed under keys such as "f:F0". The number of records tells
// apart texts written for the same commit.
HistoryPtr SampleAt(const std::string& project, const std::string& sha, size_t records) {
  auto h = std::make_shared<History>();
  h->ProjectID = project;
  h->SHA = sha;
  h->Complete = true;
  for (size_t i = 0; i < records; ++i) {
    auto record = std::make_shared<const Object>(Object{"F" + std::to_string(i), "F" + std::to_string(i), "file", sha,
                                                        {std::chrono::system_clock::time_point(std::chrono::seconds(5)), 0},
                                                        ""});
    h->Objects.emplace(record->Ref(), record);
  }
  return h;
}

const std::string kSHA2 = "1123456789abcdef0123456789abcdef01234567";
const std::string kSHA3 = "2123456789abcdef0123456789abcdef01234567";

// Held writes are read back by their own cache alone until published, then
// stand under their names whole, the last text of a history written twice;
// a cache dropped while holding publishes nothing.
TEST(HeldWrites, AreTheirCachesAloneUntilPublished) {
  testutil::TempDir dir;
  const std::string project = base::NewUUID();
  const fs::path folder = dir.path() / project / "object-history-v1";
  CachePtr cache = *NewCache({Local(dir.path().string())});
  cache->HoldWrites();
  ASSERT_FALSE(cache->Write(SampleAt(project, kSHA, 1)));
  ASSERT_FALSE(cache->Write(SampleAt(project, kSHA2, 2)));
  // The three writes make temporaries ending in .0, .1 and .2. This one finds its target already
  // held at place 0, unlinks that temporary, empties its entry and points the target at place 2.
  ASSERT_FALSE(cache->Write(SampleAt(project, kSHA, 3)));
  // There is no memory level, so the answer comes from disk: Bytes finds the target in held_ and
  // reads the temporary in its place.
  EXPECT_EQ((*cache->Read(project, kSHA))->Objects.size(), 3u);
  EXPECT_EQ((*cache->Read(project, kSHA2))->Objects.size(), 2u);
  EXPECT_NE(*cache->ReadObject(project, kSHA, "f:F2"), nullptr) << "the last text held";
  // Another cache has its own, empty held_, so it looks under the final name, where no file stands
  // yet.
  EXPECT_EQ(*(*NewCache({Local(dir.path().string())}))->Read(project, kSHA), nullptr) << "not yet published";
  EXPECT_EQ(Names(folder), std::set<std::string>{".building"});

  // Publishing skips the emptied entry and renames the other two. Drop then removes the build
  // folder, and the rmdir of .building succeeds because nothing else is in it.
  ASSERT_FALSE(cache->PublishHeld());
  EXPECT_EQ(Names(folder), (std::set<std::string>{kSHA, kSHA2})) << "no build folder left";
  EXPECT_EQ(testutil::ReadFileOrDie(folder / kSHA), *Serialize(*SampleAt(project, kSHA, 3)));
  EXPECT_EQ(testutil::ReadFileOrDie(folder / kSHA2), *Serialize(*SampleAt(project, kSHA2, 2)));

  // No longer holding: a write stands at once.
  ASSERT_FALSE(cache->Write(SampleAt(project, kSHA3, 1)));
  EXPECT_TRUE(fs::exists(folder / kSHA3));

  CachePtr dropped = *NewCache({Local(dir.path().string())});
  dropped->HoldWrites();
  ASSERT_FALSE(dropped->Write(SampleAt(project, kSHA, 1)));
  // This is the last owner, so the LocalCache destructor runs Drop, which removes the held file.
  // The published text with 3 records must survive the unpublished one with 1.
  dropped.reset();
  EXPECT_EQ(Names(folder), (std::set<std::string>{kSHA, kSHA2, kSHA3}));
  EXPECT_EQ(testutil::ReadFileOrDie(folder / kSHA), *Serialize(*SampleAt(project, kSHA, 3)));
}

// A writer killed while holding (no flush, no rename, no clean-up) leaves no
// file that a reader takes for a history; the next holder removes its build
// folder once it has not been touched for a while, and never the folder of a
// writer still at work.
TEST(HeldWrites, OfAKilledWriterAreNeverReadAndAreSwept) {
  testutil::TempDir dir;
  const std::string project = base::NewUUID();
  const fs::path folder = dir.path() / project / "object-history-v1";
  // A separate process is needed because its end closes the descriptor that carries the flock,
  // which leaves a build folder with a free lock.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CachePtr cache = *NewCache({Local(dir.path().string())});
    cache->HoldWrites();
    // The outcome travels in the exit status, since an assertion failing in the child would not be
    // counted in the parent.
    const bool written = !cache->Write(SampleAt(project, kSHA, 2)) && !cache->Write(SampleAt(project, kSHA2, 1));
    // _exit runs no destructors, so neither Drop nor the clean-up of the temporary folder, which
    // the parent still needs, happens in the child.
    _exit(written ? 0 : 1);  // as if killed: nothing after this runs
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Names(folder), std::set<std::string>{".building"});
  CachePtr reader = *NewCache({Local(dir.path().string())});
  EXPECT_EQ(*reader->Read(project, kSHA), nullptr);
  EXPECT_EQ(*reader->Read(project, kSHA2), nullptr);
  const std::set<std::string> dead = Names(folder / ".building");
  // Both held writes share one folder, because BuildFolderOf keeps one build folder for each
  // history folder.
  ASSERT_EQ(dead.size(), 1u);

  CachePtr live = *NewCache({Local(dir.path().string())});
  live->HoldWrites();
  // The first held write of a cache sweeps before it makes its own folder. The dead writer's lock
  // is free, but its folder is younger than a minute, so it stays.
  ASSERT_FALSE(live->Write(SampleAt(project, kSHA3, 1)));
  EXPECT_EQ(Names(folder / ".building").size(), 2u) << "a folder untouched for seconds only stays";
  // Five minutes is past the one-minute limit, and both folders are aged, so only the lock now
  // tells the live writer from the dead one. A flock belongs to the open file description, so it
  // holds off the sweep even within one process.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const auto& e : fs::directory_iterator(folder / ".building")) fs::last_write_time(e.path(), long_ago);

  CachePtr next = *NewCache({Local(dir.path().string())});
  next->HoldWrites();
  ASSERT_FALSE(next->Write(SampleAt(project, kSHA, 1)));
  std::set<std::string> building = Names(folder / ".building");
  EXPECT_EQ(building.size(), 2u) << "the live writer's and the new one's";
  EXPECT_FALSE(building.contains(*dead.begin())) << "the dead writer's folder is swept";
  // The rmdir of .building fails here because the live writer's folder is still in it. The later
  // publish by the live writer removes it.
  ASSERT_FALSE(next->PublishHeld());
  ASSERT_FALSE(live->PublishHeld());
  // The dead writer's kSHA2 is absent: its text was swept without ever being renamed.
  EXPECT_EQ(Names(folder), (std::set<std::string>{kSHA, kSHA3}));
  EXPECT_EQ((*reader->Read(project, kSHA3))->Objects.size(), 1u);
}

// What WriteAndReadBack gives is what a Read right after gives, for every
// choice of levels; an incomplete history is refused and not written.
TEST(Cache, WriteAndReadBackIsTheReadThatFollows) {
  struct Levels {
    std::string_view name;
    bool memory, local;
  };
  for (const Levels& levels : {Levels{"none", false, false}, Levels{"memory", true, false},
                               Levels{"local", false, true}, Levels{"both", true, true}}) {
    SCOPED_TRACE(levels.name);
    testutil::TempDir dir;
    // An empty path given to Local is the same as no local level, so one call of NewCache covers
    // all four choices.
    const std::string folder = levels.local ? dir.path().string() : std::string();
    auto cache = *NewCache({Local(folder), [&](CacheConfig& c) { c.MemoryCache = levels.memory; }});
    const std::string project = base::NewUUID();

    base::Result<HistoryPtr> back = nullptr;
    // The refusal comes from WriteLevels, before the result is assigned, so nothing is put into
    // back.
    EXPECT_TRUE(base::Is(cache->WriteAndReadBack(Sample(project, false), back), ErrIncompleteHistory));
    EXPECT_EQ(*(*NewCache({Local(folder)}))->Read(project, kSHA), nullptr);

    ASSERT_FALSE(cache->WriteAndReadBack(Sample(project, true), back));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    auto read = cache->Read(project, kSHA);
    ASSERT_TRUE(read.has_value());
    if (!levels.memory && !levels.local) {
      EXPECT_EQ(*back, nullptr);
      EXPECT_EQ(*read, nullptr);
      continue;
    }
    if (levels.memory) {
      // The pointers are compared: the memory level keeps the very history that WriteAndReadBack
      // hands back.
      EXPECT_EQ(*back, *read) << "the memory level's own";
      continue;
    }
    ASSERT_NE(*back, nullptr);
    // The history written was complete, but one read from a file is not, and the answer made
    // without reading must show the same.
    EXPECT_FALSE((*back)->Complete);
    ASSERT_EQ((*back)->Objects.size(), (*read)->Objects.size());
    // The sample has a single record, so the first one on either side is the same record. Fields
    // are compared because the two are separate objects.
    const Object& a = *(*back)->Objects.begin()->second;
    const Object& b = *(*read)->Objects.begin()->second;
    EXPECT_EQ(std::tie(a.FileID, a.ID, a.ObjectType, a.SHA, a.NextSHAGuess),
              std::tie(b.FileID, b.ID, b.ObjectType, b.SHA, b.NextSHAGuess));
    EXPECT_EQ(a.Time.When, b.Time.When);
    EXPECT_EQ(a.Time.OffsetMinutes, b.Time.OffsetMinutes);
  }
}

// One record read from a level is the record of the history that Read gives
// there, or none, and a file that Read fails fails it the same; with its
// memory level the combined cache keeps the history the record came from.
TEST(Cache, ReadObjectIsTheRecordOfTheHistoryRead) {
  testutil::TempDir dir;
  const std::string project = base::NewUUID();
  const fs::path file = dir.path() / project / "object-history-v1" / kSHA;
  HistoryPtr h = SampleAt(project, kSHA, 3);
  CacheConfig config;
  config.CachePath = dir.path().string();
  ASSERT_FALSE(NewLocalCache(config)->Write(h));
  CachePtr memory = NewMemoryCache();
  ASSERT_FALSE(memory->Write(h));
  const auto with_memory = [](CacheConfig& c) { c.MemoryCache = true; };
  struct Level {
    std::string_view name;
    // Gives a new cache with empty memory at each call, except for "memory", which must return the
    // one cache filled above.
    std::function<CachePtr()> make;
  };
  const Level kLevels[] = {
      {"local", [&] { return NewLocalCache(config); }},
      {"combined", [&] { return *NewCache({Local(dir.path().string())}); }},
      {"combined with memory", [&] { return *NewCache({Local(dir.path().string()), with_memory}); }},
      {"memory", [&] { return memory; }},
      {"none", [] { return NewNoopCache(); }},
  };
  // Three keys that match no record come first: an unknown file, an empty key, and F1 under a
  // longer key that its record is not filed by. The keys of the real records follow.
  std::vector<std::string> keys = {"f:F9", "", "f:F1,ot:layer,o:F1"};
  for (const auto& [key, record] : h->Objects) keys.push_back(key);
  for (const Level& level : kLevels) {
    SCOPED_TRACE(level.name);
    CachePtr cache = level.make();
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      // Read through a cache of its own, so that the one under test gets its first record from
      // disk and not from a history this read left in memory.
      HistoryPtr history = *level.make()->Read(project, kSHA);
      ObjectPtr want;
      if (history && history->Objects.contains(key)) want = history->Objects.at(key);
      auto got = cache->ReadObject(project, kSHA, key);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_EQ(*got == nullptr, want == nullptr);
      if (!want) continue;
      EXPECT_EQ(std::tie((*got)->FileID, (*got)->ID, (*got)->ObjectType, (*got)->SHA, (*got)->NextSHAGuess),
                std::tie(want->FileID, want->ID, want->ObjectType, want->SHA, want->NextSHAGuess));
      EXPECT_EQ((*got)->Time.When, want->Time.When);
    }
    EXPECT_EQ(*cache->ReadObject(project, kSHA2, "f:F0"), nullptr) << "no history there";
  }

  CachePtr kept = *NewCache({Local(dir.path().string()), with_memory});
  // With a memory level, ReadObject goes through Read, which stores the whole history in memory.
  // That copy answers later, whatever becomes of the file.
  ASSERT_NE(*kept->ReadObject(project, kSHA, "f:F0"), nullptr);
  // The empty file is stopped by the blank check in Bytes. The other two reach the parsers, where
  // DeserializeObject must fail with the same message as Deserialize although it seeks one record
  // only.
  for (std::string_view damaged : {std::string_view(""), std::string_view("garbage"),
                                   std::string_view("p:P,s:S\nS,1;\nF0,8;\npage,G,x,13;")}) {
    SCOPED_TRACE(damaged);
    testutil::WriteFileOrDie(file, std::string(damaged));
    // Just the levels that read the file. A new cache for each call keeps the combined one with
    // memory from answering out of an earlier read.
    for (const Level& level : {kLevels[0], kLevels[1], kLevels[2]}) {
      SCOPED_TRACE(level.name);
      auto read = level.make()->Read(project, kSHA);
      auto got = level.make()->ReadObject(project, kSHA, "f:F0");
      ASSERT_FALSE(read.has_value());
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), read.error().Message());
    }
    EXPECT_NE(*kept->ReadObject(project, kSHA, "f:F0"), nullptr) << "kept in memory";
  }
}

}  // namespace
}  // namespace zub::objhistory
