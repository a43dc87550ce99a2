// Checks written packages against the public JSON schemas of the format,
// through a valijson adapter for base::json values.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include <valijson/internal/adapter.hpp>
#include <valijson/internal/basic_adapter.hpp>
#include <valijson/internal/frozen_value.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "files/fileapi/file.h"
#include "files/sketch/package.h"
#include "files/sketch/reader.h"
#include "files/sketch/schema_test.h"
#include "files/sketch/writer.h"
#include "foundation/zip/reader.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace json = base::json;

class JsonAdapter;
using JsonMember = std::pair<std::string, JsonAdapter>;

// Lists and maps are shared handles, so every wrapper below holds its value
// by value at the cost of a share count.
class ArrayIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = JsonAdapter;
  using difference_type = std::ptrdiff_t;
  using pointer = JsonAdapter*;
  using reference = JsonAdapter&;
  explicit ArrayIterator(const json::Value* p) : p_(p) {}
  JsonAdapter operator*() const;
  valijson::adapters::DerefProxy<JsonAdapter> operator->() const;
  bool operator==(const ArrayIterator& o) const { return p_ == o.p_; }
  bool operator!=(const ArrayIterator& o) const { return p_ != o.p_; }
  const ArrayIterator& operator++() {
    ++p_;
    return *this;
  }
  ArrayIterator operator++(int) { return ArrayIterator(p_++); }
  const ArrayIterator& operator--() {
    --p_;
    return *this;
  }
  void advance(std::ptrdiff_t n) { p_ += n; }

 private:
  const json::Value* p_;
};

class MemberIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = JsonMember;
  using difference_type = std::ptrdiff_t;
  using pointer = JsonMember*;
  using reference = JsonMember&;
  explicit MemberIterator(const json::Map::Entry* p) : p_(p) {}
  JsonMember operator*() const;
  valijson::adapters::DerefProxy<JsonMember> operator->() const;
  bool operator==(const MemberIterator& o) const { return p_ == o.p_; }
  bool operator!=(const MemberIterator& o) const { return p_ != o.p_; }
  const MemberIterator& operator++() {
    ++p_;
    return *this;
  }
  MemberIterator operator++(int) { return MemberIterator(p_++); }
  const MemberIterator& operator--() {
    --p_;
    return *this;
  }

 private:
  const json::Map::Entry* p_;
};

class JsonArray {
 public:
  using const_iterator = ArrayIterator;
  using iterator = ArrayIterator;
  JsonArray() = default;
  explicit JsonArray(json::List l) : list_(std::move(l)) {}
  ArrayIterator begin() const { return ArrayIterator(list_.begin()); }
  ArrayIterator end() const { return ArrayIterator(list_.end()); }
  size_t size() const { return list_.Size(); }

 private:
  json::List list_;
};

class JsonObject {
 public:
  using const_iterator = MemberIterator;
  using iterator = MemberIterator;
  JsonObject() = default;
  explicit JsonObject(json::Map m) : map_(std::move(m)) {}
  MemberIterator begin() const { return MemberIterator(map_.begin()); }
  MemberIterator end() const { return MemberIterator(map_.end()); }
  MemberIterator find(const std::string& key) const {
    const json::Value* v = map_.Find(key);
    if (v == nullptr) return end();
    // The entry holding v: entries are contiguous, the value follows the key.
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (&it->value == v) return MemberIterator(it);
    }
    return end();
  }
  size_t size() const { return map_.Size(); }

 private:
  json::Map map_;
};

class FrozenJson : public valijson::adapters::FrozenValue {
 public:
  explicit FrozenJson(json::Value v) : value_(std::move(v)) {}
  FrozenValue* clone() const override { return new FrozenJson(value_); }
  bool equalTo(const valijson::adapters::Adapter& other, bool strict) const override;

 private:
  json::Value value_;
};

class JsonValue {
 public:
  JsonValue() : value_(json::Map()) {}
  JsonValue(json::Value v) : value_(std::move(v)) {}  // NOLINT: valijson converts implicitly
  valijson::adapters::FrozenValue* freeze() const { return new FrozenJson(value_.Clone()); }
  opt::optional<JsonArray> getArrayOptional() const {
    if (!value_.IsList()) return {};
    return JsonArray(value_.AsList());
  }
  bool getArraySize(size_t& n) const {
    if (!value_.IsList()) return false;
    n = value_.AsList().Size();
    return true;
  }
  bool getBool(bool& b) const {
    if (!value_.IsBool()) return false;
    b = value_.AsBool();
    return true;
  }
  bool getDouble(double& d) const {
    if (!value_.IsNumber()) return false;
    d = value_.AsNumber();
    return true;
  }
  // JSON has one kind of number: a decoded double without fraction counts as
  // an integer, as the schemas' "integer" means.
  bool getInteger(int64_t& i) const {
    if (value_.IsInt()) {
      i = value_.AsInt();
      return true;
    }
    if (!isInteger()) return false;
    i = static_cast<int64_t>(value_.AsDouble());
    return true;
  }
  opt::optional<JsonObject> getObjectOptional() const {
    if (!value_.IsMap()) return {};
    return JsonObject(value_.AsMap());
  }
  bool getObjectSize(size_t& n) const {
    if (!value_.IsMap()) return false;
    n = value_.AsMap().Size();
    return true;
  }
  bool getString(std::string& s) const {
    if (!value_.IsText()) return false;
    s = value_.AsText();
    return true;
  }
  static bool hasStrictTypes() { return true; }
  bool isArray() const { return value_.IsList(); }
  bool isBool() const { return value_.IsBool(); }
  bool isDouble() const { return value_.IsDouble() && !isInteger(); }
  bool isInteger() const {
    if (value_.IsInt()) return true;
    const double d = value_.IsDouble() ? value_.AsDouble() : 0.5;
    return std::isfinite(d) && std::trunc(d) == d && std::abs(d) < 9.2e18;
  }
  bool isNull() const { return value_.IsNull(); }
  bool isNumber() const { return value_.IsNumber(); }
  bool isObject() const { return value_.IsMap(); }
  bool isString() const { return value_.IsText(); }

