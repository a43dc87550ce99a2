// A whole file mapped into memory, read-only.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "base/file.h"

namespace base {

// The mapping does not need the descriptor it was made from, and stays valid
// when the file is later removed.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file as it is now; an empty file maps to no bytes.
  static Result<MappedFile> Map(const File& f);
  std::span<const std::byte> Bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace base
