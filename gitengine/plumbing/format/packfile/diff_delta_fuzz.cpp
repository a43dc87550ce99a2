// DiffDelta over arbitrary input: two bytes of base length (little endian),
// the base, then the target. The delta must give the target back, and a
// size bound must give up exactly when the delta would reach it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "gitengine/plumbing/format/packfile/diff_delta.h"
#include "gitengine/plumbing/format/packfile/patch_delta.h"

namespace packfile = gitengine::plumbing::format::packfile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t base_size = std::min<size_t>(data[0] | (size_t{data[1]} << 8), size - 2);
  std::span<const std::byte> all(reinterpret_cast<const std::byte*>(data) + 2, size - 2);
  const auto base = all.first(base_size);
  const auto target = all.subspan(base_size);
  // A delta of nothing is never made: the selector's bounds are above its size.
  if (target.empty()) return 0;
  packfile::DeltaIndex index;
  const auto delta = packfile::DiffDelta(index, base, target);
  auto back = packfile::PatchDelta(base, delta);
  if (!back || !std::ranges::equal(*back, target)) std::abort();
  std::vector<std::byte> out;
  if (packfile::DiffDeltaInto(out, index, base, target, delta.size())) std::abort();
  out.clear();
  if (!packfile::DiffDeltaInto(out, index, base, target, delta.size() + 1) || out != delta) std::abort();
  return 0;
}
