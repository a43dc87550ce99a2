// The reference advertisement: the first message of every fetch and push,
// listing the server's references, HEAD, its capabilities and its shallow
// commits.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/protocol/packp/capability/capability.h"
#include "gitengine/plumbing/reference.h"

namespace gitengine::storage::memory {
class ReferenceStorage;
}

namespace gitengine::plumbing::protocol::packp {

// Plain failures of the decoder, told apart by the transport sessions: the
// server closed at once, or it has no references at all.
inline const base::Error ErrEmptyInput = base::Error::New("empty input");
inline const base::Error ErrEmptyAdvRefs = base::Error::New("empty advertised-ref message");

class AdvRefs {
 public:
  // Lines before the first reference ("# service=..." over smart HTTP),
  // without their line feed; a flush-pkt among them is an empty entry.
  std::vector<std::string> Prefix;
  // The id of HEAD, when the first line names it.
  std::optional<Hash> Head;
  capability::List Capabilities;
  // Every advertised reference but HEAD on the first line and peeled entries.
  std::map<ReferenceName, Hash> References;
  // Tag names (without "^{}") to the ids they peel to.
  std::map<ReferenceName, Hash> Peeled;
  std::vector<Hash> Shallows;

  // Reads one advertisement, up to and including its closing flush-pkt, and
  // nothing beyond. Format failures carry an ErrUnexpectedData payload.
  [[nodiscard]] base::Error Decode(base::Reader* r);
  // Writes the advertisement: HEAD (or the first reference) with the
  // capabilities, the other references in byte order with their peeled
  // lines, the shallows, then the flush-pkt.
  [[nodiscard]] base::Error Encode(base::Writer* w) const;

  // A symbolic reference becomes a "symref" capability value, a hash
  // reference an entry of References.
  [[nodiscard]] base::Error AddReference(const Reference& r);

  // The advertised references as records in `out`, HEAD resolved through the
  // "symref" capability, else guessed from the id of Head (refs/heads/master
  // first, then the first name in byte order). Failures come as unexpected
  // client errors, with `out` filled as far as it got.
  [[nodiscard]] base::Error AllReferences(storage::memory::ReferenceStorage* out) const;

  bool SupportsSymrefs() const { return Capabilities.Supports(capability::kSymRef); }
};

}  // namespace gitengine::plumbing::protocol::packp
