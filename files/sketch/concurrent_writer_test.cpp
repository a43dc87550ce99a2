/*
 * Writes the same documents with the sequential and the concurrent writer and has a Python script
 * compare the two packages. Corpus packages supply real documents, while LegacyDocument builds one
 * with embedded images and repeated ids. The remaining tests check how Write ends when its context
 * is cancelled, a task fails or there is no stream. CancellingSerializer serves the first of these
 * by ending the context from inside a read.
 */
#include "files/sketch/concurrent_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/context.h"
#include "base/file.h"
#include "base/fs.h"
#include "files/fileapi/object.h"
#include "files/serializer/json.h"
#include "files/sketch/new_file.h"
#include "files/sketch/package.h"
#include "files/sketch/reader.h"
#include "testutil/sketch/schema.h"
#include "files/sketch/writer.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// python3's zipfile reads both packages (checking every entry's CRC) and
// compares them entry by entry, JSON entries as values and font reference
// ids aside; the concurrent package must start with user.json. Prints "same"
// or what differs.
constexpr std::string_view kCompare = R"py(
import json, sys, zipfile
def entries(path):
    z = zipfile.ZipFile(path)
    assert z.testzip() is None
    out = {}
    for name in z.namelist():
        data = z.read(name)
        if name.endswith(".json"):
            value = json.loads(data)
            if name == "document.json":
                for font in value.get("fontReferences", []):
                    font.pop("do_objectID", None)
            out[name] = value
        else:
            out[name] = data.hex()
    return out, z.namelist()[0]
def compare(sequential, concurrent):
    seq, _ = entries(sequential)
    con, first = entries(concurrent)
    diff = sorted(set(seq) ^ set(con))
    for n in seq:
        if n in con and seq[n] != con[n]:
            keys = [k for k in seq[n] if seq[n][k] != con[n].get(k)] if isinstance(seq[n], dict) else []
            diff.append(n + (" (" + ",".join(keys) + ")" if keys else ""))
    if first != "user.json":
        diff.append("first entry " + first)
    return "same" if not diff else " ".join(diff)
args = sys.argv[1:]
print("\n".join(compare(args[i], args[i + 1]) for i in range(0, len(args), 2)), end="")
)py";

// One line for each pair of packages (sequential, concurrent), in one run.
std::string Compare(const std::vector<std::pair<fs::path, fs::path>>& pairs) {
  // The script is named without a directory, so the command has to run in the directory it was
  // written to, and the package paths must not be relative to another one. The quotes keep a path
  // with spaces in one piece.
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "compare.py", kCompare);
  std::string command = "python3 compare.py";
  for (const auto& [sequential, concurrent] : pairs) {
    command += " '" + sequential.string() + "' '" + concurrent.string() + "'";
  }
  return testutil::MustRun(command, dir.path());
}

// Returns the error of creating the file or, failing that, the writer's own, so that tests can
// check which error ended the write.
base::Error WriteWith(bool concurrent, const std::shared_ptr<fileapi::File>& file, const fs::path& path,
                      const base::Context& ctx = {}) {
  // Written in place: flushing each package to disk would take most of the time.
  base::Result<base::File> out = base::File::Create(path);
  if (!out) return out.error();
  // The writer is a temporary that goes at the end of this statement, while `out` lives until the
  // function returns, so the stream outlasts its use.
  return (concurrent ? NewConcurrentWriter(file, &*out) : NewWriter(file, &*out))->Write(ctx);
}

