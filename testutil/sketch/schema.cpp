// Checks written packages against the public JSON schemas of the format,
// through the schema validator of stored documents.
#include "testutil/sketch/schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/json/decode.h"
#include "files/file/varnel/validate/schema/schema.h"
#include "files/sketch/package.h"
#include "foundation/zip/reader.h"
#include "foundation/zip/reader.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace schema = files::file::varnel::validate::schema;

}  // namespace

// Returns one violation a line, or an empty string when the document conforms. A schema that does
// not compile or a check that cannot run also comes back as text, so a test for emptiness catches
// those as well.
std::string SchemaViolations(const fs::path& schema_path, const json::Value& doc) {
  auto compiled = schema::Compiled(testutil::ReadFileOrDie(schema_path));
  if (!compiled) return "schema: " + compiled.error().Message();
  auto violations = (*compiled)->Check(doc);
  if (!violations) return "validator: " + violations.error().Message();
  std::string out;
  for (const schema::Violation& v : *violations) out += schema::Text(v) + "\n";
  return out;
}

// Maps an entry's path in the archive to its schema, so "pages/X.json" gives page.schema.json. An
// empty result means the entry has no schema here, and PackageViolations passes over it.
std::string SchemaFileFor(std::string_view entry) {
  return entry == "document.json"      ? "document.schema.json"
         : entry == "meta.json"        ? "meta.schema.json"
         : entry == "user.json"        ? "user.schema.json"
         : entry.starts_with("pages/") ? "page.schema.json"
                                       : "";
}

namespace {

// What the system writes differs from the newest published schemas in known
// ways: its documents carry version 112 and lower-case UUIDs, its skeletons
// have members of their own and lack those of later Sketch versions.
bool KnownDifference(std::string_view line) {
  // Compared with the whole line, path included: a missing do_objectID is accepted under "assets"
  // but still reported anywhere else.
  static constexpr std::string_view kLines[] = {
      "(root): document is required",
      "assets: do_objectID is required",
      "do_objectID: Does not match pattern",
      "version: Must be one of the values of the enumeration",
      "(root): perDocumentLibraries is required",
      "(root): isTemplate is required",
      "(root): autosaved is required",
      "(root): build is required",
      "(root): commit is required",
      "(root): saveHistory is required",
      "created: build is required",
      "created: commit is required",
  };
  // Accepted as additional members at the root of a document only.
  static constexpr std::string_view kOwnMembers[] = {"enableLayerInteraction", "enableSliceInteraction", "userInfo",
                                                     "includeInCloudUpload", "fonts"};
  for (std::string_view known : kLines) {
    if (line == known) return true;
  }
  for (std::string_view member : kOwnMembers) {
    if (line == "(root): Additional property " + std::string(member) + " is not allowed") return true;
  }
  return false;
}

}  // namespace

// Filters the text of SchemaViolations line by line. Its "schema: " and "validator: " failures
// match no known line and so remain.
std::string WithoutKnownDifferences(const std::string& violations) {
  std::string out;
  std::istringstream lines(violations);
  for (std::string line; std::getline(lines, line);) {
    if (!KnownDifference(line)) out += line + "\n";
  }
  return out;
}

// Zips each unpacked reference document into `dir` and returns the paths of the results. An empty
// `only` takes all version folders, otherwise the folder's name must equal it. `dir` has to be
// absolute, because zip runs from inside each document's folder.
std::vector<fs::path> ReferencePackages(const fs::path& dir, std::string_view only) {
  std::vector<fs::path> packages;
  fs::create_directories(dir);
  const fs::path reference = testutil::SharedDir() / "corpus" / "sketch-reference";
  // One shell for all of them: a process per folder would dominate the test.
  std::string zip_all = "set -e";
  for (const auto& version : fs::directory_iterator(reference)) {
    if (!version.is_directory() || (!only.empty() && version.path().filename() != only)) continue;
    for (const auto& doc : fs::directory_iterator(version.path())) {
      // The version is part of the name, so documents of the same name in two versions do not
      // collide: "a" under "97" becomes 97-a.sketch.
      const fs::path out = dir / (version.path().filename().string() + "-" + doc.path().filename().string() + ".sketch");
      // The parentheses keep each cd to its own subshell. Zipping "." from inside the folder puts
      // document.json at the archive's root, where SchemaFileFor looks for it. With "set -e" the
      // first failing document stops the whole command.
      zip_all += "; (cd '" + doc.path().string() + "' && zip -q -r -X -D '" + out.string() + "' .)";
      packages.push_back(out);
    }
  }
  testutil::MustRun(zip_all);
  return packages;
}

