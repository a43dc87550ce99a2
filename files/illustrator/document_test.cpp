// Reading .ai files and writing them back. qpdf and zlib-flate stand in for
// Illustrator: they make the test files and take the written ones apart.
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json/decode.h"
#include "base/uuid.h"
#include "files/fileapi/file.h"
#include "files/illustrator/reader.h"
#include "files/illustrator/writer.h"
#include "files/varnel/varnelv3/file.h"
#include "testutil/testutil.h"

namespace files::illustrator {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

fs::path Corpus(const std::string& name) { return testutil::SharedDir() / "corpus" / "ai" / name; }

// Three artboards (the middle one with an id), metadata of the plug-in with
// bounds and links, two layers: one with a raster in a nested layer and one
// twice the same raster, a pattern raster outside the layers.
const std::string kMadeText =
    "%!PS-Adobe-3.0 \r%%AI8_CreatorVersion: 24.0.0\r%%For: (me) ()\r%%Title: (made.ai)\r"
    "%%BoundingBox: 0 0 100 100\r%%EndComments\r"
    "%_/Document :\r%_/Dictionary :\r"
    "%_/Array :\r"
    "%_/Dictionary :\r%_(A) /UnicodeString (Name) ,\r%_; ,\r"
    "%_/Dictionary :\r%_(B) /UnicodeString (Name) ,\r%_(b-id) /UnicodeString (VarnelID) ,\r%_; ,\r"
    "%_/Dictionary :\r%_(C) /UnicodeString (Name) ,\r%_; ,\r"
    "%_; (ArtboardArray) ,\r"
    "%_/Dictionary :\r"
    "%_/Dictionary :\r%_/Dictionary :\r%_(10) /UnicodeString (top) ,\r%_(110) /UnicodeString (bottom) ,\r"
    "%_(20) /UnicodeString (left) ,\r%_(220) /UnicodeString (right) ,\r%_; (bounds) ,\r%_; (b-id) ,\r"
    "%_/Dictionary :\r%_/Dictionary :\r%_(1) /UnicodeString (top) ,\r%_(2) /UnicodeString (bottom) ,\r"
    "%_(3) /UnicodeString (left) ,\r%_(5) /UnicodeString (right) ,\r%_; (bounds) ,\r"
    "%_/Array :\r%_(b-id)\r%_; (artboards) ,\r%_; (l-id) ,\r"
    "%_; (VarnelMeta) ,\r"
    "%_; ,\r%_; ,\r"
    "%AI5_BeginPattern\r%AI5_BeginRaster\r\x01\r%AI5_EndRaster\r%AI5_EndPattern\r"
    "%%EndSetup\r"
    "%AI5_BeginLayer\r%_/ArtDictionary :\r%_(l-id) /UnicodeString (VarnelID) ,\r%_;\r(One) Ln\r"
    "%AI5_BeginLayer\r(Inner) Ln\r%AI5_BeginRaster\rr1\r%AI5_EndRaster\r%AI5_EndLayer\r"
    "%AI5_EndLayer\r"
    "%AI5_BeginLayer\r(Two) Ln\r%AI5_BeginRaster\rr2\r%AI5_EndRaster\rx\r%AI5_BeginRaster\rr2\r%AI5_EndRaster\r"
    "%AI5_EndLayer\r"
    "%AI5_BeginLayer\r%_/ArtDictionary :\r%_;\r(Three) Ln\r%AI5_EndLayer\r"
    "%%PageTrailer\r%%Trailer\r%%EOF\r";
// Make passes this text with each file it builds, and the reader has to give it back byte for byte
// as the shared item "document-meta", thumbnail line included.
const std::string kMadeMeta = "%%Title: (made.ai)\r%%BoundingBox: 0 0 100 100\r%AI7_Thumbnail: 1 1 8\rkept\r";

// The tests of this suite share one temporary directory, set up once before the first of them.
// File names therefore have to differ between tests, or a later Make or Write replaces a file that
// another test made.
class IllustratorDocumentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    testutil::WriteFileOrDie(*dir_ / "made.txt", kMadeText);
    testutil::WriteFileOrDie(*dir_ / "meta.txt", kMadeMeta);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // An .ai file from `text` (and the fixed metadata text) made by qpdf.
  static fs::path Make(const std::string& name, const std::string& options, const std::string& text = "made.txt") {
    // The script runs inside the shared directory, so `text` and meta.txt are names relative to
    // it. `options` goes into the shell command as it stands: a caller quotes its own values, as
    // in --title 'a"b'.
    const fs::path out = *dir_ / name;
    testutil::MustRun("python3 '" + (testutil::SourceDir() / "files/illustrator/testdata/make_ai.py").string() +
                      "' '" + out.string() + "' --text " + text + " --meta meta.txt " + options,
                      dir_->path());
    return out;
  }
  // A failed read is recorded without ending the test and gives null, so callers check the pointer
  // with ASSERT_NE before they use it.
  static std::shared_ptr<fileapi::File> MustRead(const fs::path& path) {
    auto read = NewPathReader(path)->Read(kBg);
    EXPECT_TRUE(read.has_value()) << path << ": " << (read ? "" : read.error().Message());
    return read ? *read : nullptr;
  }
  // Writes the document as .ai beside the test files.
  static fs::path Write(const std::shared_ptr<fileapi::File>& doc, const std::string& name) {
    // The PDF is collected in memory first, which lets other tests look at the bytes directly;
    // here they go to disk so that qpdf and the reader can open them.
    base::StringWriter out;
    base::Error err = NewWriter(doc, std::make_shared<pdfWriter>(&out))->Write(kBg);
    EXPECT_FALSE(err) << err.Message();
    testutil::WriteFileOrDie(*dir_ / name, out.str());
    return *dir_ / name;
  }

