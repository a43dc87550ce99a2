// What the message codecs of the smart protocol share: the error of the
// line-oriented decoders, a reader of pkt-lines as text lines, and strict
// parsing of object ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/format/pktline/pktline.h"
#include "gitengine/plumbing/hash.h"

namespace gitengine::plumbing::protocol::packp {

// The failure of a line-oriented decoder. Msg is "pkt-line <n>: <message>";
// Data holds the line (or its unread rest) at which decoding failed. The
// error's text is Msg, followed by " (<Data>)" when Data is not empty.
struct ErrUnexpectedData {
  std::string Msg;
  std::string Data;
};

base::Error NewErrUnexpectedData(std::string msg, std::string_view data);

// Reads pkt-lines as lines: counts them from 1 and removes one trailing line
// feed. The current line is owned by the reader and valid until the next call.
class LineReader {
 public:
  explicit LineReader(base::Reader* r) : s_(r) {}

  // The next line; false at the end of the input (Err empty) or on a scanner failure.
  bool Next();
  std::string_view Line() const { return line_; }
  int Count() const { return count_; }
  const base::Error& Err() const { return s_.Err(); }

  // An ErrUnexpectedData naming the current line number.
  base::Error Unexpected(std::string_view message, std::string_view data) const;

 private:
  format::pktline::Scanner s_;
  std::string line_;  // reused from line to line
  int count_ = 0;
};

// A buffered reader (the source is not owned) that can look ahead: the
// decoders peek at what follows without consuming it, so bytes buffered while
// reading messages are not lost to the pack after them.
class PeekingReader : public base::BufferedSource {
 public:
  explicit PeekingReader(base::Reader* src, size_t buffer_size = 4096) : src_(src), buf_(buffer_size) {}

  base::Result<std::span<const std::byte>> Fill() override;
  void Consume(size_t n) override { start_ += n; }
  // Up to n bytes without consuming them: fewer only at the end of the
  // stream (ErrEOF when nothing is left). n must not exceed the buffer size.
  base::Result<std::span<const std::byte>> Peek(size_t n);

 private:
  base::Reader* src_;
  std::vector<std::byte> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Exactly 40 hexadecimal digits of either case, else the reason why not.
base::Result<Hash> ParseHashHex(std::string_view hex);

}  // namespace gitengine::plumbing::protocol::packp
