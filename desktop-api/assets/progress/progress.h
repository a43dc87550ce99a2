// The progress callback of asset exports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace desktopapi::assets::progress {

// A named step ("generate-assets", "upload-assets"), its done and total
// counts and the percentage of the whole export.
using Export = std::function<void(const std::string& step, int64_t completed, int64_t total, double percentage)>;

// Generation fills the first quarter: "generate-assets" with done ÷ total ×
// 25, or 100 when there is nothing to generate. A null callback is skipped.
void Generate(int64_t done, int64_t total, const Export& callback);
// Upload fills the rest: "upload-assets" with done ÷ total × 75 + 25.
void Upload(int64_t done, int64_t total, const Export& callback);

}  // namespace desktopapi::assets::progress
