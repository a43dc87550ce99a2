// The document library step: names of unnamed elements and gradients, the
// order of the library's items, packages without a library.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json/decode.h"
#include "files/xd/internal/reader.h"
#include "files/xd/reader.h"
#include "files/xd/testdata/packages_test.h"

namespace files::xd {
namespace {

namespace json = base::json;
namespace tp = testpackages;

// Malformed JSON is recorded as a failure together with its text, and the caller gets a default
// value instead. EXPECT is needed here because gtest's ASSERT macros return without a value and so
// fit void functions alone.
json::Value Parse(std::string_view text) {
  base::Result<json::Value> v = json::Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

TEST(XdLibraryNames, ElementsAndGradients) {
  using NameFn = base::Result<std::string> (*)(const json::Map&);
  struct Case {
    const char* name;
    // A plain function pointer lets the color, style and gradient functions share one table and
    // one loop, since they have the same signature.
    NameFn fn;
    const char* element;
    const char* want;  // the name, or the error's text
  };
  const NameFn color = parseDocumentLibraryColorName;
  const NameFn style = parseDocumentLibraryCharacterStyleName;
  const NameFn gradient = parseDocumentLibraryColorGradientName;
  // Channels become two upper-case hex digits: 136 is 0x88, so 255, 136, 0 gives #FF8800, and an
  // alpha of 0.5 adds " (50%)". An empty name counts as none, while a real name wins even over
  // empty representations. A gradient is named by its first and last stops, so one stop appears
  // twice, and the empty colors in the middle of the five-stop row cause no error. The start is
  // checked before the end: the lone stop {} is both, and the start's error is the one reported.
  const Case cases[] = {
      {"named color", color, R"({"name":"Brand"})", "Brand"},
      {"unnamed color", color, R"({"representations":[{"content":{"value":{"r":255,"g":136,"b":0}}}]})", "#FF8800"},
      {"half-transparent color", color,
       R"({"name":"","representations":[{"content":{"value":{"r":255,"g":136,"b":0},"alpha":0.5}}]})",
       "#FF8800 (50%)"},
      {"color without representations", color, R"({"representations":[]})",
       "unnamed color does not have representations"},
      {"color representation not a map", color, R"({"representations":[1]})",
       "unnamed color representation is not a map"},
      {"color without content", color, R"({"representations":[{}]})",
       "unnamed color representation does not have content"},
      {"style", style, R"({"representations":[{"content":{"fontFamily":"Inter","fontSize":10.5}}]})",
       "Inter - 10.5pt"},
      {"style of 12pt", style, R"({"representations":[{"content":{"fontFamily":"Helvetica Neue","fontSize":12}}]})",
       "Helvetica Neue - 12pt"},
      {"named style, incomplete", style, R"({"name":"Body","representations":[]})", "Body"},
      {"style without family", style, R"({"representations":[{"content":{"fontSize":12}}]})",
       "unnamed character style representation does not have a font family"},
      {"style without size", style, R"({"representations":[{"content":{"fontFamily":"Inter"}}]})",
       "unnamed character style representation does not have a font size"},
      {"style without content", style, R"({"representations":[{"content":3}]})",
       "unnamed character style representation does not have content"},
      {"one-stop gradient", gradient,
       R"({"representations":[{"content":[{"color":{"value":{"r":0,"g":255,"b":0}}}]}]})", "#00FF00 - #00FF00"},
      {"five-stop gradient", gradient, R"({"representations":[{"content":[
         {"color":{"value":{"r":255,"g":0,"b":0}}},{"color":{}},{"color":{}},{"color":{}},
         {"color":{"value":{"r":0,"g":0,"b":255},"alpha":0.5}}]}]})",
       "#FF0000 ... #0000FF (50%)"},
      {"gradient content not a list", gradient, R"({"representations":[{"content":{}}]})",
       "unnamed color gradient representation does not have valid content"},
      {"gradient of no stops", gradient, R"({"representations":[{"content":[]}]})",
       "failed parse gradient name: gradient starting color is not a map"},
      {"gradient end without colour", gradient,
       R"({"representations":[{"content":[{"color":{}},{"offset":1}]}]})",
       "failed parse gradient name: gradient end color does not have a color key"},
      {"gradient end not a map", gradient, R"({"representations":[{"content":[{"color":{}},2]}]})",
       "failed parse gradient name: gradient ending color is not a map"},
      {"gradient start without colour", gradient, R"({"representations":[{"content":[{}]}]})",
       "failed parse gradient name: gradient start color does not have a color key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed element is a temporary that lives until this statement ends. The result holds its
    // own string, so it can be compared afterwards.
    base::Result<std::string> got = c.fn(Parse(c.element).AsMap());
    // Success and failure go through one comparison: the name if there is one, otherwise the
    // error's text, wrapping prefix included.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

// gtest builds a new fixture for each test, so tests do not share a directory. Two reads within
// one test do share the path, and the second package replaces the first.
struct LibraryPackage : ::testing::Test {
  testutil::TempDir dir;
  // The text is spliced into the resources JSON as it stands, so it is either empty or a whole
  // "documentLibrary" member with its trailing comma. A failed read is recorded and gives nullptr,
  // which callers must check with ASSERT_NE before using the file.
  std::shared_ptr<fileapi::File> Read(const std::string& library) {
    const std::filesystem::path path = dir / "library.xd";
    tp::WritePackage(path, tp::SyntheticEntries({{"resources/graphics/graphicContent.agc", tp::Resources(library)}}));
    base::Result<std::shared_ptr<fileapi::File>> file = NewPathReader(path)->Read(base::Context::Background());
    // gtest evaluates the streamed message only when the check fails, so error() is not called on
    // a result that holds a file.
    EXPECT_TRUE(file.has_value()) << file.error().Message();
    return file.value_or(nullptr);
  }
  static std::vector<std::string> Order(fileapi::File& file, std::string_view type) {
    std::vector<std::string> ids;
    // Kept in a local because the loop walks a list inside it. Repeated ids are kept, which the
    // swatch check below relies on.
    fileapi::SharedItems shared = file.Shared().value();
    for (const auto& item : shared[std::string(type)]) ids.push_back(item->ID());
    return ids;
  }
};

// Ids are inserted without escaping and positions without quotes, so a position must be the text
// of a JSON number. An empty position leaves the key out: {"b", ""} gives an element that ends
// with "id":"b".
std::string Colors(const std::vector<std::pair<std::string, std::string>>& id_and_position) {
  std::string out = R"("documentLibrary":{"version":2.5,"elements":[)";
  for (const auto& [id, position] : id_and_position) {
    out += R"({"type":"application/vnd.adobe.element.color+dcx","name":"n","id":")" + id + "\"" +
           (position.empty() ? "" : R"(,"listViewPosition":)" + position) + "},";
  }
  // Drops the comma after the last element. At least one pair is needed, as with none this would
  // remove the opening bracket of the list.
  out.pop_back();
  return out + "]},";
}

