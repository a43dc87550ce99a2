/*
 * Hands bytes straight from a blocked Write to Read calls through one shared PipeState. Write
 * publishes a view of the caller's bytes in `pending`, readers shrink that view, and the writer
 * returns once it is empty. Both sides sleep on the same condition variable, which closing either
 * end or ending the context also wakes.
 */
#include "base/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace base {

struct PipeState {
  Context ctx;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::span<const std::byte> pending;  // the bytes of the Write in progress
  Error read_closed;                   // why writes fail, once the reader closed
  Error write_closed;                  // what reads return, once the writer closed
  bool reader_done = false;
  bool writer_done = false;
};

namespace {

// Taking the mutex keeps the wake-up from falling between a waiter's check of the context and its
// wait, where it would be lost.
void Notify(PipeState& s) {
  std::lock_guard lock(s.mu);
  s.cv.notify_all();
}

}  // namespace

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe(Context ctx) {
  auto state = std::make_shared<PipeState>();
  state->ctx = std::move(ctx);
  return {std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

PipeReader::~PipeReader() {
  if (state_) CloseWithError(ErrClosedPipe);
}

Result<size_t> PipeReader::Read(std::span<std::byte> dst) {
  PipeState& s = *state_;
  // Registered before the mutex is taken, because Notify locks the same mutex.
  auto wake = s.ctx.OnDone([&s] { Notify(s); });
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.reader_done) return std::unexpected(ErrClosedPipe);
    // Pending bytes come before the writer's close and the context's error. A 10-byte Write read
    // through a 4-byte buffer arrives as 4, 4 and 2.
    if (!s.pending.empty()) {
      size_t n = std::min(dst.size(), s.pending.size());
      std::memcpy(dst.data(), s.pending.data(), n);
      s.pending = s.pending.subspan(n);
      if (s.pending.empty()) s.cv.notify_all();
      return n;
    }
    if (s.writer_done) return std::unexpected(s.write_closed ? s.write_closed : ErrEOF);
    if (Error e = s.ctx.Err()) return std::unexpected(e);
    s.cv.wait(lock);
  }
}

Error PipeReader::Close() {
  CloseWithError(ErrClosedPipe);
  return {};
}

void PipeReader::CloseWithError(Error err) {
  std::lock_guard lock(state_->mu);
  // The first close wins, so the destructor's later call does not replace an error given earlier.
  if (state_->reader_done) return;
  state_->reader_done = true;
  state_->read_closed = err ? err : ErrClosedPipe;
  state_->cv.notify_all();
}

PipeWriter::~PipeWriter() {
  if (state_) CloseWithError({});
}

Result<size_t> PipeWriter::Write(std::span<const std::byte> src) {
  PipeState& s = *state_;
  auto wake = s.ctx.OnDone([&s] { Notify(s); });
  std::unique_lock lock(s.mu);
  if (s.writer_done) return std::unexpected(ErrClosedPipe);
  // One write at a time.
  while (!s.pending.empty() && !s.reader_done && !s.ctx.Done()) s.cv.wait(lock);
  if (s.reader_done) return std::unexpected(s.read_closed);
  if (Error e = s.ctx.Err()) return std::unexpected(e);
  s.pending = src;
  s.cv.notify_all();
  // An empty `src` skips this loop and returns 0 without waiting for a reader.
  while (!s.pending.empty()) {
    if (s.reader_done || s.ctx.Done()) {
      // The view points into the caller's memory, so it must be withdrawn before this call
      // returns.
      s.pending = {};
      return std::unexpected(s.reader_done ? s.read_closed : s.ctx.Err());
    }
    s.cv.wait(lock);
  }
  return src.size();
}

Error PipeWriter::Close() {
  CloseWithError({});
  return {};
}

void PipeWriter::CloseWithError(Error err) {
  std::lock_guard lock(state_->mu);
  if (state_->writer_done) return;
  state_->writer_done = true;
  state_->write_closed = err;
  state_->cv.notify_all();
}

}  // namespace base
