/*
 * Runs the pack parser on packs made by git and on small packs built byte by byte. A recording
 * observer gathers what the parser reports, and the tests compare it with git's own listing or
 * with the contents the pack was built from. One helper parses a pack alone; the other adds a
 * storage and a source that may or may not seek. Without a storage, the recorder's wish for
 * contents decides which of the parser's two ways of resolving deltas is exercised. The last tests
 * check the storage, the pack sink and the progress updates behind UpdateObjectStorage.
 */
#include "gitengine/plumbing/format/packfile/parser.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/format/packfile/internal/pack_fixture.h"
#include "testutil/testutil.h"
#include "gitengine/plumbing/progress/progress.h"
#include "gitengine/plumbing/storer/object.h"
#include "gitengine/storage/memory/object_storage.h"

namespace gitengine::plumbing::format::packfile {
namespace {

using testing::PackBuilder;

// One object as told by two calls: the header call gives Type, Size and Offset, the content call
// fills in the rest.
struct Seen {
  ObjectType Type;
  int64_t Size, Offset;
  Hash Id;
  uint32_t CRC;
  std::string Content;
};

class Recorder : public Observer {
 public:
  // An index-only recorder sees no contents, and the parser may resolve
  // on several tasks.
  explicit Recorder(bool wants_content = true) : wants_content_(wants_content) {}
  // With false, no storage and a seekable source, Parse resolves concurrently and hands over empty
  // contents; otherwise it resolves in one pass over the objects.
  bool WantsContent() const override { return wants_content_; }
  base::Error OnHeader(uint32_t count) override {
    header = count;
    return {};
  }
  base::Error OnInflatedObjectHeader(ObjectType t, int64_t size, int64_t offset) override {
    objects.push_back({t, size, offset, {}, 0, {}});
    return {};
  }
  base::Error OnInflatedObjectContent(const Hash& id, int64_t offset, uint32_t crc,
                                      std::span<const std::byte> content) override {
    // The content call fills the entry pushed last, so it must directly follow its own header
    // call; a mismatch here means the order was broken.
    EXPECT_EQ(objects.back().Offset, offset);
    objects.back().Id = id;
    objects.back().CRC = crc;
    // Copied into the string, because the span is valid only during the call.
    objects.back().Content = base::AsText(content);
    return {};
  }
  base::Error OnFooter(const Hash& checksum) override {
    footer = checksum;
    ++footers;
    return {};
  }
  // Wider than the count it takes, so that -1 can mean that OnHeader was not called, as distinct
  // from a pack of 0 objects.
  int64_t header = -1;
  std::vector<Seen> objects;
  Hash footer;
  // Counted rather than flagged, so that a second footer call would show as well as a missing one.
  int footers = 0;

