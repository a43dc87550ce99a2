// The schema validator against python3-jsonschema's Draft6Validator on the
// built-in schemas, and the texts of its failures.
#include "files/file/varnel/validate/schema/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <sstream>
#include <variant>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/file/varnel/validate/v1/v1.h"
#include "files/file/varnel/validate/v2/v2.h"
#include "files/file/varnel/validate/v3/v3.h"
#include "testutil/testutil.h"

namespace files::file::varnel::validate::schema {
namespace {

namespace json = base::json;
using Strings = std::vector<std::string>;

struct BuiltIn {
  const char* name;
  std::string_view schema;
  const char* valid;  // a document that sets every property the schema names
};
// A row's position serves as its identity throughout: Variant::schema holds it, the schema files
// are numbered by it, and the Python script picks its validator by it.
const BuiltIn kBuiltIn[] = {
    {"info v1", v1::kInfoSchema,
     R"({"varnelVersion":"1.2","applicationBuildNNumber":51167,"applicationVersion":"51","id":"f","name":"n",)"
     R"("type":"sketch"})"},
    {"info v2", v2::kInfoSchema,
     R"({"name":"n","applicationDocumentVersion":112,"applicationCompatibilityVersion":99,"applicationVersion":"52",)"
     R"("id":"f","originalId":"o","type":"sketch","version":2})"},
    {"info v3", v3::kInfoSchema,
     R"({"appFileCompatVersion":"1","appFileVersion":"2","appVersion":"3","id":"f","originalId":"o","name":"n",)"
     R"("type":"xd","version":3})"},
    {"manifest v1", v1::kManifestSchema,
     R"({"colorSpace":1,"libraries":[{"id":"l","layer-styles":[{"id":"ls"}],"symbols":[{"id":"s"}],)"
     R"("text-styles":[{"id":"ts"}]}],"pages":[{"id":"p","layers":[{"id":"a"},{"id":"b"}]},{"id":"q","layers":null}],)"
     R"("shared":{"colors":[{"id":"c"}],"gradients":[{"id":"g","instances":["a"]}],"images":[{"id":"i","instances":null}],)"
     R"("layer-styles":[{"id":"ls","instances":[]}],"text-styles":[{"id":"ts","instances":["b"]}]},)"
     R"("symbols":[{"id":"s","instances":["a","b"]}]})"},
    {"manifest v3", v3::kManifestSchema,
     R"({"dependencies":{"d1":{"id":"r","type":"image","rel":"resource","dependentIds":["a"]}},)"
     R"("pages":[{"id":"p","layers":[{"id":"a"}]}],"resources":{"k":{"id":"r","name":"n.png","type":"image/png"}},)"
     R"("shared":{"colors":[{"id":"c"}],"swatches":[]}})"},
};

using Step = std::variant<std::string, size_t>;
using Path = std::vector<Step>;

// Lists the place of every value, a parent before its children: {"a":[1]} gives the empty path,
// then "a", then "a", 0. `at` is one working path, pushed and popped around each descent, so it is
// unchanged on return.
void AllPaths(const json::Value& v, Path& at, std::vector<Path>& out) {
  out.push_back(at);
  if (const json::Map* m = v.IfMap()) {
    for (const json::Map::Entry& e : *m) {
      at.emplace_back(e.key);
      AllPaths(e.value, at, out);
      at.pop_back();
    }
  } else if (const json::List* l = v.IfList()) {
    for (size_t i = 0; i < l->Size(); ++i) {
      at.emplace_back(i);
      AllPaths((*l)[i], at, out);
      at.pop_back();
    }
  }
}

// The path must exist in `doc`, as nothing is checked on the way. The reference points into `doc`
// and lives no longer than its contents.
const json::Value& At(const json::Value& doc, const Path& path) {
  const json::Value* v = &doc;
  for (const Step& step : path) {
    v = std::holds_alternative<std::string>(step) ? v->Find(std::get<std::string>(step))
                                                  : &v->AsList()[std::get<size_t>(step)];
  }
  return *v;
}

// A copy of `doc` with the value at `path` replaced, or removed when
// `replacement` is empty (a list position is then left alone).
json::Value Mutated(const json::Value& doc, const Path& path, const std::optional<json::Value>& replacement) {
  // Cloned because lists and maps are shared: setting a member in a plain copy would change the
  // caller's document too.
  json::Value root = doc.Clone();
  // The root has no parent to change, so a replacement becomes the whole document; without one the
  // copy is returned as it is.
  if (path.empty()) return replacement.value_or(root);
  json::Value* parent = &root;
  // Stops one step short, since the change is made on the container that holds the last step.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    parent = std::holds_alternative<std::string>(path[i]) ? parent->Find(std::get<std::string>(path[i]))
                                                          : &parent->AsList()[std::get<size_t>(path[i])];
  }
  if (const std::string* key = std::get_if<std::string>(&path.back())) {
    if (replacement) {
      // Set also adds a key that is not there yet, which Variants uses to put in "extra". The
      // clone keeps the result from sharing contents with `replacement`.
      parent->AsMap().Set(*key, replacement->Clone());
    } else {
      parent->AsMap().Erase(*key);
    }
  } else if (replacement) {
    parent->AsList()[std::get<size_t>(path.back())] = replacement->Clone();
  }
  return root;
}

// The document is kept as encoded text, the form that both Validate and the Python script read.
struct Variant {
  size_t schema;
  std::string doc;
};

// Every single change of every place of each valid document (each kind of
// value put there, the member removed, a member added), and a run of
// seeded double changes.
std::vector<Variant> Variants() {
  // Among the samples, "3.0" beside "2.5" tests that a whole double counts as an integer, and the
  // object with an empty key tests the member name that the pattern "." does not match.
  const char* kSamples[] = {"null", "true", "7", "2.5", "3.0", R"("s")", "[]", "{}", "[null]", "[{}]", R"({"id":1})",
                            R"(["x"])", R"([{"id":"x"}])", R"({"k":{"id":"x"}})", R"({"":{}})"};
  std::vector<Variant> out;
  // With a fixed seed, and raw draws reduced by % instead of a library distribution, each run
  // tests the same documents.
  std::mt19937 rng(64);
  for (size_t s = 0; s < std::size(kBuiltIn); ++s) {
    const json::Value valid = *json::Decode(kBuiltIn[s].valid);
    std::vector<Path> paths;
    Path at;
    AllPaths(valid, at, paths);
    // The unchanged document is the first case, so the valid outcome is tested too.
    std::vector<json::Value> docs{valid};
    for (const Path& p : paths) {
      for (const char* sample : kSamples) docs.push_back(Mutated(valid, p, *json::Decode(sample)));
      // Only members can be removed; for a list position Mutated would just return another copy of
      // the valid document.
      if (!p.empty() && std::holds_alternative<std::string>(p.back())) docs.push_back(Mutated(valid, p, std::nullopt));
      // Adds an unknown member to each object, which shows whether the schema allows additional
      // properties there.
      if (At(valid, p).IsMap()) {
        Path extra = p;
        extra.emplace_back(std::string("extra"));
        docs.push_back(Mutated(valid, extra, json::Value(1)));
      }
    }
    for (int i = 0; i < 200; ++i) {
      json::Value doc = valid;
      for (int k = 0; k < 2; ++k) {
        // Collected again for each change, because the first change may have removed places or
        // created new ones.
        std::vector<Path> now;
        Path a;
        AllPaths(doc, a, now);
        const Path& p = now[rng() % now.size()];
        // A chosen member is removed in about one of three draws. In the other cases, and for the
        // root and list positions, one of the 15 samples is put in place.
        const bool remove = !p.empty() && std::holds_alternative<std::string>(p.back()) && rng() % 3 == 0;
        doc = Mutated(doc, p, remove ? std::nullopt : std::optional(*json::Decode(kSamples[rng() % std::size(kSamples)])));
      }
      docs.push_back(doc);
    }
    for (const json::Value& d : docs) out.push_back({s, *json::Encode(d)});
  }
  return out;
}

// Reads one case per line and prints one sorted JSON list of failing places per case, in the same
// order. Places are written as FieldOf writes them, steps joined by "." and "(root)" for an empty
// path, so that both sides compare as plain strings.
constexpr std::string_view kDraft6 = R"py(
import json, sys
from jsonschema import Draft6Validator
schemas = [Draft6Validator(json.load(open(p))) for p in sys.argv[2:]]
for line in open(sys.argv[1]):
    case = json.loads(line)
    doc = json.loads(case["doc"])
    places = sorted(".".join(str(s) for s in e.path) or "(root)" for e in schemas[case["schema"]].iter_errors(doc))
    print(json.dumps(places))
)py";

