// Content digests of object data and resources: SHA-1 over the raw bytes
// (not a git blob id).
#pragma once

#include <string>
#include <string_view>

#include "gitengine/plumbing/hash.h"

namespace files::varnel::internal {

// The digest's 20 bytes, for holders of many (every object of a document
// keeps its own): a third of what its digits take as text.
gitengine::plumbing::Hash SHA1(std::string_view bytes);
// 40 lower-case hexadecimal digits.
std::string SHA1Hex(std::string_view bytes);

// SHA1 of bytes that come in pieces: the digest of the pieces one after
// another.
class SHA1Writer {
 public:
  SHA1Writer();
  void Write(std::string_view piece);
  gitengine::plumbing::Hash Sum() const { return hasher_.Sum(); }

 private:
  gitengine::plumbing::Hasher hasher_;
};

}  // namespace files::varnel::internal
