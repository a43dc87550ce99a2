// The errors of the git engine's core, recognised by identity or, for the two
// client-error wrappers, by type (base::As<PermanentError>(err)).
#pragma once

#include "base/error.h"

namespace gitengine::plumbing {

inline const base::Error ErrObjectNotFound = base::Error::New("object not found");
inline const base::Error ErrInvalidType = base::Error::New("invalid object type");
inline const base::Error ErrReferenceNotFound = base::Error::New("reference not found");

// A transport failure that trying again cannot mend.
struct PermanentError {
  base::Error Err;
};
// A failure the protocol did not foresee.
struct UnexpectedError {
  base::Error Err;
};

// "permanent client error: <err>"; no error gives no error.
base::Error NewPermanentError(base::Error err);
// "unexpected client error: <err>"; no error gives no error.
base::Error NewUnexpectedError(base::Error err);

}  // namespace gitengine::plumbing
