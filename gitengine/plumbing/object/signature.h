// The identity-and-time lines of commits and tags ("author", "committer",
// "tagger").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace gitengine::plumbing::object {

// A point in time in whole seconds with the fixed zone offset it was written in.
struct When {
  int64_t Unix = 0;    // seconds since 1970-01-01 00:00:00 UTC
  int32_t Offset = 0;  // seconds east of UTC

  friend bool operator==(const When&, const When&) = default;
  // "Mon Jan 02 15:04:05 2006 -0700", in its own zone.
  std::string String() const;
};

struct Signature {
  std::string Name;
  std::string Email;
  object::When When;

  // Parses "Name <email> seconds zone". Never fails: what cannot be parsed
  // keeps its earlier value.
  void Decode(std::string_view b);
  // "Name <email> seconds ±hhmm"; a time before 1970 is written as 0.
  [[nodiscard]] base::Error Encode(base::Writer& w) const;
  // "Name <email>".
  std::string String() const;

  friend bool operator==(const Signature&, const Signature&) = default;
};

}  // namespace gitengine::plumbing::object
