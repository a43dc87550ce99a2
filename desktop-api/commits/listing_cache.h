// Branch listings kept between calls of a long-running service: the desktop
// application lists a branch's history again and again, and each listing of
// ten thousand commits read, inflated and checked every one of them.
//
// A listing is kept under what alone decides it: the head its walk started
// from and the commit its branch started at (both read anew by every call)
// and the listing's own bounds. Its keys are commit ids, which name content
// that never changes, so a kept listing is never stale: a branch that moved
// has another head and misses, though a walk from a head that grew on top of
// a kept whole line ends where it meets that line's head (FindWholeLineBelow).
// Each branch keeps its last listing only, and the whole cache holds at most
// a bound of bytes, the least recently used listings going first. Safe to use
// from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "zub/json/jsonv1/views.h"

namespace desktopapi::commits {

struct ListingKey {
  // The branch, whose listings replace each other.
  std::string StorePath{};
  std::string ProjectID{};
  std::string BranchID{};
  // What the listing is a function of.
  std::string HeadSHA{};
  std::string StartedAtSHA{};
  std::string EndSHA{};
  int64_t Limit = 0;

  bool operator==(const ListingKey&) const = default;
};

// A deque, not a vector: a listing is made one commit at a time without
// knowing how many there will be, and moving ten thousand commits at each
// growth of a vector cost more than keeping them.
using Listing = std::deque<zub::json::jsonv1::Commit>;

class ListingCache {
 public:
  explicit ListingCache(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The commits kept under `key`; null when there are none.
  std::shared_ptr<const Listing> Find(const ListingKey& key);
  // The branch's kept listing of its whole line from another head, when
  // `key` asks for a whole line too (no end, no limit) from the same first
  // commit; null when there is none. A walk from the new head that meets the
  // kept head goes on as the kept listing did.
  std::shared_ptr<const Listing> FindWholeLineBelow(const ListingKey& key);
  // Keeps `commits` under `key` in place of the branch's earlier listing; a
  // listing larger than the whole bound is not kept.
  void Keep(const ListingKey& key, std::shared_ptr<const Listing> commits);

  // The bytes a listing is counted for.
  static size_t BytesOf(const Listing& commits);

 private:
  struct Entry {
    ListingKey key;
    std::shared_ptr<const Listing> commits;
    size_t bytes;
  };

  const size_t max_bytes_;
  std::mutex mu_;  // guards the fields below
  std::list<Entry> entries_;  // the most recently used first
  size_t bytes_ = 0;
};

}  // namespace desktopapi::commits
