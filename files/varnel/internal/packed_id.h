// Object ids as packed records hold them: an id that is a UUID in one case
// (as a Sketch layer's are) as its 16 bytes, any other as its text, so that
// the thousands of ids a large document's records keep take less than half
// their text's room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace files::varnel::internal {

// How an id is held.
enum class IDForm : uint8_t { kText, kUpperUUID, kLowerUUID };

IDForm FormOfID(std::string_view id);
// The room the id takes held in `form` (FormOfID's, or kText).
size_t PackedIDSize(std::string_view id, IDForm form);
// Writes the id in `form` at `out`, which has PackedIDSize bytes of room.
void PackID(std::string_view id, IDForm form, char* out);
// The id that PackID held as `held` in `form`.
std::string UnpackID(std::string_view held, IDForm form);

// IDs one after another in one text, each as its form's byte and its
// packed bytes, and where each ends.
class PackedIDs {
 public:
  // The room an ID takes held.
  static size_t HeldSize(std::string_view id) { return 1 + PackedIDSize(id, FormOfID(id)); }

  size_t Size() const { return ends_.size(); }
  // Room for `count` IDs, and for `held_bytes` of them as held when that is known.
  void Reserve(size_t count, size_t held_bytes = 0) {
    ends_.reserve(count);
    held_.reserve(held_bytes);
  }
  void Append(std::string_view id);
  void PopBack();
  void Clear();
  // The ID at `at` as held, which tells IDs apart as their texts do.
  std::string_view HeldAt(size_t at) const;
  std::string At(size_t at) const;

 private:
  std::string held_;
  std::vector<uint32_t> ends_;  // where each ends in held_
};

}  // namespace files::varnel::internal
