// Every XD and Sketch package of the corpus (and the reference documents of
// the newest Sketch format, and an XD package whose artwork names clip paths
// and gradients that it does not hold) saved, committed and exported by the
// real program: what comes back is what was saved, entry by entry and in
// order, the same bytes on every export of one commit, and an unchanged
// export saved again is no change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "testutil/sketch/schema.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"

namespace cli::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using filestest::CliRun;
using filestest::FilesCommandsTest;
using filestest::Object;
using filestest::Quoted;

// What a round trip may change, as [entry, path in the entry] patterns, by
// kind of package.
//
// XD:
// - the XMP metadata is written afresh (its dates are the package's own);
// - the manifest's id and name are the document's in the project, and its
//   two texts of the program's own are the working copy's metadata and the
//   list of programs that changed the document;
// - XD's list positions of library elements and symbols are written as the
//   places in the document's order (0, 1, 2 ...), and symbols are listed in
//   that order;
// - equal gradients and clip paths are merged under ids made from their
//   content and artboards are listed under their own ids: the references to
//   them follow, and the objects are compared by content ("renamed").
//
// Sketch:
// - the document's id is the file's in the project;
// - document.json and meta.json are made from their skeletons: the
//   containers have no ids of their own, the skeleton's empty lists and
//   defaults stand where older or newer Sketch writes none, a gradient asset
//   without an id gets the one it is stored under;
// - every written document carries userInfo, empty when none was read, and
//   libraries enabled per document are not kept;
// - a page without userInfo is read with an empty one, and the page's
//   click-through off by default is written back where newer Sketch leaves
//   it out.
constexpr std::string_view kAllowed = R"({
  "xd": [
    ["META-INF/metadata.xml", ""],
    ["manifest", "/id"],
    ["manifest", "/name"],
    ["manifest", "/uxdesign#docPluginMetadata"],
    ["manifest", "/uxdesign#modifiedExternally"],
    ["resources/graphics/graphicContent.agc", "*/listViewPosition"],
    ["artwork/*", "*/artboard/ref"],
    ["*.agc", "*/gradient/ref"],
    ["*.agc", "*/clipPath/ref"]
  ],
  "sketch": [
    ["document.json", "/do_objectID"],
    ["document.json", "/assets/do_objectID"],
    ["document.json", "/layer*Styles/do_objectID"],
    ["document.json", "/layerSymbols/do_objectID"],
    ["document.json", "/sharedSwatches/do_objectID"],
    ["document.json", "/assets/gradientAssets/*/do_objectID"],
    ["document.json", "/assets/*Assets"],
    ["document.json", "/assets/exportPresets"],
    ["document.json", "/assets/imageCollection"],
    ["document.json", "/colorSpace"],
    ["document.json", "/enable*Interaction"],
    ["document.json", "/fontReferences"],
    ["document.json", "/foreign*"],
    ["document.json", "/layerSymbols"],
    ["document.json", "/sharedSwatches"],
    ["document.json", "/userInfo"],
    ["document.json", "/perDocumentLibraries"],
    ["pages/*", "/userInfo"],
    ["pages/*", "/hasClickThrough"]
  ]
})";
constexpr std::string_view kRenamed = R"({
  "xd": [
    ["resources/graphics/graphicContent.agc", "/resources/gradients", "values"],
    ["resources/graphics/graphicContent.agc", "/resources/clipPaths", "values"],
    ["resources/graphics/graphicContent.agc", "/artboards", "values"],
    ["resources/graphics/graphicContent.agc", "/resources/meta/ux/symbols", "list-position"]
  ]
})";

struct Package {
  fs::path original;
  std::string kind;  // "xd" or "sketch"
  std::string id;    // the file's id in the project
  fs::path first, second;
};

class FilesRoundTripTest : public FilesCommandsTest {
 protected:
  std::string CommitSHA(const CliRun& r) {
    const json::Value out(Object(r.out));
    const json::Value* sha = out.FindPath({"data", "commit", "sha"});
    return sha != nullptr && sha->IsText() ? sha->AsText() : "";
  }

  // The differences of every export from its package, by export.
  std::map<std::string, std::vector<std::string>> Differences(const std::vector<Package>& packages) {
    json::List pairs;
    for (const Package& p : packages) {
      pairs.Append(json::Map{{"kind", p.kind}, {"want", p.original.string()}, {"got", p.first.string()}});
    }
    base::Result<json::Value> allowed = json::Decode(kAllowed), renamed = json::Decode(kRenamed);
    EXPECT_TRUE(allowed.has_value() && renamed.has_value());
    const fs::path job = tmp_ / "compare.json";
    testutil::WriteFileOrDie(
        job, json::Encode(json::Map{{"allowed", *allowed}, {"renamed", *renamed}, {"pairs", pairs}}).value());
    const std::string script = (testutil::SourceDir() / "varnel-cli/cmd/testdata/package_compare.py").string();
    const std::string out = testutil::MustRun("python3 " + Quoted(script) + " < " + Quoted(job.string()));
    std::map<std::string, std::vector<std::string>> found;
    base::Result<json::Value> v = json::Decode(out);
    if (!v || !v->IsMap()) return {{"", {"unreadable comparison: " + out}}};
    for (const auto& [got, list] : v->Find("differences")->AsMap()) {
      for (const json::Value& d : list.AsList()) found[got].push_back(d.AsText());
    }
    return found;
  }

