#include "gitengine/plumbing/format/packfile/pool.h"

#include "base/pool.h"

namespace gitengine::plumbing::format::packfile {

namespace {

// Buffers above this capacity are dropped rather than kept, so that one huge
// object does not pin its memory for the life of the process.
constexpr size_t kMaxKeptCapacity = 16 << 20;
constexpr size_t kMaxKept = 64;

base::Pool<base::Inflater>& Inflaters() {
  static auto* pool = new base::Pool<base::Inflater>(kMaxKept);
  return *pool;
}
base::Pool<ByteBuffer>& Buffers() {
  static auto* pool = new base::Pool<ByteBuffer>(kMaxKept);
  return *pool;
}
base::Pool<ByteBuffer>& CopyBuffers() {
  static auto* pool = new base::Pool<ByteBuffer>(kMaxKept);
  return *pool;
}

void PutBuffer(std::unique_ptr<ByteBuffer> b) {
  if (b->capacity() > kMaxKeptCapacity) return;
  b->clear();
  Buffers().Put(std::move(b));
}

}  // namespace

Pooled<base::Inflater> GetInflater() {
  auto v = Inflaters().Take();
  if (!v) v = std::make_unique<base::Inflater>();
  return {std::move(v), [](std::unique_ptr<base::Inflater> i) { Inflaters().Put(std::move(i)); }};
}

Pooled<ByteBuffer> GetByteBuffer() {
  auto v = Buffers().Take();
  if (!v) v = std::make_unique<ByteBuffer>();
  return {std::move(v), &PutBuffer};
}

Pooled<ByteBuffer> GetCopyBuffer() {
  auto v = CopyBuffers().Take();
  if (!v) v = std::make_unique<ByteBuffer>(kCopyBufferSize);
  return {std::move(v), [](std::unique_ptr<ByteBuffer> b) { CopyBuffers().Put(std::move(b)); }};
}

}  // namespace gitengine::plumbing::format::packfile
