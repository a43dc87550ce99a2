#include "gitengine/plumbing/transport/client/client.h"

#include <unordered_map>

#include "base/text.h"
#include "gitengine/plumbing/transport/file/file.h"
#include "gitengine/plumbing/transport/git/git.h"
#include "gitengine/plumbing/transport/http/http.h"
#include "gitengine/plumbing/transport/ssh/ssh.h"

namespace gitengine::plumbing::transport::client {
namespace {

std::unordered_map<std::string, std::shared_ptr<Transport>>& Protocols() {
  static auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::shared_ptr<Transport>>();
    auto web = http::NewClient(nullptr);
    (*t)["http"] = web;
    (*t)["https"] = web;
    (*t)["ssh"] = ssh::DefaultClient();
    (*t)["git"] = git::DefaultClient();
    (*t)["file"] = file::DefaultClient();
    return t;
  }();
  return *table;
}

}  // namespace

base::Result<std::shared_ptr<Transport>> NewClient(const Endpoint& ep) {
  auto& table = Protocols();
  auto it = table.find(ep.Protocol);
  if (it == table.end()) return std::unexpected(base::Errorf("unsupported scheme {}", base::Quote(ep.Protocol)));
  if (!it->second) {
    return std::unexpected(
        base::Errorf("malformed client for scheme {}, client is defined as nil", base::Quote(ep.Protocol)));
  }
  return it->second;
}

void InstallProtocol(const std::string& scheme, std::shared_ptr<Transport> transport) {
  Protocols()[scheme] = std::move(transport);
}

}  // namespace gitengine::plumbing::transport::client
