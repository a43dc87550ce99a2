// Reading XD packages: the corpus against what python3 finds in it, the
// synthetic packages for the dependency rules and rewrites, and broken
// packages.
#include "files/xd/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/context.h"
#include "base/io.h"
#include "base/json/encode.h"
#include "base/version.h"
#include "files/fileapi/ref_helper.h"
#include "files/registry/registry.h"
#include "files/xd/internal/reader.h"
#include "files/xd/testdata/packages_test.h"
#include "testutil/testutil.h"

namespace files::xd {
namespace {

namespace json = base::json;
namespace tp = testpackages;
using FilePtr = std::shared_ptr<fileapi::File>;

// Handed to each Read and WriteToPath call of these tests.
const base::Context kBg = base::Context::Background();

using tp::TestRefHelper;

// Builds a new reader per call, as a reader serves one Read. Without a helper WithRefHelper is not
// called at all, which the linked symbol test relies on. The Result goes back unchecked, so that
// the failure tests can look at its error.
base::Result<FilePtr> Read(const std::filesystem::path& path, std::shared_ptr<fileapi::RefHelper> helper = nullptr) {
  std::shared_ptr<fileapi::Reader> r = NewPathReader(path);
  if (helper) r = r->WithRefHelper(helper);
  return r->Read(kBg);
}

// Records a failure and returns null when the package does not read. EXPECT does not stop the
// calling test, so callers check the pointer with ASSERT_NE before they use it.
FilePtr MustRead(const std::filesystem::path& path, std::shared_ptr<fileapi::RefHelper> helper = nullptr) {
  base::Result<FilePtr> file = Read(path, std::move(helper));
  EXPECT_TRUE(file.has_value()) << file.error().Message();
  return file.value_or(nullptr);
}

// The expected side of the id comparisons. A null or a value that is no list gives an empty
// vector, so a key that the oracle lacks means "none expected". Duplicates stay, so an id listed
// twice is not hidden.
std::vector<std::string> Sorted(const json::Value* list) {
  std::vector<std::string> out;
  if (list != nullptr && list->IsList()) {
    for (const json::Value& v : list->AsList()) out.push_back(v.AsText());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the order and the duplicates of the items; SharedIDs does the sorting.
std::vector<std::string> IDs(const std::vector<std::shared_ptr<fileapi::SharedItem>>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item->ID());
  return out;
}

// A type that the document has no items of gives an empty list, which matches what Sorted gives
// for a missing key. With `sorted` both sides of a comparison are in byte order; without it the
// document's own order stays.
std::vector<std::string> SharedIDs(fileapi::File& file, std::string_view type, bool sorted = true) {
  fileapi::SharedItems shared = file.Shared().value();
  auto it = shared.find(type);
  std::vector<std::string> out = it == shared.end() ? std::vector<std::string>() : IDs(it->second);
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

// Encodes the data to JSON text, so that a test can compare a whole object with one literal. Data
// that cannot be had records a failure and gives "", and the test goes on.
std::string DataText(fileapi::Object& object) {
  base::Result<json::Value> data = object.Data();
  EXPECT_TRUE(data.has_value()) << data.error().Message();
  return data ? json::Encode(*data).value() : "";
}

// Looks the object up by id alone, whether it is a page item ("ab-A") or a shared item ("sym1",
// "file-data"). An unknown id records a failure and gives "".
std::string DataText(fileapi::File& file, std::string_view id) {
  base::Result<std::shared_ptr<fileapi::Object>> object = file.Object(id);
  EXPECT_TRUE(object.has_value()) << id;
  return object ? DataText(**object) : "";
}

// The git tree of the document written as a container folder, checked by
// git fsck; the document's fresh id is set to a fixed one first.
std::string StoredTree(const FilePtr& file, const testutil::TempDir& dir, const std::string& name) {
  // This changes the caller's document, not a copy: a test that compares fresh ids has to do so
  // before it calls StoredTree.
  file->SetID("00000000-0000-4000-8000-000000000000");
  const std::filesystem::path folder = dir / (name + ".varnel");
  base::Error err = registry::WriteToPath(kBg, file, folder, false);
  EXPECT_FALSE(err) << err.Message();
  // `git write-tree` prints the hash of the root tree, which follows from the names, modes and
  // bytes below the folder and not from the folder's own name or the time. So "first" and "second"
  // give equal text exactly when the two documents were written alike. The `&&` chain ends at the
  // first command that fails.
  return testutil::MustRun("git init -q && git add -A && git write-tree && git fsck --strict --no-dangling", folder);
}

TEST(XdReaderCorpus, EveryPackageReadsAsPythonSeesIt) {
  // The order of the packages is unspecified, so the trace names the one at hand. An ASSERT that
  // fails leaves the whole test, and the packages after it are not read.
  for (const auto& entry : std::filesystem::directory_iterator(testutil::SharedDir() / "corpus/xd")) {
    const std::filesystem::path package = entry.path();
    SCOPED_TRACE(package.filename().string());
    // The expected content as JSON: "artboards" lists pairs of id and name in order, "library"
    // maps a library type to its ids, and "resources" maps an entry's name to its SHA-1.
    const json::Map want = tp::PackageOracle(package);
    FilePtr file = MustRead(package);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Type(), "xd");
    EXPECT_EQ(file->Name(), package.stem().string());

    std::vector<std::shared_ptr<fileapi::Page>> pages = file->Pages().value();
    ASSERT_FALSE(pages.empty());
    std::shared_ptr<fileapi::Page> artboards = file->Page("artboards").value();
    const json::List& want_boards = want.Find("artboards")->AsList();
    // Has to be an ASSERT: the loop below indexes both lists with one counter and would run past
    // the end of the shorter one.
    ASSERT_EQ(artboards->Items().size(), want_boards.Size());
    for (size_t i = 0; i < want_boards.Size(); ++i) {
      std::shared_ptr<fileapi::PageItem> item = artboards->Items()[i];
      EXPECT_EQ(item->ID(), want_boards[i].AsList()[0].AsText());
      EXPECT_EQ(item->Meta().value()->Name(), want_boards[i].AsList()[1].AsText());
      EXPECT_EQ(item->Meta().value()->Type(), "artboard");
    }
    std::vector<std::string> pasteboard_ids;
    // The page may be missing. The ids then stay empty, which passes only if the oracle finds
    // nothing on the pasteboard either. The order of the items counts, as neither list is sorted.
    if (base::Result<std::shared_ptr<fileapi::Page>> pb = file->Page("pasteboard")) {
      for (const auto& item : (*pb)->Items()) pasteboard_ids.push_back(item->ID());
    }
    std::vector<std::string> want_pb;
    for (const json::Value& id : want.Find("pasteboard")->AsList()) want_pb.push_back(id.AsText());
    EXPECT_EQ(pasteboard_ids, want_pb);

    EXPECT_EQ(SharedIDs(*file, "colorSwatch"), Sorted(want.Find("swatches")));
    EXPECT_EQ(SharedIDs(*file, "symbol"), Sorted(want.Find("symbols")));
    // Equal clip paths and gradients are one item each.
    EXPECT_EQ(SharedIDs(*file, "clipPath").size(), want.Find("distinct")->Find("clipPaths")->AsList().Size());
    EXPECT_EQ(SharedIDs(*file, "gradient").size(), want.Find("distinct")->Find("gradients")->AsList().Size());
    // A type that neither side has compares as two empty lists, so packages without a document
    // library pass here too.
    for (const char* type : {"documentLibraryColor", "documentLibraryGradient", "documentLibraryCharacterStyle",
                             "documentLibraryAudioFile"}) {
      EXPECT_EQ(SharedIDs(*file, type), Sorted(want.Find("library")->Find(type))) << type;
    }

    // Resource ids are the SHA-1 of the entries, as sha1sum gives it.
    std::set<std::string> resource_ids;
    const fileapi::Resources resources = file->Resources().value();
    // Sets on both sides, because entries with equal bytes share one id: two such entries in the
    // package make one resource in the document.
    for (const auto& [id, resource] : resources) resource_ids.insert(id);
    std::set<std::string> want_ids;
    for (const auto& [name, sha] : want.Find("resources")->AsMap()) {
      want_ids.insert(sha.AsText());
      // Hashes the entry's raw bytes once more with outside tools, so the oracle's own sum is
      // checked as well. `cut` leaves the 40 hex digits and the newline, hence the "\n" on the
      // expected side.
      EXPECT_EQ(testutil::MustRun("unzip -p '" + package.string() + "' '" + name + "' | sha1sum | cut -c1-40"),
                sha.AsText() + "\n");
    }
    // The package's other files (thumbnail, preview, renditions, sharing
    // settings) are resources too, named in the file data by their path.
    const json::Map data = file->Object("file-data").value()->DataAsMap().value();
    // The key is there only when the package has such files. Their sums join `want_ids`, or the
    // comparison of the resource sets below would see them as surplus.
    if (const json::Value* others = data.Find("packageFiles")) {
      for (const auto& [name, sha] : others->AsMap()) {
        want_ids.insert(sha.AsText());
        EXPECT_EQ(testutil::MustRun("unzip -p '" + package.string() + "' '" + name + "' | sha1sum | cut -c1-40"),
                  sha.AsText() + "\n");
      }
    }
    // The loop above checks what the file data lists; this listing finds files that it leaves out.
    // `grep` exits with 1 when nothing matches, so `|| true` turns a package without these files
    // into an empty listing.
    const std::string listed = testutil::MustRun("unzip -Z1 '" + package.string() +
                                                 "' | grep -e '^thumbnail.png$' -e '^preview.png$' -e '^renditions/' "
                                                 "-e '^sharing/' || true");
    // Takes one name per newline. For "preview.png\nthumbnail.png\n" the names end at 11 and 25,
    // then the search from 26 finds nothing and the loop ends. An empty listing gives no round.
    for (size_t at = 0, end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string name = listed.substr(at, end - at);
      EXPECT_NE(json::Value(data).FindPath({"packageFiles", name}), nullptr) << name;
    }
    // Equality works both ways: a resource that was lost fails here, and so does one that no entry
    // of the package accounts for.
    EXPECT_EQ(resource_ids, want_ids);

    // Every shape with interactions lands in its parent's interaction item.
    std::vector<std::string> shapes;
    // A local copy that is not const, since operator[] below adds an empty list when the document
    // has no interactions; the loop then does nothing.
    fileapi::SharedItems shared = file->Shared().value();
    for (const auto& item : shared["interaction"]) {
      // The home artboard is stored under the same type but holds {"id":...} instead of a map from
      // shapes to interactions. Without this line the key "id" would be counted as a shape.
      if (item->ID() == "home-artboard") continue;
      const json::Map group = item->DataAsMap().value();
      // The keys are the shapes. A group such as {"ab-A":[...],"in-grid":[...]} adds two entries,
      // however many interactions each list holds.
      for (const auto& [shape, list] : group) shapes.push_back(shape);
    }
    std::sort(shapes.begin(), shapes.end());
    EXPECT_EQ(shapes, Sorted(want.Find("interactions")));

    // Searches the encoded text, so it relies on "name" standing right before "version" in the
    // entry.
    EXPECT_EQ(DataText(*file, "file-data").find(R"({"name":"Varnel","version":")" + std::string(base::kVersion)) !=
                  std::string::npos,
              true);

    testutil::TempDir dir;
    FilePtr again = MustRead(package);
    ASSERT_NE(again, nullptr);
    // Has to come before StoredTree, which sets both documents to the same id. Together the two
    // checks say that a second read differs from the first in its fresh id and in nothing that
    // gets stored.
    EXPECT_NE(again->ID(), file->ID());
    EXPECT_EQ(StoredTree(file, dir, "first"), StoredTree(again, dir, "second"));
  }
}

TEST(XdReaderCorpus, ReadThroughTheRegistry) {
  // The qualified name picks the registry's function, not the one of this namespace. It is given
  // just the path and has to come back with a reader for XD.
  base::Result<FilePtr> file =
      registry::NewPathReader(testutil::SharedDir() / "corpus/xd/pylodon--mockup.xd")->Read(kBg);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_EQ((*file)->Type(), "xd");
  EXPECT_EQ((*file)->Info()->AppFileVersion(), "0.20");
}

// googletest makes a new fixture for each test, so each one starts with its own folder and a
// freshly written package. `dir` has to be declared before `path`, whose initializer uses it.
struct Synthetic : ::testing::Test {
  testutil::TempDir dir;
  std::filesystem::path path = dir / "My.File.xd";
  void SetUp() override { tp::WritePackage(path, tp::SyntheticEntries()); }
};

TEST_F(Synthetic, XdReaderPagesItemsAndResources) {
  FilePtr file = MustRead(path);
  ASSERT_NE(file, nullptr);
  // Only the last extension goes: "My.File.xd" becomes "My.File", not "My".
  EXPECT_EQ(file->Name(), "My.File");
  EXPECT_EQ(file->Info()->AppFileVersion(), "45");
  std::vector<std::string> page_ids;
  const std::vector<std::shared_ptr<fileapi::Page>> pages = file->Pages().value();
  for (const auto& page : pages) page_ids.push_back(page->ID());
  // The order counts here: the pasteboard comes before the artboards.
  EXPECT_EQ(page_ids, (std::vector<std::string>{"pasteboard", "artboards"}));

  // The empty group is left out; the object without an id keeps the empty one.
  std::shared_ptr<fileapi::Page> pasteboard = file->Page("pasteboard").value();
  ASSERT_EQ(pasteboard->Items().size(), 2u);
  EXPECT_EQ(pasteboard->Items()[0]->ID(), "pb1");
  EXPECT_EQ(pasteboard->Items()[1]->ID(), "");
  EXPECT_EQ(json::Encode(pasteboard->Items()[0]->Meta().value()->Meta()).value(),
            R"({"height":40,"width":30,"x":10,"y":20})");
  // The page's own data is what remains of its artwork once the children are out: they are held as
  // items and do not appear here a second time.
  EXPECT_EQ(DataText(*pasteboard), R"({"version":"1.5.0"})");
  EXPECT_EQ(file->Object("pbg").has_value(), false);

  // Artboard B has no content and gives no item.
  std::shared_ptr<fileapi::Page> artboards = file->Page("artboards").value();
  ASSERT_EQ(artboards->Items().size(), 1u);
  std::shared_ptr<fileapi::ObjectMeta> meta = artboards->Items()[0]->Meta().value();
  EXPECT_EQ(meta->ID(), "ab-A");
  EXPECT_EQ(meta->Name(), "A");
  // An item carries the version of the content it was read from, not the manifest's: "1.5.0" here
  // against "45" for the file. The home artboard, from the interactions, has "1.0" in the same
  // way.
  EXPECT_EQ(meta->AppFileVersion(), "1.5.0");
  EXPECT_EQ(json::Encode(meta->Meta()).value(), R"({"height":812,"width":375,"x":0,"y":0})");

  // Resources by SHA-1, named and typed by the manifest's components.
  std::map<std::string, std::pair<std::string, std::string>> resources;
  const fileapi::Resources held = file->Resources().value();
  for (const auto& [id, r] : held) resources[id] = {r->Name(), r->Type()};
  // `printf` adds no newline, so the sum covers exactly the entry's bytes. The substr drops the
  // newline that follows the 40 digits in the output.
  const std::string img = testutil::MustRun("printf 'PNG image bytes' | sha1sum | cut -c1-40").substr(0, 40);
  const std::string aud = testutil::MustRun("printf 'MP3 audio bytes' | sha1sum | cut -c1-40").substr(0, 40);
  EXPECT_EQ(resources, (std::map<std::string, std::pair<std::string, std::string>>{
                           {img, {"photo.png", "image/png"}}, {aud, {"aud1", "audio/mpeg"}}}));

  // Only the first of two "Varnel" entries stays; others are kept. Beside
  // it, what the model does not take apart: the manifest without its id and
  // name, the rest of the resources object and of the interactions (an
  // empty map marking that the package had interactions).
  const json::Map data = file->Object("file-data").value()->DataAsMap().value();
  EXPECT_EQ(tp::Encoded(*data.Find("uxdesign#modifiedExternally")),
            R"([{"name":"Varnel","version":")" + std::string(base::kVersion) + R"("}])");
  // Gradients, clip paths and symbols are missing from this remainder because they are shared
  // items. The version of the document library has no item to live in and stays.
  EXPECT_EQ(tp::Encoded(*data.Find("resources")), R"({"resources":{"meta":{"ux":{"documentLibrary":{"version":1}}}},)"
                                              R"("version":"1.5.0"})");
  EXPECT_EQ(tp::Encoded(*data.Find("interactions")), R"({"interactions":{},"version":"1.0"})");
  EXPECT_EQ(tp::Encoded(*json::Value(data).FindPath({"manifest", "uxdesign#version"})), R"("45")");
  // Absent, not an empty map, when the package has no such files; the corpus test tells the two
  // cases apart by this key.
  EXPECT_FALSE(data.Contains("packageFiles"));
  // A package without XMP dates gets its manifest entry's time for all
  // three, so that every export of it carries the same dates.
  const std::string manifest_time = testutil::MustRun(
      "python3 -c 'import sys, zipfile; print(\"%04d-%02d-%02dT%02d:%02d:%02dZ\" % "
      "zipfile.ZipFile(sys.argv[1]).getinfo(\"manifest\").date_time, end=\"\")' '" +
      path.string() + "'");
  // The expected time is read from the archive, not from the clock, so the test does not depend on
  // when it runs. Zip entries keep their time without a zone and in steps of two seconds.
  const std::string date = "\"" + manifest_time + "\"";
  EXPECT_EQ(tp::Encoded(*data.Find("xmp")), R"({"xmp:CreateDate":)" + date + R"(,"xmp:MetadataDate":)" + date +
                                                R"(,"xmp:ModifyDate":)" + date + "}");
}

TEST_F(Synthetic, XdReaderDependenciesAndRewrites) {
  auto helper = std::make_shared<TestRefHelper>();
  FilePtr file = MustRead(path, helper);
  ASSERT_NE(file, nullptr);
  // The helper is asked once, with the decoded path alone: "doc;path=%2Fedits%2Fp1%2Fb1%2Ff1.xd"
  // in the symbol reaches it as "/edits/p1/b1/f1.xd".
  EXPECT_EQ(helper->seen, (std::vector<std::string>{"/edits/p1/b1/f1.xd"}));
  const std::string img = testutil::MustRun("printf 'PNG image bytes' | sha1sum | cut -c1-40").substr(0, 40);
  const std::string aud = testutil::MustRun("printf 'MP3 audio bytes' | sha1sum | cut -c1-40").substr(0, 40);
  // Two clip paths of equal content under two keys: one item, listed once.
  const std::vector<std::string> clips = SharedIDs(*file, "clipPath");
  ASSERT_EQ(clips.size(), 1u);
  const std::string clip = clips[0];
  // at() throws when there is no gradient, so the comparisons below never run with a made-up id.
  const std::string gradient = SharedIDs(*file, "gradient").at(0);
  // The content ids are the SHA-1 of the stored bytes.
  const std::string clip_bytes = file->SharedItem("clipPath", clip).value()->Bytes().value();
  testutil::TempDir tmp;
  // Goes through a file so that the bytes reach sha1sum untouched by shell quoting.
  testutil::WriteFileOrDie(tmp / "clip", clip_bytes);
  EXPECT_EQ(testutil::MustRun("sha1sum clip | cut -c1-40", tmp.path()), clip + "\n");

  // Flattens each dependency to "object type|type|dependents", the dependents joined by commas in
  // their stored order. Comparing whole maps makes a surplus dependency fail as well as a missing
  // one.
  std::map<std::string, std::string> deps;
  for (const auto& [id, d] : file->Manifest().value()->Dependencies()) {
    std::string dependents;
    for (const std::string& dep : d->DependentIDs()) dependents += (dependents.empty() ? "" : ",") + dep;
    deps[id] = d->ObjectType() + "|" + d->Type() + "|" + dependents;
  }
  // The key is the thing used, the last field lists what uses it. The links chain: the file
  // "p:p1,b:b1,f:f1" is used by sym1, and sym1 by both sym2 and ab-A, so neither of those two
  // lists the file itself.
  EXPECT_EQ(deps, (std::map<std::string, std::string>{
                      {img, "resource||ab-A"},
                      {aud, "resource|audio/mpeg|audio-el"},
                      {clip, "shared-item|clipPath|ab-A"},
                      {gradient, "shared-item|gradient|ab-A"},
                      {"sym1", "shared-item|symbol|sym2,ab-A"},
                      {"audio-el", "shared-item||int1"},
                      {"p:p1,b:b1,f:f1", "file|xd|sym1"},
                  }));

  const std::string artboard = DataText(*file, "ab-A");
  // References to clip paths and gradients are rewritten to the content ids, since the package's
  // keys for them are gone. The image keeps its "img1" and the audio its "aud1", although the
  // dependencies above name both by SHA-1.
  for (const std::string& want : std::vector<std::string>{R"("href":"img1")", R"("clipPath":{"ref":")" + clip + "\"", R"("gradient":{"ref":")" + gradient + "\"",
        R"({"symbolId":"sym1"})", R"("properties":{"audioFileGuid":"aud1"})", R"("id":"ab-A","properties":{})",
        R"("artboard":{"children")"}) {
    EXPECT_NE(artboard.find(want), std::string::npos) << want << " in " << artboard;
  }
  // With a helper the symbol's link becomes a "varnelFileRef" with the project, branch and file of
  // the path; the fields that the path says nothing about are empty strings.
  EXPECT_EQ(DataText(*file, "sym1"),
            R"({"children":[{"id":"s1-shape"}],"meta":{"ux":{"symbolId":"sym1","varnelFileRef":)"
            R"({"branchId":"b1","fileId":"f1","objectId":"","objectType":"","projectId":"p1","sha":""}}},)"
            R"("name":"Linked"})");
  // The nested symbol is held as a bare reference, which is why sym1 lists sym2 among its
  // dependents.
  EXPECT_NE(DataText(*file, "sym2").find(R"("meta":{"ux":{"symbolId":"sym1"}})"), std::string::npos);

