// The files group run as the real program against a store holding one
// project with a corpus Sketch document on master.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json/decode.h"
#include "base/text.h"
#include "base/uuid.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "files/sketch/metadata.h"
#include "files/varnel/varnelv2/metadata.h"
#include "testutil/capture_server.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"
#include "varneld/clients/stand_in_test.h"
#include "zub/project.h"
#include "zub/store.h"

namespace cli::cmd {
namespace {

namespace fs = std::filesystem;
using filestest::CliRun;
using filestest::FilesCommandsTest;
using filestest::Object;
using filestest::Quoted;

// The list is asked for in four states of the cache: no entry yet, an entry with the repository
// away, an entry cut short, and an entry removed and asked for without --sha. Each run must print
// what the first one printed or leave that text in the entry. The stray "extra" argument on the
// first call shows that surplus arguments do not fail the command.
TEST_F(FilesCommandsTest, ListIsCachedByCommitSHAAndRecomputedFromABadEntry) {
  CliRun first = Cli({"files", "list", "--project-id", project_id_, "--sha", head_, "extra"});
  ASSERT_EQ(first.status, 0) << first.err;
  // One line: files, libraries null, pages of the document.
  ASSERT_EQ(testutil::Lines(first.out).size(), 1u) << first.out;
  // The output ends in its own newline, so the closing EOF starts a line by itself, and the quoted
  // 'EOF' keeps the shell from expanding anything inside the JSON. Printing list(d) checks the
  // order of the members as well as their names, and the last item checks that every page carries
  // the id of the one file.
  std::string checked = testutil::MustRun(
      "python3 -c 'import json,sys\nd=json.loads(sys.stdin.read())\nprint(list(d), len(d[\"files\"]), "
      "d[\"libraries\"], d[\"files\"][0][\"id\"], d[\"files\"][0][\"sha\"], d[\"files\"][0][\"lastChangedAtSha\"], "
      "all(p[\"fileId\"]==d[\"files\"][0][\"id\"] for p in d[\"pages\"]))' <<'EOF'\n" +
      first.out + "EOF\n");
  EXPECT_EQ(checked, "['files', 'libraries', 'pages'] 1 None " + file_id_ + " " + head_ + " " + head_ + " True\n");
  // The entry holds the printed text without its final newline, so one is added before the two are
  // compared.
  EXPECT_EQ(testutil::ReadFileOrDie(CacheEntry(head_)) + "\n", first.out);

  // From the entry alone: the repository is not there.
  fs::rename(repo_, repo_ + ".away");
  // With the repository renamed, a list that had to be computed could not read the commit, so
  // success here means that the entry was enough. The directory must get its name back before the
  // next step, which does need to compute.
  CliRun cached = Cli({"files", "list", "--project-id", project_id_, "--sha", head_});
  EXPECT_EQ(cached.status, 0) << cached.err;
  EXPECT_EQ(cached.out, first.out);
  fs::rename(repo_ + ".away", repo_);

  // This is JSON broken off inside the files array. The command must neither fail nor print it,
  // but compute the list again and put a whole entry in its place, which the comparison below
  // reads from the disk.
  testutil::WriteFileOrDie(CacheEntry(head_), "{\"files\": [");
  CliRun again = Cli({"files", "list", "--project-id", project_id_, "--sha", head_});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(testutil::ReadFileOrDie(CacheEntry(head_)) + "\n", first.out);

  // A marker is resolved and the entry named by the head's SHA.
  fs::remove(CacheEntry(head_));
  // The entry was removed just before, so the one found afterwards can only come from this run.
  // Without --sha the list is of the latest commit, yet nothing may be stored as "latest", because
  // that word would mean another commit after the next one is made.
  CliRun latest = Cli({"files", "list", "--project-id", project_id_});
  EXPECT_EQ(latest.status, 0) << latest.err;
  EXPECT_EQ(latest.out, first.out);
  EXPECT_TRUE(fs::exists(CacheEntry(head_)));
  EXPECT_FALSE(fs::exists(CacheEntry("latest")));
}

TEST_F(FilesCommandsTest, ListAnswersAlikeFromEveryFormOfItsEntry) {
  // Computed, compact and indented: the answers every form of the entry must give.
  CliRun pretty = Cli({"files", "list", "--project-id", project_id_, "--sha", head_, "--pretty"});
  ASSERT_EQ(pretty.status, 0) << pretty.err;
  // This entry was written by the --pretty run. It is kept, then deleted so that the plain run has
  // to write its own, and the two must be equal byte for byte: the layout asked for on the command
  // line does not reach the entry.
  const std::string stored = testutil::ReadFileOrDie(CacheEntry(head_));
  fs::remove(CacheEntry(head_));
  CliRun compact = Cli({"files", "list", "--project-id", project_id_, "--sha", head_});
  ASSERT_EQ(compact.status, 0) << compact.err;
  ASSERT_EQ(testutil::ReadFileOrDie(CacheEntry(head_)), stored);
  ASSERT_EQ(compact.out, stored + "\n");

  // Forms that the program does not write decode to the same result, which
  // is printed as the encoder writes it.
  auto rewritten = [&](const std::string& python) {
    // The snippet runs after the entry has been loaded into d. The whole program stands between
    // single quotes in the shell, so a snippet may use double quotes only.
    return testutil::MustRun("python3 -c 'import json,sys\nd=json.load(sys.stdin)\n" + python + "' < " +
                             Quoted(CacheEntry(head_).string()));
  };
  // The file id's first character as \u00XX.
  const std::string id_start = "{\"files\":[{\"id\":\"";
  // The next lines take the character right after this prefix for the first one of the file id,
  // which holds only while the entry begins exactly like this.
  ASSERT_EQ(stored.rfind(id_start, 0), 0u) << stored;
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(stored[id_start.size()]));
  const std::string escaped_id = std::string(stored).replace(id_start.size(), 1, escape);
  struct Case {
    std::string name;
    std::string entry;
  };
  // For the unknown member, substr(1) drops the stored opening brace and the new text brings its
  // own, so {"files":... becomes {"more":1,"files":... and stays valid JSON.
  const Case kCases[] = {
      {"as written", stored},
      {"white space", rewritten("sys.stdout.write(json.dumps(d))")},
      {"members in another order",
       rewritten("sys.stdout.write(json.dumps({k: d[k] for k in (\"pages\", \"libraries\", \"files\")}, "
                 "separators=(\",\",\":\")))")},
      {"an unknown member", "{\"more\":1," + stored.substr(1)},
      {"an escape the encoder does not write", escaped_id},
  };
  // From the entry alone: the repository is not there.
  fs::rename(repo_, repo_ + ".away");
  // Each round overwrites the entry and reads it twice, once compact and once with --pretty. As
  // the repository is away, a form that did not decode could not be made good by computing the
  // list, and the command would fail.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFileOrDie(CacheEntry(head_), c.entry);
    CliRun cached = Cli({"files", "list", "--project-id", project_id_, "--sha", head_});
    EXPECT_EQ(cached.status, 0) << cached.err;
    EXPECT_EQ(cached.out, compact.out);
    CliRun indented = Cli({"files", "list", "--project-id", project_id_, "--sha", head_, "--pretty"});
    EXPECT_EQ(indented.status, 0) << indented.err;
    EXPECT_EQ(indented.out, pretty.out);
    // Reading must not rewrite an entry into the encoder's own form. Only one that does not decode
    // is replaced, as the test above shows.
    EXPECT_EQ(testutil::ReadFileOrDie(CacheEntry(head_)), c.entry) << "an entry that decodes stays";
  }
  fs::rename(repo_ + ".away", repo_);
}

