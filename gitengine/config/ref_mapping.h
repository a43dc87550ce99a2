// Refspecs: git's mapping between remote and local reference names,
// "[+]src:dst" where either side may hold one "*".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "gitengine/plumbing/reference.h"

namespace gitengine::config {

inline const base::Error ErrRefSpecMalformedSeparator = base::Error::New("malformed refspec, separators are wrong");
inline const base::Error ErrRefSpecMalformedWildcard =
    base::Error::New("malformed refspec, mismatched number of wildcards");

// Every operation but Validate expects a refspec that passed Validate.
class RefSpec {
 public:
  RefSpec() = default;
  explicit RefSpec(std::string text) : text_(std::move(text)) {}

  // Exactly one ":", not last; as many "*" on each side, at most one.
  [[nodiscard]] base::Error Validate() const;
  bool IsForceUpdate() const { return text_.starts_with('+'); }
  bool IsDelete() const { return text_.starts_with(':'); }
  bool IsWildcard() const { return text_.find('*') != std::string::npos; }
  // The text after an optional "+" up to the ":".
  std::string_view Src() const;
  // Whether the name falls under the source; "*" stands for any sequence.
  bool Match(const plumbing::ReferenceName& name) const;
  // The local name of a name that Match accepts.
  plumbing::ReferenceName Dst(const plumbing::ReferenceName& name) const;
  // Source and destination swapped, a leading "+" kept.
  RefSpec Reverse() const;
  const std::string& String() const { return text_; }

  friend bool operator==(const RefSpec&, const RefSpec&) = default;

 private:
  std::string_view DstText() const;
  std::string text_;
};

}  // namespace gitengine::config
