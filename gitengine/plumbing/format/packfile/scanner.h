// Reads a pack stream (git's pack format, version 2) front to back: the pack
// header, each object's header, each object's inflated data with the CRC-32 of
// its packed bytes, and the trailing checksum. Jumps to object offsets when
// the source can seek.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/object_type.h"
#include "gitengine/utils/ioutil/ioutil.h"

namespace gitengine::plumbing::format::packfile {

// A source that can also seek (utils::ioutil::Seeker); the scanner jumps to
// offsets only through one.
using ReadSeeker = utils::ioutil::ReadSeeker;

// A file as a ReadSeeker; the file is not owned.
class FileReadSeeker : public ReadSeeker {
 public:
  explicit FileReadSeeker(base::File* file) : file_(file) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return file_->Read(dst); }
  base::Result<int64_t> Seek(int64_t offset, int whence) override { return file_->Seek(offset, whence); }

 private:
  base::File* file_;
};

// Bytes in memory as a ReadSeeker; the bytes must outlive it.
class BytesReadSeeker : public ReadSeeker {
 public:
  explicit BytesReadSeeker(std::span<const std::byte> data) : data_(data) {}
  // All the bytes, whatever the position.
  std::span<const std::byte> Bytes() const { return data_; }
  base::Result<size_t> Read(std::span<std::byte> dst) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  std::span<const std::byte> data_;
  int64_t pos_ = 0;
};

// What precedes an object's data in a pack.
struct ObjectHeader {
  ObjectType Type = ObjectType::Invalid;
  int64_t Offset = 0;           // of the object's first header byte
  int64_t Length = 0;           // inflated size of the data (for a delta: of the delta)
  Hash Reference;               // the base's id, reference deltas only
  int64_t OffsetReference = 0;  // the base's offset, offset deltas only
};

struct PackHeader {
  uint32_t Version = 0;
  uint32_t Objects = 0;
};

// The result of reading an object's data.
struct ObjectData {
  int64_t Written = 0;  // inflated bytes
  uint32_t CRC32 = 0;   // of the packed bytes, header included
};

class Scanner {
 public:
  // The source is not owned and must outlive the scanner; when it is also a
  // utils::ioutil::Seeker the scanner can jump to offsets.
  explicit Scanner(base::Reader* source);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Re-targets the scanner at a new source, as if new.
  void Reset(base::Reader* source);

  // Stops computing the CRC-32 of the objects read, which ObjectData then
  // gives as 0, also after a Reset: for readers by offset, which have
  // nothing to check it with.
  void OmitCRC();

  bool IsSeekable() const { return seeker_ != nullptr; }
  // The source when it reads and seeks as one object, else null: for
  // readers of their own over the same bytes.
  ReadSeeker* SeekableSource() const { return read_seeker_; }

  // The pack header, read once; later calls return the stored values.
  // ErrEmptyPackfile when the stream has no byte at all.
  [[nodiscard]] base::Result<PackHeader> Header();

  // The header of the object at the current position. Reads the pack header
  // first when needed, and the pending object's data when it was not read.
  [[nodiscard]] base::Result<ObjectHeader> NextObjectHeader();

  // The header of the object at `offset` (seekable sources only).
  [[nodiscard]] base::Result<ObjectHeader> SeekObjectHeader(int64_t offset);

  // Inflates the data of the object whose header was read last into `sink`.
  // Fails when the data inflates to more or fewer bytes than its header says.
  [[nodiscard]] base::Result<ObjectData> NextObject(base::Writer& sink);
  // The same, replacing the content of `out` with the data.
  [[nodiscard]] base::Result<ObjectData> NextObjectInto(std::vector<std::byte>& out);

  // Forgets the pending object, so that the next header read does not read
  // its data first.
  void ClearPending() { pending_ = false; }

  // Seeks to `offset`; returns the position before the seek.
  [[nodiscard]] base::Result<int64_t> SeekFromStart(int64_t offset);

  // The logical position: bytes handed out from the start of the pack.
  int64_t Position() const { return offset_; }

  // Reads the 20-byte trailer. When the pack was read from its first byte
  // without jumps the trailer is compared with the SHA-1 of what came before
  // it (ErrChecksumMismatch); a missing or short trailer is an error.
  [[nodiscard]] base::Result<Hash> Checksum();

  // Reads the rest of the stream and discards it; the source stays open.
  base::Error Close();

 private:
  class Source;
  base::Result<ObjectHeader> ReadObjectHeader();
  base::Error DoPending();
  base::Error SeekTo(int64_t offset);
  template <class Sink>
  base::Result<ObjectData> Inflate(Sink&& sink, bool discarding);

  std::unique_ptr<Source> src_;
  utils::ioutil::Seeker* seeker_ = nullptr;
  ReadSeeker* read_seeker_ = nullptr;
  int64_t offset_ = 0;
  PackHeader header_;
  ObjectHeader pending_header_;
  bool pending_ = false;
};

}  // namespace gitengine::plumbing::format::packfile