// The two commands differ in how they treat the branch id: meta takes "main" for master, while
// metadata looks for a branch of just that name. The middle part checks what metadata says of a
// commit and of the working copy.
TEST_F(FilesCommandsTest, MetaReadsMainAsMasterAndMetadataReportsReadOnly) {
  CliRun meta = Cli({"files", "meta", file_id_, "--project-id", project_id_, "--branch-id", "main"});
  ASSERT_EQ(meta.status, 0) << meta.err;
  base::json::Map file = Object(meta.out).Find("file")->AsMap();
  EXPECT_EQ(file.Find("id")->AsText(), file_id_);
  EXPECT_EQ(file.Find("name")->AsText(), "Icons");
  EXPECT_EQ(file.Find("sha")->AsText(), head_);

  // The extra flags go after the common arguments, and the other two members are what the printed
  // record must then say.
  struct Case {
    std::vector<std::string> extra;
    bool read_only;
    std::string branch_name;
  };
  // Without --sha the record describes a commit and is read only, and with WorkingCopySHA it
  // describes the files being worked on and is not. --master-to-main changes the name shown and
  // leaves the rest, so the third case prints "True Main".
  const Case kCases[] = {
      {{}, true, "Master"},
      {{"--sha", "WorkingCopySHA"}, false, "Master"},
      {{"--master-to-main"}, true, "Main"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"files", "metadata", file_id_, "--project-id", project_id_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    CliRun r = Cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Object(r.out).Find("success")->AsBool()) << r.out;
    // Python prints JSON's true and false as True and False, which is why the expected text is
    // spelled that way. The first case, for instance, must give "True Master".
    std::string printed = testutil::MustRun(
        "python3 -c 'import json,sys\nd=json.loads(sys.stdin.read())[\"data\"]\n"
        "print(d[\"readOnly\"], d[\"branchName\"])' <<'EOF'\n" +
        r.out + "EOF\n");
    EXPECT_EQ(printed, std::string(c.read_only ? "True " : "False ") + c.branch_name + "\n") << r.out;
  }

  // metadata takes "main" as it is: no such branch.
  CliRun main = Cli({"files", "metadata", file_id_, "--project-id", project_id_, "--branch-id", "main"});
  EXPECT_NE(main.status, 0);
  EXPECT_EQ(main.out, "");

  // A missing argument ends with status 2, whereas a missing branch id, checked by the command
  // itself in the next test, ends with 1.
  CliRun none = Cli({"files", "meta", "--project-id", project_id_});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("accepts 1 arg(s), received 0"), std::string::npos) << none.err;
}

