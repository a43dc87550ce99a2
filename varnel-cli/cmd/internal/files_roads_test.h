// Scenarios of the files commands that bring files in, write them out and
// change them in one commit, run on whichever road the fixture sets: in
// process here, through the service in the service's tests.
#pragma once

#include "desktop-api/files/internal/upgrade_peer_test.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"

namespace cli::cmd::filestest {

// Each scenario runs commands through Cli and then checks what they left behind: output lines,
// commit metadata, stored trees and the state of the working tree. SetUp lays out an application
// bundle, and a scenario that needs the application creates a RunningSketch and waits for its peer
// to be ready before the first command. Responses, commits and zip files are mostly checked by
// short Python scripts, which print one line to compare. The scenarios hold no steps of their own
// for either road, since the flags and environment that Cli adds decide it.
class FilesRoadsTest : public FilesCommandsTest {
 protected:
  // Sketch as an installed bundle whose program only waits.
  void SetUp() override {
    FilesCommandsTest::SetUp();
    // The version 101.3 appears again in RunningSketch and in the commit subject that
    // UpgradeScenario expects, so the three change together.
    testutil::WriteFileOrDie(apps_ / "Sketch.app/Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "<key>CFBundleIdentifier</key><string>com.bohemiancoding.sketch3</string>\n"
                             "<key>CFBundleExecutable</key><string>Sketch</string>\n"
                             "<key>CFBundleShortVersionString</key><string>101.3</string>\n</dict>\n</plist>\n");
    // The loop never ends by itself, so the program stays up as a running application would.
    testutil::WriteFileOrDie(SketchProgram(), "#!/bin/sh\nwhile :; do sleep 1; done\n");
    // Without the execute permission the script could not be started by its path.
    fs::permissions(SketchProgram(), fs::perms::owner_all);
    // Assigned, not appended, so a derived fixture adds its own variables after calling this
    // SetUp. The path is quoted because Cli puts this text into the command as it stands.
    road_env_ = "VARNEL_APPLICATIONS_PATH=" + Quoted(apps_.string());
  }
  // On the service road no command fell back to working in process.
  void ExpectNoFallBack() {
    // grep exits with 0 when it finds the line, so 0 is the failing status here, and `logged.out`
    // then shows what was found.
    testutil::CommandResult logged = testutil::Run("grep -rh 'falling back on CLI' " + Quoted(home_.string()));
    EXPECT_NE(logged.exit_code, 0) << logged.out;
  }
  fs::path SketchProgram() const { return apps_ / "Sketch.app/Contents/MacOS/Sketch"; }

  // Sketch running with its plug-in's stand-in, which reports `progress`
  // times per upgraded file.
  struct RunningSketch {
    RunningSketch(FilesRoadsTest& t, int progress)
        : peer(t.Socket(), t.tmp_ / "sketch.jsonl", progress, 0, "101.3"), app(Quoted(t.SketchProgram().string())) {}
    // Members are built in the order they are declared and destroyed in reverse, so the peer is
    // constructed before the program starts and outlives `app`.
    desktopapi::files::testing::UpgradePeer peer;
    plugin::client::internal::ChildProcess app;
  };
  fs::path Socket() {
    // The path lies under the home that Cli exports. Its folder is created here because a socket
    // cannot be bound in a folder that does not exist.
    fs::path socket = home_ / ".varnel" / "com.bohemiancoding.sketch3" / "sketch.sock";
    fs::create_directories(socket.parent_path());
    return socket;
  }

  static fs::path Corpus(const std::string& name) { return testutil::SharedDir() / "corpus" / "sketch" / name; }

