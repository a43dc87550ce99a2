// Readers turn a source (a path, a tree) into a File; writers a File into a
// target (a path, a tree, a stream).
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "files/fileapi/types.h"

namespace files::fileapi {

class Reader {
 public:
  virtual ~Reader() = default;
  // The document read from the reader's source; the caller owns it. The
  // context carries the caller's tracing span.
  [[nodiscard]] virtual base::Result<std::shared_ptr<File>> Read(const base::Context& ctx) = 0;
  // A reader that will use the helper or serializer: a copy or this very
  // reader, as each implementation says.
  virtual std::shared_ptr<Reader> WithRefHelper(std::shared_ptr<RefHelper> helper) = 0;
  virtual std::shared_ptr<Reader> WithSerializer(std::shared_ptr<Serializer> serializer) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the writer's document to its target; writers that run tasks of
  // their own stop when the context ends. Writers neither keep nor free the
  // document they write.
  [[nodiscard]] virtual base::Error Write(const base::Context& ctx) = 0;
  // Releases what the writer holds.
  [[nodiscard]] virtual base::Error Close() = 0;
  virtual std::shared_ptr<Writer> WithRefHelper(std::shared_ptr<RefHelper> helper) = 0;
  virtual std::shared_ptr<Writer> WithSerializer(std::shared_ptr<Serializer> serializer) = 0;
};

}  // namespace files::fileapi
