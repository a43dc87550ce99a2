/*
 * Builds failures as shared records and follows the chains they form. Copies of an Error point at
 * one Data, so identity is pointer equality, and wrapping makes a new record whose cause is the
 * old one. A record is filled in while it is being made and only read afterwards; its stack is
 * taken at that moment, if capture is on.
 */
#include "base/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "base/stack_capture.h"

namespace base {

struct Error::Data {
  std::string message;
  std::shared_ptr<Data> cause;
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;
  std::vector<void*> frames;
};

namespace {

constexpr int kMaxFrames = 32;

// constinit sets the flag before any dynamic initialiser runs, so sentinels made at start-up in
// other files read a valid value.
constinit std::atomic<bool> capture_stacks{true};

std::vector<void*> CaptureFrames() {
  if (!capture_stacks.load(std::memory_order_relaxed)) return {};
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // Skip the frames of the error machinery itself.
  int skip = n > 2 ? 2 : 0;
  return std::vector<void*>(frames + skip, frames + n);
}

// Message() returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;

}  // namespace

void CaptureStacks(bool on) { capture_stacks.store(on, std::memory_order_relaxed); }

Error Error::New(std::string message) {
  Error e = Bare(std::move(message));
  e.data_->frames = CaptureFrames();
  return e;
}

Error Error::New(const char* message) {
  Error e = Bare(message);
  e.data_->frames = CaptureFrames();
  return e;
}

Error Error::Bare(std::string message) {
  Error e;
  e.data_ = std::make_shared<Data>();
  e.data_->message = std::move(message);
  return e;
}

Error Error::Wrap(Error cause, std::string_view context) {
  if (!cause) return cause;
  std::string message;
  // The 2 is for ": ": "reading pack" (12) and "object not found" (16) reserve 30. The text is
  // built before `cause` is moved from.
  message.reserve(context.size() + 2 + cause.Message().size());
  message.append(context).append(": ").append(cause.Message());
  return WithCause(std::move(message), std::move(cause));
}

Error Error::WithCause(std::string message, Error cause) {
  Error e = New(std::move(message));
  e.data_->cause = std::move(cause.data_);
  return e;
}

const std::string& Error::Message() const { return data_ ? data_->message : kEmpty; }

Error Error::Cause() const {
  Error e;
  if (data_) e.data_ = data_->cause;
  return e;
}

std::string Error::Stack() const {
  if (!data_ || data_->frames.empty()) return {};
  std::string out;
  char** symbols = backtrace_symbols(data_->frames.data(), static_cast<int>(data_->frames.size()));
  for (size_t i = 0; i < data_->frames.size(); ++i) {
    std::string line = symbols ? symbols[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the function name when we can.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // In "prog(_Z3foov+0x12)" open is 4 and plus 12, giving "_Z3foov". A nameless "prog(+0x12)"
    // has plus == open + 1 and stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) line = line.substr(0, open + 1) + demangled + line.substr(plus);
      std::free(demangled);
    }
    out += line;
    out += '\n';
  }
  // backtrace_symbols allocates the array and its strings as one block, so one free releases both.
  std::free(symbols);
  return out;
}

void Error::SetPayload(std::shared_ptr<const void> payload, const std::type_info& type) {
  data_->payload = std::move(payload);
  data_->payload_type = &type;
}

const void* Error::PayloadOf(const std::type_info& type) const {
  // The type must match exactly, because Payload<T>() casts the returned pointer without a further
  // check.
  if (!data_ || !data_->payload_type || *data_->payload_type != type) return nullptr;
  return data_->payload.get();
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace base