  // Interactions group under their artboard, audio data dropped.
  EXPECT_EQ(file->SharedItem("interaction", "interaction-ab-A").value()->Meta().value()->Name(), "A Interaction");
  // The group takes in the artboard's own interactions and those of shapes inside it, so "in-grid"
  // stands beside "ab-A". The item's id is "interaction-" and the artboard's id.
  EXPECT_EQ(DataText(*file, "interaction-ab-A"),
            R"({"ab-A":[{"guid":"i-ab","properties":{"volume":1}}],"in-grid":[{"guid":"i-grid"}]})");
  EXPECT_EQ(DataText(*file, "home-artboard"), R"({"id":"ab-A"})");
  std::shared_ptr<fileapi::ObjectMeta> home = file->SharedItem("interaction", "home-artboard").value()->Meta().value();
  EXPECT_EQ(home->AppFileVersion(), "1.0");
}

// The same package as above, read without a helper: the read still succeeds, sym1 keeps its link
// with the path still percent-encoded, and no file dependency is recorded.
TEST_F(Synthetic, XdReaderLinkedSymbolsNeedARefHelper) {
  FilePtr file = MustRead(path);
  ASSERT_NE(file, nullptr);
  EXPECT_NE(DataText(*file, "sym1").find(R"("linkedElementRef":"doc;path=%2Fedits%2Fp1%2Fb1%2Ff1.xd")"),
            std::string::npos);
  EXPECT_FALSE(file->Manifest().value()->Dependencies().contains("p:p1,b:b1,f:f1"));
}

// The id and bytes of every resource of the document.
std::map<std::string, std::string> ResourceBytes(fileapi::File& file) {
  std::map<std::string, std::string> out;
  const fileapi::Resources resources = file.Resources().value();
  for (const auto& [id, resource] : resources) {
    // Bytes that cannot be read record a failure and stand as "" in the map, so the id itself is
    // not lost from the comparison.
    base::Result<std::string> bytes = resource->Bytes();
    EXPECT_TRUE(bytes.has_value()) << id;
    out[id] = bytes.value_or("");
  }
  return out;
}

// A document holds what its package gave: the package changed or gone
// before the document is written changes nothing of what it writes.
TEST_F(Synthetic, XdReaderDocumentOutlivesItsPackage) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  // The lambdas hold references to the test's locals, which is fine as they run inside this test.
  // "replaced" leaves a valid package at the path with other bytes under the same entry name, so a
  // late read would succeed with the wrong content.
  const std::vector<Case> cases = {
      {"replaced", [&] { tp::WritePackage(path, tp::SyntheticEntries({{"resources/img1", "other image bytes"}})); }},
      {"removed", [&] { std::filesystem::remove(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew each round, because the case before has replaced or removed the package.
    tp::WritePackage(path, tp::SyntheticEntries());
    FilePtr file = MustRead(path);
    ASSERT_NE(file, nullptr);
    // Taken before the change, to be held against what is read back from the exported package.
    const std::map<std::string, std::string> want = ResourceBytes(*file);
    // Two empty maps would be equal, and the test would then pass without proving anything.
    ASSERT_FALSE(want.empty());
    c.change();
    const std::filesystem::path out = dir / (c.name + ".xd");
    base::Error err = registry::WriteToPath(kBg, file, out, false);
    ASSERT_FALSE(err) << err.Message();
    FilePtr back = MustRead(out);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(ResourceBytes(*back), want);
  }
}

// An entry that declares `declared` bytes and holds `held`.
class DeclaredEntry : public ZipFile {
 public:
  DeclaredEntry(uint64_t declared, std::string held) : declared_(declared), held_(std::move(held)) {}
  std::string_view Name() const override { return name_; }
  // Independent of what `held_` contains; this gap is what the cases below vary.
  uint64_t Size() const override { return declared_; }
  base::Result<std::unique_ptr<base::ReadCloser>> Open() const override {
    // The stream only views the entry's string, so the entry has to outlive it. In the test the
    // entry is a temporary that lives until readZippedFile has returned its own string.
    struct Stream : base::ReadCloser {
      explicit Stream(std::string_view bytes) : in(bytes) {}
      base::Result<size_t> Read(std::span<std::byte> dst) override { return in.Read(dst); }
      base::Error Close() override { return {}; }
      base::BytesReader in;
    };
    return std::make_unique<Stream>(held_);
  }

 private:
  const std::string name_ = "resources/r";
  uint64_t declared_;
  std::string held_;
};

// An entry is read whole whatever its size, and only when it holds what it
// declares: the archive's size and checksum checks run at its end.
TEST(XdReaderEntries, ReadToTheDeclaredSizeAndItsEnd) {
  const uint64_t big = (uint64_t{64} << 20) + 5;  // past the first room given
  struct Case {
    std::string name;
    uint64_t declared;
    uint64_t held;
    std::string want;  // the error, empty when the bytes come back
  };
  // The declared size cannot be taken at its word: "declares far more" announces 1 TiB, or
  // 1,099,511,627,776 bytes, and holds 100, and has to end in an error instead of an attempt to
  // reserve all that. One byte of difference either way is enough to fail, also when the declared
  // size is 0.
  const std::vector<Case> cases = {
      {"empty", 0, 0, ""},
      {"small", 100, 100, ""},
      {"larger than the first room", big, big, ""},
      {"holds less", 100, 99, "read zip file: unexpected EOF"},
      {"holds nothing", 100, 0, "read zip file: unexpected EOF"},
      {"declares far more", uint64_t{1} << 40, 100, "read zip file: unexpected EOF"},
      {"holds more", 100, 101, "read zip file: entry holds more data than its declared size: unexpected EOF"},
      {"declares nothing and holds a byte", 0, 1,
       "read zip file: entry holds more data than its declared size: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string held(c.held, 'x');
    // The last byte differs from the rest, so a result of the right length that lost or repeated
    // bytes at the end is noticed.
    if (!held.empty()) held.back() = 'y';
    base::Result<std::string> read = readZippedFile(DeclaredEntry(c.declared, held));
    if (c.want.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().Message();
      // Compared inside EXPECT_TRUE, a mismatch prints just the condition and not two strings of
      // 64 MiB.
      EXPECT_TRUE(*read == held);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Message(), c.want);
    }
  }
}

TEST(XdReaderFailures, BrokenPackagesGiveTheirErrorAndNoDocument) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::vector<tp::Entry> replace;
    std::string want;  // the error's text, or its start when it ends in ": "
    // Added to the uncompressed size that the directory declares for
    // "resources/img1".
    int size_change = 0;
  };
  // The usual pasteboard text unchanged, so the flipped bit is the only thing wrong with that
  // entry.
  const std::string pasteboard_flip = std::string(tp::kPasteboard);
  // Each case swaps entries of a package that otherwise reads, and std::nullopt leaves the entry
  // out. The texts are matched literally, so a changed message in the reader has to be changed
  // here too. "artworks/notes.txt" shows that an entry can count as artwork without lying in
  // "artwork/" or ending in ".agc".
  const std::vector<Case> cases = {
      {"manifest without artwork", {{"manifest", R"({"uxdesign#version":"45","children":[]})"}},
       "read manifest: no artwork found"},
      {"no manifest", {{"manifest", std::nullopt}}, "entry \"manifest\": the package holds no manifest"},
      {"version -1", {{"manifest", tp::Manifest(R"("uxdesign#version":"-1",)")}},
       "read manifest: unsupported file version: -1"},
      {"artwork not JSON", {{"artwork/artboard-A/graphics/graphicContent.agc", "not json"}},
       "entry \"artwork/artboard-A/graphics/graphicContent.agc\": failed to read artwork: "},
      {"artwork not an object", {{"artworks/notes.txt", "[1]"}},
       "entry \"artworks/notes.txt\": failed to read artwork: entry is not a JSON object"},
      {"flipped byte", {{"artwork/pasteboard/graphics/graphicContent.agc", pasteboard_flip, true}},
       "entry \"artwork/pasteboard/graphics/graphicContent.agc\": failed to read artwork: zip: checksum error"},
      {"flipped byte in a resource", {{"resources/img1", "FLIPME", true}},
       "entry \"resources/img1\": failed to read reasource file: failed to read resource: read zip file: zip: "
       "checksum error"},
      {"resource declares a byte more", {}, "entry \"resources/img1\": failed to read reasource file: failed to "
       "read resource: read zip file: zip: entry data ends before its declared size: ", 1},
      {"resource declares a byte less", {}, "entry \"resources/img1\": failed to read reasource file: failed to "
       "read resource: read zip file: zip: entry holds more data than its declared size: ", -1},
      {"no resources object", {{"resources/graphics/graphicContent.agc", std::nullopt}},
       "read resources: resources ux key is not a map"},
      {"library version not a number",
       {{"resources/graphics/graphicContent.agc", tp::Resources(R"("documentLibrary":{"version":"1"},)")}},
       "read resources: document library version is not a float"},
      {"unknown library type",
       {{"resources/graphics/graphicContent.agc",
         tp::Resources(R"("documentLibrary":{"version":1,"elements":[{"type":"image/png","id":"x"}]},)")}},
       "read resources: unknown document library type: image/png"},
      {"gradient with no stops", {{"resources/graphics/graphicContent.agc", tp::Resources("", R"({"g1":{"stops":[]}})")}},
       "read resources: failed to get resource gradient name, id: g1: gradient starting color is not a map"},
      {"gradient without stops", {{"resources/graphics/graphicContent.agc", tp::Resources("", R"({"g1":{}})")}},
       "read resources: resource gradient does not have stops, id: g1"},
      {"missing artboard content", {{"artwork/artboard-B/graphics/graphicContent.agc", std::nullopt}},
       "read artboards: no artboard data for artwork/artboard-B/graphics/graphicContent.agc - artboard-B"},
      {"pasteboard child not an object", {{"artwork/pasteboard/graphics/graphicContent.agc", R"({"children":[1]})"}},
       "read artboards: read pasteboard: pasteboard child is not a map"},
      {"unknown shape parent", {{"interactions/interactions.json", R"({"interactions":{"nowhere":[]}})"}},
       "failed to read interactions: unknown shape parent, id: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir / "broken.xd";
    tp::WritePackage(path, tp::SyntheticEntries(c.replace));
    // Covers both flipped cases, as both names start this way; the exact name then decides which
    // text is searched for. The search works on the raw archive, so it finds the text only if the
    // entry is stored uncompressed.
    if (c.name.starts_with("flipped byte")) {
      std::string bytes = testutil::ReadFileOrDie(path);
      const size_t at = bytes.find(c.name == "flipped byte" ? "pb1" : "FLIPME");
      ASSERT_NE(at, std::string::npos);
      // Flips the lowest bit, turning "pb1" into "qb1" or "FLIPME" into "GLIPME". No length
      // changes, so the archive's structure stays intact and just the checksum no longer fits.
      bytes[at] ^= 0x01;
      testutil::WriteFileOrDie(path, bytes);
    }
    if (c.size_change != 0) {
      // The directory's header of the entry: the name 46 bytes after its
      // start, the uncompressed size (little-endian) 24.
      std::string bytes = testutil::ReadFileOrDie(path);
      // The name also stands in the header before the entry's data. The directory comes at the end
      // of the archive, so the last occurrence is the one in the directory.
      const size_t name = bytes.rfind("resources/img1");
      // The bound keeps `name - 46` from wrapping below zero, and the signature proves that a
      // directory header starts there before a byte of it is changed.
      ASSERT_TRUE(name != std::string::npos && name >= 46 && bytes.compare(name - 46, 4, "PK\x01\x02") == 0);
      // Changes the lowest byte only, without a carry. The image's 15 bytes become 16 or 14, which
      // fits in that byte.
      bytes[name - 46 + 24] = static_cast<char>(bytes[name - 46 + 24] + c.size_change);
      testutil::WriteFileOrDie(path, bytes);
    }
    base::Result<FilePtr> file = Read(path);
    ASSERT_FALSE(file.has_value());
    // A text ending in ": " is compared as a prefix, because what follows it comes from a lower
    // layer, such as the JSON parser's complaint about "not json". Other texts have to match in
    // full.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(file.error().Message().starts_with(c.want)) << file.error().Message();
    } else {
      EXPECT_EQ(file.error().Message(), c.want);
    }
  }

  // A package cut short is no zip archive any more.
  const std::string corpus = testutil::ReadFileOrDie(testutil::SharedDir() / "corpus/xd/pylodon--mockup.xd");
  // A zip archive has its directory at the end, so the first half has lost it, however intact the
  // entries in that half are.
  testutil::WriteFileOrDie(dir / "cut.xd", corpus.substr(0, corpus.size() / 2));
  base::Result<FilePtr> cut = Read(dir / "cut.xd");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Message().starts_with("failed to read zip file: zip: ")) << cut.error().Message();
}

}  // namespace
}  // namespace files::xd
