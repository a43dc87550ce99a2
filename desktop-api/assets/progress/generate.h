// The asset-generation step on the export's progress scale: generating
// covers 0 to 25, the upload that follows 25 to 100.
#pragma once

#include <cstdint>

#include "desktop-api/assets/progress/progress.h"

namespace desktopapi::assets::progress {

// Reports "generate-assets" with done ÷ total × 25; with a total of 0, 100.
void Generate(int64_t done, int64_t total, const Export& report);

}  // namespace desktopapi::assets::progress
