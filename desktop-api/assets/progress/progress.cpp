/*
 * Maps two steps onto one percentage scale: 3 of 12 gives 6.25 when generating and 43.75 when
 * uploading. With a total of 0, generating reports 100 and uploading reports nothing.
 */
#include "desktop-api/assets/progress/progress.h"

namespace desktopapi::assets::progress {

void Generate(int64_t done, int64_t total, const Export& callback) {
  if (!callback) return;
  if (total == 0) {
    callback("generate-assets", done, 0, 100);
    return;
  }
  callback("generate-assets", done, total, static_cast<double>(done) / static_cast<double>(total) * 25);
}

void Upload(int64_t done, int64_t total, const Export& callback) {
  if (!callback || total == 0) return;
  callback("upload-assets", done, total, static_cast<double>(done) / static_cast<double>(total) * 75 + 25);
}

}  // namespace desktopapi::assets::progress
