#include "files/varnel/internal/packed_id.h"

namespace files::varnel::internal {

namespace {

constexpr size_t kUUIDTextSize = 36;
constexpr size_t kUUIDSize = 16;
constexpr std::string_view kUpperDigits = "0123456789ABCDEF";
constexpr std::string_view kLowerDigits = "0123456789abcdef";

bool IsUUIDDash(size_t at) { return at == 8 || at == 13 || at == 18 || at == 23; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

}  // namespace

IDForm FormOfID(std::string_view id) {
  if (id.size() != kUUIDTextSize) return IDForm::kText;
  bool upper = false, lower = false;
  for (size_t at = 0; at < id.size(); ++at) {
    const char c = id[at];
    if (IsUUIDDash(at) != (c == '-')) return IDForm::kText;
    if (c == '-' || (c >= '0' && c <= '9')) continue;
    if (c >= 'A' && c <= 'F') {
      upper = true;
    } else if (c >= 'a' && c <= 'f') {
      lower = true;
    } else {
      return IDForm::kText;
    }
  }
  if (upper && lower) return IDForm::kText;
  return lower ? IDForm::kLowerUUID : IDForm::kUpperUUID;
}

size_t PackedIDSize(std::string_view id, IDForm form) { return form == IDForm::kText ? id.size() : kUUIDSize; }

void PackID(std::string_view id, IDForm form, char* out) {
  if (form == IDForm::kText) {
    id.copy(out, id.size());
    return;
  }
  // Two digits a byte; the groups between the dashes are of even length.
  size_t n = 0;
  for (size_t at = 0; at < kUUIDTextSize; ++at) {
    if (IsUUIDDash(at)) continue;
    out[n++] = static_cast<char>(DigitValue(id[at]) << 4 | DigitValue(id[at + 1]));
    ++at;
  }
}

std::string UnpackID(std::string_view held, IDForm form) {
  if (form == IDForm::kText) return std::string(held);
  const std::string_view digits = form == IDForm::kUpperUUID ? kUpperDigits : kLowerDigits;
  std::string id;
  id.reserve(kUUIDTextSize);
  for (size_t i = 0; i < kUUIDSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    const auto byte = static_cast<unsigned char>(held[i]);
    id += digits[byte >> 4];
    id += digits[byte & 0xF];
  }
  return id;
}

}  // namespace files::varnel::internal
