/*
 * Lends out buffered readers from a process-wide pool and reads delimited pieces of a stream. A
 * PooledReader takes a used reader or makes one when the pool has none, and its destructor gives
 * it back; ReadDelimited keeps no state between calls.
 */
#include "gitengine/plumbing/object/internal/reader_pool.h"

#include <cstring>
#include <limits>

#include "base/pool.h"

namespace gitengine::plumbing::object::internal {
namespace {

constexpr size_t kBufferSize = 4096;

// Process-wide and never freed; keeps every reader given back, as many as
// tasks ever decoded at once.
base::Pool<base::BufferedReader>& ThePool() {
  static auto* pool = new base::Pool<base::BufferedReader>(std::numeric_limits<size_t>::max());
  return *pool;
}

}  // namespace

PooledReader::PooledReader(base::Reader* src) : reader_(ThePool().Take()) {
  if (reader_) {
    reader_->Reset(src);
  } else {
    reader_ = std::make_unique<base::BufferedReader>(src, kBufferSize);
  }
}

PooledReader::~PooledReader() {
  // Lets go of the stream first, as it may be gone while the reader waits in the pool.
  reader_->Reset(nullptr);
  ThePool().Put(std::move(reader_));
}

base::Result<bool> ReadDelimited(base::BufferedSource& r, char delim, std::string& out) {
  bool any = false;
  for (;;) {
    auto buf = r.Fill();
    if (!buf) {
      if (base::Is(buf.error(), base::ErrEOF)) {
        if (any) return false;
        return std::unexpected(base::ErrEOF);
      }
      return std::unexpected(buf.error());
    }
    const char* data = reinterpret_cast<const char*>(buf->data());
    const void* at = std::memchr(data, delim, buf->size());
    // Without a delimiter the whole buffer is taken and filled again, so a piece may be longer
    // than the buffer.
    size_t n = at ? static_cast<size_t>(static_cast<const char*>(at) - data) + 1 : buf->size();
    out.append(data, n);
    r.Consume(n);
    any = any || n > 0;
    if (at) return true;
  }
}

}  // namespace gitengine::plumbing::object::internal
