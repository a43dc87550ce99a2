// A plug-in client: one program's link to one design application's plug-in,
// named by the host application's bundle identifier.
//
// Before sending it makes sure the application and its plug-in run: it
// launches the application when allowed, starts the Sketch plug-in through
// Sketch's tool when the socket does not answer, and after ten failed
// attempts quits the application, re-enables the plug-in and opens it again.
// It matches replies to requests by identifier, hands progress replies to the
// request's handler, ends a request on its final reply, a time-out, the end
// of its context or a dead connection, and answers the plug-in's own requests
// through the program's notifier.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace foundation::native { class AppManager; }
namespace plugin::message {
class Incoming;
class Outgoing;
}  // namespace plugin::message
namespace plugin::client::transport { class Transport; }

namespace plugin::client {

inline const base::Error ErrWontOpenApp = base::Error::New("won't open app");
inline const base::Error ErrMessageTimedOut = base::Error::New("the message timed out");
inline const base::Error ErrCanceledByReader = base::Error::New("message canceled by the reader");
inline const base::Error ErrMessageAlreadyProcessing = base::Error::New("message already processing");
inline const base::Error ErrClientClosing = base::Error::New("cannot send a message after closing the connection");
inline const base::Error ErrCouldNotStartPlugin = base::Error::New("could not start the plugin");
inline const base::Error ErrCouldNotRestartPlugin = base::Error::New("could not restart the plugin");
inline const base::Error ErrCouldNotHandleRequest = base::Error::New("internal error - could not handle request");

// The per-send options.
struct MessageOptions {
  // The send fails when this passes without the message being written or a
  // progress reply arriving; zero or less: no such limit.
  std::chrono::milliseconds progressiveTimeout{0};
  // Never launch, restart or re-enable the application for this message;
  // where that would be needed the send ends with no reply and no error.
  bool isOptional = false;
  bool sendToAll = false;      // for inbound clients only
  bool firstResponse = false;  // for inbound clients only
  // End as soon as the message is written, with no reply.
  bool skipResponses = false;
};

using MessageOption = std::function<void(MessageOptions&)>;

MessageOption ProgressiveTimeout(std::chrono::milliseconds timeout);
void IsOptional(MessageOptions& options);
void SendToAll(MessageOptions& options);
void SkipResponses(MessageOptions& options);

// What a send gives: the final reply (none for skipped or optional sends)
// and the failure, which for a reply with an "error" is that text.
struct SendResult {
  std::shared_ptr<message::Incoming> reply;
  base::Error err;
};

// Sends this side's message for a plug-in's request (progress or final).
using OnProgress = std::function<void(std::shared_ptr<message::Outgoing>, base::Error)>;

// The program's handler of requests sent by plug-ins.
struct Notifier {
  // (request type without prefix, raw request, progress) -> the final reply.
  std::function<base::Result<std::shared_ptr<message::Outgoing>>(std::string_view, std::string_view, OnProgress)>
      OnIncomingRequest;
  // Where clients announce that they closed; never blocks a client.
  std::shared_ptr<base::Channel<std::string>> Close;
  // Request types whose handler answers at once and never blocks or waits:
  // the client's reader answers them itself instead of handing them on.
  std::set<std::string, std::less<>> AnswersAtOnce;

  // Queues the identifier when there is a queue with room; reports whether.
  bool OnClose(std::string id) const;
};

class Client {
 public:
  virtual ~Client() = default;
  [[nodiscard]] virtual base::Error Close() = 0;
  [[nodiscard]] virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual std::string ID() const = 0;
  virtual bool IsClosed() const = 0;
  // Safe from several tasks at once.
  virtual SendResult Send(const base::Context& ctx, std::shared_ptr<message::Outgoing> msg,
                          std::vector<MessageOption> options = {}) = 0;
  virtual void SetCLIPath(std::string path) = 0;
  virtual void SetID(std::string id) = 0;
};

// The waits and limits of the connection procedure; tests shorten them.
struct ClientSettings {
  std::chrono::milliseconds attemptInterval{1000};
  int attemptsBeforeRestart = 10;
  std::chrono::seconds appWait{10};          // running, quitting, reopening
  std::chrono::seconds toolStartTimeout{10};  // one run of Sketch's tool
  std::chrono::seconds replyTimeout{300};     // our replies to plug-in requests
};

// A client over `transport` (owned), not connected. The notifier may be null.
std::shared_ptr<Client> NewClientWithNotifier(std::unique_ptr<transport::Transport> transport,
                                              std::shared_ptr<foundation::native::AppManager> apps,
                                              std::string bundle_id, std::shared_ptr<Notifier> notifier,
                                              ClientSettings settings = {});

}  // namespace plugin::client
