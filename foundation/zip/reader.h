// Reading zip archives: the central directory is read once when the archive
// is opened; each entry's data is read only when its stream is read, by
// positional reads, so entries can be opened in any order and read from
// several threads at once. A DirectoryWalk reads the directory anew on each
// pass over it instead of holding it.
//
// Names are reported as they stand in the archive. They are outside input:
// turn them into paths only through PathUnder (entry_path.h).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "foundation/zip/compression.h"
#include "foundation/zip/header.h"

namespace foundation::zip {

inline const base::Error ErrFormat = base::Error::New("zip: not a valid zip file");
inline const base::Error ErrChecksum = base::Error::New("zip: checksum error");
inline const base::Error ErrDirectoryChanged = base::Error::New("zip: the central directory changed while it was read");

// A random-access byte source. ReadAt fills as much of dst as it can from
// `offset` on and returns the count; ErrEOF when nothing is left there.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Result<size_t> ReadAt(std::span<std::byte> dst, int64_t offset) const = 0;
};

// A ReaderAt over bytes in memory (not owned) or over an open file (not owned).
class BytesReaderAt : public ReaderAt {
 public:
  explicit BytesReaderAt(std::span<const std::byte> data) : data_(data) {}
  base::Result<size_t> ReadAt(std::span<std::byte> dst, int64_t offset) const override;

 private:
  std::span<const std::byte> data_;
};
class FileReaderAt : public ReaderAt {
 public:
  explicit FileReaderAt(const base::File* file) : file_(file) {}
  base::Result<size_t> ReadAt(std::span<std::byte> dst, int64_t offset) const override;

 private:
  const base::File* file_;
};

class Reader;
class DirectoryWalk;

// One entry of an opened archive; valid while its Reader lives. The fields of
// its central directory header, kept compact (an archive has thousands of
// entries): the name, extra field and comment stand in one text of the
// Reader, and the time is worked out when asked for.
class File {
 public:
  // "/" separates elements; a trailing "/" marks a directory.
  std::string_view Name() const;
  std::string_view Comment() const;
  // The raw extra-field block.
  std::string_view Extra() const;
  // Name and comment are known not to be UTF-8.
  bool NonUTF8() const { return (bits_ & kNonUTF8Bit) != 0; }
  uint16_t CreatorVersion() const { return creator_version_; }  // high byte: host system
  uint16_t ReaderVersion() const { return reader_version_; }
  uint16_t Flags() const { return flags_; }
  uint16_t Method() const { return method_; }
  // The time of the last field of the extra block that gives one (with the
  // zone its gap to the MS-DOS time implies), else the MS-DOS time as UTC.
  Time Modified() const;
  uint16_t ModifiedTime() const { return modified_time_; }  // MS-DOS time
  uint16_t ModifiedDate() const { return modified_date_; }  // MS-DOS date
  uint32_t CRC32() const { return crc32_; }
  // 0xFFFFFFFF when only the 64-bit size is right.
  uint32_t CompressedSize() const { return Size32(compressed_size_, kCompressedIn64Bit); }
  uint32_t UncompressedSize() const { return Size32(uncompressed_size_, kUncompressedIn64Bit); }
  uint64_t CompressedSize64() const { return compressed_size_; }
  uint64_t UncompressedSize64() const { return uncompressed_size_; }
  uint32_t ExternalAttrs() const { return external_attrs_; }
  // The whole header as a record, for the few callers that want one.
  FileHeader Header() const;

  // A stream of the entry's uncompressed bytes. At its end it checks the
  // declared size (ErrUnexpectedEOF) and CRC-32 (ErrChecksum); every read after
  // a failure fails the same way. The caller closes it; it must not outlive
  // the archive's source.
  base::Result<std::unique_ptr<base::ReadCloser>> Open() const;
  // The archive offset of the entry's data.
  base::Result<int64_t> DataOffset() const;

 private:
  friend class Reader;
  friend class DirectoryWalk;
  static constexpr uint8_t kNonUTF8Bit = 1;
  // The 32-bit size field holds 0xFFFFFFFF and the size came from the zip64 extra field.
  static constexpr uint8_t kCompressedIn64Bit = 2;
  static constexpr uint8_t kUncompressedIn64Bit = 4;

  explicit File(const Reader* zip) : zip_(zip) {}
  uint32_t Size32(uint64_t size, uint8_t bit) const {
    return (bits_ & bit) != 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  }
  base::Result<int64_t> FindBodyOffset() const;
  bool HasDataDescriptor() const { return (flags_ & kFlagDataDescriptor) != 0; }

  const Reader* zip_;
  int64_t header_offset_ = 0;
  uint64_t compressed_size_ = 0;
  uint64_t uncompressed_size_ = 0;
  uint64_t text_offset_ = 0;  // where the name, then the extra field, then the comment stand in the Reader's text
  uint32_t crc32_ = 0;
  uint32_t external_attrs_ = 0;
  uint16_t name_len_ = 0;
  uint16_t extra_len_ = 0;
  uint16_t comment_len_ = 0;
  uint16_t creator_version_ = 0;
  uint16_t reader_version_ = 0;
  uint16_t flags_ = 0;
  uint16_t method_ = 0;
  uint16_t modified_time_ = 0;
  uint16_t modified_date_ = 0;
  uint8_t bits_ = 0;
};