 private:
  bool wants_content_;
};

// The parser keeps plain pointers to the scanner and the recorder. Declared after the scanner, it
// is destroyed before it.
base::Result<Hash> ParseBytes(const std::string& pack, Recorder& rec) {
  BytesReadSeeker source(base::AsBytes(pack));
  Scanner scanner(&source);
  ASSIGN_OR_RETURN(auto parser, Parser::New(&scanner, {&rec}));
  return parser->Parse();
}

TEST(ParserTest, ResolvesGitPacksObjectByObject) {
  testutil::TempRepo repo;
  testing::MakeHistory(repo);
  // The first flag makes git write offset deltas, the second reference deltas, so both ways of
  // finding a base are covered.
  for (std::string flags : {"--delta-base-offset", "--no-delta-base-offset"}) {
    SCOPED_TRACE(flags);
    auto pack_path = testing::PackAll(repo, flags);
    auto verified = testing::VerifyPack(std::filesystem::path(pack_path).replace_extension(".idx"));
    // Observers are called in pack order, which is offset order; sorting lets the two lists be
    // compared index by index.
    std::sort(verified.begin(), verified.end(), [](auto& a, auto& b) { return a.Offset < b.Offset; });
    const std::string pack = testutil::ReadFileOrDie(pack_path);

    Recorder rec;
    auto sum = ParseBytes(pack, rec);
    ASSERT_TRUE(sum.has_value()) << sum.error().Message();
    // A pack ends in the 20-byte SHA-1 of everything before it.
    EXPECT_EQ(base::AsText(sum->Bytes()), pack.substr(pack.size() - 20));
    EXPECT_EQ(rec.footer, *sum);
    EXPECT_EQ(rec.header, static_cast<int64_t>(verified.size()));
    ASSERT_EQ(rec.objects.size(), verified.size());
    for (size_t i = 0; i < verified.size(); ++i) {
      const auto& got = rec.objects[i];
      const auto& want = verified[i];
      SCOPED_TRACE(want.Id.String());
      EXPECT_EQ(got.Offset, want.Offset);
      EXPECT_EQ(got.Id, want.Id);
      EXPECT_EQ(String(got.Type), want.Type);
      // For a delta this must be the resolved size, not the length in the entry's header, which is
      // that of the delta data.
      EXPECT_EQ(got.Size, static_cast<int64_t>(got.Content.size()));
      EXPECT_EQ(ComputeHash(got.Type, base::AsBytes(got.Content)), want.Id);
      // The CRC covers the packed bytes of the entry as they lie in the file, its header included,
      // not the inflated content.
      EXPECT_EQ(got.CRC, base::Crc32(0, base::AsBytes(std::string_view(pack).substr(want.Offset, want.PackedSize))));
    }
  }
}

TEST(ParserTest, HandMadePacks) {
  const std::string a = "the base content of a delta chain\n";
  const std::string b = "the base content of a delta chain\nplus b\n";
  const std::string c = "the base content of a delta chain\nplus b\nplus c\n";
  // b from a: copy all of a, insert "plus b\n"; c from b likewise.
  auto delta = [](const std::string& from, const std::string& to) {
    std::string d;
    // Sizes are varints with seven bits a byte, so one byte is enough only below 128. The contents
    // here are 34, 41 and 48 bytes long.
    d.push_back(static_cast<char>(from.size()));
    d.push_back(static_cast<char>(to.size()));
    // A copy command with one size byte and no offset byte, hence from offset 0. From a to b the
    // delta is 34, 41, 0x90, 34, 7 and then the 7 bytes "plus b\n", 12 bytes in all.
    d += "\x90";
    d.push_back(static_cast<char>(from.size()));
    d.push_back(static_cast<char>(to.size() - from.size()));
    d += to.substr(from.size());
    return d;
  };
  PackBuilder chain(3);
  const int64_t at_a = chain.Offset();
  chain.Object(3, a);
  const int64_t at_b = chain.Offset();
  // Code 6 is an offset delta, whose base is given as the distance back from the start of this
  // entry; code 3 is a blob and 7 a reference delta.
  chain.Header(6, delta(a, b).size()).OffsetDistance(at_b - at_a).Deflated(delta(a, b));
  const int64_t at_c = chain.Offset();
  chain.Header(6, delta(b, c).size()).OffsetDistance(at_c - at_b).Deflated(delta(b, c));

  const Hash id_a = ComputeHash(ObjectType::Blob, base::AsBytes(a));
  PackBuilder later_base(2);
  // The base id is unknown when this entry is indexed, so the parser makes a placeholder, whose
  // children move to the real object once that is registered.
  later_base.Header(7, delta(a, b).size()).Raw(base::AsText(id_a.Bytes())).Deflated(delta(a, b));
  later_base.Object(3, a);

  // Reference deltas after offset deltas: one against a whole object seen
  // before them, one against an offset delta whose id is known only once
  // it is resolved.
  const std::string d = a + "plus d\n";
  PackBuilder mixed(4);
  const int64_t at_mixed_a = mixed.Offset();
  mixed.Object(3, a);
  const int64_t at_mixed_b = mixed.Offset();
  mixed.Header(6, delta(a, b).size()).OffsetDistance(at_mixed_b - at_mixed_a).Deflated(delta(a, b));
  // The first reference delta of the pack starts the map of ids, which must then be filled with
  // the objects already seen, or this base would not be found.
  mixed.Header(7, delta(a, d).size()).Raw(base::AsText(id_a.Bytes())).Deflated(delta(a, d));
  mixed.Header(7, delta(b, c).size()).Raw(base::AsText(ComputeHash(ObjectType::Blob, base::AsBytes(b)).Bytes()))
      .Deflated(delta(b, c));

  PackBuilder bad_delta(2);
  bad_delta.Object(3, a);
  const int64_t at_bad = bad_delta.Offset();
  // Target size 1, then command byte 0, which the delta format reserves. The length 3 is given
  // because a plain C string would end at the first zero byte.
  const std::string zero_cmd = std::string(1, static_cast<char>(a.size())) + std::string("\x01\x00\x00", 3);
  // at_a was taken from another builder, but the first object starts at the same offset in both,
  // right after the pack header.
  bad_delta.Header(6, zero_cmd.size()).OffsetDistance(at_bad - at_a).Deflated(zero_cmd);

  // b from a, then an insert that nothing needs: git refuses the delta.
  PackBuilder tail(2);
  tail.Object(3, a);
  const int64_t at_tail = tail.Offset();
  // The extra insert of 2 bytes comes after the 41 bytes of the target are complete.
  const std::string long_delta = delta(a, b) + "\x02xy";
  tail.Header(6, long_delta.size()).OffsetDistance(at_tail - at_a).Deflated(long_delta);

  PackBuilder missing_base(1);
  // One byte back from the first entry lies inside the pack header, where no object starts. The
  // lookup fails before the data is inflated, so "abcd" need not be a valid delta.
  missing_base.Header(6, 4).OffsetDistance(1).Deflated("abcd");

  PackBuilder thin(2);
  thin.Object(3, a);
  thin.Header(7, delta(b, c).size()).Raw(base::AsText(ComputeHash(ObjectType::Blob, base::AsBytes(b)).Bytes()))
      .Deflated(delta(b, c));

  struct Case {
    const char* name;
    std::string pack;
    // Null when the parse must succeed; contents are then listed in pack order, not in the order
    // of resolving.
    const base::Error* err;
    std::vector<std::string> contents;
  };
  const Case kCases[] = {
      {"no objects", PackBuilder(0).Finish(), nullptr, {}},
      {"chain of offset deltas", chain.Finish(), nullptr, {a, b, c}},
      {"reference to a later base", later_base.Finish(), nullptr, {b, a}},
      {"reference deltas after offset deltas", mixed.Finish(), nullptr, {a, b, d, c}},
      {"corrupt delta", bad_delta.Finish(), &ErrDeltaCmd, {}},
      {"delta with bytes after its target", tail.Finish(), &ErrInvalidDelta, {}},
      {"object of code 5", PackBuilder(1).Object(5, a).Finish(), &ErrInvalidType, {}},
      {"object of code 0", PackBuilder(1).Object(0, a).Finish(), &ErrInvalidType, {}},
      {"offset delta without base", missing_base.Finish(), &ErrObjectNotFound, {}},
      {"reference delta without base", thin.Finish(), &ErrReferenceDeltaNotFound, {}},
      {"count beyond the stream", PackBuilder(0xffffffffu).Object(3, a).Unfinished(), &base::ErrUnexpectedEOF, {}},
      {"missing trailer", chain.Unfinished(), &base::ErrUnexpectedEOF, {}},
  };
  for (const auto& c : kCases) {
    // Both ways of resolving must give the same ids, sizes and errors.
    for (bool wants_content : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (wants_content ? ", with contents" : ", index only"));
      Recorder rec(wants_content);
      auto sum = ParseBytes(c.pack, rec);
      if (c.err) {
        ASSERT_FALSE(sum.has_value());
        EXPECT_TRUE(base::Is(sum.error(), *c.err)) << sum.error().Message();
        // The footer call comes last in Parse, so a refused pack must not reach it.
        EXPECT_EQ(rec.footers, 0);
        // What we refuse, git refuses too.
        testutil::TempRepo repo;
        const auto file = repo.path() / "refused.pack";
        testutil::WriteFileOrDie(file, c.pack);
        // Run in a fresh repository, which has no object that could stand in for a missing base.
        EXPECT_NE(testutil::Run("git index-pack --stdin < refused.pack", repo.path()).exit_code, 0);
        continue;
      }
      ASSERT_TRUE(sum.has_value()) << sum.error().Message();
      EXPECT_EQ(base::AsText(sum->Bytes()), c.pack.substr(c.pack.size() - 20));
      EXPECT_EQ(rec.footers, 1);
      ASSERT_EQ(rec.objects.size(), c.contents.size());
      for (size_t i = 0; i < c.contents.size(); ++i) {
        EXPECT_EQ(rec.objects[i].Type, ObjectType::Blob);
        EXPECT_EQ(rec.objects[i].Size, static_cast<int64_t>(c.contents[i].size()));
        EXPECT_EQ(rec.objects[i].Content, wants_content ? c.contents[i] : "");
        EXPECT_EQ(rec.objects[i].Id, ComputeHash(ObjectType::Blob, base::AsBytes(c.contents[i])));
      }
    }
  }
}

// Parses `pack` into `storage`, from a source that can seek or not.
base::Result<Hash> ParseInto(const std::string& pack, storer::EncodedObjectStorer* storage, Recorder& rec,
                             bool seekable) {
  BytesReadSeeker seeker(base::AsBytes(pack));
  base::BytesReader stream(pack);
  // The cast gives both branches of the conditional one pointer type. From the stream, the parser
  // has to keep raw deltas in memory, as it cannot go back to them.
  Scanner scanner(seekable ? static_cast<base::Reader*>(&seeker) : &stream);
  ASSIGN_OR_RETURN(auto parser, Parser::NewWithStorage(&scanner, storage, {&rec}));
  return parser->Parse();
}

TEST(ParserTest, ThinPacksResolveAgainstTheStorage) {
  testutil::TempRepo repo;
  testing::MakeHistory(repo);
  // The first pack holds the history up to HEAD~3; the second holds what came after, with deltas
  // allowed against objects it leaves out.
  repo.Git("sh -c 'printf \"HEAD~3\\n\" | git pack-objects -q --revs --stdout > old.pack && "
           "printf \"HEAD\\n^HEAD~3\\n\" | git pack-objects -q --revs --thin --stdout > thin.pack'");
  const std::string old_pack = testutil::ReadFileOrDie(repo.path() / "old.pack");
  const std::string thin = testutil::ReadFileOrDie(repo.path() / "thin.pack");
  std::string listed = repo.Git("sh -c 'git rev-list --objects HEAD ^HEAD~3 | cut -c1-40 | sort'");

  // Without the older objects the thin pack cannot be resolved.
  Recorder alone;
  EXPECT_TRUE(base::Is(ParseBytes(thin, alone).error(), ErrReferenceDeltaNotFound));

  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "stream");
    storage::memory::ObjectStorage storage;
    Recorder first;
    // Fills the storage with the bases that the thin pack refers to.
    ASSERT_TRUE(ParseInto(old_pack, &storage, first, seekable).has_value());
    Recorder rec;
    auto sum = ParseInto(thin, &storage, rec, seekable);
    ASSERT_TRUE(sum.has_value()) << sum.error().Message();
    std::vector<std::string> ids;
    for (const auto& o : rec.objects) {
      ids.push_back(o.Id.String());
      EXPECT_EQ(ComputeHash(o.Type, base::AsBytes(o.Content)), o.Id);
      auto stored = storage.EncodedObject(ObjectType::Any, o.Id);
      ASSERT_TRUE(stored.has_value()) << o.Id.String();
      // Deltas are stored under their resolved type, not as deltas.
      EXPECT_EQ((*stored)->Type(), o.Type);
    }
    std::sort(ids.begin(), ids.end());
    std::string joined;
    for (const auto& id : ids) joined += id + "\n";
    // Equality also shows that bases taken from the storage are not reported as objects of the
    // pack.
    EXPECT_EQ(joined, listed);
  }
}

