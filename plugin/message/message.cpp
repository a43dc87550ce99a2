#include "plugin/message/message.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/uuid.h"

namespace plugin::message {
namespace {

std::optional<std::string> WorkingFolder() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return dir.string();
}

// Taken once, when the program starts, so that a later change of folder does
// not move the path.
const std::optional<std::string> kStartDir = WorkingFolder();

std::string Executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace

std::string TypeWithoutPrefix(std::string_view type) {
  if (type.starts_with(kFinishedPrefix)) type.remove_prefix(kFinishedPrefix.size());
  if (type.starts_with(kProgressPrefix)) type.remove_prefix(kProgressPrefix.size());
  return std::string(type);
}

bool HasFinishedPrefix(std::string_view type) { return type.starts_with(kFinishedPrefix); }
bool HasProgressPrefix(std::string_view type) { return type.starts_with(kProgressPrefix); }

bool IsResponseType(std::string_view type) {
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
  if (executable.empty()) return "";
  std::string path(executable);
  if (path.front() != '/') {
    if (!start_dir) return "";
    if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
    path = *start_dir + "/" + path;
  }
  std::filesystem::path cli = (std::filesystem::path(path).parent_path() / "varnel-cli").lexically_normal();
  return cli.string();
}

std::string getCLIPath() { return CLIPathFor(Executable(), kStartDir); }

}  // namespace plugin::message
