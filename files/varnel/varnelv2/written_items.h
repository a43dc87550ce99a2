// The records that stand for page items written out as they were read, held
// by their page until its items are asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/varnel/internal/packed_id.h"
#include "gitengine/plumbing/hash.h"

namespace files::varnel::varnelv2 {

// What stays of a page item written out as it was read (Object's
// WriteOutData) and not changed since: enough to make it again as it was
// left (MakeWrittenOutPageItem), in a fraction of its room.
struct WrittenItem {
  std::string id;
  std::string type;
  gitengine::plumbing::Hash sha;
  bool dirty = false;
};

// The records of a page's written-out items in order, packed into one
// block: their count, a fixed entry for each, then their ids and types in
// one text, so that each page of a large document holds them in one
// allocation, and a page without any an empty pointer. An id that is a UUID
// in one case (as a Sketch layer's are) is held as its 16 bytes.
class WrittenItems {
 public:
  WrittenItems() = default;
  explicit WrittenItems(const std::vector<WrittenItem>& items);

  size_t Size() const;
  // The record at `at` (below Size()) as it was given.
  WrittenItem At(size_t at) const;

 private:
  using IDForm = internal::IDForm;
  struct Entry {
    uint32_t end;  // of the id and the type, which follows it, in the text
    uint32_t id_size;  // as held
    gitengine::plumbing::Hash sha;
    bool dirty;
    IDForm id_form;
  };
  // The entry at `at`, copied out of the block, where it may stand unaligned.
  Entry EntryAt(size_t at) const;

  std::unique_ptr<std::byte[]> block_;
};

}  // namespace files::varnel::varnelv2
