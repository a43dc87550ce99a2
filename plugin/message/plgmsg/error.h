// This side's reply to a plug-in's request that failed.
#pragma once

#include <string>

#include "plugin/message/message.h"

namespace plugin::message::plgmsg {

// Made directly from the request's prefixed type and identifier, not through
// NewBaseMsg; it takes no reply and is always sent without waiting for one.
class Error : public BaseMsg {
 public:
  Error() = default;
  Error(std::string type, std::string identifier, std::string message);

  std::string Message;  // "error"

  base::Result<std::string> MarshalJSON() const override;
};

constexpr auto JSONFields(const Error*) { return EnvelopeAnd(base::json::Field{"error", &Error::Message}); }

}  // namespace plugin::message::plgmsg
