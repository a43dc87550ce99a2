// The records that stand for pages and page items written out as they were
// read, held in their place until something asks for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gitengine/plumbing/hash.h"

namespace files::varnel::varnelv2 {

// What stays of a page or page item written out as it was read (Object's
// WriteOutData) and not changed since: enough to make it again as it was
// left (MakeWrittenOutPageItem, MakeWrittenOutPage), in a fraction of its
// room.
struct WrittenItem {
  std::string id;
  std::string type;
  gitengine::plumbing::Hash sha;
  bool dirty = false;
};

// Records in order, packed one after another into one block behind their
// count, so that each page of a large document holds them in one
// allocation, and a page without any an empty pointer. An id that is a UUID
// in one case (as a Sketch layer's are) is held as its 16 bytes, and a type
// word of the few that the readers give ("layer", "artboard"...) as a code.
class WrittenItems {
 public:
  WrittenItems() = default;
  explicit WrittenItems(const std::vector<WrittenItem>& items);
  WrittenItems(WrittenItems&&) noexcept = default;
  WrittenItems& operator=(WrittenItems&&) noexcept = default;
  // A copy of the block.
  WrittenItems(const WrittenItems& other);
  WrittenItems& operator=(const WrittenItems& other);

  size_t Size() const;
  // Each record from the one at `from` on, in order, as it was given.
  void ForEach(const std::function<void(WrittenItem)>& each, size_t from = 0) const;
  // The first record (Size() above 0).
  WrittenItem Front() const;
  // The records after the first, in a block of their own.
  WrittenItems AfterFront() const;

 private:
  friend class WrittenPage;
  // `lead`, when given, then `items`.
  WrittenItems(const WrittenItem* lead, const std::vector<WrittenItem>& items);

  // Where the record that starts at `at` ends.
  size_t EndOf(size_t at) const;
  WrittenItem RecordAt(size_t at) const;
  size_t BlockSize() const;

  std::unique_ptr<std::byte[]> block_;
};

// A page written out as it was read whose items all were: its own record
// first, then its items', in one block. The document holds it in the
// page's place until its pages are asked for (ManifestHolder's
// MakeWrittenPages), which gives the page made again (MakeWrittenOutPage)
// the items' records.
class WrittenPage {
 public:
  WrittenPage() = default;
  WrittenPage(const WrittenItem& page, const std::vector<WrittenItem>& items);

  bool Empty() const { return records_.Size() == 0; }
  std::string ID() const { return Page().id; }
  WrittenItem Page() const { return records_.Front(); }
  // Each item's record in order.
  void ForEachItem(const std::function<void(WrittenItem)>& each) const { records_.ForEach(each, 1); }
  WrittenItems Items() const { return records_.AfterFront(); }

 private:
  WrittenItems records_;
};

}  // namespace files::varnel::varnelv2
