/*
 * Takes one command from start-up to exit. Main sets up crash reporting and the log, then passes
 * the status from ExecuteOnce to Exit; ExecuteOnce prepares limits, tracing, certificates and the
 * store directory, builds the command tree and runs it. A returned error goes to HandleError,
 * while an exception is reported and ends the process through CapturePanic. The signal task and
 * the kill watcher run on detached threads and may call Exit at the same moment as the main path,
 * so an atomic flag lets one caller through. Signals must be blocked and the arguments stored
 * before any of this starts.
 */
#include "varnel-cli/cmd/process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/core/rate_limit.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/logger/logger.h"
#include "foundation/logger/program_sinks.h"
#include "foundation/ravenclient/ravenclient.h"
#include "foundation/tracing/tracing.h"
#include "gitengine/plumbing/transport/http/http.h"
#include "platform/signals/signals.h"
#include "plugin/manager/manager.h"
#include "varnel-cli/cmd/body.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/errors.h"
#include "varnel-cli/cmd/families.h"
#include "zub/store.h"

#ifndef VARNEL_CLI_CRASH_REPORT_ENDPOINT
#define VARNEL_CLI_CRASH_REPORT_ENDPOINT ""
#endif
#ifndef VARNEL_CLI_CRASH_REPORT_ENVIRONMENT
#define VARNEL_CLI_CRASH_REPORT_ENVIRONMENT "release"
#endif
#ifndef VARNEL_CLI_DEBUG
// Compared as text with "1", so a value such as "true" leaves debugging off.
#define VARNEL_CLI_DEBUG "0"
#endif

