// Helpers for tests: temporary folders, running the real tools, shared data.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A fresh folder under the system's temporary folder, removed with the object.
// A program killed before that (at a test's time limit, by a sanitizer's
// abort) cannot remove it: beside the folder, a file "<folder>.lock" is
// locked for the folder's life, and the kernel drops the lock with the
// program. The first TempDir of each program removes the folders whose lock
// is free (SweepAbandonedTempDirs).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

// Removes the folders of `parent` that a TempDir made and whose program
// ended without removing them: their lock file is free and older than
// `min_age` (a lock file just made is not locked yet). Folders without a
// lock file beside them are left alone. Returns how many it removed.
int SweepAbandonedTempDirs(const std::filesystem::path& parent,
                           std::chrono::seconds min_age = std::chrono::seconds(60));

struct CommandResult {
  int exit_code;
  std::string out;  // standard output
};

// Runs a shell command (sh -c) in `dir` (or the current folder); standard
// error goes to the test's standard error.
CommandResult Run(const std::string& command, const std::filesystem::path& dir = {});
// Runs and fails the current test when the command exits non-zero; returns its output.
std::string MustRun(const std::string& command, const std::filesystem::path& dir = {});

// Polls `done` every 10 ms until it holds (true) or `patience` has passed
// (false). Patience is generous: the machine running the tests is shared.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = std::chrono::minutes(2));

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int FreePort();

// Copies the running test program to `path` (its folders made), so that a
// test can run it again from a place of its own choosing.
void CopySelf(const std::filesystem::path& path);

// ../shared of the project, and a path inside it.
std::filesystem::path SharedDir();
std::filesystem::path SourceDir();

// The non-empty lines of a text, such as a command's output.
std::vector<std::string> Lines(std::string_view text);

// Whole files, for fixtures.
std::string ReadFileOrDie(const std::filesystem::path& path);
void WriteFileOrDie(const std::filesystem::path& path, std::string_view data);

// A git repository made by `git init` in a temporary folder, with a fixed
// author and committer so that ids are reproducible.
class TempRepo {
 public:
  explicit TempRepo(bool bare = false);
  const std::filesystem::path& path() const { return dir_.path(); }
  // Runs a command inside the repository, with the fixed identity set.
  std::string Git(const std::string& command) const;

 private:
  TempDir dir_;
};

}  // namespace testutil
