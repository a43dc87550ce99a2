#include "gitengine/plumbing/format/packfile/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "base/zlib.h"
#include "gitengine/plumbing/format/internal/big_endian.h"
#include "gitengine/plumbing/format/packfile/diff_delta.h"
#include "gitengine/plumbing/format/packfile/internal/object_fixture.h"
#include "gitengine/plumbing/format/packfile/internal/pack_fixture.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/storage/filesystem/storage.h"
#include "gitengine/storage/memory/object_storage.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::format::packfile {
namespace {

std::shared_ptr<MemoryObject> Whole(ObjectType t, std::string_view content) {
  auto o = std::make_shared<MemoryObject>();
  o->SetType(t);
  o->SetContent(std::vector<std::byte>(base::AsBytes(content).begin(), base::AsBytes(content).end()));
  return o;
}

// A delta as a pack holds it, with what it produces.
class StoredDelta : public DeltaObject {
 public:
  StoredDelta(const plumbing::Hash& base, const plumbing::Hash& actual, std::vector<std::byte> delta)
      : base_(base), actual_(actual) {
    data_.SetType(ObjectType::REFDelta);
    data_.SetContent(std::move(delta));
  }
  plumbing::Hash Hash() const override { return data_.Hash(); }
  base::Result<std::unique_ptr<base::ReadCloser>> Reader() const override { return data_.Reader(); }
  void SetSize(int64_t s) override { data_.SetSize(s); }
  void SetType(ObjectType t) override { data_.SetType(t); }
  int64_t Size() const override { return data_.Size(); }
  ObjectType Type() const override { return data_.Type(); }
  base::Result<std::unique_ptr<base::WriteCloser>> Writer() override { return data_.Writer(); }
  plumbing::Hash ActualHash() const override { return actual_; }
  int64_t ActualSize() const override { return data_.Size(); }
  plumbing::Hash BaseHash() const override { return base_; }

 private:
  MemoryObject data_;
  plumbing::Hash base_, actual_;
};

// A memory storage that also hands out some objects in a stored delta form.
class DeltaStorage : public storage::memory::ObjectStorage, public storer::DeltaObjectStorer {
 public:
  base::Result<std::shared_ptr<plumbing::EncodedObject>> DeltaObject(ObjectType t, const plumbing::Hash& h) override {
    if (auto it = deltas.find(h); it != deltas.end()) return it->second;
    return EncodedObject(t, h);
  }
  std::map<plumbing::Hash, std::shared_ptr<StoredDelta>> deltas;
};

plumbing::Hash Put(storage::memory::ObjectStorage& s, ObjectType t, std::string_view content) {
  return *s.SetEncodedObject(Whole(t, content));
}

std::string EncodeToString(storer::EncodedObjectStorer& s, const std::vector<plumbing::Hash>& ids, int window,
                           bool ref_deltas, plumbing::Hash* sum = nullptr) {
  base::StringWriter out;
  Encoder enc(&out, &s, ref_deltas);
  auto h = enc.Encode(ids, window);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Message());
  if (sum && h) *sum = *h;
  return out.Take();
}

// Writes the pack into `repo`'s pack folder through git index-pack --strict
// and returns git's account of it.
std::vector<testing::VerifiedObject> IndexWithGit(const testutil::TempRepo& repo, const std::string& pack) {
  const auto path = repo.path() / "ours.pack";
  testutil::WriteFileOrDie(path, pack);
  repo.Git("git index-pack --strict ours.pack");
  return testing::VerifyPack(repo.path() / "ours.idx");
}

