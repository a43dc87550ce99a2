/*
 * Runs a handler under a context that ends with its caller. Calls::Run makes the context from the
 * call's deadline, hands its cancel function to CancelWatch, runs the interceptor chain with the
 * handler inside it, and turns the error that comes back into a status. Meanwhile the watch's
 * single task polls the registered calls and cancels those whose caller has left. Handler threads
 * and that task share the list and the idle flag under one mutex.
 */
#include "varneld/server/grpcsrv/call.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/text.h"
#include "desktop-api/apiutil/errors.h"
#include "varneld/proto/common.pb.h"
#include "varneld/server/core/errors.h"

namespace varneld::server::grpcsrv {

namespace {
constexpr std::chrono::milliseconds kCancelPoll{100};
}

// task_ is the last member, so the mutex, the condition variable and the list exist before the
// task starts, and it is joined before they are destroyed.
CancelWatch::CancelWatch() : task_([this](std::stop_token stop) { Run(stop); }) {}

CancelWatch::~CancelWatch() {
  task_.request_stop();
  cv_.notify_all();
}

void CancelWatch::Add(const grpc::ServerContext* call, const base::CancelFunc* cancel) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({call, cancel});
    wake = std::exchange(idle_, false);
  }
  // The task polls while there are calls; only an idle one needs a notice.
  if (wake) cv_.notify_all();
}

void CancelWatch::Remove(const grpc::ServerContext* call) {
  // The task runs cancel functions with this lock held, so once Remove returns it can no longer
  // touch the one on Run's stack.
  std::lock_guard lock(mu_);
  auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Watched& w) { return w.call == call; });
  if (it == calls_.end()) return;  // ended by the task
  *it = calls_.back();
  calls_.pop_back();
}

void CancelWatch::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (calls_.empty()) {
      idle_ = true;
      cv_.wait(lock, stop, [&] { return !idle_; });
      continue;
    }
    for (size_t i = 0; i < calls_.size();) {
      if (calls_[i].call->IsCancelled()) {
        (*calls_[i].cancel)();
        // The last entry takes the freed slot, so i stays where it is and that entry is checked
        // next.
        calls_[i] = calls_.back();
        calls_.pop_back();
      } else {
        ++i;
      }
    }
    // The predicate is never true: the wait lasts the whole interval unless a stop comes, and
    // frees the lock for Add and Remove meanwhile.
    cv_.wait_for(lock, stop, kCancelPoll, [] { return false; });
  }
}

base::Error RequireAbsolutePath(std::string_view field, const std::string& path) {
  if (path.empty() || std::filesystem::path(path).is_absolute()) return {};
  return desktopapi::apiutil::NewValidationError(
      base::Error::New(fmt::format("{} is a relative path: the service takes absolute paths", base::Quote(path))),
      std::string(field));
}

base::Result<std::shared_ptr<zub::Store>> StoreFor(core::Core& core, const varneld::Config* config) {
  if (config) RETURN_IF_ERROR(RequireAbsolutePath("store_path", config->store_path()));
  auto store = core.GetStore(config);
  if (!store) {
    return std::unexpected(core::StatusError(grpc::StatusCode::FAILED_PRECONDITION, store.error().Message()));
  }
  return store;
}

grpc::Status Calls::Unary(grpc::ServerContext* call, std::string_view method, const google::protobuf::Message* request,
                          const core::Handler& handler) {
  return Run(call, {.FullMethod = method, .Request = request}, unary_, handler);
}

grpc::Status Calls::Run(grpc::ServerContext* call, core::CallInfo info, const std::vector<core::Interceptor>& chain,
                        const core::Handler& handler) {
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // A call without a deadline reports the largest time point; it gets a context that only a cancel
  // ends.
  if (call->deadline() != std::chrono::system_clock::time_point::max()) {
    auto remaining = call->deadline() - std::chrono::system_clock::now();
    std::tie(ctx, cancel) = base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(remaining));
  } else {
    std::tie(ctx, cancel) = base::WithCancel(ctx);
  }
  watch_.Add(call, &cancel);
  info.Metadata = &call->client_metadata();
  base::Error err = core::RunChain(chain, info, handler, ctx);
  watch_.Remove(call);
  cancel();
  return err ? core::ToStatus(err) : grpc::Status::OK;
}

}  // namespace varneld::server::grpcsrv
