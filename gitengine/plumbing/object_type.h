// Git object type codes, shared by loose objects, packs and the object model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"

namespace gitengine::plumbing {

// The codes 1 to 4, 6 and 7 are also the type numbers of pack entries.
enum class ObjectType : int8_t {
  Invalid = 0,
  Commit = 1,
  Tree = 2,
  Blob = 3,
  Tag = 4,
  Reserved = 5,  // reserved by the pack format, never produced
  OFSDelta = 6,
  REFDelta = 7,
  Any = -127,  // wildcard when asking a store
};

// "commit", "tree", "blob", "tag", "ofs-delta", "ref-delta", "any"; "unknown" otherwise.
std::string_view String(ObjectType t);
// The same name as a new byte string.
std::string Bytes(ObjectType t);
// True for the codes 1 to 7.
bool Valid(ObjectType t);
// True for the two delta codes.
bool IsDelta(ObjectType t);

// Accepts exactly the six names of real types; anything else (also "any" and
// "unknown") gives ObjectType::Invalid and ErrInvalidType.
base::Result<ObjectType> ParseObjectType(std::string_view text);

}  // namespace gitengine::plumbing

template <>
struct fmt::formatter<gitengine::plumbing::ObjectType> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(gitengine::plumbing::ObjectType t, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", std::string_view(gitengine::plumbing::String(t)));
  }
};
