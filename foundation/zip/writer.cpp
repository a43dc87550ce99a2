/*
 * Entries take one path here: CreateHeader finishes the previous entry, notes the current offset
 * and hands out a writer for the new one. That writer codes the data in memory, fills in the
 * shared FileHeader and sends local header and data to the CountWriter. Close then walks the noted
 * headers and offsets to build the central directory. Offsets come from the count that the
 * CountWriter keeps, so bytes bound for the archive have to go through it, in order. Whole and
 * streamed data are coded along different routes but meet in FileWriter::Finish.
 */
#include "foundation/zip/writer.h"

#include <tuple>
#include <utility>

#include "base/zlib.h"
#include "foundation/zip/internal/bytes.h"
#include "foundation/zip/internal/records.h"

namespace foundation::zip {

using internal::PutU16;
using internal::PutU32;
using internal::PutU64;

// The archive's destination behind a buffer, counting the bytes written: the
// count is the offset of the next byte in the archive.
class CountWriter : public base::Writer {
 public:
  explicit CountWriter(base::Writer* dst) : dst_(dst) { buf_.reserve(kBufferSize); }

  // Data that does not fit behind the held bytes sends those out first, which keeps the order:
  // with 4000 bytes held, 200 more flush the 4000 and are then buffered. The buffer so stays
  // within its reserved 4096 bytes.
  base::Result<size_t> Write(std::span<const std::byte> src) override {
    if (buf_.size() + src.size() > kBufferSize) {
      RETURN_IF_ERROR(Flush());
      // Large writes skip the buffer.
      if (src.size() >= kBufferSize) {
        RETURN_IF_ERROR(base::WriteAll(*dst_, src));
        count_ += static_cast<int64_t>(src.size());
        return src.size();
      }
    }
    buf_.insert(buf_.end(), src.begin(), src.end());
    // Bytes count once they are buffered, so count() is right without a flush.
    count_ += static_cast<int64_t>(src.size());
    return src.size();
  }
  base::Error Flush() {
    if (buf_.empty()) return {};
    base::Error err = base::WriteAll(*dst_, buf_);
    // Emptied even when the write failed, so a later Flush does not send the same bytes again.
    buf_.clear();
    return err;
  }
  int64_t count() const { return count_; }
  void set_count(int64_t count) { count_ = count; }

 private:
  static constexpr size_t kBufferSize = 4096;
  base::Writer* dst_;
  std::vector<std::byte> buf_;
  int64_t count_ = 0;
};

namespace {

// Collects an entry's compressed bytes.
class TmpCountWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::span<const std::byte> src) override {
    data_.insert(data_.end(), src.begin(), src.end());
    return src.size();
  }
  // The span points into the vector and holds only until the next Write.
  std::span<const std::byte> data() const { return data_; }

 private:
  std::vector<std::byte> data_;
};

// 0xFFFFFFFF in a 32-bit size field means that the real value is in the zip64 extra field, so a
// size of exactly that value already counts as zip64, while 0xFFFFFFFE does not.
bool IsZip64(const FileHeader& h) {
  return h.CompressedSize64 >= internal::kUint32Max || h.UncompressedSize64 >= internal::kUint32Max;
}

// The length fields have 16 bits, so both lengths are tested first and a refused header leaves no
// bytes behind. CRC-32 and sizes must be final by now: nothing goes back to patch them.
base::Error WriteHeader(base::Writer& w, const FileHeader& h) {
  if (h.Name.size() > internal::kUint16Max) return ErrNameTooLong;
  if (h.Extra.size() > internal::kUint16Max) return ErrExtraTooLong;
  std::string buf;
  buf.reserve(internal::kFileHeaderLen + h.Name.size() + h.Extra.size());
  PutU32(buf, internal::kFileHeaderSignature);
  PutU16(buf, h.ReaderVersion);
  PutU16(buf, h.Flags);
  PutU16(buf, h.Method);
  PutU16(buf, h.ModifiedTime);
  PutU16(buf, h.ModifiedDate);
  PutU32(buf, h.CRC32);
  PutU32(buf, static_cast<uint32_t>(h.CompressedSize64));
  PutU32(buf, static_cast<uint32_t>(h.UncompressedSize64));
  PutU16(buf, static_cast<uint16_t>(h.Name.size()));
  PutU16(buf, static_cast<uint16_t>(h.Extra.size()));
  buf += h.Name;
  buf += h.Extra;
  return base::WriteAll(w, internal::AsBytes(buf));
}

