// Any input either fails to decode or decodes to a value that encodes, and
// whose encoding decodes to the same value (with integers kept, to a value of
// the same encoding: 1.0 comes back as the integer 1). Read in small pieces,
// it decodes as its whole text does, to the same value or the same failure.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/io.h"
#include "base/json/decode.h"
#include "base/json/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool keep_integers : {false, true}) {
    auto value = base::json::Decode(text, {.keep_integers = keep_integers});
    if (!value) continue;
    auto encoded = base::json::Encode(*value);
    if (!encoded) std::abort();
    auto again = base::json::Decode(*encoded, {.keep_integers = keep_integers});
    if (!again) std::abort();
    if (keep_integers ? *base::json::Encode(*again) != *encoded : !(*again == *value)) std::abort();
  }
  const auto whole = base::json::DecodeFirst(text);
  base::BytesReader input(text);
  const auto pieces = base::json::DecodeFirst(input, {.size_hint = size, .piece = 1 + size % 13});
  if (whole.has_value() != pieces.has_value()) std::abort();
  if (whole ? whole->end != pieces->end || !(whole->value == pieces->value)
            : whole.error().Message() != pieces.error().Message()) {
    std::abort();
  }
  return 0;
}
