/*
 * Compresses and expands DEFLATE data, using zlib for streams and libdeflate for whole buffers and
 * CRC-32. An Inflater pulls input from the source set by Reset and must have one before Read; a
 * Deflater pushes output to its Writer and completes the stream only in Close. Inflate and Deflate
 * run these two classes over data held in memory.
 */
#include "base/zlib.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace base {

namespace {

// Negative window bits tell zlib to use raw DEFLATE, with no header or checksum around it.
int WindowBits(ZFormat format) { return format == ZFormat::kRaw ? -MAX_WBITS : MAX_WBITS; }

Error ZlibError(const z_stream& z, int code) {
  std::string what = z.msg ? z.msg : zError(code);
  return Error::WithCause("zlib: " + what, ErrZlibCorrupt);
}

}  // namespace

struct Inflater::State {
  // Zeroed, so zlib sees null allocator hooks and uses its own. It sits on the heap because zlib's
  // internal state points back at the z_stream, which therefore must not move.
  z_stream z{};
};

Inflater::Inflater(ZFormat format) : state_(std::make_unique<State>()) {
  if (inflateInit2(&state_->z, WindowBits(format)) != Z_OK) throw Panic("zlib: inflateInit2 failed");
}

Inflater::~Inflater() { inflateEnd(&state_->z); }

void Inflater::Reset(BufferedSource* src) {
  // Keeps the allocated window and the format, and sets the byte totals back to zero.
  inflateReset(&state_->z);
  src_ = src;
  finished_ = false;
}

int64_t Inflater::TotalIn() const { return static_cast<int64_t>(state_->z.total_in); }
int64_t Inflater::TotalOut() const { return static_cast<int64_t>(state_->z.total_out); }

// Returns as soon as some output exists, so a read may be shorter than `dst`. The loop goes round
// again only when the input so far produced nothing.
Result<size_t> Inflater::Read(std::span<std::byte> dst) {
  if (finished_) return std::unexpected(ErrEOF);
  if (dst.empty()) return 0;
  z_stream& z = state_->z;
  z.next_out = reinterpret_cast<Bytef*>(dst.data());
  // zlib counts in 32 bits, so a larger span is served in part.
  z.avail_out = static_cast<uInt>(std::min<size_t>(dst.size(), UINT32_MAX));
  const uInt out_start = z.avail_out;
  for (;;) {
    auto in = src_->Fill();
    if (!in) {
      // The source ended before the stream's own end mark, so the data is cut short and must not
      // look like a normal end.
      if (Is(in.error(), ErrEOF)) return std::unexpected(ErrUnexpectedEOF);
      return std::unexpected(in.error());
    }
    z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in->data()));
    z.avail_in = static_cast<uInt>(std::min<size_t>(in->size(), UINT32_MAX));
    const uInt in_start = z.avail_in;
    int rc = inflate(&z, Z_NO_FLUSH);
    // Consumes only what inflate used, so bytes after the end of the stream stay in the source for
    // whoever reads next.
    src_->Consume(in_start - z.avail_in);
    size_t produced = out_start - z.avail_out;
    if (rc == Z_STREAM_END) {
      finished_ = true;
      // The stream can end without new output, for instance when only its trailer was left;
      // returning 0 would not tell the caller that it is over.
      if (produced == 0) return std::unexpected(ErrEOF);
      return produced;
    }
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      // No dictionary is ever supplied, so a stream that asks for one is reported as a data error.
      return std::unexpected(ZlibError(z, rc == Z_NEED_DICT ? Z_DATA_ERROR : rc));
    }
    if (produced > 0) return produced;
    // Z_BUF_ERROR or Z_OK with nothing produced: zlib wants more input.
  }
}

namespace {

class InflateReader : public ReadCloser {
 public:
  InflateReader(std::unique_ptr<Reader> src, ZFormat format)
      : src_(std::move(src)), buffered_(src_.get()), inflater_(format) {
    inflater_.Reset(&buffered_);
  }
  Result<size_t> Read(std::span<std::byte> dst) override { return inflater_.Read(dst); }
  Error Close() override {
    if (auto* c = dynamic_cast<Closer*>(src_.get())) return c->Close();
    return {};
  }

 private:
  // The order matters: `buffered_` is built from src_.get(), so `src_` must be initialised before
  // it and destroyed after it.
  std::unique_ptr<Reader> src_;
  BufferedReader buffered_;
  Inflater inflater_;
};

}  // namespace

std::unique_ptr<ReadCloser> NewInflateReader(std::unique_ptr<Reader> src, ZFormat format) {
  return std::make_unique<InflateReader>(std::move(src), format);
}

