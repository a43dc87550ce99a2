#include "gitengine/plumbing/memory_object.h"

#include <algorithm>
#include <typeinfo>

namespace gitengine::plumbing {

namespace {

// A writer that appends to a MemoryObject it does not own.
class ObjectWriter : public base::WriteCloser {
 public:
  explicit ObjectWriter(MemoryObject* obj) : obj_(obj) {}
  base::Result<size_t> Write(std::span<const std::byte> src) override { return obj_->Write(src); }
  base::Error Close() override { return {}; }

 private:
  MemoryObject* obj_;
};

class ContentReader : public base::ReadCloser {
 public:
  explicit ContentReader(std::span<const std::byte> data) : reader_(data) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return reader_.Read(dst); }
  base::Error Close() override { return {}; }

 private:
  base::BytesReader reader_;
};

}  // namespace

plumbing::Hash MemoryObject::Hash() const {
  if (hashed_.load(std::memory_order_acquire)) return h_;
  std::lock_guard lock(hash_mu_);
  if (!hashed_.load(std::memory_order_relaxed) && static_cast<int64_t>(cont_.size()) == sz_) {
    h_ = ComputeHash(t_, cont_);
    hashed_.store(true, std::memory_order_release);
  }
  return h_;
}

void MemoryObject::SetKnownHash(const plumbing::Hash& h) {
  std::lock_guard lock(hash_mu_);
  // An object shared between readers is told its id by each: the id it
  // already has is left alone, so that readers of it see no write.
  if (hashed_.load(std::memory_order_relaxed) && h_ == h) return;
  h_ = h;
  hashed_.store(true, std::memory_order_release);
}

base::Result<std::unique_ptr<base::ReadCloser>> MemoryObject::Reader() const { return NewContentReader(cont_); }

std::unique_ptr<base::ReadCloser> NewContentReader(std::span<const std::byte> content) {
  return std::make_unique<ContentReader>(content);
}

base::Result<std::unique_ptr<base::WriteCloser>> MemoryObject::Writer() { return std::make_unique<ObjectWriter>(this); }

base::Result<size_t> MemoryObject::Write(std::span<const std::byte> src) {
  cont_.insert(cont_.end(), src.begin(), src.end());
  sz_ = static_cast<int64_t>(cont_.size());
  return src.size();
}

void MemoryObject::SetContent(std::vector<std::byte> content) {
  cont_ = std::move(content);
  sz_ = static_cast<int64_t>(cont_.size());
}

base::Result<std::span<const std::byte>> ContentOf(const EncodedObject& obj, std::vector<std::byte>& buf) {
  // The exact type first: a walk asks for the content of every object it
  // reads, and the cast's search of the class graph cost more than the rest.
  if (typeid(obj) == typeid(MemoryObject)) return static_cast<const MemoryObject&>(obj).Content();
  if (const auto* mem = dynamic_cast<const MemoryObject*>(&obj)) return mem->Content();
  ASSIGN_OR_RETURN(auto reader, obj.Reader());
  buf.resize(static_cast<size_t>(std::max<int64_t>(obj.Size(), 0)));
  if (base::Error err = base::CheckClose(*reader, base::ReadFull(*reader, buf))) return std::unexpected(err);
  return std::span<const std::byte>(buf);
}

}  // namespace gitengine::plumbing
