#include "files/sketch/package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "testutil/sketch/schema.h"
#include "foundation/zip/entry_path.h"
#include "foundation/zip/reader.h"
#include "testutil/testutil.h"

namespace files::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace zip = foundation::zip;

// Every entry of an archive, by name, with its method, in archive order.
struct Entry {
  std::string name;
  uint16_t method;
  std::string content;
};
std::vector<Entry> Entries(const fs::path& path) {
  auto archive = zip::OpenReader(path);
  EXPECT_TRUE(archive.has_value()) << archive.error().Message();
  std::vector<Entry> out;
  if (!archive) return out;
  for (const zip::File& f : (*archive)->File()) {
    auto r = f.Open();
    EXPECT_TRUE(r.has_value()) << f.Name();
    if (!r) continue;
    auto content = base::ReadAll(**r);
    EXPECT_TRUE(content.has_value());
    EXPECT_FALSE((*r)->Close());
    out.push_back(Entry{std::string(f.Name()), f.Method(), content.value_or("")});
  }
  EXPECT_FALSE((*archive)->Close());
  return out;
}

// `unzip -t` finds the archive sound, and it holds exactly `want`, in order.
void ExpectZipHolds(const fs::path& path, const std::vector<Entry>& want) {
  testutil::MustRun("unzip -tq " + path.filename().string(), path.parent_path());
  const std::vector<Entry> got = Entries(path);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].method, want[i].method) << want[i].name;
    EXPECT_TRUE(got[i].content == want[i].content) << want[i].name;
  }
}

// Writes a package read from `in` to `out`.
void RoundTrip(const fs::path& in, const fs::path& out) {
  auto pkg = ReadPackage(in);
  ASSERT_TRUE(pkg.has_value()) << pkg.error().Message();
  auto file = base::File::Create(out);
  ASSERT_TRUE(file.has_value());
  DefaultZipWriter zw(&*file);
  ASSERT_FALSE(WritePackage(*pkg, zw));
  ASSERT_FALSE(file->Close());
}

bool KeptByReader(std::string_view name) {
  return name == "document.json" || name == "meta.json" || name == "user.json" || name.starts_with("pages") ||
         name.starts_with("images") || name.starts_with("fonts") || name.ends_with("workspace/assistants.json");
}

// The entry order and methods the writer promises: user.json, the pages,
// document.json, meta.json, then resources (stored) and the workspace entry.
void ExpectLayout(const std::vector<Entry>& entries) {
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "user.json");
  size_t i = 1;
  while (i < entries.size() && entries[i].name.starts_with("pages/")) ++i;
  ASSERT_LT(i + 1, entries.size());
  EXPECT_EQ(entries[i].name, "document.json");
  EXPECT_EQ(entries[i + 1].name, "meta.json");
  for (const Entry& e : entries) {
    const bool resource = e.name.starts_with("images/") || e.name.starts_with("fonts/");
    EXPECT_EQ(e.method, resource ? zip::kStore : zip::kDeflate) << e.name;
  }
}

TEST(Package, ReferenceDocumentsComeBackEntryByEntry) {
  testutil::TempDir tmp;
  const std::vector<fs::path> packages = CorpusPackages(tmp.path());
  ASSERT_FALSE(packages.empty());
  std::string unzip_all = "set -e";
  for (const fs::path& in : packages) {
    SCOPED_TRACE(in.filename().string());
    const fs::path out = tmp / ("out-" + in.filename().string());
    RoundTrip(in, out);
    unzip_all += "; unzip -tq '" + out.string() + "' >/dev/null";

    std::map<std::string, std::string> written;
    const std::vector<Entry> out_entries = Entries(out);
    for (const Entry& e : out_entries) written[e.name] = e.content;
    ExpectLayout(out_entries);
    size_t kept = 0;
    for (const Entry& e : Entries(in)) {
      if (e.name.ends_with("/") || !KeptByReader(e.name)) continue;
      ++kept;
      auto it = written.find(e.name);
      ASSERT_NE(it, written.end()) << e.name;
      if (e.name.ends_with(".json")) {
        auto a = json::Decode(e.content), b = json::Decode(it->second);
        ASSERT_TRUE(a.has_value() && b.has_value()) << e.name;
        EXPECT_TRUE(*a == *b) << e.name;
        // The stored text is the system's compact form.
        EXPECT_EQ(it->second, json::Encode(*b).value()) << e.name;
      } else {
        EXPECT_EQ(e.content, it->second) << e.name;
      }
    }
    EXPECT_EQ(kept, written.size());
  }
  testutil::MustRun(unzip_all);
}