// How Write codes an entry's whole data: stored as it is, deflated in one
// call, or through the stream of a compressor that the caller registered.
enum class WholeCoding { kStored, kDeflated, kStream };

// Codes and writes one file entry. closed_ is set by the first attempt to take data, even a failed
// one, and the methods that take data check it first, so an entry is written at most once. whole_
// steers Write only; WriteFrom streams whatever its value.
class FileWriter : public EntryWriter {
 public:
  bool written() const { return closed_; }

  FileWriter(FileHeader* fh, CountWriter* zipw, Compressor compressor, WholeCoding whole)
      : fh_(fh), zipw_(zipw), compressor_(std::move(compressor)), whole_(whole) {}

  base::Result<size_t> Write(std::span<const std::byte> data) override {
    if (closed_) return std::unexpected(ErrWriteToClosedFile);
    switch (whole_) {
      case WholeCoding::kStored:
        closed_ = true;
        return Finish(base::Crc32(0, data), data.size(), data);
      case WholeCoding::kDeflated: {
        closed_ = true;
        ASSIGN_OR_RETURN(const DeflatedEntry deflated, DeflateWhole(data));
        return Finish(base::Crc32(0, data), data.size(), deflated.span());
      }
      case WholeCoding::kStream: break;
    }
    RETURN_IF_ERROR(Feed(data));
    return FinishStream();
  }

  base::Result<size_t> WriteFrom(base::Reader& src) override {
    if (closed_) return std::unexpected(ErrWriteToClosedFile);
    std::vector<std::byte> chunk(64 * 1024);
    for (;;) {
      auto n = src.Read(chunk);
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF)) break;
        // The entry is used up: what was read before the failure stays in memory and is not
        // written as if it were the whole.
        closed_ = true;
        return std::unexpected(n.error());
      }
      RETURN_IF_ERROR(Feed(std::span(chunk).first(*n)));
    }
    return FinishStream();
  }

  // Data that the caller coded with the entry's method.
  base::Error WriteCoded(uint32_t crc, uint64_t size, std::span<const std::byte> coded) {
    if (closed_) return ErrWriteToClosedFile;
    closed_ = true;
    base::Result<size_t> written = Finish(crc, size, coded);
    return written ? base::Error() : written.error();
  }

 private:
  // Streams are made on the first data they take.
  base::Error Feed(std::span<const std::byte> data) {
    // The lambda gives the early returns inside it one exit, below which any failure closes the
    // entry.
    base::Error err = [&]() -> base::Error {
      if (!comp_) {
        comp_count_ = std::make_unique<TmpCountWriter>();
        ASSIGN_OR_RETURN(comp_, compressor_(comp_count_.get()));
      }
      // CRC-32 and size are those of the plain data and run on from chunk to chunk.
      crc_ = base::Crc32(crc_, data);
      size_ += data.size();
      return base::WriteAll(*comp_, data);
    }();
    if (err) closed_ = true;
    return err;
  }

  base::Result<size_t> FinishStream() {
    closed_ = true;
    // An empty source never reached Feed. The stream is made here, so that its Close can still
    // write the ending that even an empty deflate stream has.
    if (!comp_) RETURN_IF_ERROR(Feed({}));
    // A compressor may hold back output until Close, so the collected bytes are complete only
    // after it.
    RETURN_IF_ERROR(comp_->Close());
    base::Result<size_t> written = Finish(crc_, size_, comp_count_->data());
    comp_count_.reset();  // the compressed copy is not needed any more
    return written;
  }

  // Writes the local header and the compressed bytes.
  base::Result<size_t> Finish(uint32_t crc, uint64_t size, std::span<const std::byte> compressed) {
    // Filled in before WriteHeader reads it; Close reads the same object again for the central
    // directory.
    FileHeader& h = *fh_;
    h.CRC32 = crc;
    h.CompressedSize64 = compressed.size();
    h.UncompressedSize64 = size;
    if (IsZip64(h)) {
      // Both fields take the marker even if just one size is too large.
      h.CompressedSize = internal::kUint32Max;
      h.UncompressedSize = internal::kUint32Max;
      h.ReaderVersion = internal::kZipVersion45;
    } else {
      h.CompressedSize = static_cast<uint32_t>(h.CompressedSize64);
      h.UncompressedSize = static_cast<uint32_t>(h.UncompressedSize64);
    }
    RETURN_IF_ERROR(WriteHeader(*zipw_, h));
    RETURN_IF_ERROR(base::WriteAll(*zipw_, compressed));
    return compressed.size();
  }

  FileHeader* fh_;
  CountWriter* zipw_;
  Compressor compressor_;
  WholeCoding whole_;
  // Declared before comp_, which writes into it, so that an entry that failed midway destroys the
  // stream first.
  std::unique_ptr<TmpCountWriter> comp_count_;
  std::unique_ptr<base::WriteCloser> comp_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  bool closed_ = false;
};

