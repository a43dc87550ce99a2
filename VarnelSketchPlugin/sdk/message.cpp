/*
 * Turns JSON objects into typed messages and messages back into JSON. Received text goes through
 * FromJSONData to NewMessageOfType, which picks a class by the "_type" member and gives the new
 * message a copy of the whole object. The fields stay in that map and are looked up on each call,
 * so a missing member or one of the wrong kind shows up in the accessor's result and not as a read
 * failure. The type is kept apart from the map and put back on serializing, while the identifier
 * lives in the map and is carried over into replies.
 */
#include "VarnelSketchPlugin/sdk/message.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/sdk/identifier.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"

namespace sketchplugin::sdk {
namespace {

constexpr std::string_view kTypeKey = "_type";
constexpr std::string_view kIdentifierKey = "_identifier";

// A missing member, a null and a value of another kind all give none. The text is returned as a
// copy, so the map may be a temporary, as it is in the ConfigMessage accessors.
std::optional<std::string> TextOf(const base::json::Map& map, std::string_view key) {
  const auto* value = map.Find(key);
  if (!value || !value->IsText()) return std::nullopt;
  return value->AsText();
}

// Only a JSON true counts: the number 1 and the text "true" give false, and a missing member
// cannot be told from false.
bool BoolOf(const base::json::Map& map, std::string_view key) {
  const auto* value = map.Find(key);
  return value && value->IsBool() && value->AsBool();
}

base::json::Value TextList(const std::vector<std::string>& items) {
  base::json::List list;
  for (const auto& item : items) list.Append(item);
  return list;
}

// Writes none as an explicit null, so the key is present either way. The accessors read that null
// as none again, which keeps "no list given" apart from an empty list. Works for a text or a list
// of texts.
template <class T>
base::json::Value OrNull(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return TextList(*value);
  }
}

using Factory = std::function<std::shared_ptr<SketchMessage>()>;

// The empty type and map are placeholders that NewMessageOfType overwrites at once. Each class in
// the table therefore needs a constructor taking a type and a map.
template <class T>
Factory Make() {
  return [] { return std::make_shared<T>(std::string(), base::json::Map()); };
}

// Built on first use and shared from then on. A type without an entry here still arrives, but as a
// plain SketchMessage without its own accessors.
const std::map<std::string, Factory, std::less<>>& Factories() {
  static const std::map<std::string, Factory, std::less<>> factories{
      {"configure-varnel-plugin", Make<ConfigMessage>()},
      {"close-files", Make<CloseSketchFilesMessage>()},
      {"safe-terminate", Make<SafeTerminateMessage>()},
      {"upgrade-files-at-paths", Make<UpgradeFilesAtPathsMessage>()},
      {"notify-commit", Make<NotifyCommitMessage>()},
      {"list-open-files", Make<ListOpenFilesMessage>()},
      {"save-open-files", Make<SaveOpenFilesMessage>()},
      {"generate-previews", Make<GeneratePreviewsMessage>()},
      {"open-file-path", Make<OpenFilePathMessage>()},
      {"assemble-legacy-varnel-file", Make<AssembleLegacyVarnelFileMessage>()},
  };
  return factories;
}

}  // namespace

// An unknown type is no error: the message becomes a plain SketchMessage that keeps its type text,
// and with no "_type" that text is empty. Replacing the map also discards the identifier that the
// constructor made, so a received message has exactly the identifier it was sent with, or an empty
// one if it had none.
base::Result<std::shared_ptr<SketchMessage>> NewMessageOfType(const base::json::Map& object) {
  auto type = TextOf(object, kTypeKey).value_or("");
  const auto& factories = Factories();
  auto it = factories.find(type);
  auto message =
      it != factories.end() ? it->second() : std::make_shared<SketchMessage>(std::string(), base::json::Map());
  // Moved only now, because the lookup above still needed the text.
  message->type_ = std::move(type);
  message->info_ = object.Clone();
  return message;
}

SketchMessage::SketchMessage() : SketchMessage("unknown", base::json::Map()) {}

