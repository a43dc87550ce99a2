/*
 * Reads and writes the answer to an upload request on one stream: the shallow update if the
 * request has a depth, the ACK or NAK lines, then the pack. UploadPackResponse::Decode runs the
 * two base-class decoders in that order over one PeekingReader, which then serves the pack through
 * Read. Encode writes the same parts in the same order and copies the rest of the pack. Read and
 * Encode need a buffered reader, set by a successful Decode or by
 * NewUploadPackResponseWithPackfile.
 */
#include "gitengine/plumbing/protocol/packp/uppackresp.h"

#include <fmt/core.h>

#include "base/text.h"
#include "gitengine/plumbing/format/pktline/pktline.h"

namespace gitengine::plumbing::protocol::packp {

namespace {

constexpr std::string_view kShallowPrefix = "shallow ";
constexpr std::string_view kUnshallowPrefix = "unshallow ";

// The result is a view into `s`, so it lives no longer than the text behind it. Blank input gives
// an empty view; otherwise " ab\n" has its first character at 1 and its last at 2, which gives a
// length of 2 - 1 + 1 = 2.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool IsAckOrNak(std::string_view s) { return s == "ACK" || s == "NAK"; }

}  // namespace

// Adds to both lists without clearing them. Lines with neither prefix are skipped, and an empty
// line, which is how a flush-pkt shows up, ends the update.
base::Error ShallowUpdate::Decode(base::Reader* r) {
  format::pktline::Scanner s(r);
  while (s.Scan()) {
    std::string_view line = TrimSpace(s.Text());
    // The sizes are the prefix and 40 digits: 8 + 40 = 48 and 10 + 40 = 50. They hold for the
    // trimmed line, so a line feed at the end doesn't count.
    for (auto [prefix, size, list] : {std::tuple{kShallowPrefix, size_t{48}, &Shallows},
                                      std::tuple{kUnshallowPrefix, size_t{50}, &Unshallows}}) {
      if (!line.starts_with(prefix)) continue;
      if (line.size() != size) return base::Errorf("malformed {}{}", prefix, base::Quote(line));
      list->push_back(NewHash(line.substr(prefix.size())));
    }
    if (line.empty()) return {};
  }
  return s.Err();
}

base::Error ShallowUpdate::Encode(base::Writer* w) const {
  format::pktline::Encoder e(w);
  for (const auto& h : Shallows) RETURN_IF_ERROR(e.Encodef("{}{}\n", kShallowPrefix, h.String()));
  for (const auto& h : Unshallows) RETURN_IF_ERROR(e.Encodef("{}{}\n", kUnshallowPrefix, h.String()));
  // The flush is written even when both lists are empty, because Decode reads on until it meets
  // one.
  return e.Flush();
}

base::Error ServerResponse::Decode(PeekingReader* r, bool multi_ack) {
  if (multi_ack) return ErrMultiACKUnsupported;
  format::pktline::Scanner s(r);
  for (;;) {
    if (!s.Scan()) return s.Err();
    std::string_view line = s.Text();
    if (line.empty()) return base::Error::New("unexpected flush");
    if (line.starts_with("ACK")) {
      // 44 is "ACK", a space and 40 digits.
      if (line.size() < 44) return base::Errorf("malformed ACK {}", base::Quote(line));
      size_t sp = line.find(' ');
      size_t from = sp == std::string_view::npos ? 0 : sp + 1;
      // The space may stand later than expected: at index 10 of a 44-character line it leaves only
      // 33 characters for the id. Text after the id, such as " continue", is ignored.
      if (line.size() - from < Hash::kHexSize) return base::Errorf("malformed ACK {}", base::Quote(line));
      ACKs.push_back(NewHash(line.substr(from, Hash::kHexSize)));
    } else if (!line.starts_with("NAK")) {
      return base::Errorf("unexpected content {}", base::Quote(line));
    }
    // Another ACK or NAK line may follow; anything else is the pack.
    auto next = r->Peek(7);
    // Input that ends after an acknowledgement is a complete answer with an empty pack.
    if (!next) return base::Is(next.error(), base::ErrEOF) ? base::Error() : next.error();
    // Fewer than 7 bytes can't hold a length and a word. This also keeps the substr calls below in
    // range.
    if (next->size() < 7) return {};
    std::string_view ahead = base::AsText(*next);
    // In "0008NAK" the word is found at 4, after the length digits. Peek consumes nothing, so when
    // neither place matches, the pack is still whole for Read.
    if (!IsAckOrNak(ahead.substr(0, 3)) && !IsAckOrNak(ahead.substr(4, 3))) return {};
  }
}

base::Error ServerResponse::Encode(base::Writer* w) const {
  if (ACKs.size() > 1) return ErrMultiACKUnsupported;
  format::pktline::Encoder e(w);
  if (ACKs.empty()) return e.Encodef("{}\n", "NAK");
  return e.Encodef("ACK {}\n", ACKs[0].String());
}

std::unique_ptr<UploadPackResponse> NewUploadPackResponse(const UploadPackRequest& req) {
  bool multi_ack = req.Capabilities.Supports(capability::kMultiACK) ||
                   req.Capabilities.Supports(capability::kMultiACKDetailed);
  return std::make_unique<UploadPackResponse>(!IsZero(req.Depth), multi_ack);
}

std::unique_ptr<UploadPackResponse> NewUploadPackResponseWithPackfile(const UploadPackRequest& req,
                                                                     std::shared_ptr<base::ReadCloser> pack) {
  std::unique_ptr<UploadPackResponse> resp = NewUploadPackResponse(req);
  // The reader takes the plain pointer before `pack` is moved from; stream_ then keeps that object
  // alive for it.
  resp->buffered_ = std::make_unique<PeekingReader>(pack.get(), 64 * 1024);
  resp->stream_ = std::move(pack);
  return resp;
}

base::Error UploadPackResponse::Decode(std::shared_ptr<base::ReadCloser> stream) {
  // The pack is read through this buffer too: a large one keeps the reads of
  // the transport's stream few.
  auto buffered = std::make_unique<PeekingReader>(stream.get(), 64 * 1024);
  if (is_shallow_) RETURN_IF_ERROR(ShallowUpdate::Decode(buffered.get()));
  RETURN_IF_ERROR(ServerResponse::Decode(buffered.get(), is_multi_ack_));
  // Both members are set only once everything before the pack has been read, so after a failure
  // Read still reports an undecoded response and Close does nothing.
  stream_ = std::move(stream);
  buffered_ = std::move(buffered);
  return {};
}

base::Result<size_t> UploadPackResponse::Read(std::span<std::byte> dst) {
  if (!buffered_) return std::unexpected(ErrUploadPackResponseNotDecoded);
  // Reads must go through the buffer, which may already hold pack bytes taken from the stream.
  return buffered_->Read(dst);
}

base::Error UploadPackResponse::Close() {
  if (!stream_) return {};
  return stream_->Close();
}

base::Error UploadPackResponse::Encode(base::Writer* w) {
  if (!buffered_) return ErrUploadPackResponseNotDecoded;
  if (is_shallow_) RETURN_IF_ERROR(ShallowUpdate::Encode(w));
  RETURN_IF_ERROR(ServerResponse::Encode(w));
  // The copy uses up the pack. Its outcome goes to CheckClose instead of being returned at once,
  // because the response is closed after the copy.
  auto copied = base::Copy(*w, *buffered_);
  return base::CheckClose(*this, copied ? base::Error() : copied.error());
}

}  // namespace gitengine::plumbing::protocol::packp
