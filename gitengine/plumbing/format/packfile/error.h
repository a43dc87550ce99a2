// Errors of the pack formats. The loose-object reader, the on-disk storage and
// the fetch recognise these values by identity (base::Is); AddDetails keeps
// that identity while adding the specifics to the text.
#pragma once

#include <string>

#include "base/error.h"

namespace gitengine::plumbing::format::packfile {

inline const base::Error ErrEmptyPackfile = base::Error::New("empty packfile");
inline const base::Error ErrBadSignature = base::Error::New("malformed pack file signature");
inline const base::Error ErrUnsupportedVersion = base::Error::New("unsupported packfile version");
inline const base::Error ErrSeekNotSupported = base::Error::New("not seek support");
inline const base::Error ErrInvalidObject = base::Error::New("invalid git object");
inline const base::Error ErrZLib = base::Error::New("zlib reading error");

// A pack whose trailer does not match the SHA-1 of its bytes, or whose
// trailer is missing.
inline const base::Error ErrChecksumMismatch = base::Error::New("pack checksum mismatch");
// A header or delta that declares more than the stream can hold.
inline const base::Error ErrImplausibleSize = base::Error::New("declared size exceeds what the stream can hold");

// An object whose data inflates to another size than its header says.
inline const base::Error ErrObjectSizeMismatch = base::Error::New("object size mismatch");

inline const base::Error ErrInvalidDelta = base::Error::New("invalid delta");
inline const base::Error ErrDeltaCmd = base::Error::New("wrong delta command");

// "<reason>: <details>", recognised as `reason` by base::Is.
base::Error AddDetails(const base::Error& reason, std::string details);

}  // namespace gitengine::plumbing::format::packfile
