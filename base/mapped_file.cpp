/*
 * Maps a whole file read-only and unmaps it once, since a move leaves its source with a null
 * pointer and size zero.
 */
#include "base/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>

namespace base {

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

Result<MappedFile> MappedFile::Map(const File& f) {
  ASSIGN_OR_RETURN(int64_t size, f.Size());
  MappedFile m;
  // mmap refuses a length of zero, so an empty file returns the default object, which has nothing
  // to unmap.
  if (size == 0) return m;
  void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, f.fd(), 0);
  if (data == MAP_FAILED) return std::unexpected(ErrnoError("mmap", errno));
  m.data_ = data;
  m.size_ = static_cast<size_t>(size);
  return m;
}

}  // namespace base