class DirWriter : public EntryWriter {
 public:
  base::Result<size_t> Write(std::span<const std::byte> data) override {
    if (!data.empty()) return std::unexpected(ErrWriteToDirectory);
    return 0;
  }
  base::Result<size_t> WriteFrom(base::Reader& src) override {
    // One byte is enough to tell: only an end of input on the first read counts as empty, and
    // other read errors are passed on.
    std::byte one[1];
    auto n = src.Read(one);
    if (n) return std::unexpected(ErrWriteToDirectory);
    if (base::Is(n.error(), base::ErrEOF)) return 0;
    return std::unexpected(n.error());
  }
};

}  // namespace

Writer::Writer(base::Writer* dst) : cw_(std::make_unique<CountWriter>(dst)) {}

// Defined here because unique_ptr needs the complete CountWriter. Nothing is flushed: without
// Close, buffered bytes and the central directory are not written.
Writer::~Writer() = default;

std::unique_ptr<Writer> NewWriter(base::Writer* dst) { return std::make_unique<Writer>(dst); }

// The cast gives null both for no entry and for a directory, whose header is already out, so only
// a file entry not yet written gets the empty Write.
base::Error Writer::FinishLast() {
  auto* file = dynamic_cast<FileWriter*>(last_.get());
  if (file && !file->written()) {
    auto n = file->Write({});
    if (!n) return n.error();
  }
  last_.reset();
  return {};
}

