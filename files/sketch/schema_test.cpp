// Checks written packages against the public JSON schemas of the format,
// through the schema validator of stored documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "files/file/varnel/validate/schema/schema.h"
#include "files/fileapi/file.h"
#include "files/sketch/package.h"
#include "files/sketch/reader.h"
#include "files/sketch/schema_test.h"
#include "files/sketch/writer.h"
#include "foundation/zip/reader.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace schema = files::file::varnel::validate::schema;

}  // namespace

std::string SchemaViolations(const fs::path& schema_path, const json::Value& doc) {
  auto compiled = schema::Compiled(testutil::ReadFileOrDie(schema_path));
  if (!compiled) return "schema: " + compiled.error().Message();
  auto violations = (*compiled)->Check(doc);
  if (!violations) return "validator: " + violations.error().Message();
  std::string out;
  for (const schema::Violation& v : *violations) out += schema::Text(v) + "\n";
  return out;
}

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

// The lines of a violation text that are not known differences.
std::string WithoutKnownDifferences(const std::string& violations) {
  std::string out;
  std::istringstream lines(violations);
  for (std::string line; std::getline(lines, line);) {
    if (!KnownDifference(line)) out += line + "\n";
  }
  return out;
}

}  // namespace

std::vector<fs::path> CorpusPackages(const fs::path& dir) {
  std::vector<fs::path> packages;
  const fs::path reference = testutil::SharedDir() / "corpus" / "sketch-reference";
  // One shell for all of them: a process per folder would dominate the test.
  std::string zip_all = "set -e";
  for (const auto& version : fs::directory_iterator(reference)) {
    if (!version.is_directory()) continue;
    for (const auto& doc : fs::directory_iterator(version.path())) {
      const fs::path out = dir / (version.path().filename().string() + "-" + doc.path().filename().string() + ".sketch");
      zip_all += "; (cd '" + doc.path().string() + "' && zip -q -r -X -D '" + out.string() + "' .)";
      packages.push_back(out);
    }
  }
  testutil::MustRun(zip_all);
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
      if (!pkg) {
        EXPECT_TRUE(base::Is(pkg.error(), ErrLegacySketchFormat)) << pkg.error().Message();
      }
    }
  }
  return packages;
}

std::string PackageViolations(const fs::path& package) {
  const fs::path schemas = testutil::SharedDir() / "schemas" / "sketch-file-format";
  auto archive = foundation::zip::OpenReader(package);
  if (!archive) return "archive: " + archive.error().Message();
  std::string out;
  for (const foundation::zip::File& f : (*archive)->File()) {
    const std::string schema = SchemaFileFor(f.Name);
    if (schema.empty()) continue;
    auto r = f.Open();
    if (!r) return f.Name + ": " + r.error().Message();
    base::Result<json::Value> value = json::Decode(base::ReadAll(**r).value_or(""));
    if (!value) return f.Name + ": " + value.error().Message();
    const std::string violations = WithoutKnownDifferences(SchemaViolations(schemas / schema, *value));
    if (!violations.empty()) out += f.Name + ":\n" + violations;
  }
  return out;
}

namespace {

TEST(Schema, WrittenEntriesValidate) {
  testutil::TempDir tmp;
  const fs::path schemas = testutil::SharedDir() / "schemas" / "sketch-file-format";
  const fs::path reference = testutil::SharedDir() / "corpus" / "sketch-reference";
  // The decoded entries written back as they were read, and the document
  // read into the file model and written from it.
  const auto write_package = [](const fs::path& in, const fs::path& out) -> base::Error {
    ASSIGN_OR_RETURN(Package pkg, ReadPackage(in));
    ASSIGN_OR_RETURN(base::File file, base::File::Create(out));
    DefaultZipWriter zw(&file);
    return base::CheckClose(file, WritePackage(pkg, zw));
  };
  const auto write_model = [](const fs::path& in, const fs::path& out) -> base::Error {
    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> file, NewPathReader(in)->Read(base::Context::Background()));
    return WriteToPath(base::Context::Background(), file, out);
  };
  struct Writer {
    const char* name;
    std::function<base::Error(const fs::path&, const fs::path&)> write;
    bool known_differences;  // what the skeletons and the reading rules make differ
  };
  const Writer kWriters[] = {{"package", write_package, false}, {"model", write_model, true}};
  for (const char* doc : {"121/symbols", "121/text", "118/library-styles", "120/images"}) {
    const fs::path in = tmp / "in.sketch", out = tmp / "out.sketch";
    testutil::MustRun("rm -f in.sketch && cd '" + (reference / doc).string() + "' && zip -q -r -X -D '" + in.string() +
                      "' .");
    for (const Writer& w : kWriters) {
      SCOPED_TRACE(std::string(doc) + " " + w.name);
      base::Error err = w.write(in, out);
      ASSERT_FALSE(err) << err.Message();
      auto written = foundation::zip::OpenReader(out);
      ASSERT_TRUE(written.has_value());
      for (const foundation::zip::File& f : (*written)->File()) {
        const std::string schema = SchemaFileFor(f.Name);
        if (schema.empty()) continue;
        auto r = f.Open();
        ASSERT_TRUE(r.has_value());
        base::Result<json::Value> value = json::Decode(base::ReadAll(**r).value_or(""));
        ASSERT_TRUE(value.has_value()) << f.Name;
        // The schemas are stricter than what Sketch itself writes ("fonts"
        // in meta.json, members newer than the document): the written entry
        // must validate exactly as well as the entry it was read from.
        const std::string source = testutil::MustRun("unzip -p '" + in.string() + "' '" + f.Name + "'");
        std::string want = f.Name == "user.json" && source.empty()
                               ? SchemaViolations(schemas / schema, json::Value(json::Map()))
                               : SchemaViolations(schemas / schema, json::Decode(source).value_or(json::Value()));
        std::string got = SchemaViolations(schemas / schema, *value);
        if (w.known_differences) {
          // Members the skeletons add may mend what the source lacked: every
          // violation left must be one of the source's.
          std::istringstream lines(WithoutKnownDifferences(got));
          got.clear();
          for (std::string line; std::getline(lines, line);) {
            if (want.find(line + "\n") == std::string::npos) got += line + "\n";
          }
          want.clear();
        }
        EXPECT_EQ(got, want) << f.Name;
      }
    }
  }
  // The adapter does report violations.
  EXPECT_NE(SchemaViolations(schemas / "meta.schema.json", json::Value(json::Map{{"version", "x"}})), "");
}

}  // namespace
}  // namespace files::sketch
