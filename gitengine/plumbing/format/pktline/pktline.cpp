/*
 * Writes and reads pkt-lines. The encoder puts the total length, as four hexadecimal digits,
 * before each payload; the scanner reads those digits, checks the range and then reads just that
 * many bytes less four, keeping them in a buffer it uses again for the next line.
 */
#include "gitengine/plumbing/format/pktline/pktline.h"

namespace gitengine::plumbing::format::pktline {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Lowercase hexadecimal only: git writes lowercase, and an uppercase digit
// means the stream is not what we think it is.
int HexValue(std::byte b) {
  auto c = static_cast<char>(b);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

base::Error Encoder::Flush() { return base::WriteString(*w_, kFlush); }

base::Error Encoder::Encode(std::span<const std::byte> payload) {
  // Checked before anything is written, so a refused payload leaves no stray header in the stream.
  if (payload.size() > kMaxPayloadSize) return ErrPayloadTooLong;
  if (payload.empty()) return Flush();
  // The largest payload gives 65516 + 4 = 0xfff0, so the mask never cuts a length; 7 bytes give
  // 11, written 000b.
  size_t n = (payload.size() + 4) & 0xffff;
  const char header[4] = {kHexDigits[(n >> 12) & 0xf], kHexDigits[(n >> 8) & 0xf], kHexDigits[(n >> 4) & 0xf],
                          kHexDigits[n & 0xf]};
  RETURN_IF_ERROR(base::WriteString(*w_, std::string_view(header, 4)));
  return base::WriteAll(*w_, payload);
}

base::Error Encoder::Encode(std::initializer_list<std::span<const std::byte>> payloads) {
  for (const auto& p : payloads) RETURN_IF_ERROR(Encode(p));
  return {};
}

base::Error Encoder::EncodeString(std::string_view payload) { return Encode(base::AsBytes(payload)); }

base::Error Encoder::EncodeString(std::initializer_list<std::string_view> payloads) {
  for (const auto& p : payloads) RETURN_IF_ERROR(Encode(base::AsBytes(p)));
  return {};
}

bool Scanner::Scan() {
  err_ = {};
  size_ = 0;
  if (base::Error e = base::ReadFull(*r_, len_); e) {
    if (base::Is(e, base::ErrEOF)) return false;  // clean end between lines
    err_ = base::Is(e, base::ErrUnexpectedEOF) ? ErrInvalidPktLen : e;
    return false;
  }
  size_t n = 0;
  for (std::byte b : len_) {
    int v = HexValue(b);
    if (v < 0) {
      err_ = ErrInvalidPktLen;
      return false;
    }
    n = n * 16 + static_cast<size_t>(v);
  }
  if (n == 0) return true;  // flush-pkt
  // Lengths 1 to 3 would not even cover their own digits, and 4 would be an empty line, which the
  // encoder writes as a flush-pkt.
  if (n <= 4 || n > kOversizePayloadMax + 4) {
    err_ = ErrInvalidPktLen;
    return false;
  }
  size_t want = n - 4;
  // The buffer may be longer than this line, so size_ marks the part that counts.
  if (payload_.size() < want) payload_.resize(want);
  if (base::Error e = base::ReadFull(*r_, std::span(payload_).first(want)); e) {
    err_ = e;  // ErrEOF before the payload, ErrUnexpectedEOF inside it
    return false;
  }
  size_ = want;
  return true;
}

}  // namespace gitengine::plumbing::format::pktline
