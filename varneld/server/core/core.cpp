/*
 * Runs gRPC handlers inside a chain of interceptors and keeps the settings that calls share: the
 * API addresses, the default store and its user. A call passes from state publishing through
 * tracing, logging and error conversion to the exception guard and then the handler, and its error
 * travels back the same way, so the log sees it already converted. GetStore takes over the
 * addresses and user that a request carries, and the client and store getters hand out copies of
 * them. mutex_ guards these settings, state_mutex_ the copying of the state file, and an atomic
 * deadline spaces the publishing.
 */
#include "varneld/server/core/core.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <cctype>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "files/xd/plugin_settings.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/fileutil/copy.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "foundation/tracing/tracing.h"
#include "varneld/proto/common.pb.h"
#include "varneld/server/core/errors.h"
#include "zub/store.h"

namespace varneld::server::core {
namespace {

constexpr std::string_view kPingMethod = "/varneld.MetaService/Ping";

// Go's "%#v" of a message pointer, cut to what a crash report may carry: the
// type and its top-level fields, nested messages only as typed references
// (so that no token of a nested user leaves the machine).
std::string PrintRequest(const google::protobuf::Message* request) {
  // Stream calls are logged without a request, so a null pointer is an expected input here.
  if (request == nullptr) return "<nil>";
  const auto* descriptor = request->GetDescriptor();
  const auto* reflection = request->GetReflection();
  std::string out = fmt::format("&{}{{", descriptor->full_name());
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (i > 0) out += ", ";
    // The camel-case name starts in lower case, so the first letter is raised to give a Go field
    // name: store_path becomes storePath, then StorePath.
    std::string name = field->camelcase_name();
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    out += name;
    out += ':';
    // Handled before the switch because the singular getters below must not be called on a
    // repeated field. Map fields count as repeated too.
    if (field->is_repeated()) {
      out += fmt::format("[{} items]", reflection->FieldSize(*request, field));
      continue;
    }
    using FD = google::protobuf::FieldDescriptor;
    switch (field->cpp_type()) {
      case FD::CPPTYPE_MESSAGE:
        // Prints the address of a nested message and none of its content; an unset one prints as
        // nil. Scalars have no such check and print their default value when unset.
        out += reflection->HasField(*request, field)
                   ? fmt::format("(*{})({})", field->message_type()->full_name(),
                                 fmt::ptr(&reflection->GetMessage(*request, field)))
                   : fmt::format("(*{})(nil)", field->message_type()->full_name());
        break;
      case FD::CPPTYPE_STRING:
        out += fmt::format("\"{}\"", reflection->GetString(*request, field));
        break;
      case FD::CPPTYPE_BOOL: out += reflection->GetBool(*request, field) ? "true" : "false"; break;
      case FD::CPPTYPE_INT32: out += std::to_string(reflection->GetInt32(*request, field)); break;
      case FD::CPPTYPE_INT64: out += std::to_string(reflection->GetInt64(*request, field)); break;
      case FD::CPPTYPE_UINT32: out += std::to_string(reflection->GetUInt32(*request, field)); break;
      case FD::CPPTYPE_UINT64: out += std::to_string(reflection->GetUInt64(*request, field)); break;
      case FD::CPPTYPE_ENUM: out += std::to_string(reflection->GetEnumValue(*request, field)); break;
      case FD::CPPTYPE_FLOAT: out += fmt::format("{}", reflection->GetFloat(*request, field)); break;
      case FD::CPPTYPE_DOUBLE: out += fmt::format("{}", reflection->GetDouble(*request, field)); break;
    }
  }
  out += '}';
  return out;
}

// Turns an exception from the handler into an INTERNAL error. As the innermost interceptor it
// covers the handler alone; the outer steps then treat the result like an ordinary failure, so it
// is logged and reported.
base::Error Guarded(const base::Context& ctx, const Handler& handler) {
  try {
    return handler(ctx);
  } catch (const std::exception& e) {  // base::Panic included
    return StatusError(grpc::StatusCode::INTERNAL, e.what());
  } catch (...) {
    return StatusError(grpc::StatusCode::INTERNAL, "panic of an unknown kind");
  }
}

// The measured time includes the interceptors further in as well as the handler. The error is only
// observed here and goes back to the caller unchanged.
base::Error Logged(const CallInfo& info, const Handler& handler, const base::Context& ctx, bool with_request) {
  auto start = std::chrono::steady_clock::now();
  base::Error err = handler(ctx);
  Core::LogGRPC(info.FullMethod, with_request ? info.Request : nullptr, std::chrono::steady_clock::now() - start,
                err);
  return err;
}

// Tags are set before the handler runs. A call without a span, or whose baggage has no user-id or
// an empty one, goes ahead without them.
base::Error Traced(const base::Context& ctx, const Handler& handler) {
  if (auto span = foundation::tracing::SpanFromContext(ctx)) {
    span->SetTag("varnel-log-trace", true);
    auto baggage = span->Snapshot().context.baggage;
    if (auto it = baggage.find("user-id"); it != baggage.end() && !it->second.empty()) {
      span->SetTag("user-id", it->second);
    }
  }
  return handler(ctx);
}

}  // namespace

