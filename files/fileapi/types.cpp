#include "files/fileapi/types.h"

#include <array>

namespace files::fileapi {

bool Valid(std::string_view object_type) {
  static constexpr std::array<std::string_view, 5> kTypes = {
      kObjectTypeFile, kObjectTypePage, kObjectTypeLayer, kObjectTypeSharedItem, kObjectTypeResource};
  for (std::string_view t : kTypes) {
    if (t == object_type) return true;
  }
  return false;
}

}  // namespace files::fileapi
