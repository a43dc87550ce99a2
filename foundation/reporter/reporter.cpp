/*
 * Turns a Report into an event and delivers it through a client of its own, separate from the
 * process-wide one. NewSentryReporter maps the app id to an endpoint, parses that as a DSN and
 * gives the client to a SentryReporter. Send then builds the event from the report's optional
 * parts, applies the shared scope, captures the event and waits for it to go out.
 */
#include "foundation/reporter/reporter.h"

#include <chrono>
#include <cstdlib>

#include "foundation/ravenclient/client.h"
#include "foundation/ravenclient/ravenclient.h"

#ifndef VARNEL_SKETCH_PLUGIN_DSN
#define VARNEL_SKETCH_PLUGIN_DSN ""
#endif

namespace foundation::reporter {

namespace {

std::string LevelOf(const std::string& level) {
  if (level == "info") return "info";
  if (level == "warn") return "warning";
  return "error";
}

class SentryReporter : public Reporter {
 public:
  explicit SentryReporter(ravenclient::Dsn dsn) : client_(std::move(dsn)) {}

  // The sections start as empty maps and are replaced when the report has the matching part, so an
  // event carries them in either case.
  base::Result<std::string> Send(const Report& report) override {
    ravenclient::Event event{{"message", report.Message}, {"level", LevelOf(report.Level)},
                             {"contexts", base::json::Map()}, {"tags", base::json::Map()},
                             {"modules", base::json::Map()}, {"extra", base::json::Map()}};
    if (report.UserData) {
      base::json::Map user;
      // Copies these four keys and ignores others in UserData; a key that is missing is sent as an
      // empty string.
      for (const char* key : {"id", "username", "email", "ip_address"}) {
        auto it = report.UserData->find(key);
        user.Set(key, it == report.UserData->end() ? std::string() : it->second);
      }
      event.Set("user", user);
    }
    if (report.ExtraData) {
      // Erasing eventId below must not alter the caller's report, hence the clone.
      base::json::Map extra = report.ExtraData->Clone();
      if (const auto* id = extra.Find("eventId"); id && id->IsText()) {
        event.Set("event_id", id->AsText());
        extra.Erase("eventId");
      }
      event.Set("extra", extra);
    }
    if (report.ContextData) {
      auto context = *report.ContextData;
      // "env" wins over "environment", and "release" over "version". Of these four, "release"
      // alone is erased when used; the rest also go out as contexts.
      if (auto it = context.find("env"); it != context.end()) {
        event.Set("environment", it->second);
      } else if (auto it2 = context.find("environment"); it2 != context.end()) {
        event.Set("environment", it2->second);
      }
      if (auto it = context.find("release"); it != context.end()) {
        event.Set("release", it->second);
        context.erase(it);
      } else if (auto it2 = context.find("version"); it2 != context.end()) {
        event.Set("release", it2->second);
      }
      if (auto it = context.find("fingerprint"); it != context.end()) {
        base::json::List parts;
        size_t pos = 0;
        // Splits at each comma and keeps empty parts. For "a,b,,c", pos goes 0, 2, 4, 5 and the
        // parts are "a", "b", "", "c"; without a comma the whole string is the one part.
        for (;;) {
          size_t comma = it->second.find(',', pos);
          parts.Append(it->second.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
          if (comma == std::string::npos) break;
          pos = comma + 1;
        }
        event.Set("fingerprint", parts);
        context.erase(it);
      }
      base::json::Map contexts;
      // Each value is wrapped in an object under its own key, so build=77 becomes {"build":
      // {"build": "77"}}.
      for (const auto& [key, value] : context) contexts.Set(key, base::json::Map{{key, value}});
      event.Set("contexts", contexts);
    }
    ravenclient::ApplyScope(event);
    std::string id = client_.Capture(std::move(event));
    if (!client_.Flush(std::chrono::seconds(5))) return std::unexpected(ErrSendFailed);
    return id;
  }

 private:
  ravenclient::Client client_;
};

}  // namespace

std::optional<std::string> Endpoint(std::string_view app_id) {
  if (app_id != "varnel-sketch-plugin") return std::nullopt;
  // A variable that is set but empty still overrides the build's setting.
  if (const char* v = std::getenv("VARNEL_SKETCH_PLUGIN_DSN")) return std::string(v);
  return std::string(VARNEL_SKETCH_PLUGIN_DSN);
}

base::Result<std::unique_ptr<Reporter>> NewSentryReporter(std::string_view app_id) {
  auto endpoint = Endpoint(app_id);
  if (!endpoint) return std::unexpected(ErrUnknownApp);
  ASSIGN_OR_RETURN(auto dsn, ravenclient::ParseDsn(*endpoint));
  return std::unique_ptr<Reporter>(std::make_unique<SentryReporter>(std::move(dsn)));
}

}  // namespace foundation::reporter