  // Runs a python3 script in the repository; its output.
  std::string Py(const std::string& script, const std::string& input = "") {
    // The script finds `input` through sys.argv[1]. Both files lie outside the repository, so a
    // check does not dirty the tree that the scenarios later expect to be clean. Each call
    // overwrites them.
    testutil::WriteFileOrDie(tmp_ / "check.py", script);
    testutil::WriteFileOrDie(tmp_ / "input.json", input);
    return testutil::MustRun(
        "/usr/bin/python3 " + Quoted((tmp_ / "check.py").string()) + " " + Quoted((tmp_ / "input.json").string()),
        repo_);
  }
  std::string Trimmed(const std::string& command) {
    // Without its newlines the output can be compared with other ids or placed inside a command or
    // a script.
    std::string out = Git(command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string Head() { return Trimmed("git rev-parse HEAD"); }
  // The type and file ids of a commit's commit.json and its subject.
  std::string Recorded(const std::string& sha) {
    // Prints type, ids and subject with a space between them, such as "RESTORE <id> Back". Missing
    // or null fileIds leave the middle part empty. The script parses commit.json, so it cannot be
    // used on a commit where that file is empty, as in SaveScenario.
    return Py(
        "import json, subprocess\n"
        "m = json.loads(subprocess.check_output(['git', 'cat-file', '-p', '" +
        sha +
        ":commit.json']))\n"
        "s = subprocess.check_output(['git', 'log', '-1', '--format=%s', '" +
        sha +
        "']).decode().strip()\n"
        "print(m['type'], ','.join(m.get('fileIds') or []), s)\n");
  }
  // A text member of a JSON line; empty when it has none.
  static std::string Text(const std::string& line, const char* key) {
    // A line that is not a JSON object fails the test inside Object, while a missing member, or
    // one that is not text, quietly reads as empty.
    base::json::Map map = Object(line);
    const base::json::Value* v = map.Find(key);
    return v && v->IsText() ? *v->IfText() : "";
  }
  // The response line of a run (the last line of its output).
  static std::string Last(const CliRun& run) {
    // Progress lines may come before the response, so only the last line is taken; a run without
    // output gives an empty string.
    auto lines = testutil::Lines(run.out);
    return lines.empty() ? "" : lines.back();
  }

  fs::path apps_ = tmp_ / "apps";

  void ImportScenario() {
    RunningSketch sketch(*this, 0);
    ASSERT_TRUE(sketch.peer.Ready());
    // The commas in the folder and file names are deliberate: a comma separates the fields of an
    // import ref, so these paths only work when escaped.
    const fs::path dir = tmp_ / "in,put";
    fs::create_directories(dir);
    const fs::path first = dir / "Gera,nium.sketch";
    fs::copy_file(Corpus("Geranium--icon.sketch"), first);
    // A reference document, zipped here: its folder is the document.
    const fs::path second = tmp_ / "shapes.sketch";
    // Zipping "." from inside the folder puts document.json at the root of the archive and not
    // under "shapes/".
    testutil::MustRun("zip -qr " + Quoted(second.string()) + " .",
                      testutil::SharedDir() / "corpus" / "sketch-reference" / "121" / "shapes");
    const std::string lib = base::NewUUID();
    std::string escaped;
    // Only commas are encoded: "in,put/Gera,nium.sketch" becomes "in%2Cput/Gera%2Cnium.sketch".
    for (char c : first.string()) escaped += c == ',' ? std::string("%2C") : std::string(1, c);
    const std::string before = Head();

    // The first ref sets its own id, an escaped name and the library flag. The second gives `path`
    // twice, and the checks below expect the later one to be used; they also expect "library:yes"
    // not to make a library, as only "library:true" does.
    CliRun run =
        Cli({"files", "import", "path:" + escaped + ",f:" + lib + ",name:Kit%2COne,library:true",
             "library:yes,path:ignored,path:" + second.string(), "--project-id", project_id_, "--branch-id", "master"});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    auto lines = testutil::Lines(run.out);
    // One progress line for each of the two files, then the response.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    // The progress line shows the path decoded, with its commas back in place.
    EXPECT_EQ(lines[0], R"({"type":"IMPORT_PROGRESS","path":")" + first.string() + R"("})");
    EXPECT_EQ(lines[1], R"({"type":"IMPORT_PROGRESS","path":")" + second.string() + R"("})");
    const std::string head = Head();
    // The old head is the direct parent of the new one, so both files went into a single commit.
    EXPECT_EQ(Trimmed("git rev-parse HEAD^"), before);
    // The first file takes the id given with "f:", the second gets a different one. With no name
    // given, the second is called "shapes" after its file, without the extension.
    EXPECT_EQ(Py("import json, sys\n"
                 "d = json.load(open(sys.argv[1]))['data']\n"
                 "print(list(d), d['commit']['sha'], [(f['id'] == '" +
                     lib + "', f['name'], f['type']) for f in d['files']])\n",
                 lines[2]),
              "['commit', 'files'] " + head + " [(True, 'Kit,One', 'sketch'), (False, 'shapes', 'sketch')]\n");
    // One tree per imported file, and the library in project.json.
    EXPECT_EQ(Py("import json, subprocess\n"
                 "names = subprocess.check_output(['git', 'show', '--name-only', '--format=', 'HEAD']).decode()\n"
                 "tops = sorted({n.split('/')[0] for n in names.split()} - {'commit.json', 'project.json'})\n"
                 "libs = json.loads(subprocess.check_output(['git', 'show', 'HEAD:project.json']))['libraries']\n"
                 "print(len(tops), all(t.endswith('.varnel') for t in tops), '" +
                 lib + ".varnel' in tops, list(libs), libs['" + lib + "']['name'])\n"),
              "2 True True ['" + lib + "'] Kit,One\n");
    // "FILE_ADDED " is 11 characters long, so only the type is compared; the ids and subject after
    // it are left out because the second file's id is not known beforehand.
    EXPECT_EQ(Recorded("HEAD").substr(0, 11), "FILE_ADDED ");

    // Refused before anything is imported; the error line names the
    // innermost cause.
    struct Refusal {
      std::vector<std::string> args;
      std::string message;
    };
    // The first two pass a branch so that the ref itself is what fails; the third has a usable
    // path and lacks only the branch.
    const std::vector<Refusal> refusals = {
        {{"name:only", "--branch-id", "master"}, "invalid file import ref name:only"},
        {{"path:", "--branch-id", "master"}, "invalid file import ref path:"},
        {{"path:" + second.string()}, "no branch provided"},
    };
    for (const Refusal& r : refusals) {
      std::vector<std::string> args = {"files", "import", "--project-id", project_id_};
      args.insert(args.end(), r.args.begin(), r.args.end());
      CliRun refused = Cli(args);
      EXPECT_EQ(refused.status, 1) << r.message;
      EXPECT_EQ(refused.out, "") << r.message;
      EXPECT_EQ(Text(refused.err, "message"), r.message) << refused.err;
    }
    // Neither the refused calls nor the import before them may leave a further commit or a stray
    // file behind.
    EXPECT_EQ(Head(), head);
    EXPECT_EQ(Git("git status --porcelain"), "");
  }

  // No RunningSketch is created, since an export is expected to work without the application.
  void ExportScenario() {
    const fs::path out = tmp_ / "out" / "Exported.sketch";
    fs::create_directories(out.parent_path());
    CliRun run = Cli({"files", "export", file_id_, out.string(), "--project-id", project_id_, "--branch-id", "main"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The name in the response is the last part of the output path, not the stored name "Icons".
    EXPECT_EQ(run.out, "{\"success\":true,\"name\":\"Exported.sketch\"}\n");
    // unzip -t reads each entry and checks it against its checksum, so a cut or damaged archive
    // fails before its contents are compared.
    EXPECT_EQ(testutil::Run("unzip -tq " + Quoted(out.string()), tmp_.path()).exit_code, 0);
    // Entry by entry against the document that was stored: the same pages,
    // each with the same layers (ids, classes, names and frames, at every
    // depth), and the same page list in document.json; the editor's own
    // view state is not stored.
    EXPECT_EQ(Py("import json, zipfile\n"
                 "a, b = zipfile.ZipFile('" +
                 out.string() + "'), zipfile.ZipFile('" + Corpus("OpenInTerminal--icons.sketch").string() +
                 "')\n"
                 "def tree(l):\n"
                 "    return (l.get('do_objectID'), l['_class'], l.get('name'), json.dumps(l.get('frame'), "
                 "sort_keys=True), [tree(c) for c in l.get('layers', [])])\n"
                 "pages = sorted(n for n in b.namelist() if n.startswith('pages/'))\n"
                 "same = [tree(json.loads(a.read(n))) == tree(json.loads(b.read(n))) for n in pages]\n"
                 "refs = lambda z: [p['_ref'] for p in json.loads(z.read('document.json'))['pages']]\n"
                 "print(pages == sorted(n for n in a.namelist() if n.startswith('pages/')), len(pages), all(same), "
                 "refs(a) == refs(b))\n"),
              "True 4 True True\n");
    // The comparison above reads only the pages and document.json, so meta.json is looked for
    // separately.
    EXPECT_NE(testutil::MustRun("zipinfo -1 " + Quoted(out.string()), tmp_.path()).find("meta.json"),
              std::string::npos);

    // One path too few and one too many. Bad arguments exit with 2, unlike the refused imports,
    // which exit with 1.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"files", "export", file_id_}, {"files", "export", file_id_, "a", "b"}}) {
      CliRun refused = Cli(args);
      EXPECT_EQ(refused.status, 2);
      EXPECT_EQ(Text(refused.err, "code"), "args") << refused.err;
    }
  }

  // The upgrade commit of a plug-in stand-in that reports twice per file.
  void UpgradeScenario() {
    RunningSketch sketch(*this, 2);
    ASSERT_TRUE(sketch.peer.Ready());
    CliRun run = Cli({"files", "upgrade", file_id_, "--project-id", project_id_, "--branch-id", "master"});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    auto lines = testutil::Lines(run.out);
    // Five lines: "upgrading", two "saving" for the peer's two reports, "complete", and the
    // response.
    ASSERT_EQ(lines.size(), 5u) << run.out;
    const std::string line = R"({"type":"UPGRADE_FILE_PROGRESS","fileId":")";
    EXPECT_EQ(lines[0], line + file_id_ + R"(","status":"upgrading"})");
    // The expected ending is 19 characters long. Only that ending is compared, so the rest of a
    // "saving" line is free to vary.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 19), R"(,"status":"saving"})");
    EXPECT_EQ(lines[2].substr(lines[2].size() - 19), R"(,"status":"saving"})");
    EXPECT_EQ(lines[3], line + file_id_ + R"(","status":"complete"})");
    const std::string head = Head();
    // The commit is `data` itself here, while create and replace nest it under `data.commit`.
    EXPECT_EQ(Py("import json, sys\nd = json.load(open(sys.argv[1]))\nprint(d['success'], d['data']['sha'], "
                 "d['data']['type'])\n",
                 lines[4]),
              "True " + head + " FILE_UPGRADED\n");
    EXPECT_EQ(Recorded("HEAD"), "FILE_UPGRADED " + file_id_ + " Upgraded “Icons” to Sketch 101.3\n");

    // The branch is given, so the missing file id is the reason for the refusal.
    CliRun none = Cli({"files", "upgrade", "--project-id", project_id_, "--branch-id", "master"});
    EXPECT_EQ(Text(none.err, "code"), "args") << none.err;
  }

