// Upload requests: the client's half of a fetch. The objects it wants, the
// shallow commits it has, how deep the history may be cut, the capabilities
// it uses, and the objects it has.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/protocol/packp/capability/capability.h"

namespace gitengine::plumbing::protocol::packp {

// The number of commits to fetch from each tip; 0 is no limit.
struct DepthCommits {
  int value = 0;
  bool operator==(const DepthCommits&) const = default;
};
// Commits newer than a point in time; the zero value is the year 1.
struct DepthSince {
  static constexpr std::chrono::sys_seconds kZero{std::chrono::seconds(-62135596800)};
  std::chrono::sys_seconds time = kZero;
  bool operator==(const DepthSince&) const = default;
};
// History not reachable from a reference.
struct DepthReference {
  std::string name;
  bool operator==(const DepthReference&) const = default;
};
using Depth = std::variant<DepthCommits, DepthSince, DepthReference>;

bool IsZero(const Depth& d);

inline const base::Error ErrEmptyWants = base::Error::New("empty wants provided");

struct UploadRequest {
  capability::List Capabilities;
  std::vector<Hash> Wants;
  std::vector<Hash> Shallows;
  packp::Depth Depth = DepthCommits{};

  // Wants present, the capabilities that shallows and depths need, and no
  // two capabilities that exclude each other.
  [[nodiscard]] base::Error Validate() const;
  // Writes the request part up to its flush-pkt. Sorts Wants and Shallows in
  // place.
  [[nodiscard]] base::Error Encode(base::Writer* w);
  // Reads a request part (serving side).
  [[nodiscard]] base::Error Decode(base::Reader* r);
};

// A request that carries what the server announced and this engine uses.
UploadRequest NewUploadRequestFromCapabilities(const capability::List& adv);

struct UploadHaves {
  std::vector<Hash> Haves;

  // One "have" line per distinct id, sorted (in place); a flush-pkt after
  // them when asked for and there were any.
  [[nodiscard]] base::Error Encode(base::Writer* w, bool flush);
};

struct UploadPackRequest : UploadRequest, UploadHaves {
  // True when every want is among the haves (so also without wants).
  bool IsEmpty() const;
};

UploadPackRequest NewUploadPackRequestFromCapabilities(const capability::List& adv);

}  // namespace gitengine::plumbing::protocol::packp
