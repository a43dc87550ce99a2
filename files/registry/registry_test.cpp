/*
 * Exercises the registry on real files in temporary folders, on git repositories and on in-memory
 * trees. Most tests write a document, read it back and compare, then list the folder to show that
 * no temporary was left there. The helpers supply corpus documents, metadata, a document that
 * fails midway through a write, and a folder that refuses new entries. Shell tools such as unzip,
 * getfattr and git check the results independently of the code under test. A base::Error is true
 * when it holds a failure, so ASSERT_FALSE around a write asserts success.
 */
#include "files/registry/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "files/registry/kinds.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/writer.h"
#include "store/g2g/g2g.h"
#include "store/mock/tree.h"
#include "testutil/testutil.h"

namespace files::registry {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

// Lists one level, hidden names included, so a temporary left beside a target shows up in the
// comparisons.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

fs::path Corpus(std::string_view name) { return testutil::SharedDir() / "corpus" / "sketch" / name; }

// Gives null after a failed read, as EXPECT does not stop the test; callers therefore assert the
// pointer before using it.
std::shared_ptr<fileapi::File> ReadSketch(const fs::path& path) {
  auto file = NewPathReader(path)->Read(kBg);
  EXPECT_TRUE(file.has_value()) << file.error().Message();
  return file.value_or(nullptr);
}

std::shared_ptr<fileapi::Metadata> SomeMetadata() {
  // Version 2 makes WriteMetadataXattrsToPath choose the varnelv2 attributes, since 2 > 2 is
  // false.
  auto m = NewMetadataVersion(2);
  m->SetProjectID("p").SetBranchID("master").SetFileID("f").SetName("Logo").SetSHA("abc");
  return m;
}

// A stored document whose manifest cannot be read: writers fail after they
// have begun.
std::shared_ptr<fileapi::File> BrokenDocument(std::string_view type) {
  auto builder = store::mock::MemTreeBuilder::New();
  auto doc = varnel::varnelv2::NewFile();
  doc->SetType(type);
  EXPECT_FALSE(varnel::varnelv2::NewWriter(doc, builder).Write());
  // Written after the writer has finished, so that it replaces the good manifest.
  EXPECT_FALSE(builder->WriteBlob("manifest", "not json"));
  auto tree = builder->Tree();
  // Opening still succeeds, because the manifest is not parsed here; the failure comes later, when
  // a writer asks for its content.
  auto broken = varnel::varnelv2::FromTree(*tree);
  EXPECT_TRUE(broken.has_value());
  return *broken;
}

// Makes a folder refuse new entries for the test's life: chattr +i for root,
// who ignores permission bits, else mode 0555.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const fs::path& dir) : dir_(dir) {
    root_ = geteuid() == 0;
    ok_ = testutil::Run(root_ ? "chattr +i '" + dir.string() + "'" : "chmod 0555 '" + dir.string() + "'").exit_code ==
          0;
  }
  // Must run before the enclosing TempDir goes, or the folder's entries could not be deleted.
  // Declare this object after the TempDir or in an inner scope.
  ~ReadOnlyFolder() { testutil::Run(root_ ? "chattr -i '" + dir_.string() + "'" : "chmod 0755 '" + dir_.string() + "'"); }
  // False where the command failed, for example chattr on a file system without that flag; a test
  // should then skip, as its writes would succeed.
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool root_ = false;
  bool ok_ = false;
};

