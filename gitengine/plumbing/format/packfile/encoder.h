// Writing pack files (version 2) for a list of object ids.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/format/packfile/delta_selector.h"
#include "gitengine/plumbing/format/packfile/parser.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/storer/object.h"

namespace base {
class Deflater;
}

namespace gitengine::plumbing::format::packfile {

// A sink that indexes the pack written into it, and can take the index from
// the writer of the pack instead of parsing the pack back.
class IndexingSink {
 public:
  virtual ~IndexingSink() = default;
  // Called before the first byte is written; none when the sink cannot
  // take them any more. The observer (owned by the
  // sink) then gets OnHeader, one OnInflatedObjectContent per entry with its
  // id, offset and the CRC-32 of its bytes as written (no content), and
  // OnFooter once the trailer is written; the sink does not parse.
  virtual Observer* TakeEntries() = 0;
};

// Writes one pack into a sink that the caller owns (it is neither flushed nor
// closed). Objects are read from the storage through the delta selector;
// every base is written before the deltas that refer to it. An entry that a
// pack of the storage holds in the form it is written in (whole, or a delta
// against the same base) is copied as its compressed bytes once their
// CRC-32 matches the pack's index. A sink that is an IndexingSink gets every
// entry as it is written.
class Encoder {
 public:
  // `sink` and `storage` are not owned and must outlive the encoder.
  Encoder(base::Writer* sink, storer::EncodedObjectStorer* storage, bool use_ref_deltas);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Writes the pack of `hashes` with deltas searched in `window` (0 for
  // none) and returns its checksum. A selection or write error gives the
  // error; what was written stays in the sink. When only the trailer's write
  // fails, Checksum() still gives the computed checksum.
  base::Result<plumbing::Hash> Encode(const std::vector<plumbing::Hash>& hashes, int window);
  plumbing::Hash Checksum() const { return checksum_; }

 private:
  class Output;
  // Encode less the last flush of the output and the index's footer.
  base::Result<plumbing::Hash> EncodeEntries(const std::vector<plumbing::Hash>& hashes, int window);
  base::Error Entry(ObjectToPack& obj);
  bool ReadReusable(const ObjectToPack& obj);
  base::Error WriteDeltaHeader(const ObjectToPack& obj, int64_t size);
  base::Error EntryHead(ObjectType t, int64_t size);

  storer::EncodedObjectStorer* storage_;
  storer::StoredEntryStorer* stored_entries_;  // the same storage, when it has packs
  storer::StoredEntry stored_;                 // the entry being copied
  DeltaSelector selector_;
  std::unique_ptr<Output> w_;
  std::unique_ptr<base::Deflater> zw_;
  Observer* entries_ = nullptr;  // of an IndexingSink, or none
  bool use_ref_deltas_;
  plumbing::Hash checksum_;
};

std::unique_ptr<Encoder> NewEncoder(base::Writer* sink, storer::EncodedObjectStorer* storage, bool use_ref_deltas);

}  // namespace gitengine::plumbing::format::packfile