// A storage that keeps whole packs: it records what its sink receives.
class PackKeepingStorage : public storage::memory::ObjectStorage, public storer::PackfileWriterStorer {
 public:
  class Sink : public base::WriteCloser {
   public:
    explicit Sink(PackKeepingStorage* s) : s_(s) {}
    base::Result<size_t> Write(std::span<const std::byte> src) override {
      s_->received.append(base::AsText(src));
      return src.size();
    }
    base::Error Close() override {
      // Counted so that the tests can tell one close from none or two.
      ++s_->closes;
      return {};
    }

   private:
    PackKeepingStorage* s_;
  };
  base::Result<std::unique_ptr<base::WriteCloser>> PackfileWriter() override { return PackfileWriterWithProgress({}); }
  base::Result<std::unique_ptr<base::WriteCloser>> PackfileWriterWithProgress(
      std::shared_ptr<progress::Collector>) override {
    return std::unique_ptr<base::WriteCloser>(std::make_unique<Sink>(this));
  }
  std::string received;
  int closes = 0;
};

TEST(ParserTest, UpdateObjectStorage) {
  testutil::TempRepo repo;
  repo.Git("sh -c 'seq 1 2000 > f && git add f && git commit -qm a && seq 1 2100 > f && git commit -qam b && "
           "echo HEAD | git pack-objects -q --revs --stdout > all.pack'");
  const std::string pack = testutil::ReadFileOrDie(repo.path() / "all.pack");
  const std::string listed = repo.Git("sh -c 'git rev-list --objects HEAD | cut -c1-40'");

  storage::memory::ObjectStorage objects;
  base::BytesReader stream(pack);
  ASSERT_FALSE(UpdateObjectStorage(&objects, &stream, nullptr));
  std::istringstream ids(listed);
  int count = 0;
  // HasEncodedObject returns an error when the object is absent, so false means found.
  for (std::string id; std::getline(ids, id); ++count) EXPECT_FALSE(objects.HasEncodedObject(NewHash(id))) << id;
  // Two commits, each with its own tree and its own version of f: 2 x 3 = 6. This also catches an
  // empty listing, with which the loop would check nothing.
  EXPECT_EQ(count, 6);

  PackKeepingStorage packs;
  base::BytesReader again(pack);
  ASSERT_FALSE(UpdateObjectStorage(&packs, &again, nullptr));
  EXPECT_TRUE(packs.received == pack);
  EXPECT_EQ(packs.closes, 1);

  base::BytesReader empty("");
  EXPECT_TRUE(base::Is(UpdateObjectStorage(&packs, &empty, nullptr), ErrEmptyPackfile));
  // The sink is opened before the stream is read, so it must be closed even when no byte came.
  EXPECT_EQ(packs.closes, 2);
}