TEST(Registry, UnsupportedPathsAreRefusedAndLeaveNothing) {
  testutil::TempDir tmp;
  auto doc = ReadSketch(Corpus("jupyter-renderers--icons-9a4f6bb.sketch"));
  ASSERT_TRUE(doc);
  // Each name misses for its own reason: only the last extension counts, .pdf is not a known kind,
  // case matters, and there may be no extension at all.
  for (const char* name : {"x.sketch.zip", "x.pdf", "x.SKETCH", "noext"}) {
    SCOPED_TRACE(name);
    auto read = NewPathReader(tmp / name)->Read(kBg);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(base::Is(read.error(), ErrUnsupportedFileType));
    EXPECT_EQ(read.error().Message(), "unsupported file type");
    base::Error err = WriteToPath(kBg, doc, tmp / name, false);
    EXPECT_TRUE(base::Is(err, ErrUnsupportedFileType)) << err.Message();
  }
  // Refused writes must not even leave a hidden temporary.
  EXPECT_TRUE(Names(tmp.path()).empty());
  // A Sketch document is no XD document.
  EXPECT_EQ(WriteToPath(kBg, doc, tmp / "x.xd", false).Message(), "tried to write sketch file as xd file");
  // The write above was refused, so x.xd does not exist, and the message is the one the XD reader
  // gives for a file it cannot open.
  auto xd = NewPathReader(tmp / "x.xd")->Read(kBg);
  ASSERT_FALSE(xd.has_value());
  EXPECT_TRUE(xd.error().Message().starts_with("failed to read zip file: ")) << xd.error().Message();
  // A Sketch document has nothing an .ai file is made of.
  EXPECT_FALSE(NewPathReader(tmp / "x.ai")->Read(kBg).has_value());
  base::Error ai = WriteToPath(kBg, doc, tmp / "x.ai", false);
  EXPECT_EQ(ai.Message(), "tried to write sketch file as illustrator file");
  // The mismatch can be recognised by its error type, not just by its text.
  EXPECT_NE(base::As<KindMismatchError>(ai), nullptr);
  EXPECT_TRUE(Names(tmp.path()).empty());
}

TEST(Registry, IllustratorDocumentsRoundTrip) {
  testutil::TempDir tmp;
  auto doc = NewPathReader(testutil::SharedDir() / "corpus" / "ai" / "juxtapo--logo.ai")->Read(kBg);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  const fs::path target = tmp / "logo.ai";
  ASSERT_FALSE(WriteToPath(kBg, *doc, target, false));
  // The exact set shows both that the target exists and that its temporary is gone.
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"logo.ai"});
  auto again = NewPathReader(target)->Read(kBg);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ((*again)->Name(), (*doc)->Name());
  EXPECT_EQ((*again)->Type(), "illustrator");
}

TEST(Registry, XdDocumentsRoundTripAndNameTheirTarget) {
  testutil::TempDir tmp;
  auto doc = NewPathReader(testutil::SharedDir() / "corpus" / "xd" / "pylodon--mockup.xd")->Read(kBg);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  (*doc)->SetMetadata(SomeMetadata());
  const fs::path target = tmp / "mockup.xd";
  // An old file at the target makes this a replacement, not a first write.
  testutil::WriteFileOrDie(target, "old bytes");
  ASSERT_FALSE(WriteToPath(kBg, *doc, target, false));
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"mockup.xd"});
  testutil::MustRun("unzip -tq '" + target.string() + "'");
  // The plug-in metadata names the target, not the temporary file written.
  const std::string manifest = testutil::MustRun("unzip -p '" + target.string() + "' manifest");
  // The path sits in JSON text nested in two further JSON strings, so its quotes are escaped
  // twice: a quote becomes \" and then \\\", the three backslashes and quote searched for here.
  EXPECT_NE(manifest.find(R"(filePath\\\":\\\")" + target.string() + R"(\\\")"), std::string::npos) << manifest;
  auto back = NewPathReader(target)->Read(kBg);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ((*back)->Name(), "mockup");
  EXPECT_EQ((*back)->Type(), "xd");
  // The result can hold a null pointer without being an error, so both are asserted before use.
  auto meta = ReadMetadataFromPath(kBg, target);
  ASSERT_TRUE(meta.has_value() && *meta) << (meta ? "null" : meta.error().Message());
  EXPECT_EQ((*meta)->ProjectID(), "p");
}

