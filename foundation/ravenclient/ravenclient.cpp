/*
 * Turns errors and messages into crash-report events and passes them to the client. Report and
 * ReportMessage build the event, and Send adds the shared scope and the call's extras, queues the
 * event and, if asked, waits for it to go out. With path anonymizing configured, Scrub runs as the
 * client's hook, after all of that. Nothing is sent until Enabled is true and Configure has
 * installed a client; Configure itself does not change Enabled. The client and the scope live in
 * one hub behind one mutex.
 */
#include "foundation/ravenclient/ravenclient.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/text.h"
#include "foundation/logger/logger.h"

namespace foundation::ravenclient {

// Read first in Send, so while it is false no event takes the hub's lock.
std::atomic<bool> Enabled{false};

namespace {

struct Hub {
  std::mutex mu;  // guards everything below
  std::shared_ptr<Client> client;
  std::string release, environment;
  base::json::Map user;
  base::json::Map extras;
};

Hub& GetHub() {
  static Hub* hub = new Hub();  // lives for the whole process
  return *hub;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Makes one frame of each line of the stack text: "a\nb\n" gives two frames, as the final line end
// adds no empty one. An error without a stack gives an empty list.
base::json::List Frames(const base::Error& err) {
  base::json::List frames;
  std::string stack = err.Stack();
  size_t pos = 0;
  while (pos < stack.size()) {
    size_t end = stack.find('\n', pos);
    if (end == std::string::npos) end = stack.size();
    frames.Append(base::json::Map{{"function", stack.substr(pos, end - pos)}});
    pos = end + 1;
  }
  return frames;
}

void Send(base::json::Map event, const base::json::Map& extras, const std::string& full, bool flush) {
  if (!Enabled.load()) return;
  std::shared_ptr<Client> client;
  {
    Hub& hub = GetHub();
    std::lock_guard lock(hub.mu);
    // The shared pointer is copied so that the lock can be released: ApplyScope takes it again,
    // and Flush may wait for seconds. The copy also keeps the client alive if Configure replaces
    // it meanwhile.
    client = hub.client;
  }
  if (!client) return;
  ApplyScope(event);
  // A copy of the scope's extras, so these never leak into other events.
  base::json::Map merged = event.Find("extra") ? event.Find("extra")->AsMap().Clone() : base::json::Map();
  // Later settings win: the call's extras replace scope extras of the same key, and "full-error"
  // replaces either. That text is anonymized here whatever the configuration says.
  for (const auto& e : extras) merged.Set(e.key, e.value);
  merged.Set("full-error", AnonymizeMessage(full));
  event.Set("extra", merged);
  client->Capture(std::move(event));
  // The hub is never destroyed, so no client destructor drains the queue at exit; a caller about
  // to end the process needs this wait.
  if (flush) client->Flush(std::chrono::seconds(5));
}

}  // namespace

void SetDefaults(Config& config) {
  if (config.DSN.empty()) config.DSN = Env("RAVEN_DSN");
  if (config.Environment.empty()) config.Environment = Env("APP_ENV");
}

void Configure(Config config) {
  SetDefaults(config);
  // Without an endpoint, or with a bad one, an earlier client and its scope stay as they were.
  if (config.DSN.empty()) return;
  auto dsn = ParseDsn(config.DSN);
  if (!dsn) {
    logger::Default()->Errorf("could not set sentry: {}", dsn.error().Message());
    return;
  }
  Hub& hub = GetHub();
  std::lock_guard lock(hub.mu);
  // An empty hook is skipped by Capture, so without AnonymizePaths events go out unscrubbed.
  hub.client = std::make_shared<Client>(*dsn, config.AnonymizePaths ? Client::BeforeSend(Scrub) : nullptr);
  hub.release = config.Release;
  hub.environment = config.Environment;
}

void SetUser(std::string id, std::string email, std::string ip_address, std::string username, std::string name,
             base::json::Map data) {
  // An id is enough to tell users apart, so with one the e-mail and user name are dropped; the IP
  // address and name are kept.
  if (!id.empty()) {
    email.clear();
    username.clear();
  }
  base::json::Map user{{"id", id}, {"email", email}, {"ip_address", ip_address}, {"username", username},
                       {"name", name}};
  if (!data.Empty()) user.Set("data", data);
  Hub& hub = GetHub();
  std::lock_guard lock(hub.mu);
  hub.user = user;
}

void AddExtra(std::string_view key, base::json::Value value) {
  Hub& hub = GetHub();
  std::lock_guard lock(hub.mu);
  hub.extras.Set(key, std::move(value));
}

// Only fills gaps: the user, extras, release, environment and timestamp already in the event win
// over the hub's. The platform is the exception and is always overwritten. The caller must not
// hold the hub's lock.
void ApplyScope(Event& event) {
  Hub& hub = GetHub();
  std::lock_guard lock(hub.mu);
  // The event gets its own copy because Scrub later blanks members of the user in place.
  if (!event.Contains("user") && !hub.user.Empty()) event.Set("user", hub.user.Clone());
  base::json::Map extra = event.Find("extra") ? event.Find("extra")->AsMap() : base::json::Map();
  for (const auto& e : hub.extras) {
    if (!extra.Contains(e.key)) extra.Set(e.key, e.value);
  }
  event.Set("extra", extra);
  if (!event.Contains("release") && !hub.release.empty()) event.Set("release", hub.release);
  if (!event.Contains("environment") && !hub.environment.empty()) event.Set("environment", hub.environment);
  if (!event.Contains("timestamp")) event.Set("timestamp", base::UtcTimestamp());
  event.Set("platform", "native");
}

void Scrub(Event& event) {
  event.Set("server_name", "");
  if (auto* user = event.Find("user"); user && user->IsMap()) {
    // The three keys are set even if they were absent; the id and the name are left alone.
    for (const char* key : {"email", "ip_address", "username"}) user->AsMap().Set(key, "");
  }
  if (auto* values = base::json::Value(event).FindPath({"exception", "values"}); values && values->IsList()) {
    for (auto& ex : values->AsList()) {
      if (auto* v = ex.Find("value"); v && v->IsText()) *v = AnonymizeMessage(v->AsText());
    }
  }
}

void Report(const base::Error& err, const base::json::Map& extras, bool flush) {
  if (!err) return;
  // The exception shows the message and stack of the innermost error that has a stack, while the
  // complete message travels as "full-error".
  base::Error deepest = LastStack(err);
  base::json::Map exception{{"type", "error"},
                            {"value", deepest.Message()},
                            {"stacktrace", base::json::Map{{"frames", Frames(deepest)}}}};
  base::json::Map event{{"level", "error"},
                        {"exception", base::json::Map{{"values", base::json::List{exception}}}}};
  Send(event, extras, err.Message(), flush);
}

void ReportMessage(std::string_view message, const base::json::Map& extras, bool flush) {
  base::json::Map event{{"level", "info"}, {"message", std::string(message)}};
  Send(event, extras, std::string(message), flush);
}

// Walks the chain of causes and keeps the last error with a stack. If only the middle one of three
// has a stack, that one is returned; if none has, the given error itself.
base::Error LastStack(const base::Error& err) {
  base::Error deepest = err;
  for (base::Error e = err; e; e = e.Cause()) {
    if (!e.Stack().empty()) deepest = e;
  }
  return deepest;
}

std::string AnonymizeMessage(std::string_view text) {
  // Greedy: one match runs from the first home folder of a line to the last
  // "/" of that line. Linux homes are treated like the Mac's.
  static const RE2 kAppSupport(R"((?:/Users|/home)/(.+)/Library/Application Support/Varnel)");
  static const RE2 kHome(R"((?:/Users|/home)/(.+)/)");
  std::string out(text);
  // Must come before the general home pattern, which would swallow the folder name as well:
  // "/Users/ann/Library/Application Support/Varnel/db" becomes "Varnel/db" here, but would become
  // "~/db" there.
  RE2::GlobalReplace(&out, kAppSupport, "Varnel");
  RE2::GlobalReplace(&out, kHome, "~/");
  // A home folder elsewhere (root's, say) is replaced as it stands.
  std::string home = Env("HOME");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // A length of at most 1 means HOME is unset or just "/", where replacing would hit every path.
  if (home.size() > 1 && !home.starts_with("/Users/") && !home.starts_with("/home/")) {
    for (auto [from, to] : {std::pair<std::string, std::string>{home + "/Library/Application Support/Varnel", "Varnel"},
                            {home + "/", "~/"}}) {
      // The search resumes behind the inserted text, so a replacement is never searched again and
      // the loop ends. With HOME as "/root", "/root/a/b" becomes "~/a/b", keeping the inner folder
      // that the greedy pattern would remove.
      for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
        out.replace(at, from.size(), to);
      }
    }
  }
  return out;
}

}  // namespace foundation::ravenclient
