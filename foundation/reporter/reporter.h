// Sends one crash report on behalf of another component (the Sketch plug-in)
// to that component's own project at the crash-report service.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/value.h"

namespace foundation::reporter {

inline const base::Error ErrUnknownApp = base::Error::New("unknown app");
inline const base::Error ErrSendFailed = base::Error::New("failed to send report");

struct Report {
  std::string Message = {};
  std::string Level = {};
  std::optional<std::map<std::string, std::string>> UserData = {};
  std::optional<std::map<std::string, std::string>> ContextData = {};
  std::optional<base::json::Map> ExtraData = {};
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // The event id, or ErrSendFailed when the service did not take the event
  // within 5 seconds.
  virtual base::Result<std::string> Send(const Report& report) = 0;
};

// The endpoint of an app id: a setting of the build (VARNEL_SKETCH_PLUGIN_DSN),
// which the environment variable of the same name overrides.
std::optional<std::string> Endpoint(std::string_view app_id);

// A reporter for one of the apps the endpoint table knows ("varnel-sketch-plugin").
base::Result<std::unique_ptr<Reporter>> NewSentryReporter(std::string_view app_id);

}  // namespace foundation::reporter
