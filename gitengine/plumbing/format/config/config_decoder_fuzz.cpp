// Configuration text of any shape: decoding fails cleanly or gives a
// configuration that encodes and reads back to the same sections and values.
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "gitengine/plumbing/format/config/decoder.h"
#include "gitengine/plumbing/format/config/encoder.h"

namespace cfg = gitengine::plumbing::format::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::BytesReader r(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  cfg::Config c = cfg::New();
  if (cfg::NewDecoder(r).Decode(c)) return 0;
  base::StringWriter w;
  if (cfg::NewEncoder(w).Encode(c)) return 0;  // a subsection name or value git cannot hold
  base::BytesReader again(w.str());
  cfg::Config back = cfg::New();
  if (cfg::NewDecoder(again).Decode(back)) __builtin_trap();
  base::StringWriter w2;
  if (cfg::NewEncoder(w2).Encode(back) || w2.str() != w.str()) __builtin_trap();
  return 0;
}
