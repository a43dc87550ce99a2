/*
 * Checks the exact bytes of encoded manifests, the decoding rules of the stored records and the
 * path functions. Sources are built by hand: one helper turns a list of pages into a callback that
 * can be walked repeatedly, another ties the dependents to a map owned by the test, and a third
 * joins the encoded pieces into one string. The example manifest serves both as expected output
 * and as input for decoding, so a change of format shows up in both directions.
 */
#include "files/varnel/varnelv2/layout.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json/decode.h"
#include "base/uuid.h"
#include "testutil/testutil.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;

// G1 has a dependency record and lists its dependents, while L2 has none and gets null.
constexpr std::string_view kExampleManifest =
    R"({"colorSpace":1,"libraries":[],"pages":[{"id":"P1","layers":[{"id":"L1"},{"id":"L2"}]}],)"
    R"("shared":{"colors":[{"id":"C1"}],"gradients":[{"id":"G1","instances":["L1"]}],"images":[],)"
    R"("layer-styles":[],"text-styles":[]},"symbols":[{"id":"L2","instances":null}]})";

// A source's EachPage over `pages`.
std::function<void(const std::function<void(const ManifestSource::Page&)>&)> EachOf(
    std::vector<ManifestSource::Page> pages) {
  // The callback owns the pages, so it can outlive the vector it was made from and be walked
  // twice, as the encoder requires.
  return [pages = std::move(pages)](const std::function<void(const ManifestSource::Page&)>& each) {
    for (const ManifestSource::Page& page : pages) each(page);
  };
}

// One page P1 with L1 and L2 (L2 a symbol), colour C1, gradient G1 used by L1.
ManifestSource ExampleSource(std::map<std::string, std::vector<std::string>>& deps) {
  deps = {{"G1", {"L1"}}};
  ManifestSource src;
  src.ColorSpace = 1;
  src.EachPage = EachOf({{.ID = "P1", .Library = false, .Items = {{"L1", "layer"}, {"L2", "symbol"}}, .Shared = {}}});
  src.Shared = {{"colors", {"C1"}}, {"gradient", {"G1"}}};
  // The map is captured by reference, so the caller's map must outlive the returned source. The
  // pointer leads into that map, which is how the encoder's sorting reaches it.
  src.Instances = [&deps](const std::string& id) -> std::vector<std::string>* {
    auto it = deps.find(id);
    return it == deps.end() ? nullptr : &it->second;
  };
  return src;
}

// The pieces EncodeManifest hands over, joined; the skipped collection
// types go to `unknown`.
std::string EncodedManifest(const ManifestSource& src, std::vector<std::string>* unknown = nullptr) {
  std::string bytes;
  // A default-constructed error means success, so each piece is accepted and the encoding goes on.
  auto skipped = EncodeManifest(src, [&bytes](std::string_view piece) {
    bytes += piece;
    return base::Error();
  });
  EXPECT_TRUE(skipped.has_value());
  if (unknown != nullptr) *unknown = skipped.value_or(std::vector<std::string>{});
  return bytes;
}

// A source with neither callback set must still encode. Its lists appear as [], except for
// swatches, whose key is left out when there are none.
TEST(Manifest, ExampleAndEmptyDocumentBytes) {
  std::map<std::string, std::vector<std::string>> deps;
  EXPECT_EQ(EncodedManifest(ExampleSource(deps)), kExampleManifest);
  EXPECT_EQ(EncodedManifest(ManifestSource{}),
            R"({"colorSpace":0,"libraries":[],"pages":[],"shared":{"colors":[],"gradients":[],"images":[],)"
            R"("layer-styles":[],"text-styles":[]},"symbols":[]})");
}

