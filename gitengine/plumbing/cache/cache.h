// Size-bounded least-recently-used caches of decoded objects and of inflated
// buffers. Both are safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gitengine/plumbing/cache/internal/lru.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/object.h"

namespace gitengine::plumbing::cache {

// A count of bytes.
using FileSize = int64_t;
inline constexpr FileSize Byte = 1;
inline constexpr FileSize KiByte = 1024 * Byte;
inline constexpr FileSize MiByte = 1024 * KiByte;
inline constexpr FileSize GiByte = 1024 * MiByte;

// The bound of every cache in the system.
inline constexpr FileSize DefaultMaxSize = 96 * MiByte;

class Object {
 public:
  virtual ~Object() = default;
  virtual void Clear() = 0;
  // The cached object, now the most recently used; nullptr when absent.
  virtual std::shared_ptr<EncodedObject> Get(const plumbing::Hash& h) = 0;
  // Keyed by the object's Hash and counted by its Size, both taken now.
  virtual void Put(std::shared_ptr<EncodedObject> obj) = 0;
};

class ObjectLRU : public Object {
 public:
  explicit ObjectLRU(FileSize max_size) : MaxSize(max_size), lru_(max_size) {}

  void Clear() override;
  std::shared_ptr<EncodedObject> Get(const plumbing::Hash& h) override;
  // An empty pointer is ignored.
  void Put(std::shared_ptr<EncodedObject> obj) override;
  // The bytes held.
  FileSize ActualSize() const { return lru_.ActualSize(); }

  const FileSize MaxSize;

 private:
  internal::LRU<plumbing::Hash, std::shared_ptr<EncodedObject>> lru_;
};

std::unique_ptr<ObjectLRU> NewObjectLRU(FileSize max_size);
std::unique_ptr<ObjectLRU> NewObjectLRUDefault();

// Buffers are shared, never copied: the cache keeps the caller's buffer.
using Buffer = std::shared_ptr<const std::vector<std::byte>>;

class BufferLRU {
 public:
  explicit BufferLRU(FileSize max_size) : MaxSize(max_size), lru_(max_size) {}

  void Clear();
  // The cached buffer, now the most recently used; nullptr when absent.
  Buffer Get(int64_t key);
  // Counted by the buffer's length; an empty pointer is ignored.
  void Put(int64_t key, Buffer slice);
  // Drops the buffer of `key` when cached.
  void Remove(int64_t key);
  FileSize ActualSize() const { return lru_.ActualSize(); }

  const FileSize MaxSize;

 private:
  internal::LRU<int64_t, Buffer> lru_;
};

std::unique_ptr<BufferLRU> NewBufferLRU(FileSize max_size);
std::unique_ptr<BufferLRU> NewBufferLRUDefault();

}  // namespace gitengine::plumbing::cache
