// Test fixtures: objects of a repository made by git, read into a memory
// storage through git cat-file. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/storage/memory/object_storage.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::format::packfile::testing {

// Stores the objects that `list` (a shell command in `repo` printing ids, or
// empty for all objects) names into `s`; returns their ids in that order.
inline std::vector<Hash> LoadObjects(const testutil::TempRepo& repo, storage::memory::ObjectStorage& s,
                                     const std::string& list = {}) {
  std::string out = repo.Git(list.empty() ? "git cat-file --batch-all-objects --batch"
                                          : "sh -c '" + list + " | cut -d\" \" -f1 | git cat-file --batch'");
  std::vector<Hash> ids;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    std::istringstream head(out.substr(pos, eol - pos));
    std::string id, type;
    size_t size = 0;
    head >> id >> type >> size;
    auto o = std::make_shared<MemoryObject>();
    o->SetType(*ParseObjectType(type));
    auto content = std::string_view(out).substr(eol + 1, size);
    o->SetContent(std::vector<std::byte>(reinterpret_cast<const std::byte*>(content.data()),
                                         reinterpret_cast<const std::byte*>(content.data()) + content.size()));
    ids.push_back(*s.SetEncodedObject(o));
    EXPECT_EQ(ids.back().String(), id);
    pos = eol + 1 + size + 1;
  }
  return ids;
}

}  // namespace gitengine::plumbing::format::packfile::testing
