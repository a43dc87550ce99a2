/*
 * Checks the reference advertisement codec against a real git program and against hand-framed
 * pkt-lines. The first two tests build a repository, let git produce the advertisement, and
 * compare the decoded fields with what git reports about the same repository. The table tests pin
 * exact error texts and byte-for-byte round trips, with "0000" as the flush that closes a message.
 * The last ones fill the structure directly to check how references are added and how HEAD is
 * worked out when everything is copied into a storage.
 */
#include "gitengine/plumbing/protocol/packp/advrefs.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/protocol/packp/common.h"
#include "gitengine/plumbing/protocol/packp/packet_trace_test.h"
#include "gitengine/plumbing/protocol/packp/wire_test.h"
#include "gitengine/storage/memory/reference_storage.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::protocol::packp {
namespace {

using namespace std::string_literals;
using testing::Pkt;

// Strips trailing line feeds and spaces so that command output compares equal to a bare id;
// leading blanks stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A repository with branches, annotated and lightweight tags, a symbolic
// HEAD and `extra` more packed branches "refs/heads/bNNNNN", and a loose one.
struct Fixture {
  explicit Fixture(int extra) {
    repo.Git("git commit -q --allow-empty -m one && git commit -q --allow-empty -m two");
    // v1 and dev sit on the first commit, light on the second. Only v1 is an annotated tag, so it
    // has an object id of its own besides the commit's. Packing must come before the file is read
    // and edited below.
    repo.Git("git tag -a v1 -m release HEAD~1 && git tag light && git branch dev HEAD~1 && git pack-refs --all");
    // The extra branches sort before every other packed reference, so they
    // go right after the header and the file stays sorted.
    std::string head = Trim(repo.Git("git rev-parse HEAD"));
    std::string packed = testutil::ReadFileOrDie(repo.path() / ".git/packed-refs");
    // The first line is the header, so the byte after its line feed is where the first record
    // starts.
    size_t body = packed.find('\n') + 1;
    std::string extra_lines;
    // Zero padding to five digits makes byte order agree with numeric order (b00009 before
    // b00010), which keeps the file sorted for up to 100000 extras.
    for (int i = 0; i < extra; ++i) extra_lines += fmt::format("{} refs/heads/b{:05d}\n", head, i);
    packed.insert(body, extra_lines);
    testutil::WriteFileOrDie(repo.path() / ".git/packed-refs", packed);
    // Created after packing, so it stays outside packed-refs and git has to merge both sources
    // when it advertises.
    repo.Git("git branch loose");
  }
  testutil::TempRepo repo;
};

TEST(AdvRefsTest, RealAdvertisementDecodesAndEncodesBackToTheSameBytes) {
  Fixture f(10000);
  std::string wire = testutil::MustRun("git upload-pack --advertise-refs .", f.repo.path());

  AdvRefs ar;
  base::BytesReader r(wire);
  // An error object is true when it holds a failure, so ASSERT_FALSE here means that decoding
  // succeeded.
  ASSERT_FALSE(ar.Decode(&r));
  // The decoder has to consume the closing flush too, and nothing follows it in this output.
  EXPECT_EQ(r.Remaining(), 0u);
  ASSERT_TRUE(ar.Head);
  EXPECT_EQ(ar.Head->String(), Trim(f.repo.Git("git rev-parse HEAD")));
  EXPECT_EQ(ar.References.size(), 10000u + 5);  // main, dev, loose, v1, light
  // A decoded HEAD line goes to the Head field and not into the map, so the count above leaves it
  // out.
  EXPECT_EQ(ar.References.count(ReferenceName("HEAD")), 0u);
  EXPECT_EQ(ar.References.at(ReferenceName("refs/tags/v1")).String(), Trim(f.repo.Git("git rev-parse v1")));
  // The lightweight tag points straight at a commit and gets no "^{}" line, which leaves v1 as the
  // one peeled entry.
  ASSERT_EQ(ar.Peeled.size(), 1u);
  EXPECT_EQ(ar.Peeled.at(ReferenceName("refs/tags/v1")).String(), Trim(f.repo.Git("git rev-parse v1^{}")));
  ASSERT_EQ(ar.Capabilities.Get(capability::kSymRef).size(), 1u);
  EXPECT_EQ(ar.Capabilities.Get(capability::kSymRef)[0], "HEAD:refs/heads/main");
  EXPECT_TRUE(ar.Capabilities.Supports(capability::kSideband64k));

  // Every reference git shows, with its id.
  std::string shown = f.repo.Git("git show-ref");
  size_t lines = 0;
  for (size_t pos = 0; pos < shown.size(); ++lines) {
    size_t end = shown.find('\n', pos);
    // A show-ref line is 40 hex digits, one space and the name, so the name starts at offset 41.
    std::string_view l = std::string_view(shown).substr(pos, end - pos);
    auto it = ar.References.find(ReferenceName(l.substr(41)));
    ASSERT_NE(it, ar.References.end()) << l;
    EXPECT_EQ(it->second.String(), l.substr(0, 40));
    pos = end + 1;
  }
  // Each shown name was found in the map, so equal counts also rule out names that git does not
  // show.
  EXPECT_EQ(lines, ar.References.size());

  base::StringWriter w;
  ASSERT_FALSE(ar.Encode(&w));
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes. Each extra branch alone takes
  // 63 bytes (4 length, 40 id, 1 space, 17 name, 1 line feed), and EXPECT_EQ would dump over 600
  // kB twice.
  EXPECT_TRUE(w.str() == wire) << "encoded " << w.str().size() << " bytes, git wrote " << wire.size();
}

TEST(AdvRefsTest, AdvertisementTracedFromARealFetchDecodes) {
  Fixture f(3);
  testutil::TempDir dst;
  testutil::MustRun("GIT_TRACE_PACKET='" + (dst / "trace").string() + "' git -c protocol.version=0 clone -q --bare 'file://" +
                    f.repo.path().string() + "' '" + (dst / "clone").string() + "'");
  // "clone<" selects the packets that the clone received, which include more than the
  // advertisement.
  std::string wire = testing::PacketsFromTrace(testutil::ReadFileOrDie(dst / "trace"), "clone<");
  AdvRefs ar;
  base::BytesReader r(wire);
  ASSERT_FALSE(ar.Decode(&r));
  EXPECT_EQ(ar.References.size(), 3u + 5);
  EXPECT_EQ(ar.Head->String(), Trim(f.repo.Git("git rev-parse HEAD")));
  EXPECT_EQ(ar.Capabilities.Get(capability::kSymRef)[0], "HEAD:refs/heads/main");
  EXPECT_GT(r.Remaining(), 0u) << "the server's answer to the request follows, unread";
}

TEST(AdvRefsTest, DecodeRefusesMalformedAdvertisements) {
  const std::string kId = "6ecf0ef2c2dffb796033e5a02219af86ec6584e5";
  const std::string kZero(40, '0');
  struct Case {
    std::string_view name;
    std::string input;
    std::string message;  // the whole error text
    // Whether the error carries an ErrUnexpectedData payload. Empty input, a lone flush and broken
    // pkt-line framing give plain errors without a line number.
    bool unexpected_data;
  };
  const Case kCases[] = {
      {"empty input", "", "empty input", false},
      {"only a flush", "0000", "empty advertised-ref message", false},
      {"short hash", Pkt("6ecf0e\n"), "pkt-line 1: cannot read hash, pkt-line too short (6ecf0e)", true},
      {"bad hash", Pkt("zecf0ef2c2dffb796033e5a02219af86ec6584e5 HEAD\0a\n"s),
       "pkt-line 1: invalid hash text: invalid hexadecimal digit \"z\" (zecf0ef2c2dffb796033e5a02219af86ec6584e5 HEAD\0a)"s,
       true},
      {"no NUL", Pkt(kId + " HEAD ofs-delta\n"), "pkt-line 1: NULL not found (HEAD ofs-delta)", true},
      {"no space", Pkt(kId + "xHEAD\0\n"s), "pkt-line 1: no space after hash (xHEAD\0)"s, true},
      {"too short after hash", Pkt(kId + " H\n"), "pkt-line 1: line too short after hash ( H)", true},
      {"short zero id", Pkt(kZero + " capabilities^{}"), "pkt-line 1: too short zero-id ref ( capabilities^{})", true},
      {"bad zero id", Pkt(kZero + " capabilities^{}x"), "pkt-line 1: malformed zero-id ref ( capabilities^{}x)", true},
      {"bad capabilities", Pkt(kId + " HEAD\0agent\n"s), "pkt-line 1: invalid capabilities: arguments required (agent)",
       true},
      {"no closing flush", Pkt(kId + " HEAD\0\n"s) + Pkt(kId + " refs/heads/a\n"), "pkt-line 3: EOF (" + kId + " refs/heads/a)",
       true},
      {"ref without space", Pkt(kId + " HEAD\0\n"s) + Pkt(kId + "\n"),
       "pkt-line 2: malformed ref data: no space was found (" + kId + ")", true},
      {"ref with two spaces", Pkt(kId + " HEAD\0\n"s) + Pkt(kId + " a b\n"),
       "pkt-line 2: malformed ref data: more than one space found (" + kId + " a b)", true},
      {"ref after shallow", Pkt(kId + " HEAD\0\n"s) + Pkt("shallow " + kId + "\n") + Pkt(kId + " refs/heads/a\n"),
       "pkt-line 3: malformed shallow prefix, found \"6ecf0ef2\"... instead (" + kId + " refs/heads/a)", true},
      {"short shallow", Pkt(kId + " HEAD\0\n"s) + Pkt("shallow 6ecf\n"),
       "pkt-line 2: malformed shallow hash: wrong length, expected 40 bytes, read 4 bytes (shallow 6ecf)", true},
      {"cut pkt-line", Pkt(kId + " HEAD\0\n"s) + "00", "invalid pkt-len found", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AdvRefs ar;
    base::BytesReader r(c.input);
    base::Error err = ar.Decode(&r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    // The payload lookup gives null when the error is of another kind, so one comparison covers
    // both outcomes.
    EXPECT_EQ(base::As<ErrUnexpectedData>(err) != nullptr, c.unexpected_data);
  }
}

TEST(AdvRefsTest, DecodesAndEncodesEdgeForms) {
  const std::string kId = "6ecf0ef2c2dffb796033e5a02219af86ec6584e5";
  const std::string kId2 = "1111111111111111111111111111111111111111";
  struct Case {
    std::string_view name;
    std::string input;
  };
  // The output must equal the input, so each input is written in the encoder's own form: HEAD
  // first where present, then references by name, a peeled line right after its tag, and the
  // shallow ids in ascending order (1111... before 6ecf...).
  const Case kCases[] = {
      {"smart HTTP prefix", Pkt("# service=git-upload-pack\n") + "0000" + Pkt(kId + " HEAD\0ofs-delta\n"s) + "0000"},
      {"no references", Pkt(std::string(40, '0') + " capabilities^{}\0report-status delete-refs\n"s) + "0000"},
      {"first reference without HEAD, with its peeled line",
       Pkt(kId + " refs/tags/a\0\n"s) + Pkt(kId2 + " refs/tags/a^{}\n") + Pkt(kId2 + " refs/tags/b\n") + "0000"},
      {"shallows", Pkt(kId + " HEAD\0shallow\n"s) + Pkt(kId2 + " refs/heads/a\n") + Pkt("shallow " + kId2 + "\n") +
                       Pkt("shallow " + kId + "\n") + "0000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AdvRefs ar;
    base::BytesReader r(c.input);
    ASSERT_FALSE(ar.Decode(&r));
    base::StringWriter w;
    ASSERT_FALSE(ar.Encode(&w));
    EXPECT_EQ(w.str(), c.input);
  }

  AdvRefs http;
  // Uses the smart HTTP case by position, so that case has to stay first in the table.
  base::BytesReader r(kCases[0].input);
  ASSERT_FALSE(http.Decode(&r));
  // The flush after the service line is kept as an empty string, which lets the encoder write it
  // back.
  EXPECT_EQ(http.Prefix, (std::vector<std::string>{"# service=git-upload-pack", ""}));

  // A lenient reference line: the id keeps the pairs that decode.
  AdvRefs lenient;
  std::string in = Pkt(kId + " HEAD\0\n"s) + Pkt("12zz refs/heads/x\n") + "0000";
  base::BytesReader lr(in);
  ASSERT_FALSE(lenient.Decode(&lr));
  // "12" gives the first byte and "zz" adds nothing, so the other 38 digits stay zero. The first
  // line of an advertisement is stricter: there a bad digit is an error.
  EXPECT_EQ(lenient.References.at(ReferenceName("refs/heads/x")).String(), "12" + std::string(38, '0'));
}

// A symbolic reference becomes a symref capability, while a hash reference goes into the map under
// its name.
TEST(AdvRefsTest, AddReference) {
  AdvRefs ar;
  ASSERT_FALSE(ar.AddReference(*NewSymbolicReference(ReferenceName("HEAD"), ReferenceName("refs/heads/main"))));
  ASSERT_FALSE(ar.AddReference(*NewHashReference(ReferenceName("HEAD"), NewHash("ab"))));
  // A default-constructed reference is neither a hash nor a symbolic one, so it is refused.
  EXPECT_TRUE(base::Is(ar.AddReference(Reference()), ErrInvalidType));
  EXPECT_EQ(ar.Capabilities.String(), "symref=HEAD:refs/heads/main");
  // Adding HEAD by hash does not set the Head field; unlike a decoded HEAD, it lands in the map
  // like other names.
  EXPECT_FALSE(ar.Head);
  EXPECT_EQ(ar.References.count(ReferenceName("HEAD")), 1u);
}

}  // namespace
}  // namespace gitengine::plumbing::protocol::packp

namespace gitengine::plumbing::protocol::packp {
namespace {

TEST(AdvRefsTest, AllReferencesResolvesHead) {
  const Hash kA = NewHash(std::string(40, 'a'));
  const Hash kB = NewHash(std::string(40, 'b'));
  struct Case {
    std::string_view name;
    std::map<ReferenceName, Hash> refs;
    std::optional<Hash> head;
    // Capability text decoded into the list before the call; a symref in it can name HEAD's
    // target.
    std::string caps;
    std::string head_target;  // empty: no HEAD record
    std::string err;
  };
  // The cases fix the order of preference for HEAD's target. A symref wins, even if it names a
  // branch that was not advertised, as dev here. Next comes master if its id equals the head id,
  // then the first name in byte order with that id. In the second case master holds kB and drops
  // out, and refs/heads/b sorts before refs/tags/a.
  const Case kCases[] = {
      {"master wins", {{ReferenceName("refs/heads/main"), kA}, {ReferenceName("refs/heads/master"), kA}}, kA, "",
       "refs/heads/master", ""},
      {"first in byte order", {{ReferenceName("refs/tags/a"), kA}, {ReferenceName("refs/heads/b"), kA},
                                {ReferenceName("refs/heads/master"), kB}}, kA, "", "refs/heads/b", ""},
      {"symref wins", {{ReferenceName("refs/heads/master"), kA}}, kA, "symref=HEAD:refs/heads/dev", "refs/heads/dev", ""},
      {"no head", {{ReferenceName("refs/heads/x"), kA}}, std::nullopt, "", "", ""},
      {"head matches nothing", {{ReferenceName("refs/heads/x"), kA}}, kB, "", "",
       "unexpected client error: reference not found"},
      {"bad symref", {}, std::nullopt, "symref=a:b:c", "",
       "unexpected client error: unexpected client error: bad number of `:` in symref value (\"a:b:c\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AdvRefs ar;
    ar.References = c.refs;
    ar.Head = c.head;
    ASSERT_FALSE(ar.Capabilities.Decode(base::AsBytes(c.caps)));
    storage::memory::ReferenceStorage refs;
    base::Error err = ar.AllReferences(&refs);
    // Success has an empty message, so this line checks the good cases too.
    EXPECT_EQ(err.Message(), c.err);
    if (err) {
      EXPECT_NE(base::As<UnexpectedError>(err), nullptr);
      continue;
    }
    // The advertised references must be stored under their own ids, whatever was decided about
    // HEAD.
    for (const auto& [name, id] : c.refs) EXPECT_EQ((*refs.Reference(name).value()).Hash(), id);
    auto head = refs.Reference(HEAD);
    if (c.head_target.empty()) {
      EXPECT_FALSE(head);
    } else {
      ASSERT_TRUE(head);
      EXPECT_EQ((*head)->Target().String(), c.head_target);
    }
  }
}

}  // namespace
}  // namespace gitengine::plumbing::protocol::packp