TEST(Encoder, HistoryPacksPassGit) {
  testutil::TempRepo repo;
  testing::MakeHistory(repo);
  storage::memory::ObjectStorage s;
  auto ids = testing::LoadObjects(repo.Git("git cat-file --batch-all-objects --batch"), s);
  for (bool ref : {false, true}) {
    SCOPED_TRACE(ref ? "ref deltas" : "offset deltas");
    plumbing::Hash sum;
    auto pack = EncodeToString(s, ids, 10, ref, &sum);
    EXPECT_EQ(pack.substr(pack.size() - 20), std::string(base::AsText(sum.Bytes())));
    auto objects = IndexWithGit(repo, pack);
    EXPECT_EQ(objects.size(), ids.size());
    int deltas = 0;
    for (const auto& o : objects) deltas += o.Depth > 0;
    EXPECT_GT(deltas, 5);  // the versions of a.txt delta against each other
    // The same pack again: output depends only on the input.
    EXPECT_EQ(EncodeToString(s, ids, 10, ref), pack);
  }
  // Without a window only whole objects, in input order.
  auto objects = IndexWithGit(repo, EncodeToString(s, ids, 0, false));
  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
  ASSERT_EQ(objects.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(objects[i].Id, ids[i]);
    EXPECT_EQ(objects[i].Depth, 0);
  }
}

TEST(Encoder, HeadersAndEmptyPack) {
  storage::memory::ObjectStorage s;
  auto empty = EncodeToString(s, {}, 10, false);
  Hasher sha = internal::NewSha1();
  sha.Write(base::AsBytes(std::string_view("PACK\0\0\0\2\0\0\0\0", 12)));
  EXPECT_EQ(empty, std::string("PACK\0\0\0\2\0\0\0\0", 12) + std::string(base::AsText(sha.Sum().Bytes())));

  struct Case {
    size_t size;
    std::string head;
  };
  const Case kCases[] = {{15, "\x3F"}, {16, "\xB0\x01"}, {100, "\xB4\x06"}};
  for (const auto& c : kCases) {
    auto id = Put(s, ObjectType::Blob, std::string(c.size, 'x'));
    auto pack = EncodeToString(s, {id}, 0, false);
    EXPECT_EQ(pack.substr(12, c.head.size()), c.head) << c.size;
  }
}

// Records each write it takes; with `fail`, fails every write after the first.
class RecordingSink : public base::Writer {
 public:
  base::Result<size_t> Write(std::span<const std::byte> src) override {
    if (fail && !writes.empty()) return std::unexpected(fail);
    writes.push_back(src.size());
    bytes.append(base::AsText(src));
    return src.size();
  }
  std::string bytes;
  std::vector<size_t> writes;
  base::Error fail;
};

TEST(Encoder, SinkTakesThePackInBlocks) {
  testutil::TempRepo repo;
  storage::memory::ObjectStorage s;
  std::vector<plumbing::Hash> ids;
  uint32_t x = 1;
  for (int i = 0; i < 500; ++i) {
    std::string content;
    for (int k = 0; k < 8000; ++k) content += "0123456789abcdef"[(x = x * 1664525 + 1013904223) >> 28];
    ids.push_back(Put(s, ObjectType::Blob, content));
  }
  RecordingSink sink;
  auto sum = Encoder(&sink, &s, false).Encode(ids, 0);
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  ASSERT_GT(sink.bytes.size(), size_t{2} << 20);
  // Blocks of about a MiB, not each entry's header and data apart.
  EXPECT_LE(sink.writes.size(), sink.bytes.size() / (900 << 10) + 1);
  EXPECT_EQ(sink.bytes.substr(sink.bytes.size() - 20), std::string(base::AsText(sum->Bytes())));
  EXPECT_EQ(IndexWithGit(repo, sink.bytes).size(), ids.size());

  // A sink that fails once it took a block: its failure is the encoder's.
  RecordingSink failing;
  failing.fail = base::Error::New("sink full");
  auto failed = Encoder(&failing, &s, false).Encode(ids, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), failing.fail));
  EXPECT_EQ(failing.writes.size(), 1u);
}

