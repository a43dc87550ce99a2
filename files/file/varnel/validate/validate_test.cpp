// Validation of stored documents: broken trees made with git hash-object and
// git mktree, and the corpus documents stored by the readers and the
// container writer.
#include "files/file/varnel/validate/validate.h"

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "files/file/varnel/git_tree_test.h"
#include "files/registry/registry.h"
#include "testutil/sketch/schema.h"
#include "store/g2g/g2g.h"
#include "testutil/testutil.h"

namespace files::file::varnel::validate {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// An object subtree: data, and a meta record of the type (none when empty).
void AddObject(Entries& entries, const std::string& path, const std::string& type) {
  // The id is the part after the last slash: "shared/fonts/F1" gives "F1". A path without a slash
  // is used whole, because npos + 1 is 0.
  const std::string id = path.substr(path.rfind('/') + 1);
  entries[path + "/data"] = R"({"do_objectID":")" + id + R"("})";
  // The type written here is what an extra-object error shows; without a meta record the expected
  // texts say type:unknown.
  if (!type.empty()) entries[path + "/meta"] = R"({"id":")" + id + R"(","meta":{},"type":")" + type + R"("})";
}

// Holds exactly the four keys that the version-2 info schema requires.
constexpr const char* kInfoV2 = R"({"name":"Doc","id":"F","type":"sketch","version":2})";
constexpr const char* kInfoV3 = R"({"appFileVersion":"45.0","id":"F","name":"Doc","type":"xd","version":3})";
// A fragment without outer braces, to be spliced into a manifest; the caller adds the commas and
// the closing brace.
constexpr const char* kEmptyShared = R"("shared":{"colors":[],"gradients":[],"images":[],"layer-styles":[],"text-styles":[]})";

// A whole version-2 document: page P with layer A.
Entries V2(std::string manifest = "") {
  // An empty argument selects the default manifest, so a document without one is made by erasing
  // the entry instead.
  if (manifest.empty()) {
    manifest = R"({"colorSpace":0,"libraries":[],"pages":[{"id":"P","layers":[{"id":"A"}]}],)" +
               std::string(kEmptyShared) + R"(,"symbols":[]})";
  }
  Entries e{{"info", kInfoV2}, {"manifest", manifest}};
  // P and A are stored whatever the manifest says. A replacement manifest that decodes must
  // therefore list both, or they show up as extra objects.
  AddObject(e, "data/P", "page");
  AddObject(e, "data/A", "artboard");
  return e;
}

// A whole version-3 document: page P with layer A and resource R1, on which P
// depends.
Entries V3(std::string manifest = "") {
  if (manifest.empty()) {
    // The dependency is satisfied from both sides: R1 is listed under resources and P under pages.
    manifest = R"({"dependencies":{"R1":{"dependentIds":["P"],"id":"R1","type":"image"}},)"
               R"("pages":[{"id":"P","layers":[{"id":"A"}]}],"resources":{"R1":{"id":"R1","name":"a.png"}},"shared":{}})";
  }
  // A resource is a single blob, not a folder with data and meta. Like P and A it is stored for
  // any manifest, so a replacement has to list R1 as well.
  Entries e{{"info", kInfoV3}, {"manifest", manifest}, {"resources/R1", "PNG"}};
  AddObject(e, "data/P", "artboard");
  AddObject(e, "data/A", "shape");
  return e;
}

// Takes the entries by value and returns the changed copy, so a case can alter a tree inside the
// table's initializer.
template <class F>
Entries With(Entries e, F change) {
  change(e);
  return e;
}

// A want ending in "…" matches any text that begins with the rest.
void ExpectErrors(const std::optional<Result>& got, const std::optional<Strings>& want, const char* part) {
  // A failed ASSERT leaves this helper but not the calling test, so the remaining cases still run.
  // Past this line got and want are both set or both null, which makes reading want safe after the
  // next check.
  ASSERT_EQ(got.has_value(), want.has_value()) << part;
  if (!got) return;
  EXPECT_EQ(got->Ok, want->empty()) << part;
  Strings matched;
  // A text that fits its prefix is replaced by the want itself. One comparison then covers number,
  // order and content of the errors, and a failure prints both lists whole.
  for (size_t i = 0; i < got->Errors.size(); ++i) {
    const std::string& text = got->Errors[i];
    // The index test guards against more errors than wants; surplus errors are copied unchanged
    // and make the final comparison fail.
    if (i < want->size() && (*want)[i].ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured rather than taken as
      // 1.
      const std::string prefix = (*want)[i].substr(0, (*want)[i].size() - std::string_view("…").size());
      matched.push_back(text.starts_with(prefix) ? (*want)[i] : text);
    } else {
      matched.push_back(text);
    }
  }
  EXPECT_EQ(matched, *want) << part;
}

// Builds a tree for each case and compares the errors of both result parts in exact order. Within
// the manifest part, schema errors come first, then null entries and broken dependencies found
// while the manifest is walked, then problems of stored objects, and last the objects that are
// missing.
TEST(Validate, BrokenTrees) {
  struct Case {
    const char* name;
    Entries tree;
    std::optional<Strings> info;      // nullopt: null
    std::optional<Strings> manifest;  // nullopt: null
  };
  // Info and manifest are judged separately: a document whose info breaks the schema but can still
  // be read gets a full manifest result, while one that cannot be read gets nullopt there.
  const Case kCases[] = {
      {"valid version 2", V2(), Strings{}, Strings{}},
      {"valid version 3", V3(), Strings{}, Strings{}},
      {"no info", With(V2(), [](Entries& e) { e.erase("info"); }), Strings{"failed to read info: object not found"},
       std::nullopt},
      {"version-1 info without varnelVersion",
       With(V2(), [](Entries& e) { e["info"] = R"({"applicationVersion":"51","id":"F","name":"D","type":"sketch","version":1})"; }),
       Strings{"schema: (root): varnelVersion is required"}, Strings{}},
      {"version-3 appFileVersion as a number",
       With(V3(), [](Entries& e) { e["info"] = R"({"appFileVersion":45,"id":"F","name":"Doc","type":"xd","version":3})"; }),
       Strings{"failed to read info: …"}, std::nullopt},
      {"unsupported version", With(V2(), [](Entries& e) { e["info"] = R"({"id":"F","version":4})"; }),
       Strings{"failed to read info: unsupported file version: 4"}, std::nullopt},
      {"no manifest", With(V2(), [](Entries& e) { e.erase("manifest"); }), Strings{},
       Strings{"schema: error reading manifest: failed to lookup blob: …", "data: manifest doesn't exist"}},
      {"manifest not JSON", V2("{\"pages\":"), Strings{},
       Strings{"schema: error validating manifest schema: failed to validate info schema: …",
               "data: error unmarshalling manifest: …"}},
      {"extra and missing objects",
       With(V2(R"({"pages":[{"id":"P","layers":[{"id":"A"},{"id":"Q"},{"id":"Z"}]}],)" + std::string(kEmptyShared) + "}"),
            [](Entries& e) {
              // X is complete but unlisted, so it gives a single error, with the type from its
              // meta record.
              AddObject(e, "data/X", "artboard");
              // Y is unlisted and has no meta, which gives two errors: one for the meta and one
              // for the extra object.
              AddObject(e, "data/Y", "");
              // Z is listed but has a meta record alone. Its folder exists, so the error is about
              // its data and not a missing object; Q, with nothing stored, is the missing one.
              e["data/Z/meta"] = R"({"id":"Z","type":"layer"})";
            }),
       Strings{},
       Strings{"data: extra object - type:artboard, id:X, path:data/X",
               "data: object meta doesn't exist - type:unknown, id:Y, path:data/Y",
               "data: extra object - type:unknown, id:Y, path:data/Y",
               "data: object data doesn't exist - type:unknown, id:Z, path:data/Z",
               "data: missing object - type:layer, id:Q, path:data/Q"}},
      {"a page without subtree",
       V2(R"({"pages":[{"id":"P","layers":[{"id":"A"}]},{"id":"R","layers":null}],)" + std::string(kEmptyShared) + "}"),
       Strings{}, Strings{"data: missing object - type:page, id:R, path:data/R"}},
      {"a colors entry with the id colors",
       V2(R"({"pages":[{"id":"P","layers":[{"id":"A"}]}],"shared":{"colors":[{"id":"colors"},{"id":"C2"}]}})"),
       Strings{}, Strings{"data: missing object - type:colors, id:C2, path:shared/colors/C2"}},
      {"library objects and a document style of a library style's id",
       With(V2(R"({"libraries":[{"id":"L","symbols":[{"id":"S"}],"layer-styles":[{"id":"LS"}],"text-styles":[{"id":"T"}]}],)"
               R"("pages":[{"id":"P","layers":[{"id":"A"}]}],"shared":{"layer-styles":[{"id":"LS"}]}})"),
            [](Entries& e) { AddObject(e, "shared/text-styles/T", "text-style"); }),
       Strings{},
       Strings{"data: missing object - type:library-symbol, id:S, path:data/S",
               "data: missing object - type:layer-style, id:LS, path:shared/layer-styles/LS"}},
      {"fonts and swatches are expected like the other shared objects",
       With(V2(R"({"pages":[{"id":"P","layers":[{"id":"A"}]}],"shared":{"fonts":[{"id":"F1"}],)"
               R"("swatches":[{"id":"W1"},{"id":"W2"}]}})"),
            [](Entries& e) {
              // F1 and W1 are both listed and stored and so stay silent, leaving W2 as the one
              // missing object.
              AddObject(e, "shared/fonts/F1", "font");
              AddObject(e, "shared/swatches/W1", "swatch");
            }),
       Strings{}, Strings{"data: missing object - type:swatch, id:W2, path:shared/swatches/W2"}},
      {"version-3 resources and dependencies",
       With(V3(R"({"dependencies":{"D":{"dependentIds":["P","U1","U2"],"id":"R1","type":"image"},)"
               R"("E":{"id":"Gone","type":""}},"pages":[{"id":"P","layers":[{"id":"A"}]}],)"
               R"("resources":{"r1":{"id":"R1"},"r3":{"id":"R3"}},"shared":{"colors":[{"id":"C"}]}})"),
            [](Entries& e) {
              // R2 is stored but unlisted, and R3 is listed but not stored, so both directions are
              // covered for resources. The keys r1 and r3 differ from the ids R1 and R3, which
              // shows that the id decides the path.
              e["resources/R2"] = "GIF";
              AddObject(e, "shared/colors/C", "color");
            }),
       Strings{},
       Strings{"data: dependency dependent not in manifest - dependencyId:R1, type:image, dependentId:U1",
               "data: dependency dependent not in manifest - dependencyId:R1, type:image, dependentId:U2",
               "data: dependency not in manifest - dependencyId:Gone, type:",
               "data: extra object - type:resource, id:R2, path:resources/R2",
               "data: missing object - type:resource, id:R3, path:resources/R3"}},
      {"an unreadable shared collection",
       With(V2(R"({"pages":[{"id":"P","layers":[{"id":"A"}]}],"shared":{"gradients":[{"id":"G"}]}})"),
            [](Entries& e) {
              // A blob stands where a folder is expected. The error concerns this collection
              // alone: the others are still read, so G is matched and S is reported as extra.
              e["shared/colors"] = "not a folder";
              AddObject(e, "shared/gradients/G", "gradient");
              AddObject(e, "shared/layer-styles/S", "layer-style");
            }),
       Strings{},
       Strings{"data: error reading shared collection dir - shared/colors: …",
               "data: extra object - type:layer-style, id:S, path:shared/layer-styles/S"}},
      {"unreadable meta records",
       With(V2(), [](Entries& e) {
         // "[]" is valid JSON but not an object, and "{" is cut short; both must give an
         // unmarshalling error. A and P are listed in the manifest, so neither also counts as
         // extra or missing.
         e["data/A/meta"] = "[]";
         e["data/P/meta"] = "{";
       }),
       Strings{},
       Strings{"data: error unmarshalling object meta - type:unknown, id:A, path:data/A: …",
               "data: error unmarshalling object meta - type:unknown, id:P, path:data/P: …"}},
      // A manifest that decodes but is not shaped as the record.
      {"version-1 manifest without shared", V2(R"({"pages":[{"id":"P","layers":[{"id":"A"}]}]})"), Strings{},
       Strings{"schema: (root): shared is required", "data: manifest has no shared"}},
      {"version-1 null shared", V2(R"({"pages":[{"id":"P","layers":[{"id":"A"}]}],"shared":null})"), Strings{},
       Strings{"schema: shared: Invalid type. Expected: object, given: null", "data: manifest has no shared"}},
      {"version-1 null references",
       V2(R"({"libraries":[null,{"id":"L","symbols":[null]}],"pages":[null,{"id":"P","layers":[null,{"id":"A"}]}],)"
          R"("shared":{"colors":[null],"text-styles":[null]}})"),
       Strings{},
       Strings{"schema: libraries.0: Invalid type. Expected: object, given: null",
               "schema: libraries.1.symbols.0: Invalid type. Expected: object, given: null",
               "schema: pages.0: Invalid type. Expected: object, given: null",
               "schema: pages.1.layers.0: Invalid type. Expected: object, given: null",
               "schema: shared.colors.0: Invalid type. Expected: object, given: null",
               "schema: shared.text-styles.0: Invalid type. Expected: object, given: null",
               "data: manifest entry is null - pages.0", "data: manifest entry is null - pages.1.layers.0",
               "data: manifest entry is null - libraries.0", "data: manifest entry is null - libraries.1.symbols.0",
               "data: manifest entry is null - shared.colors.0", "data: manifest entry is null - shared.text-styles.0"}},
      {"version-3 null references",
       V3(R"({"dependencies":{"d":null},"pages":[null,{"id":"P","layers":[{"id":"A"},null]}],)"
          R"("resources":{"r":null,"R1":{"id":"R1"}},"shared":{"c":[null]}})"),
       Strings{},
       Strings{"schema: dependencies.d: Invalid type. Expected: object, given: null",
               "schema: pages.0: Invalid type. Expected: object, given: null",
               "schema: pages.1.layers.1: Invalid type. Expected: object, given: null",
               "schema: resources.r: Invalid type. Expected: object, given: null",
               "schema: shared.c.0: Invalid type. Expected: object, given: null",
               "data: manifest entry is null - pages.0", "data: manifest entry is null - pages.1.layers.1",
               "data: manifest entry is null - shared.c.0", "data: manifest entry is null - resources.r",
               "data: manifest entry is null - dependencies.d"}},
  };
  // One repository serves all cases, each with a tree of its own.
  fixtures::Repo repo;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The id passed in differs from the "F" inside the info blob, so the check below proves that
    // the result carries the caller's id.
    const FileResult r = File(base::Context::Background(), "file-id", repo.Tree(repo.MakeTree(c.tree)));
    EXPECT_EQ(r.ID, "file-id");
    // A part expected to be null counts as not ok, just like a part with errors.
    EXPECT_EQ(r.Ok, c.info && c.manifest && c.info->empty() && c.manifest->empty());
    ExpectErrors(r.Info, c.info, "info");
    ExpectErrors(r.Manifest, c.manifest, "manifest");
  }