namespace cli::cmd {
namespace {

namespace logger = foundation::logger;
namespace ravenclient = foundation::ravenclient;
namespace tracing = foundation::tracing;

// The vector is never freed, so references to it stay valid on detached threads up to the end of
// the process.
std::vector<std::string>& Argv() {
  static auto* argv = new std::vector<std::string>();
  return *argv;
}

// How long the signal task waits after cancelling before it ends the process
// itself; tests shorten it with VARNEL_CLI_KILL_AFTER_SECONDS.
std::chrono::seconds KillAfter() {
  if (const char* v = std::getenv("VARNEL_CLI_KILL_AFTER_SECONDS")) {
    int n = 0;
    auto [p, ec] = std::from_chars(v, v + std::strlen(v), n);
    // The whole text must be a number that is not negative: "5" gives five seconds and "0" no
    // wait, while "5s", "-1" and an empty value fall back to 300.
    if (ec == std::errc() && *p == '\0' && n >= 0) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(300);
}

// sigwait relies on these signals being blocked in every thread; in a thread that left them open,
// the default action could end the process before cancel runs. The thread is detached because a
// command that ends normally never wakes it.
void StartSignalTask(base::CancelFunc cancel) {
  std::thread([cancel = std::move(cancel)] {
    sigset_t set = platform::signals::TerminationSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logger::Default()->Info("signal received, terminating the command");
    // Cancelling only asks the command to stop. If it does so in time, the main path reaches Exit
    // first and the sleep below never finishes.
    cancel();
    // Later signals stay blocked and pending: they change nothing.
    std::this_thread::sleep_for(KillAfter());
    logger::Default()->Error("Process still alive 5 min after it received a termination request. Killing now.");
    Exit(1);
  }).detach();
}

// Whether the output is indented before the parser has run (for a failure
// of the parse itself): the last of --pretty, --pretty=BOOL and --no-pretty
// before "--" holds, as it does for the parser.
bool HasPrettyArg(const std::vector<std::string>& argv) {
  bool pretty = false;
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    const std::string& arg = argv[i];
    if (arg == "--pretty" || arg == "--pretty=true") pretty = true;
    if (arg == "--no-pretty" || arg == "--pretty=false") pretty = false;
  }
  return pretty;
}

// Prints the line of an unexpected failure and ends the process.
[[noreturn]] void CapturePanic(std::string_view text, std::chrono::steady_clock::time_point start) {
  auto [line, status] = CapturedFailureLine(text);
  // A rate-limited failure has another code and is not logged here as an internal error, but its
  // line is still printed.
  if (line.Code == "exception") {
    logger::Default()->Errorf("Response ({}): Internal Error\nMessage: {}\n",
                              DurationText(std::chrono::steady_clock::now() - start), text);
  }
  if (auto out = cmdfmt::StructToJSON(line)) (void)cmdfmt::CmdPrintErr(*out);
  Exit(status);
}

}  // namespace

BuildSettings DefaultBuildSettings() {
  return BuildSettings{.Version = VARNEL_VERSION,
                       .CrashReportEnvironment = VARNEL_CLI_CRASH_REPORT_ENVIRONMENT,
                       .CrashReportEndpoint = VARNEL_CLI_CRASH_REPORT_ENDPOINT,
                       .Debug = std::string_view(VARNEL_CLI_DEBUG) == "1"};
}

// There is no lock on the stored arguments, so set them before other threads start. ProcessArgs
// returns a reference, which a later call here would change under its holder.
void SetProcessArgs(std::vector<std::string> args) { Argv() = std::move(args); }
const std::vector<std::string>& ProcessArgs() { return Argv(); }

void BlockTerminationSignals() { platform::signals::BlockTermination(); }

void CloseClients() {
  // A failed close is only logged, so it does not change the exit status.
  if (auto err = plugin::manager::SharedManager().CloseAll()) {
    logger::Default()->Errorf("could not close the plug-in clients: {}", err.Message());
  }
}

[[noreturn]] void Exit(int status) {
  static std::atomic<bool> exiting{false};
  // exchange returns the previous value: the first caller gets false and goes on, later ones get
  // true and stay here. The loop is needed because pause returns after a handled signal, and this
  // function must not return.
  if (exiting.exchange(true)) {
    for (;;) pause();  // the first caller is ending the process
  }
  // Clients go before the logger, because a failed close still has to be logged. The logger is
  // closed by hand since _Exit runs no destructors.
  CloseClients();
  (void)logger::Default()->Close();
  // No static destructors: other tasks may still be running.
  std::_Exit(status);
}

void StartKillWatcher(const base::Context& ctx) {
  // The context is captured by value, so the thread does not depend on the caller's copy.
  std::thread([ctx] {
    (void)ctx.Wait();
    logger::Default()->Error("command got killed by a signal");
    Exit(1);
  }).detach();
}

// Call it on the thread that runs the command: the handlers in ExecuteOnce catch nothing thrown on
// another thread, where it would terminate the process.
[[noreturn]] void RaiseUnexpected(base::Error err) { throw UnexpectedFailure(std::move(err)); }

std::pair<cmdfmt::JsonError, int> CapturedFailureLine(std::string_view text) {
  // The choice rests on the text alone. A rate-limit text is replaced by a fixed message; other
  // text is passed on unchanged.
  if (foundation::core::IsRateLimited(text)) {
    return {cmdfmt::JsonError{"too_many_requests", "There are too many requests for this resource at this time.", {},
                              {}},
            1};
  }
  return {cmdfmt::JsonError{"exception", std::string(text), {}, {}}, 1};
}

[[noreturn]] void Main(const BuildSettings& settings) {
  if (settings.CrashReportEnvironment != "DEV") {
    ravenclient::Configure({.DSN = settings.CrashReportEndpoint,
                            .Environment = settings.CrashReportEnvironment,
                            .Release = settings.Version,
                            .AnonymizePaths = true});
  }
  ravenclient::Enabled = settings.CrashReportEnvironment != "DEV";
  // The sinks come before the first log line, so that "Running" reaches cli.log too.
  logger::AddProgramSinks("cli.log");
  logger::Default()->Infof("Running: {}", JoinArgs(FilteredArgv(ProcessArgs())));
  Exit(ExecuteOnce(settings));
}

int ExecuteOnce(const BuildSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  // Set before anything can fail, so that errors raised ahead of the parser are printed in the
  // requested form as well.
  if (HasPrettyArg(ProcessArgs())) cmdfmt::SetPretty(true);
  TryEnsureReasonableULimit();
  auto [tracer, close_tracer] = tracing::JaegerTracer("varnel-cli", settings.Version == "DEV");
  tracing::SetGlobalTracer(tracer);
  // Closes the tracer when this function returns, after HandleError. CapturePanic ends the process
  // without unwinding, so the closer does not run on that path.
  struct Closer {
    std::function<void()> fn;
    ~Closer() { fn(); }
  } closer{close_tracer};

  auto run = [&]() -> base::Error {
    if (base::Error err = gitengine::plumbing::transport::http::AddRootCAs()) RaiseUnexpected(err);
    auto store = foundation::desktop::config::VarnelDirectory();
    if (!store) RaiseUnexpected(store.error());
    Tree tree(settings.Version, store->string());
    const auto& argv = ProcessArgs();
    // Drops the program path. The check matters for an empty argv, where begin() + 1 would lie
    // past the end.
    const Args args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    AddFamilies(tree, args);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // A blocked signal that arrives before this point stays pending, and the new thread picks it
    // up at once.
    StartSignalTask(cancel);
    return tree.Run(ctx, args);
  };

  base::Error err;
  // Without a handler the exception leaves this function, and no crash report or error line is
  // made for it here.
  if (settings.Debug) {
    err = run();
  } else {
    try {
      err = run();
    } catch (const UnexpectedFailure& f) {
      ravenclient::Report(f.err, {}, true);
      CapturePanic(f.err.Message(), start);
    } catch (const std::exception& e) {
      ravenclient::Report(base::Error::New(e.what()), {}, true);
      CapturePanic(e.what(), start);
    } catch (...) {
      ravenclient::ReportMessage("unknown failure", {}, true);
      CapturePanic("unknown failure", start);
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!err) {
    logger::Default()->Infof("Response ({}): Success", DurationText(elapsed));
    return 0;
  }
  return HandleError(err, elapsed, settings.Version == "DEV");
}

// An empty reference means the flag is dropped whatever its value; a filled one drops it only when
// the value equals that default. For example, --user-token abc --api-url=X "a b" becomes
// --api-url="X" "a b" if X is not the default.
std::vector<std::string> FilteredArgv(const std::vector<std::string>& argv) {
  // If the default path cannot be found, the reference is empty and --store is dropped with any
  // value.
  auto default_store = zub::DefaultStorePath();
  const std::pair<std::string_view, std::string> kFiltered[] = {
      {"--remote-url", std::string(zub::kDefaultRemoteURL)},
      {"--api-url", std::string(kDefaultAPIURL)},
      {"--dqn-url", std::string(kDefaultDQNURL)},
      {"--store", default_store ? *default_store : std::string()},
      {"--user-id", ""},
      {"--user-email", ""},
      {"--user-name", ""},
      {"--user-token", ""},
  };
  std::vector<std::string> out;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      out.push_back(arg.empty() || arg.find(' ') != std::string::npos ? "\"" + arg + "\"" : arg);
      continue;
    }
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = arg.substr(eq + 1);
    const std::string* reference = nullptr;
    for (const auto& [flag, ref] : kFiltered) {
      if (flag == name) reference = &ref;
    }
    // Takes the value from the next argument for listed flags only. For other flags the next
    // argument is handled on its own round and written out as a plain argument.
    if (reference != nullptr && !value && i + 1 < argv.size() && argv[i + 1].rfind("--", 0) != 0) {
      value = argv[++i];  // the next argument is never written out
    }
    // A listed flag that has no value at all passes this test, and its bare name is written below.
    if (reference != nullptr && value && (value->empty() || reference->empty() || *value == *reference)) continue;
    if (eq == std::string::npos) {
      out.push_back(name);
      continue;
    }
    out.push_back(name + "=" + (!value->empty() && value->front() == '"' ? *value : "\"" + *value + "\""));
  }
  return out;
}

