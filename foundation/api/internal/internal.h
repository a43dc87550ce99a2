// The small pieces of the asset upload, for tests.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "base/error.h"

namespace foundation::api::internal {

// The content type of data by the WHATWG MIME Sniffing rules for a resource
// of unknown type ("application/octet-stream" when nothing fits and the data
// holds binary bytes).
std::string DetectContentType(std::span<const std::byte> data);

// The SHA-256 multihash of a file's bytes as 68 hexadecimal digits ("1220...").
base::Result<std::string> ContentDigest(const std::filesystem::path& path);

}  // namespace foundation::api::internal
