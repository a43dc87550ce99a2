#include "foundation/zip/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <tuple>

#include "base/iter.h"
#include "base/zlib.h"
#include "foundation/zip/internal/bytes.h"
#include "foundation/zip/internal/records.h"
#include "foundation/zip/internal/siphash.h"

namespace foundation::zip {

using internal::LeCursor;

namespace {

// Reads exactly dst.size() bytes at `offset`: ErrEOF when none were there,
// ErrUnexpectedEOF when the source ended in between.
base::Error ReadFullAt(const ReaderAt& src, std::span<std::byte> dst, int64_t offset) {
  size_t done = 0;
  while (done < dst.size()) {
    auto n = src.ReadAt(dst.subspan(done), offset + static_cast<int64_t>(done));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return done == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
      return n.error();
    }
    done += *n;
  }
  return {};
}

// A stream of `length` bytes of a ReaderAt from `offset` on.
class SectionReader : public base::Reader {
 public:
  SectionReader(const ReaderAt* src, int64_t offset, int64_t length) : src_(src), offset_(offset), remaining_(length) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override {
    if (remaining_ <= 0) return std::unexpected(base::ErrEOF);
    if (dst.empty()) return 0;
    if (static_cast<uint64_t>(dst.size()) > static_cast<uint64_t>(remaining_)) dst = dst.first(static_cast<size_t>(remaining_));
    ASSIGN_OR_RETURN(size_t n, src_->ReadAt(dst, offset_));
    offset_ += static_cast<int64_t>(n);
    remaining_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  const ReaderAt* src_;
  int64_t offset_;
  int64_t remaining_;
};

struct DirectoryEnd {
  uint32_t diskNbr = 0;
  uint32_t dirDiskNbr = 0;
  uint64_t dirRecordsThisDisk = 0;
  uint64_t directoryRecords = 0;
  uint64_t directorySize = 0;
  uint64_t directoryOffset = 0;
  uint16_t commentLen = 0;
  std::string comment;
};

// The position of the last end record in `block` whose comment fits in it.
std::optional<size_t> FindSignatureInBlock(std::span<const std::byte> block) {
  if (block.size() < internal::kDirectoryEndLen) return std::nullopt;
  for (size_t i = block.size() - internal::kDirectoryEndLen + 1; i-- > 0;) {
    LeCursor c(block.subspan(i));
    if (c.U32() != internal::kDirectoryEndSignature) continue;
    c.Skip(16);
    const size_t comment_len = c.U16();
    if (i + internal::kDirectoryEndLen + comment_len <= block.size()) return i;
  }
  return std::nullopt;
}

// The offset of the zip64 end record named by the locator before the end
// record at `end_offset`, or nothing when there is no such locator.
base::Result<std::optional<int64_t>> FindDirectory64End(const ReaderAt& src, int64_t end_offset) {
  const int64_t loc_offset = end_offset - internal::kDirectory64LocLen;
  if (loc_offset < 0) return std::nullopt;
  std::byte buf[internal::kDirectory64LocLen];
  if (base::Error err = ReadFullAt(src, buf, loc_offset)) return std::unexpected(err);
  LeCursor c(buf);
  if (c.U32() != internal::kDirectory64LocSignature) return std::nullopt;
  if (c.U32() != 0) return std::nullopt;  // the zip64 end record must be on disk 0
  const uint64_t offset = c.U64();
  if (c.U32() != 1) return std::nullopt;  // one disk in total
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::unexpected(ErrFormat);
  return static_cast<int64_t>(offset);
}

base::Error ReadDirectory64End(const ReaderAt& src, int64_t offset, DirectoryEnd& d) {
  std::byte buf[internal::kDirectory64EndLen];
  if (base::Error err = ReadFullAt(src, buf, offset)) {
    // A locator that points past the archive is a broken archive.
    if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) return ErrFormat;
    return err;
  }
  LeCursor c(buf);
  if (c.U32() != internal::kDirectory64EndSignature) return ErrFormat;
  c.Skip(12);  // size of the record, version made by, version needed
  d.diskNbr = c.U32();
  d.dirDiskNbr = c.U32();
  d.dirRecordsThisDisk = c.U64();
  d.directoryRecords = c.U64();
  d.directorySize = c.U64();
  d.directoryOffset = c.U64();
  return {};
}

base::Result<DirectoryEnd> ReadDirectoryEnd(const ReaderAt& src, int64_t size) {
  std::vector<std::byte> buf;
  int64_t end_offset = 0;
  bool found = false;
  for (int64_t window : {int64_t{1024}, int64_t{65 * 1024}}) {
    window = std::min(window, size);
    buf.resize(static_cast<size_t>(window));
    if (base::Error err = ReadFullAt(src, buf, size - window);
        err && !base::Is(err, base::ErrEOF) && !base::Is(err, base::ErrUnexpectedEOF)) {
      return std::unexpected(err);
    }
    if (auto p = FindSignatureInBlock(buf)) {
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*p));
      end_offset = size - window + static_cast<int64_t>(*p);
      found = true;
      break;
    }
    if (window == size) break;
  }
  if (!found) return std::unexpected(ErrFormat);

  LeCursor c(buf);
  c.Skip(4);
  DirectoryEnd d;
  d.diskNbr = c.U16();
  d.dirDiskNbr = c.U16();
  d.dirRecordsThisDisk = c.U16();
  d.directoryRecords = c.U16();
  d.directorySize = c.U32();
  d.directoryOffset = c.U32();
  d.commentLen = c.U16();
  auto comment = c.Bytes(d.commentLen);
  d.comment.assign(reinterpret_cast<const char*>(comment.data()), comment.size());

  if (d.directoryRecords == internal::kUint16Max || d.directorySize == internal::kUint32Max ||
      d.directoryOffset == internal::kUint32Max) {
    ASSIGN_OR_RETURN(std::optional<int64_t> offset64, FindDirectory64End(src, end_offset));
    if (offset64) RETURN_IF_ERROR(ReadDirectory64End(src, *offset64, d));
  }
  if (d.directoryOffset >= static_cast<uint64_t>(size)) return std::unexpected(ErrFormat);
  // Every entry takes at least a local file header.
  if (d.directoryRecords > static_cast<uint64_t>(size) / internal::kFileHeaderLen) {
    return std::unexpected(
        base::Errorf("zip: TOC declares impossible {} files in {} byte zip", d.directoryRecords, size));
  }
  return d;
}