std::string JoinArgs(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Cut, not rounded: 999.9 ms gives "999ms" and 400 microseconds give "0ms".
  if (d < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  int64_t ns = d.count();
  int64_t h = ns / 3600'000'000'000;
  ns %= 3600'000'000'000;
  int64_t m = ns / 60'000'000'000;
  ns %= 60'000'000'000;
  // Nine digits keep the fraction's leading zeros. 3605.5 s leaves h = 1, m = 0 and "5.500000000",
  // trimmed to "5.5", for "1h0m5.5s". For 10 s the trimming stops at the dot, so "10." loses only
  // the dot and keeps its zero.
  std::string secs = fmt::format("{}.{:09d}", ns / 1'000'000'000, ns % 1'000'000'000);
  while (secs.back() == '0') secs.pop_back();
  if (secs.back() == '.') secs.pop_back();
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, secs);
  if (m > 0) return fmt::format("{}m{}s", m, secs);
  return secs + "s";
}

void TryEnsureReasonableULimit() {
  constexpr rlim_t kWanted = 10240;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger::Default()->Errorf("failed to get ulimit: {}", std::strerror(errno));
    return;
  }
  if (limit.rlim_cur >= kWanted) return;
  limit.rlim_cur = kWanted;
  // setrlimit refuses a soft limit above the hard one. Raising the hard limit needs privileges;
  // without them the call fails, both limits stay as they were and the command goes on.
  if (limit.rlim_max < kWanted) limit.rlim_max = kWanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger::Default()->Errorf("failed to set ulimit: {}", std::strerror(errno));
  }
}