  // Static because the suite's set-up runs before any fixture object exists.
  static testutil::TempDir* dir_;
};

testutil::TempDir* IllustratorDocumentTest::dir_ = nullptr;

// One part of an .ai file as qpdf gives it (testdata/ai_parts.py).
std::string Part(const fs::path& ai, const std::string& part) {
  return testutil::MustRun("python3 '" + (testutil::SourceDir() / "files/illustrator/testdata/ai_parts.py").string() +
                           "' '" + ai.string() + "' " + part);
}

std::string Bytes(fileapi::Object& o) { return o.Bytes().value(); }
std::string SharedBytes(fileapi::File& doc, const std::string& id) { return Bytes(*doc.Object(id).value()); }

// Everything the writer rebuilds from, to compare two reads.
struct Snapshot {
  std::vector<std::string> artboards, layers;
  // The ids are enough, since a resource's id is the SHA-1 of its bytes. A set leaves their order
  // out of the comparison, while the vectors above make the order of artboards and layers count.
  std::set<std::string> resources;
  std::string file_data, meta, name, pdf_info, xmp;
  bool operator==(const Snapshot&) const = default;
};

// Relies on the reader's page order, artboards first and layers second. An item becomes
// "id=bytes", with "+r" after a layer that has a raster, so a change of id, text or flag each
// makes two snapshots differ.
Snapshot Take(fileapi::File& doc) {
  Snapshot s;
  auto pages = doc.Pages().value();
  EXPECT_EQ(pages.size(), 2u);
  for (auto& item : pages[0]->Items()) s.artboards.push_back(item->ID() + "=" + Bytes(*item));
  for (auto& item : pages[1]->Items()) {
    s.layers.push_back(item->ID() + "=" + Bytes(*item) + (item->Meta().value()->Meta().Find("hasRaster")->AsBool() ? "+r" : ""));
  }
  const auto resources = doc.Resources().value();
  for (const auto& [id, r] : resources) s.resources.insert(id);
  s.file_data = SharedBytes(doc, "file-data");
  s.meta = SharedBytes(doc, "document-meta");
  s.name = doc.Name();
  // Both PDF objects are optional. Their texts stay empty when the document has none, and the
  // round-trip test uses that to leave out the XMP comparison.
  if (doc.Object(kPDFInfoID)) s.pdf_info = SharedBytes(doc, std::string(kPDFInfoID));
  if (doc.Object(kPDFMetadataID)) s.xmp = SharedBytes(doc, std::string(kPDFMetadataID));
  return s;
}