TEST(Package, ZipinfoShowsOrderAndMethods) {
  testutil::TempDir tmp;
  const fs::path doc = testutil::SharedDir() / "corpus" / "sketch-reference" / "121" / "images";
  testutil::MustRun("cp -r '" + doc.string() + "' src && chmod -R u+w src && mkdir -p src/images src/previews && "
                    "printf 'PNGDATA' > src/images/abc.png && printf 'x' > src/previews/preview.png && "
                    "cd src && zip -q -r -X -D ../in.sketch .",
                    tmp.path());
  RoundTrip(tmp / "in.sketch", tmp / "out.sketch");
  const std::string info = testutil::MustRun("zipinfo -v '" + (tmp / "out.sketch").string() + "'");
  // One "compression method" line per entry, in archive order.
  std::vector<std::string> methods;
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("compression method:") != std::string::npos) methods.push_back(line.substr(line.find(':') + 1));
  }
  const std::string names = testutil::MustRun("zipinfo -1 '" + (tmp / "out.sketch").string() + "'");
  EXPECT_EQ(names,
            "user.json\npages/6A433E28-EC41-4B3B-BF21-FE943008FD55.json\ndocument.json\nmeta.json\nimages/abc.png\n");
  ASSERT_EQ(methods.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(methods[i].find("deflated"), std::string::npos) << methods[i];
  EXPECT_NE(methods[4].find("none (stored)"), std::string::npos) << methods[4];
  // Headers carry no time: zip's 1980 epoch shows.
  EXPECT_NE(info.find("1980"), std::string::npos);
}

TEST(Package, BrokenPackagesFailClearly) {
  testutil::TempDir tmp;
  const fs::path doc = testutil::SharedDir() / "corpus" / "sketch-reference" / "120" / "shapes";
  testutil::MustRun("zip -q -r -X -D good.sketch '" + doc.string() + "' && cp -r '" + doc.string() +
                        "' src && chmod -R u+w src",
                    tmp.path());
  struct Case {
    std::string name, make, message;
    const base::Error* sentinel;
  };
  // A package whose one page has the given text and a wrong checksum, or
  // with "cut", a declared size past its end.
  ASSERT_FALSE(base::WriteFile(tmp / "crc.py", R"py(import struct, sys, zipfile
z = zipfile.ZipFile('p.sketch', 'w', zipfile.ZIP_DEFLATED)
z.writestr('document.json', '{}')
z.writestr('pages/x.json', sys.argv[1] + ' ' * 100)
z.close()
data = bytearray(open('p.sketch', 'rb').read())
info = zipfile.ZipFile('p.sketch').getinfo('pages/x.json')
central = data.rfind(b'pages/x.json') - 46
if len(sys.argv) > 2:
    size = struct.pack('<I', info.file_size + 1000)
    data[info.header_offset + 22:info.header_offset + 26] = data[central + 24:central + 28] = size
else:
    crc = struct.pack('<I', info.CRC ^ 1)
    data[info.header_offset + 14:info.header_offset + 18] = data[central + 16:central + 20] = crc
open('p.sketch', 'wb').write(data)
)py"));
  const Case kCases[] = {
      {"truncated zip", "cd src && zip -q -r -X -D ../p.sketch . && cd .. && head -c 700 p.sketch > t && mv t p.sketch",
       "failed to read zip file", &zip::ErrFormat},
      {"page not JSON", "printf 'not json' > src/pages/x.json && cd src && zip -q -r -X -D ../p.sketch .",
       "failed to read page", nullptr},
      {"empty page entry", "printf '' > src/pages/x.json && cd src && zip -q -r -X -D ../p.sketch .",
       "failed to read page", nullptr},
      {"page is a list", "printf '[1]' > src/pages/x.json && cd src && zip -q -r -X -D ../p.sketch .",
       "failed to read page", &ErrNotJSONObject},
      {"meta not JSON", "printf '{' > src/meta.json && cd src && zip -q -r -X -D ../p.sketch .",
       "failed to read meta.json", nullptr},
      {"missing document.json", "rm src/document.json && cd src && zip -q -r -X -D ../p.sketch .",
       "not a Sketch document", &ErrNotSketchDocument},
      // The page's JSON is read in pieces: a damaged entry fails as damaged
      // whether its JSON is whole or broken.
      {"page with a wrong checksum", "python3 crc.py '{\"_class\":\"page\"}'", "failed to read page",
       &zip::ErrChecksum},
      {"broken page with a wrong checksum", "python3 crc.py '{\"_class\"'", "failed to read page",
       &zip::ErrChecksum},
      {"page cut short", "python3 crc.py '{\"_class\":\"page\"}' cut", "failed to read page",
       &base::ErrUnexpectedEOF},
      {"resource named ..", "python3 -c \"import zipfile; z=zipfile.ZipFile('p.sketch','w'); "
                            "z.writestr('document.json','{}'); z.writestr('images/..','x')\"",
       "entry \"images/..\": the name leaves the package's folder", &zip::ErrInsecurePath},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::MustRun("rm -rf src p.sketch && cp -r '" + doc.string() + "' src && chmod -R u+w src && " + c.make,
                      tmp.path());
    auto pkg = ReadPackage(tmp / "p.sketch");
    ASSERT_FALSE(pkg.has_value());
    EXPECT_TRUE(pkg.error().Message().starts_with(c.message)) << pkg.error().Message();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(pkg.error(), *c.sentinel)) << pkg.error().Message();
    }
  }
}

