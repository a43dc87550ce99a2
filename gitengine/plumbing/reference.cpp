/*
 * Builds references and turns them to and from text. Strings gives the name and value pair that
 * NewReferenceFromStrings reads back, with a shared "ref: " prefix telling symbolic values from
 * hashes. String and the stream operators print from the same forms, and the rest works on names
 * by their "refs/..." prefixes.
 */
#include "gitengine/plumbing/reference.h"

#include <ostream>

namespace gitengine::plumbing {

namespace {

constexpr std::string_view kSymbolicPrefix = "ref: ";

// Takes a plain char of any value, while std::isspace needs one in the range of unsigned char; it
// doesn't depend on the locale either.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool ReferenceName::IsBranch() const { return name_.starts_with("refs/heads/"); }
bool ReferenceName::IsTag() const { return name_.starts_with("refs/tags/"); }
bool ReferenceName::IsRemote() const { return name_.starts_with("refs/remotes/"); }
bool ReferenceName::IsNote() const { return name_.starts_with("refs/notes/"); }

std::string ReferenceName::Short() const {
  // Applied in order; each matching rule replaces the result with the run
  // after its prefix, so the most specific prefix wins. A rule's suffix does
  // not undo that replacement.
  static constexpr std::string_view kPrefixes[] = {"refs/", "refs/tags/", "refs/heads/", "refs/remotes/",
                                                   "refs/remotes/"};
  std::string_view name = name_;
  std::string_view result = name;
  for (std::string_view prefix : kPrefixes) {
    // Each rule looks at the full name, not at the last result: refs/remotes/origin/main gives
    // remotes/origin/main by the first rule and origin/main by a later one. A bare prefix doesn't
    // match its own rule, so "refs/heads/" gives "heads/".
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t end = 0;
    while (end < rest.size() && !IsSpace(rest[end])) ++end;
    // Whitespace right after the prefix leaves nothing to take, so the earlier result stands.
    if (end == 0) continue;
    result = rest.substr(0, end);
  }
  return std::string(result);
}

ReferenceName NewBranchReferenceName(std::string_view branch) {
  std::string name = "refs/heads/";
  name.append(branch);
  return ReferenceName(std::move(name));
}

std::string_view String(ReferenceType t) {
  switch (t) {
    case ReferenceType::Invalid:
      return "invalid-reference";
    case ReferenceType::Hash:
      return "hash-reference";
    case ReferenceType::Symbolic:
      return "symbolic-reference";
  }
  // Reached for a value outside the enumerators, which a cast can produce.
  return "";
}

std::pair<std::string, std::string> Reference::Strings() const {
  std::string value;
  switch (t_) {
    case ReferenceType::Hash:
      value = h_.String();
      break;
    case ReferenceType::Symbolic:
      value = std::string(kSymbolicPrefix) + target_.String();
      break;
    // An invalid reference has an empty value, so String gives a space and the name.
    default:
      break;
  }
  return {n_.String(), std::move(value)};
}

std::string Reference::String() const {
  auto [name, value] = Strings();
  return value + " " + name;
}

std::shared_ptr<const Reference> NewHashReference(ReferenceName name, Hash h) {
  // The target stays empty, and the symbolic form likewise leaves the hash at its default.
  // Equality compares all the fields, so the unused one must be the same each time.
  return std::make_shared<const Reference>(ReferenceType::Hash, std::move(name), h, ReferenceName());
}

std::shared_ptr<const Reference> NewSymbolicReference(ReferenceName name, ReferenceName target) {
  return std::make_shared<const Reference>(ReferenceType::Symbolic, std::move(name), Hash(), std::move(target));
}

std::shared_ptr<const Reference> NewReferenceFromStrings(std::string_view name, std::string_view value) {
  // The prefix has to be tested first, since any other text is passed to NewHash. An empty value
  // therefore gives a hash reference, not an invalid one.
  if (value.starts_with(kSymbolicPrefix)) {
    return NewSymbolicReference(ReferenceName(name), ReferenceName(value.substr(kSymbolicPrefix.size())));
  }
  return NewHashReference(ReferenceName(name), NewHash(value));
}

std::ostream& operator<<(std::ostream& os, const ReferenceName& n) { return os << n.String(); }
std::ostream& operator<<(std::ostream& os, const Reference& r) { return os << r.String(); }

}  // namespace gitengine::plumbing