struct Deflater::State {
  z_stream z{};
  std::vector<std::byte> out = std::vector<std::byte>(64 * 1024);
};

Deflater::Deflater(Writer* dst, int level, ZFormat format) : state_(std::make_unique<State>()), dst_(dst) {
  if (deflateInit2(&state_->z, level, Z_DEFLATED, WindowBits(format), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Panic("zlib: deflateInit2 failed");
  }
}

// Frees the coder without writing anything; output still held by zlib is lost unless Close ran
// first.
Deflater::~Deflater() { deflateEnd(&state_->z); }

void Deflater::Reset(Writer* dst) {
  deflateReset(&state_->z);
  dst_ = dst;
  closed_ = false;
}

// Runs deflate until it has no more to give for this `flush`, passing each bufferful to `dst_`.
// Z_BUF_ERROR is not a failure here: it only says that no progress was possible, as after a round
// that filled the buffer exactly.
Error Deflater::Pump(int flush) {
  z_stream& z = state_->z;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(state_->out.data());
    z.avail_out = static_cast<uInt>(state_->out.size());
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return ZlibError(z, rc);
    size_t have = state_->out.size() - z.avail_out;
    if (have) RETURN_IF_ERROR(WriteAll(*dst_, std::span(state_->out).first(have)));
    // Finishing needs Z_STREAM_END. Otherwise the work is done when the input is used up and the
    // buffer has room left, since a full buffer may mean that more output is waiting.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      return {};
    }
  }
}

Result<size_t> Deflater::Write(std::span<const std::byte> src) {
  if (closed_) return std::unexpected(Error::New("zlib: write after close"));
  z_stream& z = state_->z;
  z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(src.data()));
  z.avail_in = static_cast<uInt>(src.size());
  RETURN_IF_ERROR(Pump(Z_NO_FLUSH));
  return src.size();
}

Error Deflater::Close() {
  if (closed_) return {};
  // Set before the final Pump, so the stream's end is written at most once and later writes are
  // refused.
  closed_ = true;
  state_->z.next_in = nullptr;
  state_->z.avail_in = 0;
  return Pump(Z_FINISH);
}

struct BufferDeflater::State {
  libdeflate_compressor* c;
};

BufferDeflater::BufferDeflater(int level) : state_(std::make_unique<State>()) {
  state_->c = libdeflate_alloc_compressor(level);
  if (state_->c == nullptr) throw Panic("libdeflate: cannot make a compressor");
}

BufferDeflater::~BufferDeflater() { libdeflate_free_compressor(state_->c); }

size_t BufferDeflater::Bound(size_t size) const { return libdeflate_deflate_compress_bound(state_->c, size); }

Result<size_t> BufferDeflater::Compress(std::span<const std::byte> data, std::span<std::byte> out) {
  // Writes raw DEFLATE in one call and returns 0 when `out` is too small; a buffer of
  // Bound(data.size()) bytes is always large enough.
  const size_t n = libdeflate_deflate_compress(state_->c, data.data(), data.size(), out.data(), out.size());
  if (n == 0) return std::unexpected(Error::New("libdeflate: no room for the compressed data"));
  return n;
}

Result<std::string> Inflate(std::span<const std::byte> data, ZFormat format, size_t size_hint) {
  BytesReader src(data);
  Inflater inflater(format);
  inflater.Reset(&src);
  std::string out;
  // Without a hint it guesses three times the input, at least 256: 100 bytes start with 300, 50
  // with 256.
  out.resize(size_hint > 0 ? size_hint : std::max<size_t>(data.size() * 3, 256));
  size_t used = 0;
  for (;;) {
    if (inflater.Finished()) break;
    // Read returns 0 for an empty span, so without this growth a full buffer would keep the loop
    // spinning.
    if (used == out.size()) out.resize(out.size() * 2);
    auto n = inflater.Read(std::span(reinterpret_cast<std::byte*>(out.data()) + used, out.size() - used));
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      return std::unexpected(n.error());
    }
    used += *n;
  }
  out.resize(used);
  return out;
}

Result<std::string> Deflate(std::span<const std::byte> data, int level, ZFormat format) {
  StringWriter out;
  Deflater d(&out, level, format);
  RETURN_IF_ERROR(WriteAll(d, data));
  // Close writes out what zlib still holds, so it has to come before Take.
  RETURN_IF_ERROR(d.Close());
  return out.Take();
}

// libdeflate's CRC-32 uses the processor's carry-less multiply: several
// times faster than zlib's, the same value.
uint32_t Crc32(uint32_t crc, std::span<const std::byte> data) {
  return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace base
