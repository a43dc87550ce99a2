// Checks written packages against the public JSON schemas of the format,
// through the schema validator of stored documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "files/fileapi/file.h"
#include "files/sketch/package.h"
#include "files/sketch/reader.h"
#include "files/sketch/writer.h"
#include "foundation/zip/reader.h"
#include "testutil/sketch/schema.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

}  // namespace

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
        const std::string schema = SchemaFileFor(f.Name());
        if (schema.empty()) continue;
        auto r = f.Open();
        ASSERT_TRUE(r.has_value());
        base::Result<json::Value> value = json::Decode(base::ReadAll(**r).value_or(""));
        ASSERT_TRUE(value.has_value()) << f.Name();
        // The schemas are stricter than what Sketch itself writes ("fonts"
        // in meta.json, members newer than the document): the written entry
        // must validate exactly as well as the entry it was read from.
        const std::string source = testutil::MustRun("unzip -p '" + in.string() + "' '" + std::string(f.Name()) + "'");
        std::string want = f.Name() == "user.json" && source.empty()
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
        EXPECT_EQ(got, want) << f.Name();
      }
    }
  }
  // The adapter does report violations.
  EXPECT_NE(SchemaViolations(schemas / "meta.schema.json", json::Value(json::Map{{"version", "x"}})), "");
}

}  // namespace
}  // namespace files::sketch
