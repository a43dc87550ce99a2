// Pkt-line framing of git's smart protocol: a four-digit hexadecimal length
// (the four digits included) followed by the payload, and the flush-pkt
// "0000". Nothing here interprets payloads; an "ERR " line of a server is an
// ordinary payload.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/io.h"
#include "base/text.h"

namespace gitengine::plumbing::format::pktline {

// The longest payload the encoder writes (total length "fff0").
inline constexpr size_t kMaxPayloadSize = 65516;
// The longest payload the scanner accepts (total length "fff4").
inline constexpr size_t kOversizePayloadMax = 65520;

inline constexpr std::string_view kFlush = "0000";

inline const base::Error ErrPayloadTooLong = base::Error::New("payload is too long");
inline const base::Error ErrInvalidPktLen = base::Error::New("invalid pkt-len found");

// Writes pkt-lines to a writer (not owned). Unbuffered: each line reaches the
// writer at once, as two writes (header, then payload).
class Encoder {
 public:
  explicit Encoder(base::Writer* w) : w_(w) {}

  [[nodiscard]] base::Error Flush();
  // Each payload is written as its own pkt-line, in order; an empty payload
  // is the flush-pkt. The first failure stops the rest.
  [[nodiscard]] base::Error Encode(std::span<const std::byte> payload);
  [[nodiscard]] base::Error Encode(std::initializer_list<std::span<const std::byte>> payloads);
  [[nodiscard]] base::Error EncodeString(std::string_view payload);
  [[nodiscard]] base::Error EncodeString(std::initializer_list<std::string_view> payloads);
  // One pkt-line of formatted text. Data that may hold braces goes in as an
  // argument, never as the format.
  template <class... Args>
  [[nodiscard]] base::Error Encodef(fmt::format_string<Args...> format, Args&&... args) {
    return EncodeString(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  base::Writer* w_;
};

// Reads pkt-lines from a reader (not owned). It reads exactly the bytes of
// each pkt-line and never ahead, so whatever follows the last scanned line
// (a pack, say) is still unread in the reader.
class Scanner {
 public:
  explicit Scanner(base::Reader* r) : r_(r) {}

  // Reads the next pkt-line: true when one was read (a flush-pkt included),
  // false at the end of the input or on a failure (see Err).
  bool Scan();
  // The current payload, empty for a flush-pkt; valid until the next Scan.
  std::span<const std::byte> Bytes() const { return {payload_.data(), size_}; }
  std::string_view Text() const { return {reinterpret_cast<const char*>(payload_.data()), size_}; }
  // The failure that made Scan return false; empty when the input ended at a
  // pkt-line boundary.
  const base::Error& Err() const { return err_; }

 private:
  base::Reader* r_;
  base::Error err_;
  std::vector<std::byte> payload_;  // reused; grown, never shrunk
  size_t size_ = 0;
  std::array<std::byte, 4> len_{};
};

}  // namespace gitengine::plumbing::format::pktline
