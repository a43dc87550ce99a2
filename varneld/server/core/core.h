// The one object per service process that every RPC handler stands on: it
// turns a request's configuration into a store, hands out web-service
// clients, publishes the state record for the XD plug-in and supplies the
// interceptors that wrap every handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/string_ref.h>

#include "base/context.h"
#include "base/error.h"
#include "foundation/api/api.h"
#include "store/store.h"

namespace google::protobuf {
class Message;
}
namespace varneld {
class Config;
}
namespace zub {
class Store;
}

namespace varneld::server::core {

// What an interceptor learns of a call: the full method name
// ("/varneld.MetaService/Ping"), for unary calls the request, and the
// caller's metadata when the call came over the network. The method's text
// outlives the call.
struct CallInfo {
  std::string_view FullMethod;
  const google::protobuf::Message* Request = nullptr;
  const std::multimap<grpc::string_ref, grpc::string_ref>* Metadata = nullptr;
};

// The rest of a call: the next interceptor, or the service's method. Its
// failure is a base::Error; after the error interceptor, a status error.
using Handler = std::function<base::Error(const base::Context&)>;
using Interceptor = std::function<base::Error(const base::Context&, const CallInfo&, const Handler&)>;

// Runs `handler` inside the interceptors, outermost first, with nothing
// copied or allocated per interceptor.
base::Error RunChain(const std::vector<Interceptor>& interceptors, const CallInfo& info, const Handler& handler,
                     const base::Context& ctx);
// Wraps `handler` so that the interceptors run outermost first.
Handler Chain(const std::vector<Interceptor>& interceptors, const CallInfo& info, Handler handler);

// Go's duration text: "350ms", "1.5s", "2m3s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

class Core {
 public:
  std::string Addr;  // "127.0.0.1:<port>"
  std::shared_ptr<zub::Store> DefaultStore;
  std::string APIURL;
  std::string DQNURL;
  std::string Version;  // "DEV" marks a development build

  // A store for one request (an absent message counts as empty), at the
  // message's store path or the default store's, with the message's user
  // when it carries one, else the user of the last request. Calls are
  // serialised. Fails with the store's error or "invalid git implementation N".
  base::Result<std::shared_ptr<zub::Store>> GetStore(const varneld::Config* config);
  // The default store's user, read as one unit while GetStore may replace it.
  store::User DefaultUser() const;
  // A copy of the default store as it stands, for one piece of work beside
  // the RPC calls (a plug-in request, a watched save): no later request
  // changes its user while that work reads it.
  std::shared_ptr<zub::Store> StoreSnapshot() const;

  // Web-API and object-service clients with the current user's token.
  foundation::api::Client NewAPIClient() const;
  foundation::api::Client NewDQNClient() const;

  // Copies the default environment's state file into the XD plug-in folders
  // that exist; a failed copy is logged and the others still run.
  [[nodiscard]] base::Error PublishState();

  // The interceptors, in pairs; Chain them in the order publish state,
  // (the tracing framework's server span), request tracing, log, error,
  // panic. The publishing ones publish on the first call and then at most
  // once per kPublishInterval, so that a burst of calls does not stat every
  // plug-in folder for each call.
  static constexpr std::chrono::milliseconds kPublishInterval{1000};
  base::Error PublishStateInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler);
  base::Error PublishStateStreamInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler);
  static base::Error RequestTracingInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler);
  static base::Error RequestTracingStreamInterceptor(const base::Context& ctx, const CallInfo& info,
                                                     const Handler& handler);
  // One line per call (none for unary pings); UNKNOWN and INTERNAL failures
  // also go to crash reporting.
  static base::Error LogInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler);
  static base::Error LogStreamInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler);
  // Maps the handler's failure to a status error.
  static base::Error ErrorInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler);
  static base::Error ErrorStreamInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler);
  // A base::Panic or any other exception out of the handler becomes INTERNAL
  // with the exception's text.
  static base::Error PanicInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler);
  static base::Error PanicStreamInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler);

  // The six in their order, bound to this core.
  std::vector<Interceptor> UnaryInterceptors();
  std::vector<Interceptor> StreamInterceptors();

  // The one log line of a call and, for UNKNOWN and INTERNAL, its crash report.
  static void LogGRPC(std::string_view method, const google::protobuf::Message* request,
                      std::chrono::nanoseconds duration, const base::Error& err);

 private:
  std::mutex state_mutex_;             // serialises PublishState's copies
  // When the interceptors publish next (steady clock, nanoseconds).
  std::atomic<int64_t> next_publish_ns_{std::numeric_limits<int64_t>::min()};
  mutable std::shared_mutex mutex_;    // guards APIURL, DQNURL, DefaultStore's user and reported_user_
  // The user GetStore last handed to crash reporting (id, name and e-mail).
  std::optional<store::User> reported_user_;
};

}  // namespace varneld::server::core
