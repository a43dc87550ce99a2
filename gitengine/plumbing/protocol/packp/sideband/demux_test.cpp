/*
 * Checks the demuxer against hand-framed streams: channel separation, size limits, leftover
 * payload bytes and progress output. Frame and Ch build the input, and Drain reads it up to the
 * failure that ends it. The table runs with several buffer sizes because the result must not
 * depend on how a caller slices its reads.
 */
#include "gitengine/plumbing/protocol/packp/sideband/demux.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "gitengine/plumbing/protocol/packp/wire_test.h"

namespace gitengine::plumbing::protocol::packp::sideband {
namespace {

namespace pktline = format::pktline;

// Frames payloads as pkt-lines by hand (the encoder refuses the longest
// lines a server may send); an empty part is a flush-pkt.
std::string Frame(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p.empty() ? std::string(pktline::kFlush) : testing::Pkt(p);
  return out;
}

std::string Ch(char channel, std::string data) { return std::string(1, channel) + data; }

// Reads everything through buffers of `chunk` bytes; returns the data and the
// failure that ended it (ErrEOF at a clean end).
std::pair<std::string, base::Error> Drain(Demuxer& d, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  // Ends only on a failure, so `chunk` must be at least 1: with an empty buffer Read returns 0 and
  // the loop would never stop.
  for (;;) {
    auto n = d.Read(std::as_writable_bytes(std::span(buf)));
    if (!n) return {out, n.error()};
    out.append(buf, 0, *n);
  }
}

TEST(DemuxerTest, SeparatesChannels) {
  struct Case {
    std::string_view name;
    Type type;
    std::string input;
    std::string data;
    std::string err;  // text of the failure after the data
  };
  // The channel byte counts toward the limit: 999 data bytes make a payload of 1000 and pass,
  // while 1000 make 1001 and fail.
  const Case kCases[] = {
      {"pack data across a flush", Type::kSideband, Frame({Ch(1, "PACK"), "", Ch(1, "data")}), "PACKdata", "EOF"},
      {"largest small line", Type::kSideband, Frame({Ch(1, std::string(999, 'a'))}), std::string(999, 'a'), "EOF"},
      {"small line too long", Type::kSideband, Frame({Ch(1, "x"), Ch(1, std::string(1000, 'a'))}), "x",
       "max. packed size exceeded"},
      {"largest 64k line", Type::kSideband64k, Frame({Ch(1, std::string(65519, 'b'))}), std::string(65519, 'b'),
       "EOF"},
      // Past 65520 bytes the pkt-line itself is refused.
      {"64k line too long", Type::kSideband64k, Frame({Ch(1, std::string(65520, 'b'))}), "",
       "invalid pkt-len found"},
      {"progress dropped", Type::kSideband64k, Frame({Ch(2, "Counting\r"), Ch(1, "P")}), "P", "EOF"},
      {"error channel", Type::kSideband64k, Frame({Ch(1, "PA"), Ch(3, "access denied\n")}), "PA",
       "unexpected error: access denied\n"},
      {"unknown channel", Type::kSideband64k, Frame({Ch(5, "zz")}), "", "unknown channel \x05zz"},
      {"cut stream", Type::kSideband64k, Frame({Ch(1, "abc")}) + "00", "abc", "invalid pkt-len found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Size 1 gives the failure to a fresh Read, while 70000 exceeds every payload here, so one
    // Read runs over several lines and has to defer it.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{70000}}) {
      base::BytesReader r(c.input);
      Demuxer d(c.type, &r);
      auto [data, err] = Drain(d, chunk);
      EXPECT_TRUE(data == c.data) << "got " << data.size() << " bytes, want " << c.data.size();
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

TEST(DemuxerTest, KeepsTheRestOfAPayloadForLaterReads) {
  // The payload holds 25 data bytes, used up exactly by reads of 10, 10 and 5. The text after it
  // is no valid pkt-line, so scanning too early would also fail.
  std::string input = Frame({Ch(1, "0123456789abcdefghijklmno")}) + "garbage";
  base::BytesReader r(input);
  Demuxer d(Type::kSideband64k, &r);
  std::byte buf[10];
  ASSERT_EQ(d.Read(buf).value(), 10u);
  size_t left = r.Remaining();
  ASSERT_EQ(d.Read(buf).value(), 10u);
  EXPECT_EQ(base::AsText(buf), "abcdefghij");
  std::byte rest[5];
  ASSERT_EQ(d.Read(rest).value(), 5u);
  EXPECT_EQ(r.Remaining(), left) << "no further pkt-line read while bytes were pending";
}

TEST(DemuxerTest, GivesProgressToTheSink) {
  std::string input = Frame({Ch(2, "Counting objects: 1\r"), Ch(1, "PACK"), Ch(2, "done.\n")});
  base::BytesReader r(input);
  Demuxer d(Type::kSideband, &r);
  base::StringWriter progress;
  d.progress = &progress;
  // "PACK" does not fill the 64 bytes, so the same Read goes on and handles the last progress
  // line.
  auto [data, err] = Drain(d, 64);
  EXPECT_EQ(data, "PACK");
  EXPECT_TRUE(base::Is(err, base::ErrEOF));
  EXPECT_EQ(progress.str(), "Counting objects: 1\rdone.\n");
}

}  // namespace
}  // namespace gitengine::plumbing::protocol::packp::sideband
