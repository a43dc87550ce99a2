/*
 * Reports generating as a share of 25 percent: 3 of 12 gives 6.25, a total of 0 gives 100.
 */
#include "desktop-api/assets/progress/generate.h"

namespace desktopapi::assets::progress {

void Generate(int64_t done, int64_t total, const Export& report) {
  if (total == 0) {
    report("generate-assets", done, 0, 100);
    return;
  }
  report("generate-assets", done, total, static_cast<double>(done) / static_cast<double>(total) * 25);
}

}  // namespace desktopapi::assets::progress