// For messages that start here. The fresh identifier is set after the map is copied and so
// replaces any "_identifier" the caller's map contained.
SketchMessage::SketchMessage(std::string type, const base::json::Map& info)
    : type_(std::move(type)), info_(info.Clone()) {
  info_.Set(kIdentifierKey, NewUpperCaseUUID());
}

// Text that is not JSON and JSON that is not an object both fail with ErrReadMessage as the cause.
// Any object is accepted, even "{}", which gives a plain message with an empty type.
base::Result<std::shared_ptr<SketchMessage>> SketchMessage::FromJSONData(std::string_view data) {
  auto value = base::json::Decode(data, {.keep_integers = true});
  // The decoder's text, with ErrReadMessage as the cause that callers test for.
  if (!value) return std::unexpected(base::Error::WithCause(value.error().Message(), ErrReadMessage));
  if (!value->IsMap()) return std::unexpected(base::Error::WithCause("not a JSON object", ErrReadMessage));
  return NewMessageOfType(value->AsMap());
}

std::string SketchMessage::Identifier() const { return TextField(kIdentifierKey).value_or(""); }

void SketchMessage::ChangeIdentifier(std::string identifier) { info_.Set(kIdentifierKey, std::move(identifier)); }

// Answers to a message share its identifier, which is how the sender can match them. For
// "close-files" with identifier X, the finished reply has type "finished:close-files" and
// identifier X. The constructor has just set a new identifier, so the change must come after it;
// it also overrides an "_identifier" in the body.
std::shared_ptr<SketchMessage> SketchMessage::Reply(std::string_view prefix, const base::json::Map& body) const {
  auto reply = std::make_shared<SketchMessage>(std::string(prefix) + type_, body);
  reply->ChangeIdentifier(Identifier());
  return reply;
}

std::shared_ptr<SketchMessage> SketchMessage::FinishedMessage(const base::json::Map& body) const {
  return Reply("finished:", body);
}

std::shared_ptr<SketchMessage> SketchMessage::ProgressMessage(const base::json::Map& body) const {
  return Reply("progress:", body);
}

// Not const, because the type is stored in the map just before encoding; a "_type" left there from
// reading or from a reply body is overwritten. A failure is logged here and still returned to the
// caller.
base::Result<std::string> SketchMessage::SerializeToJSON() {
  info_.Set(kTypeKey, type_);
  auto json = base::json::Encode(info_);
  if (!json) logging::Logger()->error("error serializing message {}", json.error().Message());
  return json;
}

std::string SketchMessage::Description() const { return Identifier() + ": " + type_; }

// Tests the word without the colon, so a bare "finished" counts as well as the "finished:" types
// made by FinishedMessage.
bool SketchMessage::IsFinishedMessage() const { return type_.starts_with("finished"); }

bool SketchMessage::IsPing() const { return type_ == kPingType; }

// Reads the "_cliPath" at the top level of the message. The path inside a configuration is a
// different member, read by CliPathSetting.
std::string SketchMessage::CliPath() const { return TextField("_cliPath").value_or(""); }

std::optional<std::string> SketchMessage::Trace() const { return TextField("trace"); }

std::optional<std::string> SketchMessage::TextField(std::string_view key) const { return TextOf(info_, key); }

// Items that are not texts are skipped, so the result can be shorter than the list: ["a", 1, "b"]
// gives a and b. An empty list gives an empty vector, whereas a missing member or a null gives
// none.
std::optional<std::vector<std::string>> SketchMessage::TextListField(std::string_view key) const {
  const auto* value = info_.Find(key);
  if (!value || !value->IsList()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& item : value->AsList()) {
    if (item.IsText()) items.push_back(item.AsText());
  }
  return items;
}

bool SketchMessage::BoolField(std::string_view key) const { return BoolOf(info_, key); }

SafeTerminateMessage::SafeTerminateMessage() : SketchMessage("safe-terminate", base::json::Map()) {}

ListOpenFilesMessage::ListOpenFilesMessage() : SketchMessage("list-open-files", base::json::Map()) {}

OpenFilePathMessage::OpenFilePathMessage() : SketchMessage("open-file-path", base::json::Map()) {}