// Entries decoded ahead of their visits or on them: either way the visits
// come in archive order, every entry before a broken one is visited before
// its failure comes back, and a visit's failure ends the walk with that
// failure.
TEST(Package, VisitsComeInArchiveOrderUpToTheFirstFailure) {
  testutil::TempDir tmp;
  const base::Error stop = base::Error::New("stop here");
  // user.json, 40 pages of growing size, then document.json: the archive's
  // order is not the names' order.
  ASSERT_FALSE(base::WriteFile(tmp / "make.py", R"py(import sys, zipfile
z = zipfile.ZipFile('p.sketch', 'w', zipfile.ZIP_DEFLATED)
z.writestr('user.json', '{}')
for i in range(40):
    page = '{"do_objectID":"P%d","layers":[%s]}' % (i, ','.join(['{}'] * i * 50))
    z.writestr('pages/%02d.json' % (39 - i), 'not json' if i == int(sys.argv[1]) else page)
z.writestr('document.json', '{}')
)py"));
  struct Case {
    const char* name;
    int broken_page;    // by its place among the pages; -1: none
    int failing_visit;  // -1: none
    size_t visits;
    const char* message;  // the start of the failure's text; "" for none
  };
  const Case kCases[] = {
      {"every entry", -1, -1, 42, ""},
      {"a broken page", 25, -1, 26, "failed to read page"},
      {"a visit that fails", -1, 7, 8, "stop here"},
      {"a visit that fails before a broken page", 30, 3, 4, "stop here"},
  };
  for (const auto& [decoding, decoding_name] :
       {std::pair{EntryDecoding::kAhead, "ahead"}, std::pair{EntryDecoding::kOnVisit, "on visit"}}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", decoded " + decoding_name);
      testutil::MustRun("rm -f p.sketch && python3 make.py " + std::to_string(c.broken_page), tmp.path());
      std::vector<std::string> visited;
      const base::Error err = VisitPackage(
          tmp / "p.sketch",
          [&](PackageEntry& entry) -> base::Error {
            const json::Value* id = entry.object.Find("do_objectID");
            visited.push_back(entry.name + (id != nullptr && id->IfText() != nullptr ? " " + *id->IfText() : ""));
            if (static_cast<int>(visited.size()) - 1 == c.failing_visit) return stop;
            return {};
          },
          decoding);
      EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
      EXPECT_EQ(static_cast<bool>(err), *c.message != '\0');
      if (c.failing_visit >= 0) {
        EXPECT_EQ(err, stop);
      }
      ASSERT_EQ(visited.size(), c.visits);
      for (size_t i = 0; i < visited.size(); ++i) {
        const std::string want = i == 0    ? "user.json"
                                 : i == 41 ? "document.json"
                                           : fmt::format("pages/{:02}.json P{}", 40 - i, i - 1);
        EXPECT_EQ(visited[i], want);
      }
    }
  }
}

