// File coordination of the stand-in: a write to a presented file first asks
// each of the file's presenters to relinquish it, waits until each has, and
// hands every presenter its reacquirer once the write is over.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "VarnelSketchPlugin/hostapi/document.h"
#include "base/error.h"

namespace sketchplugin::host {

// The path with links and "." and ".." resolved as far as it exists, so that
// two names of one file compare equal.
std::filesystem::path NormalPath(const std::filesystem::path& path);

class StandInCoordinator : public hostapi::FileCoordinator {
 public:
  void AddFilePresenter(std::shared_ptr<hostapi::FilePresenter> presenter) override;
  void RemoveFilePresenter(const hostapi::FilePresenter& presenter) override;

  // Runs `write` for the file at `url` inside coordination and returns what
  // it returned.
  [[nodiscard]] base::Error CoordinateWriting(const std::filesystem::path& url,
                                              const std::function<base::Error()>& write);

 private:
  std::vector<std::shared_ptr<hostapi::FilePresenter>> PresentersOf(const std::filesystem::path& url);

  std::mutex mu_;  // guards presenters_
  std::vector<std::shared_ptr<hostapi::FilePresenter>> presenters_;
};

}  // namespace sketchplugin::host
