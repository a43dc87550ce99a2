/*
 * Turns pkt-lines into counted text lines, buffers a byte stream with look-ahead, and parses
 * object ids strictly. LineReader attaches its line number to the errors it builds, and
 * PeekingReader keeps unread bytes between start_ and end_ of one fixed buffer.
 */
#include "gitengine/plumbing/protocol/packp/common.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace gitengine::plumbing::protocol::packp {

base::Error NewErrUnexpectedData(std::string msg, std::string_view data) {
  std::string text = data.empty() ? msg : fmt::format("{} ({})", msg, data);
  return base::Error::WithPayload(std::move(text), ErrUnexpectedData{std::move(msg), std::string(data)});
}

bool LineReader::Next() {
  // Counted before the read, so an error at the end of input names the line that was expected. On
  // failure line_ keeps the previous text.
  ++count_;
  if (!s_.Scan()) return false;
  std::string_view text = s_.Text();
  if (text.ends_with('\n')) text.remove_suffix(1);
  line_.assign(text);
  return true;
}

base::Error LineReader::Unexpected(std::string_view message, std::string_view data) const {
  return NewErrUnexpectedData(fmt::format("pkt-line {}: {}", count_, message), data);
}

base::Result<std::span<const std::byte>> PeekingReader::Fill() {
  if (start_ == end_) {
    start_ = end_ = 0;
    ASSIGN_OR_RETURN(size_t n, src_->Read(buf_));
    end_ = n;
  }
  return std::span<const std::byte>(buf_).subspan(start_, end_ - start_);
}

base::Result<std::span<const std::byte>> PeekingReader::Peek(size_t n) {
  // Moves the unread bytes to the front to make room, which invalidates spans handed out earlier.
  // With 4096 bytes and start_ at 4094, Peek(4) moves two bytes and reads on from offset 2.
  if (end_ - start_ < n && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto got = src_->Read(std::span(buf_).subspan(end_));
    if (!got) {
      if (!base::Is(got.error(), base::ErrEOF)) return std::unexpected(got.error());
      if (start_ == end_) return std::unexpected(base::ErrEOF);
      // The source ended with some bytes still held, so the caller gets a short span.
      break;
    }
    end_ += *got;
  }
  return std::span<const std::byte>(buf_).subspan(start_, std::min(n, end_ - start_));
}

base::Result<Hash> ParseHashHex(std::string_view hex) {
  if (hex.size() != Hash::kHexSize) {
    return std::unexpected(base::Errorf("wrong length {}, want {}", hex.size(), Hash::kHexSize));
  }
  // Checked up front because NewHash returns a plain Hash and cannot report a bad digit.
  for (char c : hex) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return std::unexpected(base::Errorf("invalid hexadecimal digit {}", base::Quote(std::string_view(&c, 1))));
  }
  return NewHash(hex);
}

}  // namespace gitengine::plumbing::protocol::packp
