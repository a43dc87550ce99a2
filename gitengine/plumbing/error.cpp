/*
 * Wraps a client error in a typed payload behind a prefixed message. An empty error stays empty,
 * so a result can be wrapped without testing it first.
 */
#include "gitengine/plumbing/error.h"

namespace gitengine::plumbing {

base::Error NewPermanentError(base::Error err) {
  if (!err) return {};
  // Built first, because `err` is moved into the payload below.
  std::string message = "permanent client error: " + err.Message();
  return base::Error::WithPayload(std::move(message), PermanentError{std::move(err)});
}

base::Error NewUnexpectedError(base::Error err) {
  if (!err) return {};
  std::string message = "unexpected client error: " + err.Message();
  return base::Error::WithPayload(std::move(message), UnexpectedError{std::move(err)});
}

}  // namespace gitengine::plumbing
