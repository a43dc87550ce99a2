// Byte streams.
//
// Read fills up to dst.size() bytes and returns how many (more than zero), or a
// failure; ErrEOF marks the end of the stream. Write writes all of src or
// fails. Close releases the stream; a function that opens a stream closes it
// on every way out and keeps the first failure (CheckClose).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
inline const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");
inline const Error ErrShortWrite = Error::New("short write");

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<std::byte> dst) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::span<const std::byte> src) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};
class ReadWriteCloser : public Reader, public Writer, public Closer {};

// A reader with a buffer the caller can look into: decoders that must not
// consume past the end of their own data (zlib streams inside a pack) take
// exactly what they used and leave the rest for the next reader.
class BufferedSource : public Reader {
 public:
  // The buffered bytes, reading more first when none are buffered; ErrEOF at
  // the end. The view is valid until the next call on the source.
  virtual Result<std::span<const std::byte>> Fill() = 0;
  // Marks the first n bytes of the last Fill() as used.
  virtual void Consume(size_t n) = 0;

  Result<size_t> Read(std::span<std::byte> dst) override;
};

// Reads exactly dst.size() bytes: ErrEOF when the stream had none left,
// ErrUnexpectedEOF when it ended in between.
Error ReadFull(Reader& r, std::span<std::byte> dst);
// Reads to the end of the stream.
Result<std::string> ReadAll(Reader& r);
// Writes text or bytes whole.
Error WriteAll(Writer& w, std::span<const std::byte> src);
Error WriteString(Writer& w, std::string_view text);
// Copies until the end of src; returns the number of bytes copied.
Result<int64_t> Copy(Writer& dst, Reader& src);
// Closes c and returns `first` when it is a failure, else Close()'s result.
Error CheckClose(Closer& c, Error first);

// Reads from memory. Without an owned string the viewed bytes must outlive
// the reader.
class BytesReader : public BufferedSource {
 public:
  explicit BytesReader(std::span<const std::byte> data) : data_(data) {}
  explicit BytesReader(std::string_view data);
  // Owns its bytes.
  static std::unique_ptr<BytesReader> Owning(std::string data);

  Result<std::span<const std::byte>> Fill() override;
  void Consume(size_t n) override { pos_ += n; }
  Result<size_t> Read(std::span<std::byte> dst) override;

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Offset() const { return pos_; }
  void Seek(size_t offset) { pos_ = offset < data_.size() ? offset : data_.size(); }

 private:
  std::string owned_;
  std::span<const std::byte> data_;
  size_t pos_ = 0;
};

// Appends to a string it owns.
class StringWriter : public WriteCloser {
 public:
  Result<size_t> Write(std::span<const std::byte> src) override;
  Error Close() override { return {}; }
  const std::string& str() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

// Buffers another reader (not owned) for Fill/Consume.
class BufferedReader : public BufferedSource {
 public:
  explicit BufferedReader(Reader* src, size_t buffer_size = 64 * 1024);
  Result<std::span<const std::byte>> Fill() override;
  void Consume(size_t n) override { start_ += n; }
  Result<size_t> Read(std::span<std::byte> dst) override;
  // Points the buffer at another source, dropping what was buffered.
  void Reset(Reader* src);

 private:
  Reader* src_;
  std::vector<std::byte> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads at most `limit` bytes of another reader (not owned), then ErrEOF.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader* src, int64_t limit) : src_(src), remaining_(limit) {}
  Result<size_t> Read(std::span<std::byte> dst) override;
  int64_t Remaining() const { return remaining_; }

 private:
  Reader* src_;
  int64_t remaining_;
};

}  // namespace base
