// For the tests: one line per entry of an archive, as python3's zipfile
// and as our reader see it, so that the two can be compared whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/zip/reader.h"

namespace foundation::zip::testing {

// An entry's whole data, checked as Open checks it.
base::Result<std::string> ReadEntry(const File& f);
std::string Hex(std::string_view s);
// Name, comment, method, flags, CRC-32, sizes, MS-DOS time fields and data,
// of each archive in one run of python3.
std::vector<std::string> PythonListings(const std::vector<std::filesystem::path>& archives, bool with_data = true);
// The same lines from our reader.
std::string OurListing(const Reader& r, bool with_data = true);
std::string OurListing(const std::filesystem::path& archive, bool with_data = true);

}  // namespace foundation::zip::testing
