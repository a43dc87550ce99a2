// For tests of every layer that writes .sketch packages: checks of written
// entries against the public JSON schemas of the format, and the corpus of
// real documents.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace files::sketch {

// Every failure of one value against one schema file, as text; empty when
// the value validates.
std::string SchemaViolations(const std::filesystem::path& schema_path, const base::json::Value& doc);
// The schema file (in the shared schema folder) of a package entry: empty
// for entries no schema covers.
std::string SchemaFileFor(std::string_view entry);
// The lines of a violation text that are not known differences between what
// the system writes and the newest schemas.
std::string WithoutKnownDifferences(const std::string& violations);
// The failures of every document.json, meta.json, user.json and page entry
// of the package, each headed by its entry name, leaving out the known
// differences between what the system writes and the newest schemas; empty
// when all validate.
std::string PackageViolations(const std::filesystem::path& package);

// The reference documents of one format version ("121"), or of every one
// when `version` is empty, each zipped into `dir` as
// <version>-<document>.sketch.
std::vector<std::filesystem::path> ReferencePackages(const std::filesystem::path& dir,
                                                     std::string_view version = {});
// The reference documents zipped into `dir`, then the zip packages of the
// shared corpus. Its legacy documents (SQLite, not zip) are checked to fail
// with ErrLegacySketchFormat and left out.
std::vector<std::filesystem::path> CorpusPackages(const std::filesystem::path& dir);

// One entry of an archive: its name and its uncompressed bytes.
struct ArchiveEntry {
  std::string name;
  std::string bytes;
};
// The entries of the archive at `path` in archive order, each checked against
// its CRC-32 as it is read; a failure to read one is a test failure.
std::vector<ArchiveEntry> ArchiveEntries(const std::filesystem::path& path);

}  // namespace files::sketch
