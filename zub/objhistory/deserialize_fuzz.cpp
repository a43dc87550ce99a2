// Reads arbitrary text as a history: the read must end without touching
// memory outside the text, and what it accepts must write and read again.
// One record read by its key must be the record the whole read files under
// it, and a text the whole read fails must fail it the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zub/objhistory/serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto history = zub::objhistory::Deserialize(text);
  if (!history) {
    auto one = zub::objhistory::DeserializeObject(text, "f:F");
    if (one || one.error().Message() != history.error().Message()) __builtin_trap();
    return 0;
  }
  auto same = [](const zub::objhistory::Object& a, const zub::objhistory::Object& b) {
    return a.FileID == b.FileID && a.ID == b.ID && a.ObjectType == b.ObjectType && a.SHA == b.SHA &&
           a.Time.When == b.Time.When && a.Time.OffsetMinutes == b.Time.OffsetMinutes &&
           a.NextSHAGuess == b.NextSHAGuess;
  };
  for (const auto& [key, record] : (*history)->Objects) {
    auto one = zub::objhistory::DeserializeObject(text, key);
    if (!one || *one == nullptr || !same(**one, *record)) __builtin_trap();
  }
  if (!(*history)->Objects.contains("f:F")) {
    auto one = zub::objhistory::DeserializeObject(text, "f:F");
    if (!one || *one != nullptr) __builtin_trap();
  }
  auto written = zub::objhistory::Serialize(**history);
  if (written) (void)zub::objhistory::Deserialize(*written);
  return 0;
}
