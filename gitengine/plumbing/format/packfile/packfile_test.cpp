/*
 * Checks random access to pack files against what git itself says of the same packs. Git packs
 * small generated repositories, and each object is then read by id, by offset and by iteration and
 * compared with the output of verify-pack and cat-file. Further tests cover the size at which
 * content stays on disk, delta chains read in different orders with shared or private caches of
 * bases, and a hand-built pack whose delta chains never reach a root. Open prepares the pack and
 * index that the tests on real repositories start from, while the cycle test writes its own bytes.
 */
#include "gitengine/plumbing/format/packfile/packfile.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/text.h"
#include "base/zlib.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/idxfile/decoder.h"
#include "gitengine/plumbing/format/idxfile/writer.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/format/packfile/internal/pack_fixture.h"
#include "testutil/testutil.h"
#include "gitengine/plumbing/memory_object.h"

namespace gitengine::plumbing::format::packfile {
namespace {

struct Catted {
  std::string Type, Content;
};

// `git cat-file --batch` for every object of the index.
std::map<Hash, Catted> CatFileBatch(const testutil::TempRepo& repo, const std::vector<testing::VerifiedObject>& objs) {
  // The ids go through a file in the repository, one per line, because the batch command reads
  // them from its standard input; the shell is there for the redirection.
  std::string ids;
  for (const auto& o : objs) ids += o.Id.String() + "\n";
  testutil::WriteFileOrDie(repo.path() / "ids", ids);
  const std::string out = repo.Git("sh -c 'git cat-file --batch < ids'");
  std::map<Hash, Catted> result;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    // Each record is a line "id type size", then exactly size bytes of content, then a newline.
    // Content may hold newlines itself, so only the size tells where it ends.
    std::istringstream head(out.substr(pos, eol - pos));
    std::string id;
    Catted c;
    size_t size = 0;
    head >> id >> c.Type >> size;
    c.Content = out.substr(eol + 1, size);
    result[NewHash(id)] = c;
    // With the header's newline at 50 and a size of 10, the content takes 51 to 60, its closing
    // newline is 61 and the next record starts at 62.
    pos = eol + 1 + size + 1;
  }
  return result;
}

// Goes through Reader even when the object is in memory, so the same check also covers large
// objects, which reopen the pack here.
std::string ReadContent(EncodedObject& obj) {
  auto r = obj.Reader();
  EXPECT_TRUE(r.has_value());
  auto content = base::ReadAll(**r);
  EXPECT_TRUE(content.has_value());
  EXPECT_FALSE((*r)->Close());
  return *content;
}

struct OpenPack {
  std::filesystem::path path;
  std::vector<testing::VerifiedObject> verified;  // in offset order
  std::unique_ptr<Packfile> pack;
};

// Packs the repository with the given git flags and opens the result. Without a path the Packfile
// cannot reopen the pack, so objects of any size come back in memory.
OpenPack Open(const testutil::TempRepo& repo, const std::string& flags, bool with_path) {
  OpenPack p;
  p.path = testing::PackAll(repo, flags);
  const auto idx_path = std::filesystem::path(p.path).replace_extension(".idx");
  p.verified = testing::VerifyPack(idx_path);
  // Pack order is what GetByType promises, so the iteration test can compare its results with this
  // list directly, order included.
  std::sort(p.verified.begin(), p.verified.end(), [](auto& a, auto& b) { return a.Offset < b.Offset; });
  auto idx_file = base::File::Open(idx_path);
  EXPECT_TRUE(idx_file.has_value());
  auto idx = std::shared_ptr<idxfile::MemoryIndex>(idxfile::NewMemoryIndex());
  EXPECT_FALSE(idxfile::Decoder(&*idx_file).Decode(*idx));
  auto file = base::File::Open(p.path);
  EXPECT_TRUE(file.has_value());
  p.pack = NewPackfile(idx, with_path ? std::optional(p.path) : std::nullopt, std::move(*file));
  return p;
}

TEST(PackfileTest, EveryObjectAsCatFileBatchShowsIt) {
  testutil::TempRepo repo;
  testing::MakeHistory(repo);
  // The first flag lets git name a delta's base by its distance back in the pack, the second makes
  // it name the base by id, so both kinds of link are followed.
  for (std::string flags : {"--delta-base-offset", "--no-delta-base-offset"}) {
    for (bool with_path : {true, false}) {
      SCOPED_TRACE(flags + (with_path ? " with path" : " in memory"));
      auto p = Open(repo, flags, with_path);
      auto want = CatFileBatch(repo, p.verified);
      int large = 0;
      for (const auto& v : p.verified) {
        auto obj = p.pack->Get(v.Id);
        ASSERT_TRUE(obj.has_value()) << obj.error().Message();
        EXPECT_EQ(String((*obj)->Type()), want[v.Id].Type);
        EXPECT_TRUE(ReadContent(**obj) == want[v.Id].Content);
        EXPECT_EQ((*obj)->Size(), static_cast<int64_t>(want[v.Id].Content.size()));
        EXPECT_EQ((*obj)->Hash(), v.Id);
        const bool is_fs = dynamic_cast<FSObject*>(obj->get()) != nullptr;
        EXPECT_EQ(is_fs, with_path && (*obj)->Size() > kSmallObjectThreshold);
        large += is_fs;
        auto size = p.pack->GetSizeByOffset(v.Offset);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(*size, (*obj)->Size());
        // The same from the entry's headers alone.
        storer::StoredObjectInfo info;
        ASSERT_FALSE(p.pack->ReadStoredObjectInfo(v.Offset, info));
        EXPECT_EQ(String(info.Type), want[v.Id].Type);
        EXPECT_EQ(info.Size, (*obj)->Size());
        EXPECT_EQ(info.Delta, v.Depth > 0);
        // A whole object has no base and must report the zero id.
        EXPECT_EQ(info.Base, v.Depth > 0 ? v.Base : Hash());
        auto by_offset = p.pack->GetByOffset(v.Offset);
        ASSERT_TRUE(by_offset.has_value());
        EXPECT_EQ((*by_offset)->Hash(), v.Id);
      }
      // Guards the check on FSObject above: with a path, the history must hold at least one object
      // over the threshold, or that check would never see a large one.
      EXPECT_EQ(large > 0, with_path);
      const std::string raw = testutil::ReadFileOrDie(p.path);
      auto id = p.pack->ID();
      ASSERT_TRUE(id.has_value());
      // A pack ends with the 20-byte checksum of all that precedes it.
      EXPECT_EQ(base::AsText(id->Bytes()), raw.substr(raw.size() - 20));
      // One byte past the first entry's start is still inside that entry, so the index has no
      // object there.
      EXPECT_TRUE(base::Is(p.pack->GetByOffset(p.verified[0].Offset + 1).error(), ErrObjectNotFound));
      EXPECT_TRUE(base::Is(p.pack->Get(Hash()).error(), ErrObjectNotFound));
      EXPECT_FALSE(p.pack->Close());
    }
  }
}

TEST(PackfileTest, IteratesByType) {
  testutil::TempRepo repo;
  testing::MakeHistory(repo);
  auto p = Open(repo, "--delta-base-offset", true);
  // An offset delta is a way of storing an object, not a type an object can have, so asking for it
  // is an error and not an empty walk.
  EXPECT_TRUE(base::Is(p.pack->GetByType(ObjectType::OFSDelta).error(), ErrInvalidType));
  for (auto t : {ObjectType::Blob, ObjectType::Commit, ObjectType::Tree, ObjectType::Tag, ObjectType::Any}) {
    SCOPED_TRACE(String(t));
    std::vector<Hash> want;
    for (const auto& v : p.verified) {
      if (t == ObjectType::Any || v.Type == String(t)) want.push_back(v.Id);
    }
    // Twice: the second walk answers from the types learnt in the first.
    for (int round = 0; round < 2; ++round) {
      auto it = p.pack->GetByType(t);
      ASSERT_TRUE(it.has_value());
      std::vector<Hash> got;
      ASSERT_FALSE((*it)->ForEach([&](const std::shared_ptr<EncodedObject>& obj) -> base::Error {
        if (t != ObjectType::Any) {
          EXPECT_EQ(obj->Type(), t);
        }
        got.push_back(obj->Hash());
        return {};
      }));
      EXPECT_EQ(got, want);
    }
  }
  auto it = p.pack->GetAll();
  ASSERT_TRUE(it.has_value());
  int calls = 0;
  const base::Error stop = base::Error::New("stop here");
  // The callback fails on its second call. ForEach must hand back that very error and make no
  // third call.
  EXPECT_EQ((*it)->ForEach([&](const std::shared_ptr<EncodedObject>&) { return ++calls == 2 ? stop : base::Error(); }),
            stop);
  EXPECT_EQ(calls, 2);
}

TEST(PackfileTest, ThresholdAndLargeDelta) {
  // Blobs of exactly 16384 and 16385 bytes, and a delta whose small data
  // builds 20000 bytes.
  testutil::TempRepo repo;
  // The two versions of c share nearly all their bytes, so git stores one as a delta of the other.
  // They have 20000 and 19998 bytes, both above 16384, so whichever becomes the delta has a large
  // result.
  repo.Git(
      "sh -c 'head -c 16384 /dev/zero | tr \"\\0\" a > a && head -c 16385 /dev/zero | tr \"\\0\" b > b && "
      "seq 1 5000 | head -c 20000 > c && git add . && git commit -qm one && "
      "seq 1 5000 | head -c 19990 > c && echo changed >> c && git add . && git commit -qm two'");
  auto p = Open(repo, "--delta-base-offset", true);
  std::map<int64_t, bool> fs_by_size;
  bool saw_large_delta = false;
  for (const auto& v : p.verified) {
    auto obj = p.pack->Get(v.Id);
    ASSERT_TRUE(obj.has_value());
    const bool is_fs = dynamic_cast<FSObject*>(obj->get()) != nullptr;
    if (v.Type == "blob") fs_by_size[(*obj)->Size()] = is_fs;
    // For a delta, v.Size is the size of the delta data, while the object's Size is that of the
    // patched result. The choice between memory and disk must follow the result.
    if (v.Depth > 0 && v.Size <= kSmallObjectThreshold && (*obj)->Size() > kSmallObjectThreshold) {
      saw_large_delta = true;
      EXPECT_TRUE(is_fs);
      EXPECT_EQ((*obj)->Type(), ObjectType::Blob);
      // Hashing the content again must give the object's id, which proves the patched bytes
      // without asking git.
      EXPECT_EQ(ComputeHash(ObjectType::Blob, base::AsBytes(ReadContent(**obj))), v.Id);
    }
  }
  EXPECT_FALSE(fs_by_size[16384]);
  EXPECT_TRUE(fs_by_size[16385]);
  EXPECT_TRUE(saw_large_delta);
}

// A reference delta whose base is itself, and two whose bases are each other:
// every read stops at the chain cap with its error, in memory and from disk,
// for a small result and for one that would be read from disk.
// Chains are patched from whatever links are kept: read deepest first, so
// that the links below are kept on the way, or root first, each read
// through a pack of its own that shares the kept links with the others or
// keeps its own.
TEST(PackfileTest, DeltasReadInAnyOrderAsCatFileShowsThem) {
  testutil::TempRepo repo;
  testing::MakeHistory(repo);
  auto p = Open(repo, "--delta-base-offset", false);
  // Only the pack on disk and the verified list are needed from here; each read below opens a
  // Packfile of its own.
  ASSERT_FALSE(p.pack->Close());
  auto want = CatFileBatch(repo, p.verified);
  auto index = std::make_shared<idxfile::MemoryIndex>();
  {
    auto idx_file = base::File::Open(std::filesystem::path(p.path).replace_extension(".idx"));
    ASSERT_TRUE(idx_file.has_value());
    ASSERT_FALSE(idxfile::Decoder(&*idx_file).Decode(*index));
  }
  auto deepest_first = p.verified;
  // The sort is stable, so objects of equal depth stay in pack order.
  std::stable_sort(deepest_first.begin(), deepest_first.end(), [](auto& a, auto& b) { return a.Depth > b.Depth; });
  // A depth of 3 or more leaves links between the root and the last delta, without which there
  // would be little for the cache to keep and reuse.
  ASSERT_GT(deepest_first.front().Depth, 2);
  struct Case {
    std::string_view name;
    const std::vector<testing::VerifiedObject>* order;
    bool shared;  // one cache of bases for every pack opened
  };
  const Case kCases[] = {
      {"deepest first, shared", &deepest_first, true},
      {"deepest first, each pack its own", &deepest_first, false},
      {"root first, shared", &p.verified, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so no link kept by an earlier order helps a later one.
    DeltaBases shared{std::make_shared<DeltaBaseCache>(), 0};
    // Kept links are found by pack number and offset. All the Packfiles below read the same file,
    // so they can share one number; different packs under one number would mix up their offsets.
    shared.pack = shared.cache->NewPack();
    for (const auto& v : *c.order) {
      auto file = base::File::Open(p.path);
      ASSERT_TRUE(file.has_value());
      // No object cache is given, so each Get has to read the pack, and only kept bases can
      // shorten the work.
      Packfile pack(index, std::nullopt, std::move(*file), nullptr, c.shared ? shared : DeltaBases{});
      auto obj = pack.Get(v.Id);
      ASSERT_TRUE(obj.has_value()) << obj.error().Message();
      EXPECT_EQ(String((*obj)->Type()), want[v.Id].Type);
      EXPECT_TRUE(ReadContent(**obj) == want[v.Id].Content) << v.Id.String();
      EXPECT_EQ((*obj)->Hash(), v.Id);
      EXPECT_FALSE(pack.Close());
    }
  }
}

TEST(PackfileTest, DeltaCyclesFailWithTheChainError) {
  const std::string small = std::string("\x04\x04\x90\x04", 4);  // 4 bytes from 4 bytes of the base
  // The second size is 20000 in groups of seven bits, lowest first: 0x20 + (0x1c << 7) + (1 << 14)
  // = 32 + 3584 + 16384. The copy that follows makes only 4 bytes, but a chain without a root
  // fails before any patching.
  const std::string large = std::string("\x04\xa0\x9c\x01\x90\x04", 6);  // 20000 bytes from 4
  const Hash self = NewHash(std::string(40, '1')), a = NewHash(std::string(40, '2')), b = NewHash(std::string(40, '3'));
  for (const std::string& delta : {small, large}) {
    SCOPED_TRACE(delta.size());
    testing::PackBuilder pack(3);
    std::vector<std::pair<Hash, int64_t>> entries;
    for (auto [id, base] : {std::pair{self, self}, std::pair{a, b}, std::pair{b, a}}) {
      // Taken before the header is written, as the index must point at the entry's first byte.
      entries.emplace_back(id, pack.Offset());
      // Type 7 is a reference delta: the header with the inflated size, the base's 20 raw bytes,
      // then the deflated data. Naming the base by id lets an entry point at itself or at a later
      // one, which offsets cannot do.
      pack.Header(7, delta.size()).Raw(base::AsText(base.Bytes())).Deflated(delta);
    }
    idxfile::Writer w;
    ASSERT_FALSE(w.OnHeader(3));
    for (const auto& [id, offset] : entries) ASSERT_FALSE(w.Add(id, static_cast<uint64_t>(offset), 0));
    ASSERT_FALSE(w.OnFooter(Hash()));
    auto idx = w.Index();
    ASSERT_TRUE(idx.has_value());
    testutil::TempDir dir;
    testutil::WriteFileOrDie(dir / "cycle.pack", pack.Finish());
    for (bool with_path : {false, true}) {
      SCOPED_TRACE(with_path ? "with path" : "in memory");
      auto file = base::File::Open(dir / "cycle.pack");
      ASSERT_TRUE(file.has_value());
      // With a path, the 20000-byte result would become an FSObject without being patched, but its
      // type still has to come from the root of the chain, so this way must meet the cap too.
      auto p = NewPackfile(*idx, with_path ? std::optional(dir / "cycle.pack") : std::nullopt, std::move(*file));
      for (const Hash& id : {self, a, b}) {
        auto obj = p->Get(id);
        ASSERT_FALSE(obj.has_value()) << id.String();
        EXPECT_TRUE(base::Is(obj.error(), ErrDeltaChainTooLong)) << obj.error().Message();
      }
      EXPECT_FALSE(p->Close());
    }
  }
}

}  // namespace
}  // namespace gitengine::plumbing::format::packfile
