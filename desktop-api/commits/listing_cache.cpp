/*
 * Holds the listings in one list ordered by use, with a running total of their bytes, both guarded
 * by one mutex. A lookup scans the list and moves its hit to the front; Keep drops the branch's
 * old entry, then takes entries off the back until the new one fits.
 */
#include "desktop-api/commits/listing_cache.h"

#include <iterator>
#include <utility>

namespace desktopapi::commits {

namespace {

bool SameBranch(const ListingKey& a, const ListingKey& b) {
  return a.StorePath == b.StorePath && a.ProjectID == b.ProjectID && a.BranchID == b.BranchID;
}

// A listing of a line from its head down to its end, neither cut nor stopped
// at a commit.
bool WholeLine(const ListingKey& key) { return key.EndSHA.empty() && key.Limit <= 0; }

// What a text holds beyond itself: the library keeps up to 15 characters in
// the text's own room.
size_t HeapBytes(const std::string& text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; }

// Counts the vector's whole capacity, since reserved slots take memory as well.
size_t HeapBytes(const std::vector<std::string>& texts) {
  size_t bytes = texts.capacity() * sizeof(std::string);
  for (const std::string& text : texts) bytes += HeapBytes(text);
  return bytes;
}

}  // namespace

// An estimate: a commit with a 40-character SHA adds its own size and at least 41 bytes for that
// text, the closing null included.
size_t ListingCache::BytesOf(const Listing& commits) {
  size_t bytes = sizeof commits + commits.size() * sizeof(zub::json::jsonv1::Commit);
  for (const zub::json::jsonv1::Commit& c : commits) {
    for (const std::string* text : {&c.SHA, &c.UserName, &c.UserEmail, &c.UserID, &c.Title, &c.Description, &c.Time,
                                    &c.Type, &c.SourceBranchID, &c.SourceBranchName, &c.DestinationBranchID,
                                    &c.DestinationBranchName}) {
      bytes += HeapBytes(*text);
    }
    bytes += HeapBytes(c.Parents) + HeapBytes(c.FileIDs);
  }
  return bytes;
}

std::shared_ptr<const Listing> ListingCache::Find(const ListingKey& key) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      // Splicing relinks the node without copying it, so `it` stays valid for the next line.
      entries_.splice(entries_.begin(), entries_, it);
      return it->commits;
    }
  }
  return nullptr;
}

std::shared_ptr<const Listing> ListingCache::FindWholeLineBelow(const ListingKey& key) {
  if (!WholeLine(key)) return nullptr;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (SameBranch(it->key, key) && WholeLine(it->key) && it->key.StartedAtSHA == key.StartedAtSHA) {
      entries_.splice(entries_.begin(), entries_, it);
      return it->commits;
    }
  }
  return nullptr;
}

void ListingCache::Keep(const ListingKey& key, std::shared_ptr<const Listing> commits) {
  const size_t bytes = BytesOf(*commits);
  // Freed after the lock is let go: a long listing's texts take a while.
  std::list<Entry> dropped;
  std::lock_guard lock(mu_);
  // `next` is taken first because the splice moves `it` into the other list.
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (SameBranch(it->key, key)) {
      bytes_ -= it->bytes;
      dropped.splice(dropped.end(), entries_, it);
    }
    it = next;
  }
  // Comes after the branch's old entry is dropped but before others are evicted, so an oversized
  // listing costs other branches nothing.
  if (bytes > max_bytes_) return;
  // Ends at the latest with an empty list: bytes_ is then 0 and `bytes` alone fits, so back() is
  // not called on an empty list.
  while (bytes_ + bytes > max_bytes_) {
    bytes_ -= entries_.back().bytes;
    dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
  }
  entries_.push_front({key, std::move(commits), bytes});
  bytes_ += bytes;
}

}  // namespace desktopapi::commits
