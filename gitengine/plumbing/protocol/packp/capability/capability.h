// Capability lists of the smart protocol: what a server announces after its
// first advertised reference and what a client asks for on its first want
// or push command. A list keeps the order of first addition, which is the
// order on the wire.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gitengine::plumbing::protocol::packp::capability {

// A capability name.
using Capability = std::string_view;

inline constexpr Capability kMultiACK = "multi_ack";
inline constexpr Capability kMultiACKDetailed = "multi_ack_detailed";
inline constexpr Capability kNoDone = "no-done";
inline constexpr Capability kThinPack = "thin-pack";
inline constexpr Capability kSideband = "side-band";
inline constexpr Capability kSideband64k = "side-band-64k";
inline constexpr Capability kOFSDelta = "ofs-delta";
inline constexpr Capability kAgent = "agent";
inline constexpr Capability kShallow = "shallow";
inline constexpr Capability kDeepenSince = "deepen-since";
inline constexpr Capability kDeepenNot = "deepen-not";
inline constexpr Capability kDeepenRelative = "deepen-relative";
inline constexpr Capability kNoProgress = "no-progress";
inline constexpr Capability kIncludeTag = "include-tag";
inline constexpr Capability kReportStatus = "report-status";
inline constexpr Capability kDeleteRefs = "delete-refs";
inline constexpr Capability kQuiet = "quiet";
inline constexpr Capability kAtomic = "atomic";
inline constexpr Capability kPushOptions = "push-options";
inline constexpr Capability kAllowTipSHA1InWant = "allow-tip-sha1-in-want";
inline constexpr Capability kAllowReachableSHA1InWant = "allow-reachable-sha1-in-want";
inline constexpr Capability kPushCert = "push-cert";
inline constexpr Capability kSymRef = "symref";

// The value this engine sends for "agent".
std::string_view DefaultAgent();

inline const base::Error ErrArgumentsRequired = base::Error::New("arguments required");
inline const base::Error ErrArguments = base::Error::New("arguments not allowed");
inline const base::Error ErrEmptyArgument = base::Error::New("empty argument");
inline const base::Error ErrMultipleArguments = base::Error::New("multiple arguments not allowed");

class List {
 public:
  bool IsEmpty() const { return entries_.empty(); }
  // Whether the capability is in the list, with or without values.
  bool Supports(Capability c) const { return Find(c) != nullptr; }
  // Its values in order of addition; empty when absent or valueless.
  std::span<const std::string> Get(Capability c) const;

  // Validates against the table of known capabilities, then appends the name
  // (when new) and the values. On failure the list is unchanged.
  [[nodiscard]] base::Error Add(Capability c, std::span<const std::string_view> values = {});
  [[nodiscard]] base::Error Add(Capability c, std::initializer_list<std::string_view> values) {
    return Add(c, std::span(values.begin(), values.size()));
  }
  // Replaces the capability's values and moves it to the end of the order.
  [[nodiscard]] base::Error Set(Capability c, std::initializer_list<std::string_view> values = {});
  void Delete(Capability c);
  // The names in order.
  std::vector<std::string_view> All() const;

  // Parses a capability text ("a b=c ...") into the list. The first bad
  // token stops parsing; the capabilities before it stay.
  [[nodiscard]] base::Error Decode(std::span<const std::byte> raw);
  // The list as capability text, one "name=value" token per value.
  std::string String() const;

  bool operator==(const List&) const = default;

 private:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
    bool operator==(const Entry&) const = default;
  };
  const Entry* Find(Capability c) const;
  Entry* Find(Capability c);

  // Few capabilities per list: a vector in order of first addition serves
  // both as the map and as the order.
  std::vector<Entry> entries_;
};

}  // namespace gitengine::plumbing::protocol::packp::capability
