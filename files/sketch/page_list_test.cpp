/*
 * Runs CheckPageList on small zip archives built in memory and written to a temporary folder, and
 * compares the whole message of the outcome. Package turns name and text pairs into the archive's
 * bytes, keeping their order and repeats, so cases can place document.json before, between or
 * after its pages, or hold an entry twice. A case that expects no refusal has the word ok as its
 * result.
 */
#include "files/sketch/page_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "foundation/zip/writer.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace zip = foundation::zip;

// A package of these entries (name, text), written whole.
std::string Package(const std::vector<std::pair<std::string, std::string>>& entries) {
  base::StringWriter out;
  zip::Writer w(&out);
  for (const auto& [name, text] : entries) {
    auto e = w.Create(name);
    EXPECT_TRUE(e) << e.error().Message();
    EXPECT_TRUE((*e)->Write(base::AsBytes(text)));
  }
  // A zip archive ends with its directory, so the writer is closed before the bytes are taken.
  EXPECT_FALSE(w.Close());
  return out.Take();
}

TEST(CheckPageList, RefusesTheFirstListedPageThePackageDoesNotHold) {
  // One reference carries the pages/ prefix and the other is a bare id, so cases using this list
  // cover both spellings.
  const std::string two = R"({"pages":[{"_ref":"pages/A"},{"_ref":"B"}]})";
  struct Case {
    std::string name;
    std::string package;
    std::string want;  // the message, or "ok"
  };
  // Among the look-alike names, pages/A.json.json yields the id A.json, pages/B lacks the suffix
  // and pagesA.json lacks the slash, so A stays missing and, as the first in the list, is the one
  // reported.
  const Case kCases[] = {
      {"every listed page held", Package({{"pages/A.json", "{}"}, {"document.json", two}, {"pages/B.json", "{}"}}),
       "ok"},
      {"a page held twice",
       Package({{"pages/A.json", "{}"}, {"pages/A.json", "{}"}, {"document.json", R"({"pages":[{"_ref":"A"}]})"}}),
       "ok"},
      // Written back, such a document held two entries of one name.
      {"a page listed twice",
       Package({{"pages/A.json", "{}"},
                {"document.json", R"({"pages":[{"_ref":"A"},{"_ref":"B"},{"_ref":"pages/A"}]})"},
                {"pages/B.json", "{}"}}),
       "entry \"document.json\": the document lists page \"A\" twice"},
      {"a listed page missing", Package({{"document.json", two}, {"pages/A.json", "{}"}, {"pages/C.json", "{}"}}),
       "entry \"pages/B.json\": document.json lists page \"B\", which the package does not hold"},
      {"the first of two missing", Package({{"document.json", two}}),
       "entry \"pages/A.json\": document.json lists page \"A\", which the package does not hold"},
      {"names that only look alike",
       Package({{"document.json", two}, {"pages/A.json.json", "{}"}, {"pages/B", "{}"}, {"pagesA.json", "{}"}}),
       "entry \"pages/A.json\": document.json lists page \"A\", which the package does not hold"},
      {"a reference that is no text", Package({{"document.json", R"({"pages":[{"_ref":1}]})"}}),
       "entry \"pages/.json\": document.json lists page \"\", which the package does not hold"},
      {"no pages listed", Package({{"document.json", R"({"pages":[]})"}, {"pages/A.json", "{}"}}),
       "entry \"document.json\": the document lists no pages"},
      {"no page list", Package({{"document.json", "{}"}}), "entry \"document.json\": the document lists no pages"},
      {"of two documents the last",
       Package({{"document.json", "{}"}, {"pages/A.json", "{}"}, {"document.json", R"({"pages":[{"_ref":"A"}]})"}}),
       "ok"},
      // Left to the reader, whose failure names what is wrong.
      {"no document", Package({{"pages/A.json", "{}"}}), "ok"},
      {"a document that is no JSON object", Package({{"document.json", "[1]"}}), "ok"},
      {"not a zip archive", "not a zip archive", "ok"},
  };
  testutil::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "p.sketch";
    // Every case reuses one path, so the previous case's archive has to be replaced before the
    // check opens it.
    testutil::WriteFileOrDie(path, c.package);
    const base::Error err = CheckPageList(path);
    EXPECT_EQ(err ? err.Message() : "ok", c.want);
  }
}

}  // namespace
}  // namespace files::sketch
