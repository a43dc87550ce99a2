// The text form of the system's identifiers (projects, branches, files, users).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

inline const Error ErrInvalidUUID = Error::New("invalid uuid");

// True for the canonical text form: 8-4-4-4-12 hexadecimal digits (either case)
// separated by "-". Anything else (empty, braces, "..", "/") is false, so an id
// that passes can be used as one path element.
bool IsUUID(std::string_view text);

// A new random (version 4) id in the canonical lowercase form, drawn from the
// kernel's random source.
std::string NewUUID();

// Empty for a valid id; otherwise ErrInvalidUUID wrapped with the quoted text.
Error ValidateUUID(std::string_view text);

}  // namespace base
