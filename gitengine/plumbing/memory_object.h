// An object held wholly in memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "gitengine/plumbing/object.h"

namespace gitengine::plumbing {

class MemoryObject : public EncodedObject, public base::WriteCloser {
 public:
  MemoryObject() = default;
  MemoryObject(const MemoryObject&) = delete;
  MemoryObject& operator=(const MemoryObject&) = delete;

  // Computed on the first call once the content has the declared size, then
  // kept (also when content is written afterwards); the zero hash before.
  plumbing::Hash Hash() const override;
  // Reads the current content; closing does nothing.
  base::Result<std::unique_ptr<base::ReadCloser>> Reader() const override;
  // Sets the declared size only; the content stays.
  void SetSize(int64_t size) override { sz_ = size; }
  void SetType(ObjectType t) override { t_ = t; }
  int64_t Size() const override { return sz_; }
  ObjectType Type() const override { return t_; }
  // Writes append to the object itself (see Write).
  base::Result<std::unique_ptr<base::WriteCloser>> Writer() override;

  // Appends to the content and sets the size to the new content length.
  base::Result<size_t> Write(std::span<const std::byte> src) override;
  base::Error Close() override { return {}; }

  // The content without a stream; valid until the next write.
  std::span<const std::byte> Content() const { return cont_; }
  // Takes `content` as the whole content, without copying, and sets the size.
  void SetContent(std::vector<std::byte> content);
  // The id when the caller already knows it (a pack's index names what it
  // holds), so that Hash() need not read the content.
  void SetKnownHash(const plumbing::Hash& h);

 private:
  ObjectType t_ = ObjectType::Invalid;
  mutable plumbing::Hash h_;
  std::vector<std::byte> cont_;
  int64_t sz_ = 0;
  // Guards the first store of h_ against concurrent Hash() calls.
  mutable std::mutex hash_mu_;
  mutable std::atomic<bool> hashed_{false};
};

// A stream over `content`, which must outlive it; closing does nothing.
std::unique_ptr<base::ReadCloser> NewContentReader(std::span<const std::byte> content);

// The content of `obj`: straight from memory when it is held there (valid
// while `obj` lives and is not written), else read whole into `buf`. The
// reader is closed on every way out.
base::Result<std::span<const std::byte>> ContentOf(const EncodedObject& obj, std::vector<std::byte>& buf);

}  // namespace gitengine::plumbing
