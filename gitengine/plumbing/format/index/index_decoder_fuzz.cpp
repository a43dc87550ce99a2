// Index files of any shape: decoding fails cleanly or gives an index that
// encodes (when version 2 allows it) and reads back to the same entries.
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "gitengine/plumbing/format/index/decoder.h"
#include "gitengine/plumbing/format/index/encoder.h"

namespace idx = gitengine::plumbing::format::index;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::BytesReader r(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  idx::Index index;
  if (idx::NewDecoder(r).Decode(index)) return 0;
  index.Version = 2;
  for (auto& e : index.Entries) e->SkipWorktree = e->IntentToAdd = false;
  base::StringWriter w;
  if (idx::NewEncoder(w).Encode(index)) __builtin_trap();
  base::BytesReader again(w.str());
  idx::Index back;
  if (idx::NewDecoder(again).Decode(back) || back.String() != index.String()) __builtin_trap();
  return 0;
}
