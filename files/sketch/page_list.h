// The check of a package's page list, for a document about to be stored: a
// list that names pages the package does not hold, or names none, would store
// the document without them, and every layer of the stored document would be
// gone; a page listed twice would be written back twice, as two entries of
// one name. (Reading alone passes over such pages.)
#pragma once

#include <filesystem>

#include "base/error.h"

namespace files::sketch {

// Refuses, named by package::AtEntry: document.json listing no pages or a
// page twice (as document.json), and a listed page whose entry
// "pages/<id>.json" the package does not hold (as that entry). A package that
// cannot be read is left to the reader, whose failure names what is wrong.
[[nodiscard]] base::Error CheckPageList(const std::filesystem::path& path);

}  // namespace files::sketch
