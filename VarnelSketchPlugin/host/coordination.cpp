/*
 * Finds the presenters of a file by comparing normalised paths and wraps a write between giving
 * the file up and taking it back. CoordinateWriting works on a snapshot from PresentersOf, so mu_
 * is free while presenters are called and while the write runs.
 */
#include "VarnelSketchPlugin/host/coordination.h"

#include <condition_variable>

namespace sketchplugin::host {

std::filesystem::path NormalPath(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  // A path that cannot be resolved still gets a comparable form, worked out from its text alone:
  // /a/./b/../c becomes /a/c.
  return ec ? path.lexically_normal() : canonical;
}

void StandInCoordinator::AddFilePresenter(std::shared_ptr<hostapi::FilePresenter> presenter) {
  std::lock_guard lock(mu_);
  presenters_.push_back(std::move(presenter));
}

void StandInCoordinator::RemoveFilePresenter(const hostapi::FilePresenter& presenter) {
  std::lock_guard lock(mu_);
  std::erase_if(presenters_, [&](const auto& p) { return p.get() == &presenter; });
}

std::vector<std::shared_ptr<hostapi::FilePresenter>> StandInCoordinator::PresentersOf(
    const std::filesystem::path& url) {
  auto target = NormalPath(url);
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<hostapi::FilePresenter>> found;
  for (const auto& p : presenters_) {
    if (NormalPath(p->PresentedItemURL()) == target) found.push_back(p);
  }
  return found;
}

base::Error StandInCoordinator::CoordinateWriting(const std::filesystem::path& url,
                                                  const std::function<base::Error()>& write) {
  struct Relinquished {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::function<void()> reacquirer;
  };
  std::vector<std::shared_ptr<Relinquished>> waits;
  for (const auto& presenter : PresentersOf(url)) {
    auto state = std::make_shared<Relinquished>();
    // Everyone is asked before anyone is waited for, so presenters can let go side by side. The
    // callback holds its own reference to the state and may run on another thread.
    presenter->RelinquishPresentedItemToWriter([state](std::function<void()> reacquirer) {
      std::lock_guard lock(state->mu);
      state->reacquirer = std::move(reacquirer);
      state->done = true;
      state->cv.notify_all();
    });
    waits.push_back(state);
  }
  for (const auto& state : waits) {
    std::unique_lock lock(state->mu);
    // The predicate also covers a presenter that answered before this wait began, whose
    // notification would otherwise be missed.
    state->cv.wait(lock, [&] { return state->done; });
  }
  // The result is held back until the reacquirers have run, so presenters get the file back after
  // a failed write too.
  auto err = write();
  for (const auto& state : waits) {
    if (state->reacquirer) state->reacquirer();
  }
  return err;
}

}  // namespace sketchplugin::host
