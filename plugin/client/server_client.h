// The inbound client: the plug-in instances of one host application that
// connected to the background service, each registered under a key (a file
// key), behind one Client.
//
// Every registered connection gets a client of its own; a send goes to the
// one registered under the message's client identifier, or to all of them.
// A registration whose key names a file's working copy watches that file's
// editing folder until its connection ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "plugin/client/client.h"

namespace plugin::client::transport { class ServerTransport; }

namespace plugin::client {

inline const base::Error ErrNoNotifier =
    base::Error::New("could not create a new server-client. notifier doesn't exist");
inline const base::Error ErrAggregateResponses =
    base::Error::New("aggregate responses are not yet supported for send all");
inline const base::Error ErrNoRegisteredClients = base::Error::New("no registered clients to send message to");
inline const base::Error ErrServerClientClosed = base::Error::New("the server-client is closed");

// The SHA of a file key that names the file's working copy.
inline constexpr std::string_view kWorkingCopySHA = "WorkingCopySHA";

class ServerClient : public Client {
 public:
  // Unless the transport refuses to admit its peer (then nothing else is
  // done), closes a client registered under `id` before, connects a new one
  // over `transport` (30 s at most) and stores it under `id`.
  [[nodiscard]] virtual base::Error RegisterClient(const std::string& id,
                                                   std::unique_ptr<transport::ServerTransport> transport) = 0;
  // A copy of the registrations.
  virtual std::map<std::string, std::shared_ptr<Client>> RegisteredClients() const = 0;
};

// Makes the client of one registered connection.
using ClientFactory = std::function<std::shared_ptr<Client>(
    std::unique_ptr<transport::Transport>, std::shared_ptr<foundation::native::AppManager>, std::string bundle_id,
    std::shared_ptr<Notifier>)>;

// Fails with ErrNoNotifier without a notifier: the registered plug-ins'
// requests need a handler. `new_client` defaults to NewClientWithNotifier.
base::Result<std::shared_ptr<ServerClient>> NewServerClient(std::shared_ptr<foundation::native::AppManager> apps,
                                                            std::string bundle_id, std::shared_ptr<Notifier> notifier,
                                                            ClientFactory new_client = {});

}  // namespace plugin::client
