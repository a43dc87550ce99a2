// A synchronous in-memory pipe: each Write blocks until readers have taken
// all of its bytes, so nothing is buffered between the two ends. Reads and
// writes fail with the context's error once the pipe's context ends.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "base/io.h"

namespace base {

struct PipeState;

class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  ~PipeReader() override;
  Result<size_t> Read(std::span<std::byte> dst) override;
  // Later writes fail with ErrClosedPipe.
  Error Close() override;
  // Later writes fail with `err`.
  void CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> state_;
};

class PipeWriter : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  ~PipeWriter() override;
  Result<size_t> Write(std::span<const std::byte> src) override;
  // Later reads return ErrEOF once the pending bytes are read.
  Error Close() override;
  // Later reads fail with `err` (ErrEOF when empty).
  void CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> state_;
};

// Both ends of a new pipe. Destroying an end closes it.
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe(Context ctx = {});

}  // namespace base