class Reader {
 public:
  // Reads the central directory of an archive of `size` bytes from `source`
  // (not owned; it must outlive the reader).
  static base::Result<std::unique_ptr<Reader>> New(const ReaderAt* source, int64_t size);
  virtual ~Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The entries in central-directory order.
  const std::vector<zip::File>& File() const { return files_; }
  const std::string& Comment() const { return comment_; }

  // Sets or replaces this reader's decompressor for a method; call before
  // opening entries.
  void RegisterDecompressor(uint16_t method, Decompressor decompressor);

 protected:
  Reader() = default;
  base::Error Init(const ReaderAt* source, int64_t size);

 private:
  friend class zip::File;
  friend class DirectoryWalk;
  const Decompressor* FindDecompressor(uint16_t method) const;
  // Reads the next central directory header into f, its texts onto text_,
  // and its fixed part as it stands into `fixed`.
  base::Error ReadDirectoryHeader(base::Reader& r, zip::File& f, std::span<std::byte> fixed);
  // Reads the headers of the directory at `offset` of an archive of `size`
  // bytes, which declares `records` of them, in turn, each into an entry
  // handed to `keep` with its fixed part as it stands (its texts at the end
  // of text_), up to the first record that is not one; fails as New does,
  // or with the first failure of `keep`.
  base::Error ReadHeaders(int64_t offset, uint64_t records, int64_t size,
                          const std::function<base::Error(zip::File&, std::span<const std::byte>)>& keep);

  const ReaderAt* source_ = nullptr;
  std::vector<zip::File> files_;
  std::string text_;  // the names, extra fields and comments of files_
  std::string comment_;
  std::map<uint16_t, Decompressor> decompressors_;
};

// An Archive (a Reader or a DirectoryWalk) over a file opened by path,
// owning that file.
template <typename Archive>
class FileArchive : public Archive {
 public:
  base::Error Close() { return file_.Close(); }

 protected:
  FileArchive() = default;
  // Opens the file at `path` and reads the archive's directory from it; the
  // file is closed again when that fails.
  base::Error OpenFile(const std::filesystem::path& path) {
    base::Result<base::File> file = base::File::Open(path);
    if (!file) return file.error();
    file_ = std::move(*file);
    base::Result<int64_t> size = file_.Size();
    if (!size) return base::CheckClose(file_, size.error());
    if (base::Error err = this->Init(&source_, *size)) return base::CheckClose(file_, err);
    return {};
  }

 private:
  base::File file_;
  FileReaderAt source_{&file_};
};

// A Reader over a file opened by path, owning that file.
class ReadCloser : public FileArchive<Reader> {
 private:
  friend base::Result<std::unique_ptr<ReadCloser>> OpenReader(const std::filesystem::path& path);
  ReadCloser() = default;
};

base::Result<std::unique_ptr<ReadCloser>> OpenReader(const std::filesystem::path& path);

// An archive's central directory, walked entry by entry in its order and read
// from the source anew on each walk through a small buffer, where a Reader
// holds it whole (a large package's directory is a few hundred KiB): for
// readers that pass over the entries in order, a check and then a visit. It
// meets the entries, failures and zip64 records that Reader::New does, and
// keeps only a digest of each entry's header, by which every walk meets the
// entries that the first one read or fails with ErrDirectoryChanged.
class DirectoryWalk {
 public:
  // Walks the directory of an archive of `size` bytes from `source` (not
  // owned; it must outlive the walk and the streams of its entries) once,
  // failing as Reader::New does.
  static base::Result<std::unique_ptr<DirectoryWalk>> New(const ReaderAt* source, int64_t size);
  virtual ~DirectoryWalk() = default;
  DirectoryWalk(const DirectoryWalk&) = delete;
  DirectoryWalk& operator=(const DirectoryWalk&) = delete;

  // The number of entries.
  size_t Size() const { return digests_.size(); }
  // Calls fn for each entry in central-directory order; the entry is valid
  // during the call only. base::ErrStopIter from fn ends the walk with
  // success; another failure of fn is returned as it is. Walks may run at
  // once, each on one thread.
  [[nodiscard]] base::Error ForEach(const std::function<base::Error(const zip::File&)>& fn) const;

 protected:
  DirectoryWalk() = default;
  base::Error Init(const ReaderAt* source, int64_t size);

 private:
  const ReaderAt* source_ = nullptr;
  int64_t size_ = 0;
  int64_t directory_offset_ = 0;
  uint64_t directory_records_ = 0;  // as the end record declares them
  std::array<uint64_t, 2> key_{};   // of the digests, drawn for this walk
  std::vector<uint64_t> digests_;   // of each entry's header, in order
};

// A DirectoryWalk over a file opened by path, owning that file.
class DirectoryWalkCloser : public FileArchive<DirectoryWalk> {
 private:
  friend base::Result<std::unique_ptr<DirectoryWalkCloser>> OpenDirectoryWalk(const std::filesystem::path& path);
  DirectoryWalkCloser() = default;
};

base::Result<std::unique_ptr<DirectoryWalkCloser>> OpenDirectoryWalk(const std::filesystem::path& path);

inline std::string_view File::Name() const { return std::string_view(zip_->text_).substr(text_offset_, name_len_); }
inline std::string_view File::Extra() const {
  return std::string_view(zip_->text_).substr(text_offset_ + name_len_, extra_len_);
}
inline std::string_view File::Comment() const {
  return std::string_view(zip_->text_).substr(text_offset_ + name_len_ + extra_len_, comment_len_);
}

}  // namespace foundation::zip
