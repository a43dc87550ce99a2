// Maps references to other documents onto local editing paths and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/varnelref/ref.h"

namespace files::fileapi {

class RefHelper {
 public:
  virtual ~RefHelper() = default;
  // The local editing-file path of the referenced document.
  [[nodiscard]] virtual base::Result<std::string> EditPath(const varnelref::Ref& ref) = 0;
  // The reference when `path` is an editing path of a referenced document.
  virtual std::optional<varnelref::Ref> ParseEditPath(std::string_view path) = 0;
};

}  // namespace files::fileapi
