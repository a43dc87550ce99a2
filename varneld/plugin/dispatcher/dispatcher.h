// The service's answer to requests that plug-ins start: the handler of the
// request's type runs against the service's store and gives the reply, or
// the failure that the plug-in messaging turns into an error reply.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugin/client/client.h"

namespace zub { class Store; }

namespace varneld::plugin::dispatcher {

// One request's handler: (context, store, raw request, progress) -> reply.
using Handler = std::function<base::Result<std::shared_ptr<::plugin::message::Outgoing>>(
    const base::Context&, const std::shared_ptr<zub::Store>&, std::string_view, const ::plugin::client::OnProgress&)>;

// The handlers by request type, filled once.
const std::map<std::string, Handler, std::less<>>& Handlers();

// The store of one request: the service's default store as it stands then,
// in a record of its own that no later request changes.
using StoreSource = std::function<std::shared_ptr<zub::Store>()>;

class Dispatcher {
 public:
  Dispatcher(StoreSource stores, std::string version);
  // With one store that nothing changes.
  Dispatcher(std::shared_ptr<zub::Store> store, std::string version);

  // `type` is the request's type without reply prefix. An unknown type fails
  // with "type <type> not supported"; a handler's panic comes back as its
  // failure, logged and reported.
  base::Result<std::shared_ptr<::plugin::message::Outgoing>> DispatchRequest(
      std::string_view type, std::string_view raw, const ::plugin::client::OnProgress& progress) const;

  // For tests: the table the dispatcher looks types up in.
  void SetHandlers(std::map<std::string, Handler, std::less<>> handlers) { handlers_ = std::move(handlers); }

  const std::string Version;
  // Set by NewDispatcher; its close channel is not set.
  std::shared_ptr<::plugin::client::Notifier> Notifier;

 private:
  const StoreSource stores_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// A dispatcher with the notifier whose request function is its
// DispatchRequest; once the dispatcher is gone the notifier refuses requests
// with plugin::client::ErrCouldNotHandleRequest.
std::shared_ptr<Dispatcher> NewDispatcher(StoreSource stores, std::string version);
std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<zub::Store> store, std::string version);

// "varnel://app/share?kind=<kind>&<params>": kind, keys and values
// form-escaped (a blank is "+"), keys in ascending order, pairs joined by
// "&"; without parameters the link ends in "&".
std::string ShareLink(std::string_view kind, const std::map<std::string, std::string>& params);

}  // namespace varneld::plugin::dispatcher
