/*
 * Registers the report command and sends one message, with optional user, context and extra data,
 * to the error tracker chosen by the application id. CLI11 fills a shared ReportFlags during
 * parsing, and ReportError reads it when the command runs. The JSON flags are decoded there, after
 * the reporter exists, so an unknown application id is answered before malformed JSON is noticed.
 */
#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "base/json/decode.h"
#include "desktop-api/apiutil/errors.h"
#include "foundation/reporter/reporter.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"

namespace cli::cmd {
namespace {

struct ReportFlags {
  std::string User;
  std::string Context;
  std::string Data;
  std::string Level;
};

struct ReportResponse {
  std::string reportId;
};
constexpr auto JSONFields(const ReportResponse*) {
  return base::json::Fields(base::json::Field{"reportId", &ReportResponse::reportId});
}

// A flag's JSON object; anything else is an unexpected failure with the
// reader's error.
base::json::Map ObjectFlag(const std::string& text) {
  auto value = base::json::Decode(text);
  if (!value) RaiseUnexpected(value.error());
  // Valid JSON is not enough: [1] decodes but is refused here. The return below relies on
  // RaiseUnexpected not coming back.
  if (!value->IsMap()) RaiseUnexpected(base::json::internal::WrongType(*value, "an object"));
  return value->AsMap();
}

// Values are not converted: {"id":"7"} passes, while {"id":7} raises an error that carries the key
// id.
std::map<std::string, std::string> TextObjectFlag(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& e : ObjectFlag(text)) {
    if (!e.value.IsText()) {
      RaiseUnexpected(base::json::internal::InField(base::json::internal::WrongType(e.value, "a text"), e.key));
    }
    out[e.key] = e.value.AsText();
  }
  return out;
}

BodyResult ReportError(const base::Context& ctx, const ReportFlags& flags, const std::string& app_id,
                       const std::string& message) {
  StartKillWatcher(ctx);
  auto reporter = foundation::reporter::NewSentryReporter(app_id);
  // An application id that names no reporter is the caller's mistake.
  if (!reporter && base::Is(reporter.error(), foundation::reporter::ErrUnknownApp)) {
    return {.Err = desktopapi::apiutil::NewValidationError(reporter.error(), "app-id")};
  }
  if (!reporter) RaiseUnexpected(reporter.error());
  foundation::reporter::Report report{.Message = message, .Level = flags.Level};
  // An empty flag counts as not given, so its text never reaches the decoder and the report's
  // field keeps its default.
  if (!flags.User.empty()) report.UserData = TextObjectFlag(flags.User);
  if (!flags.Context.empty()) report.ContextData = TextObjectFlag(flags.Context);
  if (!flags.Data.empty()) report.ExtraData = ObjectFlag(flags.Data);
  auto id = (*reporter)->Send(report);
  if (!id) RaiseUnexpected(id.error());
  return {.Response = cmdfmt::DataOnly(ReportResponse{*id})};
}

}  // namespace

void AddReportCommand(Command& root) {
  Command& report = root.AddCommand("report APP_ID MESSAGE", "Report to our error tracking tool",
                                    "Report provides a way to send fatal and non-fatal reports to our error tracking tool");
  // Static because CLI11 keeps references to these fields and the run function reads them after
  // this function has returned.
  static ReportFlags flags;
  CLI::App& app = report.App();
  app.add_option("-u,--user", flags.User, "user data for this report");
  app.add_option("-c,--context", flags.Context, "contextual data for this report");
  app.add_option("-d,--data", flags.Data, "additional data for this report");
  app.add_option("-l,--level", flags.Level, "what level severity this report is");
  // The run function indexes args[0] and args[1] unchecked, so it depends on this count.
  report.SetArgs(ExactArgs(2));
  report.SetRun(PrintRes(
      [](Command& cmd, const Args& args) { return ReportError(cmd.Context(), flags, args[0], args[1]); }));
}

}  // namespace cli::cmd
