// Bad input on both roads: damaged packages made from the corpus, documents
// of another kind and mistaken command lines are refused with the same typed
// error line and status in process and through the service, and the store
// (projects, working trees, editing copies, history) stays byte for byte as
// it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json/decode.h"
#include "base/uuid.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "testutil/capture_server.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"

namespace cli::cmd::filestest {
namespace {

namespace fs = std::filesystem;

// The error line of a run, as the desktop application reads it.
struct Refusal {
  int status = 0;
  std::string code, message, field;
  bool operator==(const Refusal&) const = default;
};

std::string TextOf(const base::json::Map& line, const char* key) {
  const base::json::Value* v = line.Find(key);
  return v != nullptr && v->IsText() ? v->AsText() : "";
}

class DamagedInputTest : public FilesCommandsTest {
 protected:
  void SetUp() override {
    FilesCommandsTest::SetUp();
    xd_id_ = base::NewUUID();
    ai_id_ = base::NewUUID();
    StoreCorpusFile("xd/CollinsDictionary--prototype.xd", xd_id_, "Prototype");
    StoreCorpusFile("ai/juxtapo--logo.ai", ai_id_, "Logo");
    Git("git add -A && git commit -qm 'store Prototype and Logo'");
    // A sanitized service on a busy machine takes more than the five
    // seconds a start waits for its record by default.
    const std::string env = "HOME=" + Quoted(home_.string()) + " VARNELD_TEST_RECORD_MS=60000 ";
    testutil::MustRun(env + Quoted(Varneld()) + " start -d --port " + std::to_string(testutil::FreePort()) +
                      " --user-id u1 --user-name Una --user-email una@example.com --store-path " +
                      Quoted(store_dir_.string()));
  }
  void TearDown() override {
    // A user's mistake is no crash.
    EXPECT_EQ(crashes_.Count(), 0);
    testutil::Run("HOME=" + Quoted(home_.string()) + " " + Quoted(Varneld()) + " stop");
    // Every service run reached the service.
    testutil::CommandResult logged = testutil::Run("grep -rh 'falling back on CLI' " + Quoted(home_.string()));
    EXPECT_NE(logged.exit_code, 0) << logged.out;
  }
  static std::string Varneld() { return (fs::path(VARNEL_CLI_PATH).parent_path() / "varneld").string(); }

  static fs::path Corpus(const std::string& name) { return testutil::SharedDir() / "corpus" / name; }

  // Reads a corpus document and writes it to `target` (a .varnel folder of a
  // working tree, or one of the test's own) under the id.
  void WriteCorpusFile(const std::string& name, const std::string& id, const std::string& title,
                       const fs::path& target) {
    auto read = ::files::registry::NewPathReader(Corpus(name))->Read(base::Context::Background());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    (*read)->SetID(id).SetName(title);
    ASSERT_FALSE(::files::registry::WriteToPath(base::Context::Background(), *read, target, false));
  }
  void StoreCorpusFile(const std::string& name, const std::string& id, const std::string& title) {
    WriteCorpusFile(name, id, title, fs::path(repo_) / (id + ".varnel"));
  }

  // Every folder and file of the store but its scratch folder, with the size
  // and SHA-256 of each file.
  // The store with sizes and hashes; the projects' lock files (empty, made
  // by the first writer or reader and kept for good) are not content.
  std::string Listing() {
    return testutil::MustRun(
        "python3 -c 'import hashlib, os, sys\n"
        "root = sys.argv[1]\n"
        "for d, dirs, files in os.walk(root):\n"
        "    dirs.sort()\n"
        "    rel = os.path.relpath(d, root)\n"
        "    if rel.split(os.sep)[0] == \"tmp\": continue\n"
        "    print(\"dir\", rel)\n"
        "    for f in sorted(files):\n"
        "        if f.endswith((\".write-lock\", \".write-turn\")): continue\n"
        "        p = os.path.join(d, f)\n"
        "        print(os.path.relpath(p, root), os.lstat(p).st_size, hashlib.sha256(open(p, "
        "\"rb\").read()).hexdigest())\n"
        "' " +
        Quoted(store_dir_.string()));
  }