TEST(ConcurrentWriter, WritesTheSequentialWritersEntriesForEveryCorpusDocument) {
  testutil::TempDir tmp;
  const std::vector<fs::path> packages = CorpusPackages(tmp.path());
  // Without this, a corpus that is absent or only partly found would let the test pass with little
  // or nothing compared.
  ASSERT_GT(packages.size(), 60u);
  std::vector<std::pair<fs::path, fs::path>> pairs;
  std::string want;
  for (size_t i = 0; i < packages.size(); ++i) {
    SCOPED_TRACE(packages[i].filename().string());
    fs::path out[2] = {tmp / ("sequential-" + std::to_string(i)), tmp / ("concurrent-" + std::to_string(i))};
    // One document for both: reading gives some objects new ids each time.
    auto file = NewPathReader(packages[i])->Read({});
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    for (int concurrent = 0; concurrent < 2; ++concurrent) {
      base::Error err = WriteWith(concurrent == 1, *file, out[concurrent]);
      ASSERT_FALSE(err) << err.Message();
    }
    pairs.emplace_back(out[0], out[1]);
    // Builds the text the script prints when nothing differs, with line breaks between the lines
    // but none at the end: two packages give "same\nsame".
    want += std::string(want.empty() ? "" : "\n") + "same";
  }
  const std::string got = Compare(pairs);
  if (got != want) {
    // Splits the output to report each differing package by name; line i belongs to packages[i].
    // On the last line find returns npos, and min turns that into the size. For "same\nx", of size
    // 6, the lines end at 4 and 6, and start then becomes 7, which ends the loop.
    for (size_t i = 0, start = 0; start <= got.size(); ++i) {
      const size_t end = std::min(got.find('\n', start), got.size());
      EXPECT_EQ(got.substr(start, end - start), "same") << packages[i];
      start = end + 1;
    }
  }
}

// The digest is twenty copies of the seed, the length of a SHA-1 but not computed from the data.
// Images of different seeds therefore have different digests, and a test can work out an image's
// digest from its seed alone.
std::string EmbeddedImage(char seed) {
  const std::string digest(20, seed);
  return R"({"$class": "MSImageData", "sha1": {"$data$": ")" + base::Base64Encode(digest) + R"("}, "data": {"$data$": ")" +
         base::Base64Encode(std::string("image ") + seed) + R"("}})";
}

// Pages of layers stored by older plug-in versions (embedded images), a
// shared style of that kind, and two layers of one page with one id.
std::shared_ptr<fileapi::File> LegacyDocument() {
  // Every id is set by hand, so two calls build documents that can be compared with each other.
  std::shared_ptr<fileapi::File> file = NewFile();
  file->SetID("legacy-document");
  for (int p = 0; p < 6; ++p) {
    std::shared_ptr<fileapi::Page> page = file->NewPage();
    page->SetID("page-" + std::to_string(p));
    page->SetName("Page " + std::to_string(p)).SetData(json::Map{{"_class", "page"}, {"do_objectID", page->ID()}});
    for (int i = 0; i < 20; ++i) {
      std::shared_ptr<fileapi::PageItem> item = file->NewPageItem();
      // Items 18 and 19 of each page share an id. Their names still differ, "b18" and "b19", so a
      // writer that mixed up or merged the two would show in the comparison.
      item->SetID(i >= 18 ? "twin-" + std::to_string(p) : "layer-" + std::to_string(p) + "-" + std::to_string(i));
      // Seeds repeat after 50 layers: item 0 of page 0 and item 10 of page 2 (2 * 20 + 10 = 50)
      // both get 'a', so some images are shared between pages that are written at the same time.
      // Seeds past 127 do no harm to the JSON, as the bytes are base64-encoded first.
      item->SetType("layer").SetName("bitmap").SetVersion(1).SetBytes(
          R"({"$class": "MSImmutableBitmapLayer", "name": "b)" + std::to_string(i) + R"(", "image": )" +
          EmbeddedImage(static_cast<char>('a' + (p * 20 + i) % 50)) + "}");
      page->AddItem(item);
    }
    file->AddPage(page);
  }
  std::shared_ptr<fileapi::SharedItem> style = file->NewSharedItem();
  style->SetID("style-1");
  // 'Z' is 90, outside the layers' seeds of 97 to 146, so this image can only come from the style.
  style->SetType("layer-style").SetName("s").SetVersion(0).SetBytes(
      R"({"$class": "MSImmutableSharedStyle", "value": {"$class": "MSImmutableStyle", "fills": [
          {"$class": "MSImmutableStyleFill", "image": )" + EmbeddedImage('Z') + "}]}}");
  file->AddSharedItem(style);
  return file;
}