TEST(ParserTest, ReportsProgress) {
  const std::string a = "base of the chain, long enough to be worth a delta\n";
  const std::string b = a + "b\n";
  const std::string c = b + "c\n";
  auto append = [](const std::string& from, const std::string& to) {
    std::string d{static_cast<char>(from.size()), static_cast<char>(to.size()), '\x90', static_cast<char>(from.size()),
                  static_cast<char>(to.size() - from.size())};
    return d + to.substr(from.size());
  };
  PackBuilder chain(3);
  chain.Object(3, a);
  const int64_t at_b = chain.Offset();
  // The first object starts at offset 12, after the 12-byte pack header.
  chain.Header(6, append(a, b).size()).OffsetDistance(at_b - 12).Deflated(append(a, b));
  const int64_t at_c = chain.Offset();
  chain.Header(6, append(b, c).size()).OffsetDistance(at_c - at_b).Deflated(append(b, c));
  const std::string pack = chain.Finish();

  // A long period: the first update of each kind comes at once, the last
  // when the parse ends.
  auto reporter = progress::NewReporter(std::chrono::hours(1), std::chrono::hours(1));
  std::vector<progress::Update> updates;
  std::thread consumer([&] {
    // Receive gives an empty value once the reporting is over, which ends the loop and lets the
    // join return.
    for (auto u = reporter.Receive->Receive(); u; u = reporter.Receive->Receive()) updates.push_back(*u);
  });
  storage::memory::ObjectStorage objects;
  base::BytesReader stream(pack);
  // EXPECT rather than ASSERT: returning early would destroy a thread not yet joined, which ends
  // the program.
  EXPECT_FALSE(UpdateObjectStorage(&objects, &stream, &reporter));
  // The consumer writes to updates, so they may be read only after the join.
  consumer.join();
  ASSERT_EQ(updates.size(), 4u);
  const std::pair<progress::UpdateType, uint32_t> want[] = {{progress::UpdateType::ReceivingObjects, 1},
                                                            {progress::UpdateType::ResolvingDeltas, 1},
                                                            {progress::UpdateType::ReceivingObjects, 3},
                                                            {progress::UpdateType::ResolvingDeltas, 2}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(updates[i].Type, want[i].first);
    EXPECT_EQ(updates[i].Count, want[i].second);
    // The maximum is 3 for objects but 2 for deltas, as the base is stored whole.
    EXPECT_EQ(updates[i].Max, want[i].first == progress::UpdateType::ReceivingObjects ? 3u : 2u);
  }
  EXPECT_GT(updates[2].BytesReceived, 0u);
  EXPECT_FALSE(objects.HasEncodedObject(ComputeHash(ObjectType::Blob, base::AsBytes(c))));
}

TEST(ParserTest, RefusesASourceThatCannotSeek) {
  // Four bytes are enough, since New refuses the source before any of it is parsed.
  base::BytesReader r("PACK");
  Scanner s(&r);
  EXPECT_TRUE(base::Is(Parser::New(&s, {}).error(), ErrNotSeekableSource));
}

}  // namespace
}  // namespace gitengine::plumbing::format::packfile