TEST(Encoder, OffsetDistanceAndBaseHash) {
  // A 150-byte entry at 12 followed by its delta: distance 150 is 0x80 0x16.
  storage::memory::ObjectStorage s;
  std::string text;
  for (int i = 0; text.size() < 6000; ++i) text += std::to_string(i * 7919) + "\n";
  auto big = Put(s, ObjectType::Blob, text);
  auto small = Put(s, ObjectType::Blob, text.substr(0, text.size() - 40));
  auto ofs = EncodeToString(s, {small, big}, 10, false);
  auto ref = EncodeToString(s, {small, big}, 10, true);
  testutil::TempRepo repo;
  auto objects = IndexWithGit(repo, ofs);
  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].Id, big);  // larger first
  EXPECT_EQ(objects[1].Base, big);
  const size_t at = static_cast<size_t>(objects[1].Offset);
  size_t head = at;
  while (static_cast<uint8_t>(ofs[head]) & 0x80) ++head;
  const int64_t distance = objects[1].Offset - objects[0].Offset;
  std::string want;
  for (int64_t d = distance, first = 1; first || d; first = 0) {
    want.insert(want.begin(), static_cast<char>((d & 0x7F) | (first ? 0 : 0x80)));
    d >>= 7;
    if (d) --d;
  }
  EXPECT_EQ(ofs.substr(head + 1, want.size()), want);
  EXPECT_EQ((static_cast<uint8_t>(ofs[at]) >> 4) & 7, 6);
  EXPECT_EQ((static_cast<uint8_t>(ref[at]) >> 4) & 7, 7);
  EXPECT_EQ(ref.substr(head + 1, 20), std::string(base::AsText(big.Bytes())));
  IndexWithGit(repo, ref);
}

TEST(Encoder, ReusedDeltasKeepTheirBytes) {
  struct Case {
    std::string name;
    size_t base_size;
  };
  // A base large enough to deltify is not made a delta of the reused delta
  // either: reused deltas are no bases of the search, so no cycle arises.
  const Case kCases[] = {{"base too small to deltify", 200}, {"base large enough to deltify", 4000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DeltaStorage s;
    std::string base_text(c.base_size, 'a'), target_text = base_text;
    for (int i = 0; target_text.size() < 4100; ++i) target_text += std::to_string(i);
    auto base_id = Put(s, ObjectType::Blob, base_text);
    auto target_id = Put(s, ObjectType::Blob, target_text);
    // A stored delta the selector would never compute: part of the base
    // copied, the rest inserted.
    std::vector<std::byte> stored;
    DeltaEncodeSize(stored, base_text.size());
    DeltaEncodeSize(stored, target_text.size());
    EncodeCopyOperation(stored, 0, 100);
    EncodeInsertOperation(stored, base::AsBytes(std::string_view(target_text).substr(100)));
    s.deltas[target_id] = std::make_shared<StoredDelta>(base_id, target_id, stored);

    testutil::TempRepo repo;
    // The target sorts first, being larger; its base is still written before it.
    auto pack = EncodeToString(s, {target_id, base_id}, 10, true);
    auto objects = IndexWithGit(repo, pack);
    ASSERT_EQ(objects.size(), 2u);
    for (const auto& o : objects) {
      if (o.Id != target_id) {
        EXPECT_EQ(o.Base, plumbing::Hash());
        continue;
      }
      EXPECT_EQ(o.Base, base_id);
      size_t p = static_cast<size_t>(o.Offset);
      while (static_cast<uint8_t>(pack[p]) & 0x80) ++p;
      auto data = base::Inflate(base::AsBytes(std::string_view(pack).substr(p + 1 + 20)));
      ASSERT_TRUE(data.has_value());
      EXPECT_EQ(base::FormatBytes(base::AsBytes(*data)), base::FormatBytes(stored));
    }
    // Without its base the stored delta is written whole.
    objects = IndexWithGit(repo, EncodeToString(s, {target_id}, 10, false));
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].Depth, 0);
  }
}

