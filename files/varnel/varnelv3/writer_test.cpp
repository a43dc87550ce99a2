/*
 * Checks the version-3 document writer from outside, by the tree ids, paths and bytes it leaves
 * behind. One fixture builds a sample document and the exact manifest expected for it; another
 * opens a temporary repository and writes a document through a tree builder, giving the tree id
 * that git commands then read back. The same writer is also run against a folder on disk and an
 * in-memory tree. Expected JSON is spelled out byte for byte, so a change of key order, escaping
 * or omitted fields shows up as a failure.
 */
#include "files/varnel/varnelv3/writer.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "files/serializer/json.h"
#include "files/varnel/internal/digest.h"
#include "files/varnel/internal/user_prefs.h"
#include "files/varnel/varnelv3/file.h"
#include "store/fs/tree.h"
#include "store/g2g/g2g.h"
#include "store/mock/tree.h"
#include "testutil/testutil.h"

namespace files::varnel::varnelv3 {
namespace {

namespace json = base::json;

// A string_view made from a literal ends at the first NUL, so bytes added here must not contain
// one, or the digest and the stored resource would both cover a shortened image.
constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n pixels";

// A document as the XD reader builds one: the pages "pasteboard" and
// "artboards", a clip path named by the SHA-1 of its data, a symbol, an image
// named by the SHA-1 of its bytes, and the dependencies between them.
struct XDDocument {
  std::shared_ptr<fileapi::File> file = NewFile();
  std::string clip_id;
  // Computed independently of the document, so that the lookup by this id in the constructor and
  // the sha1sum check in the test both compare against a value the file did not supply.
  std::string image_id = internal::SHA1Hex(kPNG);

  XDDocument() {
    auto serializer = std::make_shared<serializer::JSONSerializer>();
    file->SetSerializer(serializer).SetType("xd").SetName("Mobile").SetAppFileVersion("45");
    file->SetAppCompatFileVersion("40").SetAppVersion("57.1.12");
    auto pasteboard = file->NewPage();
    pasteboard->SetID("pasteboard").SetName("Pasteboard").SetData(json::Map{{"version", "1.5.0"}});
    auto rect = file->NewPageItem();
    rect->SetID("rect-1").SetType("shape").SetName("Rectangle").SetData(json::Map{{"w", 10}});
    pasteboard->AddItem(rect);
    auto artboards = file->NewPage();
    artboards->SetID("artboards").SetName("Artboards").SetData(json::Map{{"children", json::List{}}});
    auto board = file->NewPageItem();
    board->SetID("artboard-1").SetType("artboard").SetName("iPhone <X> & Co");
    board->SetMetaExtra(json::Map{{"width", 375}, {"scale", 1.5}}).SetData(json::Map{{"h", 812}});
    artboards->AddItem(board);
    file->AddPage(pasteboard).AddPage(artboards);

    auto image = file->NewResource();
    image->SetBytes(std::string(kPNG));
    // The resource is given no id here; the lookup by image_id on the next line works only because
    // the document files it under the SHA-1 of its bytes. Bytes must therefore be set before it is
    // added.
    file->AddResource(image);
    (*file->Resource(image_id))->SetType("image/png").SetName("photo.png");

    auto clip = file->NewSharedItem();
    auto bytes = serializer->SerializeObject(file.get(), nullptr, json::Map{{"path", "M0 0"}});
    clip->SetType("clipPath").SetName("Clip").SetBytes(*bytes);
    // The digest is taken from the bytes, so SetBytes has to come first. Using it as the id lets
    // the test compare the stored data blob with the name of its folder.
    clip_id = *clip->BytesSHA();
    clip->SetID(clip_id);
    auto symbol = file->NewSharedItem();
    symbol->SetID("sym-1").SetType("symbol").SetName("Button").SetData(json::Map{{"id", "sym-1"}});
    file->AddSharedItem(clip).AddSharedItem(symbol);
    // The first argument is what is depended on, the second the id that depends on it: the image
    // ends up with the clip as its dependent. The clip's two dependents are added as rect-1,
    // artboard-1, while the manifest is expected to list them sorted, artboard-1 first.
    file->AddDependencyOn(*image, clip_id).AddDependencyOn(*clip, "rect-1").AddDependencyOn(*clip, "artboard-1");
  }

