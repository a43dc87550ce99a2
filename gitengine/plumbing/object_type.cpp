/*
 * Maps object type codes to names and back. Parsing compares the text with what String returns, so
 * the spelling of each name lives in one place.
 */
#include "gitengine/plumbing/object_type.h"

#include "gitengine/plumbing/error.h"

namespace gitengine::plumbing {

std::string_view String(ObjectType t) {
  switch (t) {
    case ObjectType::Commit:
      return "commit";
    case ObjectType::Tree:
      return "tree";
    case ObjectType::Blob:
      return "blob";
    case ObjectType::Tag:
      return "tag";
    case ObjectType::OFSDelta:
      return "ofs-delta";
    case ObjectType::REFDelta:
      return "ref-delta";
    case ObjectType::Any:
      return "any";
    default:
      return "unknown";
  }
}

std::string Bytes(ObjectType t) { return std::string(String(t)); }

// A plain range test, so the reserved code 5 passes although String gives "unknown" for it and
// ParseObjectType never returns it.
bool Valid(ObjectType t) { return t >= ObjectType::Commit && t <= ObjectType::REFDelta; }

bool IsDelta(ObjectType t) { return t == ObjectType::OFSDelta || t == ObjectType::REFDelta; }

base::Result<ObjectType> ParseObjectType(std::string_view text) {
  // Any has a name but is left out, so "any" does not parse. A new type needs an entry here as
  // well as a case in String.
  static constexpr ObjectType kParsable[] = {ObjectType::Commit, ObjectType::Tree,     ObjectType::Blob,
                                             ObjectType::Tag,    ObjectType::OFSDelta, ObjectType::REFDelta};
  for (ObjectType t : kParsable) {
    if (String(t) == text) return t;
  }
  return std::unexpected(ErrInvalidType);
}

}  // namespace gitengine::plumbing
