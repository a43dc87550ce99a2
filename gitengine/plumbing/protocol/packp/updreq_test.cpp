/*
 * Checks the push messages as bytes, with input framed by Pkt and no server. A
 * ReferenceUpdateRequest is built, encoded, compared with the expected text and decoded back, and
 * then unusable requests must be refused on both the writing and the reading side. A ReportStatus
 * goes the other way: text is decoded, the failure it carries is read through Error, and encoding
 * must give the same text again.
 */
#include "gitengine/plumbing/protocol/packp/updreq.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "gitengine/plumbing/protocol/packp/wire_test.h"

namespace gitengine::plumbing::protocol::packp {
namespace {

using testing::BytesStream;
using testing::Pkt;

using namespace std::string_literals;

// Object ids as they stand on the wire, 40 digits each. kZero is the text expected for ZeroHash.
const std::string kAHex(40, 'a');
const std::string kBHex(40, 'b');
const std::string kZero(40, '0');


TEST(ReferenceUpdateRequestTest, EncodesAndDecodesBack) {
  ReferenceUpdateRequest r;
  ASSERT_FALSE(r.Capabilities.Decode(base::AsBytes("report-status agent=x")));
  // The "%s" must come through unchanged, which would fail if a name were ever used as a format
  // string. The second command has a zero old id, so it counts as a create.
  r.Commands = {{ReferenceName("refs/heads/100%s"), NewHash(kAHex), NewHash(kBHex)},
                {ReferenceName("refs/heads/new"), ZeroHash, NewHash(kAHex)}};
  r.Shallow = NewHash(kBHex);
  auto pack = std::make_shared<BytesStream>("PACKDATA");
  r.Packfile = pack;
  base::StringWriter w;
  ASSERT_FALSE(r.Encode(&w));
  // The shallow line comes first, and only the first command carries the capabilities, after a
  // NUL. The s suffix is needed: without it the literal would end at that NUL. "0000" ends the
  // commands, and the pack follows without framing.
  std::string want = Pkt("shallow " + kBHex) + Pkt(kAHex + " " + kBHex + " refs/heads/100%s\0report-status agent=x"s) +
                     Pkt(kZero + " " + kAHex + " refs/heads/new") + "0000PACKDATA";
  EXPECT_EQ(w.str(), want);
  EXPECT_TRUE(pack->closed == 1);

  ReferenceUpdateRequest back;
  ASSERT_FALSE(back.Decode(std::make_shared<base::BytesReader>(w.str())));
  EXPECT_EQ(back.Commands, r.Commands);
  EXPECT_EQ(back.Shallow, r.Shallow);
  EXPECT_EQ(back.Capabilities.String(), "report-status agent=x");
  // Decode must stop right after the flush-pkt, or the start of the pack would be lost here.
  EXPECT_EQ(base::ReadAll(*back.Packfile).value(), "PACKDATA");
  EXPECT_EQ(String(back.Commands[1].GetAction()), "create");
}

TEST(ReferenceUpdateRequestTest, RefusesBadRequests) {
  base::StringWriter w;
  ReferenceUpdateRequest empty;
  EXPECT_TRUE(base::Is(empty.Encode(&w), ErrEmptyCommands));
  ReferenceUpdateRequest invalid;
  // With both ids zero the command neither creates, updates nor deletes anything.
  invalid.Commands = {{ReferenceName("refs/heads/x"), ZeroHash, ZeroHash}};
  EXPECT_TRUE(base::Is(invalid.Encode(&w), ErrMalformedCommand));
  // Both refusals come before the first write, so the writer they share stays empty.
  EXPECT_EQ(w.str(), "");

  std::string cmd = kAHex + " " + kBHex + " refs/heads/x";
  struct Case {
    std::string_view name;
    std::string input;
    std::string err;
  };
  // The limits follow from the line layout. Two ids of 40 digits with a space after each take 82
  // characters; a name of at least one character makes 83, and the NUL on the first line makes 84.
  // The first short line has no name: 82 + 1 = 83. A shallow line is 8 + 40 = 48, so 39 digits
  // give 47. The bad old id keeps its full length, so that the digit check is reached.
  const Case kCases[] = {
      {"empty", "", "empty update-request message"},
      {"short first line", Pkt(kAHex + " " + kBHex + " \0"s),
       "malformed request: invalid command and capabilities line length: expected at least 84, got 83"},
      {"no NUL", Pkt(cmd + " with a long name to pass the length"), "malformed request: capabilities delimiter not found"},
      {"bad shallow", Pkt("shallow " + kAHex.substr(1)), "malformed request: invalid shallow line length: expected 48, got 47"},
      {"bad old id", Pkt("z" + cmd.substr(1) + "\0"s),
       "malformed request: invalid old object id: invalid hash: invalid hexadecimal digit \"z\""},
      {"bad second command", Pkt(cmd + "\0"s) + Pkt("short"),
       "malformed request: invalid command line length: expected at least 83, got 5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReferenceUpdateRequest r;
    EXPECT_EQ(r.Decode(std::make_shared<base::BytesReader>(c.input)).Message(), c.err);
  }
  // Commands that end with the input, without a flush-pkt, are accepted.
  ReferenceUpdateRequest r;
  ASSERT_FALSE(r.Decode(std::make_shared<base::BytesReader>(Pkt(cmd + "\0"s) + Pkt(cmd + "y"))));
  EXPECT_EQ(r.Commands.size(), 2u);
}

TEST(ReportStatusTest, DecodesAndTellsTheFailure) {
  struct Case {
    std::string_view name;
    std::string input;
    std::vector<CommandStatus> statuses;
    std::string decode_err, report_err;
  };
  // A decoded row must be in the exact form Encode writes, since it is compared with its input
  // below. The reason after "ng" may contain spaces, but "ok" takes a name alone, so "ok a b" is
  // malformed. Unlike the push commands, a report that ends without a flush-pkt is an error.
  const Case kCases[] = {
      {"one accepted, one refused",
       Pkt("unpack ok\n") + Pkt("ok refs/heads/a\n") + Pkt("ng refs/heads/b non-fast-forward update\n") + "0000",
       {{ReferenceName("refs/heads/a"), "ok"}, {ReferenceName("refs/heads/b"), "non-fast-forward update"}}, "",
       "command error on refs/heads/b: non-fast-forward update"},
      {"unpack failure", Pkt("unpack index-pack abnormal exit\n") + Pkt("ok refs/heads/a\n") + "0000",
       {{ReferenceName("refs/heads/a"), "ok"}}, "", "unpack error: index-pack abnormal exit"},
      {"no flush", Pkt("unpack ok\n") + Pkt("ok refs/heads/a\n"), {}, "missing flush", ""},
      {"premature flush", "0000", {}, "premature flush", ""},
      {"empty", "", {}, "unexpected EOF", ""},
      {"bad unpack", Pkt("unpacked ok\n"), {}, "malformed unpack status: unpacked ok", ""},
      {"bad status", Pkt("unpack ok\n") + Pkt("ok a b\n"), {}, "malformed command status: ok a b", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReportStatus rs;
    base::BytesReader in(c.input);
    base::Error err = rs.Decode(&in);
    EXPECT_EQ(err.Message(), c.decode_err);
    // After a failed decode only the message is checked; the statuses and report_err of such a row
    // are not used.
    if (err) continue;
    EXPECT_EQ(rs.CommandStatuses, c.statuses);
    EXPECT_EQ(rs.Error().Message(), c.report_err);
    base::StringWriter w;
    ASSERT_FALSE(rs.Encode(&w));
    EXPECT_EQ(w.str(), c.input);
  }
}

}  // namespace
}  // namespace gitengine::plumbing::protocol::packp
