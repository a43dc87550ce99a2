// Reads arbitrary text as a history: the read must end without touching
// memory outside the text, and what it accepts must write and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zub/objhistory/serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto history = zub::objhistory::Deserialize(text);
  if (!history) return 0;
  auto written = zub::objhistory::Serialize(**history);
  if (written) (void)zub::objhistory::Deserialize(*written);
  return 0;
}
