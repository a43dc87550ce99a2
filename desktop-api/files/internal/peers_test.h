// For the tests of the files service: the design applications as a fake
// application manager, their plug-ins as python3 peers that record every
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

}  // namespace desktopapi::files::testing