  std::string Manifest() const {
    // Both ids are digests, so which one sorts first is not evident from the source. The map puts
    // them in key order, as the manifest has them.
    std::map<std::string, std::string> deps = {
        {clip_id, R"({"dependentIds":["artboard-1","rect-1"],"id":")" + clip_id +
                      R"(","objectType":"shared-item","type":"clipPath"})"},
        {image_id, R"({"dependentIds":[")" + clip_id + R"("],"id":")" + image_id +
                       R"(","objectType":"resource","type":"image/png"})"}};
    std::string out = R"({"dependencies":{)";
    // The first entry follows the opening brace and gets only a quote; after it the text ends in a
    // closing brace, so later entries get a comma before the quote.
    for (const auto& [id, dep] : deps) out += (out.back() == '{' ? "\"" : ",\"") + id + "\":" + dep;
    // Pages are a list and keep the order in which they were added, pasteboard before artboards,
    // whereas the keys of JSON objects come out sorted.
    return out + R"(},"pages":[{"id":"pasteboard","layers":[{"id":"rect-1"}]},)" +
           R"({"id":"artboards","layers":[{"id":"artboard-1"}]}],"resources":{")" + image_id + R"(":{"id":")" +
           image_id + R"(","name":"photo.png","type":"image/png"}},"shared":{"clipPath":[{"id":")" + clip_id +
           R"("}],"symbol":[{"id":"sym-1"}]}})";
  }
};

// Members are destroyed in reverse order, so the repository handle is released before its
// directory. Keep dir declared first; the constructor also needs its path.
struct Repo {
  testutil::TempRepo dir{true};
  store::storeapi::RepositoryPtr repo;
  Repo() {
    auto opened = store::g2g::OpenRepository(base::Context::Background(), dir.path().string());
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    repo = *opened;
  }
  // The tree id of the document written through a new tree builder.
  std::string Write(const std::shared_ptr<fileapi::File>& file) {
    // Two separate writes are needed: the document writer fills the builder with blobs, then the
    // builder's own Write stores the tree and yields its id. A fresh builder for each call keeps
    // entries of one document out of the next.
    auto builder = repo->NewTreeBuilder();
    base::Error err = NewWriter(file, builder).Write();
    EXPECT_FALSE(err) << err.Message();
    auto sha = builder->Write();
    EXPECT_TRUE(sha.has_value()) << sha.error().Message();
    return sha.value_or("");
  }
  std::string Git(const std::string& command) const { return dir.Git(command); }
};

// Pins the full stored form of the sample document: the list of paths, the JSON of the small
// files, the raw content, and the equality of the repository tree with a folder tree.
TEST(VarnelV3Writer, LayoutAndBytesUnderGit) {
  Repo repo;
  XDDocument doc;
  const std::string sha = repo.Write(doc.file);
  const std::string clip = "shared/clipPath/" + doc.clip_id;
  // The listing is in git's byte order, which is why artboard-1 precedes artboards: the hyphen
  // sorts below the letter s. Layers are stored beside pages under data, not inside their page's
  // folder.
  EXPECT_EQ(repo.Git("git ls-tree -r --name-only " + sha),
            "data/artboard-1/data\ndata/artboard-1/meta\ndata/artboards/data\ndata/artboards/meta\n"
            "data/pasteboard/data\ndata/pasteboard/meta\ndata/rect-1/data\ndata/rect-1/meta\ninfo\nmanifest\n"
            "resources/" + doc.image_id + "\n" + clip + "/data\n" + clip + "/meta\nshared/symbol/sym-1/data\n"
            "shared/symbol/sym-1/meta\n");
  repo.Git("git fsck --strict --no-dangling 2>&1");

  // The form tree:path makes git resolve the path inside the written tree, so no commit is needed.
  auto cat = [&](const std::string& path) { return repo.Git("git cat-file -p " + sha + ":" + path); };
  // The document id is generated by NewFile, hence read from the document; the other values are
  // the ones set by the fixture.
  EXPECT_EQ(cat("info"), R"({"appFileCompatVersion":"40","appFileVersion":"45","appVersion":"57.1.12","id":")" +
                             doc.file->ID() + R"(","name":"Mobile","type":"xd","version":3})");
  EXPECT_EQ(cat("manifest"), doc.Manifest());
  // In the raw string the backslashes are literal: the stored bytes hold the six-character escapes
  // for the angle brackets and the ampersand. The extra fields were given as width, scale and are
  // stored sorted.
  EXPECT_EQ(cat("data/artboard-1/meta"),
            R"({"appFileVersion":"45","id":"artboard-1","meta":{"scale":1.5,"width":375},)"
            R"("name":"iPhone \u003cX\u003e \u0026 Co","type":"artboard","version":3})");
  // A page with no extra metadata still stores an empty meta object.
  EXPECT_EQ(cat("data/pasteboard/meta"),
            R"({"appFileVersion":"45","id":"pasteboard","meta":{},"name":"Pasteboard","type":"page","version":3})");
  EXPECT_EQ(cat(clip + "/meta"),
            R"({"appFileVersion":"45","id":")" + doc.clip_id + R"(","meta":{},"name":"Clip","type":"clipPath","version":3})");
  EXPECT_EQ(cat("data/pasteboard/data"), R"({"version":"1.5.0"})");
  // Content ids are digests of the raw bytes, as sha1sum gives them.
  EXPECT_EQ(repo.Git("git cat-file -p " + sha + ":resources/" + doc.image_id + " | sha1sum | cut -c1-40"),
            doc.image_id + "\n");
  // The blob is piped through sha1sum because git's own blob id also hashes a header and would
  // differ from the content id. The cut keeps the 40 hex digits and drops the file name column.
  EXPECT_EQ(repo.Git("git cat-file -p " + sha + ":" + clip + "/data | sha1sum | cut -c1-40"), doc.clip_id + "\n");

  // A ".varnel" folder holds the same entries: git makes the same tree of it.
  testutil::TempDir dir;
  const auto folder = dir / (doc.file->ID() + ".varnel");
  ASSERT_FALSE(NewWriter(doc.file, std::make_shared<store::fs::TreeWriter>(folder.string())).Write());
  // Tree ids depend on entry names, modes and contents, so one comparison covers the whole folder;
  // a stray file or an executable bit would change the id. The .git folder made by init is not
  // added by git.
  EXPECT_EQ(testutil::MustRun("git init -q && git add -A && git write-tree", folder), sha + "\n");
}