// Entries of the storage's packs are copied as stored when their CRC-32 is
// the index's, and read and compressed anew otherwise. The source pack is
// stored uncompressed, so that a copied entry keeps its packed size and a
// compressed one shrinks.
TEST(Encoder, CopiesStoredEntriesOnlyWhenTheirCrcMatches) {
  enum class Damage { None, IndexCrc, PackBytes };
  struct Case {
    std::string name;
    Damage damage;
    int window;
  };
  // Without a window a damaged entry is read first by the encoder itself.
  const Case kCases[] = {{"intact", Damage::None, 10},
                         {"index CRC-32 of a blob changed", Damage::IndexCrc, 10},
                         {"bytes of a blob damaged", Damage::PackBytes, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo repo;
    testing::MakeHistory(repo);
    repo.Git("git -c pack.compression=0 repack -q -a -d --window=10");
    const auto packs = testutil::Lines(repo.Git("sh -c 'ls .git/objects/pack/*.idx'"));
    ASSERT_EQ(packs.size(), 1u);
    const std::filesystem::path idx = repo.path() / packs[0];
    std::filesystem::path pack = idx;
    pack.replace_extension(".pack");
    const auto source = testing::VerifyPack(idx);
    std::map<plumbing::Hash, testing::VerifiedObject> by_id;
    for (const auto& o : source) by_id[o.Id] = o;
    // The damaged one: the largest blob stored whole.
    testing::VerifiedObject target;
    for (const auto& o : source) {
      if (o.Type == "blob" && o.Depth == 0 && o.Size > target.Size) target = o;
    }
    ASSERT_GT(target.Size, 16 * 1024);
    if (c.damage == Damage::IndexCrc) {
      std::string bytes = testutil::ReadFileOrDie(idx);
      const size_t n = source.size();
      // Also a delta's: it is read and compressed anew against the same base.
      auto delta = std::find_if(source.begin(), source.end(), [](const auto& o) { return o.Depth > 0; });
      ASSERT_NE(delta, source.end());
      for (const plumbing::Hash& id : {target.Id, delta->Id}) {
        const size_t position = static_cast<size_t>(std::distance(by_id.begin(), by_id.find(id)));
        bytes[8 + 256 * 4 + 20 * n + 4 * position] ^= 1;
      }
      Hasher sha = internal::NewSha1();
      sha.Write(base::AsBytes(std::string_view(bytes).substr(0, bytes.size() - 20)));
      bytes.replace(bytes.size() - 20, 20, base::AsText(sha.Sum().Bytes()));
      testutil::WriteFileOrDie(idx, bytes);
    } else if (c.damage == Damage::PackBytes) {
      std::string bytes = testutil::ReadFileOrDie(pack);
      bytes[static_cast<size_t>(target.Offset + target.PackedSize / 2)] ^= 1;
      testutil::WriteFileOrDie(pack, bytes);
    }

    auto s = storage::filesystem::NewStorage(utils::fs::Filesystem(repo.path() / ".git"));
    std::vector<plumbing::Hash> ids;
    for (const auto& o : source) ids.push_back(o.Id);
    base::StringWriter out;
    Encoder enc(&out, s.get(), false);
    auto sum = enc.Encode(ids, c.window);
    if (c.damage == Damage::PackBytes) {
      ASSERT_FALSE(sum.has_value());
      EXPECT_TRUE(base::Is(sum.error(), base::ErrZlibCorrupt)) << sum.error().Message();
      continue;
    }
    ASSERT_TRUE(sum.has_value()) << sum.error().Message();
    const auto written = IndexWithGit(repo, out.Take());
    ASSERT_EQ(written.size(), source.size());
    int copied = 0, reused_deltas = 0;
    for (const auto& o : written) {
      SCOPED_TRACE(o.Id.String());
      const auto& was = by_id.at(o.Id);
      if (o.Depth > 0) {
        reused_deltas += o.Base == was.Base;
        continue;
      }
      if (was.Depth > 0) continue;
      if (o.Id == target.Id && c.damage == Damage::IndexCrc) {
        EXPECT_LT(o.PackedSize, was.PackedSize / 2);
        continue;
      }
      EXPECT_EQ(o.PackedSize, was.PackedSize);
      ++copied;
    }
    EXPECT_GT(copied, 10);
    EXPECT_GT(reused_deltas, 3);
  }
}

TEST(DeltaSelector, WhatIsTried) {
  struct Case {
    std::string name;
    ObjectType type;
    std::string base, target;
    bool delta;
  };
  const std::string block(1700, 'q');
  const Case kCases[] = {
      {"blobs", ObjectType::Blob, block, block.substr(0, 1600), true},
      {"commits never", ObjectType::Commit, "tree " + block, "tree " + block.substr(0, 1600), false},
      {"too small against base", ObjectType::Blob, block, block.substr(0, 100), false},
      {"18 bytes may take 8", ObjectType::Blob, std::string(18, 'z') + "!", std::string(18, 'z'), true},
      {"17 bytes never", ObjectType::Blob, std::string(17, 'z') + "!", std::string(17, 'z'), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    storage::memory::ObjectStorage s;
    auto b = Put(s, c.type, c.base), t = Put(s, c.type, c.target);
    DeltaSelector sel(&s);
    auto list = sel.ObjectsToPack({t, b}, 10);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]->Hash(), b);  // larger first
    EXPECT_EQ((*list)[1]->IsDelta(), c.delta);
  }
  // A window of 1 tries nothing.
  storage::memory::ObjectStorage s;
  auto b = Put(s, ObjectType::Blob, block), t = Put(s, ObjectType::Blob, block + "x");
  auto list = DeltaSelector(&s).ObjectsToPack({b, t}, 1);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0]->Hash(), t);
  EXPECT_FALSE((*list)[1]->IsDelta());
}