// Appends `n` bytes of a stream to `text`.
base::Error AppendText(base::Reader& r, size_t n, std::string& text) {
  if (n == 0) return {};
  const size_t start = text.size();
  text.resize(start + n);
  base::Error err = base::ReadFull(r, std::as_writable_bytes(std::span(text).subspan(start)));
  if (base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
  return err;
}

// Calls fn(tag, field) for each field of an extra block, up to the first
// that does not fit; the first error fn returns ends the walk.
template <typename Fn>
base::Error ForEachExtraField(std::string_view block, Fn fn) {
  LeCursor extra(internal::AsBytes(block));
  while (extra.Remaining() >= 4) {
    const uint16_t tag = extra.U16();
    const uint16_t size = extra.U16();
    if (size > extra.Remaining()) break;
    RETURN_IF_ERROR(fn(tag, LeCursor(extra.Bytes(size))));
  }
  return {};
}

// Times from the extra block: the last field that gives one wins.
void ReadExtraTime(uint16_t tag, LeCursor field, std::optional<Time>& modified) {
  switch (tag) {
    case internal::kNtfsExtraID: {
      if (field.Remaining() < 4) return;
      field.Skip(4);
      while (field.Remaining() >= 4) {
        const uint16_t attr_tag = field.U16();
        const uint16_t attr_size = field.U16();
        if (attr_size > field.Remaining()) return;
        LeCursor attr(field.Bytes(attr_size));
        if (attr_tag != 1 || attr_size != 24) continue;
        // 100-nanosecond ticks since 1601-01-01 UTC.
        const uint64_t ticks = attr.U64();
        constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
        modified = Time{.unix_seconds = static_cast<int64_t>(ticks / 10000000) - kSecondsFrom1601To1970,
                        .nanoseconds = static_cast<int32_t>(ticks % 10000000) * 100};
      }
      return;
    }
    case internal::kUnixExtraID:
    case internal::kInfoZipUnixExtraID: {
      if (field.Remaining() < 8) return;
      field.Skip(4);  // access time
      modified = Time{.unix_seconds = field.U32()};
      return;
    }
    case internal::kExtTimeExtraID: {
      if (field.Remaining() < 5 || (field.U8() & 1) == 0) return;
      modified = Time{.unix_seconds = field.U32()};
      return;
    }
    default: return;
  }
}

// A digest of a central directory header as it stands, its fixed part and
// its texts, under the walk's key.
uint64_t HeaderDigest(const std::array<uint64_t, 2>& key, std::span<const std::byte> fixed, std::string_view texts) {
  internal::SipHash h(key);
  h.Update(fixed);
  h.Update(internal::AsBytes(texts));
  return h.Final();
}

}  // namespace

