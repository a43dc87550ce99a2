// The envelope of every message exchanged with a design application's
// plug-in, and the two interfaces through which the client handles them:
// Outgoing for what this side writes, Incoming for what it reads.
//
// A reply carries the identifier of the request it answers and the request's
// kind behind "finished:" (the final reply) or "progress:" (a report).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json/record.h"

namespace plugin::message {

inline constexpr std::string_view kFinishedPrefix = "finished:";
inline constexpr std::string_view kProgressPrefix = "progress:";

// The kind without its reply prefix: "finished:" is removed once, then
// "progress:" once, in that order.
std::string TypeWithoutPrefix(std::string_view type);
bool HasFinishedPrefix(std::string_view type);
bool HasProgressPrefix(std::string_view type);
// Either prefix anywhere in the type.
bool IsResponseType(std::string_view type);

class Outgoing;

// A message read from a plug-in: a reply to one of our requests or a request
// of the plug-in's own.
class Incoming {
 public:
  virtual ~Incoming() = default;
  // None when the message's "error" is empty or absent, else exactly that text.
  virtual base::Error Error() const = 0;
  virtual std::string ID() const = 0;
  virtual bool IsFinished() const = 0;
  virtual bool IsProgress() const = 0;
  virtual bool IsResponse() const = 0;
  // The sender wants a reply ("_skipResponse" is false).
  virtual bool NeedResponse() const = 0;
  // This side's reply to a request; records that are only replies fail.
  virtual base::Result<std::shared_ptr<Outgoing>> NewResponse() const = 0;
  virtual std::string Type() const = 0;
};

// A message this side writes: a request to a plug-in or our reply to one.
class Outgoing {
 public:
  virtual ~Outgoing() = default;
  // Releases what building the message made; the sender calls it once, after
  // the exchange has ended, whatever its outcome.
  [[nodiscard]] virtual base::Error Cleanup() = 0;
  virtual std::string ClientID() const = 0;
  virtual std::string ID() const = 0;
  virtual bool IsFinished() const = 0;
  // Decodes one received reply (a raw JSON object) into this kind's reply
  // record; null with no error for messages that take no reply.
  virtual base::Result<std::shared_ptr<Incoming>> ParseResponse(std::string_view data) const = 0;
  // Hands a decoded progress reply to the progress handler. May run on
  // several tasks at once.
  virtual void ReportProgress(const std::shared_ptr<Incoming>& reply) = 0;
  virtual void SetCLIPath(std::string path) = 0;
  virtual void SetClientID(std::string id) = 0;
  virtual void SetTrace(std::string trace) = 0;
  virtual std::string Type() const = 0;
  // The JSON object that goes on the wire, the envelope's keys first.
  virtual base::Result<std::string> MarshalJSON() const = 0;
};

using ProgressHandler = std::function<void(const std::shared_ptr<Incoming>&)>;

// The envelope of every message this side builds; requests and our replies
// embed it first.
class BaseMsg : public Outgoing {
 public:
  std::string Typ;
  std::string Identifier;
  bool SkipResp = false;
  std::string Trace;    // left out of the JSON when empty
  std::string CLIPath;  // left out of the JSON when empty
  ProgressHandler OnProgress;  // never written
  std::string ClientIdentifier;  // always written, also when empty

  base::Error Cleanup() override { return {}; }
  std::string ClientID() const override { return ClientIdentifier; }
  std::string ID() const override { return Identifier; }
  bool IsFinished() const override { return HasFinishedPrefix(Typ); }
  base::Result<std::shared_ptr<Incoming>> ParseResponse(std::string_view data) const override;
  void ReportProgress(const std::shared_ptr<Incoming>& reply) override;
  void SetCLIPath(std::string path) override { CLIPath = std::move(path); }
  void SetClientID(std::string id) override { ClientIdentifier = std::move(id); }
  void SetTrace(std::string trace) override { Trace = std::move(trace); }
  std::string Type() const override { return TypeWithoutPrefix(Typ); }
  base::Result<std::string> MarshalJSON() const override;
};

constexpr auto JSONFields(const BaseMsg*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field{"_type", &BaseMsg::Typ}, Field{"_identifier", &BaseMsg::Identifier},
                            Field{"_skipResponse", &BaseMsg::SkipResp}, Field{"trace", &BaseMsg::Trace, kOmitEmpty},
                            Field{"_cliPath", &BaseMsg::CLIPath, kOmitEmpty},
                            Field{"ClientIdentifier", &BaseMsg::ClientIdentifier});
}

// The envelope's fields followed by a record's own, for the JSONFields of
// records that embed BaseMsg.
template <class... F>
constexpr auto EnvelopeAnd(F... own) {
  return std::tuple_cat(JSONFields(static_cast<const BaseMsg*>(nullptr)), base::json::Fields(own...));
}

// The envelope of a new request of `kind`: a fresh random identifier and the
// command-line program beside the running one as "_cliPath".
BaseMsg NewBaseMsg(std::string kind);

// The envelope as read; reply records embed it first.
class IncomingBaseMsg : public Incoming {
 public:
  std::string Identifier;
  std::string Typ;
  std::string Err;
  bool SkipResp = false;

  base::Error Error() const override;
  std::string ID() const override { return Identifier; }
  bool IsFinished() const override { return HasFinishedPrefix(Typ); }
  bool IsProgress() const override { return HasProgressPrefix(Typ); }
  bool IsResponse() const override { return IsResponseType(Typ); }
  bool NeedResponse() const override { return !SkipResp; }
  base::Result<std::shared_ptr<Outgoing>> NewResponse() const override;
  std::string Type() const override { return TypeWithoutPrefix(Typ); }
};

constexpr auto JSONFields(const IncomingBaseMsg*) {
  using base::json::Field;
  return base::json::Fields(Field{"_identifier", &IncomingBaseMsg::Identifier}, Field{"_type", &IncomingBaseMsg::Typ},
                            Field{"error", &IncomingBaseMsg::Err}, Field{"_skipResponse", &IncomingBaseMsg::SkipResp});
}

template <class... F>
constexpr auto IncomingEnvelopeAnd(F... own) {
  return std::tuple_cat(JSONFields(static_cast<const IncomingBaseMsg*>(nullptr)), base::json::Fields(own...));
}

// Decodes one received message into the reply record R.
template <class R>
base::Result<std::shared_ptr<Incoming>> DecodeReply(std::string_view data) {
  ASSIGN_OR_RETURN(R reply, base::json::DecodeRecord<R>(data));
  return std::make_shared<R>(std::move(reply));
}

// "varnel-cli" in the folder of `executable`; a relative executable is taken
// from `start_dir` (none when that is unknown). Empty for an empty executable.
std::string CLIPathFor(std::string_view executable, const std::optional<std::string>& start_dir);

// CLIPathFor the running program's executable and the working folder at start.
std::string getCLIPath();

}  // namespace plugin::message