TEST(DeltaSelector, SizeLimits) {
  struct Case {
    int64_t size;
    int base_depth, target_depth;
    bool is_delta;
    int64_t limit;
  };
  const Case kCases[] = {
      {18, 0, 0, false, 9}, {17, 0, 0, false, 8}, {1000, 25, 0, false, 250},
      {100, 0, 50, true, 0}, {100, 10, 30, true, 200}, {1000, 50, 0, false, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DeltaSelector::DeltaSizeLimit(c.size, c.base_depth, c.target_depth, c.is_delta), c.limit) << c.size;
  }
}

// No whole form is held after the selection; every object keeps its type,
// size and id, and comes back from the storage for writing.
TEST(DeltaSelector, HoldsNoWholeFormAfterwards) {
  storage::memory::ObjectStorage s;
  std::vector<plumbing::Hash> ids;
  std::string text(4000, 'a');
  for (int v = 0; v < 12; ++v) {
    text += "version " + std::to_string(v) + "\n";
    ids.push_back(Put(s, ObjectType::Blob, text));
  }
  constexpr int kWindow = 3;
  auto list = DeltaSelector(&s).ObjectsToPack(ids, kWindow);
  ASSERT_TRUE(list.has_value());
  for (size_t i = 0; i < list->size(); ++i) {
    const ObjectToPack& o = *(*list)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(o.Original, nullptr);
    if (!o.IsDelta()) {
      EXPECT_EQ(o.Object, nullptr);
    }
    auto stored = s.EncodedObject(ObjectType::Any, o.Hash());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(o.Size(), (*stored)->Size());
    EXPECT_EQ(o.Type(), ObjectType::Blob);
  }
  testutil::TempRepo repo;
  EXPECT_EQ(IndexWithGit(repo, EncodeToString(s, ids, kWindow, false)).size(), ids.size());
}

