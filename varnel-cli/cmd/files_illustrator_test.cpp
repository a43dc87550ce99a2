// Illustrator documents through the program as a user runs it: every .ai of
// the corpus saved and committed, exported twice and saved back, each written
// file taken apart by qpdf and compared with the original.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/uuid.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/files_roads_test.h"

namespace cli::cmd::filestest {
namespace {

class IllustratorRoundTripTest : public FilesRoadsTest {
 protected:
  // The parts of an .ai file as qpdf gives them (testdata/ai_parts.py), in
  // files of a folder: text, meta, xmp and info.
  fs::path Parts(const fs::path& ai, const std::string& folder) {
    const fs::path dir = tmp_ / folder;
    fs::create_directories(dir);
    testutil::MustRun("/usr/bin/python3 " + Quoted(Script("ai_parts.py")) + " " + Quoted(ai.string()) + " " +
                      Quoted(dir.string()));
    return dir;
  }
  static std::string Script(const std::string& name) {
    return (testutil::SourceDir() / "files/illustrator/testdata" / name).string();
  }
};

TEST_F(IllustratorRoundTripTest, ExportGivesBackTheDocumentAndSavesAsNoChange) {
  // Every .ai of the corpus. Those whose private data is compressed with
  // Zstandard are refused whole, by an error that names the compression.
  struct Document {
    std::string name, title;
    bool readable;
    std::string artboards;  // "layers list": count, Artboard 1's bounds, all of them sized
  };
  const std::vector<Document> documents = {
      {"juxtapo--logo.ai", "Web", true, "0 [] True\n"},
      {"jupyter-design--logo_final.ai", "logo_final", true, "13 [(186, 96, 420, 420)] True\n"},
      {"Cloud-CNC-branding--Logo.ai", "Logo", false, ""},
      {"testplane--logo.ai", "icon copy2", false, ""},
      {"vscode-stylelint--logo.ai", "vscode-stylelint-logo", false, ""},
  };
  for (const auto& [name, title, readable, artboards] : documents) {
    SCOPED_TRACE(name);
    const fs::path original = testutil::SharedDir() / "corpus" / "ai" / name;
    const fs::path input = tmp_ / name;
    fs::copy_file(original, input, fs::copy_options::overwrite_existing);
    // Saved as a new file of the project and committed, as the application's
    // plug-in would when it adds a document.
    const std::string file_id = base::NewUUID();
    const std::string before = Head();
    CliRun added = Cli({"files", "save", input.string(), "--project-id", project_id_, "--branch-id", "master",
                        "--file-id", file_id, "--name", title});
    if (!readable) {
      EXPECT_NE(added.status, 0) << added.out;
      EXPECT_NE(Text(added.err, "message").find("Zstandard"), std::string::npos) << added.err;
      EXPECT_EQ(Head(), before);
      EXPECT_EQ(Git("git status --porcelain"), "");
      continue;
    }
    ASSERT_EQ(added.status, 0) << added.err << added.out;
    CliRun committed =
        Cli({"files", "commit", file_id, "--project-id", project_id_, "--branch-id", "master", "--message", "Logo"});
    ASSERT_EQ(committed.status, 0) << committed.err << committed.out;
    ASSERT_EQ(Git("git status --porcelain"), "");

    const fs::path first = tmp_ / "out" / "first.ai", second = tmp_ / "out" / "second.ai";
    fs::create_directories(first.parent_path());
    for (const fs::path& out : {first, second}) {
      CliRun exported = Cli({"files", "export", file_id, out.string(), "--project-id", project_id_, "--branch-id", "master"});
      ASSERT_EQ(exported.status, 0) << exported.err;
    }
    // A function of the commit: the same bytes every time.
    EXPECT_EQ(testutil::ReadFileOrDie(first), testutil::ReadFileOrDie(second));

    const testutil::CommandResult check = testutil::Run("qpdf --check " + Quoted(first.string()) + " 2>&1");
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
    // The page size that a viewer shows.
    const auto page_size = [](const fs::path& pdf) {
      return testutil::MustRun("pdfinfo " + Quoted(pdf.string()) + " | grep '^Page size:'");
    };
    EXPECT_EQ(page_size(first), page_size(original));

    // The private text line for line (allowed differences: the script's
    // head), the metadata text and the XMP packet byte for byte, the same
    // information entries, page size and stream type.
    const fs::path a = Parts(original, "a"), b = Parts(first, "b");
    EXPECT_EQ(testutil::MustRun("/usr/bin/python3 " + Quoted(Script("ai_text_diff.py")) + " " + Quoted((a / "text").string()) +
                                " " + Quoted((b / "text").string())),
              "same\n");
    for (const char* part : {"meta", "xmp", "info"}) {
      EXPECT_EQ(testutil::ReadFileOrDie(b / part), testutil::ReadFileOrDie(a / part)) << part;
    }

    // The artboards' bounds, from their corners in the private text.
    CliRun listed = Cli({"layers", "list", "--project-id", project_id_, "--file-id", file_id, "--sha", Head()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(Py("import json, sys\n"
                 "ls = json.load(open(sys.argv[1]))['layers']\n"
                 "boards = [l for l in ls if l['type'] == 'artboard']\n"
                 "first = [(l['x'], l['y'], l['width'], l['height']) for l in boards if l['name'] == 'Artboard 1']\n"
                 "print(len(boards), first, all(l['width'] > 0 and l['height'] > 0 for l in boards))\n",
                 listed.out),
              artboards);

    // The export saved over the document is no change.
    CliRun saved = Cli({"files", "save", first.string(), "--project-id", project_id_, "--branch-id", "master",
                        "--file-id", file_id});
    ASSERT_EQ(saved.status, 0) << saved.err << saved.out;
    EXPECT_EQ(saved.out.find("warning"), std::string::npos) << saved.out;
    EXPECT_EQ(Git("git status --porcelain"), "");
  }
}

TEST_F(IllustratorRoundTripTest, WithoutItsPdfReaderTheProgramRefusesTheDocumentAndKeepsTheProject) {
  // The program alone in a folder, without the module that reads PDF beside
  // it (a hard link: a copy of the program would be large).
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  std::error_code linked;
  fs::create_hard_link(VARNEL_CLI_PATH, bin / "varnel-cli", linked);
  if (linked) GTEST_SKIP() << "no hard link of the program beside the build tree: " << linked.message();
  program_ = bin / "varnel-cli";

  const fs::path input = tmp_ / "logo.ai";
  fs::copy_file(testutil::SharedDir() / "corpus" / "ai" / "juxtapo--logo.ai", input);
  const std::string before = Head();
  CliRun added = Cli({"files", "save", input.string(), "--project-id", project_id_, "--branch-id", "master",
                      "--file-id", base::NewUUID(), "--name", "Web"});
  EXPECT_NE(added.status, 0) << added.out;
  EXPECT_NE(added.err.find("loading the PDF reader: "), std::string::npos) << added.err;
  EXPECT_NE(added.err.find("varnel-illustrator-pdf.so"), std::string::npos) << added.err;
  EXPECT_EQ(Head(), before);
  EXPECT_EQ(Git("git status --porcelain"), "");

  // Commands that read no Illustrator document do not need it.
  CliRun listed = Cli({"files", "list", "--project-id", project_id_});
  EXPECT_EQ(listed.status, 0) << listed.err;
}

}  // namespace
}  // namespace cli::cmd::filestest
