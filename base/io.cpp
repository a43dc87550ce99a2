/*
 * Moves bytes between readers and writers in loops that cope with short reads and writes, and
 * implements the in-memory, buffering and limiting streams. Failures travel in the Result, and
 * ErrEOF is the ordinary end that ReadAll and Copy turn into success. Buffered sources separate
 * looking (Fill) from using (Consume), so BufferedSource::Read and Copy mark bytes as used only
 * after passing them on.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace base {

Result<size_t> BufferedSource::Read(std::span<std::byte> dst) {
  if (dst.empty()) return 0;
  ASSIGN_OR_RETURN(auto avail, Fill());
  size_t n = std::min(avail.size(), dst.size());
  std::memcpy(dst.data(), avail.data(), n);
  Consume(n);
  return n;
}

// Short reads are gathered until `dst` is full: 8 bytes wanted from a stream of 5 get those 5,
// then meet ErrEOF with `done` at 5 and give ErrUnexpectedEOF. An empty `dst` succeeds without
// touching the reader.
Error ReadFull(Reader& r, std::span<std::byte> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    auto n = r.Read(dst.subspan(done));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return done == 0 ? ErrEOF : ErrUnexpectedEOF;
      return n.error();
    }
    done += *n;
  }
  return {};
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t chunk = 32 * 1024;
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    auto n = r.Read(std::span(reinterpret_cast<std::byte*>(out.data()) + old, chunk));
    if (!n) {
      out.resize(old);
      if (Is(n.error(), ErrEOF)) return out;
      return std::unexpected(n.error());
    }
    out.resize(old + *n);
    // The chunk doubles after each read from 32 KiB and stops at 4 MiB, reached with the eighth
    // read, so long streams take fewer reads while short ones allocate little.
    if (chunk < 4 * 1024 * 1024) chunk *= 2;
  }
}

Error WriteAll(Writer& w, std::span<const std::byte> src) {
  while (!src.empty()) {
    auto n = w.Write(src);
    if (!n) return n.error();
    // A writer that keeps taking nothing would hold this loop for ever.
    if (*n == 0) return ErrShortWrite;
    src = src.subspan(std::min(*n, src.size()));
  }
  return {};
}

Error WriteString(Writer& w, std::string_view text) {
  return WriteAll(w, std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  if (auto* buffered = dynamic_cast<BufferedSource*>(&src)) {
    int64_t total = 0;
    for (;;) {
      auto avail = buffered->Fill();
      if (!avail) {
        if (Is(avail.error(), ErrEOF)) return total;
        return std::unexpected(avail.error());
      }
      RETURN_IF_ERROR(WriteAll(dst, *avail));
      total += static_cast<int64_t>(avail->size());
      // Used up only after the write succeeded, so a failed write leaves these bytes in the
      // source.
      buffered->Consume(avail->size());
    }
  }
  std::vector<std::byte> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return total;
      return std::unexpected(n.error());
    }
    RETURN_IF_ERROR(WriteAll(dst, std::span(buf).first(*n)));
    total += static_cast<int64_t>(*n);
  }
}

Error CheckClose(Closer& c, Error first) {
  Error closed = c.Close();
  return first ? first : closed;
}

BytesReader::BytesReader(std::string_view data)
    : data_(reinterpret_cast<const std::byte*>(data.data()), data.size()) {}

std::unique_ptr<BytesReader> BytesReader::Owning(std::string data) {
  auto r = std::make_unique<BytesReader>(std::span<const std::byte>());
  r->owned_ = std::move(data);
  // The view is made from the string's final place, because moving a short string can put its
  // characters at a new address.
  r->data_ = std::span(reinterpret_cast<const std::byte*>(r->owned_.data()), r->owned_.size());
  return r;
}

Result<std::span<const std::byte>> BytesReader::Fill() {
  if (pos_ >= data_.size()) return std::unexpected(ErrEOF);
  return data_.subspan(pos_);
}

Result<size_t> BytesReader::Read(std::span<std::byte> dst) {
  if (dst.empty()) return 0;
  if (pos_ >= data_.size()) return std::unexpected(ErrEOF);
  size_t n = std::min(dst.size(), data_.size() - pos_);
  std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> StringWriter::Write(std::span<const std::byte> src) {
  data_.append(reinterpret_cast<const char*>(src.data()), src.size());
  return src.size();
}

BufferedReader::BufferedReader(Reader* src, size_t buffer_size) : src_(src), buf_(buffer_size) {}

void BufferedReader::Reset(Reader* src) {
  src_ = src;
  start_ = end_ = 0;
}

// Reads only once the buffer is used up; until then repeated calls return the same unread bytes.
Result<std::span<const std::byte>> BufferedReader::Fill() {
  if (start_ >= end_) {
    start_ = end_ = 0;
    ASSIGN_OR_RETURN(size_t n, src_->Read(buf_));
    end_ = n;
  }
  return std::span<const std::byte>(buf_).subspan(start_, end_ - start_);
}

Result<size_t> BufferedReader::Read(std::span<std::byte> dst) {
  if (dst.empty()) return 0;
  // Large reads with nothing buffered go straight to the source.
  if (start_ >= end_ && dst.size() >= buf_.size()) return src_->Read(dst);
  return BufferedSource::Read(dst);
}

// The source may end first: with a limit of 10 and only 4 bytes there, its own ErrEOF comes
// through and Remaining() stays at 6.
Result<size_t> LimitedReader::Read(std::span<std::byte> dst) {
  if (remaining_ <= 0) return std::unexpected(ErrEOF);
  if (static_cast<int64_t>(dst.size()) > remaining_) dst = dst.first(static_cast<size_t>(remaining_));
  ASSIGN_OR_RETURN(size_t n, src_->Read(dst));
  remaining_ -= static_cast<int64_t>(n);
  return n;
}

}  // namespace base