base::Result<EntryWriter*> Writer::CreateHeader(FileHeader* fh) {
  // Compares with the latest entry only, and before FinishLast, so a refused call leaves that
  // entry open.
  if (!dir_.empty() && dir_.back().fh == fh) return std::unexpected(ErrDuplicateHeader);
  // Has to come before count() is read below, since the previous entry may still add bytes.
  RETURN_IF_ERROR(FinishLast());

  const auto [name_valid, name_require] = DetectUTF8(fh->Name);
  const auto [comment_valid, comment_require] = DetectUTF8(fh->Comment);
  // NonUTF8 overrides the detection. If neither branch applies, the flag stays as the caller set
  // it.
  if (fh->NonUTF8) {
    fh->Flags &= static_cast<uint16_t>(~kFlagUTF8);
  } else if (name_valid && comment_valid && (name_require || comment_require)) {
    fh->Flags |= kFlagUTF8;
  }

  // The high byte, which names the host system, is kept. Finish may raise ReaderVersion later.
  fh->CreatorVersion = static_cast<uint16_t>((fh->CreatorVersion & 0xff00) | internal::kZipVersion20);
  fh->ReaderVersion = internal::kZipVersion20;

  if (fh->Modified) {
    std::tie(fh->ModifiedDate, fh->ModifiedTime) = TimeToMsDosTime(*fh->Modified);
    // The extended timestamp keeps the time in UTC to the second.
    PutU16(fh->Extra, internal::kExtTimeExtraID);
    // One byte of flags and four of seconds; with ID and length the block takes 9 bytes. Being in
    // the shared Extra, it lands in the local header and in the central directory.
    PutU16(fh->Extra, 5);
    fh->Extra.push_back(1);  // flags: modification time present
    PutU32(fh->Extra, static_cast<uint32_t>(fh->Modified->unix_seconds));
  }

  // Taken before a directory's header is written below, so that it points at that header and not
  // behind it.
  const Header h{fh, static_cast<uint64_t>(cw_->count())};
  if (!fh->Name.empty() && fh->Name.back() == '/') {
    fh->Method = kStore;
    fh->Flags &= static_cast<uint16_t>(~kFlagDataDescriptor);
    fh->CompressedSize = fh->UncompressedSize = 0;
    fh->CompressedSize64 = fh->UncompressedSize64 = 0;
    RETURN_IF_ERROR(WriteHeader(*cw_, *fh));
    last_ = std::make_unique<DirWriter>();
  } else {
    const Compressor* comp = FindCompressor(fh->Method);
    if (!comp) return std::unexpected(ErrAlgorithm);
    // The builtin methods code data that is all at hand without a stream.
    WholeCoding whole = WholeCoding::kStream;
    // A registered compressor wins even for kStore and kDeflate. Otherwise a builtin method other
    // than kStore is taken as deflate, so a further builtin method would need its own case here.
    if (!compressors_.contains(fh->Method)) {
      whole = fh->Method == kStore ? WholeCoding::kStored : WholeCoding::kDeflated;
    }
    last_ = std::make_unique<FileWriter>(fh, cw_.get(), *comp, whole);
  }
  // Comes last, so that an unknown method or a failed directory header records nothing.
  dir_.push_back(h);
  return last_.get();
}

base::Result<EntryWriter*> Writer::CreateEntry(FileHeader fh) {
  FileHeader& kept = owned_.emplace_back(std::move(fh));
  auto w = CreateHeader(&kept);
  // On failure dir_ holds no pointer to the new header, so it can be dropped.
  if (!w) owned_.pop_back();
  return w;
}

// The method must still be one that FindCompressor knows, though its compressor is not run. A null
// cast means a directory, for which crc is ignored.
base::Error Writer::WriteCoded(FileHeader fh, uint32_t crc, uint64_t size, std::span<const std::byte> coded) {
  ASSIGN_OR_RETURN(EntryWriter * w, CreateEntry(std::move(fh)));
  auto* file = dynamic_cast<FileWriter*>(w);
  if (file == nullptr) return size == 0 && coded.empty() ? base::Error() : ErrWriteToDirectory;
  return file->WriteCoded(crc, size, coded);
}

base::Result<EntryWriter*> Writer::Create(std::string_view name) {
  FileHeader fh;
  fh.Name = name;
  fh.Method = kDeflate;
  return CreateEntry(std::move(fh));
}