namespace {

// One step of a running chain: interceptor `index`, or the handler past the
// last. The next step is handed on by reference, which fits a Handler's own
// storage.
struct ChainStep {
  // References only: the vector, the call info and the handler must outlive the run, which holds
  // because the steps live on the stack of the nested calls.
  const std::vector<Interceptor>& interceptors;
  const CallInfo& info;
  const Handler& handler;
  size_t index;

  base::Error operator()(const base::Context& ctx) const {
    if (index == interceptors.size()) return handler(ctx);
    // This step exists until the interceptor returns, so an interceptor may call its handler
    // during the call but must not keep it for later. One that returns without calling it ends the
    // chain there, and the steps further in do not run.
    const ChainStep next{interceptors, info, handler, index + 1};
    return interceptors[index](ctx, info, Handler(std::cref(next)));
  }
};

}  // namespace

// The first interceptor in the vector is the outermost. With an empty vector the handler is called
// directly.
base::Error RunChain(const std::vector<Interceptor>& interceptors, const CallInfo& info, const Handler& handler,
                     const base::Context& ctx) {
  return ChainStep{interceptors, info, handler, 0}(ctx);
}

// Copies the interceptors and the call info into the returned handler, so it can outlive the
// arguments. Of the request only the pointer is copied; the message must still exist when the
// handler runs.
Handler Chain(const std::vector<Interceptor>& interceptors, const CallInfo& info, Handler handler) {
  return [interceptors, info, handler = std::move(handler)](const base::Context& ctx) {
    return RunChain(interceptors, info, handler, ctx);
  };
}

