#include "files/varnel/internal/digest.h"

#include <span>

#include "gitengine/plumbing/hash.h"

namespace files::varnel::internal {

gitengine::plumbing::Hash SHA1(std::string_view bytes) {
  // The hasher starts with a git object header; Reset drops it, leaving the
  // plain digest of the bytes.
  gitengine::plumbing::Hasher hasher(gitengine::plumbing::ObjectType::Blob, 0);
  hasher.Reset();
  hasher.Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return hasher.Sum();
}

std::string SHA1Hex(std::string_view bytes) { return SHA1(bytes).String(); }

}  // namespace files::varnel::internal
