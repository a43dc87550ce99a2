// The failures of the service client's calls.
#pragma once

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace varneld::clients {

// A stream that ended well but before its final record.
inline const base::Error ErrServerExitedWithNoResponse = base::Error::New("the server exited with no response");

// A failed call's status as the RPC framework gave it ("rpc error: code =
// FailedPrecondition desc = ..."); the status itself, details included, is
// the payload (base::As<grpc::Status>).
base::Error StatusError(const grpc::Status& status);

}  // namespace varneld::clients
