/*
 * Feeds hand-framed answers to UploadPackResponse through a BytesStream, which counts how often it
 * is closed. The table covers decoding: the lists that are filled, the bytes left for Read and the
 * exact error messages. The second test covers the refusal of multi-ack and a round trip in which
 * Encode must give back what Decode read.
 */
#include "gitengine/plumbing/protocol/packp/uppackresp.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "gitengine/plumbing/protocol/packp/wire_test.h"

namespace gitengine::plumbing::protocol::packp {
namespace {

using testing::BytesStream;
using testing::Pkt;

const std::string kAHex(40, 'a');
const std::string kBHex(40, 'b');


TEST(UploadPackResponseTest, Decodes) {
  struct Case {
    std::string_view name;
    bool shallow;
    std::string input;
    std::vector<Hash> acks, shallows, unshallows;
    std::string pack;  // what Read delivers after Decode
    std::string err;
  };
  // Without the shallow flag a shallow line reaches the ACK and NAK reader, which refuses it and
  // quotes it with its line feed; with the flag the line is trimmed first, so the short one is
  // quoted without. The short ACK has 4 + 39 = 43 characters, one below the limit. In the
  // side-band row the look ahead sees "0009", the byte 1 and "PA", so that packet is left for
  // Read.
  const Case kCases[] = {
      {"NAK then side-band", false, Pkt("NAK\n") + Pkt("\x01PACK"), {}, {}, {}, Pkt("\x01PACK"), ""},
      {"two ACKs", false, Pkt("ACK " + kAHex + "\n") + Pkt("ACK " + kBHex + " continue\n") + "PACK",
       {NewHash(kAHex), NewHash(kBHex)}, {}, {}, "PACK", ""},
      {"NAK at the end", false, Pkt("NAK\n"), {}, {}, {}, "", ""},
      {"short ACK", false, Pkt("ACK " + kAHex.substr(1)), {}, {}, {}, "", "malformed ACK \"ACK " + kAHex.substr(1) + "\""},
      {"flush", false, "0000", {}, {}, {}, "", "unexpected flush"},
      {"shallow without depth", false, Pkt("shallow " + kAHex + "\n"), {}, {}, {}, "",
       "unexpected content \"shallow " + kAHex + "\\n\""},
      {"shallow update", true,
       Pkt("shallow " + kAHex + "\n") + Pkt("other\n") + Pkt("unshallow " + kBHex + "\n") + "0000" + Pkt("NAK\n") + "PACK",
       {}, {NewHash(kAHex)}, {NewHash(kBHex)}, "PACK", ""},
      {"short shallow", true, Pkt("shallow " + kAHex.substr(1) + "\n"), {}, {}, {}, "",
       "malformed shallow \"shallow " + kAHex.substr(1) + "\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UploadPackResponse resp(c.shallow, false);
    auto stream = std::make_shared<BytesStream>(c.input);
    base::Error err = resp.Decode(stream);
    EXPECT_EQ(err.Message(), c.err);
    if (err) {
      std::byte b[1];
      // A failed Decode must leave the response as if it had never been decoded.
      EXPECT_TRUE(base::Is(resp.Read(b).error(), ErrUploadPackResponseNotDecoded));
      continue;
    }
    EXPECT_EQ(resp.ACKs, c.acks);
    EXPECT_EQ(resp.Shallows, c.shallows);
    EXPECT_EQ(resp.Unshallows, c.unshallows);
    auto pack = base::ReadAll(resp);
    ASSERT_TRUE(pack);
    EXPECT_EQ(*pack, c.pack);
    ASSERT_FALSE(resp.Close());
    EXPECT_EQ(stream->closed, 1);
  }
}

TEST(UploadPackResponseTest, MultiAckAndEncoding) {
  UploadPackRequest req;
  ASSERT_FALSE(req.Capabilities.Add(capability::kMultiACKDetailed));
  auto multi = NewUploadPackResponse(req);
  // One of the two multi-ack capabilities is enough for the refusal, although the NAK line itself
  // is well formed.
  EXPECT_TRUE(base::Is(multi->Decode(std::make_shared<BytesStream>(Pkt("NAK\n"))), ErrMultiACKUnsupported));
  EXPECT_FALSE(multi->Close()) << "nothing to close before a decode";

  std::string wire = Pkt("shallow " + kAHex + "\n") + "0000" + Pkt("ACK " + kBHex + "\n") + "PACKDATA";
  UploadPackResponse resp(true, false);
  auto stream = std::make_shared<BytesStream>(wire);
  ASSERT_FALSE(resp.Decode(stream));
  base::StringWriter w;
  ASSERT_FALSE(resp.Encode(&w));
  EXPECT_EQ(w.str(), wire);
  // Encode has closed the stream itself; the test makes no call to Close on this response.
  EXPECT_EQ(stream->closed, 1);

  // Two ACKs can be decoded, as the table shows, but not written.
  ServerResponse two{{NewHash(kAHex), NewHash(kBHex)}};
  EXPECT_TRUE(base::Is(two.Encode(&w), ErrMultiACKUnsupported));
}

}  // namespace
}  // namespace gitengine::plumbing::protocol::packp
