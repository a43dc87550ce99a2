// Push requests: the reference commands, the client's capabilities, an
// optional shallow commit and the pack with the new objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/protocol/packp/capability/capability.h"
#include "gitengine/plumbing/protocol/packp/sideband/demux.h"
#include "gitengine/plumbing/reference.h"

namespace gitengine::plumbing::protocol::packp {

inline const base::Error ErrEmptyCommands = base::Error::New("commands cannot be empty");
inline const base::Error ErrMalformedCommand = base::Error::New("malformed command");

enum class Action { kCreate, kUpdate, kDelete, kInvalid };
// "create", "update", "delete" or "invalid".
std::string_view String(Action a);

struct Command {
  ReferenceName Name;
  Hash Old;  // zero: no object
  Hash New;

  Action GetAction() const;
  [[nodiscard]] base::Error Validate() const;
  bool operator==(const Command&) const = default;
};

struct ReferenceUpdateRequest {
  capability::List Capabilities;
  std::vector<Command> Commands;
  std::optional<Hash> Shallow;
  // The pack sent after the commands, or none.
  std::shared_ptr<base::ReadCloser> Packfile;
  // Where the transports send the server's progress messages, or none. Not owned.
  sideband::Progress* Progress = nullptr;

  [[nodiscard]] base::Error Validate() const;
  // Writes the commands, then the whole pack, which is closed after it.
  [[nodiscard]] base::Error Encode(base::Writer* w);
  // Serving side: reads the commands; the pack after them stays unread in
  // `r`, which becomes Packfile.
  [[nodiscard]] base::Error Decode(std::shared_ptr<base::Reader> r);
};

// A request with "agent" and "report-status" when the server offers them.
ReferenceUpdateRequest NewReferenceUpdateRequestFromCapabilities(const capability::List& adv);

struct CommandStatus {
  plumbing::ReferenceName ReferenceName;
  std::string Status;  // "ok", or the server's reason

  // "command error on <name>: <status>" unless the status is "ok".
  [[nodiscard]] base::Error Error() const;
  bool operator==(const CommandStatus&) const = default;
};

struct ReportStatus {
  std::string UnpackStatus;
  std::vector<CommandStatus> CommandStatuses;

  // The unpack failure, else the first refused command, else none.
  [[nodiscard]] base::Error Error() const;
  [[nodiscard]] base::Error Decode(base::Reader* r);
  [[nodiscard]] base::Error Encode(base::Writer* w) const;
};

}  // namespace gitengine::plumbing::protocol::packp