  std::string Bytes(const fs::path& path) { return testutil::ReadFileOrDie(path); }

  CliRun Save(const fs::path& path, const Package& p) {
    return Cli({"files", "save", path.string(), "--project-id", project_id_, "--branch-id", "master", "--file-id",
                p.id, "--name", p.original.stem().string(), "--read-metadata=false"});
  }
};

std::string DamagePackages() { return (testutil::SourceDir() / "testutil/python/damage_packages.py").string(); }

// The clip path and gradient references of an XD package that name nothing
// it holds, with their entries and places (python3's view).
std::string Dangling(const fs::path& package) {
  return testutil::MustRun("python3 " + Quoted(DamagePackages()) + " references " + Quoted(package.string()));
}

bool IsZip(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, sizeof magic);
  return std::string_view(magic, sizeof magic) == std::string_view("PK\x03\x04", 4);
}

TEST_F(FilesRoundTripTest, EveryPackageComesBackWhole) {
  std::vector<Package> packages;
  const auto add = [&](const fs::path& folder, std::string_view extension, std::string_view kind) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      // Sketch's documents of before its zip packages are not read.
      if (entry.path().extension() == extension && IsZip(entry.path())) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& f : found) packages.push_back({f, std::string(kind), "", {}, {}});
  };
  add(testutil::SharedDir() / "corpus/xd", ".xd", "xd");
  add(testutil::SharedDir() / "corpus/sketch", ".sketch", "sketch");
  // The newest format's reference documents; the older formats' ones are the
  // same documents, which the in-process round trip of the files layer takes.
  for (const fs::path& f : files::sketch::ReferencePackages(tmp_ / "reference", "121")) {
    packages.push_back({f, "sketch", "", {}, {}});
  }
  // Its references to what it does not hold are the document's own.
  const fs::path dangling = tmp_ / "damaged" / "Dangling.xd";
  fs::create_directories(dangling.parent_path());
  testutil::MustRun("python3 " + Quoted(DamagePackages()) + " dangling " +
                    Quoted((testutil::SharedDir() / "corpus/xd/TheMovieFinder-iOS--Design.xd").string()) + " " +
                    Quoted(dangling.string()));
  ASSERT_NE(Dangling(dangling), "[]\n");
  packages.push_back({dangling, "xd", "", {}, {}});
  ASSERT_GT(packages.size(), 20u);
#if defined(__SANITIZE_ADDRESS__)
  // Each run of the sanitized programs is several times slower: every third
  // package (both kinds among them) keeps the test within its time there.
  std::vector<Package> some;
  for (size_t i = 0; i < packages.size(); i += 3) some.push_back(std::move(packages[i]));
  packages = std::move(some);
#endif

  // Each package once: saved, then all committed together.
  for (Package& p : packages) {
    SCOPED_TRACE(p.original.filename().string());
    p.id = base::NewUUID();
    const fs::path copy = tmp_ / p.original.filename().string();
    fs::copy_file(p.original, copy, fs::copy_options::overwrite_existing);
    CliRun save = Save(copy, p);
    ASSERT_EQ(save.status, 0) << save.out << save.err;
  }
  CliRun commit = Cli({"files", "commit", "*", "--project-id", project_id_, "--branch-id", "master", "--message",
                       "save the corpus"});
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  const std::string sha = CommitSHA(commit);
  ASSERT_EQ(sha.size(), 40u) << commit.out;
  Git("git fsck --strict");

  for (Package& p : packages) {
    SCOPED_TRACE(p.original.filename().string());
    p.first = tmp_ / ("first-" + p.original.filename().string());
    p.second = tmp_ / ("second-" + p.original.filename().string());
    for (const fs::path& out : {p.first, p.second}) {
      CliRun exported = Cli({"files", "export", p.id, out.string(), "--project-id", project_id_, "--sha", sha});
      ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
    }
    testutil::MustRun("unzip -tq " + Quoted(p.first.string()));
    // An export is a function of the commit.
    EXPECT_TRUE(Bytes(p.first) == Bytes(p.second)) << "two exports of one commit differ";
    if (p.kind == "xd") {
      // The references to what the package does not hold name the same ids
      // at the same places (the comparison below lets references differ).
      EXPECT_EQ(Dangling(p.first), Dangling(p.original));
      // XMP dates in XMP's own form.
      const std::string xmp = testutil::MustRun("unzip -p " + Quoted(p.first.string()) + " META-INF/metadata.xml");
      EXPECT_EQ(xmp.find("D:"), std::string::npos) << xmp;
    }
  }
  const std::map<std::string, std::vector<std::string>> differences = Differences(packages);
  for (const Package& p : packages) {
    std::string listed;
    if (auto it = differences.find(p.first.string()); it != differences.end()) {
      for (const std::string& d : it->second) listed += d + "\n";
    }
    EXPECT_EQ(listed, "") << p.original.filename().string();
  }

  // The exports saved again are no change of the commit.
  const std::string status = Git("git status --porcelain");
  for (const Package& p : packages) {
    SCOPED_TRACE(p.original.filename().string());
    CliRun again = Save(p.first, p);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
  }
  EXPECT_EQ(Git("git status --porcelain"), status);
  EXPECT_EQ(Git("git diff --stat HEAD"), "");
}

}  // namespace
}  // namespace cli::cmd