// Pins what is written when there is little to write: which empty values keep their key and which
// are left out.
TEST(VarnelV3Writer, EmptyAndNewDocuments) {
  Repo repo;
  auto file = NewFile();
  const std::string sha = repo.Write(file);
  EXPECT_EQ(repo.Git("git ls-tree -r --name-only " + sha), "info\nmanifest\n");
  // All four sections are present even when empty, lists as [] and maps as {}. The info file
  // below, in contrast, leaves out the unset app versions but keeps an empty type.
  EXPECT_EQ(repo.Git("git cat-file -p " + sha + ":manifest"),
            R"({"dependencies":{},"pages":[],"resources":{},"shared":{}})");
  EXPECT_EQ(repo.Git("git cat-file -p " + sha + ":info"),
            R"({"id":")" + file->ID() + R"(","name":"Untitled","type":"","version":3})");

  // Version 0 is stored as 3; a page without layers keeps its "layers" key; a
  // dependency set to no dependents keeps [], one never given any is null.
  auto sink = store::mock::MemTreeBuilder::New();
  file->SetVersion(0).SetID("F");
  auto page = file->NewPage();
  page->SetID("P").SetBytes("p");
  auto empty = file->NewDependency();
  empty->SetID("E").SetDependentIDs({});
  auto never = file->NewDependency();
  never->SetID("N").SetObjectType("layer");
  file->AddPage(page).AddDependency(empty).AddDependency(never);
  ASSERT_FALSE(NewWriter(file, sink).Write());
  auto& data = sink->MockTree()->Data();
  EXPECT_EQ(data["info"], R"({"id":"F","name":"Untitled","type":"","version":3})");
  // The empty object type of E is omitted, while dependentIds is kept for both entries in its two
  // distinct forms, [] and null.
  EXPECT_EQ(data["manifest"], R"({"dependencies":{"E":{"dependentIds":[],"id":"E"},)"
                              R"("N":{"dependentIds":null,"id":"N","objectType":"layer"}},)"
                              R"("pages":[{"id":"P","layers":[]}],"resources":{},"shared":{}})");
  EXPECT_EQ(NewWriter(file, nullptr).Write(), ErrNoWriter);
}