// The path names a document that this test never creates. The error must still be about the
// branch, so that check has to come before the file is looked at. Comparing git status before and
// after shows that the working tree was left alone.
TEST_F(FilesCommandsTest, SaveAndDiscardWithoutBranchTouchNothing) {
  const std::string before = Git("git status --porcelain");
  for (const char* command : {"save", "discard-changes"}) {
    SCOPED_TRACE(command);
    CliRun r = Cli({"files", command, (tmp_ / "Icons.sketch").string(), "--project-id", project_id_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\"branch id is required\""), std::string::npos) << r.err;
  }
  EXPECT_EQ(Git("git status --porcelain"), before);
}

// The record printed for the head commit is read only, as the metadata test above shows. Here it
// is attached to a copy of the document, and save must then notice the flag, print a warning and
// leave the repository as it was.
TEST_F(FilesCommandsTest, SaveOfAReadOnlyCopyOnlyWarns) {
  // A copy of the document whose attributes carry the metadata of the commit.
  CliRun metadata = Cli({"files", "metadata", file_id_, "--project-id", project_id_});
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  const base::json::Map record = Object(metadata.out).Find("data")->AsMap();
  const fs::path copy = tmp_ / "Icons.sketch";
  fs::copy_file(testutil::SharedDir() / "corpus" / "sketch" / "OpenInTerminal--icons.sketch", copy);
  auto wrapped = ::files::varnelv2::Wrap(::files::varnelv2::NewMetadataFromMap(record));
  // WriteMetadata returns an error that is false when there is none, so ASSERT_FALSE is the check
  // for success.
  ASSERT_FALSE(::files::sketch::WriteMetadata(base::Context::Background(), copy, *wrapped, tmp_.path()));
  // The attributes are read back with a separate tool, so the test does not rest on the program's
  // own reader. The first letter is left off the search so that either case of it matches.
  EXPECT_NE(testutil::MustRun("getfattr -d --absolute-names " + Quoted(copy.string()) + " 2>&1").find("eadOnly"),
            std::string::npos);

  const std::string before = Git("git status --porcelain");
  CliRun save = Cli(
      {"files", "save", copy.string(), "--project-id", project_id_, "--branch-id", "master", "--file-id", file_id_});
  // A read-only copy is not a failure: the status is 0 and the warning goes to standard output as
  // the result.
  EXPECT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(save.out, "{\"warning\":\"file not saved. " + copy.string() + " is read only\"}\n");
  EXPECT_EQ(Git("git status --porcelain"), before);
}

