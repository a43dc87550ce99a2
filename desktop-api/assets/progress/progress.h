// The progress callback of asset exports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace desktopapi::assets::progress {

// A named step ("generate-assets", "upload-assets"), its done and total
// counts and the percentage of the whole export.
using Export = std::function<void(const std::string& step, int64_t completed, int64_t total, double percentage)>;

}  // namespace desktopapi::assets::progress
