// zlib (RFC 1950) and raw deflate (RFC 1951) streams, and raw deflate of
// whole buffers.
//
// The inflater reads from a BufferedSource and consumes exactly the bytes of
// its stream, so the bytes after a zlib stream stay unread for the next
// reader: pack files lay thousands of streams end to end. It can be reset onto
// a new stream without setting up zlib again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/io.h"

namespace base {

inline const Error ErrZlibCorrupt = Error::New("zlib: invalid data");

enum class ZFormat { kZlib, kRaw };

class Inflater : public Reader {
 public:
  explicit Inflater(ZFormat format = ZFormat::kZlib);
  ~Inflater() override;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a new stream read from `src` (not owned).
  void Reset(BufferedSource* src);

  // Inflated bytes; ErrEOF after the stream's end, ErrUnexpectedEOF when the
  // source ends before it, a failure wrapping ErrZlibCorrupt on bad data.
  Result<size_t> Read(std::span<std::byte> dst) override;

  // Whether the end of the stream was reached.
  bool Finished() const { return finished_; }
  // Compressed bytes consumed and bytes produced since the last Reset.
  int64_t TotalIn() const;
  int64_t TotalOut() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  BufferedSource* src_ = nullptr;
  bool finished_ = false;
};

// Owns a source reader and inflates it; Close closes the source when it is a Closer.
std::unique_ptr<ReadCloser> NewInflateReader(std::unique_ptr<Reader> src, ZFormat format = ZFormat::kZlib);

// Compresses into a writer (not owned). Close finishes the stream; it does
// not close the destination.
class Deflater : public WriteCloser {
 public:
  // level: 0 (store) .. 9, or -1 for zlib's default (6).
  explicit Deflater(Writer* dst, int level = -1, ZFormat format = ZFormat::kZlib);
  ~Deflater() override;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Result<size_t> Write(std::span<const std::byte> src) override;
  Error Close() override;
  // Starts a new stream into `dst` with the same settings.
  void Reset(Writer* dst);

 private:
  Error Pump(int flush);
  struct State;
  std::unique_ptr<State> state_;
  Writer* dst_;
  bool closed_ = false;
};

// Raw deflate of a buffer that is all at hand, in one call: libdeflate,
// which takes about 30% less time than a zlib stream of the same level on
// documents' JSON. The output is a valid deflate stream but not zlib's
// bytes. Keeps its tables between calls, so that it can be pooled; one
// object serves one task at a time.
class BufferDeflater {
 public:
  // level: 1 .. 9, as zlib's.
  explicit BufferDeflater(int level);
  ~BufferDeflater();
  BufferDeflater(const BufferDeflater&) = delete;
  BufferDeflater& operator=(const BufferDeflater&) = delete;

  // The most bytes that Compress writes for `size` bytes of input.
  size_t Bound(size_t size) const;
  // Compresses `data` into `out`, which holds at least Bound(data.size())
  // bytes; the count of compressed bytes.
  Result<size_t> Compress(std::span<const std::byte> data, std::span<std::byte> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whole-buffer helpers. Inflate fails unless `data` holds one complete stream
// (trailing bytes are ignored); `size_hint` reserves the output.
Result<std::string> Inflate(std::span<const std::byte> data, ZFormat format = ZFormat::kZlib, size_t size_hint = 0);
Result<std::string> Deflate(std::span<const std::byte> data, int level = -1, ZFormat format = ZFormat::kZlib);

// CRC-32 (IEEE), continuing from `crc` (0 to start).
uint32_t Crc32(uint32_t crc, std::span<const std::byte> data);

}  // namespace base
