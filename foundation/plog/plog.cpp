/*
 * Builds JSON event lines and writes them through one process-wide state, made on first use. Log
 * copies the ready-made prefix under the lock, encodes the rest without it and hands the finished
 * line to Write, which takes the lock again for the output. LogMap flattens a map into the operand
 * list that Log takes. Complaints about bad calls go through the same Write, but to the diagnostic
 * output.
 */
#include "foundation/plog/plog.h"

#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/base64.h"
#include "base/file.h"
#include "base/json/encode.h"
#include "base/text.h"

namespace foundation::plog {

namespace {

constexpr std::string_view kMarshalFailed = "!!marshal failed";

std::string EncodeOne(const base::json::Value& v) {
  auto text = base::json::Encode(v);
  return text ? std::move(*text) : std::string(kMarshalFailed);
}

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

// The package's state, set up on first use.
struct State {
  std::mutex mu;  // guards every field below
  base::File stdout_file{1};
  base::Writer* out = &stdout_file;
  base::File stderr_file{2};
  base::Writer* err = &stderr_file;
  std::string app_json;
  std::string instance_id;
  std::string prefix;  // everything up to the time: {"app":..., "instanceId":..., "time":

  State() {
    // The id must exist before SetApp, which builds it into the prefix.
    instance_id = GenerateInstanceIDWithLength(8);
    const char* app = std::getenv("APP");
    SetApp(app ? app : "");
  }
  ~State() {  // the standard streams are not ours to close
    stdout_file.Release();
    stderr_file.Release();
  }

  // The caller holds mu, except for the constructor, whose object no other thread can see yet.
  void SetApp(std::string_view name) {
    app_json = Quoted(name);
    prefix = "{" + Quoted("app") + ":" + app_json + ", " + Quoted("instanceId") + ":" + Quoted(instance_id) +
             ", " + Quoted("time") + ":";
  }

  // One write call per line, so that lines of concurrent tasks never mix.
  void Write(std::string line, bool diagnostic = false) {
    line += '\n';
    std::lock_guard lock(mu);
    (void)base::WriteString(diagnostic ? *err : *out, line);  // a failing output is ignored
  }
};

State& Get() {
  static State* state = new State();  // lives for the whole process
  return *state;
}

}  // namespace

std::string GenerateInstanceIDWithLength(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it stopped;
    // an error gives up with an empty id.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r <= 0) return "";
    got += static_cast<size_t>(r);
  }
  std::string id = base::Base64Encode(bytes);
  // Eight bytes encode to twelve characters, one of them "=", so eleven remain. For n = 0 the
  // search returns npos, and npos + 1 wraps to 0, which is valid on the empty text.
  id.erase(id.find_last_not_of('=') + 1);  // unpadded
  return id;
}

// Needs no lock: the id is not changed after construction, and the state is never destroyed, so
// the reference stays valid.
const std::string& InstanceID() { return Get().instance_id; }

void AppName(std::string_view name) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.SetApp(name);
}

void SetOutput(base::Writer* out) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.out = out ? out : &s.stdout_file;
}

void SetDiagnosticOutput(base::Writer* err) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.err = err ? err : &s.stderr_file;
}

void Log(std::string_view event, const std::vector<base::json::Value>& operands) {
  State& s = Get();
  if (operands.size() % 2 != 0) {
    s.Write("plog: Log requires arguments as multiples of 2; Stack:\n" + base::Error::New("").Stack(), true);
    return;
  }
  std::string prefix;
  {
    // The lock ends with this block because Write locks the same mutex, which is not recursive.
    std::lock_guard lock(s.mu);
    prefix = s.prefix;
  }
  std::string line = std::move(prefix);
  line += Quoted(base::UtcTimestamp());
  line += ", " + Quoted("event") + ":" + Quoted(event);
  for (size_t i = 0; i < operands.size(); i += 2) {
    line += ", ";
    // Keys are encoded like values, so a numeric key such as 2 appears without quotes.
    line += EncodeOne(operands[i]);
    line += ':';
    line += EncodeOne(operands[i + 1]);
  }
  line += '}';
  s.Write(std::move(line));
}

void LogMap(std::string_view event, const base::json::Map& pairs) {
  if (pairs.Empty()) {
    Get().Write("LogMap requires at least one key value pair", true);
    return;
  }
  std::vector<base::json::Value> operands;
  operands.reserve(pairs.Size() * 2);
  for (const auto& entry : pairs) {
    operands.emplace_back(std::string(entry.key));
    operands.push_back(entry.value);
  }
  Log(event, operands);
}

}  // namespace foundation::plog
