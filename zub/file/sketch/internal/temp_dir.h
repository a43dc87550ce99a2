// New temporary folders of the Sketch tool runs, and their removal.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zub::file::sketch::internal {

// A new folder (mode 0700) in `dir` named `prefix` and a random suffix.
base::Result<std::filesystem::path> MkdirTemp(const std::filesystem::path& dir, std::string_view prefix);

// Removes a path with everything in it when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace zub::file::sketch::internal