  // The JSON forms of an unreadable and of a valid document.
  FileResult unreadable = File(base::Context::Background(), "x", repo.Tree(repo.MakeTree({{"manifest", "{}"}})));
  // The tree does have a manifest, yet "manifest" is null, because reading stops at the absent
  // info.
  EXPECT_EQ(*base::json::EncodeRecord(unreadable),
            R"({"id":"x","ok":false,"info":{"ok":false,"errors":["failed to read info: object not found"]},)"
            R"("manifest":null})");
  // An empty error list is left out of the JSON altogether, so a valid part is just {"ok":true}.
  EXPECT_EQ(*base::json::EncodeRecord(File(base::Context::Background(), "y", repo.Tree(repo.MakeTree(V3())))),
            R"({"id":"y","ok":true,"info":{"ok":true},"manifest":{"ok":true}})");

  // A document as the file operations hand it over: the subtree of a commit.
  Entries project;
  // Moves the document under a folder: "data/P/meta" becomes "F.varnel/data/P/meta". The unlisted
  // X is added so that the result holds an error whose path can be checked.
  for (const auto& [path, bytes] : With(V2(), [](Entries& e) { AddObject(e, "data/X", "layer"); })) {
    project["F.varnel/" + path] = bytes;
  }
  // A file beside the document's folder, which must not appear in the result.
  project["project.json"] = "{}";
  std::string commit = repo.Git("git commit-tree -m m " + repo.MakeTree(project));
  // Drops the newline that git prints after the commit id; the lookup needs the bare id.
  commit.pop_back();
  auto stored = repo.repo->GetCommit(commit);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  const FileResult in_commit = File(base::Context::Background(), "F", (*stored)->TreeAt("F.varnel"));
  // The path is data/X, without the F.varnel prefix, since the check sees the subtree as its root.
  ExpectErrors(in_commit.Manifest, Strings{"data: extra object - type:layer, id:X, path:data/X"}, "commit");
}