AssembleLegacyVarnelFileMessage::AssembleLegacyVarnelFileMessage()
    : SketchMessage("assemble-legacy-varnel-file", base::json::Map()) {}

// The settings are nested one level down under "config", where NewConfig looks for them; the two
// have to change together.
ConfigMessage::ConfigMessage(std::string_view env, std::string_view store_path, std::string_view cli_path,
                             bool libraries_enabled, bool cli_file_creation_enabled)
    : SketchMessage(
          "configure-varnel-plugin",
          base::json::Map{{"config", base::json::Map{{"env", env},
                                                     {"storePath", store_path},
                                                     {"cliPath", cli_path},
                                                     {"librariesEnabled", libraries_enabled},
                                                     {"cliFileCreationEnabled", cli_file_creation_enabled}}}}) {}

// Gives an empty map when "config" is missing or not an object, so the accessors below then report
// none or false without checking for themselves.
base::json::Map ConfigMessage::NewConfig() const {
  const auto* config = Info().Find("config");
  return config && config->IsMap() ? config->AsMap() : base::json::Map();
}

std::optional<std::string> ConfigMessage::Env() const { return TextOf(NewConfig(), "env"); }
std::optional<std::string> ConfigMessage::StorePath() const { return TextOf(NewConfig(), "storePath"); }
std::optional<std::string> ConfigMessage::CliPathSetting() const { return TextOf(NewConfig(), "cliPath"); }
bool ConfigMessage::LibrariesEnabled() const { return BoolOf(NewConfig(), "librariesEnabled"); }
bool ConfigMessage::CliFileCreationEnabled() const { return BoolOf(NewConfig(), "cliFileCreationEnabled"); }

// With no file ids the member is written as null, and FileIds gives none for it again; an empty
// vector stays an empty list.
CloseSketchFilesMessage::CloseSketchFilesMessage(std::string_view project_id, std::string_view branch_id,
                                                 bool save_files, bool close_read_only,
                                                 const std::optional<std::vector<std::string>>& file_ids)
    : SketchMessage("close-files", base::json::Map{{"branchId", branch_id},
                                                   {"projectId", project_id},
                                                   {"saveFiles", save_files},
                                                   {"closeReadOnly", close_read_only},
                                                   {"fileIds", OrNull(file_ids)}}) {}

std::optional<std::string> CloseSketchFilesMessage::ProjectId() const { return TextField("projectId"); }
std::optional<std::string> CloseSketchFilesMessage::BranchId() const { return TextField("branchId"); }
bool CloseSketchFilesMessage::SaveFiles() const { return BoolField("saveFiles"); }
bool CloseSketchFilesMessage::CloseReadOnly() const { return BoolField("closeReadOnly"); }
std::optional<std::vector<std::string>> CloseSketchFilesMessage::FileIds() const { return TextListField("fileIds"); }

std::optional<std::vector<std::string>> UpgradeFilesAtPathsMessage::FilePaths() const {
  return TextListField("filePaths");
}
bool UpgradeFilesAtPathsMessage::ResetColorProfile() const { return BoolField("resetColorProfile"); }

// The list is required here and is written even when empty. FileIds can still give none, for a
// received message that lacks the member.
NotifyCommitMessage::NotifyCommitMessage(std::string_view project_id, std::string_view branch_id,
                                         std::string_view status, const std::vector<std::string>& file_ids)
    : SketchMessage("notify-commit", base::json::Map{{"projectId", project_id},
                                                     {"branchId", branch_id},
                                                     {"status", status},
                                                     {"fileIds", TextList(file_ids)}}) {}

std::optional<std::string> NotifyCommitMessage::ProjectId() const { return TextField("projectId"); }
std::optional<std::string> NotifyCommitMessage::BranchId() const { return TextField("branchId"); }
std::optional<std::string> NotifyCommitMessage::Status() const { return TextField("status"); }
std::optional<std::vector<std::string>> NotifyCommitMessage::FileIds() const { return TextListField("fileIds"); }