// Writes a duration the way Go prints one, with the largest fitting unit and no trailing zeros:
// 1500 ns is "1.5µs", 90.5 s is "1m30.5s" and 3600 s is "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negated as an unsigned number, because the lowest int64_t has no positive counterpart and
  // negating it directly would overflow.
  uint64_t u = ns < 0 ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t value, uint64_t unit, const char* suffix) {
    std::string text = std::to_string(value / unit);
    if (uint64_t rest = value % unit; rest != 0) {
      std::string digits = std::to_string(rest);
      int width = 0;
      for (uint64_t x = unit; x > 1; x /= 10) ++width;
      // The remainder has lost its leading zeros and must get them back: 1050000 ns in ms leaves
      // 50000, padded to the six digits 050000 and cut to 05, giving "1.05ms". Without the padding
      // it would read 1.5ms.
      digits.insert(0, width - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + suffix;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000, "µs");
  if (u < 1000000000) return sign + fraction(u, 1000000, "ms");
  // Whole minutes are split off first, so the seconds part stays below 60 and alone carries the
  // fraction.
  uint64_t seconds_ns = u % 60000000000ULL;
  uint64_t minutes = u / 60000000000ULL;
  std::string out = sign;
  if (minutes >= 60) out += std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m";
  else if (minutes > 0) out += std::to_string(minutes) + "m";
  return out + fraction(seconds_ns, 1000000000, "s");
}

// Makes a store for one request and takes the request's settings over for later ones. Null counts
// as an empty config. The lock is exclusive because the addresses, the default user and
// reported_user_ are all written here.
base::Result<std::shared_ptr<zub::Store>> Core::GetStore(const varneld::Config* config) {
  const varneld::Config& msg = config ? *config : varneld::Config::default_instance();
  std::unique_lock lock(mutex_);
  // An empty field leaves the earlier address in place; a given one stays for later calls and is
  // what NewAPIClient and NewDQNClient then use.
  if (!msg.api_url().empty()) APIURL = msg.api_url();
  if (!msg.dqn_url().empty()) DQNURL = msg.dqn_url();
  // Unlike the addresses, a path in the request serves this store alone and DefaultStore keeps its
  // own.
  const std::string path = msg.store_path().empty() ? DefaultStore->StorePath : msg.store_path();
  const store::User& current = DefaultStore->User;
  ASSIGN_OR_RETURN(std::shared_ptr<zub::Store> result,
                   zub::NewStoreWithUser(path, current.ID, current.Email, current.Name, current.Token));
  if (!msg.remote_url().empty()) result->RemoteURL = msg.remote_url();
  // The user is replaced as a whole, not merged: a field left empty in the message is empty in the
  // store as well.
  if (msg.has_user()) {
    result->User = store::User{.ID = msg.user().id(), .Name = msg.user().name(), .Email = msg.user().email(),
                               .Token = msg.user().token()};
  }
  switch (msg.store_impl()) {
    case varneld::G2G: result->GitImpl = std::string(store::ImplG2G); break;
    case varneld::TOLVEN: result->GitImpl = std::string(store::ImplBuiltinEngine); break;
    default:
      return std::unexpected(base::Errorf("invalid git implementation {}", static_cast<int>(msg.store_impl())));
  }
  // Reached only when the store was made and its implementation is known, so a failed request
  // leaves the default user as it was. The reference current points at this same object and has
  // the new values from here on.
  DefaultStore->User = result->User;
  // Crash reports name the user of the last request; most requests repeat it.
  const store::User& user = result->User;
  // The token is not compared, so a new token alone sets off no SetUser call; the remembered copy
  // therefore leaves it empty.
  if (!reported_user_ || reported_user_->ID != user.ID || reported_user_->Email != user.Email ||
      reported_user_->Name != user.Name) {
    foundation::ravenclient::SetUser(user.ID, user.Email, "", user.Name, "");
    reported_user_ = store::User{.ID = user.ID, .Name = user.Name, .Email = user.Email, .Token = {}};
  }
  return result;
}

store::User Core::DefaultUser() const {
  std::shared_lock lock(mutex_);
  return DefaultStore->User;
}

// A copy, so a user that GetStore sets later does not show up in a snapshot already handed out.
std::shared_ptr<zub::Store> Core::StoreSnapshot() const {
  std::shared_lock lock(mutex_);
  return std::make_shared<zub::Store>(*DefaultStore);
}

// Address and token are read under one lock, so a GetStore running meanwhile cannot change one
// between the two reads.
foundation::api::Client Core::NewAPIClient() const {
  std::shared_lock lock(mutex_);
  return foundation::api::Client{.URL = APIURL, .Token = DefaultStore->User.Token};
}

foundation::api::Client Core::NewDQNClient() const {
  std::shared_lock lock(mutex_);
  return foundation::api::Client{.URL = DQNURL, .Token = DefaultStore->User.Token};
}

// Copies the state file into each plug-in folder that exists. Failing to find the directories is
// returned as an error; a failed copy is only logged, so that the remaining folders still get
// theirs.
base::Error Core::PublishState() {
  // Only the copies are serialised: every call publishes, and most find no
  // folder to copy to.
  auto varnel_dir = foundation::desktop::config::VarnelDirectory();
  if (!varnel_dir) return base::Wrap(varnel_dir.error(), "could not get varnel directory");
  auto dirs = files::xd::PluginSettingsDirs(Version == "DEV");
  if (!dirs) return base::Wrap(dirs.error(), "could not get XD app directories");
  // Always the default environment's record: the plug-in knows no other.
  const auto source = *varnel_dir / "varneld.state";
  for (const auto& dir : *dirs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    std::lock_guard lock(state_mutex_);
    if (auto err = foundation::fileutil::Copy(source, dir / "varneld.state")) {
      foundation::logger::Default()->Error("could not copy varneld state file", err);
    }
  }
  return {};
}

base::Error Core::PublishStateInterceptor(const base::Context& ctx, const CallInfo&, const Handler& handler) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t due = next_publish_ns_.load(std::memory_order_relaxed);
  // One call of those that find the time come publishes; the others go on.
  if (now >= due && next_publish_ns_.compare_exchange_strong(
                        due, now + std::chrono::nanoseconds(kPublishInterval).count(), std::memory_order_relaxed)) {
    // A failure to publish is logged and does not fail the call.
    if (auto err = PublishState()) foundation::logger::Default()->Error("failed to publish varneld state info", err);
  }
  return handler(ctx);
}