TEST(DeltaSelector, SegmentLength) {
  struct Case {
    std::string name;
    int64_t size;  // of each of `count` objects
    size_t count;
    size_t want;
  };
  const int64_t kMiB = 1 << 20;
  const Case kCases[] = {
      {"small objects: all of them", 100, 500, 500},
      {"few large objects: all of them", kSegmentBytes, kMinSegmentObjects - 1, kMinSegmentObjects - 1},
      {"large objects: the least count", kSegmentBytes, 3 * kMinSegmentObjects, kMinSegmentObjects},
      {"bytes reached after the count", kMiB / 64, 2000, static_cast<size_t>(kSegmentBytes / (kMiB / 64))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ObjectToPack>> objects;
    std::vector<ObjectToPack*> run;
    for (size_t i = 0; i < c.count; ++i) {
      // Only the size counts: declared, no content.
      auto o = std::make_shared<MemoryObject>();
      o->SetType(ObjectType::Blob);
      o->SetSize(c.size);
      objects.push_back(std::make_unique<ObjectToPack>());
      objects.back()->SetOriginal(std::move(o));
      run.push_back(objects.back().get());
    }
    EXPECT_EQ(DeltaSelector::SegmentLength(run), c.want);
  }
}

// Over more than one segment: bases only from the target's own segment, the
// same pack on every run, and git takes it.
TEST(DeltaSelector, SegmentsSearchedSideBySide) {
  storage::memory::ObjectStorage s;
  std::vector<plumbing::Hash> ids;
  constexpr size_t kObjects = kMinSegmentObjects + 16;
  const size_t size = static_cast<size_t>(kSegmentBytes) / (kMinSegmentObjects - 8);
  std::string text;
  for (int i = 0; text.size() < size + kObjects; ++i) text += std::to_string(i * 7919) + "\n";
  // Each version a little shorter than the one before, so that the sorted
  // order is the order of the versions.
  for (size_t v = 0; v < kObjects; ++v) ids.push_back(Put(s, ObjectType::Blob, text.substr(0, text.size() - v)));
  auto list = DeltaSelector(&s).ObjectsToPack(ids, 10);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), kObjects);
  std::map<const ObjectToPack*, size_t> position;
  for (size_t i = 0; i < kObjects; ++i) position[(*list)[i].get()] = i;
  for (size_t i = 0; i < kObjects; ++i) {
    SCOPED_TRACE(i);
    const ObjectToPack& o = *(*list)[i];
    EXPECT_EQ(o.IsDelta(), i != 0 && i != kMinSegmentObjects);
    if (o.IsDelta()) {
      EXPECT_EQ(position[o.Base] < kMinSegmentObjects, i < kMinSegmentObjects);
    }
  }
  const std::string pack = EncodeToString(s, ids, 10, false);
  EXPECT_EQ(EncodeToString(s, ids, 10, false), pack);
  testutil::TempRepo repo;
  EXPECT_EQ(IndexWithGit(repo, pack).size(), kObjects);
}

TEST(DeltaSelector, MissingObjectFails) {
  storage::memory::ObjectStorage s;
  auto list = DeltaSelector(&s).ObjectsToPack({NewHash("0123456789012345678901234567890123456789")}, 10);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(base::Is(list.error(), plumbing::ErrObjectNotFound));
}

// A memory storage that notes which threads read it.
class ThreadNotingStorage : public storage::memory::ObjectStorage {
 public:
  base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObject(ObjectType t, const plumbing::Hash& h) override {
    {
      std::lock_guard lock(mu_);
      readers_.insert(std::this_thread::get_id());
    }
    return storage::memory::ObjectStorage::EncodedObject(t, h);
  }
  std::set<std::thread::id> Readers() {
    std::lock_guard lock(mu_);
    return readers_;
  }

 private:
  std::mutex mu_;  // guards readers_
  std::set<std::thread::id> readers_;
};

// Commits, trees, blobs and a tag: only the tree and blob runs are searched,
// each a segment of its own, so one task at most reads besides the caller.
TEST(DeltaSelector, SearchesOnlyRunsThatCanHoldDeltas) {
  testutil::TempRepo repo;
  testing::MakeHistory(repo);
  ThreadNotingStorage s;
  auto ids = testing::LoadObjects(repo.Git("git cat-file --batch-all-objects --batch"), s);
  auto list = DeltaSelector(&s).ObjectsToPack(ids, 10);
  ASSERT_TRUE(list.has_value());
  std::set<ObjectType> types;
  for (const auto& o : *list) types.insert(o->Type());
  EXPECT_EQ(types, (std::set<ObjectType>{ObjectType::Commit, ObjectType::Tree, ObjectType::Blob, ObjectType::Tag}));
  const auto readers = s.Readers();
  EXPECT_LE(readers.size(), 2u);
  EXPECT_TRUE(readers.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace gitengine::plumbing::format::packfile