// The web API: the file's info, an export that is complete at once, and the
// exported document.
constexpr std::string_view kWebAPI = R"PY(
def handle(req):
    host = "http://" + req.headers.get("Host")
    export = dict(id="e1", projectId=INFO["projectId"], sha=INFO["sha"], fileId="f", status="complete",
                  downloadUrl=host + "/download/doc")
    answers = {"info": INFO, "export": export}
    kind = req.path.rsplit("/", 1)[-1]
    if req.path == "/download/doc":
        return (200, [("Content-Type", "application/octet-stream")], open(SOURCE, "rb").read())
    if kind in answers:
        return (200, [("Content-Type", "application/json")], json.dumps(answers[kind]).encode())
    return (404, [], b"unexpected")
)PY";

// The project id is new, so the store knows neither the project nor the commit. The first run must
// fail without a single request to the API. The second adds --api-export and has to ask for the
// info and the export, fetch the document from the address in the export's answer, and open it.
// The handler builds that address from the request's Host header, so the download comes back to
// the same server.
TEST_F(FilesCommandsTest, OpenOfACommitMissingLocallyDownloadsOnlyWithAPIExport) {
  const std::string remote = base::NewUUID(), file = base::NewUUID();
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  const std::string info = R"({"projectId":")" + remote + R"(","sha":")" + sha +
                           R"(","fileTreeSha":"89abcdef0123456789abcdef0123456789abcdef","fileVersion":2,)"
                           R"("info":{"type":"sketch","name":"Kit","version":2}})";
  // The handler's source is put together from three parts: INFO and SOURCE are set first, because
  // the functions in kWebAPI read them as globals. Quoting makes the JSON text and the path into
  // string literals that Python can read.
  testutil::HttpServer api(testutil::HttpServer::Options{
      .handler = "import json\nINFO = json.loads(" + base::Quote(info) + ")\nSOURCE = " +
                 base::Quote((testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch").string()) + "\n" +
                 std::string(kWebAPI)});
  // Sketch as an installed bundle that opens "sketch" links; it records
  // what it was opened with. A program named open on PATH is never run.
  fs::create_directories(tmp_ / "bin");
  // The decoy appends its arguments to a file named "ran" beside itself, and the last line of the
  // test checks that no such file exists.
  testutil::WriteFileOrDie(tmp_ / "bin" / "open", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(tmp_ / "bin" / "open", fs::perms::owner_all);
  const fs::path sketch_app = tmp_ / "apps/Sketch.app";
  testutil::WriteFileOrDie(sketch_app / "Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                           "<key>CFBundleIdentifier</key><string>com.bohemiancoding.sketch3</string>\n"
                           "<key>CFBundleShortVersionString</key><string>99.0</string>\n"
                           "<key>CFBundleExecutable</key><string>Sketch</string>\n"
                           "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key>"
                           "<array><string>sketch</string></array></dict></array>\n</dict>\n</plist>\n");
  // The arguments are written under a temporary name and then moved, so "opened" exists only once
  // it is complete. The test waits for that name to appear and reads it at once, and without the
  // move it could read half of it.
  testutil::WriteFileOrDie(sketch_app / "Contents/MacOS/Sketch",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened.tmp\" && "
                           "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(sketch_app / "Contents/MacOS/Sketch", fs::perms::owner_all);
  // The test's bin directory comes before the inherited PATH, so a search for "open" would find
  // the decoy first. $PATH stands outside the quotes because the shell has to expand it.
  const std::string env =
      "PATH=" + Quoted((tmp_ / "bin").string()) + ":$PATH VARNEL_APPLICATIONS_PATH=" + Quoted((tmp_ / "apps").string());

  // Without --api-export the command must give up before any download step is printed and before
  // the server has seen a request.
  CliRun plain = Cli(
      {"-a", api.URL(), "--skip-network-read-ops", "files", "open", file, "--project-id", remote, "--sha", sha}, env);
  EXPECT_NE(plain.status, 0);
  EXPECT_EQ(plain.out.find("DOWNLOAD_FILE_PROGRESS"), std::string::npos) << plain.out;
  EXPECT_TRUE(api.Requests().empty());

  CliRun opened =
      Cli({"-a", api.URL(), "files", "open", file, "--project-id", remote, "--sha", sha, "--api-export"}, env);
  ASSERT_EQ(opened.status, 0) << opened.err;
  // Each line of output is a JSON object: progress lines first, the result last. The chained
  // comparison asks for two things at once, that the last progress line has completed equal to
  // total and that the total is above zero, so an empty download would not pass.
  std::string steps = testutil::MustRun(
      "python3 -c 'import json,sys\nls=[json.loads(l) for l in sys.stdin.read().splitlines()]\n"
      "p=[l for l in ls if l.get(\"type\")==\"DOWNLOAD_FILE_PROGRESS\"]\n"
      "print([l[\"stepName\"] for l in p][:3], p[-1][\"completed\"]==p[-1][\"total\"]>0, ls[-1])' <<'EOF'\n" +
      opened.out + "EOF\n");
  EXPECT_EQ(steps, "['requesting', 'ready', 'downloading'] True {'success': True}\n") << opened.out;
  // Sketch runs apart from the command, which does not wait for it.
  const fs::path opened_with = sketch_app / "Contents/MacOS/opened";
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(opened_with); }));
  const std::string got = testutil::ReadFileOrDie(opened_with);
  EXPECT_TRUE(got.starts_with("sketch://")) << got;
  // "Kit" is the name given by the API's info and not part of the source document's file name, so
  // finding it shows that the info was used.
  EXPECT_NE(got.find("Kit"), std::string::npos) << got;
  EXPECT_FALSE(fs::exists(tmp_ / "bin" / "ran"));
}

