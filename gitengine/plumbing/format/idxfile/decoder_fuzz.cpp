// The index decoder over arbitrary bytes, then lookups on what decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/io.h"
#include "gitengine/plumbing/format/idxfile/decoder.h"
#include "gitengine/plumbing/format/idxfile/encoder.h"

using namespace gitengine::plumbing::format::idxfile;

// Feeds arbitrary bytes to the index decoder and stops early when they are refused. What decodes
// is walked by offset, each entry is looked up by hash and by offset, and the index is encoded
// again. The results are dropped, since only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::BytesReader source(std::string_view(reinterpret_cast<const char*>(data), size));
  auto idx = NewMemoryIndex();
  if (Decoder(&source).Decode(*idx)) return 0;
  auto entries = idx->EntriesByOffset();
  if (entries) {
    for (auto e = (*entries)->Next(); e; e = (*entries)->Next()) {
      (void)idx->FindOffset(e->Hash);
      (void)idx->FindCRC32(e->Hash);
      (void)idx->FindHash(static_cast<int64_t>(e->Offset));
    }
  }
  base::StringWriter out;
  (void)Encoder(&out).Encode(*idx);
  return 0;
}
