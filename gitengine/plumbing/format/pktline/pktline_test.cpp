/*
 * Checks pkt-line framing in both directions. The encoder writes to a string, or to a writer that
 * breaks at a chosen write, and the bytes that got through are compared. The scanner reads literal
 * streams until Scan returns false; then both the payloads collected and Err are checked, since
 * false alone does not tell a clean end from a failure.
 */
#include "gitengine/plumbing/format/pktline/pktline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace gitengine::plumbing::format::pktline {
namespace {

// Counts writes and fails the one numbered `fail_at` (from 1).
class FailingWriter : public base::Writer {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  base::Result<size_t> Write(std::span<const std::byte> src) override {
    // The failing write adds nothing to `out`, which so holds just what got through before it.
    if (++writes_ == fail_at_) return std::unexpected(kBroken);
    out += base::AsText(src);
    return src.size();
  }
  inline static const base::Error kBroken = base::Error::New("broken pipe");
  std::string out;

 private:
  int fail_at_;
  int writes_ = 0;
};

TEST(EncoderTest, FramesPayloads) {
  struct Case {
    std::string_view name;
    std::string payload;
    std::string header;  // expected header, or empty when the payload is refused
  };
  const Case kCases[] = {
      {"flush", "", "0000"},
      {"one byte", "a", "0005"},
      {"line", "want x\n", "000b"},
      {"largest", std::string(kMaxPayloadSize, 'x'), "fff0"},
      {"too long", std::string(kMaxPayloadSize + 1, 'x'), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::StringWriter w;
    Encoder e(&w);
    base::Error err = e.EncodeString(c.payload);
    if (c.header.empty()) {
      EXPECT_TRUE(base::Is(err, ErrPayloadTooLong));
      // A refused payload must not leave even its header behind.
      EXPECT_EQ(w.str(), "");
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(w.str(), c.header + c.payload);
  }
}

TEST(EncoderTest, SeveralPayloadsFormatsAndWriteFailures) {
  base::StringWriter w;
  Encoder e(&w);
  ASSERT_FALSE(e.EncodeString({"a", "bc"}));
  ASSERT_FALSE(e.Encodef("{} {}\n", "have", "100%s"));
  ASSERT_FALSE(e.Flush());
  // The formatted line has 11 bytes, so its length is 15, 000f. The percent sign arrives unchanged
  // because the text is an argument, not the format.
  EXPECT_EQ(w.str(), "0005a0006bc000fhave 100%s\n0000");

  // A failed header write keeps the payload back; a failed payload write is reported.
  for (int fail_at : {1, 2}) {
    FailingWriter fw(fail_at);
    Encoder fe(&fw);
    EXPECT_TRUE(base::Is(fe.EncodeString({"abc", "def"}), FailingWriter::kBroken));
    // The second write is the payload "abc", so its header 0007 is already out; "def" is never
    // started.
    EXPECT_EQ(fw.out, fail_at == 1 ? "" : "0007");
  }
}

TEST(ScannerTest, ReadsLinesAndReportsMalformedInput) {
  struct Case {
    std::string_view name;
    std::string input;
    std::vector<std::string> lines;  // payloads scanned before Scan returns false
    const base::Error* err;          // nullptr: clean end
  };
  // In "lines" the third length is read only after the payload "0", so the run of zeros splits
  // into 0005, 0 and the flush-pkt 0000. Where the input stops decides the error: inside the
  // digits it is an invalid length, right after them ErrEOF, and inside the payload
  // ErrUnexpectedEOF.
  const Case kCases[] = {
      {"empty", "", {}, nullptr},
      {"flush", "0000", {""}, nullptr},
      {"lines", "0006a\n000500000", {"a\n", "0", ""}, nullptr},
      {"largest", "fff4" + std::string(kOversizePayloadMax, 'z'), {std::string(kOversizePayloadMax, 'z')}, nullptr},
      {"over largest", "fff5" + std::string(kOversizePayloadMax + 1, 'z'), {}, &ErrInvalidPktLen},
      {"length 1", "0001", {}, &ErrInvalidPktLen},
      {"length 4", "0004", {}, &ErrInvalidPktLen},
      {"uppercase digit", "00A5abcdefgh", {}, &ErrInvalidPktLen},
      {"not a digit", "00g5", {}, &ErrInvalidPktLen},
      {"cut header", "0006a\n00", {"a\n"}, &ErrInvalidPktLen},
      {"no payload", "0009", {}, &base::ErrEOF},
      {"cut payload", "0009ab", {}, &base::ErrUnexpectedEOF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::BytesReader r(c.input);
    Scanner s(&r);
    // Owned strings, because the text of a line is valid only until the next Scan.
    std::vector<std::string> got;
    while (s.Scan()) got.emplace_back(s.Text());
    EXPECT_EQ(got, c.lines);
    if (c.err) {
      EXPECT_TRUE(base::Is(s.Err(), *c.err)) << s.Err().Message();
    } else {
      EXPECT_FALSE(s.Err()) << s.Err().Message();
    }
  }
}

TEST(ScannerTest, LeavesWhatFollowsUnread) {
  base::BytesReader r("0008NAK\nPACK....");
  Scanner s(&r);
  ASSERT_TRUE(s.Scan());
  EXPECT_EQ(s.Text(), "NAK\n");
  // The line takes 8 bytes, digits included; a scanner that read ahead would have taken some of
  // the 8 that follow.
  EXPECT_EQ(r.Remaining(), 8u);
}

}  // namespace
}  // namespace gitengine::plumbing::format::pktline