// Compares only the places of the failures, since the two validators word their messages
// differently; the wording is checked by the Texts test.
TEST(Schema, AgreesWithDraft6Validator) {
  testutil::TempDir tmp;
  const std::vector<Variant> variants = Variants();
  std::string cases, schema_args;
  for (const Variant& v : variants) {
    // The document goes in as a JSON string inside the case, so the encoding escapes its quotes
    // and each case stays on one line.
    cases += *json::Encode(json::Map{{"schema", static_cast<int64_t>(v.schema)}, {"doc", v.doc}}) + "\n";
  }
  for (size_t s = 0; s < std::size(kBuiltIn); ++s) {
    const auto path = tmp / ("schema" + std::to_string(s) + ".json");
    testutil::WriteFileOrDie(path, kBuiltIn[s].schema);
    // The arguments follow the order of kBuiltIn, which makes the script's schema index the same
    // as Variant::schema.
    schema_args += " '" + path.string() + "'";
  }
  testutil::WriteFileOrDie(tmp / "cases.jsonl", cases);
  testutil::WriteFileOrDie(tmp / "draft6.py", kDraft6);
  // All cases go through a single Python process instead of one per document.
  const std::string out = testutil::MustRun("/usr/bin/python3 '" + (tmp / "draft6.py").string() + "' '" +
                                            (tmp / "cases.jsonl").string() + "'" + schema_args);
  std::istringstream lines(out);
  size_t invalid = 0;
  for (const Variant& v : variants) {
    std::string line;
    // Output lines pair with variants by position, so a script that stopped early fails here
    // instead of shifting the comparison.
    ASSERT_TRUE(std::getline(lines, line));
    Strings want;
    const json::Value places = json::Decode(line).value_or(json::List());
    for (const json::Value& place : places.AsList()) want.push_back(place.AsText());
    auto texts = Validate(kBuiltIn[v.schema].schema, v.doc);
    ASSERT_TRUE(texts.has_value()) << texts.error().Message();
    Strings got;
    for (const std::string& text : *texts) {
      ASSERT_TRUE(text.starts_with("schema: ")) << text;
      // Cuts the place out of "schema: place: description"; 8 is the length of "schema: ". In
      // "schema: pages.0: id is required" the next ": " is at 15, which leaves the 7 characters of
      // "pages.0".
      got.push_back(text.substr(8, text.find(": ", 8) - 8));
    }
    // The validators report in different orders, so both sides are sorted. Repeats stay in: two
    // required members missing from one object count as two entries for that place.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << kBuiltIn[v.schema].name << " " << v.doc;
    if (!want.empty()) ++invalid;
  }
  // The variants must exercise both outcomes in earnest.
  EXPECT_GT(invalid, variants.size() / 3);
  // At least one document has to pass, or a validator that rejects everything could go unnoticed.
  EXPECT_LT(invalid, variants.size());
}