// Reads two real files of different Illustrator versions. Where possible the expected value comes
// from qpdf or the part script run on the same file, not from the reader, so that the two check
// each other.
TEST_F(IllustratorDocumentTest, IllustratorReaderCorpus) {
  struct Case {
    // creator, roundtrip and app are the expected AppFileVersion, AppCompatFileVersion and
    // AppVersion. They are separate values: the second file has 19, 16 and 19.1.0.
    std::string file, name, creator, roundtrip, app;
    // pattern_rasters counts the rasters outside the layers, which have to stay in the file data.
    size_t artboards, pattern_rasters;
    std::string creator_tool, mod_date;
    double page_width;
  } cases[] = {
      {"juxtapo--logo.ai", "Web", "14", "14", "14.0.0", 0, 0, "Adobe Illustrator CS4", "D:20100114141510Z", 841.458},
      {"jupyter-design--logo_final.ai", "logo_final", "19", "16", "19.1.0", 13, 5,
       "Adobe Illustrator CC 2015 (Macintosh)", "D:20150923111132+02'00'", 420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The trailer's first id as qpdf sees it.
    const std::string id = testutil::MustRun(
        "qpdf --json '" + Corpus(c.file).string() +
        "' | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"qpdf\"][1][\"trailer\"][\"value\"][\"/ID\"][0][2:])'");
    auto doc = MustRead(Corpus(c.file));
    ASSERT_NE(doc, nullptr);
    // print ends the script's output with a newline, hence the one added here. The [2:] in the
    // script drops the two-character mark that qpdf's JSON puts before the hex digits of a string.
    EXPECT_EQ(doc->ID() + "\n", id);
    EXPECT_EQ(doc->Name(), c.name);
    EXPECT_EQ(doc->Type(), "illustrator");
    EXPECT_EQ(doc->Info()->AppFileVersion(), c.creator);
    EXPECT_EQ(doc->Info()->AppCompatFileVersion(), c.roundtrip);
    EXPECT_EQ(doc->Info()->AppVersion(), c.app);
    auto pages = doc->Pages().value();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]->ID(), "artboards");
    ASSERT_EQ(pages[0]->Items().size(), c.artboards);
    for (auto& board : pages[0]->Items()) {
      // The id has to be in the artboard's text as well as on the item: that text goes back into
      // the written file, and the next read takes the id from there.
      EXPECT_TRUE(base::IsUUID(board->ID()));
      EXPECT_NE(Bytes(*board).find("(" + board->ID() + ") /UnicodeString (VarnelID) ,"), std::string::npos);
    }
    if (c.artboards) {
      // Without the plug-in's bounds an artboard's come from its corners.
      auto first = pages[0]->Items().back()->Meta().value();
      // The items run in the reverse order of the text's array, so the last item is the file's
      // first artboard.
      EXPECT_EQ(first->Name(), "Artboard 1");
      const base::json::Map extra = first->Meta();
      ASSERT_TRUE(extra.Contains("width"));
      EXPECT_EQ(extra.Find("x")->AsNumber(), 186);
      EXPECT_EQ(extra.Find("y")->AsNumber(), 96);
      EXPECT_EQ(extra.Find("width")->AsNumber(), 420);
      EXPECT_EQ(extra.Find("height")->AsNumber(), 420);
    }
    ASSERT_EQ(pages[1]->Items().size(), 1u);
    auto layer = pages[1]->Items()[0];
    EXPECT_EQ(layer->Meta().value()->Name(), "Layer 1");
    EXPECT_FALSE(layer->Meta().value()->Meta().Find("hasRaster")->AsBool());
    // Rasters outside the layers never become resources: the second file has five in its patterns
    // and still ends up with none.
    EXPECT_TRUE(doc->Resources().value().empty());
    // Illustrator's header lines, thumbnail, palette, plug-in objects and
    // settings stay in the file data, in the metadata text too.
    const std::string data = SharedBytes(*doc, "file-data");
    for (const char* kept : {"%%BoundingBox", "%%Title", "%%For", "%%CreationDate", "%%HiResBoundingBox",
                             "%%BeginData", "%AI5_BeginPalette", "%AI8_BeginPluginObject", "%AI8_PluginGroupInfo",
                             "%AI7_ImageSettings"}) {
      EXPECT_NE(data.find(kept), std::string::npos) << kept;
    }
    // This file ends its lines with CR LF here. Finding the pair unchanged shows that the reader
    // does not turn line ends into CR.
    if (c.file == "juxtapo--logo.ai") {
      EXPECT_NE(data.find("%AI7_ImageSettings: 0\r\n%%RGBProcessColor"), std::string::npos);
    }
    // The layers have moved to the items of the second page; aiDocumentDataWithLayers puts them
    // back behind the %%EndSetup line.
    EXPECT_EQ(data.find("%AI5_BeginLayer"), std::string::npos);
    size_t rasters = 0;
    for (size_t at = data.find("%AI5_BeginRaster"); at != std::string::npos; at = data.find("%AI5_BeginRaster", at + 1)) {
      ++rasters;
    }
    EXPECT_EQ(rasters, c.pattern_rasters);
    EXPECT_EQ(SharedBytes(*doc, "document-meta"), Part(Corpus(c.file), "meta"));
    // The PDF around the private data: the XMP packet whole, the
    // information entries, the page's boxes and the stream type.
    EXPECT_EQ(SharedBytes(*doc, std::string(kPDFMetadataID)), Part(Corpus(c.file), "xmp"));
    const base::json::Value record = base::json::Decode(SharedBytes(*doc, std::string(kPDFInfoID))).value();
    EXPECT_EQ(record.Find("streamType")->AsNumber(), 1);
    EXPECT_EQ(record.FindPath({"info", "Creator"})->AsText(), c.creator_tool);
    EXPECT_EQ(record.FindPath({"info", "ModDate"})->AsText(), c.mod_date);
    // The title is held as the document's name, "Web" or "logo_final", and is not repeated in the
    // record. Renaming a document therefore cannot leave an old title behind in it.
    EXPECT_EQ(record.FindPath({"info", "Title"}), nullptr);
    // A PDF box is left, bottom, right, top, so index 2 is the right edge: 420 in the second
    // file's [0 0 420 420].
    EXPECT_EQ(record.FindPath({"boxes", "MediaBox"})->AsList()[2].AsNumber(), c.page_width);
  }
}