TEST(Manifest, SymbolsLibrariesAndSorting) {
  // T2 has a record with no dependents and must give [], whereas T1 and S0 have no record and must
  // give null. S1's dependents start unsorted on purpose.
  std::map<std::string, std::vector<std::string>> deps = {{"S1", {"z", "a"}}, {"T2", {}}};
  ManifestSource src;
  src.Instances = [&deps](const std::string& id) -> std::vector<std::string>* {
    auto it = deps.find(id);
    return it == deps.end() ? nullptr : &it->second;
  };
  // X appears twice on the page and stays twice in its layers, because only symbols are checked
  // for duplicates. S1 is on both the page and the library, so the library is left with S0.
  src.EachPage = EachOf({
      {.ID = "P", .Library = false, .Items = {{"S1", "symbol"}, {"X", "layer"}, {"X", "layer"}}, .Shared = {}},
      {.ID = "Lib",
       .Library = true,
       .Items = {{"S1", "symbol"}, {"S0", "symbol"}},
       .Shared = {{"swatch", {{"w"}}}, {"text-style", {{"t"}}}}},
  });
  // Both lists are given in descending order: the colours come out as a, b, while the text styles
  // stay T2, T1. "file-data" has no list in the record and is returned as unknown.
  src.Shared = {{"text-style", {"T2", "T1"}}, {"file-data", {"file-data"}}, {"colors", {"b", "a"}}};
  std::vector<std::string> unknown;
  const std::string bytes = EncodedManifest(src, &unknown);
  // S1 is listed once, from the page, and left out of the library; the
  // dependents are sorted in the record and in the dependency itself; the
  // text styles keep the document's order.
  EXPECT_EQ(bytes,
            R"({"colorSpace":0,"libraries":[{"id":"Lib","layer-styles":[],"swatches":[{"id":"w"}],)"
            R"("symbols":[{"id":"S0"}],"text-styles":[{"id":"t"}]}],)"
            R"("pages":[{"id":"P","layers":[{"id":"S1"},{"id":"X"},{"id":"X"}]}],)"
            R"("shared":{"colors":[{"id":"a"},{"id":"b"}],"gradients":[],"images":[],"layer-styles":[],)"
            R"("text-styles":[{"id":"T2","instances":[]},{"id":"T1","instances":null}]},)"
            R"("symbols":[{"id":"S0","instances":null},{"id":"S1","instances":["a","z"]}]})");
  EXPECT_EQ(deps["S1"], (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(unknown, std::vector<std::string>{"file-data"});

  // A "symbol" collection replaces what pages and libraries gathered.
  src.Shared = {{"symbol", {"Q"}}};
  // The pages still hold S1 and S0, yet Q is the only symbol at the end of the record.
  EXPECT_NE(EncodedManifest(src).find(R"("symbols":[{"id":"Q","instances":null}]})"), std::string::npos);
}

// A manifest of many pages comes in pieces of about 64 KiB, the record they
// make listing every page; a failure to take a piece ends the encoding with
// that failure.
TEST(Manifest, ManyPagesComeInPiecesAndAFailedPieceEndsTheEncoding) {
  std::vector<ManifestSource::Page> pages;
  // One page reference takes about 153 bytes: a 36-character id, two item ids of 38 characters and
  // the punctuation. For 3000 pages that is some 459,000 bytes, or about seven pieces, well above
  // the three asserted below.
  for (int i = 0; i < 3000; ++i) {
    const std::string id = base::NewUUID();
    pages.push_back({.ID = id, .Library = false, .Items = {{id + "-a", "layer"}, {id + "-b", "layer"}}, .Shared = {}});
  }
  ManifestSource src;
  src.EachPage = EachOf(pages);
  std::vector<size_t> sizes;
  std::string bytes;
  auto skipped = EncodeManifest(src, [&](std::string_view piece) {
    sizes.push_back(piece.size());
    bytes += piece;
    return base::Error();
  });
  ASSERT_TRUE(skipped.has_value()) << skipped.error().Message();
  EXPECT_GT(sizes.size(), 3u);
  // The extra 1024 bytes allow a piece to run a little past 64 KiB.
  for (size_t size : sizes) EXPECT_LT(size, 65536u + 1024u);
  // Decoding the joined pieces and checking the last page shows that nothing is lost or repeated
  // where one piece ends and the next begins.
  auto record = DecodeManifest(bytes);
  ASSERT_TRUE(record.has_value()) << record.error().Message();
  ASSERT_EQ(record->PageRefs.size(), pages.size());
  EXPECT_EQ(record->PageRefs.back().ID, pages.back().ID);
  EXPECT_EQ(record->PageRefs.back().Items.back().ID, pages.back().ID + "-b");

  const base::Error full = base::Error::New("disk full");
  int taken = 0;
  // The first piece is accepted and the second refused, so the failure comes in the middle of the
  // record.
  auto failed = EncodeManifest(src, [&](std::string_view) { return ++taken == 2 ? full : base::Error(); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), full));
  // No call follows the refused one, not even for the bytes still waiting in the encoder.
  EXPECT_EQ(taken, 2);
}

TEST(Records, EncodingAndLenientDecoding) {
  Info info = NewInfo();
  EXPECT_TRUE(base::IsUUID(info.ID));
  // In the text form, eight digits, a dash, four digits and another dash come before index 14,
  // which is the version digit.
  EXPECT_EQ(info.ID[14], '4');
  EXPECT_EQ(json::EncodeRecord(info).value(), R"({"name":"Untitled","id":")" + info.ID + R"(","type":"","version":2})");
  EXPECT_EQ(json::EncodeRecord(NewObjectMeta("P", "page")).value(),
            R"({"id":"P","meta":{},"name":"Untitled","type":"page","version":2})");

  // Record keys match whatever their case, and the unknown key "extra" is ignored instead of
  // failing the decode.
  auto decoded = DecodeInfo(R"({"NAME":"n","ID":"i","applicationDocumentVersion":146,"extra":1,"Version":1})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->Name, "n");
  EXPECT_EQ(decoded->ID, "i");
  EXPECT_EQ(decoded->AppFileVersion, 146);
  EXPECT_EQ(decoded->Version, 1);

  auto meta = DecodeObjectMeta(R"({"id":"a","Meta":{"n":5,"Keep":true},"type":"symbol"})");
  ASSERT_TRUE(meta.has_value());
  // Numbers inside a dynamic value decode as doubles, even when written as integers, and 5 is
  // still written back as 5.
  EXPECT_TRUE(meta->Meta.Find("n")->IsDouble());
  EXPECT_TRUE(meta->Meta.Contains("Keep"));  // keys of dynamic values are kept as they are
  // Name and version were not in the input and are left out again, not filled with defaults. Keys
  // of the dynamic map come out in byte order, so "Keep" precedes "n".
  EXPECT_EQ(json::EncodeRecord(*meta).value(), R"({"id":"a","meta":{"Keep":true,"n":5},"type":"symbol"})");

  auto manifest = DecodeManifest(kExampleManifest);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(json::EncodeRecord(*manifest).value(), kExampleManifest);
  auto bare = DecodeManifest(R"({"Pages":[{"ID":"p","Layers":[{"Id":"x"}]}]})");
  ASSERT_TRUE(bare.has_value());
  // A missing "shared" member stays distinguishable from an empty one.
  EXPECT_FALSE(bare->SharedRefs.has_value());
  ASSERT_EQ(bare->PageRefs.size(), 1u);
  EXPECT_EQ(bare->PageRefs[0].Items[0].ID, "x");
  // A fractional number does not fit the integer member, and the whole decode fails instead of
  // rounding it.
  EXPECT_FALSE(DecodeManifest(R"({"colorSpace":1.5})").has_value());
}

TEST(Layout, PathsAndSegments) {
  EXPECT_EQ(PathToSharedObjectID("text-style", "A"), "shared/text-styles/A");
  EXPECT_EQ(PathToSharedObjectID("file-data", "file-data"), "shared/file-data/file-data");
  // These path functions do not refuse an empty id; the result is the folder itself.
  EXPECT_EQ(PathToDataObjectID(""), "data");
  EXPECT_EQ(PathToResourceName("a.b.png"), "resources/a.b.png");
  EXPECT_EQ(ResourceKeyFromName("a.b.png"), "a.b");
  EXPECT_EQ(ResourceKeyFromName("noext"), "noext");

  struct Case {
    std::string_view segment;
    bool ok;
  };
  // "." and ".." are refused only as whole segments, so "..x" and "a.b" pass. The last case gives
  // its length explicitly, since a view made from the bare literal would end at the NUL byte and
  // test just "a".
  const Case kCases[] = {{"6F3A-1", true}, {"a.b", true}, {"..x", true}, {"", false},     {".", false},
                         {"..", false},    {"../x", false}, {"a/b", false}, {"/a", false}, {std::string_view("a\0b", 3), false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.segment));
    base::Error err = CheckPathSegment("object id", c.segment);
    // An error is false when it holds nothing, so its negation means that the segment was
    // accepted.
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrUnsafePathSegment));
    }
  }
}

}  // namespace
}  // namespace files::varnel::varnelv2
