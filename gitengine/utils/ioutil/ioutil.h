// Stream wrappers: closing without losing the first error, a reader that
// refuses an empty stream, streams paired with a separate closer, streams
// that report failures to a callback, and streams that give up when a
// context ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace gitengine::utils::ioutil {

inline const base::Error ErrEmptyReader = base::Error::New("reader is empty");

// Streams that can move their position; `whence` as for lseek(2).
class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};
class ReadSeeker : public base::Reader, public Seeker {};

// Closes `c`; a closing failure is stored in `*err` only when it holds none.
void CheckClose(base::Closer& c, base::Error* err);

// A reader over the same bytes as `r`, or ErrEmptyReader when `r` has none.
// It peeks through a 4096-byte buffer (or through `r` itself when that is a
// BufferedSource), so keep reading from the result, never from `r`, which
// must outlive it.
base::Result<std::unique_ptr<base::BufferedSource>> NonEmptyReader(base::Reader& r);

// One stream that reads (writes) through the first and closes through the second.
std::unique_ptr<base::ReadCloser> NewReadCloser(std::shared_ptr<base::Reader> r, std::shared_ptr<base::Closer> c);
std::unique_ptr<base::WriteCloser> NewWriteCloser(std::shared_ptr<base::Writer> w, std::shared_ptr<base::Closer> c);
// A writer whose Close does nothing.
std::unique_ptr<base::WriteCloser> WriteNopCloser(std::shared_ptr<base::Writer> w);

// Streams that hand every failure except the end of the stream to `on_error`
// before returning it.
using ErrorCallback = std::function<void(const base::Error&)>;
std::unique_ptr<base::Reader> NewReaderOnError(std::shared_ptr<base::Reader> r, ErrorCallback on_error);
std::unique_ptr<base::Writer> NewWriterOnError(std::shared_ptr<base::Writer> w, ErrorCallback on_error);
// Writes as NewWriterOnError, closes `w` itself.
std::unique_ptr<base::WriteCloser> NewWriteCloserOnError(std::shared_ptr<base::WriteCloser> w, ErrorCallback on_error);

// Each read or write runs as its own task on a private buffer; when `ctx`
// ends first, the call returns 0 bytes and the context's error at once and
// the task finishes on its own, its result dropped. Closing the writer
// closes `w` directly.
std::unique_ptr<base::Reader> NewContextReader(base::Context ctx, std::shared_ptr<base::Reader> r);
std::unique_ptr<base::WriteCloser> NewContextWriteCloser(base::Context ctx, std::shared_ptr<base::WriteCloser> w);

}  // namespace gitengine::utils::ioutil
