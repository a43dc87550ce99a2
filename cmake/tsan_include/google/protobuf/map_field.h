// Only in the ThreadSanitizer build, ahead of the system's headers: the
// protocol buffer library is not built with the sanitizer, and its map field
// header gives its base class two more members when it sees the sanitizer.
// Code built with the sanitizer would then place every member of a message
// with a map (google.protobuf.Struct among them) where the library does not:
// a Struct's cached size read 8 bytes past the one the library wrote, and a
// message holding one was written longer than it was measured. The header is
// read here as the library was built; the sanitizer still sees every access.
#pragma once

// The C++ library takes its own sanitizer switch from its configuration
// header: read first, with the sanitizer seen.
#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include_next <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
