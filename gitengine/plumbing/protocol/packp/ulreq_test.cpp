/*
 * Pins down how upload requests are written, validated and read. The tables feed in field values
 * or raw pkt-lines and compare exact text, so a change in line order or in the wording of a
 * failure shows up; encoded requests are also decoded again. The last test replays the packets of
 * a clone run by the installed git, which checks the decoders against bytes that this code did not
 * produce.
 */
#include "gitengine/plumbing/protocol/packp/ulreq.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "gitengine/plumbing/protocol/packp/advrefs.h"
#include "gitengine/plumbing/protocol/packp/common.h"
#include "gitengine/plumbing/protocol/packp/packet_trace_test.h"
#include "gitengine/plumbing/protocol/packp/wire_test.h"
#include "gitengine/plumbing/protocol/packp/uppackresp.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::protocol::packp {
namespace {

using testing::BytesStream;
using testing::Pkt;

// The sorting checks rely on kA ordering before kB.
const Hash kA = NewHash("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const Hash kB = NewHash("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
// The same two ids as text, for building pkt-lines.
const std::string kAHex(40, 'a');
const std::string kBHex(40, 'b');

TEST(UploadRequestTest, Encodes) {
  struct Case {
    std::string_view name;
    std::vector<Hash> wants, shallows;
    Depth depth;
    std::string caps;
    std::string want;
  };
  // Capabilities go on the first want line only, after sorting, so they follow A although B was
  // given first. DepthCommits{} writes no deepen line, while DepthSince{} writes its year-1 value
  // of -62135596800.
  const Case kCases[] = {
      {"sorted and unique wants", {kB, kA, kB}, {}, DepthCommits{}, "ofs-delta agent=x",
       Pkt("want " + kAHex + " ofs-delta agent=x\n") + Pkt("want " + kBHex + "\n") + "0000"},
      {"no capabilities", {kA}, {}, DepthCommits{}, "", Pkt("want " + kAHex + "\n") + "0000"},
      {"shallows and depth", {kA}, {kB, ZeroHash, kB}, DepthCommits{1}, "shallow",
       Pkt("want " + kAHex + " shallow\n") + Pkt("shallow " + kBHex + "\n") + Pkt("deepen 1\n") + "0000"},
      {"zero since", {kA}, {}, DepthSince{}, "", Pkt("want " + kAHex + "\n") + Pkt("deepen-since -62135596800\n") + "0000"},
      {"since", {kA}, {}, DepthSince{std::chrono::sys_seconds(std::chrono::seconds(1700000000))}, "",
       Pkt("want " + kAHex + "\n") + Pkt("deepen-since 1700000000\n") + "0000"},
      {"not", {kA}, {}, DepthReference{"refs/heads/x"}, "",
       Pkt("want " + kAHex + "\n") + Pkt("deepen-not refs/heads/x\n") + "0000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UploadRequest r;
    r.Wants = c.wants;
    r.Shallows = c.shallows;
    r.Depth = c.depth;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE asks for success here and
    // below.
    ASSERT_FALSE(r.Capabilities.Decode(base::AsBytes(c.caps)));
    base::StringWriter w;
    ASSERT_FALSE(r.Encode(&w));
    EXPECT_EQ(w.str(), c.want);

    // What we write, the serving side reads back.
    UploadRequest back;
    base::BytesReader in(w.str());
    ASSERT_FALSE(back.Decode(&in));
    // Without a deepen line the decoder leaves the default DepthCommits{0}, which is just what
    // those cases started from.
    EXPECT_EQ(back.Depth, c.depth);
    EXPECT_EQ(back.Capabilities.String(), c.caps);
  }
  UploadRequest empty;
  base::StringWriter w;
  // The wants are checked before the first write, so the writer stays empty.
  EXPECT_TRUE(base::Is(empty.Encode(&w), ErrEmptyWants));
  EXPECT_EQ(w.str(), "");
}

TEST(UploadRequestTest, Validates) {
  struct Case {
    std::string_view name;
    std::vector<Hash> wants, shallows;
    Depth depth;
    std::string caps;
    std::string err;  // empty: valid
  };
  // Validate stops at the first failure, so each failing row breaks a single rule. The zero since
  // row announces shallow to show that it does not stand in for deepen-since.
  const Case kCases[] = {
      {"no wants", {}, {}, DepthCommits{}, "", "want can't be empty"},
      {"depth 0 needs nothing", {kA}, {}, DepthCommits{0}, "", ""},
      {"depth 1 needs shallow", {kA}, {}, DepthCommits{1}, "", "missing capability shallow"},
      {"shallows need shallow", {kA}, {kB}, DepthCommits{}, "", "missing capability shallow"},
      {"zero since still needs deepen-since", {kA}, {}, DepthSince{}, "shallow", "missing capability deepen-since"},
      {"empty reference still needs deepen-not", {kA}, {}, DepthReference{}, "", "missing capability deepen-not"},
      {"two side-bands", {kA}, {}, DepthCommits{}, "side-band-64k side-band",
       "capabilities side-band and side-band-64k are mutually exclusive"},
      {"two multi-acks", {kA}, {}, DepthCommits{}, "multi_ack multi_ack_detailed",
       "capabilities multi_ack and multi_ack_detailed are mutually exclusive"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UploadRequest r;
    r.Wants = c.wants;
    r.Shallows = c.shallows;
    r.Depth = c.depth;
    ASSERT_FALSE(r.Capabilities.Decode(base::AsBytes(c.caps)));
    // Success has an empty message, so one comparison covers both outcomes. The mutual exclusion
    // texts name the pair in the order Validate asks for it, not in the order of `caps`.
    EXPECT_EQ(r.Validate().Message(), c.err);
  }
}

TEST(UploadRequestTest, HavesAndEmptiness) {
  UploadPackRequest r;
  EXPECT_TRUE(r.IsEmpty());
  base::StringWriter none;
  // The call is qualified because both bases declare an Encode, which makes the plain name
  // ambiguous. A flush is asked for, yet nothing is written without haves.
  ASSERT_FALSE(r.UploadHaves::Encode(&none, true));
  EXPECT_EQ(none.str(), "");
  r.Wants = {kA};
  r.Haves = {kB, kA, kB};
  EXPECT_TRUE(r.IsEmpty());
  base::StringWriter w;
  ASSERT_FALSE(r.UploadHaves::Encode(&w, true));
  EXPECT_EQ(w.str(), Pkt("have " + kAHex + "\n") + Pkt("have " + kBHex + "\n") + "0000");
  // The want A is no longer among the haves, so there is something to fetch.
  r.Haves = {kB};
  EXPECT_FALSE(r.IsEmpty());
}

TEST(UploadRequestTest, FromCapabilitiesKeepsTheEngineOrder) {
  capability::List adv;
  // The announced order differs from the expected one on purpose: the result follows the order in
  // which the engine adds capabilities. side-band gives way to side-band-64k, plain multi_ack is
  // used as the detailed form is not announced, and "git/2" is replaced by our own agent.
  ASSERT_FALSE(adv.Decode(base::AsBytes("shallow agent=git/2 ofs-delta thin-pack side-band side-band-64k multi_ack")));
  auto r = NewUploadPackRequestFromCapabilities(adv);
  EXPECT_EQ(r.Capabilities.String(),
            fmt::format("multi_ack side-band-64k thin-pack ofs-delta agent={} shallow", capability::DefaultAgent()));
}

TEST(UploadRequestTest, DecodeRefusesMalformedRequests) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string err;
  };
  const Case kCases[] = {
      {"no want", Pkt("have " + kAHex + "\n"), "pkt-line 1: missing 'want ' prefix (have " + kAHex + ")"},
      {"short id", Pkt("want " + kAHex.substr(1) + "\n"), "malformed hash: " + base::FormatBytes(base::AsBytes(kAHex.substr(1)))},
      {"bad capabilities, rest valid", Pkt("want " + kAHex + " ofs-delta agent\n") + Pkt("want " + kBHex + "\n") + "0000",
       "pkt-line 1: invalid capabilities: arguments required (ofs-delta agent)"},
      {"garbage after wants", Pkt("want " + kAHex + "\n") + Pkt("have x\n"),
       "pkt-line 2: unexpected payload while expecting a want: \"have x\" (have x)"},
      {"garbage after shallow", Pkt("want " + kAHex + "\n") + Pkt("shallow " + kBHex + "\n") + Pkt("x\n"),
       "pkt-line 3: unexpected payload while expecting a shallow: \"x\" (x)"},
      {"bad deepen", Pkt("want " + kAHex + "\n") + Pkt("deepen-x 1\n"),
       "pkt-line 2: unexpected deepen specification: \"deepen-x 1\" (deepen-x 1)"},
      {"negative depth", Pkt("want " + kAHex + "\n") + Pkt("deepen -1\n"), "negative depth"},
      {"no flush after depth", Pkt("want " + kAHex + "\n") + Pkt("deepen 1\n") + Pkt("x\n"),
       "unexpected payload while expecting a flush-pkt: \"x\""},
      {"end of input", Pkt("want " + kAHex + "\n"), "pkt-line 2: EOF (want " + kAHex + ")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UploadRequest r;
    base::BytesReader in(c.input);
    EXPECT_EQ(r.Decode(&in).Message(), c.err);
  }
}

TEST(UploadRequestTest, ShallowFetchTracedFromRealGitDecodes) {
  testutil::TempRepo src;
  // Two commits are needed: with a depth of 1 the second is cut off from its parent, which makes
  // it a shallow commit.
  src.Git("git commit -q --allow-empty -m one && git commit -q --allow-empty -m two && git tag -a v1 -m t");
  testutil::TempDir dst;
  testutil::MustRun("GIT_TRACE_PACKET='" + (dst / "trace").string() +
                    "' git -c protocol.version=0 clone -q --bare --depth 1 'file://" + src.path().string() + "' '" +
                    (dst / "clone").string() + "'");
  std::string trace = testutil::ReadFileOrDie(dst / "trace");
  std::string wire = testing::PacketsFromTrace(trace, "clone>");
  UploadRequest r;
  base::BytesReader in(wire);
  ASSERT_FALSE(r.Decode(&in)) << wire;
  EXPECT_EQ(r.Depth, Depth(DepthCommits{1}));
  EXPECT_TRUE(r.Capabilities.Supports(capability::kSideband64k));
  // Keeps the 40 digits and drops the newline that git prints.
  std::string head = src.Git("git rev-parse HEAD").substr(0, 40);
  EXPECT_NE(std::ranges::find(r.Wants, NewHash(head)), r.Wants.end());

  // The server's side: the advertisement, then the shallow update and the NAK.
  auto served = std::make_shared<BytesStream>(testing::PacketsFromTrace(trace, "upload-pack>"));
  AdvRefs ar;
  // Both decoders share one stream, so this one has to stop right where the response begins.
  ASSERT_FALSE(ar.Decode(served.get()));
  UploadPackResponse resp(true, false);
  ASSERT_FALSE(resp.Decode(served));
  EXPECT_EQ(resp.Shallows, std::vector<Hash>{NewHash(head)});
  // A fresh clone offers no haves, so the server has nothing to acknowledge.
  EXPECT_TRUE(resp.ACKs.empty());
}

}  // namespace
}  // namespace gitengine::plumbing::protocol::packp
