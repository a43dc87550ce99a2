// References: names, hash and symbolic references, their text forms.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "gitengine/plumbing/hash.h"

namespace gitengine::plumbing {

// The name of a reference, such as HEAD or refs/heads/master.
class ReferenceName {
 public:
  ReferenceName() = default;
  explicit ReferenceName(std::string name) : name_(std::move(name)) {}
  explicit ReferenceName(std::string_view name) : name_(name) {}
  explicit ReferenceName(const char* name) : name_(name) {}

  const std::string& String() const { return name_; }
  bool empty() const { return name_.empty(); }

  // Prefix tests; the bare prefix counts too.
  bool IsBranch() const;  // "refs/heads/"
  bool IsTag() const;     // "refs/tags/"
  bool IsRemote() const;  // "refs/remotes/"
  bool IsNote() const;    // "refs/notes/"

  // The name without its most specific known prefix: refs/heads/master gives
  // master, refs/remotes/origin/main gives origin/main, HEAD stays HEAD.
  std::string Short() const;

  friend bool operator==(const ReferenceName&, const ReferenceName&) = default;
  friend std::strong_ordering operator<=>(const ReferenceName&, const ReferenceName&) = default;
  friend bool operator==(const ReferenceName& a, std::string_view b) { return a.name_ == b; }

 private:
  std::string name_;
};

inline const ReferenceName HEAD("HEAD");

// "refs/heads/" followed by `branch`.
ReferenceName NewBranchReferenceName(std::string_view branch);

enum class ReferenceType : int8_t {
  Invalid = 0,
  Hash = 1,
  Symbolic = 2,
};

// "invalid-reference", "hash-reference", "symbolic-reference"; "" for other codes.
std::string_view String(ReferenceType t);

// One reference, never changed once made. Stores hand out
// std::shared_ptr<const Reference>; an empty pointer is "no reference".
class Reference {
 public:
  Reference() = default;
  Reference(ReferenceType t, ReferenceName n, plumbing::Hash h, ReferenceName target)
      : t_(t), n_(std::move(n)), h_(h), target_(std::move(target)) {}

  ReferenceType Type() const { return t_; }
  const ReferenceName& Name() const { return n_; }
  // Meaningful for a hash reference.
  const plumbing::Hash& Hash() const { return h_; }
  // Meaningful for a symbolic reference.
  const ReferenceName& Target() const { return target_; }

  // The name, and the value form: the 40 digits, "ref: <target>", or "".
  std::pair<std::string, std::string> Strings() const;
  // "<value form> <name>".
  std::string String() const;

  friend bool operator==(const Reference&, const Reference&) = default;

 private:
  ReferenceType t_ = ReferenceType::Invalid;
  ReferenceName n_;
  plumbing::Hash h_;
  ReferenceName target_;
};

std::shared_ptr<const Reference> NewHashReference(ReferenceName name, Hash h);
std::shared_ptr<const Reference> NewSymbolicReference(ReferenceName name, ReferenceName target);
// A value beginning "ref: " makes a symbolic reference to the rest; any other
// value a hash reference to NewHash(value). Never fails.
std::shared_ptr<const Reference> NewReferenceFromStrings(std::string_view name, std::string_view value);

// A revision in the user's notation, parsed by the repository operations.
class Revision {
 public:
  explicit Revision(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const ReferenceName& n);
std::ostream& operator<<(std::ostream& os, const Reference& r);

}  // namespace gitengine::plumbing

template <>
struct std::hash<gitengine::plumbing::ReferenceName> {
  size_t operator()(const gitengine::plumbing::ReferenceName& n) const noexcept {
    return std::hash<std::string>()(n.String());
  }
};

template <>
struct fmt::formatter<gitengine::plumbing::ReferenceName> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const gitengine::plumbing::ReferenceName& n, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", std::string_view(n.String()));
  }
};
