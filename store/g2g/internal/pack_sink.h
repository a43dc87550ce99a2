// Objects that libgit2 writes, taken into one new pack instead of a loose
// file each: what git's fast-import does. A commit of a document saved anew
// writes tens of thousands of objects, and each loose one cost a temporary
// file, a link and an unlink in a folder that every task wrote into.
//
// The pack is written under a temporary name in the pack folder, which git,
// libgit2 and the built-in engine pass over; Publish writes its checksum
// and its index and renames the index and then the pack into place: git and
// libgit2 take a pack once both are there, the engine once its pack file
// is. A process that ends before leaves no object that any reference or
// index could name: callers publish before they hand out the ids of what
// they wrote.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "gitengine/plumbing/hash.h"

struct git_oid;
struct git_repository;

namespace store::g2g::internal {

// From this many files on, a write of their objects goes into one new pack
// (git's fetch keeps fewer objects than its unpack limit, 100, loose).
inline constexpr size_t kPackFrom = 100;

class PackSink : public std::enable_shared_from_this<PackSink> {
 public:
  // A sink whose pack goes into the pack folder of `repo`.
  static base::Result<std::shared_ptr<PackSink>> Begin(git_repository* repo);
  ~PackSink();  // an unpublished pack is removed

  // Makes the object database of `repo` (a handle on the same repository)
  // write its new objects here until Publish, and find them here; the
  // database keeps one backend for every sink attached to it in turn.
  [[nodiscard]] base::Error Attach(git_repository* repo);
  // The pack with its index in place; nothing when nothing was written.
  // Afterwards writes go where they went before.
  [[nodiscard]] base::Error Publish();

  // For the backend: an object stored and its id; false when the sink no
  // longer takes objects.
  base::Result<bool> Write(const git_oid& id, int type, const void* data, size_t size);
  bool Open();  // still taking objects
  bool Has(const git_oid& id);
  // The type and size of a stored object; false when absent.
  bool Header(const git_oid& id, int& type, size_t& size);
  // The content of a stored object; false when absent.
  base::Result<bool> Read(const git_oid& id, int& type, std::string& content);

 private:
  struct Entry {
    uint64_t offset = 0;
    uint64_t length = 0;  // header and compressed content
    uint32_t crc = 0;
    int type = 0;
    size_t size = 0;
  };
  PackSink(std::string folder, std::string temp, int fd) : folder_(std::move(folder)), temp_(std::move(temp)), fd_(fd) {}
  base::Error Flush();  // with mu_ held
  void Discard();       // with mu_ held

  std::mutex mu_;
  const std::string folder_;  // the pack folder
  std::string temp_;          // the pack's temporary name, until it is renamed
  int fd_ = -1;
  bool open_ = true;          // false once published or discarded
  std::string buffer_;        // bytes not yet written, from offset_ - buffer_.size()
  uint64_t offset_ = 12;      // after the header, which Publish writes
  std::unordered_map<gitengine::plumbing::Hash, Entry> objects_;  // id -> where
};

}  // namespace store::g2g::internal
