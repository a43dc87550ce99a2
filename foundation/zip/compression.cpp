#include "foundation/zip/compression.h"

#include <mutex>
#include <utility>

#include "base/pool.h"
#include "base/zlib.h"
#include "foundation/zip/header.h"

namespace foundation::zip {

namespace {

// A raw-deflate decoder with the read buffer in front of it. 16 KiB of
// compressed input a read: a quarter of the default costs reading a large
// package some 0.4% more instructions (more calls into the inflater), and
// the decoder is held through the whole read.
struct Decoder {
  base::BufferedReader buffer{nullptr, 16 * 1024};
  base::Inflater inflater{base::ZFormat::kRaw};
};

// Deflate coders hold large state, so idle ones are kept for the next entry.
constexpr size_t kMaxIdleCoders = 16;

constexpr int kDeflateLevel = 5;

base::Pool<Decoder>& DecoderPool() {
  static base::Pool<Decoder> pool(kMaxIdleCoders);
  return pool;
}

base::Pool<base::Deflater>& EncoderPool() {
  static base::Pool<base::Deflater> pool(kMaxIdleCoders);
  return pool;
}

base::Pool<base::BufferDeflater>& BufferEncoderPool() {
  static base::Pool<base::BufferDeflater> pool(kMaxIdleCoders);
  return pool;
}

class PooledFlateReader : public base::ReadCloser {
 public:
  explicit PooledFlateReader(std::unique_ptr<base::Reader> src) : src_(std::move(src)) {
    decoder_ = DecoderPool().Take();
    if (!decoder_) decoder_ = std::make_unique<Decoder>();
    decoder_->buffer.Reset(src_.get());
    decoder_->inflater.Reset(&decoder_->buffer);
  }
  ~PooledFlateReader() override { (void)Close(); }

  base::Result<size_t> Read(std::span<std::byte> dst) override {
    std::lock_guard lock(mu_);
    if (!decoder_) return std::unexpected(ErrReadAfterClose);
    return decoder_->inflater.Read(dst);
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (decoder_) {
      decoder_->buffer.Reset(nullptr);
      DecoderPool().Put(std::move(decoder_));
    }
    return {};
  }

 private:
  std::unique_ptr<base::Reader> src_;
  std::mutex mu_;  // guards decoder_
  std::unique_ptr<Decoder> decoder_;
};

class PooledFlateWriter : public base::WriteCloser {
 public:
  explicit PooledFlateWriter(base::Writer* dst) {
    encoder_ = EncoderPool().Take();
    if (encoder_) {
      encoder_->Reset(dst);
    } else {
      encoder_ = std::make_unique<base::Deflater>(dst, kDeflateLevel, base::ZFormat::kRaw);
    }
  }
  ~PooledFlateWriter() override {
    // An unfinished stream's encoder holds a dangling destination; drop it.
    std::lock_guard lock(mu_);
    encoder_.reset();
  }

  base::Result<size_t> Write(std::span<const std::byte> src) override {
    std::lock_guard lock(mu_);
    if (!encoder_) return std::unexpected(ErrWriteAfterClose);
    return encoder_->Write(src);
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (!encoder_) return {};
    base::Error err = encoder_->Close();
    EncoderPool().Put(std::move(encoder_));
    return err;
  }

 private:
  std::mutex mu_;  // guards encoder_
  std::unique_ptr<base::Deflater> encoder_;
};

// Stored data passes through as it is.
class StoredReader : public base::ReadCloser {
 public:
  explicit StoredReader(std::unique_ptr<base::Reader> src) : src_(std::move(src)) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return src_->Read(dst); }
  base::Error Close() override { return {}; }

 private:
  std::unique_ptr<base::Reader> src_;
};

class NopCloser : public base::WriteCloser {
 public:
  explicit NopCloser(base::Writer* dst) : dst_(dst) {}
  base::Result<size_t> Write(std::span<const std::byte> src) override { return dst_->Write(src); }
  base::Error Close() override { return {}; }

 private:
  base::Writer* dst_;
};

}  // namespace

namespace internal {

const Decompressor* BuiltinDecompressor(uint16_t method) {
  static const Decompressor kStored = [](std::unique_ptr<base::Reader> src) -> std::unique_ptr<base::ReadCloser> {
    return std::make_unique<StoredReader>(std::move(src));
  };
  static const Decompressor kFlate = [](std::unique_ptr<base::Reader> src) -> std::unique_ptr<base::ReadCloser> {
    return std::make_unique<PooledFlateReader>(std::move(src));
  };
  if (method == kStore) return &kStored;
  if (method == kDeflate) return &kFlate;
  return nullptr;
}

const Compressor* BuiltinCompressor(uint16_t method) {
  static const Compressor kStored = [](base::Writer* dst) -> base::Result<std::unique_ptr<base::WriteCloser>> {
    return std::make_unique<NopCloser>(dst);
  };
  static const Compressor kFlate = [](base::Writer* dst) -> base::Result<std::unique_ptr<base::WriteCloser>> {
    return std::make_unique<PooledFlateWriter>(dst);
  };
  if (method == kStore) return &kStored;
  if (method == kDeflate) return &kFlate;
  return nullptr;
}

}  // namespace internal

base::Result<DeflatedEntry> DeflateWhole(std::span<const std::byte> data) {
  std::unique_ptr<base::BufferDeflater> deflater = BufferEncoderPool().Take();
  if (!deflater) deflater = std::make_unique<base::BufferDeflater>(kDeflateLevel);
  const size_t bound = deflater->Bound(data.size());
  // Only the pages that the compressed bytes reach are ever touched.
  DeflatedEntry out{std::make_unique_for_overwrite<std::byte[]>(bound)};
  base::Result<size_t> n = deflater->Compress(data, std::span(out.bytes.get(), bound));
  BufferEncoderPool().Put(std::move(deflater));
  if (!n) return std::unexpected(n.error());
  out.size = *n;
  return out;
}

}  // namespace foundation::zip
