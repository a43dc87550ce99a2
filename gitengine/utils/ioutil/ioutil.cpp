/*
 * Builds small wrappers that add one behaviour to a stream and pass the rest on to it. The paired
 * closers join a stream to a separate closer, and the error wrappers send results through Report.
 * The context wrappers hand each call to RunUntilDone, which runs it on a thread of its own and
 * waits for the result or the end of the context. Wrapped streams are held by shared pointers, so
 * a call that was given up can still use its stream; the exception is NonEmptyReader, which
 * borrows its argument.
 */
#include "gitengine/utils/ioutil/ioutil.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace gitengine::utils::ioutil {

// Closes in every case; when `*err` already holds a failure, the closing error is dropped.
void CheckClose(base::Closer& c, base::Error* err) {
  base::Error closing = c.Close();
  if (!*err) *err = std::move(closing);
}

namespace {

// A BufferedSource used through another owner.
class BorrowedSource : public base::BufferedSource {
 public:
  explicit BorrowedSource(base::BufferedSource* src) : src_(src) {}
  base::Result<std::span<const std::byte>> Fill() override { return src_->Fill(); }
  void Consume(size_t n) override { src_->Consume(n); }
  base::Result<size_t> Read(std::span<std::byte> dst) override { return src_->Read(dst); }

 private:
  // Not owned: destroying the wrapper leaves the source as it is, so a caller may hold the wrapper
  // in a unique_ptr.
  base::BufferedSource* src_;
};

class PairedReadCloser : public base::ReadCloser {
 public:
  PairedReadCloser(std::shared_ptr<base::Reader> r, std::shared_ptr<base::Closer> c)
      : r_(std::move(r)), c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return r_->Read(dst); }
  // A null closer is allowed and makes Close a success that does nothing.
  base::Error Close() override { return c_ ? c_->Close() : base::Error(); }

 private:
  std::shared_ptr<base::Reader> r_;
  std::shared_ptr<base::Closer> c_;
};

class PairedWriteCloser : public base::WriteCloser {
 public:
  PairedWriteCloser(std::shared_ptr<base::Writer> w, std::shared_ptr<base::Closer> c)
      : w_(std::move(w)), c_(std::move(c)) {}
  base::Result<size_t> Write(std::span<const std::byte> src) override { return w_->Write(src); }
  // WriteNopCloser relies on the null case here.
  base::Error Close() override { return c_ ? c_->Close() : base::Error(); }

 private:
  std::shared_ptr<base::Writer> w_;
  std::shared_ptr<base::Closer> c_;
};

// Hands the result back unchanged after the callback. An empty callback is skipped, since calling
// an empty std::function throws.
template <class T>
T Report(T result, const ErrorCallback& on_error) {
  if (!result && on_error && !base::Is(result.error(), base::ErrEOF)) on_error(result.error());
  return result;
}

class ReaderOnError : public base::Reader {
 public:
  ReaderOnError(std::shared_ptr<base::Reader> r, ErrorCallback fn) : r_(std::move(r)), fn_(std::move(fn)) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return Report(r_->Read(dst), fn_); }

 private:
  std::shared_ptr<base::Reader> r_;
  ErrorCallback fn_;
};

class WriterOnError : public base::Writer {
 public:
  WriterOnError(std::shared_ptr<base::Writer> w, ErrorCallback fn) : w_(std::move(w)), fn_(std::move(fn)) {}
  base::Result<size_t> Write(std::span<const std::byte> src) override { return Report(w_->Write(src), fn_); }

 private:
  std::shared_ptr<base::Writer> w_;
  ErrorCallback fn_;
};

// The outcome of one read or write task, shared with the task so that an
// abandoned task can still finish into it.
struct Task {
  std::mutex mu;  // guards done and result
  std::condition_variable cv;
  bool done = false;
  base::Result<size_t> result = 0;
  // Belongs to the task, so an operation that outlives its caller never touches the caller's
  // memory. Its thread uses it without the lock until `done` is set; the caller reads it only
  // after that.
  std::vector<std::byte> buffer;
};

// Runs `op` on its own thread over task->buffer and waits for it or for the
// end of `ctx`, whichever comes first; nullptr when the context ended first.
template <class Op>
std::shared_ptr<Task> RunUntilDone(const base::Context& ctx, std::shared_ptr<Task> task, Op op) {
  // The thread is detached and shares ownership of the task, so nobody has to wait for it after
  // the context ends.
  std::thread([task, op = std::move(op)]() mutable {
    // Runs without the lock; holding it here would keep the waiter from returning when the context
    // ends.
    base::Result<size_t> result = op(task->buffer);
    std::lock_guard lock(task->mu);
    task->result = std::move(result);
    task->done = true;
    task->cv.notify_all();
  }).detach();
  // The end of the context does not signal the condition variable by itself, so without this
  // callback the waiter would sleep until the operation finishes. Taking the lock keeps the signal
  // from falling between the waiter's check and its sleep.
  auto wake = ctx.OnDone([task] {
    std::lock_guard lock(task->mu);
    task->cv.notify_all();
  });
  std::unique_lock lock(task->mu);
  task->cv.wait(lock, [&] { return task->done || ctx.Done(); });
  // A finished result wins even when the context has ended too, so completed work is not reported
  // as given up.
  return task->done ? task : nullptr;
}

