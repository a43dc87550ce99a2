// For tests and benchmarks: stores the objects that `git cat-file --batch`
// printed ("<id> <type> <size>\n<content>\n" each) and checks their ids.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/storer/object.h"

namespace gitengine::plumbing::object::internal {

// Cuts the text with one cursor that stands at the start of a header on each round. Objects are
// stored as they are read, so a failure leaves the earlier ones in the storage.
inline base::Error StoreCatFileBatch(std::string_view out, storer::EncodedObjectStorer& st) {
  size_t at = 0;
  while (at < out.size()) {
    size_t eol = out.find('\n', at);
    if (eol == std::string_view::npos) return base::Error::New("batch output: header without line end");
    std::string_view header = out.substr(at, eol - at);
    size_t s1 = header.find(' '), s2 = header.rfind(' ');
    ASSIGN_OR_RETURN(ObjectType type, ParseObjectType(header.substr(s1 + 1, s2 - s1 - 1)));
    // The size, not a search for a line end, bounds the content, since content may hold line ends
    // itself.
    size_t size = std::stoul(std::string(header.substr(s2 + 1)));
    if (eol + 1 + size > out.size()) return base::Error::New("batch output: short content");
    auto o = std::make_shared<MemoryObject>();
    o->SetType(type);
    auto p = reinterpret_cast<const std::byte*>(out.data() + eol + 1);
    o->SetContent(std::vector<std::byte>(p, p + size));
    ASSIGN_OR_RETURN(auto h, st.SetEncodedObject(o));
    if (h.String() != header.substr(0, s1)) return base::Errorf("batch output: id differs for {}", header);
    // Steps over the content and its closing line end: eol 50 and size 4 put the next header at
    // 56.
    at = eol + 1 + size + 1;
  }
  return {};
}

}  // namespace gitengine::plumbing::object::internal