  // create, rename, replace, restore and remove: one commit each.
  void ChangesScenario() {
    RunningSketch sketch(*this, 0);
    ASSERT_TRUE(sketch.peer.Ready());
    const std::string start = Head();
    // create gets no --branch-id, unlike the commands that follow it.
    CliRun created = Cli({"files", "create", "Board", "xd", "--project-id", project_id_});
    ASSERT_EQ(created.status, 0) << created.err << created.out;
    const std::string added = Head();
    const std::string board =
        Py("import json, sys\nd = json.load(open(sys.argv[1]))['data']\n"
           "print(list(d), d['commit']['sha'], d['file']['sha'], d['file']['lastChangedAtSha'], "
           "d['file']['name'], d['file']['type'], d['file']['projectId'], d['file']['id'])\n",
           Last(created));
    // The id is printed last, so it begins after the last space; taking 36 characters, the length
    // of a UUID, leaves out the newline.
    const std::string board_id = board.substr(board.rfind(' ') + 1, 36);
    // The new commit's id is expected three times: as the commit, as the file's sha and as its
    // last change. `board_id` was cut from this same text, so it is the commit.json check below
    // that really tests the id.
    EXPECT_EQ(board, "['commit', 'file'] " + added + " " + added + " " + added + " Board xd " + project_id_ + " " +
                         board_id + "\n");
    EXPECT_EQ(Recorded(added), "FILE_ADDED " + board_id + " Added file “Board”\n");

    CliRun renamed =
        Cli({"files", "rename", board_id, "Board 2", "--project-id", project_id_, "--branch-id", "master"});
    ASSERT_EQ(renamed.status, 0) << renamed.err;
    // Like upgrade, rename returns the commit directly as `data`.
    EXPECT_EQ(
        Py("import json, sys\nd = json.load(open(sys.argv[1]))['data']\nprint(d['sha'], d['type'])\n", Last(renamed)),
        Head() + " FILE_RENAMED\n");
    EXPECT_EQ(Recorded("HEAD"), "FILE_RENAMED " + board_id + " Renamed “Board” to “Board 2”\n");

    // Refused for want of --file-path; it must add no commit, or the count of five below would be
    // off.
    CliRun unnamed = Cli({"files", "replace", file_id_, "--project-id", project_id_, "--branch-id", "master"});
    EXPECT_NE(unnamed.status, 0);
    EXPECT_NE(unnamed.err.find("a file path is required"), std::string::npos) << unnamed.err;
    CliRun replaced = Cli({"files", "replace", file_id_, "--project-id", project_id_, "--branch-id", "master",
                           "--file-path", Corpus("Geranium--icon.sketch").string()});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    // The file keeps its id, and its projectId comes back empty, whereas create fills it in.
    EXPECT_EQ(Py("import json, sys\nd = json.load(open(sys.argv[1]))['data']\n"
                 "print(list(d), d['commit']['type'], d['file']['id'], d['file']['projectId'] == '')\n",
                 Last(replaced)),
              "['commit', 'file'] FILE_REPLACED " + file_id_ + " True\n");
    // The subject still says “Icons”, the stored name, although the new content comes from a file
    // with another name.
    EXPECT_EQ(Recorded("HEAD"), "FILE_REPLACED " + file_id_ + " Replaced file “Icons”\n");
    // A git tree id is a hash of the folder's contents, so a different id is enough to show that
    // the stored document changed.
    EXPECT_NE(Trimmed("git rev-parse HEAD:" + file_id_ + ".varnel"),
              Trimmed("git rev-parse " + start + ":" + file_id_ + ".varnel"));

    // Restoring from the newest commit is refused as an error in the `sha` field. This call adds
    // no commit either.
    CliRun latest =
        Cli({"files", "restore", file_id_, Head(), "Back", "--project-id", project_id_, "--branch-id", "master"});
    EXPECT_EQ(latest.status, 2);
    EXPECT_EQ(Text(latest.err, "code"), "validation_error") << latest.err;
    EXPECT_EQ(Text(latest.err, "field"), "sha") << latest.err;
    // `start` was taken before the first change, so it still holds the original document.
    CliRun restored =
        Cli({"files", "restore", file_id_, start, "Back", "--project-id", project_id_, "--branch-id", "master"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(Py("import json, sys\nd = json.load(open(sys.argv[1]))['data']\nprint(list(d), d['commit']['type'])\n",
                 Last(restored)),
              "['commit'] RESTORE\n");
    EXPECT_EQ(Recorded("HEAD"), "RESTORE " + file_id_ + " Back\n");
    // Equal tree ids mean that the restored folder matches the original byte for byte, names
    // included.
    EXPECT_EQ(Trimmed("git rev-parse HEAD:" + file_id_ + ".varnel"),
              Trimmed("git rev-parse " + start + ":" + file_id_ + ".varnel"));

    CliRun removed = Cli({"files", "remove", board_id, "--project-id", project_id_, "--branch-id", "master"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(Py("import json, sys\nd = json.load(open(sys.argv[1]))['data']\nprint(list(d), d['commit']['type'])\n",
                 Last(removed)),
              "['commit'] FILE_DELETED\n");
    // The subject carries the name given by the rename, not the one the file was created with.
    EXPECT_EQ(Recorded("HEAD"), "FILE_DELETED " + board_id + " Deleted “Board 2”\n");
    // create, rename, replace, restore and remove make five; the two refused calls add nothing.
    EXPECT_EQ(Trimmed("git rev-list --count " + start + "..HEAD"), "5");
    EXPECT_EQ(Git("git status --porcelain"), "");

    // A change in the working tree stops the changes that need a clean one.
    const std::string head = Head();
    // The file is new and untracked, and that already counts as an uncommitted change. It is left
    // in place, so any step added after this one would start from a dirty tree.
    testutil::WriteFileOrDie(fs::path(repo_) / (file_id_ + ".varnel") / "pending.json", "{}");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"rename", file_id_, "Other"}, {"remove", file_id_}}) {
      std::vector<std::string> full = {"files"};
      full.insert(full.end(), args.begin(), args.end());
      full.insert(full.end(), {"--project-id", project_id_, "--branch-id", "master"});
      CliRun refused = Cli(full);
      EXPECT_EQ(refused.status, 2) << args[0];
      EXPECT_EQ(Text(refused.err, "code"), "uncommitted_changes") << refused.err;
      EXPECT_NE(refused.err.find(R"("extra":{"branchId":"master"})"), std::string::npos) << refused.err;
    }
    // Both refusals must come before anything is committed.
    EXPECT_EQ(Head(), head);
  }

  // open hands the editing copy to the plug-in; close and discard-changes
  // ask it to close the project's files, discard leaving the tree clean.
  void OpenCloseScenario() {
    RunningSketch sketch(*this, 0);
    ASSERT_TRUE(sketch.peer.Ready());
    CliRun opened = Cli({"files", "open", file_id_, "--project-id", project_id_, "--branch-id", "master",
                        "--project-name", "Kit", "--branch-name", "Master"});
    ASSERT_EQ(opened.status, 0) << opened.err << opened.out;
    CliRun closed = Cli({"files", "close", "--project-id", project_id_, "--file-id", file_id_});
    ASSERT_EQ(closed.status, 0) << closed.err << closed.out;
    // Gives discard-changes something to remove; without it the clean status below would prove
    // little.
    testutil::WriteFileOrDie(fs::path(repo_) / (file_id_ + ".varnel") / "pending.json", "{}");
    CliRun discarded =
        Cli({"files", "discard-changes", file_id_, "--project-id", project_id_, "--branch-id", "master"});
    ASSERT_EQ(discarded.status, 0) << discarded.err << discarded.out;
    EXPECT_EQ(Git("git status --porcelain"), "");

    std::string requests;
    // One request to a line, as the script parses its input line by line.
    for (const std::string& r : sketch.peer.Requests()) requests += r + "\n";
    // Other message types are skipped, but the order and number of these two are fixed: one open,
    // then one close from `close` and one from `discard-changes`, each naming only this file.
    EXPECT_EQ(Py("import json, sys\n"
                 "for m in [json.loads(l) for l in open(sys.argv[1]) if l.strip()]:\n"
                 "    if m['_type'] == 'open-file-path':\n"
                 "        print(m['_type'], m['filePath'].endswith('.sketch'))\n"
                 "    elif m['_type'] == 'close-files':\n"
                 "        print(m['_type'], m['projectId'] == '" + project_id_ + "', m.get('fileIds'))\n",
                 requests),
              "open-file-path True\nclose-files True ['" + file_id_ + "']\nclose-files True ['" + file_id_ +
                  "']\n")
        << requests;
  }

  // The editing copy that open handed to the plug-in, edited as Sketch
  // would, saved back and committed.
  void SaveScenario() {
    RunningSketch sketch(*this, 0);
    ASSERT_TRUE(sketch.peer.Ready());
    CliRun opened = Cli({"files", "open", file_id_, "--project-id", project_id_, "--branch-id", "master",
                         "--project-name", "Kit", "--branch-name", "Master", "--sha", "WorkingCopySHA"});
    ASSERT_EQ(opened.status, 0) << opened.err << opened.out;
    std::string copy;
    // If several open requests came in, the last one's path is kept.
    for (const std::string& r : sketch.peer.Requests()) {
      if (Text(r, "_type") == "open-file-path") copy = Text(r, "filePath");
    }
    // The script below needs this path. It builds the edited zip in its own input file, and both
    // archives are closed before the bytes are copied back, because a zip's directory is written
    // on closing. The copy is truncated and refilled in place; a new file put over it would lose
    // the extended attributes.
    ASSERT_FALSE(copy.empty());
    // A page renamed inside the document; its attributes stay.
    Py("import json, sys, zipfile\n"
       "src = sys.argv[1]\n"
       "with zipfile.ZipFile('" + copy + "') as a, zipfile.ZipFile(src, 'w', zipfile.ZIP_DEFLATED) as b:\n"
       "    page = sorted(n for n in a.namelist() if n.startswith('pages/'))[0]\n"
       "    for i in a.infolist():\n"
       "        data = a.read(i.filename)\n"
       "        if i.filename == page:\n"
       "            d = json.loads(data); d['name'] = 'Edited page'; data = json.dumps(d).encode()\n"
       "        b.writestr(i, data)\n"
       "with open(src, 'rb') as f, open('" + copy + "', 'r+b') as g:\n"
       "    g.truncate(0); g.write(f.read())\n");
    // Confirms that the edit left a whole archive, so a failing save cannot be blamed on a broken
    // copy.
    EXPECT_EQ(testutil::Run("unzip -tq " + Quoted(copy), tmp_.path()).exit_code, 0);
    const std::string before = Head();
    CliRun saved = Cli(
        {"files", "save", copy, "--project-id", project_id_, "--branch-id", "master", "--file-id", file_id_});
    ASSERT_EQ(saved.status, 0) << saved.err << saved.out;
    EXPECT_EQ(saved.out.find("warning"), std::string::npos) << saved.out;
    // save only writes to the working tree: there are changes to commit, yet the head has not
    // moved.
    EXPECT_NE(Git("git status --porcelain"), "");
    EXPECT_EQ(Head(), before);

    CliRun committed = Cli({"files", "commit", file_id_, "--project-id", project_id_, "--branch-id", "master",
                            "--message", "Edited"});
    ASSERT_EQ(committed.status, 0) << committed.err << committed.out;
    // The commit sits directly on the old head, so saving and committing made one commit between
    // them.
    EXPECT_EQ(Trimmed("git rev-parse HEAD^"), before);
    EXPECT_NE(Git("git cat-file -p HEAD").find("Edited"), std::string::npos);
    // A plain commit: its commit.json is there and empty, which reads as NORMAL.
    EXPECT_EQ(Git("git cat-file -p HEAD:commit.json"), "");
    // Empty text alone does not show that the file is in the tree, so its name is looked up as
    // well.
    EXPECT_NE(Git("git ls-tree --name-only HEAD").find("commit.json"), std::string::npos);
    // Searches the commit and not the working tree, so a match means that the renamed page was
    // really stored.
    EXPECT_NE(Trimmed("git grep -l 'Edited page' HEAD -- " + file_id_ + ".varnel"), "");
    EXPECT_EQ(Git("git status --porcelain"), "");
    // Has git check the repository's objects and the links between them once the program has
    // written its own.
    Git("git fsck --strict");
  }
};

}  // namespace cli::cmd::filestest