class ContextReader : public base::Reader {
 public:
  ContextReader(base::Context ctx, std::shared_ptr<base::Reader> r) : ctx_(std::move(ctx)), r_(std::move(r)) {}

  base::Result<size_t> Read(std::span<std::byte> dst) override {
    // With a context that has already ended, no thread is started and nothing is taken from the
    // stream.
    if (base::Error e = ctx_.Err()) return std::unexpected(e);
    auto task = std::make_shared<Task>();
    task->buffer.resize(dst.size());
    // The lambda holds its own pointer to the reader, which keeps it alive even if this wrapper is
    // destroyed during the read.
    task = RunUntilDone(ctx_, std::move(task), [r = r_](std::vector<std::byte>& buf) { return r->Read(buf); });
    if (!task) return std::unexpected(ctx_.Err());
    // Copies only the bytes that were read, and only on this path; after giving up, `dst` is left
    // as it was.
    if (task->result) std::memcpy(dst.data(), task->buffer.data(), *task->result);
    return task->result;
  }

 private:
  base::Context ctx_;
  std::shared_ptr<base::Reader> r_;
};

class ContextWriteCloser : public base::WriteCloser {
 public:
  ContextWriteCloser(base::Context ctx, std::shared_ptr<base::WriteCloser> w)
      : ctx_(std::move(ctx)), w_(std::move(w)) {}

  base::Result<size_t> Write(std::span<const std::byte> src) override {
    if (base::Error e = ctx_.Err()) return std::unexpected(e);
    auto task = std::make_shared<Task>();
    // The bytes are copied because the caller may reuse or free `src` as soon as this call
    // returns, while the write may still be running.
    task->buffer.assign(src.begin(), src.end());
    task = RunUntilDone(ctx_, std::move(task), [w = w_](std::vector<std::byte>& buf) { return w->Write(buf); });
    if (!task) return std::unexpected(ctx_.Err());
    return task->result;
  }
  // Not bound to the context: it takes as long as the stream's own Close does.
  base::Error Close() override { return w_->Close(); }

 private:
  base::Context ctx_;
  std::shared_ptr<base::WriteCloser> w_;
};

}  // namespace

base::Result<std::unique_ptr<base::BufferedSource>> NonEmptyReader(base::Reader& r) {
  std::unique_ptr<base::BufferedSource> peeking;
  // A source that already buffers is used directly; a second buffer would read ahead and take
  // bytes out of it.
  if (auto* buffered = dynamic_cast<base::BufferedSource*>(&r)) {
    peeking = std::make_unique<BorrowedSource>(buffered);
  } else {
    peeking = std::make_unique<base::BufferedReader>(&r, 4096);
  }
  // Fill is not followed by Consume, so the bytes seen here are still there for the first read
  // from the result.
  auto first = peeking->Fill();
  if (!first) {
    // Only an end of stream at this point means empty; other failures are returned as they are.
    if (base::Is(first.error(), base::ErrEOF)) return std::unexpected(ErrEmptyReader);
    return std::unexpected(first.error());
  }
  return peeking;
}

std::unique_ptr<base::ReadCloser> NewReadCloser(std::shared_ptr<base::Reader> r, std::shared_ptr<base::Closer> c) {
  return std::make_unique<PairedReadCloser>(std::move(r), std::move(c));
}

std::unique_ptr<base::WriteCloser> NewWriteCloser(std::shared_ptr<base::Writer> w, std::shared_ptr<base::Closer> c) {
  return std::make_unique<PairedWriteCloser>(std::move(w), std::move(c));
}

std::unique_ptr<base::WriteCloser> WriteNopCloser(std::shared_ptr<base::Writer> w) {
  return NewWriteCloser(std::move(w), nullptr);
}

std::unique_ptr<base::Reader> NewReaderOnError(std::shared_ptr<base::Reader> r, ErrorCallback on_error) {
  return std::make_unique<ReaderOnError>(std::move(r), std::move(on_error));
}

std::unique_ptr<base::Writer> NewWriterOnError(std::shared_ptr<base::Writer> w, ErrorCallback on_error) {
  return std::make_unique<WriterOnError>(std::move(w), std::move(on_error));
}

std::unique_ptr<base::WriteCloser> NewWriteCloserOnError(std::shared_ptr<base::WriteCloser> w, ErrorCallback on_error) {
  // Copies the pointer and leaves the move to the next line, since the same object serves as
  // writer and as closer. Close goes to `w` past the error wrapper, so a closing failure is
  // returned but not sent to `on_error`.
  std::shared_ptr<base::Writer> writer = NewWriterOnError(w, std::move(on_error));
  return NewWriteCloser(std::move(writer), std::move(w));
}

std::unique_ptr<base::Reader> NewContextReader(base::Context ctx, std::shared_ptr<base::Reader> r) {
  return std::make_unique<ContextReader>(std::move(ctx), std::move(r));
}

std::unique_ptr<base::WriteCloser> NewContextWriteCloser(base::Context ctx, std::shared_ptr<base::WriteCloser> w) {
  return std::make_unique<ContextWriteCloser>(std::move(ctx), std::move(w));
}

}  // namespace gitengine::utils::ioutil
