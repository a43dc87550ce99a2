// Tests only: every object of a real repository, read with
// `git cat-file --batch`, in an in-memory storage.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "gitengine/plumbing/memory_object.h"
#include "gitengine/storage/memory/storage.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::object::internal {

// Fills the storage by walking the printed text header by header. The function returns void
// because the ASSERT macros return from it on failure; that ends the loading but not the calling
// test, and objects stored before stay in the storage.
inline void LoadRepo(const testutil::TempRepo& repo, storage::memory::Storage& st) {
  std::string out = repo.Git("git cat-file --batch-all-objects --batch");
  size_t at = 0;
  while (at < out.size()) {
    size_t eol = out.find('\n', at);
    ASSERT_NE(eol, std::string::npos);
    std::string header = out.substr(at, eol - at);  // "<id> <type> <size>"
    size_t s1 = header.find(' '), s2 = header.rfind(' ');
    auto type = ParseObjectType(header.substr(s1 + 1, s2 - s1 - 1));
    ASSERT_TRUE(type) << header;
    size_t size = std::stoul(header.substr(s2 + 1));
    auto o = std::make_shared<MemoryObject>();
    o->SetType(*type);
    std::string content = out.substr(eol + 1, size);
    o->SetContent(std::vector<std::byte>(reinterpret_cast<const std::byte*>(content.data()),
                                         reinterpret_cast<const std::byte*>(content.data()) + content.size()));
    auto h = st.SetEncodedObject(o);
    ASSERT_TRUE(h);
    // A matching id shows that both type and content were cut out correctly.
    ASSERT_EQ(h->String(), header.substr(0, s1));
    // Skips the line end after the content too: eol 48 and size 10 give 60.
    at = eol + 1 + size + 1;
  }
}

}  // namespace gitengine::plumbing::object::internal