base::Error Reader::ReadDirectoryHeader(base::Reader& r, zip::File& f, std::span<std::byte> fixed) {
  std::span<std::byte> buf = fixed.first(internal::kDirectoryHeaderLen);
  RETURN_IF_ERROR(base::ReadFull(r, buf));
  LeCursor c(buf);
  if (c.U32() != internal::kDirectoryHeaderSignature) return ErrFormat;
  f.creator_version_ = c.U16();
  f.reader_version_ = c.U16();
  f.flags_ = c.U16();
  f.method_ = c.U16();
  f.modified_time_ = c.U16();
  f.modified_date_ = c.U16();
  f.crc32_ = c.U32();
  f.compressed_size_ = c.U32();
  f.uncompressed_size_ = c.U32();
  f.name_len_ = c.U16();
  f.extra_len_ = c.U16();
  f.comment_len_ = c.U16();
  c.Skip(4);  // disk number start, internal attributes
  f.external_attrs_ = c.U32();
  uint64_t header_offset = c.U32();
  f.text_offset_ = text_.size();
  RETURN_IF_ERROR(AppendText(r, f.name_len_, text_));
  RETURN_IF_ERROR(AppendText(r, f.extra_len_, text_));
  RETURN_IF_ERROR(AppendText(r, f.comment_len_, text_));
  const std::string_view name(text_.data() + f.text_offset_, f.name_len_);
  const std::string_view extra(name.data() + f.name_len_, f.extra_len_);
  const std::string_view comment(extra.data() + f.extra_len_, f.comment_len_);

  const auto [name_valid, name_require] = DetectUTF8(name);
  const auto [comment_valid, comment_require] = DetectUTF8(comment);
  if (!name_valid || !comment_valid || ((name_require || comment_require) && (f.flags_ & kFlagUTF8) == 0)) {
    f.bits_ |= zip::File::kNonUTF8Bit;
  }

  bool need_usize = f.uncompressed_size_ == internal::kUint32Max;
  bool need_csize = f.compressed_size_ == internal::kUint32Max;
  bool need_offset = header_offset == internal::kUint32Max;
  RETURN_IF_ERROR(ForEachExtraField(extra, [&](uint16_t tag, LeCursor field) -> base::Error {
    if (tag != internal::kZip64ExtraID) return {};
    for (auto [needed, value, bit] :
         {std::tuple{&need_usize, &f.uncompressed_size_, zip::File::kUncompressedIn64Bit},
          std::tuple{&need_csize, &f.compressed_size_, zip::File::kCompressedIn64Bit},
          std::tuple{&need_offset, &header_offset, uint8_t{0}}}) {
      if (!*needed) continue;
      if (field.Remaining() < 8) return ErrFormat;
      *value = field.U64();
      f.bits_ |= bit;
    }
    need_usize = need_csize = need_offset = false;
    return {};
  }));

  // An uncompressed size of 0xFFFFFFFF alone is taken as it is.
  if (need_csize || need_offset) return ErrFormat;
  if (header_offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ErrFormat;
  f.header_offset_ = static_cast<int64_t>(header_offset);
  return {};
}

namespace {

// The stream that Open returns: the entry's data, checked at its end against
// the declared size and CRC-32. It keeps those of the entry, which may be
// gone before it (a DirectoryWalk's).
class ChecksumReader : public base::ReadCloser {
 public:
  ChecksumReader(std::unique_ptr<base::ReadCloser> rc, const File& file, std::unique_ptr<base::Reader> descriptor)
      : rc_(std::move(rc)),
        size_(file.UncompressedSize64()),
        crc32_(file.CRC32()),
        descriptor_(std::move(descriptor)) {}

  base::Result<size_t> Read(std::span<std::byte> dst) override {
    if (err_) return std::unexpected(err_);
    if (dst.empty()) return 0;
    auto n = rc_->Read(dst);
    if (n) {
      crc_ = base::Crc32(crc_, dst.first(*n));
      nread_ += *n;
      if (nread_ <= size_) return *n;
      err_ = base::Wrap(base::ErrUnexpectedEOF, "zip: entry holds more data than its declared size");
      return std::unexpected(err_);
    }
    err_ = n.error();
    if (base::Is(err_, base::ErrEOF)) {
      err_ = CheckEnd();
    } else if (base::Is(err_, base::ErrUnexpectedEOF)) {
      err_ = base::Wrap(err_, "zip: compressed data cut short");
    }
    return std::unexpected(err_);
  }

  base::Error Close() override { return rc_->Close(); }

 private:
  // The error that the end of the data gives: ErrEOF when all is well.
  base::Error CheckEnd() {
    if (nread_ != size_) {
      return base::Wrap(base::ErrUnexpectedEOF, "zip: entry data ends before its declared size");
    }
    if (descriptor_) {
      std::byte buf[12];
      auto first = std::span(buf).first(4);
      base::Error err = base::ReadFull(*descriptor_, first);
      uint32_t descriptor_crc = LeCursor(first).U32();
      if (!err) {
        // The signature of the data descriptor is optional.
        if (descriptor_crc == internal::kDataDescriptorSignature) {
          err = base::ReadFull(*descriptor_, buf);
          descriptor_crc = LeCursor(buf).U32();
        } else {
          err = base::ReadFull(*descriptor_, std::span(buf).first(8));
        }
      }
      if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) {
        return base::Wrap(base::ErrUnexpectedEOF, "zip: data descriptor cut short");
      }
      if (err) return err;
      if (descriptor_crc != crc32_ || crc_ != crc32_) return ErrChecksum;
    } else if (crc32_ != 0 && crc_ != crc32_) {
      return ErrChecksum;
    }
    return base::ErrEOF;
  }

  std::unique_ptr<base::ReadCloser> rc_;
  uint64_t size_;                             // declared, uncompressed
  uint32_t crc32_;                            // declared
  std::unique_ptr<base::Reader> descriptor_;  // the data descriptor's bytes, when there is one
  uint32_t crc_ = 0;
  uint64_t nread_ = 0;
  base::Error err_;
};

}  // namespace