  // Runs the command in process, then through the service; both must print
  // the same error line and end with the same status. Gives that refusal.
  Refusal OnBothRoads(const std::vector<std::string>& args) {
    const std::string env = "RAVEN_DSN=" + Quoted(crashes_.Dsn());
    Refusal in_process = Refused(Cli(args, env));
    road_ = {"--varneld"};
    road_env_ = "VARNELD_BIN_PATH=" + Quoted(Varneld());
    Refusal served = Refused(Cli(args, env));
    road_.clear();
    road_env_.clear();
    EXPECT_EQ(in_process, served) << "in process: " << in_process.code << " " << in_process.message
                                  << "\nthrough the service: " << served.code << " " << served.message;
    return in_process;
  }
  static Refusal Refused(const CliRun& run) {
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines = testutil::Lines(run.err);
    EXPECT_EQ(lines.size(), 1u) << run.err;
    if (lines.size() != 1) return {run.status, "", run.err, ""};
    base::json::Map line = testing::Object(lines[0]);
    return {run.status, TextOf(line, "code"), TextOf(line, "message"), TextOf(line, "field")};
  }

  std::vector<std::string> Save(const fs::path& path, const std::string& file_id) {
    return {"files", "save", path.string(), "--project-id", project_id_, "--branch-id", "master", "--file-id", file_id};
  }

  std::string xd_id_, ai_id_;
  testutil::CaptureServer crashes_;
};

// The damaged documents are many and each is tried on both roads: they are
// dealt out to a few shards that run at once.
constexpr int kDamagedShards = 4;
class DamagedPackagesTest : public DamagedInputTest, public ::testing::WithParamInterface<int> {};

// Each damaged document, saved over a stored file of its kind, is refused as
// an invalid file whose message names the file and the entry at fault.
TEST_P(DamagedPackagesTest, AreRefusedWholeOnBothRoads) {
  const fs::path container = tmp_ / "stored.varnel";
  WriteCorpusFile("sketch/OpenInTerminal--icons.sketch", file_id_, "Icons", container);
  const fs::path out = tmp_ / "damaged";
  testutil::MustRun("python3 " + Quoted((testutil::SourceDir() / "testutil/python/damage_packages.py").string()) + " " +
                    Quoted((testutil::SharedDir() / "corpus").string()) + " " + Quoted(out.string()) + " " +
                    Quoted(container.string()));
  auto cases = base::json::Decode(testutil::ReadFileOrDie(out / "cases.json"));
  ASSERT_TRUE(cases.has_value() && cases->IsList());
  ASSERT_GE(cases->AsList().Size(), 30u);

  const std::string before = Listing();
  int index = 0;
  for (const base::json::Value& row : cases->AsList()) {
    if (index++ % kDamagedShards != GetParam()) continue;
    const base::json::Map& c = row.AsMap();
    const fs::path path = TextOf(c, "path");
    SCOPED_TRACE(TextOf(c, "name"));
    const std::string ext = path.extension().string();
    const std::string& id = ext == ".xd" ? xd_id_ : ext == ".ai" ? ai_id_ : file_id_;

    Refusal r = OnBothRoads(Save(path, id));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.code, "validation_error");
    EXPECT_EQ(r.field, "file");
    EXPECT_TRUE(r.message.starts_with("invalid file \"" + path.string() + "\"")) << r.message;
    for (const base::json::Value& expect : c.Find("expect")->AsList()) {
      EXPECT_NE(r.message.find(expect.AsText()), std::string::npos) << r.message << "\nnames no " << expect.AsText();
    }
    EXPECT_EQ(Listing(), before);
  }
  Git("git fsck --strict");
  EXPECT_EQ(Git("git status --porcelain"), "");
}
INSTANTIATE_TEST_SUITE_P(Shards, DamagedPackagesTest, ::testing::Range(0, kDamagedShards));

// A file id keeps its kind: a document of another kind is not saved under
// it, and no file is exported to another kind's extension.
TEST_F(DamagedInputTest, FilesKeepTheirKindOnBothRoads) {
  const std::string before = Listing();
  struct Mismatch {
    std::string document;
    const std::string* id;
  };
  const Mismatch kSaves[] = {
      {"xd/CollinsDictionary--prototype.xd", &file_id_}, {"ai/juxtapo--logo.ai", &file_id_},
      {"sketch/Stacks-Icons--icons.sketch", &xd_id_},    {"ai/juxtapo--logo.ai", &xd_id_},
      {"sketch/Stacks-Icons--icons.sketch", &ai_id_},    {"xd/CollinsDictionary--prototype.xd", &ai_id_},
  };
  for (const Mismatch& s : kSaves) {
    SCOPED_TRACE(s.document + " as " + *s.id);
    const fs::path copy = tmp_.path() / fs::path(s.document).filename();
    fs::copy_file(Corpus(s.document), copy, fs::copy_options::overwrite_existing);
    Refusal r = OnBothRoads(Save(copy, *s.id));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.code, "validation_error");
    EXPECT_EQ(r.field, "file");
    EXPECT_NE(r.message.find("file " + *s.id + " keeps its type"), std::string::npos) << r.message;
    EXPECT_EQ(Listing(), before);
  }

