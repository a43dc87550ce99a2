// The records built from the styles, shared styles, text layers and export
// formats of real documents, against python3's reading of the same JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/json/members.h"
#include "testutil/testutil.h"
#include "zub/inspect/internal/fixtures_test.h"
#include "zub/inspect/layer_style.h"
#include "zub/inspect/style.h"
#include "zub/inspect/text.h"

namespace zub::inspect {
namespace {

using base::json::List;
using base::json::Map;
using base::json::Value;

// Prints one line per object of interest: kind, the object, what python
// expects of its records.
constexpr std::string_view kExpect = R"PY(
def walk(v):
    if isinstance(v, list):
        for x in v:
            walk(x)
        return
    if not isinstance(v, dict):
        return
    kind = v.get('_class')
    found = None
    if kind == 'style':
        found = ('style', style(v))
    elif kind in ('sharedStyle', 'MSImmutableForeignLayerStyle'):
        found = ('shared', shared_style(v))
    elif kind == 'text':
        found = ('text', text_layer(v))
    elif isinstance(v.get('exportFormats'), list):
        found = ('export', export_formats(v))
    if found:
        print(found[0] + '\t' + json.dumps(v, separators=(',', ':')) + '\t' + json.dumps(found[1]))
    for x in v.values():
        walk(x)

for path in sys.argv[1:]:
    if os.path.isdir(path):
        for root, _, names in os.walk(path):
            for name in sorted(names):
                if name.endswith('.json'):
                    with open(os.path.join(root, name), 'rb') as f:
                        walk(json.load(f))
    elif zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as z:
            for name in z.namelist():
                if name == 'document.json' or (name.startswith('pages/') and name.endswith('.json')):
                    walk(json.loads(z.read(name)))
)PY";

// Gives the same "hex8 rgba" text that python's text() builds, and a null value for an absent
// colour, which is how python's None arrives through JSON.
Value ColorText(const std::optional<Color>& color) {
  return color ? Value(color->Hex8() + " " + color->RGBA()) : Value();
}

// Keeps two cases apart: no gradient gives null, while a gradient without stops gives an empty
// list. A stop without a colour becomes a null entry, so the later stops keep their positions in
// the comparison.
Value StopTexts(const std::optional<Gradient>& gradient) {
  if (!gradient) return Value();
  List stops;
  for (const auto& c : gradient->Colors()) stops.Append(ColorText(c));
  return stops;
}

// A template so that fills and borders can share it; it needs only the members Color, Gradient and
// Opacity. The keys must equal those in python's paint(), or every paint would count as a
// difference.
template <class Paint>
List Paints(const std::vector<Paint>& paints) {
  List out;
  for (const Paint& p : paints) {
    out.Append(Map{{"color", ColorText(p.Color)}, {"stops", StopTexts(p.Gradient)}, {"opacity", p.Opacity}});
  }
  return out;
}

// Shadows have no "stops" key here because the python side writes none for them.
List ShadowList(const std::vector<Shadow>& shadows) {
  List out;
  for (const Shadow& s : shadows) out.Append(Map{{"color", ColorText(s.Color)}, {"opacity", s.Opacity}});
  return out;
}

// What our records say, in the shape of the python expectation.
Value Ours(std::string_view kind, const Map& obj) {
  // A key is set only when the document holds a list under it, as in python's style(). An empty
  // list therefore gives an empty result list and a missing one gives no key at all, and the two
  // do not compare equal.
  if (kind == "style") {
    Map out;
    if (const List* l = base::json::ListAt(obj, {"fills"})) out.Set("fills", Paints(BuildFills(*l)));
    if (const List* l = base::json::ListAt(obj, {"borders"})) out.Set("borders", Paints(BuildBorders(*l)));
    if (const List* l = base::json::ListAt(obj, {"shadows"})) out.Set("shadows", ShadowList(BuildShadows(*l)));
    if (const List* l = base::json::ListAt(obj, {"innerShadows"})) {
      out.Set("innerShadows", ShadowList(BuildShadows(*l)));
    }
    return out;
  }
  if (kind == "shared") {
    const std::optional<SharedLayerStyle> style = NewSharedLayerStyle(obj);
    // Null here matches python's None for an object whose local style is missing. The lines below
    // dereference the local map, so they rely on this return having dealt with that case.
    if (!style) return Value();
    Map out{{"styleName", style->StyleName}, {"opacity", style->Opacity}};
    // The record leaves empty lists out; the expectation lists every list found.
    const Map* local = obj.Find("localSharedStyle") ? base::json::MapAt(obj, {"localSharedStyle"}) : &obj;
    if (base::json::ListAt(*local, {"value", "fills"})) out.Set("fills", Paints(style->Fills));
    if (base::json::ListAt(*local, {"value", "borders"})) out.Set("borders", Paints(style->Borders));
    // Whether a shadow key is expected is decided by the document's list, not by the record, so
    // Shadows must be present in the record whenever either list is, even if no entry in it is
    // enabled.
    if (base::json::ListAt(*local, {"value", "shadows"})) out.Set("shadows", ShadowList(style->Shadows->Outer));
    if (base::json::ListAt(*local, {"value", "innerShadows"})) {
      out.Set("innerShadows", ShadowList(style->Shadows->Inner));
    }
    return out;
  }
  if (kind == "text") {
    textPropertiesParser parser;
    // The parser reads the layer from its Object member, so that has to be set before FromLayer is
    // called.
    parser.Object = obj;
    const std::optional<TextProperties> text = parser.FromLayer();
    if (!text) return Value();
    return Map{{"fontName", text->FontName ? Value(*text->FontName) : Value()}, {"color", ColorText(text->Color)}};
  }
  // What remains is the "export" kind, which python prints only when exportFormats is a list, so
  // the pointer dereferenced here is not null. Each format is a list compared by position: file
  // format, name, naming scheme, scale.
  List out;
  for (const Asset& a : BuildAssets(*base::json::ListAt(obj, {"exportFormats"}))) {
    out.Append(List{a.FileFormat, a.FormatName, a.NamingScheme, a.Scale});
  }
  return out;
}

TEST(InspectRecordCorpus, RecordsAgreeWithPythonReading) {
  const std::filesystem::path shared = testutil::SharedDir() / "corpus";
  std::string args;
  for (const char* doc : {"shapes", "text", "library-styles", "export-formats", "blur", "smart-layout"}) {
    args += " " + (shared / "sketch-reference" / "121" / doc).string();
  }
  for (const auto& entry : std::filesystem::directory_iterator(shared / "sketch")) args += " " + entry.path().string();
  testutil::TempDir dir;
  // The three parts must stay in this order: the style rules call byte and alpha_text from the
  // number rules, and the last part, which uses both and the modules imported before it, starts
  // reading the paths as soon as python reaches it.
  testutil::WriteFileOrDie(dir / "expect.py", std::string(internal::kNumberRules) + std::string(internal::kStyleRules) +
                                                  std::string(kExpect));
  const std::string out = testutil::MustRun("/usr/bin/python3 expect.py" + args, dir.path());

  std::map<std::string, int> seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // json.dumps escapes tabs and line breaks inside strings, so the only raw tabs are the two
    // separators and each object stays on one line. If the first tab is missing, tab1 + 1 wraps to
    // 0 and the second search fails as well, so one check on tab2 covers both.
    const size_t tab1 = line.find('\t');
    const size_t tab2 = line.find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos) << line.substr(0, 200);
    const std::string kind = line.substr(0, tab1);
    auto obj = base::json::Decode(std::string_view(line).substr(tab1 + 1, tab2 - tab1 - 1));
    auto want = base::json::Decode(std::string_view(line).substr(tab2 + 1));
    ASSERT_TRUE(obj && want) << line.substr(0, 200);
    const Value got = Ours(kind, obj->AsMap());
    // A difference is recorded without ending the test, so one run lists all the objects that
    // disagree.
    if (got != *want) {
      ADD_FAILURE() << kind << " " << line.substr(tab1 + 1, 300) << "\n ours:   " << *base::json::Encode(got)
                    << "\n python: " << *base::json::Encode(*want);
    }
    ++seen[kind];
  }
  for (const auto& [kind, n] : seen) std::printf("%s: %d objects\n", kind.c_str(), n);
  // The documents hold every kind many times over.
  EXPECT_GE(seen["style"], 500);
  // Indexing seen gives 0 for a kind that was not met, so these minimums also fail when python
  // printed nothing and the loop above had nothing to compare.
  EXPECT_GE(seen["shared"], 20);
  EXPECT_GE(seen["text"], 100);
  EXPECT_GE(seen["export"], 5);
}

}  // namespace
}  // namespace zub::inspect
