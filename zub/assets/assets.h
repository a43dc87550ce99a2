// Assets of documents by type: only Sketch documents have them.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zub/assets/sketch/sketch.h"

namespace zub::assets {

using ExportOptions = sketch::ExportOptions;

// Span "assets.Read"; another type than "sketch" fails with "assets not
// supported for file type <type>".
base::Result<std::vector<assetapi::Asset>> Read(const base::Context& ctx,
                                                const std::shared_ptr<files::fileapi::File>& doc,
                                                const ExportOptions& options);
// Span "assets.Export"; the same rule.
base::Result<std::vector<assetapi::Asset>> Export(const base::Context& ctx,
                                                  const std::shared_ptr<files::fileapi::File>& doc,
                                                  const std::filesystem::path& destination,
                                                  const ExportOptions& options);

}  // namespace zub::assets
