// Test fixtures: objects that `git cat-file --batch` printed, stored in a
// memory storage. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/storage/memory/object_storage.h"

namespace gitengine::plumbing::format::packfile::testing {

// Stores the objects of `out`, the output of `git cat-file --batch`, into
// `s`; returns their ids in that order.
inline std::vector<Hash> LoadObjects(std::string_view out, storage::memory::ObjectStorage& s) {
  std::vector<Hash> ids;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    std::istringstream head(std::string(out.substr(pos, eol - pos)));
    std::string id, type;
    size_t size = 0;
    head >> id >> type >> size;
    auto o = std::make_shared<MemoryObject>();
    o->SetType(*ParseObjectType(type));
    auto content = out.substr(eol + 1, size);
    o->SetContent(std::vector<std::byte>(reinterpret_cast<const std::byte*>(content.data()),
                                         reinterpret_cast<const std::byte*>(content.data()) + content.size()));
    ids.push_back(*s.SetEncodedObject(o));
    EXPECT_EQ(ids.back().String(), id);
    pos = eol + 1 + size + 1;
  }
  return ids;
}

}  // namespace gitengine::plumbing::format::packfile::testing