std::pair<std::shared_ptr<tracing::Span>, base::Context> StartNewCLISpan(const base::Context& ctx,
                                                                         std::string_view command_name) {
  const GlobalFlags& f = Flags();
  std::optional<tracing::SpanContext> parent;
  std::string trace_id_text;
  if (!f.Trace.empty()) {
    std::vector<std::string> parts;
    // Splits at colons into trace id, span id, parent span id and flags. At the last part colon is
    // npos, and substr cuts the oversized length to what is left.
    for (size_t pos = 0;;) {
      size_t colon = f.Trace.find(':', pos);
      parts.push_back(f.Trace.substr(pos, colon - pos));
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
    tracing::SpanContext sc;
    uint64_t flags = 1;
    bool ok = true;
    // Reads a field that must be hexadecimal to its end. An empty, overlong or partly read field
    // clears ok, and then no parent is used.
    auto hex = [&ok](const std::string& s, size_t max_digits, uint64_t& out) {
      if (s.empty() || s.size() > max_digits) {
        ok = false;
        return;
      }
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
      if (ec != std::errc() || p != s.data() + s.size()) ok = false;
    };
    // With fewer than four fields ok stays true, so a parent is still made, with default ids, the
    // trace-id text "0" and sampling on, because flags starts at 1.
    if (parts.size() >= 4) {
      const std::string& id = parts[0];
      // A 128-bit id is split from the right: of 20 digits, the first 4 go to the high half and
      // the last 16 to the low half. More than 32 digits make the high part too long and clear ok.
      if (id.size() > 16) {
        hex(id.substr(0, id.size() - 16), 16, sc.trace_id_high);
        hex(id.substr(id.size() - 16), 16, sc.trace_id_low);
      } else {
        hex(id, 16, sc.trace_id_low);
      }
      hex(parts[1], 16, sc.span_id);
      hex(parts[2], 16, sc.parent_span_id);
      // The flags are read as decimal, unlike the ids; 0 turns sampling off.
      auto [p, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), flags);
      if (ec != std::errc() || p != parts[3].data() + parts[3].size()) ok = false;
      trace_id_text = id;
    } else {
      trace_id_text = "0";
    }
    if (ok) {
      sc.sampled = flags > 0;
      sc.baggage["trace-id"] = trace_id_text;
      parent = sc;
    }
  }
  std::string name = "varnel-cli." + std::string(command_name);
  auto [span, span_ctx] = parent ? tracing::StartLoggedSpanWithParent(ctx, name, *parent)
                                 : tracing::StartLoggedSpan(ctx, name);
  if (!f.UserID.empty()) {
    // Baggage travels on to child spans, while the tag stays on this one.
    span->SetBaggageItem("user-id", f.UserID);
    span->SetTag("user-id", f.UserID);
  }
  span->SetTag("args", JoinArgs(FilteredArgv(ProcessArgs())));
  return {span, span_ctx};
}

// Wraps a body so that it runs inside the command's span and receives the span's context; the span
// finishes when the body returns.
Body Spanned(std::function<BodyResult(const base::Context&, const Args&)> body) {
  return [body = std::move(body)](Command& cmd, const Args& args) {
    auto [span, ctx] = StartNewCLISpan(cmd.Context(), CommandFullName(cmd.FullPath()));
    tracing::FinishOnExit finish(span);
    return body(ctx, args);
  };
}

}  // namespace cli::cmd
