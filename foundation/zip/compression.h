// Compression methods: the streams that code an entry's data. Every archive
// knows methods 0 (stored) and 8 (raw deflate); a reader or writer may add its
// own for other methods.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/io.h"

namespace foundation::zip {

// Makes the stream of an entry's uncompressed bytes from the stream of its
// compressed bytes, which it owns.
using Decompressor = std::function<std::unique_ptr<base::ReadCloser>(std::unique_ptr<base::Reader> compressed)>;

// Makes a compressing stream into `dst` (not owned); closing the stream
// writes the last compressed bytes but does not close `dst`.
using Compressor = std::function<base::Result<std::unique_ptr<base::WriteCloser>>(base::Writer* dst)>;

inline const base::Error ErrAlgorithm = base::Error::New("zip: unsupported compression algorithm");
inline const base::Error ErrReadAfterClose = base::Error::New("Read after Close");
inline const base::Error ErrWriteAfterClose = base::Error::New("Write after Close");

namespace internal {
// The methods every archive knows; nullptr for any other.
const Decompressor* BuiltinDecompressor(uint16_t method);
const Compressor* BuiltinCompressor(uint16_t method);
}  // namespace internal

// An entry's data deflated whole, as method 8 codes it when all of it is at
// hand; `size` of the bytes hold the stream. Callers may code entries on
// tasks of their own and write them with Writer::WriteCoded.
struct DeflatedEntry {
  std::unique_ptr<std::byte[]> bytes;
  size_t size = 0;
  std::span<const std::byte> span() const { return {bytes.get(), size}; }
};
base::Result<DeflatedEntry> DeflateWhole(std::span<const std::byte> data);

}  // namespace foundation::zip