base::Result<size_t> BytesReaderAt::ReadAt(std::span<std::byte> dst, int64_t offset) const {
  if (offset < 0) return std::unexpected(base::Error::New("zip: negative offset"));
  if (static_cast<uint64_t>(offset) >= data_.size()) return std::unexpected(base::ErrEOF);
  const size_t n = std::min(dst.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(dst.data(), data_.data() + offset, n);
  return n;
}

base::Result<size_t> FileReaderAt::ReadAt(std::span<std::byte> dst, int64_t offset) const {
  return file_->ReadAt(dst, offset);
}

Time File::Modified() const {
  const Time msdos = MsDosTimeToTime(modified_date_, modified_time_);
  std::optional<Time> extra_time;
  (void)ForEachExtraField(Extra(), [&](uint16_t tag, LeCursor field) {
    ReadExtraTime(tag, field, extra_time);
    return base::Error();
  });
  if (!extra_time) return msdos;
  Time modified = *extra_time;
  if (modified_time_ != 0 || modified_date_ != 0) {
    // The extra field's time comes from the archive and may lie centuries
    // from the MS-DOS one, past what nanoseconds hold: a gap over a day is
    // no zone (TimeZone gives 0 for it) and is cut to a day first.
    constexpr int64_t kDay = 86400;
    const int64_t gap = std::clamp(msdos.unix_seconds - modified.unix_seconds, -kDay, kDay);
    const auto diff = std::chrono::seconds(gap) - std::chrono::nanoseconds(modified.nanoseconds);
    modified.offset_seconds = TimeZone(diff);
  }
  return modified;
}

FileHeader File::Header() const {
  return FileHeader{.Name = std::string(Name()),
                    .Comment = std::string(Comment()),
                    .NonUTF8 = NonUTF8(),
                    .CreatorVersion = creator_version_,
                    .ReaderVersion = reader_version_,
                    .Flags = flags_,
                    .Method = method_,
                    .Modified = Modified(),
                    .ModifiedTime = modified_time_,
                    .ModifiedDate = modified_date_,
                    .CRC32 = crc32_,
                    .CompressedSize = CompressedSize(),
                    .UncompressedSize = UncompressedSize(),
                    .CompressedSize64 = compressed_size_,
                    .UncompressedSize64 = uncompressed_size_,
                    .Extra = std::string(Extra()),
                    .ExternalAttrs = external_attrs_};
}

base::Result<int64_t> File::FindBodyOffset() const {
  std::byte buf[internal::kFileHeaderLen];
  if (base::Error err = ReadFullAt(*zip_->source_, buf, header_offset_)) {
    if (base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
    return std::unexpected(base::Wrap(err, "zip: local file header"));
  }
  LeCursor c(buf);
  if (c.U32() != internal::kFileHeaderSignature) return std::unexpected(ErrFormat);
  c.Skip(22);
  const int64_t name_len = c.U16();
  const int64_t extra_len = c.U16();
  return internal::kFileHeaderLen + name_len + extra_len;
}

base::Result<int64_t> File::DataOffset() const {
  ASSIGN_OR_RETURN(int64_t body, FindBodyOffset());
  return header_offset_ + body;
}

base::Result<std::unique_ptr<base::ReadCloser>> File::Open() const {
  ASSIGN_OR_RETURN(int64_t data_offset, DataOffset());
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (compressed_size_ > kMax - static_cast<uint64_t>(data_offset)) return std::unexpected(ErrFormat);
  const auto size = static_cast<int64_t>(compressed_size_);
  const Decompressor* dcomp = zip_->FindDecompressor(method_);
  if (!dcomp) return std::unexpected(ErrAlgorithm);
  std::unique_ptr<base::Reader> descriptor;
  if (HasDataDescriptor()) {
    descriptor = std::make_unique<SectionReader>(zip_->source_, data_offset + size, internal::kDataDescriptorLen);
  }
  auto rc = (*dcomp)(std::make_unique<SectionReader>(zip_->source_, data_offset, size));
  return std::make_unique<ChecksumReader>(std::move(rc), *this, std::move(descriptor));
}

void Reader::RegisterDecompressor(uint16_t method, Decompressor decompressor) {
  decompressors_[method] = std::move(decompressor);
}

const Decompressor* Reader::FindDecompressor(uint16_t method) const {
  if (auto it = decompressors_.find(method); it != decompressors_.end()) return &it->second;
  return internal::BuiltinDecompressor(method);
}

base::Result<std::unique_ptr<Reader>> Reader::New(const ReaderAt* source, int64_t size) {
  std::unique_ptr<Reader> r(new Reader());
  RETURN_IF_ERROR(r->Init(source, size));
  return r;
}

base::Error Reader::ReadHeaders(int64_t offset, uint64_t records, int64_t size,
                                const std::function<base::Error(zip::File&, std::span<const std::byte>)>& keep) {
  SectionReader section(source_, offset, size - offset);
  base::BufferedReader buffered(&section, 4096);
  std::byte fixed[internal::kDirectoryHeaderLen];
  uint64_t count = 0;
  // The directory ends at the first record that is not a directory header.
  base::Error stop;
  for (;;) {
    zip::File f(this);
    stop = ReadDirectoryHeader(buffered, f, fixed);
    if (stop) {
      if (base::Is(stop, ErrFormat)) break;
      if (base::Is(stop, base::ErrEOF) || base::Is(stop, base::ErrUnexpectedEOF)) {
        stop = base::Wrap(base::ErrUnexpectedEOF, "zip: central directory");
        break;
      }
      return stop;
    }
    ++count;
    RETURN_IF_ERROR(keep(f, fixed));
  }
  // Archives with more than 65535 entries but no zip64 records keep only the
  // low 16 bits of the count.
  if (static_cast<uint16_t>(count) != static_cast<uint16_t>(records)) return stop;
  return {};
}

base::Error Reader::Init(const ReaderAt* source, int64_t size) {
  source_ = source;
  ASSIGN_OR_RETURN(DirectoryEnd end, ReadDirectoryEnd(*source, size));
  files_.reserve(static_cast<size_t>(end.directoryRecords));
  comment_ = std::move(end.comment);

  const auto dir_offset = static_cast<int64_t>(end.directoryOffset);
  // A well-formed directory is its headers' fixed parts and their texts.
  const uint64_t directory_bytes = std::min(end.directorySize, static_cast<uint64_t>(size - dir_offset));
  const uint64_t fixed_bytes = end.directoryRecords * internal::kDirectoryHeaderLen;
  if (directory_bytes > fixed_bytes) text_.reserve(static_cast<size_t>(directory_bytes - fixed_bytes));
  base::Error err =
      ReadHeaders(dir_offset, end.directoryRecords, size, [&](zip::File& f, std::span<const std::byte>) -> base::Error {
        files_.push_back(f);
        return {};
      });
  // Without the room a directory that lied about its size left.
  text_.shrink_to_fit();
  return err;
}

base::Result<std::unique_ptr<DirectoryWalk>> DirectoryWalk::New(const ReaderAt* source, int64_t size) {
  std::unique_ptr<DirectoryWalk> w(new DirectoryWalk());
  RETURN_IF_ERROR(w->Init(source, size));
  return w;
}

base::Error DirectoryWalk::Init(const ReaderAt* source, int64_t size) {
  source_ = source;
  size_ = size;
  ASSIGN_OR_RETURN(DirectoryEnd end, ReadDirectoryEnd(*source, size));
  directory_offset_ = static_cast<int64_t>(end.directoryOffset);
  directory_records_ = end.directoryRecords;
  digests_.reserve(static_cast<size_t>(end.directoryRecords));
  // std::random_device reads the kernel's random source; a failure there
  // throws, which is fatal as it should be.
  std::random_device device;
  for (uint64_t& k : key_) k = uint64_t{device()} << 32 | device();
  // The entries' texts go as each is digested: the text held is one entry's.
  Reader pass;
  pass.source_ = source;
  base::Error err = pass.ReadHeaders(directory_offset_, directory_records_, size,
                                     [&](zip::File&, std::span<const std::byte> fixed) -> base::Error {
                                       digests_.push_back(HeaderDigest(key_, fixed, pass.text_));
                                       pass.text_.clear();
                                       return {};
                                     });
  // Without the room a directory that lied about its count left.
  digests_.shrink_to_fit();
  return err;
}

base::Error DirectoryWalk::ForEach(const std::function<base::Error(const zip::File&)>& fn) const {
  Reader pass;
  pass.source_ = source_;
  size_t at = 0;
  base::Error visited;  // what fn gave last
  base::Error err = pass.ReadHeaders(
      directory_offset_, directory_records_, size_, [&](zip::File& f, std::span<const std::byte> fixed) -> base::Error {
        if (at == digests_.size() || HeaderDigest(key_, fixed, pass.text_) != digests_[at]) {
          return ErrDirectoryChanged;
        }
        ++at;
        visited = fn(f);
        pass.text_.clear();
        return visited;
      });
  if (visited) return base::Is(visited, base::ErrStopIter) ? base::Error() : visited;
  // The first walk read the whole directory: what it did not meet is a change.
  if (base::Is(err, ErrFormat) || base::Is(err, base::ErrUnexpectedEOF)) return ErrDirectoryChanged;
  if (err) return err;
  return at == digests_.size() ? base::Error() : ErrDirectoryChanged;
}

base::Result<std::unique_ptr<ReadCloser>> OpenReader(const std::filesystem::path& path) {
  std::unique_ptr<ReadCloser> rc(new ReadCloser());
  RETURN_IF_ERROR(rc->OpenFile(path));
  return rc;
}

base::Result<std::unique_ptr<DirectoryWalkCloser>> OpenDirectoryWalk(const std::filesystem::path& path) {
  std::unique_ptr<DirectoryWalkCloser> w(new DirectoryWalkCloser());
  RETURN_IF_ERROR(w->OpenFile(path));
  return w;
}

}  // namespace foundation::zip
