// Stand-ins for the client's tests: the background service's start command
// (a script that records its arguments and environment and prints a state
// record) and a python3 grpc server made from the ten schema files (and the
// standard error details) that replays scripted streams and records requests.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/state.h"
#include "foundation/tracing/reporter.h"
#include "foundation/tracing/tracing.h"
#include "testutil/testutil.h"

namespace varneld::clients::testing {

inline std::filesystem::path ProtoDir() { return testutil::SourceDir() / "varneld/proto"; }

// Waits for a file that another process writes (by renaming it in place).
inline std::string Await(const std::filesystem::path& path) {
  for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::filesystem::exists(path) ? testutil::ReadFileOrDie(path) : "";
}

class ReplayServer {
 public:
  ReplayServer() {
    testutil::MustRun("/usr/bin/python3 -m grpc_tools.protoc -I '" + ProtoDir().string() +
                          "' --python_out=. --grpc_python_out=. varnel.proto common.proto zub.proto "
                          "meta_service.proto branches_service.proto trace_service.proto commits_service.proto "
                          "assets_service.proto projects_service.proto files_service.proto google/rpc/status.proto "
                          "google/rpc/error_details.proto",
                      dir_.path());
    Script(R"({})");
    std::string server = (testutil::SourceDir() / "varneld/clients/testdata/replay_server.py").string();
    pid_ = std::stoi(testutil::MustRun("/usr/bin/python3 '" + server + "' > server.log 2>&1 & echo $!", dir_.path()));
    std::string port = Await(dir_ / "port");
    port_ = port.empty() ? 0 : std::stoi(port);
  }
  ~ReplayServer() { Stop(); }
  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  void Stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    pid_ = 0;
  }
  int port() const { return port_; }
  const testutil::TempDir& dir() const { return dir_; }

  void Script(const std::string& json) { testutil::WriteFileOrDie(dir_ / "script.json", json); }

  // The n-th recorded request (from 1) as the server wrote it: sorted keys,
  // "method", "request" (field names as in the schema) and "traced".
  std::string Request(int n) { return Await(dir_ / "requests" / (std::to_string(n) + ".json")); }
  int RequestCount() const { return Count("requests"); }
  // How many held streams the server saw cancelled.
  int CancelledCount() const { return Count("cancelled"); }

 private:
  int Count(const char* folder) const {
    std::error_code ec;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / folder, ec)) n += e.path().extension() == ".json";
    return n;
  }

  testutil::TempDir dir_;
  int pid_ = 0;
  int port_ = 0;
};

// The service's start command: records its argument count, its arguments
// (one "[value]" a line), VARNELD_USER_TOKEN and each run, prints "output"
// and "stderr" of its folder and exits with "status".
class StartCommand {
 public:
  explicit StartCommand(const std::filesystem::path& path) : path_(path) {
    testutil::WriteFileOrDie(path, R"(#!/bin/sh
d=$(dirname "$0")
echo $# > "$d/argc"
for a in "$@"; do printf '[%s]\n' "$a"; done > "$d/args"
printf '%s' "${VARNELD_USER_TOKEN-(unset)}" > "$d/token"
echo run >> "$d/runs"
cat "$d/output" 2>/dev/null
cat "$d/stderr" >&2 2>/dev/null
exit $(cat "$d/status" 2>/dev/null || echo 0)
)");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    // As the service prints it: indented, with a line end.
    Prints(foundation::config::State{4242, 0, "1.0.0"}.JSON() + "\n");
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path dir() const { return path_.parent_path(); }

  void Prints(const std::string& text) { testutil::WriteFileOrDie(dir() / "output", text); }
  void PrintsPort(int port) { Prints(foundation::config::State{4242, port, "1.0.0"}.JSON() + "\n"); }
  void Fails(int status, const std::string& error_text) {
    testutil::WriteFileOrDie(dir() / "status", std::to_string(status));
    testutil::WriteFileOrDie(dir() / "stderr", error_text);
  }
  std::string Read(const char* name) const {
    return std::filesystem::exists(dir() / name) ? testutil::ReadFileOrDie(dir() / name) : "";
  }

 private:
  std::filesystem::path path_;
};

// Finished spans are dropped; the tracer records, so calls carry its header.
class NullSender : public foundation::tracing::Sender {
 public:
  base::Error Send(const std::string&) override { return {}; }
};

inline void InstallRecordingTracer() {
  auto reporter = std::make_shared<foundation::tracing::Reporter>("varnel-cli", std::vector<foundation::tracing::Tag>{},
                                                                  std::make_unique<NullSender>(),
                                                                  foundation::tracing::Reporter::Options{});
  foundation::tracing::SetGlobalTracer(std::make_shared<foundation::tracing::Tracer>("varnel-cli", reporter));
}

}  // namespace varneld::clients::testing