// Each corpus document read by its reader and stored by the container writer
// in a real repository validates, and its result is the plain valid one.
TEST(Validate, StoredCorpusDocuments) {
  // Declared before the repository, which lies inside it: locals are destroyed in reverse order,
  // so the repository is closed before its folder goes.
  testutil::TempDir tmp;
  auto repo = store::g2g::InitBareRepository((tmp / "repo.git").string());
  ASSERT_TRUE(repo.has_value()) << repo.error().Message();
  std::vector<fs::path> documents = files::sketch::CorpusPackages(tmp.path());
  // Taken before the other kinds are appended. From here on an index below this count means a
  // Sketch document, and the order in which the directories are listed does not matter.
  const size_t sketch_count = documents.size();
  for (const char* kind : {"xd", "ai"}) {
    for (const auto& f : fs::directory_iterator(testutil::SharedDir() / "corpus" / kind)) documents.push_back(f.path());
  }
  size_t v3_count = 0;
  for (size_t i = 0; i < documents.size(); ++i) {
    const fs::path& path = documents[i];
    SCOPED_TRACE(path.string());
    const base::Context ctx = base::Context::Background();
    auto file = registry::NewPathReader(path)->Read(ctx);
    // Only the documents after the Sketch ones may fail to read, and then just with an error that
    // mentions Zstandard. A Sketch document that fails goes on to the assertion below.
    if (!file && i >= sketch_count) {
      // Illustrator's Zstandard-compressed private data is not read.
      EXPECT_NE(file.error().Message().find("Zstandard"), std::string::npos) << file.error().Message();
      continue;
    }
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    // Ties each kind to its container version, so the corpus exercises both the version-2 and the
    // version-3 branch of File.
    EXPECT_EQ((*file)->Version(), i < sketch_count ? 2 : 3);
    // Counts documents that were really read, since the skipped ones have already left the loop
    // pass.
    if (i >= sketch_count) ++v3_count;
    auto tree = registry::WriteTree(ctx, *file, (*repo)->NewTreeBuilder());
    ASSERT_TRUE(tree.has_value()) << tree.error().Message();
    const std::string id = (*file)->ID();
    // Comparing the whole JSON shows any error text in the failure message. The id is pasted in
    // unescaped, so it must hold no character that JSON would escape.
    EXPECT_EQ(*base::json::EncodeRecord(File(ctx, id, *tree)),
              R"({"id":")" + id + R"(","ok":true,"info":{"ok":true},"manifest":{"ok":true}})");
  }
  // Lower bounds keep the test from passing on an empty corpus or with nearly all xd and ai
  // documents skipped.
  EXPECT_GE(sketch_count, 10u);
  EXPECT_GE(v3_count, 5u);
}

}  // namespace
}  // namespace files::file::varnel::validate
