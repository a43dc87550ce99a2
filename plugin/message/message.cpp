/*
 * Supplies the shared behaviour of the message envelope. The prefix helpers classify type strings
 * for both envelope classes. NewBaseMsg stamps a request with its kind, a new identifier and the
 * CLI path, while the base-class defaults decode no reply and build none until a record overrides
 * them.
 */
#include "plugin/message/message.h"

#include <unistd.h>


#include "base/uuid.h"
#include "foundation/exe/executable.h"

namespace plugin::message {

std::string TypeWithoutPrefix(std::string_view type) {
  // The tests run one after the other, so "finished:progress:x" loses both prefixes, while
  // "progress:finished:x" loses just the first and gives "finished:x".
  if (type.starts_with(kFinishedPrefix)) type.remove_prefix(kFinishedPrefix.size());
  if (type.starts_with(kProgressPrefix)) type.remove_prefix(kProgressPrefix.size());
  return std::string(type);
}

bool HasFinishedPrefix(std::string_view type) { return type.starts_with(kFinishedPrefix); }
bool HasProgressPrefix(std::string_view type) { return type.starts_with(kProgressPrefix); }

bool IsResponseType(std::string_view type) {
  // Searches the whole string, so a type can count as a response while both prefix tests reject
  // it.
  return type.find(kFinishedPrefix) != std::string_view::npos || type.find(kProgressPrefix) != std::string_view::npos;
}

base::Result<std::shared_ptr<Incoming>> BaseMsg::ParseResponse(std::string_view) const {
  return std::shared_ptr<Incoming>();
}

void BaseMsg::ReportProgress(const std::shared_ptr<Incoming>& reply) {
  if (OnProgress) OnProgress(reply);
}

base::Result<std::string> BaseMsg::MarshalJSON() const { return base::json::EncodeRecord(*this); }

BaseMsg NewBaseMsg(std::string kind) {
  BaseMsg msg;
  msg.Typ = std::move(kind);
  msg.Identifier = base::NewUUID();
  msg.CLIPath = getCLIPath();
  return msg;
}

base::Error IncomingBaseMsg::Error() const {
  if (Err.empty()) return {};
  return base::Error::New(Err);
}

base::Result<std::shared_ptr<Outgoing>> IncomingBaseMsg::NewResponse() const {
  return std::unexpected(base::Errorf("response not supported for type {}", Typ));
}

std::string CLIPathFor(std::string_view executable, const std::optional<std::string>& start_dir) {
  // A path that cannot be resolved becomes "", which the JSON encoding then leaves out.
  return foundation::exe::PathBeside(executable, start_dir, "varnel-cli").value_or("");
}

std::string getCLIPath() { return CLIPathFor(foundation::exe::Executable(), foundation::exe::StartDir()); }

}  // namespace plugin::message
