/*
 * Makes unary gRPC calls to a server on the loopback address. NewClient takes the port from the
 * information file or falls back to the default, and NewClientAt builds the channel and the client
 * around it. Both service methods hand their stub call to one shared routine, which adds tracing,
 * deadline and cancellation and turns a bad status into an error with an RpcStatus payload.
 */
#include "foundation/desktop/electron/client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "base/file.h"
#include "base/json/record.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/desktop/electron/desktop.grpc.pb.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/rpc.h"
#include "foundation/tracing/tracing.h"

namespace foundation::desktop::electron {

namespace {

base::Error StatusError(const grpc::Status& status) {
  static const char* const kNames[] = {"OK",           "Canceled",         "Unknown",          "InvalidArgument",
                                       "DeadlineExceeded", "NotFound",     "AlreadyExists",    "PermissionDenied",
                                       "ResourceExhausted", "FailedPrecondition", "Aborted",   "OutOfRange",
                                       "Unimplemented", "Internal",        "Unavailable",      "DataLoss",
                                       "Unauthenticated"};
  int code = status.error_code();
  // The table is indexed by the numeric status code, so its order matters: 14 gives "Unavailable".
  // A code outside 0 to 16 is shown as "Unknown", while the payload keeps the number received.
  const char* name = code >= 0 && code <= 16 ? kNames[code] : "Unknown";
  return base::Error::WithPayload(fmt::format("rpc error: code = {} desc = {}", name, status.error_message()),
                                  RpcStatus{code, status.error_message()});
}

class Client : public DesktopClient {
 public:
  // The stub is made from channel_, not from the parameter, which has been moved from by then.
  // This relies on channel_ being declared before stub_.
  explicit Client(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(::desktop::Desktop::NewStub(channel_)) {}

  base::Result<::desktop::CommitReply> Commit(const base::Context& ctx,
                                              const ::desktop::CommitRequest& request) override {
    ::desktop::CommitReply reply;
    // The reply is filled by reference inside the lambda and is returned only when the call gave
    // no error.
    RETURN_IF_ERROR(Call(ctx, "/desktop.Desktop/Commit", [&](grpc::ClientContext* c) {
      return stub_->Commit(c, request, &reply);
    }));
    return reply;
  }

  base::Result<::desktop::NotifyFileSaveResponse> NotifyFileSave(
      const base::Context& ctx, const ::desktop::NotifyFileSaveRequest& request) override {
    ::desktop::NotifyFileSaveResponse reply;
    RETURN_IF_ERROR(Call(ctx, "/desktop.Desktop/NotifyFileSave", [&](grpc::ClientContext* c) {
      return stub_->NotifyFileSave(c, request, &reply);
    }));
    return reply;
  }

 private:
  // One unary call inside a span of its own, whose identity travels to the
  // server in the call's metadata; the context's deadline and cancellation
  // apply to the call.
  template <class Fn>
  base::Error Call(const base::Context& ctx, const char* method, Fn&& invoke) {
    auto [span, span_ctx] = tracing::StartSpan(ctx, method);
    // Shared with the cancelling callback: the context may run it on its own
    // thread while the call is already returning here, so the call's
    // context must outlive both.
    auto call = std::make_shared<grpc::ClientContext>();
    if (span->IsRecording()) call->AddMetadata(std::string(tracing::kTraceHeaderKey), tracing::TraceHeader(*span));
    if (auto deadline = ctx.Deadline()) {
      // gRPC takes the deadline as a system clock time, while the context's is on base::Clock, so
      // only the time left is carried over: 200 ms left becomes the system's now plus 200 ms.
      call->set_deadline(std::chrono::system_clock::now() + (*deadline - base::Clock::now()));
    }
    auto cancel = ctx.OnDone([call] { call->TryCancel(); });
    // This blocks until the call ends; the callback registered above is what lets another thread
    // break it off.
    grpc::Status status = invoke(call.get());
    base::Error err;
    if (!status.ok()) {
      err = StatusError(status);
      span->SetTag("error", true);
    }
    span->Finish();
    return err;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::desktop::Desktop::Stub> stub_;
};

}  // namespace

constexpr auto JSONFields(const ServerInfo*) { return base::json::Fields(base::json::Field{"port", &ServerInfo::Port}); }

base::Result<ServerInfo> GetServerInfo() {
  ASSIGN_OR_RETURN(auto folder, config::VarnelDirectory());
  ASSIGN_OR_RETURN(std::string text, base::ReadFile(folder / "serverInfo.json"));
  return base::json::DecodeRecord<ServerInfo>(text);
}

base::Result<std::unique_ptr<DesktopClient>> NewClient() {
  ServerInfo info;
  // info already holds kDefaultPort, so a failed read needs no assignment, only the log line.
  if (auto read = GetServerInfo()) {
    info = *read;
  } else {
    logger::Default()->Logf("could not read/parse the info file: {}. Using the default one", read.error().Message());
  }
  return NewClientAt(static_cast<int>(info.Port));
}

base::Result<std::unique_ptr<DesktopClient>> NewClientAt(int port) {
  std::string target = fmt::format("127.0.0.1:{}", port);
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!channel) {
    return std::unexpected(base::Errorf("failed creating a connection to the server: cannot dial {}", target));
  }
  return std::unique_ptr<DesktopClient>(std::make_unique<Client>(std::move(channel)));
}

}  // namespace foundation::desktop::electron
