/*
 * Turns each call into an argument vector for varnel-cli and the program's JSON output into a
 * value or an error. Operations go through RunCommand, which adds CheckResponse to the bare Run;
 * error reports use Run alone. The host, the facts, the time limit and the source of the
 * configuration sit in one constant Shared object that copies of VarnelAPI hold together. The
 * configuration is asked for again at each use, so a later command can see a newer one. Reports
 * are queued with a copy of the VarnelAPI object, which keeps Shared alive until SendReport has
 * run.
 */
#include "VarnelSketchPlugin/api/varnel_api.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/timer.h"
#include "base/json/encode.h"
#include "base/uuid.h"

namespace sketchplugin::api {

namespace json = base::json;

// The host is held by reference: sharing this object does not prolong the host's life, so the host
// must outlive every copy of VarnelAPI, including the copies inside queued reports.
struct VarnelAPI::Shared {
  hostapi::Host& host;
  ConfigSource config;
  HostFacts facts;
  std::chrono::milliseconds time_limit;

  // Null when no source was given, and the source itself may return null; the users of this method
  // check for both by testing the pointer.
  std::shared_ptr<config::VarnelConfig> Config() const { return config ? config() : nullptr; }
  CommandEnvironment Environment() const {
    auto current = Config();
    return {.host = &host, .cli_path = current ? current->CliPath() : std::string(), .time_limit = time_limit};
  }
};

namespace {

// FileMetadata and ProjectLibraryMeta return it too, so an empty project id gives the same text in
// all four operations that use it.
inline const base::Error ErrEmptyProjectForBranchInfo =
    base::Error::New("project id cannot be empty when requesting a project's branch info");

// "data" when the output has an object there, else the whole output.
json::Value DataOrWhole(const std::optional<json::Value>& response) {
  // No output becomes a default JSON value, which the readers in responses.cpp then refuse for its
  // missing keys. A "data" that is not an object is passed over: {"data":[1]} comes back whole.
  if (!response) return json::Value();
  if (response->IsMap()) {
    if (const json::Value* data = response->AsMap().Find("data"); data && data->IsMap()) return *data;
  }
  return *response;
}

// Accepts a number as a flag, so 1 reads as true and 0 as false; a text such as "true" reads as
// false, like a missing key.
bool BooleanReading(const json::Value* value) {
  if (!value) return false;
  if (value->IsBool()) return value->AsBool();
  if (value->IsNumber()) return value->AsNumber() != 0;
  return false;
}

}  // namespace

VarnelAPI::VarnelAPI(hostapi::Host& host, ConfigSource config, HostFacts facts, std::chrono::milliseconds time_limit)
    : shared_(std::make_shared<const Shared>(Shared{host, std::move(config), std::move(facts), time_limit})) {}

// The result has three states: an error when the run failed, an empty optional when there was no
// output to decode, and otherwise the JSON. An output that holds an error "message" still counts
// as a success here.
base::Result<std::optional<json::Value>> VarnelAPI::Run(std::string command, std::vector<std::string> args) const {
  return VarnelCommand::CommandWithArgs(std::move(command), std::move(args)).Run(shared_->Environment());
}

// Any text under a top-level "message" turns the run into a failure:
// {"code":"not_found","message":"no such project"} becomes the error "no such project". No output
// passes the check, so callers must handle the empty optional themselves.
base::Result<std::optional<json::Value>> VarnelAPI::RunCommand(std::string command,
                                                               std::vector<std::string> args) const {
  auto result = Run(std::move(command), std::move(args));
  if (!result) return result;
  if (base::Error err = CheckResponse(*result)) return std::unexpected(err);
  return result;
}

// Looks at the top level only; a "message" inside "data" is not seen as an error.
OptionalText VarnelAPI::ErrorMessageFromResponse(const std::optional<json::Value>& response) {
  if (!response || !response->IsMap()) return std::nullopt;
  const json::Value* message = response->AsMap().Find("message");
  if (!message || !message->IsText()) return std::nullopt;
  return message->AsText();
}

base::Error VarnelAPI::CheckResponse(const std::optional<json::Value>& response) {
  if (auto message = ErrorMessageFromResponse(response)) return base::Error::New(*message);
  return {};
}

// False means either no changes or no answer. A failed run is reported, but a run without output,
// or with output that is not an object, gives false without a report.
bool VarnelAPI::FileHasChanges(std::string_view file_id, std::string_view project_id) const {
  auto result = RunCommand("projects", {"has-changes", std::string(project_id), "--fileID", std::string(file_id)});
  if (!result) {
    ReportException(result.error(), {}, "error", {"fileHasChanges"});
    return false;
  }
  if (!*result || !(*result)->IsMap()) return false;
  return BooleanReading((*result)->AsMap().Find("hasChanges"));
}

base::Error VarnelAPI::CreateEditingFile(const OptionalText& file_id, const OptionalText& project_id,
                                         const OptionalText& project_name, const OptionalText& branch_id,
                                         const OptionalText& sha) const {
  std::vector<std::string> args{"create-editing-file"};
  if (file_id) args.push_back(*file_id);
  // The pairs hold pointers to the optionals, so that an absent value and an empty one stay
  // distinct. With project_id "" and the other values absent this adds just "--project-id" and "".
  for (const auto& [flag, value] : {std::pair{"--project-id", &project_id}, std::pair{"--project-name", &project_name},
                                    std::pair{"--branch-id", &branch_id}, std::pair{"--sha", &sha}}) {
    if (*value) args.insert(args.end(), {flag, **value});
  }
  // Read once here so that both switches come from the same configuration; Run asks again for the
  // program path.
  auto current = shared_->Config();
  if (current && current->VarneldEnabled()) args.push_back("--varneld");
  if (current && current->MasterToMainEnabled()) args.push_back("--master-to-main");
  args.insert(args.end(), {"--bundle-id", shared_->facts.sketch_bundle_id});
  auto result = RunCommand("files", std::move(args));
  return result ? base::Error() : result.error();
}

base::Error VarnelAPI::CommitFile(std::string_view file_id, std::string_view project_id, std::string_view branch_id,
                                  bool advanced, std::string_view title, std::string_view description,
                                  bool perform_commit) const {
  std::vector<std::string> args{"notify-desktop",      "--file-id",  std::string(file_id), "--project-id",
                                std::string(project_id), "--branch-id", std::string(branch_id)};
  if (advanced) args.push_back("--advanced");
  // Unlike in CreateEditingFile, an empty text leaves out the flag together with its value.
  if (!title.empty()) args.insert(args.end(), {"--title", std::string(title)});
  if (!description.empty()) args.insert(args.end(), {"--description", std::string(description)});
  if (perform_commit) args.push_back("--perform-commit");
  auto result = RunCommand("commits", std::move(args));
  return result ? base::Error() : result.error();
}

// The read-only check comes first, so a file with both flags set logs only that line. Both early
// exits return an empty error, as a finished save does, and just the log tells them apart.
base::Error VarnelAPI::SaveToVarnelFile(const std::filesystem::path& path, const SaveMetadata& meta) const {
  auto timer = logging::Timer::StartTimer("RTOVarnelAPI: saveToVarnelFile repo checks");
  const std::string described =
      fmt::format("file {} of project {} on branch {} ({})", meta.fileId, meta.projectId, meta.branchId, meta.name);
  if (meta.isReadOnly) {
    logging::Logger()->error("Cannot save because file is read only. {}", described);
    return {};
  }
  if (meta.repoIsOutOfSync) {
    logging::Logger()->error("Cannot save because repo is out of sync with what opened the file. {}", described);
    return {};
  }
  // Stopped before the child starts, so that the time covers the checks and not the save.
  timer.StopTimer();
  auto result = RunCommand("files", {"save", path.string(), "--file-id", meta.fileId, "--project-id", meta.projectId,
                                     "--branch-id", meta.branchId, "--name", meta.name});
  return result ? base::Error() : result.error();
}

base::Result<ChangesetResponse> VarnelAPI::ProjectChangeset(std::string_view project_id) const {
  if (project_id.empty()) {
    return std::unexpected(base::Error::New("project ID cannot be empty when requesting a project's changeset"));
  }
  auto result = RunCommand("projects", {"changeset", std::string(project_id)});
  if (!result) return std::unexpected(result.error());
  // The "changeset" key must be at the top level, since this output does not go through
  // DataOrWhole. No output becomes a default value and fails in the reader.
  return ChangesetResponse::FromJSON(result->value_or(json::Value()));
}

// The return type needs its `api::` because inside the class the plain name BranchInfo means this
// method.
base::Result<api::BranchInfo> VarnelAPI::BranchInfo(std::string_view project_id, std::string_view branch_id) const {
  if (project_id.empty()) return std::unexpected(ErrEmptyProjectForBranchInfo);
  if (branch_id.empty()) {
    return std::unexpected(base::Error::New("branch id cannot be empty when requesting a project's branch info"));
  }
  auto result = RunCommand("branches", {"get", std::string(branch_id), "--project-id", std::string(project_id)});
  if (!result) return std::unexpected(result.error());
  return api::BranchInfo::FromJSON(DataOrWhole(*result));
}

base::Result<api::BranchInfo> VarnelAPI::CurrentBranchInfo(std::string_view project_id) const {
  if (project_id.empty()) return std::unexpected(ErrEmptyProjectForBranchInfo);
  auto result = RunCommand("branches", {"current", "--project-id", std::string(project_id)});
  if (!result) return std::unexpected(result.error());
  return api::BranchInfo::FromJSON(DataOrWhole(*result));
}

base::Result<json::Value> VarnelAPI::FileMetadata(std::string_view project_id, std::string_view branch_id,
                                                  std::string_view file_id, std::string_view project_name,
                                                  std::string_view sha) const {
  if (project_id.empty()) return std::unexpected(ErrEmptyProjectForBranchInfo);
  if (file_id.empty()) {
    return std::unexpected(base::Error::New("file id cannot be empty when requesting a file's metadata"));
  }
  std::vector<std::string> args{"metadata", std::string(file_id), "--project-id", std::string(project_id)};
  // Empty values add nothing, so the program gets no flag for them. With only a sha of "s" the
  // loop adds "--sha" and "s".
  for (const auto& [flag, value] : {std::pair{"--branch-id", branch_id}, std::pair{"--sha", sha},
                                    std::pair{"--project-name", project_name}}) {
    if (!value.empty()) args.insert(args.end(), {flag, std::string(value)});
  }
  auto current = shared_->Config();
  if (current && current->MasterToMainEnabled()) args.push_back("--master-to-main");
  auto result = RunCommand("files", std::move(args));
  if (!result) return std::unexpected(result.error());
  return DataOrWhole(*result);
}

base::Result<std::optional<json::Value>> VarnelAPI::ProjectLibraryMeta(std::string_view project_id,
                                                                       std::string_view branch_id,
                                                                       std::string_view sha) const {
  if (project_id.empty()) return std::unexpected(ErrEmptyProjectForBranchInfo);
  std::vector<std::string> args{"library-meta", std::string(project_id)};
  if (!branch_id.empty()) args.insert(args.end(), {"--branch-id", std::string(branch_id)});
  if (!sha.empty()) args.insert(args.end(), {"--sha", std::string(sha)});
  auto result = RunCommand("projects", std::move(args));
  if (!result) return std::unexpected(result.error());
  // A success holding nothing, which callers must tell apart from an error.
  if (!*result) return std::nullopt;
  return DataOrWhole(*result);
}

std::vector<std::string> VarnelAPI::InstalledPlugins() const {
  auto plugins = shared_->host.InstalledPlugins();
  if (!plugins) {
    logging::Logger()->error("Failed to lookup installed plugins: {}", plugins.error().Message());
    return {};
  }
  std::vector<std::string> out;
  for (const auto& p : *plugins) out.push_back(fmt::format("{} ({}@{})", p.name, p.identifier, p.version));
  return out;
}

OptionalText VarnelAPI::ReportException(const base::Error& exception, const json::Map& extra,
                                        const OptionalText& level, const std::vector<std::string>& fingerprint) const {
  if (!exception) return std::nullopt;
  // Works on a copy so that the caller's map does not gain a stack.
  json::Map data = extra.Clone();
  if (!data.Contains("stack")) data.Set("stack", exception.Stack());
  return ReportMessage(exception.Message(), data, level, fingerprint);
}

OptionalText VarnelAPI::ReportMessage(const OptionalText& message, const json::Map& extra, const OptionalText& level,
                                      const std::vector<std::string>& fingerprint) const {
  if (!message) return std::nullopt;
  // The identifier is made before the work is queued, so the caller gets the same one that the
  // report carries. A UUID has 36 characters, and 32 remain without its four hyphens.
  std::string event_id = base::NewUUID();
  std::erase(event_id, '-');
  // Everything is captured by value, because the caller's arguments and this object may be gone
  // when the queue gets to the work.
  auto work = [self = *this, message = *message, level = level.value_or("error"), fingerprint,
               data = extra.Clone(), event_id] {
    // A failure to report is only logged. Reporting it in turn would queue another report that
    // could fail the same way, without end.
    if (base::Error err = self.SendReport(message, level, fingerprint, data, event_id)) {
      logging::Logger()->error("Failed to report exception: {}", err.Message());
    }
  };
  shared_->host.Queues().GlobalQueue().Async(std::move(work));
  return event_id;
}

}  // namespace sketchplugin::api

