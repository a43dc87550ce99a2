// For the tests of the files service: the design applications as a fake
// application manager, the system's commands as a recording runner, their
// plug-ins as python3 peers that record every
// request, and a comparison of JSON texts by python3.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop-api/files/internal/fixture_test.h"
#include "foundation/exe/command_runner.h"
#include "foundation/native/app_manager.h"
#include "plugin/client/internal/test_peer.h"
#include "testutil/testutil.h"

namespace desktopapi::files::testing {

// Applications that run when the test says so; every Open is recorded.
class FakeApps final : public foundation::native::AppManager {
 public:
  explicit FakeApps(std::set<std::string> running = {}, std::set<std::string> installed = {})
      : running_(std::move(running)), installed_(std::move(installed)) {}
  void Hide(std::string_view) override {}
  std::map<std::string, std::string> Info(std::string_view) override { return {}; }
  bool IsInstalled(std::string_view bundle_id) override {
    std::lock_guard lock(mu_);
    return installed_.empty() || installed_.contains(std::string(bundle_id));
  }
  bool IsRunning(std::string_view bundle_id, std::chrono::seconds) override {
    std::lock_guard lock(mu_);
    return running_.contains(std::string(bundle_id));
  }
  bool Open(std::string_view bundle_id, bool activate) override {
    std::lock_guard lock(mu_);
    opened_.push_back(std::string(bundle_id) + (activate ? " activate" : ""));
    return true;
  }
  bool OpenAndWait(std::string_view bundle_id, bool activate, std::chrono::seconds) override {
    return Open(bundle_id, activate);
  }
  bool Quit(std::string_view) override { return true; }
  bool QuitAndWait(std::string_view, std::chrono::seconds) override { return true; }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;  // guards opened_
  const std::set<std::string> running_;
  const std::set<std::string> installed_;
  std::vector<std::string> opened_;
};

// Records the programs it is asked to run and runs none of them.
class RecordingRunner final : public foundation::exe::CommandRunner {
 public:
  using ExecResult = foundation::exe::ExecResult;
  using Args = std::vector<std::string>;
  ExecResult Exec(const std::string& program, const Args& args) override { return {Record(program, args), "", {}}; }
  ExecResult ExecWithContext(const base::Context&, const std::string& program, const Args& args) override {
    return Exec(program, args);
  }
  base::Result<std::string> Run(const std::string& program, const Args& args) override { return Record(program, args); }
  base::Result<std::string> RunWithContext(const base::Context&, const std::string& program,
                                           const Args& args) override {
    return Run(program, args);
  }
  ExecResult ExecWithOptions(const base::Context&, const std::string& program, const Args& args,
                             const foundation::exe::ExecOptions&) override {
    return Exec(program, args);
  }
  base::Result<std::string> RunWithOptions(const base::Context&, const std::string& program, const Args& args,
                                           const foundation::exe::ExecOptions&) override {
    return Run(program, args);
  }
  std::vector<Args> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string Record(const std::string& program, const Args& args) {
    std::lock_guard lock(mu_);
    Args call = {program};
    call.insert(call.end(), args.begin(), args.end());
    calls_.push_back(std::move(call));
    return "";
  }
  std::mutex mu_;  // guards calls_
  std::vector<Args> calls_;
};

// A plug-in peer ("unix" with a socket path, "ws" with a port) recording the
// requests it gets in `record`, one JSON object a line.
class PluginPeer {
 public:
  PluginPeer(const std::string& mode, const std::string& address, std::filesystem::path record,
             const std::string& open_files_json = "")
      : record_(std::move(record)),
        process_("exec /usr/bin/python3 '" +
                 (testutil::SourceDir() / "desktop-api/files/testdata/plugin_peer.py").string() + "' " + mode + " '" +
                 address + "' '" + record_.string() + "'" +
                 (open_files_json.empty() ? "" : " '" + open_files_json + "'")) {
    ready_ = plugin::client::internal::WaitForFile(record_.string() + ".ready", std::chrono::seconds(60));
  }
  bool Ready() const { return ready_; }
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path record_;
  plugin::client::internal::ChildProcess process_;
  bool ready_ = false;
};

// "same" when the JSON texts are equal as python3 reads them, leaving out
// the envelope's keys ("_identifier", "ClientIdentifier", ...) that the
// expected text lacks; else both as python3 prints them.
inline std::string CompareJSON(const std::string& actual, const std::string& expected) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir.path() / "a", actual);
  testutil::WriteFileOrDie(dir.path() / "e", expected);
  return testutil::MustRun(
      "/usr/bin/python3 -c 'import json\n"
      "a = json.load(open(\"a\")); e = json.load(open(\"e\"))\n"
      "a = {k: v for k, v in a.items() if not (k.startswith(\"_\") or k == \"ClientIdentifier\") or k in e}\n"
      "print(\"same\" if a == e else repr(a) + \" != \" + repr(e), end=\"\")'",
      dir.path());
}

// The scheme, the unquoted path and the query of a URL as python3 splits it.
inline std::string SplitURL(const std::string& url) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir.path() / "url", url);
  return testutil::MustRun(
      "/usr/bin/python3 -c 'import urllib.parse as p\n"
      "u = p.urlsplit(open(\"url\").read())\n"
      "print(u.scheme, p.unquote(u.path), u.query, sep=\"|\", end=\"\")'",
      dir.path());
}

// The files fixture with every design application preferred.
class AppsTest : public FilesTest {
 protected:
  std::shared_ptr<Descriptor> WorkingCopy(const std::string& branch = "master") {
    return Resolve("WorkingCopySHA", branch,
                   {std::string(kSketchBundle), std::string(kXDBundle), std::string(kIllustratorBundle)});
  }
  // Where the Sketch plug-in listens.
  std::string SketchSocket() const { return (home_ / ".varnel" / kSketchBundle / "sketch.sock").string(); }
  // The key a plug-in shows a document of master's working copy under.
  std::string Key(const std::string& file_id) const {
    return "p:" + project_id_ + ",b:master,f:" + file_id + ",s:WorkingCopySHA";
  }
};

}  // namespace desktopapi::files::testing
