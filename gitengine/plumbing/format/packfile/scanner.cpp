#include "gitengine/plumbing/format/packfile/scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/zlib.h"
#include "gitengine/plumbing/format/internal/big_endian.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/format/packfile/pool.h"

namespace gitengine::plumbing::format::packfile {

namespace {

// The first read after a jump: most objects looked up by offset are small, and
// a whole buffer's read would copy mostly bytes of other objects.
constexpr size_t kFirstReadSize = 4 * 1024;
constexpr size_t kTrailerSize = Hash::kSize;
// Room reserved up front for an object's data at most; larger data grows as
// it really inflates, so a header alone cannot make us allocate without bound.
constexpr int64_t kMaxReserve = 64 << 20;

}  // namespace

base::Result<size_t> BytesReadSeeker::Read(std::span<std::byte> dst) {
  if (pos_ >= static_cast<int64_t>(data_.size())) return std::unexpected(base::ErrEOF);
  const size_t n = std::min(dst.size(), data_.size() - static_cast<size_t>(pos_));
  std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

base::Result<int64_t> BytesReadSeeker::Seek(int64_t offset, int whence) {
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : static_cast<int64_t>(data_.size());
  if (base + offset < 0) return std::unexpected(base::ErrnoError("seek", EINVAL));
  pos_ = base + offset;
  return pos_;
}

// The scanner's buffered view of its source. Every consumed byte goes into the
// running CRC-32 of the current object and, while the pack is read from its
// first byte without jumps, into the SHA-1 that the trailer is checked with.
// Bytes already in memory are viewed where they are, not copied.
class Scanner::Source : public base::BufferedSource {
 public:
  explicit Source(Scanner* scanner)
      : scanner_(scanner), buf_(GetCopyBuffer()), sha_(internal::NewSha1()) {}

  void Reset(base::Reader* reader, int64_t position) {
    reader_ = reader;
    const auto* bytes = dynamic_cast<const BytesReadSeeker*>(reader);
    memory_ = bytes != nullptr;
    if (memory_) bytes_ = bytes->Bytes();
    start_ = end_ = 0;
    buf_pos_ = position;
    jumped_ = position != 0;
    crc_ = 0;
    sha_.Reset();
    hashing_ = position == 0;
  }

  base::Result<std::span<const std::byte>> Fill() override {
    if (start_ == end_) {
      buf_pos_ += static_cast<int64_t>(end_);
      start_ = end_ = 0;
      if (memory_) {
        if (buf_pos_ >= static_cast<int64_t>(bytes_.size())) return std::unexpected(base::ErrEOF);
        view_ = bytes_.data() + buf_pos_;
        end_ = bytes_.size() - static_cast<size_t>(buf_pos_);
      } else {
        auto n = reader_->Read(std::span(buf_->data(), jumped_ ? kFirstReadSize : buf_->size()));
        if (!n) return std::unexpected(n.error());
        view_ = buf_->data();
        end_ = *n;
      }
      jumped_ = false;
    }
    return std::span<const std::byte>(view_ + start_, end_ - start_);
  }

  void Consume(size_t n) override {
    std::span<const std::byte> used(view_ + start_, n);
    if (crc_wanted_) crc_ = base::Crc32(crc_, used);
    if (hashing_) sha_.Write(used);
    start_ += n;
    scanner_->offset_ += static_cast<int64_t>(n);
  }

  // One byte, or the read error.
  base::Result<uint8_t> ReadByte() {
    if (start_ == end_) {
      auto in = Fill();
      if (!in) return std::unexpected(in.error());
    }
    auto b = static_cast<uint8_t>(view_[start_]);
    Consume(1);
    return b;
  }

  // Moves to `offset` within the buffered bytes when it lies there; else
  // drops the buffer and tells the caller to seek the source.
  bool SeekInBuffer(int64_t offset) {
    hashing_ = false;
    if (offset >= buf_pos_ && offset <= buf_pos_ + static_cast<int64_t>(end_)) {
      start_ = static_cast<size_t>(offset - buf_pos_);
      return true;
    }
    start_ = end_ = 0;
    buf_pos_ = offset;
    jumped_ = true;
    return false;
  }

  void StartCRC() { crc_ = 0; }
  void OmitCRC() { crc_wanted_ = false; }
  uint32_t CRC() const { return crc_; }
  bool Hashing() const { return hashing_; }
  // The SHA-1 of everything consumed; stops hashing.
  Hash TakeDigest() {
    hashing_ = false;
    return sha_.Sum();
  }

 private:
  Scanner* scanner_;
  base::Reader* reader_ = nullptr;
  // Pooled: a pack opened for each object read would allocate and fault in a
  // buffer per object.
  Pooled<ByteBuffer> buf_;
  // A source of bytes in memory, read in place.
  bool memory_ = false;
  std::span<const std::byte> bytes_;
  const std::byte* view_ = nullptr;  // the bytes at hand: in buf_, or in bytes_
  size_t start_ = 0, end_ = 0;
  int64_t buf_pos_ = 0;  // position of view_[0] in the source
  uint32_t crc_ = 0;
  bool crc_wanted_ = true;
  Hasher sha_;
  bool hashing_ = false;
  bool jumped_ = false;  // the next read is the first after a jump
};

Scanner::Scanner(base::Reader* source) : src_(std::make_unique<Source>(this)) { Reset(source); }

Scanner::~Scanner() = default;

void Scanner::OmitCRC() { src_->OmitCRC(); }

void Scanner::Reset(base::Reader* source) {
  seeker_ = dynamic_cast<utils::ioutil::Seeker*>(source);
  read_seeker_ = dynamic_cast<ReadSeeker*>(source);
  offset_ = 0;
  if (seeker_) {
    if (auto pos = seeker_->Seek(0, SEEK_CUR)) offset_ = *pos;
  }
  src_->Reset(source, offset_);
  header_ = {};
  pending_ = false;
}

base::Result<PackHeader> Scanner::Header() {
  if (header_.Version != 0) return header_;
  std::byte raw[12];
  if (auto err = base::ReadFull(*src_, std::span(raw, 4)); err) {
    if (base::Is(err, base::ErrEOF)) return std::unexpected(ErrEmptyPackfile);
    return std::unexpected(err);
  }
  if (std::memcmp(raw, "PACK", 4) != 0) return std::unexpected(ErrBadSignature);
  RETURN_IF_ERROR(base::ReadFull(*src_, std::span(raw + 4, 8)));
  const uint32_t version = internal::BigEndian32(raw + 4);
  if (version != 2) return std::unexpected(AddDetails(ErrUnsupportedVersion, fmt::format("{}", version)));
  header_ = {version, internal::BigEndian32(raw + 8)};
  return header_;
}

base::Error Scanner::DoPending() {
  if (header_.Version == 0) {
    if (auto h = Header(); !h) return h.error();
  }
  if (!pending_) return {};
  struct Discard {
    ByteBuffer& buf;
    std::span<std::byte> Room(size_t n) { return std::span(buf.data(), std::min(n, buf.size())); }
    base::Error Commit(size_t) { return {}; }
  };
  auto buf = GetCopyBuffer();
  Discard discard{*buf};
  auto data = Inflate(discard, true);
  if (!data) return data.error();
  return {};
}

base::Result<ObjectHeader> Scanner::NextObjectHeader() {
  RETURN_IF_ERROR(DoPending());
  return ReadObjectHeader();
}

base::Result<ObjectHeader> Scanner::ReadObjectHeader() {
  src_->StartCRC();
  ObjectHeader h;
  h.Offset = offset_;
  auto first = src_->ReadByte();
  if (!first) {
    // The pack header announced this object.
    return std::unexpected(base::Is(first.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : first.error());
  }
  uint8_t b = *first;
  h.Type = static_cast<ObjectType>((b >> 4) & 7);
  uint64_t size = b & 0x0f;
  for (unsigned shift = 4; b & 0x80; shift += 7) {
    ASSIGN_OR_RETURN(b, src_->ReadByte());
    if (shift < 64) size |= uint64_t{b & 0x7fu} << shift;
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(ErrImplausibleSize);
  h.Length = static_cast<int64_t>(size);
  if (h.Type == ObjectType::OFSDelta) {
    ASSIGN_OR_RETURN(b, src_->ReadByte());
    uint64_t distance = b & 0x7f;
    while (b & 0x80) {
      ASSIGN_OR_RETURN(b, src_->ReadByte());
      if (distance > (UINT64_MAX >> 8)) return std::unexpected(ErrImplausibleSize);
      distance = ((distance + 1) << 7) | (b & 0x7f);
    }
    // A base lies before its delta, never at or before the pack's start.
    if (distance == 0 || distance > static_cast<uint64_t>(h.Offset)) return std::unexpected(ErrImplausibleSize);
    h.OffsetReference = h.Offset - static_cast<int64_t>(distance);
  } else if (h.Type == ObjectType::REFDelta) {
    RETURN_IF_ERROR(base::ReadFull(*src_, h.Reference.MutableBytes()));
  }
  pending_header_ = h;
  pending_ = true;
  return h;
}

base::Error Scanner::SeekTo(int64_t offset) {
  if (!seeker_) return ErrSeekNotSupported;
  if (header_.Version == 0) header_.Version = 2;
  if (src_->SeekInBuffer(offset)) {
    offset_ = offset;
    return {};
  }
  ASSIGN_OR_RETURN(int64_t pos, seeker_->Seek(offset, SEEK_SET));
  offset_ = pos;
  src_->SeekInBuffer(pos);
  return {};
}

base::Result<ObjectHeader> Scanner::SeekObjectHeader(int64_t offset) {
  RETURN_IF_ERROR(SeekTo(offset));
  pending_ = false;
  return ReadObjectHeader();
}

base::Result<int64_t> Scanner::SeekFromStart(int64_t offset) {
  const int64_t previous = offset_;
  RETURN_IF_ERROR(SeekTo(offset));
  pending_ = false;
  return previous;
}

template <class Sink>
base::Result<ObjectData> Scanner::Inflate(Sink&& sink, bool discarding) {
  pending_ = false;
  const int64_t want = pending_header_.Length;
  auto inflater = GetInflater();
  inflater->Reset(src_.get());
  int64_t written = 0;
  for (;;) {
    // Ask for one byte more than the header allows, so that data longer than
    // declared is noticed without being kept.
    auto chunk = sink.Room(static_cast<size_t>(std::min<int64_t>(want - written + 1, kCopyBufferSize)));
    auto n = inflater->Read(chunk);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    written += static_cast<int64_t>(*n);
    if (written > want) break;
    RETURN_IF_ERROR(sink.Commit(*n));
  }
  if (written != want) {
    std::string text = discarding ? fmt::format("error discarding object, discarded {}, expected {}", written, want)
                                  : fmt::format("{}: inflated {}, expected {}", ErrObjectSizeMismatch.Message(),
                                                written, want);
    return std::unexpected(base::Error::WithCause(std::move(text), ErrObjectSizeMismatch));
  }
  return ObjectData{written, src_->CRC()};
}

base::Result<ObjectData> Scanner::NextObject(base::Writer& sink) {
  struct WriterSink {
    base::Writer& w;
    Pooled<ByteBuffer> buf = GetCopyBuffer();
    std::span<std::byte> last;
    std::span<std::byte> Room(size_t n) { return last = std::span(buf->data(), std::min(n, buf->size())); }
    base::Error Commit(size_t n) { return base::WriteAll(w, last.first(n)); }
  } s{sink, GetCopyBuffer(), {}};
  return Inflate(s, false);
}

base::Result<ObjectData> Scanner::NextObjectInto(std::vector<std::byte>& out) {
  // Overwritten in place, then cut to length: a buffer reused from object to
  // object is not zeroed again for every object.
  out.reserve(static_cast<size_t>(std::min(pending_header_.Length + 1, kMaxReserve)));
  struct VectorSink {
    std::vector<std::byte>& v;
    size_t used = 0;
    std::span<std::byte> Room(size_t n) {
      if (v.size() < used + n) v.resize(used + n);
      return std::span(v.data() + used, n);
    }
    base::Error Commit(size_t n) {
      used += n;
      return {};
    }
  } s{out};
  auto data = Inflate(s, false);
  out.resize(s.used);
  return data;
}

base::Result<Hash> Scanner::Checksum() {
  RETURN_IF_ERROR(DoPending());
  const bool verify = src_->Hashing();
  const Hash computed = src_->TakeDigest();
  Hash trailer;
  if (auto err = base::ReadFull(*src_, trailer.MutableBytes()); err) {
    if (base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
    return std::unexpected(base::Wrap(err, "reading pack trailer"));
  }
  if (verify && trailer != computed) {
    return std::unexpected(
        AddDetails(ErrChecksumMismatch, fmt::format("trailer {}, content {}", trailer.String(), computed.String())));
  }
  return trailer;
}

base::Error Scanner::Close() {
  pending_ = false;
  for (;;) {
    auto in = src_->Fill();
    if (!in) return base::Is(in.error(), base::ErrEOF) ? base::Error() : in.error();
    src_->Consume(in->size());
  }
}

}  // namespace gitengine::plumbing::format::packfile