// Runs ids that would leave or nest within their folder through every place an id becomes a path,
// then checks both the error and what is on disk. Four cases take three bad values and the
// resource case one, 13 runs in all.
TEST(VarnelV3Writer, RefusesWhatWouldLandElsewhere) {
  struct Case {
    std::string_view name;
    std::function<void(fileapi::File&, std::string_view bad)> build;
    // The start of the expected message, which tells at which step the write failed.
    std::string_view context;
  };
  const Case kCases[] = {
      {"page id",
       [](fileapi::File& f, std::string_view bad) {
         auto page = f.NewPage();
         page->SetID(bad).SetBytes("x");
         f.AddPage(page);
       },
       "error writing file data: error writing page: "},
      {"layer id",
       [](fileapi::File& f, std::string_view bad) {
         auto page = f.NewPage();
         auto item = f.NewPageItem();
         item->SetID(bad).SetBytes("x");
         // The page itself gets a valid id, so the failure can only come from the layer.
         page->SetID("P").SetBytes("p").AddItem(item);
         f.AddPage(page);
       },
       "error writing file data: error writing page item: "},
      {"shared item id",
       [](fileapi::File& f, std::string_view bad) {
         auto item = f.NewSharedItem();
         item->SetType("symbol").SetID(bad).SetBytes("x");
         f.AddSharedItem(item);
       },
       "error writing file shared data: "},
      {"collection",
       [](fileapi::File& f, std::string_view bad) {
         auto item = f.NewSharedItem();
         // Here the collection key is the bad segment and the id is valid, the reverse of the case
         // above.
         item->SetType(bad).SetID("S").SetBytes("x");
         f.AddSharedItem(item);
       },
       "error writing file shared data: "},
      // Resource ids are digests; one without bytes has the empty id.
      {"resource id", [](fileapi::File& f, std::string_view) { f.AddResource(f.NewResource()); },
       "error writing file resources: "},
  };
  for (const Case& c : kCases) {
    for (std::string_view bad : {"../x", "a/b", ""}) {
      if (c.name == std::string_view("resource id") && !bad.empty()) continue;  // ids are digests
      SCOPED_TRACE(std::string(c.name) + " " + std::string(bad));
      testutil::TempDir dir;
      const auto folder = dir / "doc.varnel";
      auto file = NewFile();
      c.build(*file, bad);
      base::Error err = NewWriter(file, std::make_shared<store::fs::TreeWriter>(folder.string())).Write();
      EXPECT_TRUE(base::Is(err, ErrUnsafePathSegment)) << err.Message();
      // A search backwards from position 0 can match only at index 0, so this tests that the
      // message starts with the context.
      EXPECT_EQ(err.Message().rfind(c.context, 0), 0u) << err.Message();
      // Nothing beside the document's folder, and nothing at a cleaned path.
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) EXPECT_EQ(e.path(), folder);
      // The iterator throws on a missing folder, so this loop relies on the refused write having
      // stored something first; info and manifest come before pages.
      for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string rel = std::filesystem::relative(e.path(), folder).string();
        EXPECT_TRUE(rel == "info" || rel == "manifest" || rel.rfind("data", 0) == 0 || rel.rfind("shared", 0) == 0)
            << rel;
        // Where joined paths were cleaned, data/../x/data would become x/data and show up here as
        // a folder x.
        EXPECT_NE(rel, "x");
        EXPECT_NE(rel, "data/x");
      }
    }
  }

  auto file = NewFile();
  auto item = file->NewSharedItem();
  // The word is a valid path segment, yet refused as a collection, so it needs its own error and
  // is tested apart from the unsafe ids.
  item->SetType("data").SetID("D").SetBytes("x");
  file->AddSharedItem(item);
  base::Error err = NewWriter(file, store::mock::MemTreeBuilder::New()).Write();
  EXPECT_TRUE(base::Is(err, ErrDataCollection));
  EXPECT_EQ(err.Message(), "error writing file shared data: 'data' is not an allowed shared collection type");
}

// Preferences go to a folder on disk even though the tree here is in memory, so the test looks at
// the file system rather than at the sink.
TEST(VarnelV3Writer, UserPreferences) {
  testutil::TempDir dir;
  // Neither store nor UserPreferences exists yet; the second write has to create both.
  const std::string prefs = (dir / "store" / "UserPreferences").string();
  auto file = NewFile();
  file->SetID("F").SetUserPrefsDir(prefs);
  auto sink = store::mock::MemTreeBuilder::New();
  ASSERT_FALSE(NewWriter(file, sink).Write());
  EXPECT_FALSE(std::filesystem::exists(prefs)) << "no preferences: no folder, no file";

  // The mask is fixed so that the expected mode 0644 does not depend on who runs the test. It
  // belongs to the whole process and is restored before the assertion below, which could return
  // early.
  const mode_t old = ::umask(022);
  file->AddUserPref("zoom", 2).AddUserPref("view", "<grid>");
  base::Error err = NewWriter(file, sink).Write();
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  const std::string path = internal::UserPrefsPath(prefs, "F");
  // Keys are sorted, view before zoom although zoom was added first, and angle brackets are
  // escaped as in the tree's JSON.
  EXPECT_EQ(testutil::ReadFileOrDie(path), R"({"view":"\u003cgrid\u003e","zoom":2})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Only under an id that is one file name of the folder.
  file->SetID("../F");
  err = NewWriter(file, sink).Write();
  EXPECT_TRUE(base::Is(err, ErrUnsafePathSegment)) << err.Message();
  EXPECT_EQ(err.Message().rfind("error writing user file preferences: ", 0), 0u) << err.Message();
  // Joined unchecked, the id would turn UserPreferences/../F.json into this path.
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / "F.json"));
}

}  // namespace
}  // namespace files::varnel::varnelv3
