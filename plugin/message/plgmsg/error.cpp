/*
 * Builds the reply to a failed request from its type, identifier and message, and encodes it.
 */
#include "plugin/message/plgmsg/error.h"

namespace plugin::message::plgmsg {

Error::Error(std::string type, std::string identifier, std::string message) : Message(std::move(message)) {
  Typ = std::move(type);
  Identifier = std::move(identifier);
}

// Encoding from this class selects the field list that adds "error" to the envelope.
base::Result<std::string> Error::MarshalJSON() const { return base::json::EncodeRecord(*this); }

}  // namespace plugin::message::plgmsg
