// Object ids as packed records hold them: an id that is a UUID in one case
// (as a Sketch layer's are) as its 16 bytes, any other as its text, so that
// the thousands of ids a large document's records keep take less than half
// their text's room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace files::varnel::internal