// All three values are optional and become null when not given, so the written object has the same
// members in every case.
SaveOpenFilesMessage::SaveOpenFilesMessage(const std::optional<std::string>& project_id,
                                           const std::optional<std::string>& branch_id,
                                           const std::optional<std::vector<std::string>>& file_ids)
    : SketchMessage("save-open-files", base::json::Map{{"projectId", OrNull(project_id)},
                                                       {"branchId", OrNull(branch_id)},
                                                       {"fileIds", OrNull(file_ids)}}) {}

std::optional<std::string> SaveOpenFilesMessage::ProjectId() const { return TextField("projectId"); }
std::optional<std::string> SaveOpenFilesMessage::BranchId() const { return TextField("branchId"); }
std::optional<std::vector<std::string>> SaveOpenFilesMessage::FileIds() const { return TextListField("fileIds"); }

std::optional<std::string> GeneratePreviewsMessage::FilePath() const { return TextField("filePath"); }
std::optional<std::string> GeneratePreviewsMessage::OutputPathFormat() const { return TextField("outputPathFormat"); }

// Ids come from the message itself or else from the JSON file named by "objectIdsPath". The file
// is read once and its ids are kept for later calls, so changes to it after that are not seen.
// Failures are not kept, and the next call tries again.
base::Result<std::vector<std::string>> GeneratePreviewsMessage::ObjectIds() const {
  // The mere presence of "objectIds" decides: if it is null or not a list, the result is an empty
  // list and the file is not consulted.
  if (Info().Contains("objectIds")) return TextListField("objectIds").value_or(std::vector<std::string>());
  // Held through the reading of the file, so callers arriving at the same time wait for the first
  // one and then take its ids.
  std::lock_guard lock(ids_mu_);
  if (ids_) return *ids_;
  // Adds context to the message but keeps the original error as the cause, so callers can still
  // test for it.
  auto fail = [](const base::Error& err) {
    return std::unexpected(base::Error::WithCause("Exception reading object ids, " + err.Message(), err));
  };
  auto data = base::ReadFile(TextField("objectIdsPath").value_or(""));
  if (!data) return fail(data.error());
  auto value = base::json::Decode(*data);
  if (!value || !value->IsList()) {
    // Two failures meet here: text that does not decode has an error of its own, while valid JSON
    // such as {} needs one made for it.
    base::Error err = value ? base::Error::New("not a list of object ids") : value.error();
    logging::Logger()->error("error reading json file, {}", err.Message());
    return fail(err);
  }
  std::vector<std::string> ids;
  for (const auto& item : value->AsList()) {
    if (item.IsText()) ids.push_back(item.AsText());
  }
  ids_ = ids;
  return ids;
}

// A number in "objectIdsCount" is taken as it is, without comparing it with the ids, which saves
// reading the file. A fraction is cut off, so 2.9 gives 2. Otherwise the ids are loaded and
// counted, and a failure to load them is passed on.
base::Result<int64_t> GeneratePreviewsMessage::ObjectIdsCount() const {
  if (const auto* count = Info().Find("objectIdsCount"); count && count->IsNumber()) {
    return count->IsInt() ? count->AsInt() : static_cast<int64_t>(count->AsDouble());
  }
  auto ids = ObjectIds();
  if (!ids) return std::unexpected(ids.error());
  return static_cast<int64_t>(ids->size());
}

// An explicit null means a scale of 1, but a missing member gives none, as does a value that is
// not a number. Callers can thus tell "default scale" from "no scale stated".
std::optional<double> GeneratePreviewsMessage::Scale() const {
  const auto* scale = Info().Find("scale");
  if (!scale) return std::nullopt;
  if (scale->IsNull()) return 1.0;
  if (!scale->IsNumber()) return std::nullopt;
  return scale->AsNumber();
}

std::optional<std::string> OpenFilePathMessage::FilePath() const { return TextField("filePath"); }
std::optional<std::string> OpenFilePathMessage::FocusedObjectId() const { return TextField("focusedObjectId"); }

// Both paths are none when missing or not texts, so callers have to check them before use.
std::optional<std::string> AssembleLegacyVarnelFileMessage::FileTreePath() const { return TextField("fileTreePath"); }
std::optional<std::string> AssembleLegacyVarnelFileMessage::OutputPath() const { return TextField("outputPath"); }

}  // namespace sketchplugin::sdk
