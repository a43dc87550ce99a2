// Git's loose object format: one zlib stream of "<type> <size>\0" and the
// content. This package works on the streams it is given; it opens and names
// no files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/io.h"
#include "base/zlib.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/object_type.h"

namespace gitengine::plumbing::format::objfile {

inline const base::Error ErrInvalidHeader = base::Error::New("objfile: invalid header");
inline const base::Error ErrNegativeSize = base::Error::New("objfile: negative object size");
inline const base::Error ErrOverflow = base::Error::New("objfile: declared data length exceeded (overflow)");
inline const base::Error ErrClosed = base::Error::New("objfile: already closed");
inline const base::Error ErrShortContent = base::Error::New("objfile: declared data length not reached");

struct ObjectHeader {
  ObjectType Type = ObjectType::Invalid;
  int64_t Size = 0;
};

class Reader : public base::ReadCloser {
 public:
  // Starts reading a loose object from `source` (not owned). Fails with the
  // pack format's "zlib reading error" when the stream is not zlib.
  static base::Result<std::unique_ptr<Reader>> New(base::Reader* source);

  // Parses "<type> <size>\0": ErrInvalidHeader when the stream ends inside
  // it or the size is no decimal number, plumbing::ErrInvalidType for an
  // unknown type name.
  [[nodiscard]] base::Result<ObjectHeader> Header();
  // Content bytes after the header; each is fed to the hash.
  base::Result<size_t> Read(std::span<std::byte> dst) override;
  // The id of what has been read so far; after the whole content, the
  // object's id.
  plumbing::Hash Hash() const;
  // Closes the zlib stream only.
  base::Error Close() override { return {}; }

 private:
  explicit Reader(base::Reader* source) : buffered_(source) {}
  base::Result<std::string> ReadUntil(char delimiter, size_t max);

  base::BufferedReader buffered_;
  base::Inflater inflater_;
  std::optional<Hasher> hasher_;
};

class Writer : public base::WriteCloser {
 public:
  // Compresses at zlib's default level into `dest` (not owned).
  explicit Writer(base::Writer* dest) : zlib_(dest) {}

  // Writes "<type> <size>\0". A type outside 1 to 7 gives
  // plumbing::ErrInvalidType and a negative size ErrNegativeSize; nothing is
  // written then.
  [[nodiscard]] base::Error WriteHeader(ObjectType t, int64_t size);
  // Content; bytes beyond the declared size are cut off with ErrOverflow.
  base::Result<size_t> Write(std::span<const std::byte> src) override;
  plumbing::Hash Hash() const;
  // Finishes the zlib stream into the destination (which stays open). Fails,
  // and leaves the writer open, when the content written is not exactly the
  // declared size.
  base::Error Close() override;

 private:
  base::Deflater zlib_;
  std::optional<Hasher> hasher_;
  bool closed_ = false;
  bool overflowed_ = false;
  int64_t pending_ = 0;
};

}  // namespace gitengine::plumbing::format::objfile
