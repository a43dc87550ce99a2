// One request or reply of the plug-in's socket: a JSON object with its type.
// Requests of the known types come as subclasses with named accessors for
// their fields; every key a request carries stays in Info() as it came.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::sdk {

// The cause of every failure to read bytes as one JSON object; the failure's
// own text is the decoder's.
inline const base::Error ErrReadMessage = base::Error::New("Unable to deserialize message JSON");

inline constexpr std::string_view kPingType = "server-ping";

class SketchMessage {
 public:
  // Type "unknown", an empty body and a new identifier.
  SketchMessage();
  // A copy of `info` under `type`, with a new upper-case UUID as "_identifier".
  SketchMessage(std::string type, const base::json::Map& info);
  virtual ~SketchMessage() = default;

  // Parses one JSON object and makes the message of its "_type"; its own
  // "_identifier" replaces the fresh one. Fails with ErrReadMessage as cause.
  static base::Result<std::shared_ptr<SketchMessage>> FromJSONData(std::string_view data);

  const std::string& Type() const { return type_; }
  // The whole object, envelope keys included (shared, not copied).
  const base::json::Map& Info() const { return info_; }

  std::string Identifier() const;
  void ChangeIdentifier(std::string identifier);

  // The last and an intermediate reply: the type behind "finished:" or
  // "progress:", a copy of the body, and this message's identifier.
  std::shared_ptr<SketchMessage> FinishedMessage(const base::json::Map& body) const;
  std::shared_ptr<SketchMessage> ProgressMessage(const base::json::Map& body) const;

  // Stores the type under "_type", then writes the object as compact JSON.
  // Logs "error serializing message %@" and fails for a value JSON cannot hold.
  base::Result<std::string> SerializeToJSON();

  // "<identifier>: <type>", the form in which log lines name a message.
  std::string Description() const;
  bool IsFinishedMessage() const;
  bool IsPing() const;
  // "_cliPath", or empty.
  std::string CliPath() const;
  // "trace"; none when missing or null.
  std::optional<std::string> Trace() const;

 protected:
  // Field readers: null and a missing key read as none.
  std::optional<std::string> TextField(std::string_view key) const;
  std::optional<std::vector<std::string>> TextListField(std::string_view key) const;
  // False when missing or not a boolean.
  bool BoolField(std::string_view key) const;

 private:
  friend base::Result<std::shared_ptr<SketchMessage>> NewMessageOfType(const base::json::Map& object);
  std::shared_ptr<SketchMessage> Reply(std::string_view prefix, const base::json::Map& body) const;

  std::string type_;
  base::json::Map info_;
};

class SafeTerminateMessage : public SketchMessage {
 public:
  using SketchMessage::SketchMessage;
  SafeTerminateMessage();
};

class ListOpenFilesMessage : public SketchMessage {
 public:
  using SketchMessage::SketchMessage;
  ListOpenFilesMessage();
};

class ConfigMessage : public SketchMessage {
 public:
  using SketchMessage::SketchMessage;
  ConfigMessage(std::string_view env, std::string_view store_path, std::string_view cli_path, bool libraries_enabled,
                bool cli_file_creation_enabled);
  // The object under "config"; an empty one when missing.
  base::json::Map NewConfig() const;
  std::optional<std::string> Env() const;
  std::optional<std::string> StorePath() const;
  std::optional<std::string> CliPathSetting() const;
  bool LibrariesEnabled() const;
  bool CliFileCreationEnabled() const;
};

class CloseSketchFilesMessage : public SketchMessage {
 public:
  using SketchMessage::SketchMessage;
  // No list gives "fileIds" null.
  CloseSketchFilesMessage(std::string_view project_id, std::string_view branch_id, bool save_files,
                          bool close_read_only, const std::optional<std::vector<std::string>>& file_ids);
  std::optional<std::string> ProjectId() const;
  std::optional<std::string> BranchId() const;
  bool SaveFiles() const;
  bool CloseReadOnly() const;
  std::optional<std::vector<std::string>> FileIds() const;
};

class UpgradeFilesAtPathsMessage : public SketchMessage {
 public:
  using SketchMessage::SketchMessage;
  std::optional<std::vector<std::string>> FilePaths() const;
  bool ResetColorProfile() const;
};

class NotifyCommitMessage : public SketchMessage {
 public:
  using SketchMessage::SketchMessage;
  NotifyCommitMessage(std::string_view project_id, std::string_view branch_id, std::string_view status,
                      const std::vector<std::string>& file_ids);
  std::optional<std::string> ProjectId() const;
  std::optional<std::string> BranchId() const;
  std::optional<std::string> Status() const;
  std::optional<std::vector<std::string>> FileIds() const;
};

class SaveOpenFilesMessage : public SketchMessage {
 public:
  using SketchMessage::SketchMessage;
  // Each value that is none is written as null.
  SaveOpenFilesMessage(const std::optional<std::string>& project_id, const std::optional<std::string>& branch_id,
                       const std::optional<std::vector<std::string>>& file_ids);
  std::optional<std::string> ProjectId() const;
  std::optional<std::string> BranchId() const;
  std::optional<std::vector<std::string>> FileIds() const;
};

class GeneratePreviewsMessage : public SketchMessage {
 public:
  using SketchMessage::SketchMessage;
  std::optional<std::string> FilePath() const;
  std::optional<std::string> OutputPathFormat() const;
  // "objectIds", or the JSON array in the file under "objectIdsPath", read
  // once and kept. A file that cannot be read or parsed is an error
  // "Exception reading object ids, <reason>".
  base::Result<std::vector<std::string>> ObjectIds() const;
  // "objectIdsCount", else the number of ObjectIds().
  base::Result<int64_t> ObjectIdsCount() const;
  // "scale" as sent, 1 for null, none when missing.
  std::optional<double> Scale() const;

 private:
  mutable std::mutex ids_mu_;  // guards ids_
  mutable std::optional<std::vector<std::string>> ids_;
};

class OpenFilePathMessage : public SketchMessage {
 public:
  using SketchMessage::SketchMessage;
  OpenFilePathMessage();
  std::optional<std::string> FilePath() const;
  std::optional<std::string> FocusedObjectId() const;
};

class AssembleLegacyVarnelFileMessage : public SketchMessage {
 public:
  using SketchMessage::SketchMessage;
  AssembleLegacyVarnelFileMessage();
  std::optional<std::string> FileTreePath() const;
  std::optional<std::string> OutputPath() const;
};

}  // namespace sketchplugin::sdk
