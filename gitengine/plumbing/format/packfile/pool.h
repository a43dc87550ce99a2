// Package-wide pools of inflaters and byte buffers, shared by the scanner, the
// parser, delta application and the random access to packs: a pack holds
// thousands of objects and setting up zlib or a buffer per object dominated
// the profile. Safe for use by any number of tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/zlib.h"

namespace gitengine::plumbing::format::packfile {

// A pooled value, returned to its pool when the handle goes.
template <class T>
class Pooled {
 public:
  Pooled(std::unique_ptr<T> value, void (*release)(std::unique_ptr<T>)) : value_(std::move(value)), release_(release) {}
  Pooled(Pooled&&) = default;
  Pooled& operator=(Pooled&&) = delete;
  ~Pooled() {
    if (value_) release_(std::move(value_));
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_.get(); }
  T* get() const { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
  void (*release_)(std::unique_ptr<T>);
};

using ByteBuffer = std::vector<std::byte>;

// An inflater ready to be reset onto the next stream.
Pooled<base::Inflater> GetInflater();
// An empty growable buffer; its capacity is kept across uses.
Pooled<ByteBuffer> GetByteBuffer();
// A 32 KiB copy buffer.
inline constexpr size_t kCopyBufferSize = 32 * 1024;
Pooled<ByteBuffer> GetCopyBuffer();

}  // namespace gitengine::plumbing::format::packfile