TEST(ConcurrentWriter, OlderObjectsAndRepeatedIdsComeOutAsSequentially) {
  testutil::TempDir tmp;
  fs::path out[2] = {tmp / "sequential.sketch", tmp / "concurrent.sketch"};
  for (int concurrent = 0; concurrent < 2; ++concurrent) {
    // Each writer gets a document of its own, so nothing the first write changes in the objects
    // can reach the second.
    base::Error err = WriteWith(concurrent == 1, LegacyDocument(), out[concurrent]);
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(Compare({{out[0], out[1]}}), "same");
  // The shared style's image is among the resources.
  const std::string names = testutil::MustRun("unzip -Z1 '" + out[1].string() + "'");
  // The entry is named by the digest in hex; 'Z' is 0x5a, so the name looked for is "5a" twenty
  // times over.
  EXPECT_NE(names.find("images/" + base::HexLower(std::string(20, 'Z'))), std::string::npos);
}

// Decodes plain JSON while counting the reads in progress; the first reads
// end the writer's context.
class CancellingSerializer : public fileapi::Serializer {
 public:
  explicit CancellingSerializer(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  base::Result<std::string> SerializeObject(fileapi::File* file, fileapi::Object* object,
                                            const json::Value& data) override {
    return s_.SerializeObject(file, object, data);
  }
  base::Result<json::Value> DeserializeObject(fileapi::File* file, fileapi::Object* object,
                                              std::string_view bytes) override {
    ++in_progress;
    // The atomic increment gives each read its own number, so exactly one read sees 3 and cancels,
    // however many workers are here at once. That read and later ones still decode normally, so
    // the write's error comes from the context and not from a failed read.
    if (++reads == 3) cancel_();
    auto value = s_.DeserializeObject(file, object, bytes);
    --in_progress;
    return value;
  }
  // Atomic because several workers call the serializer at the same time.
  std::atomic<int> in_progress = 0, reads = 0;

 private:
  base::CancelFunc cancel_;
  serializer::JSONSerializer s_;
};

TEST(ConcurrentWriter, AnEndedContextEndsWriteWithNoTaskLeft) {
  testutil::TempDir tmp;
  auto [ctx, cancel] = base::WithCancel({});
  auto serializer = std::make_shared<CancellingSerializer>(cancel);
  std::shared_ptr<fileapi::File> file = LegacyDocument();
  // The package is written under the temporary name, so that a failed write leaves nothing at the
  // final one, as checked below.
  base::Error err = base::ReplaceFile(tmp / "out.sketch", tmp / "tmp.sketch", [&](base::File& out) {
    return NewConcurrentWriter(file, &out)->WithSerializer(serializer)->Write(ctx);
  });
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  // Write has returned by now, so a count above zero would mean a task had outlived it.
  EXPECT_EQ(serializer->in_progress, 0);
  // A lower bound only: other workers may begin reads before they notice that the context has
  // ended.
  EXPECT_GE(serializer->reads, 3);
  EXPECT_FALSE(fs::exists(tmp / "out.sketch"));
}

TEST(ConcurrentWriter, FailsWithTheFirstTaskError) {
  testutil::TempDir tmp;
  std::shared_ptr<fileapi::File> file = LegacyDocument();
  file->Info()->SetAppVersion("");
  base::Error err = WriteWith(true, file, tmp / "out.sketch");
  EXPECT_TRUE(base::Is(err, ErrMissingVersion)) << err.Message();
  // The context is already cancelled before Write begins, unlike in the test above, where it ends
  // during the reads.
  EXPECT_TRUE(base::Is(WriteWith(true, LegacyDocument(), tmp / "out.sketch", [] {
                         auto [ctx, cancel] = base::WithCancel({});
                         cancel();
                         return ctx;
                       }()),
                       base::ErrCanceled));
  // With a null stream, Write returns before it starts its pool or reads the manifest.
  EXPECT_TRUE(base::Is(NewConcurrentWriter(LegacyDocument(), nullptr)->Write({}), ErrNoZipWriter));
}

}  // namespace
}  // namespace files::sketch