// Reads the file made from kMadeText, so each expected value below can be worked out from that
// text and the options given to Make.
TEST_F(IllustratorDocumentTest, IllustratorReaderMadeFile) {
  auto doc = MustRead(Make("made.ai", "--title 'caf\xC3\xA9' --id 00112233445566778899aabbccddeeff"));
  ASSERT_NE(doc, nullptr);
  // A title beyond ASCII has to come back as the same UTF-8 bytes that were put in.
  EXPECT_EQ(doc->Name(), "caf\xC3\xA9");
  EXPECT_EQ(doc->ID(), "00112233445566778899aabbccddeeff");
  // The text claims version 24.0.0 and is read all the same: what the reader refuses is Zstandard
  // compression, not a version number.
  EXPECT_EQ(doc->Info()->AppVersion(), "24.0.0");
  auto pages = doc->Pages().value();
  ASSERT_EQ(pages.size(), 2u);
  auto boards = pages[0]->Items();
  ASSERT_EQ(boards.size(), 3u);
  // The text lists A, B, C and the items come reversed, so index 0 is C and index 2 is A.
  EXPECT_EQ(boards[0]->Meta().value()->Name(), "C");
  EXPECT_EQ(boards[1]->ID(), "b-id");
  EXPECT_EQ(boards[2]->Meta().value()->Name(), "A");
  auto extra = boards[1]->Meta().value()->Meta();
  // From the bounds stored under "b-id": x is left (20), y is top (10), width is right minus left
  // (220 - 20 = 200) and height is bottom minus top (110 - 10 = 100).
  EXPECT_EQ(extra.Find("x")->AsDouble(), 20);
  EXPECT_EQ(extra.Find("y")->AsDouble(), 10);
  EXPECT_EQ(extra.Find("width")->AsDouble(), 200);
  EXPECT_EQ(extra.Find("height")->AsDouble(), 100);
  // C has neither bounds from the plug-in nor corners in its own dictionary. Its position is then
  // absent, not zero.
  EXPECT_FALSE(boards[0]->Meta().value()->Meta().Contains("x"));

  auto layers = pages[1]->Items();
  ASSERT_EQ(layers.size(), 3u);
  // Layers keep the order of the text, unlike artboards: One, Two, Three.
  EXPECT_EQ(layers[0]->ID(), "l-id");
  // From the bounds stored under "l-id": right 5 minus left 3.
  EXPECT_EQ(layers[0]->Meta().value()->Meta().Find("width")->AsDouble(), 2);
  // The raster of One sits in its nested layer Inner and still counts for One. Inner is no item of
  // its own, which is why there are three layers and not four.
  const bool has_raster[] = {true, true, false};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(layers[i]->Meta().value()->Meta().Find("hasRaster")->AsBool(), has_raster[i]);
  // The third layer's art dictionary keeps its new id.
  EXPECT_NE(Bytes(*layers[2]).find("(" + layers[2]->ID() + ") /UnicodeString (VarnelID)"), std::string::npos);
  // The artboard depends on the layer that lists it.
  ASSERT_EQ(boards[1]->Dependencies().size(), 1u);
  EXPECT_EQ(boards[1]->Dependencies()[0]->ID(), "l-id");

  // Layer rasters are resources named by the SHA-1 of their text.
  const std::string r1 = "%AI5_BeginRaster\rr1\r%AI5_EndRaster\r", r2 = "%AI5_BeginRaster\rr2\r%AI5_EndRaster\r";
  // The expected ids come from sha1sum, run on exactly these bytes, so the reader's own hashing is
  // not used to check itself.
  testutil::WriteFileOrDie(*dir_ / "r1", r1);
  testutil::WriteFileOrDie(*dir_ / "r2", r2);
  // cut keeps the 40 hex digits and drops the file name. The newline at the end of the output
  // remains, hence the substr(0, 40) wherever the id is used.
  const std::string sha1 = testutil::MustRun("sha1sum r1 | cut -c1-40", dir_->path());
  const std::string sha2 = testutil::MustRun("sha1sum r2 | cut -c1-40", dir_->path());
  auto resources = doc->Resources().value();
  // The layers hold three rasters, but Two has the same one twice and equal bytes give equal ids,
  // so two resources are left. The pattern raster adds none.
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources.at(sha1.substr(0, 40))->Bytes().value(), r1);
  EXPECT_EQ(resources.at(sha2.substr(0, 40))->Bytes().value(), r2);
  // The marker takes the place of the raster, including the CR that ended it, and ends in LF
  // although the text around it uses CR.
  EXPECT_NE(Bytes(*layers[0]).find("%VarnelRaster " + sha1.substr(0, 40) + "\n"), std::string::npos);
  const std::string two = Bytes(*layers[1]);
  EXPECT_EQ(two.find("%AI5_BeginRaster"), std::string::npos);
  // Two reads raster, x, CR, raster. Each raster is replaced on its own, and the text between them
  // stays as it was.
  EXPECT_NE(two.find(sha2.substr(0, 40) + "\nx\r%VarnelRaster " + sha2.substr(0, 40) + "\n"), std::string::npos);

  const std::string data = SharedBytes(*doc, "file-data");
  // The plug-in's dictionary is taken out of the file data, its bounds and links having gone to
  // the items' metadata and dependencies.
  EXPECT_EQ(data.find("VarnelMeta"), std::string::npos);
  EXPECT_NE(data.find("%AI5_BeginPattern\r%AI5_BeginRaster\r\x01\r"), std::string::npos);
  // With the layers gone, %%PageTrailer follows directly on %%EndSetup, the place where the writer
  // puts the layers back.
  EXPECT_TRUE(data.ends_with("%%EndSetup\r%%PageTrailer\r%%Trailer\r%%EOF\r"));
  EXPECT_EQ(SharedBytes(*doc, "document-meta"), kMadeMeta);
  EXPECT_NE(data.find("%%For: (me) ()\r%%Title: (made.ai)\r"), std::string::npos);
}

