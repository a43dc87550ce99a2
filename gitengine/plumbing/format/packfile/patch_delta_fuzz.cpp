// PatchDelta over arbitrary input: two bytes of source length (little
// endian), the source, then the delta.
#include <cstddef>
#include <cstdint>
#include <span>

#include "gitengine/plumbing/format/packfile/patch_delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t source_size = std::min<size_t>(data[0] | (size_t{data[1]} << 8), size - 2);
  std::span<const std::byte> all(reinterpret_cast<const std::byte*>(data) + 2, size - 2);
  auto target = gitengine::plumbing::format::packfile::PatchDelta(all.first(source_size), all.subspan(source_size));
  (void)target;
  return 0;
}