TEST(Registry, WriteToPathReplacesSketchAndTagsIt) {
  testutil::TempDir tmp;
  auto doc = ReadSketch(Corpus("jupyter-renderers--icons-9a4f6bb.sketch"));
  ASSERT_TRUE(doc);
  doc->SetMetadata(SomeMetadata());
  const fs::path target = tmp / "logo.sketch";
  testutil::WriteFileOrDie(target, "old bytes");
  // The concurrent writer makes a package of the same entries.
  const fs::path concurrent = tmp / "more" / "logo.sketch";
  fs::create_directories(concurrent.parent_path());
  ASSERT_FALSE(WriteToPath(kBg, doc, concurrent, true));
  ASSERT_FALSE(WriteToPath(kBg, doc, target, false));
  // Names alone are compared, and sorted, so the two writers may order their entries differently.
  EXPECT_EQ(testutil::MustRun("unzip -Z1 '" + concurrent.string() + "' | sort"),
            testutil::MustRun("unzip -Z1 '" + target.string() + "' | sort"));
  // Removed first, or the folder "more" would appear in the listing below.
  fs::remove_all(concurrent.parent_path());
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"logo.sketch"});
  testutil::MustRun("unzip -tq '" + target.string() + "'");
  // The pattern "-" makes getfattr show attributes of every namespace, and -d prints their values.
  const std::string attrs = testutil::MustRun("getfattr -d -m - '" + target.string() + "'");
  EXPECT_NE(attrs.find("user.com.varnelapp.metadata.projectId=\"p\""), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("user.com.varnelapp.metadata.name=\"Logo\""), std::string::npos) << attrs;
  // And it reads back, with the metadata of its attributes.
  auto back = NewPathReader(target)->Read(kBg);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  auto pages = (*back)->Pages();
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(pages->size(), doc->Pages()->size());
  auto meta = ReadMetadataFromPath(kBg, target);
  ASSERT_TRUE(meta.has_value() && *meta) << (meta ? "null" : meta.error().Message());
  EXPECT_EQ((*meta)->ProjectID(), "p");
  // No file exists at this path, so the name can only come from the document's own metadata.
  auto either = ReadMetadataFromFileOrPath(kBg, doc.get(), tmp / "elsewhere.sketch");
  ASSERT_TRUE(either.has_value());
  EXPECT_EQ((*either)->Name(), "Logo");
}

// Every file under `dir` by its path there, with its bytes.
std::map<std::string, std::string> Contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are skipped, so an empty folder would not show as a difference. Keys are relative to
    // `dir`, which lets two folders with different names compare equal.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = testutil::ReadFileOrDie(e.path());
  }
  return out;
}

// Each page in order, then its items in order, by id, type, order, mark
// and SHA-1 of their content.
std::vector<std::string> PagesOf(fileapi::File& file) {
  std::vector<std::string> out;
  const auto line = [&out](fileapi::Object& object, const std::string& path, int64_t order) {
    out.push_back(path + " " + object.Type() + " " + std::to_string(order) + (object.Dirty() ? " dirty " : " ") +
                  object.BytesSHA().value_or("?"));
  };
  auto pages = file.Pages();
  EXPECT_TRUE(pages.has_value());
  // A failed listing becomes an empty one here, so callers also check that the result has enough
  // lines.
  for (const auto& page : pages.value_or(std::vector<std::shared_ptr<fileapi::Page>>{})) {
    line(*page, page->ID(), page->Order());
    for (const auto& item : page->Items()) line(*item, page->ID() + "/" + item->ID(), item->Order());
  }
  return out;
}

