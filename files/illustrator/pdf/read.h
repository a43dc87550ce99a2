// Reading a document's PDF: through the module in the programs, by the same
// code linked in everywhere else (tests, benchmarks, the plug-in).
#pragma once

#include <filesystem>

#include "base/error.h"
#include "files/illustrator/pdf/document.h"

namespace files::illustrator::pdf {

// The payload (base::As) of the failure to open the module: missing beside
// the program, unloadable, or of another build. The failure's own text says
// which, after "loading the PDF reader".
struct ModuleUnavailable {
  std::filesystem::path File;
};

// Reads the PDF at `path` into `out` (its failures are in `out`); an error
// only when the module cannot be opened.
[[nodiscard]] base::Error Read(const std::filesystem::path& path, Document& out);

}  // namespace files::illustrator::pdf