TEST_F(IllustratorDocumentTest, IllustratorReaderMissingParts) {
  // No title, no id, no private data blocks.
  auto doc = MustRead(Make("bare.ai", "--stream-type 1 --compress --prefix 'head '"));
  ASSERT_NE(doc, nullptr);
  // Without a title the name is the file's name less its extension.
  EXPECT_EQ(doc->Name(), "bare");
  // qpdf gives every file it writes an /ID, so the id comes from there.
  EXPECT_EQ(doc->ID().size(), 32u);
  // Text in front of the PostScript header is kept, not skipped: the value of --prefix stays ahead
  // of the decompressed data.
  EXPECT_TRUE(SharedBytes(*doc, "file-data").starts_with("head %!PS-Adobe-3.0"));

  testutil::WriteFileOrDie(*dir_ / "empty.txt", "");
  auto empty = MustRead(Make("empty.ai", "--blocks 0", "empty.txt"));
  ASSERT_NE(empty, nullptr);
  // Without any blocks the shared item still exists, with no bytes, and both pages are there. Code
  // that looks them up needs no special case for such a file.
  EXPECT_EQ(SharedBytes(*empty, "file-data"), "");
  EXPECT_TRUE(empty->Pages().value()[1]->Items().empty());
}

TEST_F(IllustratorDocumentTest, IllustratorReaderFailures) {
  // The metadata entry and the artboard share the id "x", which is what makes the reader use these
  // bounds. The left one is the letter l and there is no right one; the expected error names the
  // left.
  testutil::WriteFileOrDie(
      *dir_ / "bad.txt",
      "%_/Array :\r%_/Dictionary :\r%_(x) /UnicodeString (VarnelID) ,\r%_; ,\r%_; (ArtboardArray) ,\r"
      "%_/Dictionary :\r%_/Dictionary :\r%_/Dictionary :\r%_(1) /UnicodeString (top) ,\r%_(1) /UnicodeString (bottom) ,\r"
      "%_(l) /UnicodeString (left) ,\r%_; (bounds) ,\r%_; (x) ,\r%_; (VarnelMeta) ,\r");
  testutil::WriteFileOrDie(*dir_ / "not.ai", "not a pdf at all");
  // A valid PDF without Illustrator's data, as opposed to not.ai, which is no PDF. The two have to
  // fail at different points.
  testutil::MustRun("qpdf --empty '" + (*dir_ / "plain.ai").string() + "'");
  const std::string kZstd =
      "read document data: unsupported private data compression: Zstandard (Illustrator 24 and later) is not read";
  struct Case {
    fs::path file;
    std::string message;
  } cases[] = {
      {Corpus("Cloud-CNC-branding--Logo.ai"), kZstd},
      {Corpus("testplane--logo.ai"), kZstd},
      {Corpus("vscode-stylelint--logo.ai"), kZstd},
      {Make("cut.ai", "--stream-type 1 --compress --truncate 5"), "read document data: error decompressing data: "},
      {Make("nomark.ai", "--stream-type 1"),
       "read document data: unsupported private data compression: compressed private data without the "},
      {Make("zhead.ai", "--stream-type 1 --compress --truncate 100000 --prefix ''"),
       "read document data: error initializing zlib reader"},
      {Make("bounds.ai", "", "bad.txt"), "read document data: build artboard meta: parse left bound: "},
      {*dir_ / "plain.ai", "read meta: error copying document meta: "},
      {*dir_ / "not.ai", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Both streams are captured around the read because a failure is reported through the Result
    // alone: nothing, such as a PDF library's warnings, may reach the terminal.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto read = NewPathReader(c.file)->Read(kBg);
    // Ends both captures before the ASSERT below can leave the test. GoogleTest allows one capture
    // of a stream at a time, so one left open would upset the next.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(read.has_value());
    // The start is compared and the rest left open, so the wording of a deeper cause can change
    // without breaking the test.
    EXPECT_TRUE(read.error().Message().starts_with(c.message)) << read.error().Message();
    if (c.message == kZstd) {
      // The innermost cause, which the command line shows, names it too.
      const UnsupportedCompression* unsupported = base::As<UnsupportedCompression>(read.error());
      // The typed error has to be found through the context text wrapped around it, so that
      // callers can tell this failure by type and not by its message.
      ASSERT_NE(unsupported, nullptr);
      EXPECT_EQ(unsupported->Name, "Zstandard");
      base::Error innermost = read.error();
      while (innermost.Cause()) innermost = innermost.Cause();
      EXPECT_NE(innermost.Message().find("Zstandard"), std::string::npos) << innermost.Message();
    }
  }
}

// Reads, writes, reads, writes and reads again. The first written file is checked with qpdf, the
// second read against the first, and the third read shows that the result has settled.
TEST_F(IllustratorDocumentTest, IllustratorWriterRoundTrip) {
  // files[2] is read once more after the loop, so its place in the list matters.
  const fs::path files[] = {Corpus("juxtapo--logo.ai"), Corpus("jupyter-design--logo_final.ai"),
                            Make("made-rt.ai", "--title 'a\"b' --stream-type 1 --compress"),
                            Make("made-plain.ai", "--title plain")};
  for (const fs::path& file : files) {
    SCOPED_TRACE(file);
    auto doc = MustRead(file);
    ASSERT_NE(doc, nullptr);
    const std::string text = aiDocumentDataWithLayers(*doc).value();
    const fs::path written = Write(doc, file.stem().string() + "-out.ai");
    // 2>&1 puts qpdf's warnings into check.out, where the next checks search for them and print
    // them on failure.
    testutil::CommandResult check = testutil::Run("qpdf --check '" + written.string() + "' 2>&1");
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
    // qpdf takes the private data out of the written file independently of the reader, so blocks
    // or lengths that the reader might tolerate would show up here.
    EXPECT_EQ(Part(written, "text"), text);
    EXPECT_EQ(Part(written, "meta"), Part(file, "meta"));
    // The same document gives the same bytes.
    EXPECT_EQ(testutil::ReadFileOrDie(Write(doc, file.stem().string() + "-again.ai")),
              testutil::ReadFileOrDie(written));

    // A second read gives back everything the writer rebuilds from, the
    // layers' ids and texts included.
    auto again = MustRead(written);
    ASSERT_NE(again, nullptr);
    const Snapshot first = Take(*doc), second = Take(*again);
    // Compared field by field so that a failure names the part that differs; the third read below
    // uses the whole snapshot.
    EXPECT_EQ(second.artboards, first.artboards);
    EXPECT_EQ(second.layers, first.layers);
    EXPECT_EQ(second.resources, first.resources);
    EXPECT_EQ(second.file_data, first.file_data);
    EXPECT_EQ(second.meta, first.meta);
    EXPECT_EQ(second.name, first.name);
    EXPECT_EQ(second.pdf_info, first.pdf_info);
    // A file without an XMP packet gets one made from the document.
    if (!first.xmp.empty()) {
      EXPECT_EQ(second.xmp, first.xmp);
    }
    // The reader takes the id from the trailer, so this holds only if the writer put the
    // document's id back there.
    EXPECT_EQ(again->ID(), doc->ID());
    EXPECT_EQ(again->Info()->AppFileVersion(), doc->Info()->AppFileVersion());
    // A second round changes nothing more.
    auto third = MustRead(Write(again, file.stem().string() + "-out2.ai"));
    ASSERT_NE(third, nullptr);
    // The XMP packet can be part of this comparison without a condition: if the writer had to make
    // one, `again` already holds it.
    EXPECT_TRUE(Take(*third) == second);
  }
  // The made file's rasters come back in place: the text is the sorted input.
  auto made = MustRead(files[2]);
  const std::string text = aiDocumentDataWithLayers(*made).value();
  EXPECT_NE(text.find("(Inner) Ln\r%AI5_BeginRaster\rr1\r%AI5_EndRaster\r%AI5_EndLayer\r"), std::string::npos);
  // Each marker has to be replaced with its raster on the way out; a marker has its meaning in the
  // stored layers, not in an .ai file.
  EXPECT_EQ(text.find("%VarnelRaster"), std::string::npos);
  EXPECT_EQ(made->Name(), "a\"b");
}

TEST_F(IllustratorDocumentTest, IllustratorWriterPdfOfTheDocument) {
  struct Case {
    fs::path file;
    // Both are written as the part script prints them. The u: is the mark qpdf's JSON puts before
    // a text string, and JSON escapes the quote, so the title q"t appears as u:q\"t.
    std::string media_box, title;
  } cases[] = {
      {Corpus("jupyter-design--logo_final.ai"), "[0.0, 0.0, 420.0, 420.0]", "u:logo_final"},
      {Make("made-box.ai", "--title 'q\"t'"), "[0.0, 0.0, 100.0, 100.0]", "u:q\\\"t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto doc = MustRead(c.file);
    ASSERT_NE(doc, nullptr);
    // The page's boxes and the information entries of the file read, the
    // title without quotes round it.
    const std::string info = Part(Write(doc, c.file.stem().string() + "-pdf.ai"), "info");
    EXPECT_NE(info.find("\"mediaBox\": " + c.media_box), std::string::npos) << info;
    EXPECT_NE(info.find("\"/Title\": \"" + c.title + "\""), std::string::npos) << info;
  }
}

// A file without a trailer id keeps the fresh id its document was made with;
// a layer without an art dictionary gets the same id on every read.
TEST_F(IllustratorDocumentTest, IllustratorReaderIdsWithoutPlaceInTheText) {
  const fs::path file = Make("noid.ai", "--no-id");
  // Makes sure the premise holds, since qpdf normally adds an /ID. -a makes grep read the binary
  // file as text. grep exits with 1 when it counts nothing, so the output is compared and not the
  // exit code.
  ASSERT_EQ(testutil::Run("grep -a -c '/ID' '" + file.string() + "'").out, "0\n");
  auto one = MustRead(file), two = MustRead(file);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_TRUE(base::IsUUID(one->ID())) << one->ID();
  // Nothing in the file names the document, so each read makes a new UUID. The id becomes lasting
  // once the document has been written.
  EXPECT_NE(one->ID(), two->ID());
  const auto layers_one = one->Pages().value()[1]->Items(), layers_two = two->Pages().value()[1]->Items();
  ASSERT_EQ(layers_one.size(), 3u);
  ASSERT_EQ(layers_two.size(), 3u);
  // "Two" has no art dictionary; "Three" has one, without an id, which gets
  // a fresh id recorded in its text.
  EXPECT_EQ(layers_one[1]->Meta().value()->Name(), "Two");
  EXPECT_TRUE(base::IsUUID(layers_one[1]->ID()));
  // This layer's text has no place to record an id. One made afresh would be lost on writing, and
  // the layer would come back as a different one.
  EXPECT_EQ(layers_one[1]->ID(), layers_two[1]->ID());
  EXPECT_EQ(Bytes(*layers_one[1]), Bytes(*layers_two[1]));
  // Three's id is fresh on each read of the unwritten file, but it is recorded in the layer's text
  // and so survives a write, as the last check of this test shows.
  EXPECT_NE(layers_one[2]->ID(), layers_two[2]->ID());
  EXPECT_NE(Bytes(*layers_one[2]).find("(" + layers_one[2]->ID() + ") /UnicodeString (VarnelID)"), std::string::npos);

  // Written without an id, the document's own goes into the trailer and
  // comes back.
  auto again = MustRead(Write(one, "noid-out.ai"));
  ASSERT_NE(again, nullptr);
  // The trailer holds the UUID's 16 bytes and the reader gives them as hex: 36 characters less 4
  // hyphens make 32.
  std::string hex = one->ID();
  std::erase(hex, '-');
  EXPECT_EQ(again->ID(), hex);
  EXPECT_EQ(Take(*again).layers, Take(*one).layers);
}

// A small document as the reader leaves it.
std::shared_ptr<fileapi::File> SmallDoc(const std::string& stored, bool artboard, const std::string& layer,
                                        bool has_raster) {
  auto doc = varnel::varnelv3::NewFile();
  doc->SetID(base::NewUUID());
  // Both shared items get the same type; the writer tells them apart by id.
  auto add = [&](const std::string& id, const std::string& bytes) {
    auto item = doc->NewSharedItem();
    item->SetID(id).SetType("file-data").SetBytes(bytes);
    doc->AddSharedItem(item);
  };
  add("file-data", stored);
  add("document-meta", "meta\r");
  auto boards = doc->NewPage();
  boards->SetID("artboards");
  if (artboard) {
    auto item = doc->NewPageItem();
    item->SetID("a").SetBytes("BOARD\r");
    boards->AddItem(item);
  }
  // Added even without an artboard, so that the layers are the second page, as after a read.
  doc->AddPage(boards);
  auto layers = doc->NewPage();
  layers->SetID("layers");
  auto item = doc->NewPageItem();
  // hasRaster decides whether the writer looks for raster markers in this layer. The layer's bytes
  // may hold marker text either way, which the case "marker kept" relies on.
  item->SetID("l").SetMetaExtra(base::json::Map{{"hasRaster", has_raster}}).SetBytes(layer);
  layers->AddItem(item);
  doc->AddPage(layers);
  return doc;
}

// Shows where the writer inserts things into the stored text: artboards before the line that
// closes the array, layers after the %%EndSetup line. In "lf board", D, the array's end,
// %%EndSetup and T become D, BOARD, the array's end, %%EndSetup, L, T.
TEST(IllustratorWriterTest, Markers) {
  const std::string raster = "%AI5_BeginRaster\rR\r%AI5_EndRaster\r";
  // The SHA-1 of `raster`, written out so that the cases can name it in their markers; the ASSERT
  // on resource->ID() below keeps the two in step.
  const std::string sha = "68c4b761354c8b0b027419c8e4e8ec7ba626ae80";
  struct Case {
    std::string name, stored;
    // With metadata, a dictionary holding the branch id goes in right after the document's opening
    // /Dictionary line. Its own lines end in CR even when the text around it uses CR LF. A missing
    // array is an error when there is an artboard to place, and no error otherwise.
    bool metadata, artboard;
    std::string layer;
    // With the flag set, a marker that names no resource or has too few digits fails the write;
    // without it, the same kind of line is passed on as plain text.
    bool has_raster;
    std::string want;  // the text, or the start of the error
  } cases[] = {
      {"cr", "%_/Document :\r%_/Dictionary :\rD\r%_; (ArtboardArray) ,\r%%EndSetup\rT", true, true, "L\r", false,
       "%_/Document :\r%_/Dictionary :\r%_/Dictionary :\r%_(b) /UnicodeString (branchId) ,\r"},
      {"crlf", "%_/Document :\r\n%_/Dictionary :\r\nD\r\n%_; (ArtboardArray) ,\r\n%%EndSetup\r\nT", true, true, "L\r\n",
       false, "%_/Document :\r\n%_/Dictionary :\r\n%_/Dictionary :\r%_(b) /UnicodeString (branchId) ,\r"},
      {"lf board", "D\n%_; (ArtboardArray) ,\n%%EndSetup\nT", false, true, "L\n", false,
       "D\nBOARD\r%_; (ArtboardArray) ,\n%%EndSetup\nL\nT"},
      {"no array, no boards", "D\r%%EndSetup\rT", false, false, "L\r", false, "D\r%%EndSetup\rL\rT"},
      {"no array", "D\r%%EndSetup\rT", false, true, "L\r", false,
       "error writing document dictionary: marker \"%_; (ArtboardArray)\" not found"},
      {"no setup", "D\r", false, false, "L\r", false, "error writing document data: marker \"%%EndSetup\" not found"},
      {"no document", "%%EndSetup\r", true, false, "L\r", false,
       "error writing document dictionary: marker \"%_/Document :\" not found"},
      {"raster", "%%EndSetup\r", false, false, "a\r%VarnelRaster " + sha + "\nb\r", true,
       "%%EndSetup\ra\r" + raster + "b\r"},
      {"marker kept", "%%EndSetup\r", false, false, "%VarnelRaster " + sha + "\n", false,
       "%%EndSetup\r%VarnelRaster " + sha + "\n"},
      {"unknown raster", "%%EndSetup\r", false, false, "%VarnelRaster 0000000000000000000000000000000000000000\n",
       true, "error writing layer raster: error reading raster 0000000000000000000000000000000000000000: "},
      {"short marker", "%%EndSetup\r", false, false, "%VarnelRaster 12\n", true,
       "error writing layer raster: error reading raster: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = SmallDoc(c.stored, c.artboard, c.layer, c.has_raster);
    auto resource = doc->NewResource();
    resource->SetBytes(raster);
    // The id follows from the bytes, so none is set. If this fails, the markers in the cases name
    // some other resource and their results mean nothing.
    ASSERT_EQ(resource->ID(), sha);
    doc->AddResource(resource);
    if (c.metadata) {
      auto metadata = doc->NewMetadata();
      metadata->SetBranchID("b");
      doc->SetMetadata(metadata);
    }
    auto text = aiDocumentDataWithLayers(*doc);
    if (c.want.starts_with("error")) {
      ASSERT_FALSE(text.has_value());
      EXPECT_TRUE(text.error().Message().starts_with(c.want)) << text.error().Message();
      // A failure must leave the output empty: the text has to be complete before the first byte
      // of the PDF goes out, or the target would be left with half a file.
      base::StringWriter out;
      EXPECT_TRUE(NewWriter(doc, std::make_shared<pdfWriter>(&out))->Write(kBg));
      EXPECT_TRUE(out.str().empty());
    } else {
      ASSERT_TRUE(text.has_value()) << text.error().Message();
      // Only the start is compared, so the first two cases can stop at the inserted dictionary and
      // need not spell out the rest.
      EXPECT_TRUE(text->starts_with(c.want)) << *text;
    }
  }
}

TEST(IllustratorWriterTest, PdfObjectsAndBlocks) {
  struct Case {
    // Both sides of the boundary: a text of exactly kDataBlockSize bytes fits one block, and one
    // byte more opens a second.
    size_t size, blocks;
  } cases[] = {{kDataBlockSize, 1}, {kDataBlockSize + 1, 2}};
  for (const auto& c : cases) {
    // The stored text has to begin with this line, since the writer needs it to place the layer;
    // the filler goes behind it.
    std::string stored = "%%EndSetup\r";
    stored.resize(c.size - 1, 'x');  // and the layer's one byte
    auto doc = SmallDoc(stored, false, "L", false);
    doc->SetAppFileVersion("");
    base::StringWriter out;
    ASSERT_FALSE(NewWriter(doc, std::make_shared<pdfWriter>(&out))->Write(kBg));
    const std::string pdf = out.str();
    // The object numbers are part of what is expected: the page, object 5, points to object 7 for
    // Illustrator's data, and that points to object 8. Adding or reordering objects in the writer
    // changes these texts.
    EXPECT_NE(pdf.find("7 0 obj\r<</Private 8 0 R>>"), std::string::npos);
    EXPECT_NE(pdf.find(fmt::format("/ContainerVersion 11/CreatorVersion 0/NumBlock {}/", c.blocks)), std::string::npos);
    // No MediaBox here: this document has neither boxes kept from a file nor an artboard to take a
    // size from.
    EXPECT_NE(pdf.find("5 0 obj\r<</Parent 4 0 R/PieceInfo<</Illustrator 7 0 R>>/Type/Page>>"), std::string::npos);
    std::string id = doc->ID();
    std::erase(id, '-');
    // A PDF trailer holds two ids; both are the document's UUID without its hyphens.
    EXPECT_NE(pdf.find("/ID[<" + id + "><" + id + ">]"), std::string::npos);
  }

  // Without the boxes of a file read, the page has its first artboard's size.
  {
    auto sized = SmallDoc("%_; (ArtboardArray) ,\r%%EndSetup\r", true, "L\r", false);
    // Changes the document itself, since lookups return its own objects and not copies. 30.0 must
    // come out as 30, without a decimal point, while 50.5 keeps its fraction.
    sized->Pages().value()[0]->Items()[0]->SetMetaExtra(base::json::Map{{"width", 50.5}, {"height", 30.0}});
    base::StringWriter written;
    ASSERT_FALSE(NewWriter(sized, std::make_shared<pdfWriter>(&written))->Write(kBg));
    EXPECT_NE(written.str().find("5 0 obj\r<</MediaBox[0 0 50.5 30]/Parent 4 0 R/"), std::string::npos);
  }

  // A new document lacks the shared item "document-meta". The writer has to fail on that lookup
  // before it puts out a byte.
  auto doc = varnel::varnelv3::NewFile();
  base::StringWriter out;
  base::Error err = NewWriter(doc, std::make_shared<pdfWriter>(&out))->Write(kBg);
  EXPECT_EQ(err.Message(), "error reading document meta: object not found");
  EXPECT_TRUE(out.str().empty());
  // The same incomplete document now gives a different error, so the missing PDF writer is noticed
  // before the document is looked at.
  EXPECT_EQ(NewWriter(doc, nullptr)->Write(kBg).Message(), "error writing file - pdf writer not set");
}

}  // namespace
}  // namespace files::illustrator
