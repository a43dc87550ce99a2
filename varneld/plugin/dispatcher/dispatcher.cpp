/*
 * Routes a plug-in's request to the handler registered for its type and turns whatever the handler
 * throws into an ordinary error. NewDispatcher ties a notifier to the dispatcher, so a request
 * enters through the notifier's callback, reaches DispatchRequest, and runs there with a store
 * fetched for that request. ShareLink stands apart and only builds link text.
 */
#include "varneld/plugin/dispatcher/dispatcher.h"

#include <fmt/format.h>

#include "base/json/record.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "zub/store.h"

namespace varneld::plugin::dispatcher {
namespace {

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte
// "%XX", as an HTML form writes its values.
std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes above 127 shift to a valid index: 0xC3 gives 12 and 3, written "%C3".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string ShareLink(std::string_view kind, const std::map<std::string, std::string>& params) {
  std::string query;
  // The map iterates in key order, which makes the link the same for equal parameters.
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += FormEscape(key) + "=" + FormEscape(value);
  }
  // The kind is escaped too, so that it cannot add keys of its own.
  return fmt::format("varnel://app/share?kind={}&{}", FormEscape(kind), query);
}

// The dispatcher takes its own copy of the handler table, so SetHandlers on one leaves the others
// alone.
Dispatcher::Dispatcher(StoreSource stores, std::string version)
    : Version(std::move(version)), stores_(std::move(stores)), handlers_(Handlers()) {}

Dispatcher::Dispatcher(std::shared_ptr<zub::Store> store, std::string version)
    : Dispatcher([store = std::move(store)] { return store; }, std::move(version)) {}

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<zub::Store> store, std::string version) {
  return NewDispatcher([store = std::move(store)] { return store; }, std::move(version));
}

std::shared_ptr<Dispatcher> NewDispatcher(StoreSource stores, std::string version) {
  auto dispatcher = std::make_shared<Dispatcher>(std::move(stores), std::move(version));
  dispatcher->Notifier = std::make_shared<::plugin::client::Notifier>();
  // A ping's answer is made from the request alone.
  dispatcher->Notifier->AnswersAtOnce = {"server-ping"};
  // The dispatcher owns the notifier, so a shared pointer captured here would form a cycle and
  // neither would be freed. Locking the weak one keeps the dispatcher alive until the request is
  // done.
  dispatcher->Notifier->OnIncomingRequest =
      [weak = std::weak_ptr<Dispatcher>(dispatcher)](std::string_view type, std::string_view raw,
                                                     ::plugin::client::OnProgress progress)
      -> base::Result<std::shared_ptr<::plugin::message::Outgoing>> {
    auto self = weak.lock();
    if (!self) return std::unexpected(::plugin::client::ErrCouldNotHandleRequest);
    return self->DispatchRequest(type, raw, progress);
  };
  return dispatcher;
}

base::Result<std::shared_ptr<::plugin::message::Outgoing>> Dispatcher::DispatchRequest(
    std::string_view type, std::string_view raw, const ::plugin::client::OnProgress& progress) const {
  auto it = handlers_.find(type);
  if (it == handlers_.end()) return std::unexpected(base::Errorf("type {} not supported", type));
  std::string what;
  try {
    // The store is fetched inside the try, so an exception from the source is handled like one
    // from the handler. An error that the handler returns passes through without being logged
    // here.
    return it->second(base::Context::Background(), stores_(), raw, progress);
  } catch (const std::exception& e) {  // base::Panic included
    what = e.what();
  } catch (...) {
    what = "panic of an unknown kind";
  }
  base::Error err = base::Error::New(what);
  std::string line = fmt::format("Plugin request failed with a system error. Error {} ### Request: {}", what, raw);
  // The stack goes to the log of a "DEV" version only; the caller gets the error in either case.
  if (Version == "DEV") line = fmt::format("{}\nStackTrace: {}", line, err.Stack());
  foundation::logger::Default()->Error(line);
  foundation::ravenclient::Report(err);
  return std::unexpected(err);
}

}  // namespace varneld::plugin::dispatcher
