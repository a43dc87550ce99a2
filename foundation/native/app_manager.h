// Finding, launching, activating, hiding and quitting applications by their
// bundle identifier, and the basic facts of an installed one.
//
// No operation fails with an error: every failure folds into the bool result
// (or an empty map for Info). Callers turn a false IsInstalled into
// desktop::NewAppNotInstalledError. Waits poll every 100 ms and block for at
// most the time-out plus one poll.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace foundation::native {

class AppManager {
 public:
  virtual ~AppManager() = default;
  virtual void Hide(std::string_view bundle_id) = 0;
  // Up to "buildNumber", "version", "name", "id" and "path" (present whenever
  // any other key is); empty when the application is not installed.
  virtual std::map<std::string, std::string> Info(std::string_view bundle_id) = 0;
  virtual bool IsInstalled(std::string_view bundle_id) = 0;
  // True whenever an instance is listed, even one that has not finished
  // launching within the time-out (which it waits for).
  virtual bool IsRunning(std::string_view bundle_id, std::chrono::seconds timeout) = 0;
  // Asks for a launch without waiting; false when the request fails.
  virtual bool Open(std::string_view bundle_id, bool activate) = 0;
  // Launches and waits until the instance has finished launching.
  virtual bool OpenAndWait(std::string_view bundle_id, bool activate, std::chrono::seconds timeout) = 0;
  // Asks the running instance to quit; false when none runs or it refused.
  virtual bool Quit(std::string_view bundle_id) = 0;
  // Asks to quit and waits until no instance runs; true when none ran.
  virtual bool QuitAndWait(std::string_view bundle_id, std::chrono::seconds timeout) = 0;
};

class DefaultAppManager final : public AppManager {
 public:
  void Hide(std::string_view bundle_id) override;
  std::map<std::string, std::string> Info(std::string_view bundle_id) override;
  bool IsInstalled(std::string_view bundle_id) override;
  bool IsRunning(std::string_view bundle_id, std::chrono::seconds timeout) override;
  bool Open(std::string_view bundle_id, bool activate) override;
  bool OpenAndWait(std::string_view bundle_id, bool activate, std::chrono::seconds timeout) override;
  bool Quit(std::string_view bundle_id) override;
  bool QuitAndWait(std::string_view bundle_id, std::chrono::seconds timeout) override;
};

}  // namespace foundation::native