// Each command runs twice, first directly and then with --varneld while the path of the service
// program leads nowhere. Status, output and errors must be equal. This works only because the
// commands leave the store unchanged, so the second run starts from the state that the first one
// found.
TEST_F(FilesCommandsTest, WithoutAServiceProgramEachCommandRunsInProcess) {
  // A library of another project, recorded already.
  const std::string other = base::NewUUID(), library = base::NewUUID();
  const std::string other_repo = NewProject(other);
  WriteFile(other_repo, library, "Kit");
  GitIn(other_repo, "git add -A && git commit -qm kit");
  const std::string ref = "p:" + other + ",f:" + library;
  // The library is recorded before the comparison starts. The add-libraries in the list below then
  // finds it present and makes no commit, which would otherwise move HEAD between the two runs.
  ASSERT_EQ(Cli({"files", "add-libraries", ref, "--project-id", project_id_, "--branch-id", "master"}).status, 0);

  // Commands that leave the store as it was, with a result or a failure.
  const std::vector<std::vector<std::string>> kCommands = {
      {"meta", file_id_},
      {"open", "not-a-file", "--project-name", "P", "--branch-name", "B"},
      {"close"},
      {"save", (tmp_ / "Icons.sketch").string()},
      {"discard-changes", file_id_},
      {"add-libraries", ref, "--branch-id", "master"},
      {"remove-libraries", base::NewUUID(), "--branch-id", "master"},
      {"commit", file_id_, "--branch-id", "no-such-branch"},
  };
  // The status covers the working tree and the revision covers commits, so together they show both
  // kinds of change at the end.
  const std::string before = Git("git status --porcelain") + Git("git rev-parse HEAD");
  const std::string no_service = "VARNELD_BIN_PATH=" + Quoted((tmp_ / "no-such-varneld").string());
  int fallen_back = 0;
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = {"files"};
    args.insert(args.end(), command.begin(), command.end());
    args.insert(args.end(), {"--project-id", project_id_});
    CliRun direct = Cli(args);
    // --varneld is an option of the whole program and so is put before "files", while --project-id
    // belongs to the single command and was added at the end.
    args.insert(args.begin(), "--varneld");
    CliRun through = Cli(args, no_service);
    EXPECT_EQ(through.status, direct.status) << through.err;
    EXPECT_EQ(through.out, direct.out);
    EXPECT_EQ(through.err, direct.err);
    // The fall-back is logged to the program's log file under the home.
    testutil::CommandResult logged = testutil::Run(
        "grep -rh 'could not create an varneld client, falling back on CLI: ' " + Quoted(home_.string()) + " | wc -l");
    // The count covers all log files so far and must grow by exactly one in each round: after the
    // third command it is 3. A direct run that logged the line, or a second attempt at the client,
    // would put it out of step.
    EXPECT_EQ(std::stoi(logged.out), ++fallen_back);
  }
  EXPECT_EQ(Git("git status --porcelain") + Git("git rev-parse HEAD"), before);
}