// A package written into its folder as it is read (its objects and
// resources as each entry is read, its user preferences spooled) leaves the
// same folder and the same preferences file as the package read whole and
// then written, and the document read, whose pages and items are made again
// from their records when asked for, has the same pages with the same items,
// found by their ids as well.
TEST(Registry, ContainerWrittenAsReadIsTheDocumentWrittenAfterItsRead) {
  for (const char* name :
       {"vault--Design-428c04a.sketch", "jupyter-renderers--icons-9a4f6bb.sketch", "pickadate.js--website.sketch"}) {
    SCOPED_TRACE(name);
    testutil::TempDir tmp;
    // The order matters: the folder exists before the reader is made, the read fills it, and Write
    // adds the rest and renames it.
    auto direct = ContainerWrite::Beside(tmp / "direct.varnel");
    ASSERT_TRUE(direct.has_value()) << direct.error().Message();
    auto as_read = direct->StoringReader(Corpus(name))->Read(kBg);
    ASSERT_TRUE(as_read.has_value()) << as_read.error().Message();
    (*as_read)->SetID("F").SetUserPrefsDir((tmp / "direct-prefs").string());
    ASSERT_FALSE(direct->Write(kBg, *as_read));

    // The second document comes from a storing reader without a folder to write into, so it is
    // held whole and serves as the reference.
    auto whole = NewStoringPathReader(Corpus(name))->Read(kBg);
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    // Looked up before the pages are listed: the lookups make them.
    std::shared_ptr<fileapi::Page> last;
    const auto whole_pages = (*whole)->Pages();
    ASSERT_TRUE(whole_pages.has_value());
    // There is no break, so the last matching page wins. Pages of another type or without items
    // are passed over, because an item id is needed below.
    for (const auto& listed : *whole_pages) {
      if (listed->Type() == "page" && !listed->Items().empty()) last = listed;
    }
    ASSERT_NE(last, nullptr);
    // The ids come from the reference document, so nothing has listed the pages of `as_read`
    // before the lookups.
    const std::string item_id = last->Items().back()->ID();
    auto item = (*as_read)->Object(item_id);
    ASSERT_TRUE(item.has_value()) << item.error().Message();
    EXPECT_EQ((*item)->ID(), item_id);
    auto page = (*as_read)->Page(last->ID());
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ((*page)->Order(), last->Order());
    const std::vector<std::string> pages = PagesOf(**as_read);
    // Guards the comparison below, which two empty lists would also pass.
    EXPECT_GT(pages.size(), 3u);
    EXPECT_EQ(pages, PagesOf(**whole));
    (*whole)->SetID("F").SetUserPrefsDir((tmp / "whole-prefs").string());
    ASSERT_FALSE(WriteToPath(kBg, *whole, tmp / "whole.varnel", false));

    const auto written = Contents(tmp / "direct.varnel");
    // Likewise, two empty folders would be equal, so one known entry is required first.
    EXPECT_TRUE(written.contains("manifest"));
    EXPECT_EQ(written, Contents(tmp / "whole.varnel"));
    // The file is named after the id, "F", that both documents were given, so the two can be
    // compared by one name.
    const std::string prefs = testutil::ReadFileOrDie(tmp / "direct-prefs" / "F.json");
    // More than the two bytes of an empty "{}", so real preferences were written.
    EXPECT_GT(prefs.size(), 2u);
    EXPECT_EQ(prefs, testutil::ReadFileOrDie(tmp / "whole-prefs" / "F.json"));
    // Lists the two folders and the two preference folders and nothing else: the temporary
    // container folders are gone.
    EXPECT_EQ(Names(tmp.path()), (std::set<std::string>{"direct-prefs", "direct.varnel", "whole-prefs", "whole.varnel"}));
  }
}

TEST(Registry, WriteToPathMakesVarnelFoldersWithoutAttributes) {
  testutil::TempDir tmp;
  auto doc = ReadSketch(Corpus("jupyter-renderers--icons-9a4f6bb.sketch"));
  ASSERT_TRUE(doc);
  doc->SetMetadata(SomeMetadata());
  const fs::path target = tmp / "logo.varnel";
  // An old folder and an old file of that name are both replaced.
  fs::create_directories(target / "data" / "old");
  // The old folder has entries, so a plain rename over it would fail.
  testutil::WriteFileOrDie(target / "info", "old");
  ASSERT_FALSE(WriteToPath(kBg, doc, target, false));
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"logo.varnel"});
  EXPECT_TRUE(fs::is_directory(target));
  // The old folder is replaced, not merged with the new one.
  EXPECT_FALSE(fs::exists(target / "data" / "old"));
  // The document carries metadata, so the empty output shows that container folders are left out
  // of the attribute step.
  EXPECT_EQ(testutil::MustRun("getfattr -d -m - '" + target.string() + "'"), "");
  auto back = NewPathReader(target)->Read(kBg);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ((*back)->ID(), doc->ID());
  EXPECT_EQ((*back)->Pages()->size(), doc->Pages()->size());

  fs::remove_all(target);
  // A folder cannot be renamed over a file either, so this covers the exchange or the move aside
  // for the other kind of old target.
  testutil::WriteFileOrDie(target, "a file");
  ASSERT_FALSE(WriteToPath(kBg, doc, target, false));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"logo.varnel"});
}