namespace sketchplugin::api {

base::Error VarnelAPI::SendReport(const std::string& message, const std::string& level,
                                  const std::vector<std::string>& fingerprint, json::Map data,
                                  const std::string& event_id) const {
  const HostFacts& facts = shared_->facts;
  auto current = shared_->Config();
  const std::string plugin_version = std::to_string(facts.plugin_build_number);
  json::Map context{{"Sketch Version", facts.sketch_version},
                    {"Sketch Build Number", std::to_string(facts.sketch_build_number)},
                    {"Sketch Bundle ID", facts.sketch_bundle_id},
                    {"Varnel Plugin Version", plugin_version},
                    {"build", plugin_version},
                    {"release", plugin_version},
                    {"env", current ? current->Env() : std::string()}};
  // A fingerprint of "A" and "B" is sent as the single text "A,B", with "A" as the culprit.
  if (!fingerprint.empty()) {
    context.Set("fingerprint", fmt::format("{}", fmt::join(fingerprint, ",")));
    context.Set("culprit", fingerprint.front());
  }
  // Set in any case, replacing an "eventId" from the caller, while "plugins" and "features" from
  // the caller are kept.
  data.Set("eventId", event_id);
  if (!data.Contains("plugins")) {
    json::List plugins;
    for (auto& p : InstalledPlugins()) plugins.Append(std::move(p));
    data.Set("plugins", plugins);
  }
  if (!data.Contains("features") && current) {
    json::List features;
    for (auto& f : current->EnabledFeatures()) features.Append(std::move(f));
    // An empty feature list is left out, whereas "plugins" is sent even when empty, as after a
    // failed lookup.
    if (!features.Empty()) data.Set("features", features);
  }
  auto context_text = json::Encode(context);
  if (!context_text) return context_text.error();
  auto data_text = json::Encode(data);
  if (!data_text) return data_text.error();
  // The quotes around the message belong to the argument itself and reach the program with it.
  std::vector<std::string> args{"varnel-sketch-plugin", "\"" + message + "\"", "--context", *context_text,
                                "--data",               *data_text,           "--level",   level};
  // In these environments the report ends as a log line and no child runs. The tests cut the
  // identifier and the data out of this line, so its wording and order matter to them.
  if (current && (current->IsDevelopmentEnvironment() || current->IsTestEnvironment())) {
    logging::Logger()->error("DEBUG Reported error - ID: {}, {} report {}", event_id, current->CliPath(),
                             fmt::join(args, " "));
    return {};
  }
  // Run and not RunCommand, so a "message" in the program's answer does not make the report a
  // failure.
  auto result = Run("report", std::move(args));
  if (!result) return result.error();
  if (*result && (*result)->IsMap()) {
    if (const json::Value* id = (*result)->AsMap().Find("reportId"); id && id->IsText()) {
      logging::Logger()->error("Reported error - ID: {}, Message: {}", id->AsText(), message);
    }
  }
  return {};
}

}  // namespace sketchplugin::api