TEST_F(FilesCommandsTest, CommitRecordsChangedFilesOnTheBranchOrANewOne) {
  const std::string before = Git("git status --porcelain");
  // No ids at all and ids that are only blank count the same. Neither may be taken to mean every
  // file, so the command asks for --all and commits nothing.
  for (const std::vector<std::string>& blank : {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
    std::vector<std::string> args = {"files", "commit", "--project-id", project_id_, "--branch-id", "master"};
    args.insert(args.end(), blank.begin(), blank.end());
    CliRun r = Cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no file ids passed and --all not specified"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Git("git status --porcelain"), before);
  EXPECT_EQ(Git("git rev-parse HEAD"), head_ + "\n");

  // The members are the arguments that choose the files or the branch, a name that is new in each
  // round, and the branch expected in the result.
  struct Case {
    std::vector<std::string> how;
    std::string name;
    std::string branch;  // where it lands: the checked-out branch when empty
  };
  // One id, "*" and --all must each pick up the changed file. With --all the argument "ignored" is
  // no file id and still does no harm. The new branch comes last, after the cases that compare
  // HEAD with their own commit.
  const Case kCases[] = {
      {{file_id_}, "Renamed 1", ""},
      {{"*"}, "Renamed 2", ""},
      {{"--all", "ignored"}, "Renamed 3", ""},
      {{file_id_, "--new-branch", "feature"}, "Renamed 4", "feature"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The file gets another name in each round, since without a change there would be nothing to
    // commit.
    WriteFile(repo_, file_id_, c.name);
    std::vector<std::string> args = {"files",       "commit", "--project-id", project_id_,
                                     "--branch-id", "master", "--message",    "m " + c.name};
    args.insert(args.end(), c.how.begin(), c.how.end());
    CliRun r = Cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string printed = testutil::MustRun(
        "python3 -c 'import json,sys\nd=json.loads(sys.stdin.read())[\"data\"]\n"
        "print(d[\"commit\"][\"sha\"], d[\"branch\"][\"name\"] if d[\"branch\"] else None)' <<'EOF'\n" +
        r.out + "EOF\n");
    // The printed line starts with the commit's SHA-1, which is 40 hex digits, followed by a space
    // and the branch name or None.
    std::string sha = printed.substr(0, 40);
    EXPECT_NE(Git("git cat-file -p " + sha).find("m " + c.name), std::string::npos);
    EXPECT_NE(Git("git ls-tree --name-only " + sha).find("commit.json"), std::string::npos);
    if (!c.branch.empty()) {
      // Any ref that points at the commit will do, as the name of the ref is not assumed. The
      // branch's own name is looked for in the printed result instead.
      EXPECT_NE(Git("git for-each-ref --format='%(refname) %(objectname)'").find(sha), std::string::npos);
      EXPECT_NE(printed.find(c.branch), std::string::npos) << printed;
    } else {
      EXPECT_EQ(Git("git rev-parse HEAD"), sha + "\n");
    }
  }
  Git("git fsck --strict");
}

// A library is added, added again, and removed, with a removal of an unknown id in between. Only
// the first add and the last removal may move HEAD.
TEST_F(FilesCommandsTest, LibrariesOfAnotherProjectAreRecordedOnce) {
  const std::string other = base::NewUUID();
  const std::string other_repo = NewProject(other);
  const std::string library = base::NewUUID();
  WriteFile(other_repo, library, "Kit");
  GitIn(other_repo, "git add -A && git commit -qm kit");

  // Commas separate the parts of a reference, so a comma inside a value is written %2C, and the
  // project name A%2CB must come out as "A,B". The branch given as "ignored" must not reach the
  // record, which names master.
  const std::string ref = "p:" + other + ",f:" + library + ",b:ignored,project_name:A%2CB";
  CliRun added = Cli({"files", "add-libraries", ref, "--project-id", project_id_, "--branch-id", "master"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("\"sha\""), std::string::npos) << added.out;
  // The record is read from project.json as committed at HEAD and not from the working tree, so it
  // proves that the commit holds the library. Records are keyed by the library's file id.
  std::string record = testutil::MustRun(
      "git -C " + Quoted(repo_) +
      " show HEAD:project.json | python3 -c 'import json,sys\n"
      "r=json.load(sys.stdin)[\"libraries\"][\"" +
      library +
      "\"]\n"
      "print(r[\"fileId\"], r[\"name\"], r[\"type\"], r[\"projectId\"], r[\"projectName\"], r[\"branchId\"], "
      "r[\"branchName\"])'");
  EXPECT_EQ(record, library + " Kit sketch " + other + " A,B master Master\n");
  const std::string head = Git("git rev-parse HEAD");

  // Already there, and absent for removal: success without data or commit.
  CliRun again = Cli({"files", "add-libraries", ref, "--project-id", project_id_, "--branch-id", "master"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "{\"success\":true}\n");
  CliRun absent =
      Cli({"files", "remove-libraries", base::NewUUID(), "--project-id", project_id_, "--branch-id", "master"});
  EXPECT_EQ(absent.status, 0) << absent.err;
  EXPECT_EQ(absent.out, "{\"success\":true}\n");
  // One comparison covers both calls above, as neither may have made a commit.
  EXPECT_EQ(Git("git rev-parse HEAD"), head);

  CliRun removed = Cli({"files", "remove-libraries", library, "--project-id", project_id_, "--branch-id", "master"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(Git("git rev-parse HEAD"), head);
  Git("git fsck --strict");
}

// The answers are taken from the original store first, because store_dir_ is changed further down
// and every later call of Cli uses the new one. The clone must then give the same text for the
// list and for the file.
TEST_F(FilesCommandsTest, AProjectClonedFromHTTPBackendServesItsFiles) {
  CliRun here = Cli({"files", "list", "--project-id", project_id_, "--sha", head_});
  ASSERT_EQ(here.status, 0) << here.err;
  CliRun meta_here = Cli({"files", "meta", file_id_, "--project-id", project_id_});
  ASSERT_EQ(meta_here.status, 0) << meta_here.err;

  // The project served by git http-backend behind a token, cloned into a
  // store of its own.
  const fs::path served = tmp_ / "served";
  fs::create_directories(served);
  // The bare clone is made inside the served directory and named by the project id, which is the
  // name that the clone command asks the server for.
  testutil::MustRun("git clone -q --bare " + Quoted(repo_) + " " + Quoted(project_id_), served);
  testutil::HttpServer http({.git_root = served, .token = "s3cret"});
  store_dir_ = tmp_ / "clone-store";
  const std::vector<std::string> remote = {"--remote-url", http.URL(), "--user-token", "s3cret", "--store-impl",
                                           "tolven"};
  // The remote's address, the token and the store's kind are options of the whole program, so they
  // are put before the command's name.
  auto with_remote = [&](std::vector<std::string> args) {
    args.insert(args.begin(), remote.begin(), remote.end());
    return Cli(args);
  };
  CliRun cloned = with_remote({"projects", "clone", project_id_, "--type", "full"});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  const std::string clone = (store_dir_ / "repos" / project_id_).string();
  EXPECT_EQ(GitIn(clone, "git rev-parse HEAD"), head_ + "\n");
  GitIn(clone, "git fsck --strict");

  // The same list and the same file, read from the clone.
  CliRun there = with_remote({"files", "list", "--project-id", project_id_, "--sha", head_});
  EXPECT_EQ(there.status, 0) << there.err;
  EXPECT_EQ(there.out, here.out);
  CliRun meta_there = with_remote({"files", "meta", file_id_, "--project-id", project_id_});
  EXPECT_EQ(meta_there.status, 0) << meta_there.err;
  EXPECT_EQ(meta_there.out, meta_here.out);
  // Reading the list and the file must leave no change in the clone's working tree.
  EXPECT_EQ(GitIn(clone, "git status --porcelain"), "");
}

// The request's fields as python3 reads the recorded JSON.
std::string RequestFields(const std::string& recorded, const std::string& expr) {
  // The JSON goes through a file so that its quotes never meet the shell. Python runs in that
  // directory and opens the file by its bare name. The expression stands inside single quotes, so
  // it may use double quotes only.
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "r.json", recorded);
  return testutil::MustRun("python3 -c 'import json\nr=json.load(open(\"r.json\"))\nprint(" + expr + ")'", dir.path());
}

// The start command stands in for the varneld program: it prints the port of the replay server,
// and the client then talks to that server. The test checks what the requests carry, how answers
// and errors are printed, and what happens once the server is gone.
TEST_F(FilesCommandsTest, ThroughTheServiceTheStandInGetsTheFieldsAndConfig) {
  varneld::clients::testing::ReplayServer server;
  ASSERT_GT(server.port(), 0);
  varneld::clients::testing::StartCommand start(tmp_ / "bin" / "varneld");
  start.PrintsPort(server.port());
  const std::string env = "VARNELD_BIN_PATH=" + Quoted(start.path().string());

  // The script is keyed by method. For each call the server sends the listed elements and then
  // ends the stream as "end" says.
  server.Script(R"({"/varneld.FilesService/Meta": {"elements": [{"final_response": {"file": {"id": "f1",
      "name": "Kit", "type": "sketch", "version": 3, "project_id": "p1", "sha": "s1"}}}], "end": "ok"},
      "/varneld.FilesService/Commit": {"elements": [{"final_response": {"commit": {"sha": "c1"},
      "branch": {"id": "b1", "name": "B"}}}], "end": "ok"}})");
  CliRun meta = Cli({"--varneld", "files", "meta", "f1", "--project-id", project_id_, "--branch-id", "main"}, env);
  ASSERT_EQ(meta.status, 0) << meta.err;
  // The config is left out here and checked on its own below, and sorting makes the order of the
  // members irrelevant. The branch id "main" must arrive as "master", and a sha that was not given
  // as "latest".
  EXPECT_EQ(RequestFields(server.Request(1),
                          "r[\"method\"], sorted(i for i in r[\"request\"].items() if i[0] != \"config\")"),
            "/varneld.FilesService/Meta [('branch_id', 'master'), ('file_id', 'f1'), ('project_id', '" + project_id_ +
                "'), ('sha', 'latest')]\n");
  EXPECT_EQ(RequestFields(server.Request(1), "r[\"request\"][\"config\"][\"store_path\"]"), store_dir_.string() + "\n");
  EXPECT_NE(meta.out.find(R"("file":{"id":"f1","name":"Kit","type":"sketch")"), std::string::npos) << meta.out;

  CliRun commit = Cli({"--varneld", "files", "commit", "*", "--project-id", project_id_, "--branch-id", "b1",
                       "--message", "m", "--new-branch", "B"},
                      env);
  ASSERT_EQ(commit.status, 0) << commit.err;
  // Requests are counted from 1 over the whole test, so the commit is the second. The "*" must
  // arrive as it was typed: it is the service that turns it into files.
  EXPECT_EQ(RequestFields(server.Request(2), "r[\"request\"][\"file_ids\"], r[\"request\"][\"new_branch_name\"]"),
            "['*'] B\n");
  EXPECT_NE(commit.out.find(R"("sha":"c1")"), std::string::npos) << commit.out;

  // The "*" key answers whatever method is called. The code, turned to lower case, and the field
  // of the violation must both reach standard error, with nothing on standard output.
  server.Script(R"({"*": {"end": "fail", "code": "NOT_FOUND", "message": "branch not found",
      "details": [{"bad_request": {"field_violations": [{"field": "branch"}]}}]}})");
  CliRun missing = Cli({"--varneld", "files", "meta", "f1", "--project-id", project_id_}, env);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find(R"("code":"not_found")"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find(R"("field":"branch")"), std::string::npos) << missing.err;

  // Once the client exists, a failed call never runs the in-process form.
  server.Stop();
  CliRun gone;
  // The server may still answer for a moment after Stop, so the command is repeated up to 40 times
  // until its error says Unavailable. The checks below look at the last run.
  for (int i = 0; i < 40; ++i) {  // until the stand-in has gone
    gone = Cli({"--varneld", "files", "close", "--project-id", project_id_}, env);
    if (gone.err.find("Unavailable") != std::string::npos) break;
  }
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_NE(gone.err.find("rpc error: code = Unavailable"), std::string::npos) << gone.err;

  // The failure is reported once to the crash-report service.
  testutil::CaptureServer crashes;
  // RAVEN_DSN sends the crash report to the capture server, so its arrival and its content can be
  // checked.
  CliRun reported =
      Cli({"--varneld", "files", "close", "--project-id", project_id_}, env + " RAVEN_DSN=" + Quoted(crashes.Dsn()));
  EXPECT_EQ(reported.status, 1);
  EXPECT_NE(reported.err.find("rpc error: code = Unavailable"), std::string::npos) << reported.err;
  auto [request, event] = crashes.Event(1);
  const base::json::Value* full = base::json::Value(event).FindPath({"extra", "full-error"});
  ASSERT_NE(full, nullptr) << request;
  EXPECT_FALSE(full->AsText().empty());
  // The error text in the report must be part of what the user saw, so the two cannot drift apart.
  EXPECT_NE(reported.err.find(full->AsText()), std::string::npos) << full->AsText();
  EXPECT_EQ(crashes.Count(), 1);
}

}  // namespace
}  // namespace cli::cmd