TEST(Registry, FailedWritesKeepTheOldTarget) {
  testutil::TempDir tmp;
  auto good = ReadSketch(Corpus("jupyter-renderers--icons-9a4f6bb.sketch"));
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    bool folder;  // the old target is a folder
  };
  // Both package and container writes, each over an old file and an old folder, since the way the
  // old target is kept differs between them.
  const Case kCases[] = {{"a.sketch", false}, {"b.varnel", true}, {"c.sketch", true}, {"d.varnel", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path target = dir / c.name;
    // The old bytes lie inside the folder or are the target itself; in both cases they must
    // survive.
    const fs::path old_file = c.folder ? target / "inside" : target;
    if (c.folder) fs::create_directories(target);
    testutil::WriteFileOrDie(old_file, "old content");
    // A writer failing midway.
    base::Error err = WriteToPath(kBg, BrokenDocument("sketch"), target, false);
    EXPECT_TRUE(err) << "the broken document was written";
    EXPECT_EQ(testutil::ReadFileOrDie(old_file), "old content");
    // The half-written temporary must be gone as well.
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{c.name});
    // A folder that takes no new entries.
    {
      // The inner scope ends the restriction before `dir` is destroyed and its contents are
      // deleted.
      ReadOnlyFolder read_only(dir.path());
      if (!read_only.ok()) GTEST_SKIP() << "cannot make a read-only folder here";
      // The document is good, but no temporary can be made beside the target, so the write fails
      // before the old content is touched.
      EXPECT_TRUE(WriteToPath(kBg, good, target, false));
    }
    EXPECT_EQ(testutil::ReadFileOrDie(old_file), "old content");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{c.name});
  }
}

TEST(Registry, TreesCarryTheSerializerOfTheirType) {
  testutil::TempRepo repo(true);
  auto repository = store::g2g::OpenRepository(kBg, repo.path().string());
  ASSERT_TRUE(repository.has_value());
  auto doc = ReadSketch(Corpus("jupyter-renderers--icons-9a4f6bb.sketch"));
  ASSERT_TRUE(doc);
  auto tree = WriteTree(kBg, doc, (*repository)->NewTreeBuilder());
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  // cat-file proves the tree is in the repository, and fsck that its objects are well formed. No
  // commit refers to the tree, which is why dangling objects are not to be reported.
  repo.Git("git cat-file -p " + (*tree)->SHA() + " >/dev/null && git fsck --strict --no-dangling 2>&1");
  auto back = ReadFromTree(kBg, *tree);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ((*back)->Type(), "sketch");
  EXPECT_NE((*back)->Serializer(), nullptr);

  // Trees without info, and of a container version that does not exist.
  auto empty = ReadFromTree(kBg, store::mock::MemTreeBuilder::New()->Tree().value());
  ASSERT_FALSE(empty.has_value());
  // The in-memory tree is empty, so the missing "info" is the first thing the reader meets.
  EXPECT_TRUE(base::Is(empty.error(), fileapi::ErrObjectNotFound));
  {
    auto builder = store::mock::MemTreeBuilder::New();
    // One above the highest container version, 3, that can be read.
    ASSERT_FALSE(builder->WriteBlob("info", R"({"version":4})"));
    auto read = ReadFromTree(kBg, builder->Tree().value());
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(IsVersionError(read.error())) << read.error().Message();
  }
  // Writing refuses version 4 as reading does. This comes last, since it spoils `doc` for further
  // writes.
  doc->SetVersion(4);
  base::Error err = WriteToTree(kBg, doc, (*repository)->NewTreeBuilder());
  EXPECT_TRUE(IsVersionError(err)) << err.Message();
}