base::Error Writer::Close() {
  if (closed_) return ErrClosedTwice;
  // Set before any step can fail, so that a failed Close cannot be repeated and write a second
  // directory.
  closed_ = true;
  RETURN_IF_ERROR(FinishLast());

  const int64_t start = cw_->count();
  std::string buf;
  for (const Header& h : dir_) {
    FileHeader& fh = *h.fh;
    buf.clear();
    PutU32(buf, internal::kDirectoryHeaderSignature);
    PutU16(buf, fh.CreatorVersion);
    PutU16(buf, fh.ReaderVersion);
    PutU16(buf, fh.Flags);
    PutU16(buf, fh.Method);
    PutU16(buf, fh.ModifiedTime);
    PutU16(buf, fh.ModifiedDate);
    PutU32(buf, fh.CRC32);
    if (IsZip64(fh) || h.offset >= internal::kUint32Max) {
      // Both sizes and the offset go into the zip64 extra field.
      PutU32(buf, internal::kUint32Max);
      PutU32(buf, internal::kUint32Max);
      // Added before the length of Extra is written below. The 24 bytes are three 8-byte values,
      // uncompressed size first, the reverse of the fixed fields.
      PutU16(fh.Extra, internal::kZip64ExtraID);
      PutU16(fh.Extra, 24);
      PutU64(fh.Extra, fh.UncompressedSize64);
      PutU64(fh.Extra, fh.CompressedSize64);
      PutU64(fh.Extra, h.offset);
    } else {
      PutU32(buf, fh.CompressedSize);
      PutU32(buf, fh.UncompressedSize);
    }
    PutU16(buf, static_cast<uint16_t>(fh.Name.size()));
    PutU16(buf, static_cast<uint16_t>(fh.Extra.size()));
    PutU16(buf, static_cast<uint16_t>(fh.Comment.size()));
    PutU16(buf, 0);  // disk number start
    PutU16(buf, 0);  // internal file attributes
    PutU32(buf, fh.ExternalAttrs);
    PutU32(buf, h.offset > internal::kUint32Max ? internal::kUint32Max : static_cast<uint32_t>(h.offset));
    buf += fh.Name;
    buf += fh.Extra;
    buf += fh.Comment;
    RETURN_IF_ERROR(base::WriteAll(*cw_, internal::AsBytes(buf)));
  }
  const int64_t end = cw_->count();

  uint64_t records = dir_.size();
  uint64_t size = static_cast<uint64_t>(end - start);
  uint64_t offset = static_cast<uint64_t>(start);
  buf.clear();
  // The largest value of each field is itself the zip64 marker, hence >=: 65534 entries fit, 65535
  // do not. One value at its limit turns all three into markers.
  if (records >= internal::kUint16Max || size >= internal::kUint32Max || offset >= internal::kUint32Max) {
    PutU32(buf, internal::kDirectory64EndSignature);
    PutU64(buf, internal::kDirectory64EndLen - 12);  // the size of the rest of the record
    PutU16(buf, internal::kZipVersion45);            // version made by
    PutU16(buf, internal::kZipVersion45);            // version needed to extract
    PutU32(buf, 0);                                  // number of this disk
    PutU32(buf, 0);                                  // disk of the central directory
    PutU64(buf, records);
    PutU64(buf, records);
    PutU64(buf, size);
    PutU64(buf, offset);
    PutU32(buf, internal::kDirectory64LocSignature);
    PutU32(buf, 0);  // disk of the zip64 end record
    // The zip64 end record is the first thing in buf, so it starts at `end`.
    PutU64(buf, static_cast<uint64_t>(end));
    PutU32(buf, 1);  // total number of disks
    records = internal::kUint16Max;
    size = internal::kUint32Max;
    offset = internal::kUint32Max;
  }
  PutU32(buf, internal::kDirectoryEndSignature);
  PutU16(buf, 0);  // number of this disk
  PutU16(buf, 0);  // disk of the central directory
  PutU16(buf, static_cast<uint16_t>(records));
  PutU16(buf, static_cast<uint16_t>(records));
  PutU32(buf, static_cast<uint32_t>(size));
  PutU32(buf, static_cast<uint32_t>(offset));
  PutU16(buf, static_cast<uint16_t>(comment_.size()));
  buf += comment_;
  RETURN_IF_ERROR(base::WriteAll(*cw_, internal::AsBytes(buf)));
  return cw_->Flush();
}

base::Error Writer::SetComment(std::string_view comment) {
  // A refused comment leaves the earlier one in place.
  if (comment.size() > internal::kUint16Max) return ErrCommentTooLong;
  comment_ = comment;
  return {};
}

void Writer::SetOffset(int64_t offset) {
  // The count includes buffered bytes and an offset set before, so a second call after a nonzero
  // one panics too.
  if (cw_->count() != 0) throw base::Panic("zip: SetOffset called after data was written");
  cw_->set_count(offset);
}

base::Error Writer::Flush() { return cw_->Flush(); }

void Writer::RegisterCompressor(uint16_t method, Compressor compressor) {
  // Affects entries created from now on; an open entry already has its compressor.
  compressors_[method] = std::move(compressor);
}

// Registered compressors come before builtin ones; null means that the method is unknown.
const Compressor* Writer::FindCompressor(uint16_t method) const {
  if (auto it = compressors_.find(method); it != compressors_.end()) return &it->second;
  return internal::BuiltinCompressor(method);
}

}  // namespace foundation::zip
