// A git daemon serving the repositories below a folder on 127.0.0.1, for
// tests that fetch and push over git://; stopped with the object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testutil {

class GitDaemon {
 public:
  // With `receive_pack`, clients may push too.
  explicit GitDaemon(const std::filesystem::path& base_path, bool receive_pack = false);
  ~GitDaemon();
  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;

  int Port() const { return port_; }
  // "git://127.0.0.1:<port>/<repo>".
  std::string URL(const std::string& repo) const;

 private:
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace testutil
