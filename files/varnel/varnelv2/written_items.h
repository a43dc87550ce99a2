// The records that stand for page items written out as they were read, held
// until the document's pages are put together.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// The records of a page's written-out items in order, packed: their ids and
// types in one text, the rest in one list, so that each page of a large
// document holds them in two blocks instead of one record and one id each.
class WrittenItems {
 public:
  // Room for `count` records whose ids and types take `text_size` bytes.
  void Reserve(size_t count, size_t text_size) {
    entries_.reserve(count);
    text_.reserve(text_size);
  }
  void Add(const WrittenItem& item);
  size_t Size() const { return entries_.size(); }
  // The record at `at` (below Size()) as it was added.
  WrittenItem At(size_t at) const;

 private:
  struct Entry {
    size_t end;  // of the id and the type, which follows it, in text_
    size_t id_size;
    gitengine::plumbing::Hash sha;
    bool dirty;
  };
  std::string text_;
  std::vector<Entry> entries_;
};

}  // namespace files::varnel::varnelv2