// Adds the real documents, when that folder exists, to the zipped reference ones. Those are
// returned at their place in the shared corpus, not copied, so callers must only read them. Files
// that are not valid zips are checked here and left out of the result.
std::vector<fs::path> CorpusPackages(const fs::path& dir) {
  std::vector<fs::path> packages = ReferencePackages(dir);
  const fs::path real = testutil::SharedDir() / "corpus" / "sketch";
  if (fs::exists(real)) {
    for (const auto& f : fs::directory_iterator(real)) {
      // Documents of Sketch's older, non-zip form must fail clearly.
      if (testutil::Run("unzip -tq '" + f.path().string() + "' >/dev/null 2>&1").exit_code == 0) {
        packages.push_back(f.path());
        continue;
      }
      auto pkg = ReadPackage(f.path());
      EXPECT_FALSE(pkg.has_value()) << f.path();
      // A failed EXPECT does not leave the function, so the error is read only when there is one.
      if (!pkg) {
        EXPECT_TRUE(base::Is(pkg.error(), ErrLegacySketchFormat)) << pkg.error().Message();
      }
    }
  }
  return packages;
}

// Returns an empty string when each entry with a schema conforms, apart from the known
// differences. Violations are collected over all entries under the entry's name, while an entry
// that cannot be opened or decoded ends the walk with its error alone.
std::string PackageViolations(const fs::path& package) {
  const fs::path schemas = testutil::SharedDir() / "schemas" / "sketch-file-format";
  auto archive = foundation::zip::OpenReader(package);
  if (!archive) return "archive: " + archive.error().Message();
  std::string out;
  for (const foundation::zip::File& f : (*archive)->File()) {
    const std::string schema = SchemaFileFor(f.Name());
    if (schema.empty()) continue;
    auto r = f.Open();
    if (!r) return std::string(f.Name()) + ": " + r.error().Message();
    // A failed read is passed on as empty text, which is not valid JSON, so reporting it is left
    // to the decoding.
    base::Result<json::Value> value = json::Decode(base::ReadAll(**r).value_or(""));
    if (!value) return std::string(f.Name()) + ": " + value.error().Message();
    const std::string violations = WithoutKnownDifferences(SchemaViolations(schemas / schema, *value));
    if (!violations.empty()) out += std::string(f.Name()) + ":\n" + violations;
  }
  return out;
}

// Reads a whole archive into memory as names and contents. Failures are recorded as test failures
// without stopping: an entry that cannot be opened is left out, and one that cannot be read stays
// with empty content.
std::vector<ArchiveEntry> ArchiveEntries(const std::filesystem::path& path) {
  std::vector<ArchiveEntry> out;
  auto archive = foundation::zip::OpenReader(path);
  EXPECT_TRUE(archive.has_value()) << path;
  if (!archive) return out;
  for (const foundation::zip::File& f : (*archive)->File()) {
    auto r = f.Open();
    EXPECT_TRUE(r.has_value()) << f.Name();
    if (!r) continue;
    auto content = base::ReadAll(**r);
    EXPECT_TRUE(content.has_value()) << f.Name();
    EXPECT_FALSE((*r)->Close());
    out.push_back({std::string(f.Name()), content.value_or("")});
  }
  EXPECT_FALSE((*archive)->Close());
  return out;
}

}  // namespace files::sketch