TEST(Package, ParseCleansControlCharactersAfterASyntaxError) {
  struct Case {
    std::string name, input, want;  // want: the encoded object, or "" for a failure
  };
  const Case kCases[] = {
      {"plain", R"({"a":1} trailing)", R"({"a":1})"},
      {"raw tab and line feed in a text", "{\"a\":\"x\ty\nz\"}", R"({"a":"xyz"})"},
      {"invalid byte becomes U+FFFD", "{\"a\":\"\x01\xff\"}", "{\"a\":\"\xef\xbf\xbd\"}"},
      {"DEL stays", "{\"a\":\"\x01\x7f\"}", "{\"a\":\"\x7f\"}"},
      {"empty", "", ""},
      {"null", "null", ""},
      {"unfinished", "{\"a\":", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto obj = ParseJSONObject(c.input);
    if (c.want.empty()) {
      EXPECT_FALSE(obj.has_value());
      continue;
    }
    ASSERT_TRUE(obj.has_value()) << obj.error().Message();
    EXPECT_EQ(json::Encode(*obj).value(), c.want);
  }
}

TEST(Package, LargePagesReadAsTheirText) {
  // Pages of megabytes, decoded as they are inflated; the second needs the
  // cleaning second attempt, which reads the entry again.
  testutil::TempDir tmp;
  std::string layers;
  for (int i = 0; i < 30000; ++i) {
    if (i != 0) layers += ',';
    layers += R"({"_class":"rectangle","do_objectID":"L)" + std::to_string(i) + R"(","frame":{"x":1.5,"y":-2}})";
  }
  const std::string page = R"({"_class":"page","do_objectID":"P","layers":[)" + layers + "]}";
  const std::string raw_tab = R"({"_class":"page","do_objectID":"Q","layers":[)" + layers + "],\"name\":\"a\tb\"}";
  fs::create_directories(tmp / "src" / "pages");
  ASSERT_FALSE(base::WriteFile(tmp / "src" / "document.json", "{}"));
  ASSERT_FALSE(base::WriteFile(tmp / "src" / "pages" / "P.json", page));
  ASSERT_FALSE(base::WriteFile(tmp / "src" / "pages" / "Q.json", raw_tab));
  testutil::MustRun("cd src && zip -q -r -X -D ../p.sketch .", tmp.path());

  auto pkg = ReadPackage(tmp / "p.sketch");
  ASSERT_TRUE(pkg.has_value()) << pkg.error().Message();
  ASSERT_EQ(pkg->pages.size(), 2u);
  std::map<std::string, json::Map> pages;
  for (const PageEntry& p : pkg->pages) pages.emplace(p.entry_name, p.page);
  EXPECT_EQ(json::Value(pages.at("pages/P.json")), json::Decode(page).value());
  EXPECT_EQ(json::Value(pages.at("pages/Q.json")), json::Decode(RemoveInvalidCharacters(raw_tab)).value());
}

// The zip writer codes entries on tasks of its own: what comes out must still
// be every entry, whole, in the order it was handed over, and a failing
// output must fail Close.
TEST(Package, ZipWriterWritesEntriesInTheOrderGiven) {
  testutil::TempDir tmp;
  // Sizes around the coding tasks' work: empty, tiny, and large enough that
  // a later small entry is coded first.
  std::vector<Entry> want;
  for (int i = 0; i < 40; ++i) {
    std::string content;
    const size_t size = i % 10 == 0 ? size_t{3} << 20 : static_cast<size_t>(i * 37);
    for (size_t k = 0; content.size() < size; ++k) content += std::to_string(k * 2654435761u % 1000003) + ",";
    content.resize(size);
    want.push_back(Entry{"e/" + std::to_string(i), i % 3 == 0 ? zip::kStore : zip::kDeflate, content});
  }
  {
    auto file = base::File::Create(tmp / "out.zip");
    ASSERT_TRUE(file.has_value());
    DefaultZipWriter zw(&*file);
    for (size_t i = 0; i < want.size(); ++i) {
      if (i % 2 == 0) {
        std::string taken = want[i].content;
        ASSERT_FALSE(zw.TakeBytesToZip(want[i].name, taken, want[i].method));
        EXPECT_TRUE(taken.empty());
      } else {
        ASSERT_FALSE(zw.WriteBytesToZipWithMethod(want[i].name, want[i].content, want[i].method));
      }
    }
    ASSERT_FALSE(zw.Close());
    ASSERT_FALSE(file->Close());
  }
  ExpectZipHolds(tmp / "out.zip", want);

  // An output that fails part of the way.
  class Failing : public base::Writer {
   public:
    base::Result<size_t> Write(std::span<const std::byte> src) override {
      if (written_ + src.size() > 100'000) return std::unexpected(base::Error::New("disk full"));
      written_ += src.size();
      return src.size();
    }

   private:
    size_t written_ = 0;
  } failing;
  DefaultZipWriter zw(&failing);
  base::Error first;
  for (const Entry& e : want) {
    first = zw.WriteBytesToZipWithMethod(e.name, e.content, zip::kStore);
    if (first) break;
  }
  const base::Error closed = zw.Close();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed.Message(), "disk full");
  if (first) {
    EXPECT_EQ(first.Message(), "disk full");
  }
}

// A caller that hands its texts over encodes the next ones into the room of
// written ones: past kMaxRecycledTexts texts queued, each hand-over gives
// back the room of one at least as large, and every entry is still written
// whole, in order.
TEST(Package, ZipWriterGivesBackTheRoomOfWrittenTexts) {
  testutil::TempDir tmp;
  constexpr size_t kTexts = DefaultZipWriter::kMaxRecycledTexts + 4;
  constexpr size_t kSize = size_t{1} << 20;
  std::vector<std::string> want;
  {
    auto file = base::File::Create(tmp / "out.zip");
    ASSERT_TRUE(file.has_value());
    DefaultZipWriter zw(&*file);
    std::string text;
    for (size_t i = 0; i < kTexts; ++i) {
      SCOPED_TRACE(i);
      text.clear();
      for (size_t k = i; text.size() < kSize; ++k) text += std::to_string(k * 2654435761u % 1000003) + ",";
      want.push_back(text);
      ASSERT_FALSE(zw.TakeBytesToZip("e/" + std::to_string(i), text, zip::kDeflate));
      EXPECT_TRUE(text.empty());
      if (i >= DefaultZipWriter::kMaxRecycledTexts) {
        EXPECT_GE(text.capacity(), kSize);
      }
    }
    ASSERT_FALSE(zw.Close());
    ASSERT_FALSE(file->Close());
  }
  std::vector<Entry> entries;
  for (size_t i = 0; i < want.size(); ++i) entries.push_back(Entry{"e/" + std::to_string(i), zip::kDeflate, want[i]});
  ExpectZipHolds(tmp / "out.zip", entries);
}

TEST(Package, CraftedIdsNeverBecomeEntryNames) {
  const std::string kUnsafe[] = {"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& id : kUnsafe) {
    SCOPED_TRACE(id);
    for (const auto& name : {PageEntryName(id), ResourceEntryName("images", id)}) {
      ASSERT_FALSE(name.has_value()) << *name;
      EXPECT_TRUE(base::Is(name.error(), ErrUnsafeName));
    }

    Package pkg;
    pkg.meta = json::Map();
    // An empty id would be replaced by a fresh one; an empty resource name stays.
    if (id.empty()) {
      pkg.resources.push_back(ResourceEntry{"images", "", "x"});
    } else {
      pkg.pages.push_back(PageEntry{"pages/p.json", json::Map{{"do_objectID", id}}});
    }
    base::StringWriter out;
    DefaultZipWriter zw(&out);
    EXPECT_TRUE(base::Is(WritePackage(pkg, zw), ErrUnsafeName));
    EXPECT_TRUE(out.str().empty());  // refused before anything is written
  }
  EXPECT_EQ(PageEntryName("E1B2").value(), "pages/E1B2.json");
  EXPECT_EQ(ResourceEntryName("fonts", "A.ttf").value(), "fonts/A.ttf");
}

}  // namespace
}  // namespace files::sketch
