// References to anything the system can point at (a project, a branch, a
// commit, a document, an object inside a document) and their one-line keys.
//
// A key is comma-joined parts "p:", "b:", "s:", "f:", "ot:", "o:" followed by
// their values, each value trimmed of surrounding white space, empty parts
// left out. Values are not escaped: a value holding a comma or one of the
// prefixes cannot be written faithfully, so CheckedKey tells such references
// apart before their key is used to name anything.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace files::varnelref {

// Refused by CheckedKey: a reference whose key does not parse back to it.
inline const base::Error ErrAmbiguousRef = base::Error::New("reference does not survive its key");

struct Ref {
  std::string ProjectID{};
  std::string BranchID{};
  std::string SHA{};
  std::string FileID{};
  std::string ObjectID{};
  std::string ObjectType{};

  bool operator==(const Ref&) const = default;
};

// "p:P,b:B": the project and branch parts.
std::string BranchKey(const Ref& ref);
// "p:P,s:S": the project and commit parts.
std::string SHAKey(const Ref& ref);
// "f:F,ot:T,o:O": the document and object parts.
std::string ObjectKey(const Ref& ref);
// "p:P,b:B,s:S,f:F,ot:T,o:O": every part.
std::string Key(const Ref& ref);

// Reads a key back. Never fails: parts with unknown prefixes (callers may
// carry their own), empty parts and parts with leading blanks are ignored, a
// repeated prefix keeps its last value, nothing is trimmed.
Ref Parse(std::string_view key);

// Key, when Parse of it gives back the reference with every field trimmed;
// otherwise ErrAmbiguousRef wrapped with the quoted key. So a value holding a
// comma followed by a prefix ("F,p:other") cannot make a key that points into
// another project.
[[nodiscard]] base::Result<std::string> CheckedKey(const Ref& ref);

// "{ProjectID:P BranchID:B SHA:S FileID:F ObjectID:O ObjectType:T}".
std::string String(const Ref& ref);

}  // namespace files::varnelref