// Shares the deadline with the unary calls, so the interval holds for both kinds together.
base::Error Core::PublishStateStreamInterceptor(const base::Context& ctx, const CallInfo& info,
                                                const Handler& handler) {
  return PublishStateInterceptor(ctx, info, handler);
}

base::Error Core::RequestTracingInterceptor(const base::Context& ctx, const CallInfo&, const Handler& handler) {
  return Traced(ctx, handler);
}

base::Error Core::RequestTracingStreamInterceptor(const base::Context& ctx, const CallInfo&, const Handler& handler) {
  return Traced(ctx, handler);
}

base::Error Core::LogInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler) {
  // A ping skips LogGRPC altogether, so a failed one leaves no log line and no crash report
  // either.
  if (info.FullMethod == kPingMethod) return handler(ctx);
  return Logged(info, handler, ctx, true);
}

base::Error Core::LogStreamInterceptor(const base::Context& ctx, const CallInfo& info, const Handler& handler) {
  return Logged(info, handler, ctx, false);
}

base::Error Core::ErrorInterceptor(const base::Context& ctx, const CallInfo&, const Handler& handler) {
  return ConvertAPIErrors(handler(ctx));
}

base::Error Core::ErrorStreamInterceptor(const base::Context& ctx, const CallInfo&, const Handler& handler) {
  return ConvertAPIErrors(handler(ctx));
}

base::Error Core::PanicInterceptor(const base::Context& ctx, const CallInfo&, const Handler& handler) {
  return Guarded(ctx, handler);
}

base::Error Core::PanicStreamInterceptor(const base::Context& ctx, const CallInfo&, const Handler& handler) {
  return Guarded(ctx, handler);
}

// The order matters: the exception guard comes last so that the error conversion and the log
// outside it receive an error instead of an exception, and the conversion sits inside the log so
// that the logged status is the converted one.
std::vector<Interceptor> Core::UnaryInterceptors() {
  return {[this](const base::Context& c, const CallInfo& i, const Handler& h) {
            return PublishStateInterceptor(c, i, h);
          },
          RequestTracingInterceptor, LogInterceptor, ErrorInterceptor, PanicInterceptor};
}

std::vector<Interceptor> Core::StreamInterceptors() {
  return {[this](const base::Context& c, const CallInfo& i, const Handler& h) {
            return PublishStateStreamInterceptor(c, i, h);
          },
          RequestTracingStreamInterceptor, LogStreamInterceptor, ErrorStreamInterceptor, PanicStreamInterceptor};
}

void Core::LogGRPC(std::string_view method, const google::protobuf::Message* request,
                   std::chrono::nanoseconds duration, const base::Error& err) {
  auto log = foundation::logger::Default();
  if (!err) {
    log->Info("grpc.request.success", "- method", method, "- duration", FormatDuration(duration));
    return;
  }
  grpc::Status status = ToStatus(err);
  log->Error("grpc.request.failure", "- method:", method, "- duration:", FormatDuration(duration), "- error:",
             status.error_message());
  // Only these two codes go to the crash reporter; other failures end with the log line.
  // Exceptions caught by Guarded arrive as INTERNAL and so are included.
  if (status.error_code() == grpc::StatusCode::UNKNOWN || status.error_code() == grpc::StatusCode::INTERNAL) {
    foundation::ravenclient::Report(
        base::Error::New(status.error_message()),
        base::json::Map{{"method", base::json::Value(std::string(method))},
                        {"params", base::json::Value(PrintRequest(request))}});
  }
}

}  // namespace varneld::server::core
