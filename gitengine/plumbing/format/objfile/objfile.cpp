/*
 * Turns a git loose object stream into a header, content and object id, and back. Header has to
 * run before Read: both draw from the same inflater, and only Header creates the hasher that Read
 * feeds. On the writing side pending_ counts the declared bytes still to come: WriteHeader sets
 * it, Write lowers it and Close insists that it is zero.
 */
#include "gitengine/plumbing/format/objfile/objfile.h"

#include <charconv>

#include <fmt/core.h>

#include "base/text.h"

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/error.h"

namespace gitengine::plumbing::format::objfile {

namespace {

// Longer than any real type name or 64-bit size: a header that goes on is
// not a header.
constexpr size_t kMaxTypeName = 16;
constexpr size_t kMaxSizeDigits = 24;

}  // namespace

base::Result<std::unique_ptr<Reader>> Reader::New(base::Reader* source) {
  // The inflater gets the address of buffered_, so the reader lives on the heap, where that
  // address holds while the pointer is handed on.
  std::unique_ptr<Reader> r(new Reader(source));
  // Check the two-byte zlib header now, as opening a zlib stream does.
  auto head = r->buffered_.Fill();
  if (!head) return std::unexpected(packfile::AddDetails(packfile::ErrZLib, head.error().Message()));
  if (head->size() >= 2) {
    const unsigned cmf = static_cast<uint8_t>((*head)[0]), flg = static_cast<uint8_t>((*head)[1]);
    // Asks for deflate (8), a window of at most 32 KiB, a header divisible by 31 and no preset
    // dictionary. 0x78 0x9c passes, as 0x789c is 30876 = 31 * 996; the text "th" fails on its low
    // nibble 4.
    if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) {
      return std::unexpected(packfile::AddDetails(packfile::ErrZLib, "zlib: invalid header"));
    }
  }
  r->inflater_.Reset(&r->buffered_);
  return r;
}

// Takes one byte at a time, so that nothing after the delimiter leaves the inflater and the
// content stays for Read. The delimiter is consumed but not returned; exactly `max` bytes before
// it still pass.
base::Result<std::string> Reader::ReadUntil(char delimiter, size_t max) {
  std::string out;
  for (;;) {
    std::byte b;
    auto n = inflater_.Read(std::span(&b, 1));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF) || base::Is(n.error(), base::ErrUnexpectedEOF)) {
        return std::unexpected(ErrInvalidHeader);
      }
      if (base::Is(n.error(), base::ErrZlibCorrupt)) {
        return std::unexpected(packfile::AddDetails(packfile::ErrZLib, n.error().Message()));
      }
      return std::unexpected(n.error());
    }
    if (static_cast<char>(b) == delimiter) return out;
    if (out.size() >= max) return std::unexpected(ErrInvalidHeader);
    out.push_back(static_cast<char>(b));
  }
}

base::Result<ObjectHeader> Reader::Header() {
  ASSIGN_OR_RETURN(std::string name, ReadUntil(' ', kMaxTypeName));
  ObjectHeader h;
  auto t = ParseObjectType(name);
  if (!t) return std::unexpected(t.error());
  h.Type = *t;
  ASSIGN_OR_RETURN(std::string digits, ReadUntil('\0', kMaxSizeDigits));
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  // from_chars accepts no plus sign. A lone "+" leaves first == last and is refused below.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, h.Size);
  if (ec != std::errc() || end != last || first == last) return std::unexpected(ErrInvalidHeader);
  hasher_.emplace(NewHasher(h.Type, h.Size));
  return h;
}

base::Result<size_t> Reader::Read(std::span<std::byte> dst) {
  ASSIGN_OR_RETURN(size_t n, inflater_.Read(dst));
  if (hasher_) hasher_->Write(dst.first(n));
  return n;
}

plumbing::Hash Reader::Hash() const { return hasher_ ? hasher_->Sum() : plumbing::Hash(); }

base::Error Writer::WriteHeader(ObjectType t, int64_t size) {
  if (!Valid(t)) return ErrInvalidType;
  if (size < 0) return ErrNegativeSize;
  const std::string header = fmt::format("{} {}", String(t), size) + '\0';
  auto err = base::WriteAll(zlib_, base::AsBytes(header));
  pending_ = size;
  hasher_.emplace(NewHasher(t, size));
  return err;
}

base::Result<size_t> Writer::Write(std::span<const std::byte> src) {
  if (closed_) return std::unexpected(ErrClosed);
  // With 5 bytes declared, "abcdef" writes "abcde", brings pending_ to 0 and returns ErrOverflow.
  // Before a header pending_ is 0, so any content overflows.
  const bool cut = static_cast<int64_t>(src.size()) > pending_;
  if (cut) {
    src = src.first(static_cast<size_t>(pending_));
    overflowed_ = true;
  }
  if (!src.empty()) {
    RETURN_IF_ERROR(base::WriteAll(zlib_, src));
    if (hasher_) hasher_->Write(src);
    pending_ -= static_cast<int64_t>(src.size());
  }
  if (cut) return std::unexpected(ErrOverflow);
  return src.size();
}

plumbing::Hash Writer::Hash() const { return hasher_ ? hasher_->Sum() : plumbing::Hash(); }

base::Error Writer::Close() {
  if (closed_) return {};
  // Tested before pending_, which is 0 after an overflow and would let the object pass as
  // complete.
  if (overflowed_) return ErrOverflow;
  if (pending_ > 0) return base::Error::WithCause(fmt::format("{}: {} bytes missing", ErrShortContent.Message(), pending_),
                                                  ErrShortContent);
  RETURN_IF_ERROR(zlib_.Close());
  closed_ = true;
  return {};
}

}  // namespace gitengine::plumbing::format::objfile
