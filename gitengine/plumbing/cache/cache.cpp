/*
 * Both caches forward to the shared LRU template and turn its empty optional into a null pointer.
 * Null values are refused on the way in, so a null result can only mean a miss.
 */
#include "gitengine/plumbing/cache/cache.h"

namespace gitengine::plumbing::cache {

void ObjectLRU::Clear() { lru_.Clear(); }

std::shared_ptr<EncodedObject> ObjectLRU::Get(const plumbing::Hash& h) { return lru_.Get(h).value_or(nullptr); }

void ObjectLRU::Put(std::shared_ptr<EncodedObject> obj) {
  if (!obj) return;
  // Hash and size are read before the move below empties `obj`.
  plumbing::Hash key = obj->Hash();
  FileSize size = obj->Size();
  lru_.Put(key, std::move(obj), size);
}

std::unique_ptr<ObjectLRU> NewObjectLRU(FileSize max_size) { return std::make_unique<ObjectLRU>(max_size); }

std::unique_ptr<ObjectLRU> NewObjectLRUDefault() { return NewObjectLRU(DefaultMaxSize); }

void BufferLRU::Clear() { lru_.Clear(); }

Buffer BufferLRU::Get(int64_t key) { return lru_.Get(key).value_or(nullptr); }

void BufferLRU::Remove(int64_t key) { lru_.Remove(key); }

void BufferLRU::Put(int64_t key, Buffer slice) {
  if (!slice) return;
  // The length is taken while `slice` still owns the buffer, since the next line moves it away.
  auto size = static_cast<FileSize>(slice->size());
  lru_.Put(key, std::move(slice), size);
}

std::unique_ptr<BufferLRU> NewBufferLRU(FileSize max_size) { return std::make_unique<BufferLRU>(max_size); }

std::unique_ptr<BufferLRU> NewBufferLRUDefault() { return NewBufferLRU(DefaultMaxSize); }

}  // namespace gitengine::plumbing::cache