// Pins the exact wording, including the parts that Describe recognises from valijson's own
// messages, so a change in those messages shows up here.
TEST(Schema, Texts) {
  struct Case {
    const char* name;
    std::string_view schema;
    const char* doc;
    Strings want;
  };
  // Each `want` is in sorted order, as the results are sorted before comparing. In the last case
  // the member "" of "resources" holds a list and is still not expected to fail, because the
  // rewritten "." pattern leaves the empty name free, while the failures of "a" and "b" under
  // "shared" are both expected.
  const Case kCases[] = {
      {"valid", v2::kInfoSchema, R"({"name":"n","id":"f","type":"sketch","version":2})", {}},
      {"required at the root", v1::kInfoSchema, R"({"id":"f","name":"n","type":"sketch"})",
       {"schema: (root): varnelVersion is required"}},
      {"type below", v3::kInfoSchema, R"({"id":"f","name":"n","type":"xd","version":3.5,"appFileVersion":1})",
       {"schema: appFileVersion: Invalid type. Expected: string, given: integer",
        "schema: version: Invalid type. Expected: integer, given: number"}},
      {"nested", v1::kManifestSchema, R"({"pages":[{"id":"p","layers":[{}]},null],"shared":{"colors":[{"id":2}]}})",
       {"schema: pages.0.layers.0: id is required", "schema: pages.1: Invalid type. Expected: object, given: null",
        "schema: shared.colors.0.id: Invalid type. Expected: string, given: integer"}},
      {"two types allowed", v1::kManifestSchema, R"({"pages":[{"id":"p","layers":"x"}],"shared":{}})",
       {"schema: pages.0.layers: Invalid type. Expected: array or null, given: string"}},
      {"pattern properties", v3::kManifestSchema, R"({"pages":[],"shared":{"c":[{"id":"x"},{}]},"resources":{"r":[]}})",
       {"schema: resources.r: Invalid type. Expected: object, given: array", "schema: shared.c.1: id is required"}},
      {"every failing member of a pattern", v3::kManifestSchema,
       R"({"pages":[],"shared":{"a":1,"b":[{}],"c":[]},"resources":{"":[],"x":{"id":"r"},"y":{}}})",
       {"schema: resources.y: id is required", "schema: shared.a: Invalid type. Expected: array, given: integer",
        "schema: shared.b.0: id is required"}},
  };
  for (const Case& c : kCases) {
    // Adds the case's name to a failure message, since the loop runs all cases through the same
    // assertions.
    SCOPED_TRACE(c.name);
    auto texts = Validate(c.schema, c.doc);
    ASSERT_TRUE(texts.has_value()) << texts.error().Message();
    Strings got = *texts;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }

  // The schema is good here, so the failure comes from decoding the document and carries that
  // step's prefix.
  auto not_json = Validate(v1::kInfoSchema, "{");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().Message().starts_with("failed to validate info schema: ")) << not_json.error().Message();
  // The schema text is not even JSON, so Compiled fails while decoding it, before the well-formed
  // document is looked at.
  auto bad_schema = Validate("{", "{}");
  ASSERT_FALSE(bad_schema.has_value());
  EXPECT_TRUE(bad_schema.error().Message().starts_with("failed to get schema: ")) << bad_schema.error().Message();
}

}  // namespace
}  // namespace files::file::varnel::validate::schema