 private:
  json::Value value_;
};

class JsonAdapter : public valijson::adapters::BasicAdapter<JsonAdapter, JsonArray, JsonMember, JsonObject, JsonValue> {
 public:
  JsonAdapter() = default;
  JsonAdapter(const json::Value& v) : BasicAdapter(JsonValue(v)) {}  // NOLINT
};

JsonAdapter ArrayIterator::operator*() const { return JsonAdapter(*p_); }
valijson::adapters::DerefProxy<JsonAdapter> ArrayIterator::operator->() const {
  return valijson::adapters::DerefProxy<JsonAdapter>(**this);
}
JsonMember MemberIterator::operator*() const { return JsonMember(p_->key, JsonAdapter(p_->value)); }
valijson::adapters::DerefProxy<JsonMember> MemberIterator::operator->() const {
  return valijson::adapters::DerefProxy<JsonMember>(**this);
}
bool FrozenJson::equalTo(const valijson::adapters::Adapter& other, bool strict) const {
  return JsonAdapter(value_).equalTo(other, strict);
}

}  // namespace
}  // namespace files::sketch

template <>
struct valijson::adapters::AdapterTraits<files::sketch::JsonAdapter> {
  using DocumentType = base::json::Value;
  static std::string adapterName() { return "BaseJsonAdapter"; }
};

namespace files::sketch {
namespace {

namespace fs = std::filesystem;

// The schemas' patterns use the ECMAScript leniency of literal braces
// ("^{-?\d+, ...}$"), which std::regex refuses: escape a brace that does not
// belong to a quantifier.
void EscapeLiteralBraces(const json::Value& v) {
  if (const json::List* l = v.IfList()) {
    for (const json::Value& e : *l) EscapeLiteralBraces(e);
  }
  const json::Map* m = v.IfMap();
  if (m == nullptr) return;
  for (json::Map::Entry& e : *m) {
    if (e.key == "pattern" && e.value.IsText()) {
      const std::string& p = e.value.AsText();
      std::string out;
      for (size_t i = 0; i < p.size(); ++i) {
        const bool digit_after = i + 1 < p.size() && std::isdigit(static_cast<unsigned char>(p[i + 1]));
        const bool digit_before = i > 0 && std::isdigit(static_cast<unsigned char>(p[i - 1]));
        if ((p[i] == '{' && !digit_after) || (p[i] == '}' && !digit_before)) out += '\\';
        out += p[i];
      }
      e.value = out;
    } else {
      EscapeLiteralBraces(e.value);
    }
  }
}

}  // namespace

std::string SchemaViolations(const fs::path& schema_path, const json::Value& doc) {
  base::Result<json::Value> schema_json = json::Decode(testutil::ReadFileOrDie(schema_path));
  if (!schema_json) return "schema: " + schema_json.error().Message();
  EscapeLiteralBraces(*schema_json);
  valijson::Schema schema;
  valijson::SchemaParser parser;
  parser.populateSchema(JsonAdapter(*schema_json), schema);
  valijson::Validator validator;
  valijson::ValidationResults results;
  if (validator.validate(schema, JsonAdapter(doc), &results)) return "";
  std::string out;
  valijson::ValidationResults::Error e;
  while (results.popError(e)) {
    for (const std::string& p : e.context) out += p;
    out += ": " + e.description + "\n";
  }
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
// have members of their own and lack those of later Sketch versions. The
// schema's summary lines ("Failed to validate against schema associated with
// property name ...") stand beside the detailed line of each real violation.
bool KnownDifference(std::string_view line) {
  static constexpr std::string_view kLines[] = {
      "<root>: Missing required property 'document'.",
      "<root>[assets]: Missing required property 'do_objectID'.",
      "<root>[do_objectID]: Failed to match regex specified by 'pattern' constraint.",
      "<root>[version]: Failed to match against any enum values.",
      "<root>: Missing required property 'perDocumentLibraries'.",
      "<root>: Missing required property 'isTemplate'.",
      "<root>: Missing required property 'autosaved'.",
      "<root>: Missing required property 'build'.",
      "<root>: Missing required property 'commit'.",
      "<root>: Missing required property 'saveHistory'.",
      "<root>[created]: Missing required property 'build'.",
      "<root>[created]: Missing required property 'commit'.",
  };
  static constexpr std::string_view kOwnMembers[] = {"enableLayerInteraction", "enableSliceInteraction", "userInfo",
                                                     "includeInCloudUpload", "fonts"};
  for (std::string_view known : kLines) {
    if (line == known) return true;
  }
  for (std::string_view member : kOwnMembers) {
    if (line ==
        "<root>: Object contains a property that could not be validated using 'properties' or "
        "'additionalProperties' constraints: '" +
            std::string(member) + "'.") {
      return true;
    }
  }
  return line.find(": Failed to validate against schema associated with property name '") != std::string_view::npos;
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
