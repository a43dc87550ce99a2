/*
 * Recognises and creates identifiers in the 36-character UUID text form. ValidateUUID turns a
 * refusal by IsUUID into an error that quotes the text.
 */
#include "base/uuid.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

#include "base/text.h"

namespace base {

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string NewUUID() {
  // std::random_device reads the kernel's random source; a failure there
  // throws, which is fatal as it should be.
  thread_local std::random_device device;
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); i += 4) {
    const uint32_t r = device();
    for (size_t j = 0; j < 4; ++j) b[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  // Each mask keeps the random low bits and fixes the high ones: 0xAB becomes 0x4B here, and 0xFF
  // in b[8] becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 digits, 4 dashes and the terminating NUL, which the returned string leaves out.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text, 36);
}

Error ValidateUUID(std::string_view text) {
  if (IsUUID(text)) return {};
  return Wrap(ErrInvalidUUID, Quote(text));
}

}  // namespace base