TEST(Registry, MetadataWritersByType) {
  testutil::TempDir tmp;
  auto doc = ReadSketch(Corpus("jupyter-renderers--icons-9a4f6bb.sketch"));
  ASSERT_TRUE(doc);
  const fs::path target = tmp / "logo.sketch";
  ASSERT_FALSE(WriteToPath(kBg, doc, target, false));
  fs::create_directories(tmp / "t");
  // The type passed in selects the Sketch writer, which works in the folder made above.
  ASSERT_FALSE(WriteMetadataToPath(kBg, *SomeMetadata(), target, "sketch", tmp / "t"));
  // Inside the package: found again with the attributes gone.
  testutil::MustRun("f='" + target.string() + "'; getfattr -m - \"$f\" 2>/dev/null | grep '^user\\.' | "
                    "while read a; do setfattr -x \"$a\" \"$f\"; done");
  // With no attributes left, ReadMetadataFromPath has to fall back to what is inside the package.
  ASSERT_EQ(testutil::MustRun("getfattr -d -m - '" + target.string() + "'"), "");
  auto meta = ReadMetadataFromPath(kBg, target);
  ASSERT_TRUE(meta.has_value() && *meta);
  EXPECT_EQ((*meta)->FileID(), "f");
  // The path is still a .sketch file: the type alone leads to the refusal.
  base::Error other = WriteMetadataToPath(kBg, *SomeMetadata(), target, "illustrator", tmp / "t");
  // The cause is still found after the message has been given its prefix.
  EXPECT_TRUE(base::Is(other, ErrUnsupportedFileType));
  EXPECT_EQ(other.Message(), "error writing metadata to file: unsupported file type");
}

// A document read from its stored tree is written without being held decoded
// whole: each page and the items that the writer read first forget their data
// once the page's entry is written, and a second write reads them again to
// the same entries. An item the caller read before keeps its data and the
// changes made to it in place.
TEST(Registry, WritingAStoredSketchDocumentKeepsOnlyWhatTheCallerRead) {
  auto doc = ReadSketch(Corpus("jupyter-renderers--icons-9a4f6bb.sketch"));
  ASSERT_TRUE(doc);
  auto tree = WriteTree(kBg, doc, store::mock::MemTreeBuilder::New());
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent ? "concurrent" : "sequential");
    testutil::TempDir tmp;
    // Read afresh for each writer, so the edit and the data loaded in one round do not reach the
    // next.
    auto stored = ReadFromTree(kBg, *tree);
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    auto pages = (*stored)->Pages();
    ASSERT_TRUE(pages.has_value() && !pages->empty());
    // Read by the caller before the first write, so this is the one item that must keep its data.
    std::shared_ptr<fileapi::PageItem> edited = (*pages)[0]->Items().at(0);
    auto data = edited->DataAsMap();
    ASSERT_TRUE(data.has_value());
    // Changes the item's map directly, without setting it on the item again; the change would be
    // lost if the writer dropped this item's data.
    data->Set("name", "edited in place");

    std::string entries[2];
    // The second write replaces the first package and has to read again what the first one let go.
    for (std::string& text : entries) {
      const fs::path out = tmp / "out.sketch";
      ASSERT_FALSE(WriteToPath(kBg, *stored, out, concurrent));
      testutil::MustRun("unzip -tq '" + out.string() + "'");
      // Prints the page entries one after another as a single text, which is compared between the
      // two writes.
      text = testutil::MustRun("cd '" + tmp.path().string() + "' && unzip -p out.sketch 'pages/*'");
      for (const auto& page : *pages) {
        EXPECT_FALSE(page->Dirty()) << page->ID();
        // Compares pointers: Items gives the same objects as before, and just the edited one may
        // still be marked dirty.
        for (const auto& item : page->Items()) EXPECT_EQ(item->Dirty(), item == edited) << item->ID();
      }
    }
    EXPECT_EQ(entries[0], entries[1]);
    // Equal entries could both lack the change, so its presence is checked too.
    EXPECT_NE(entries[0].find("\"edited in place\""), std::string::npos);
    // The caller's item still shows the edit after two writes.
    EXPECT_EQ(edited->DataAsMap()->Find("name")->AsText(), "edited in place");
  }
}

}  // namespace
}  // namespace files::registry
