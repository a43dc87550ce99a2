// Writing zip archives to a stream, one entry after the other, without
// seeking: an entry's data is compressed in memory first, so that its local
// header already holds the real CRC-32 and sizes and no data descriptor is
// needed. Close writes the central directory (with zip64 records when the
// archive needs them) and the end record.
//
//   zip::Writer zw(&out);
//   zip::FileHeader fh;
//   fh.Name = "a.json";
//   fh.Method = zip::kDeflate;                    // or zip::kStore
//   ASSIGN_OR_RETURN(zip::EntryWriter* w, zw.CreateEntry(std::move(fh)));
//   ASSIGN_OR_RETURN(size_t n, w->Write(bytes));  // or w->WriteFrom(reader)
//   RETURN_IF_ERROR(zw.Close());                  // does not close `out`
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "foundation/zip/compression.h"
#include "foundation/zip/header.h"

namespace foundation::zip {

inline const base::Error ErrDuplicateHeader = base::Error::New("zip: invalid duplicate FileHeader");
inline const base::Error ErrWriteToClosedFile = base::Error::New("zip: write to closed file");
inline const base::Error ErrWriteToDirectory = base::Error::New("zip: write to directory");
inline const base::Error ErrNameTooLong = base::Error::New("zip: FileHeader.Name too long");
inline const base::Error ErrExtraTooLong = base::Error::New("zip: FileHeader.Extra too long");
inline const base::Error ErrClosedTwice = base::Error::New("zip: writer closed twice");
inline const base::Error ErrCommentTooLong = base::Error::New("zip: Writer.Comment too long");

// Takes one entry's data, once. For a file entry either call compresses all
// of the data, then writes the local header and the compressed bytes to the
// archive, and returns the count of compressed bytes; a second call fails with
// ErrWriteToClosedFile. A directory entry (a name ending in "/") accepts only
// empty data.
class EntryWriter : public base::Writer {
 public:
  // The entry's complete data.
  base::Result<size_t> Write(std::span<const std::byte> data) override = 0;
  // The data read from `src` to its end, holding only its compressed form in memory.
  virtual base::Result<size_t> WriteFrom(base::Reader& src) = 0;
};

class CountWriter;

class Writer {
 public:
  // Writes to `dst` (not owned, never closed by the writer) through a
  // 4096-byte buffer.
  explicit Writer(base::Writer* dst);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry described by `*fh`, which the writer shares: it fills in
  // flags, versions, times, CRC-32 and sizes, and reads it again in Close, so
  // the header must stay alive and unchanged by the caller until then. The
  // entry writer is valid until the next CreateHeader, CreateEntry or Close;
  // write the entry before creating the next one (an entry left unwritten is
  // finished empty then). A directory's local header is written at once.
  base::Result<EntryWriter*> CreateHeader(FileHeader* fh);
  // As CreateHeader, with a copy of `fh` that the writer keeps.
  base::Result<EntryWriter*> CreateEntry(FileHeader fh);
  // A deflated entry of that name.
  base::Result<EntryWriter*> Create(std::string_view name);
  // A whole entry whose data the caller has already coded with `fh.Method`
  // (with DeflateWhole for kDeflate, as it is for kStore): `crc` and `size`
  // are those of the uncompressed data. Lets entries be coded on other tasks
  // and written in the order wanted. A directory takes no data.
  base::Error WriteCoded(FileHeader fh, uint32_t crc, uint64_t size, std::span<const std::byte> coded);

  // Writes the central directory and the end records, then flushes; the
  // destination stays open.
  base::Error Close();

  base::Error SetComment(std::string_view comment);
  // Starts the offsets at `offset`, for an archive appended to other data;
  // only before anything was written.
  void SetOffset(int64_t offset);
  base::Error Flush();
  // Sets or replaces this writer's compressor for a method.
  void RegisterCompressor(uint16_t method, Compressor compressor);

 private:
  struct Header {
    FileHeader* fh;
    uint64_t offset;
  };
  const Compressor* FindCompressor(uint16_t method) const;
  // An entry that was created but never written is finished with no data, so
  // that every entry in the central directory has its local header.
  base::Error FinishLast();

  std::unique_ptr<CountWriter> cw_;
  std::vector<Header> dir_;
  bool closed_ = false;
  std::map<uint16_t, Compressor> compressors_;
  std::string comment_;
  std::deque<FileHeader> owned_;  // headers of CreateEntry and Create; stable addresses
  std::unique_ptr<EntryWriter> last_;
};

// A writer over `dst` (not owned), for callers that hold writers by pointer.
std::unique_ptr<Writer> NewWriter(base::Writer* dst);

}  // namespace foundation::zip
