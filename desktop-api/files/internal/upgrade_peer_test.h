// For the tests of the files service: the Sketch plug-in as a python3 peer
// that upgrades the documents it is asked to, after `progress` progress
// replies `interval` seconds apart (never answering for a negative count).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/client/internal/test_peer.h"
#include "testutil/testutil.h"

namespace desktopapi::files::testing {

class UpgradePeer {
 public:
  UpgradePeer(const std::filesystem::path& socket, std::filesystem::path record, int progress = 0,
              double interval = 0, const std::string& version = "99.1")
      : record_(std::move(record)),
        process_("exec /usr/bin/python3 '" +
                 (testutil::SourceDir() / "desktop-api/files/testdata/upgrade_peer.py").string() + "' '" +
                 socket.string() + "' '" + record_.string() + "' " + std::to_string(progress) + " " +
                 std::to_string(interval) + " '" + version + "'") {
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

}  // namespace desktopapi::files::testing
