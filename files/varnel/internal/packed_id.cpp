/*
 * Packs an id so that unpacking gives back the same text: sixteen bytes for a UUID whose letters
 * share one case, the text itself otherwise. FormOfID picks the form, and that form must then go
 * to PackID and UnpackID alike, since the packed bytes do not tell it. PackedIDs stores the form
 * as a byte before each id, so At can decode an entry from held_ and ends_ alone.
 */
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
  // The packed bytes keep no case per letter, so an id mixing cases would come back changed; it
  // stays text.
  if (upper && lower) return IDForm::kText;
  // An id without letters counts as upper; either digit table gives it back alike.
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
    // The first digit is the high half: "3F" gives 3 << 4 | 15, which is 0x3F.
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

void PackedIDs::Append(std::string_view id) {
  const IDForm form = FormOfID(id);
  const size_t start = held_.size();
  held_.resize(start + 1 + PackedIDSize(id, form));
  held_[start] = static_cast<char>(form);
  PackID(id, form, held_.data() + start + 1);
  // A list of ids is far below 4 GiB.
  ends_.push_back(static_cast<uint32_t>(held_.size()));
}

void PackedIDs::PopBack() {
  ends_.pop_back();
  held_.resize(ends_.empty() ? 0 : ends_.back());
}

void PackedIDs::Clear() {
  held_.clear();
  ends_.clear();
}

std::string_view PackedIDs::HeldAt(size_t at) const {
  // An entry starts where the one before it ends: after a packed UUID and the text "ab", ends_ is
  // 17, 20, so entry 1 is bytes 17 to 19.
  const uint32_t start = at == 0 ? 0 : ends_[at - 1];
  return std::string_view(held_).substr(start, ends_[at] - start);
}

std::string PackedIDs::At(size_t at) const {
  const std::string_view held = HeldAt(at);
  return UnpackID(held.substr(1), static_cast<IDForm>(held[0]));
}

}  // namespace files::varnel::internal
