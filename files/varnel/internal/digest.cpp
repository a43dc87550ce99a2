#include "files/varnel/internal/digest.h"

#include <span>

#include "gitengine/plumbing/hash.h"

namespace files::varnel::internal {

gitengine::plumbing::Hash SHA1(std::string_view bytes) {
  SHA1Writer digest;
  digest.Write(bytes);
  return digest.Sum();
}

// The hasher starts with a git object header; Reset drops it, leaving the
// plain digest of the bytes.
SHA1Writer::SHA1Writer() : hasher_(gitengine::plumbing::ObjectType::Blob, 0) { hasher_.Reset(); }

void SHA1Writer::Write(std::string_view piece) { hasher_.Write(std::as_bytes(std::span(piece.data(), piece.size()))); }

std::string SHA1Hex(std::string_view bytes) { return SHA1(bytes).String(); }

}  // namespace files::varnel::internal
