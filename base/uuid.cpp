#include "base/uuid.h"

#include "base/text.h"

namespace base {

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Error ValidateUUID(std::string_view text) {
  if (IsUUID(text)) return {};
  return Wrap(ErrInvalidUUID, Quote(text));
}

}  // namespace base
