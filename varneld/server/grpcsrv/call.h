// How every handler of the service runs: the caller's call becomes a context
// (ended when the caller leaves or its deadline passes), the interceptor
// chain wraps the handler, and the handler's failure becomes the call's
// status. A streaming call sends through a Stream, which keeps one send at a
// time and refuses sends once the caller has left or the handler returned.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "varneld/server/core/core.h"

namespace varneld::server::grpcsrv {

// The call's store; a relative store path is refused as RequireAbsolutePath
// says, and a configuration it cannot use ends the call with
// FAILED_PRECONDITION and the failure's text.
base::Result<std::shared_ptr<zub::Store>> StoreFor(core::Core& core, const varneld::Config* config);

// Paths reach the service absolute, as it has no working folder of the
// caller's to resolve them against: a relative one is a validation error of
// `field`. An empty path passes (its default applies).
[[nodiscard]] base::Error RequireAbsolutePath(std::string_view field, const std::string& path);

// The failure of a result whose value is not needed.
template <class T>
base::Error FailureOf(const base::Result<T>& result) {
  return result ? base::Error{} : result.error();
}

inline const base::Error ErrCallerGone = base::Error::New("the caller has gone away");
inline const base::Error ErrCallEnded = base::Error::New("the call has ended");

// Ends the contexts of calls whose caller has gone away; the sync framework
// tells a handler only when asked, so a task asks for the running calls.
// A call costs a slot in a list: the task is woken only when it waits for a
// first call, once per such wait.
class CancelWatch {
 public:
  CancelWatch();
  ~CancelWatch();
  // `cancel` stays valid until Remove(call) has returned.
  void Add(const grpc::ServerContext* call, const base::CancelFunc* cancel);
  void Remove(const grpc::ServerContext* call);

 private:
  void Run(std::stop_token stop);

  struct Watched {
    const grpc::ServerContext* call;
    const base::CancelFunc* cancel;
  };

  std::mutex mu_;  // guards calls_, idle_
  std::condition_variable_any cv_;
  std::vector<Watched> calls_;
  bool idle_ = false;  // the task waits for a first call; the next Add clears it
  std::jthread task_;
};

template <class Response>
class Stream {
 public:
  Stream(grpc::ServerContext* call, grpc::ServerWriter<Response>* writer) : call_(call), writer_(writer) {}

  // One message; callbacks may send from any task. Fails at once when the
  // caller has left or the handler has returned.
  base::Error Send(const Response& response) {
    std::lock_guard lock(mu_);
    if (writer_ == nullptr) return ErrCallEnded;
    if (call_->IsCancelled() || !writer_->Write(response)) return ErrCallerGone;
    return {};
  }
  // Called when the handler returns: later sends fail.
  void Close() {
    std::lock_guard lock(mu_);
    writer_ = nullptr;
  }

 private:
  grpc::ServerContext* const call_;
  std::mutex mu_;  // one send at a time; guards writer_
  grpc::ServerWriter<Response>* writer_;
};

template <class Response>
using StreamPtr = std::shared_ptr<Stream<Response>>;

// The interceptor chains of the server, applied to each call.
class Calls {
 public:
  Calls(std::vector<core::Interceptor> unary, std::vector<core::Interceptor> stream)
      : unary_(std::move(unary)), stream_(std::move(stream)) {}

  // `method` is a text that outlives the call (the handlers pass literals).
  grpc::Status Unary(grpc::ServerContext* call, std::string_view method, const google::protobuf::Message* request,
                     const core::Handler& handler);

  template <class Response>
  grpc::Status Streaming(grpc::ServerContext* call, std::string_view method, grpc::ServerWriter<Response>* writer,
                         const std::function<base::Error(const base::Context&, const StreamPtr<Response>&)>& handler) {
    auto stream = std::make_shared<Stream<Response>>(call, writer);
    grpc::Status status = Run(call, {.FullMethod = method}, stream_,
                              [&](const base::Context& ctx) { return handler(ctx, stream); });
    stream->Close();
    return status;
  }

 private:
  grpc::Status Run(grpc::ServerContext* call, core::CallInfo info, const std::vector<core::Interceptor>& chain,
                   const core::Handler& handler);

  const std::vector<core::Interceptor> unary_;
  const std::vector<core::Interceptor> stream_;
  CancelWatch watch_;
};

}  // namespace varneld::server::grpcsrv
