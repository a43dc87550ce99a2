// Reading zip archives: the central directory is read once when the archive
// is opened; each entry's data is read only when its stream is read, by
// positional reads, so entries can be opened in any order and read from
// several threads at once.
//
// Names are reported as they stand in the archive. They are outside input:
// turn them into paths only through PathUnder (entry_path.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "foundation/zip/compression.h"
#include "foundation/zip/header.h"

namespace foundation::zip {

inline const base::Error ErrFormat = base::Error::New("zip: not a valid zip file");
inline const base::Error ErrChecksum = base::Error::New("zip: checksum error");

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

// One entry of an opened archive; valid while its Reader lives.
class File : public FileHeader {
 public:
  File(const Reader* zip, const ReaderAt* source) : zip_(zip), source_(source) {}

  // A stream of the entry's uncompressed bytes. At its end it checks the
  // declared size (ErrUnexpectedEOF) and CRC-32 (ErrChecksum); every read after
  // a failure fails the same way. The caller closes it; it must not outlive
  // the Reader.
  base::Result<std::unique_ptr<base::ReadCloser>> Open() const;
  // The archive offset of the entry's data.
  base::Result<int64_t> DataOffset() const;

 private:
  friend class Reader;
  base::Result<int64_t> FindBodyOffset() const;
  bool HasDataDescriptor() const { return (Flags & kFlagDataDescriptor) != 0; }

  const Reader* zip_;
  const ReaderAt* source_;
  int64_t header_offset_ = 0;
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
  const Decompressor* FindDecompressor(uint16_t method) const;

  const ReaderAt* source_ = nullptr;
  std::vector<zip::File> files_;
  std::string comment_;
  std::map<uint16_t, Decompressor> decompressors_;
};

// A Reader over a file opened by path, owning that file.
class ReadCloser : public Reader {
 public:
  base::Error Close() { return file_.Close(); }

 private:
  friend base::Result<std::unique_ptr<ReadCloser>> OpenReader(const std::filesystem::path& path);
  ReadCloser() = default;
  base::File file_;
  FileReaderAt source_{&file_};
};

base::Result<std::unique_ptr<ReadCloser>> OpenReader(const std::filesystem::path& path);

}  // namespace foundation::zip