  struct Export {
    const std::string* id;
    std::string type, ext;
  };
  const Export kExports[] = {
      {&file_id_, "sketch", ".xd"}, {&file_id_, "sketch", ".ai"},        {&xd_id_, "xd", ".sketch"},
      {&xd_id_, "xd", ".ai"},       {&ai_id_, "illustrator", ".sketch"}, {&ai_id_, "illustrator", ".xd"},
  };
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.type + " to " + e.ext);
    const fs::path target = tmp_ / ("exported" + e.ext);
    Refusal r = OnBothRoads({"files", "export", *e.id, target.string(), "--project-id", project_id_});
    const std::string kind = e.ext == ".ai" ? "illustrator" : e.ext.substr(1);
    EXPECT_EQ(r, (Refusal{2, "validation_error", "tried to write " + e.type + " file as " + kind + " file", "file"}));
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_EQ(Listing(), before);
}

// A user's mistakes on the command line get a typed class and status 2, the
// same in process and through the service, and never the internal class.
TEST_F(DamagedInputTest, MistakesOnTheCommandLineAreTypedOnBothRoads) {
  const std::string before = Listing();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string code, field, names;  // `names`: a text the message holds
  };
  const std::string absent = (tmp_ / "absent.sketch").string();
  const std::string unknown = base::NewUUID();
  const Case kCases[] = {
      {"missing input file", Save(absent, file_id_), "validation_error", "file", absent},
      {"input file of no kind", Save(tmp_ / "notes.txt", base::NewUUID()), "validation_error", "file",
       "unsupported file format"},
      {"malformed SHA", {"files", "list", "--project-id", project_id_, "--sha", "xyz"}, "validation_error", "sha", ""},
      {"number flag given a word",
       {"commits", "list", "--project-id", project_id_, "--branch-id", "master", "--limit", "abc"},
       "args",
       "",
       "--limit"},
      {"unknown flag", {"files", "list", "--project-id", project_id_, "--nope"}, "args", "", "--nope"},
      {"unknown command", {"files", "bogus"}, "args", "", "bogus"},
      {"flag without its value", {"files", "list", "--project-id"}, "args", "", "--project-id"},
      {"unknown layer",
       {"layers", "latest-commit", unknown, "--project-id", project_id_, "--file-id", file_id_, "--branch-id", "master"},
       "not_found",
       "layer",
       ""},
      {"inspect of an unknown layer",
       {"layers", "inspect", unknown, "--project-id", project_id_, "--file-id", file_id_, "--branch-id", "master"},
       "not_found",
       "layer",
       ""},
      {"export of an unknown file",
       {"files", "export", unknown, (tmp_ / "x.sketch").string(), "--project-id", project_id_},
       "not_found",
       "file",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Refusal r = OnBothRoads(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_EQ(r.field, c.field) << r.message;
    EXPECT_NE(r.message.find(c.names), std::string::npos) << r.message;
    EXPECT_EQ(Listing(), before);
  }

  // An empty store flag, given once (the fixture gives a store of its own).
  std::vector<Refusal> empty_store;
  for (const std::string road : {"", "--varneld"}) {
    testutil::CommandResult run = testutil::Run(
        "export HOME=" + Quoted(home_.string()) + " RAVEN_DSN=" + Quoted(crashes_.Dsn()) +
            " VARNELD_BIN_PATH=" + Quoted(Varneld()) + "; " + Quoted(VARNEL_CLI_PATH) + " " + road +
            " --store '' files list --project-id " + project_id_ + " 2> " + Quoted((tmp_ / "err").string()),
        tmp_.path());
    empty_store.push_back(Refused({run.exit_code, run.out, testutil::ReadFileOrDie(tmp_ / "err")}));
  }
  EXPECT_EQ(empty_store[0], (Refusal{2, "validation_error", "the store flag names no folder", "store"}));
  EXPECT_EQ(empty_store[1], empty_store[0]);
}

}  // namespace
}  // namespace cli::cmd::filestest