TEST_F(LibraryPackage, XdLibraryFollowsListPositionsOnlyWhenAllHaveOne) {
  std::shared_ptr<fileapi::File> file = Read(Colors({{"a", "2"}, {"b", "0"}, {"c", "1"}}));
  ASSERT_NE(file, nullptr);
  // Positions are b 0, c 1, a 2. Document order and id order would both give a, b, c, so only
  // sorting by position passes.
  EXPECT_EQ(Order(*file, "documentLibraryColor"), (std::vector<std::string>{"b", "c", "a"}));
  std::shared_ptr<fileapi::SharedItem> item = file->SharedItem("documentLibraryColor", "a").value();
  // The library's numeric version, 2.5, reaches the item's metadata as text.
  EXPECT_EQ(item->Meta().value()->AppFileVersion(), "2.5");
  // The position survives only as the order of the list; it is taken out of the item's own data.
  EXPECT_EQ(item->DataAsMap().value().Contains("listViewPosition"), false);

  file = Read(Colors({{"c", "2"}, {"b", ""}, {"a", "1"}}));
  ASSERT_NE(file, nullptr);
  // With b lacking a position, those of a and c are ignored too and the ids decide. Document order
  // would give c, b, a, and counting the missing position as 0 would give b, a, c.
  EXPECT_EQ(Order(*file, "documentLibraryColor"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(LibraryPackage, XdLibraryItemsOfTheSyntheticPackage) {
  std::shared_ptr<fileapi::File> file = Read(R"("documentLibrary":{"version":1,"elements":[
    {"type":"application/vnd.adobe.element.color+dcx","id":"col-b","name":"Brand","index":3,"listViewPosition":1},
    {"type":"application/vnd.adobe.element.color+dcx","id":"col-a","listViewPosition":0,
     "representations":[{"content":{"value":{"r":255,"g":128,"b":0},"alpha":0.5}}]},
    {"type":"application/vnd.adobe.element.audio+dcx","id":"audio-el",
     "representations":[{"content":{"guid":"aud1"}},{"content":{"guid":"missing"}}]}]},)");
  ASSERT_NE(file, nullptr);
  // The package lists col-b first; its position 1 puts it after col-a at 0.
  EXPECT_EQ(Order(*file, "documentLibraryColor"), (std::vector<std::string>{"col-a", "col-b"}));
  // col-a has no name, so it is named by its representation: 128 is 0x80, hence #FF8000.
  EXPECT_EQ(file->SharedItem("documentLibraryColor", "col-a").value()->Meta().value()->Name(), "#FF8000 (50%)");
  // The element's place in XD's library stays with it.
  EXPECT_EQ(file->SharedItem("documentLibraryColor", "col-b").value()->DataAsMap().value().Find("index")->AsNumber(), 3);

  // The known audio file gets its resource id; the unknown one nothing.
  const std::string aud = testutil::MustRun("printf 'MP3 audio bytes' | sha1sum | cut -c1-40").substr(0, 40);
  // A named map, because the reference to its list below must stay valid through the checks.
  const json::Map audio = file->SharedItem("documentLibraryAudioFile", "audio-el").value()->DataAsMap().value();
  const json::List& reps = audio.Find("representations")->AsList();
  // The id is the SHA-1 of the audio bytes in 40 hex digits. The expected value comes from the
  // sha1sum tool, so it does not depend on the program's own digest code.
  EXPECT_EQ(reps[0].Find("varnelResourceId")->AsText(), aud);
  // A guid that matches no file does not fail the read; the representation just lacks the key.
  EXPECT_EQ(reps[1].Find("varnelResourceId"), nullptr);

  // Two swatches of one colour: two items under one id.
  const std::vector<std::string> swatches = Order(*file, "colorSwatch");
  // ASSERT stops the test here if the count is wrong, since the lines below index the list.
  ASSERT_EQ(swatches.size(), 2u);
  EXPECT_EQ(swatches[0], swatches[1]);
  EXPECT_EQ(file->SharedItem("colorSwatch", swatches[0]).value()->Meta().value()->Name(), "#010203");
  // at(0) throws on an empty list, which gtest reports as a failure, where [0] would be undefined.
  EXPECT_EQ(file->SharedItem("gradient", Order(*file, "gradient").at(0)).value()->Meta().value()->Name(),
            "#FF0000 - #0000FF");
  EXPECT_EQ(file->SharedItem("clipPath", Order(*file, "clipPath").at(0)).value()->Meta().value()->Name(), "Clip");
}

// The oldest packages have no document library: they read without library
// elements.
TEST_F(LibraryPackage, XdLibraryMissingLibraryGivesNoElements) {
  std::shared_ptr<fileapi::File> file = Read("");
  ASSERT_NE(file, nullptr);
  fileapi::SharedItems shared = file->Shared().value();
  // The types must be absent from the map, not present with empty lists.
  for (const char* type : {"documentLibraryColor", "documentLibraryAudioFile"}) EXPECT_FALSE(shared.contains(type));
  // The synthetic package's two clip paths have one content: one item.
  EXPECT_EQ(shared["clipPath"].size(), 1u);
  EXPECT_EQ(shared["symbol"].size(), 2u);
}

TEST(XdLibraryLinkedRef, OnlyTheSecondPartIsRead) {
  // Accepts whatever path it is given and records it, so an unchanged row means the reader itself
  // turned the text down.
  class Helper : public fileapi::RefHelper {
   public:
    base::Result<std::string> EditPath(const varnelref::Ref&) override { return std::string(); }
    std::optional<varnelref::Ref> ParseEditPath(std::string_view path) override {
      seen.emplace_back(path);
      return varnelref::Ref{.ProjectID = "p"};
    }
    std::vector<std::string> seen;
  };
  auto helper = std::make_shared<Helper>();
  reader r("unused.xd", nullptr);
  r.refHelper = helper;
  struct Case {
    const char* linked;
    const char* edit_path;  // nullptr: unchanged
  };
  // The part after the first semicolon is percent-decoded: %2Fa%20b becomes "/a b", while a plus
  // sign stays a plus. A third part is ignored. A second equals sign, a bad escape or a missing
  // separator leaves the reference as it was.
  const Case cases[] = {
      {"a;path=%2Fa%20b", "/a b"},
      {"a;path=/x+y;more", "/x+y"},
      {"a;path=x=y", nullptr},
      {"a;path=%zz", nullptr},
      {"no separator", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    // One helper serves all rows; without clearing, the second row would still hold "/a b" from
    // the first.
    helper->seen.clear();
    // Built anew for each row, because replaceLinkedRef changes the map in place: on success
    // "varnelFileRef" takes the place of "linkedElementRef".
    json::Map ux{{"linkedElementRef", c.linked}};
    std::optional<varnelref::Ref> ref = r.replaceLinkedRef(ux);
    EXPECT_EQ(ref.has_value(), c.edit_path != nullptr);
    EXPECT_EQ(ux.Contains("linkedElementRef"), c.edit_path == nullptr);
    EXPECT_EQ(ux.Contains("varnelFileRef"), c.edit_path != nullptr);
    if (c.edit_path) {
      EXPECT_EQ(helper->seen, std::vector<std::string>{c.edit_path});
    }
  }
}

}  // namespace
}  // namespace files::xd
