// Builds a pack index while a pack is parsed: register a Writer as an
// observer of the pack parser, then take Index() after the parse.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "gitengine/plumbing/format/idxfile/idxfile.h"
#include "gitengine/plumbing/format/packfile/parser.h"

namespace gitengine::plumbing::format::idxfile {

class Writer : public packfile::Observer {
 public:
  base::Error OnHeader(uint32_t count) override;
  base::Error OnInflatedObjectHeader(ObjectType, int64_t, int64_t) override { return {}; }
  base::Error OnInflatedObjectContent(const Hash& id, int64_t offset, uint32_t crc,
                                      std::span<const std::byte> content) override;
  // Stores the pack's checksum, marks the writer finished and builds the index.
  base::Error OnFooter(const Hash& checksum) override;
  bool WantsContent() const override { return false; }

  // Adds an object; only the first entry for an id is kept.
  base::Error Add(const Hash& id, uint64_t offset, uint32_t crc);
  bool Finished() const { return finished_; }
  // The built index; ErrIndexNotFinished before the pack's footer.
  base::Result<std::shared_ptr<MemoryIndex>> Index();

 private:
  base::Error CreateIndex();

  std::mutex m_;  // guards objects_ and index_
  uint32_t count_ = 0;
  Hash checksum_;
  std::vector<Entry> objects_;
  bool finished_ = false;
  std::shared_ptr<MemoryIndex> index_;
};

}  // namespace gitengine::plumbing::format::idxfile
