/*
 * Runs Save against a real git repository and judges each result from outside, mostly by what git
 * reports of the working tree, the index and the draft ref. A test stores a corpus document, takes
 * an editing copy of it or builds a package or folder outside the store, saves that, and compares
 * the repository with what it was. A Python server in place of the desktop application and a
 * registered XD plug-in record what Save announces. Both must be set up before the save whose
 * messages they are to catch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "files/fileapi/metadata.h"
#include "files/registry/registry.h"
#include "files/sketch/package.h"
#include "foundation/logger/error_lines_test.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;
using testing::kSketchBundle;
using testing::kXDBundle;

// The desktop application as a python grpc server made from the same
// protocol file; every NotifyFileSave is appended to "saves" as one line.
class DesktopStandIn {
 public:
  // Generates the protocol modules, starts the server that imports them, waits for its port and
  // only then publishes the port under `home`. A test must therefore build this object before the
  // save that is to reach it.
  explicit DesktopStandIn(const fs::path& home) {
    auto proto = testutil::SourceDir() / "foundation/desktop/electron";
    testutil::MustRun("/usr/bin/python3 -m grpc_tools.protoc -I '" + proto.string() +
                          "' --python_out=. --grpc_python_out=. desktop.proto",
                      dir_.path());
    // The server binds port 0, so the system picks a free one and parallel runs do not collide.
    // The number is written to port.tmp and renamed, so that once "port" exists it is complete.
    // The wait of 120 seconds bounds the server's life should the destructor never run.
    testutil::WriteFileOrDie(dir_ / "server.py", R"(
import grpc, json
from concurrent import futures
import desktop_pb2, desktop_pb2_grpc
class Desktop(desktop_pb2_grpc.DesktopServicer):
    def NotifyFileSave(self, r, context):
        with open('saves', 'a') as f:
            f.write(json.dumps([r.project_id, r.branch_id, r.file_id, r.file_type, r.branch_has_changes]) + '\n')
        return desktop_pb2.NotifyFileSaveResponse()
server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
desktop_pb2_grpc.add_DesktopServicer_to_server(Desktop(), server)
port = server.add_insecure_port('127.0.0.1:0')
server.start()
with open('port.tmp', 'w') as f: f.write(str(port))
import os; os.rename('port.tmp', 'port')
server.wait_for_termination(120)
)");
    // `echo $!` prints the process id of the background server. The server's own output goes to
    // server.log, which leaves the id as the only text returned.
    pid_ = testutil::MustRun("/usr/bin/python3 server.py > server.log 2>&1 & echo $!", dir_.path());
    // Waits at most 400 × 50 ms = 20 s. If the port never appears, the read of it below fails the
    // run.
    for (int i = 0; i < 400 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const fs::path info = home / "Library/Application Support/Varnel/serverInfo.json";
    fs::create_directories(info.parent_path());
    testutil::WriteFileOrDie(info, "{\"port\":" + testutil::ReadFileOrDie(dir_ / "port") + "}");
  }
  // The body runs before the members are destroyed, so the kill is sent while the server's
  // directory still exists.
  ~DesktopStandIn() { testutil::Run("kill " + pid_); }
  // The server creates the file at its first notification, so an empty result means that none has
  // been recorded. The file is read anew on each call, which lets a test poll it.
  std::string Saves() { return fs::exists(dir_ / "saves") ? testutil::ReadFileOrDie(dir_ / "saves") : ""; }

 private:
  testutil::TempDir dir_;
  // The text that the shell printed, put unchanged into the kill command.
  std::string pid_;
};

class FilesSaveTest : public FilesTest {
 protected:
  // Resolves a new descriptor on each call, so no save reuses one that an earlier step worked
  // with.
  std::shared_ptr<Descriptor> WorkingCopy() {
    return Resolve("WorkingCopySHA", "master", {std::string(kSketchBundle), std::string(kXDBundle)});
  }
  // The editing copy of a stored file.
  std::string EditingCopy(const std::string& id, const std::string& sha = "WorkingCopySHA") {
    // The default gives a copy that can be saved back; a copy made with "HEAD" is refused as
    // read-only. On failure the result is "", which Save refuses in turn with "file path is
    // required".
    auto d = Resolve(sha, "master", {std::string(kSketchBundle)});
    auto path = svc_->CreateEditingFile(bg_, *d, id, "Proj", false, false);
    EXPECT_TRUE(path.has_value()) << path.error().Message();
    return path ? *path : "";
  }
  // A corpus document copied outside the store, with no metadata.
  std::string Outside(const std::string& corpus, const std::string& name) {
    // copy_file without options throws when the target exists, so a name can be used once per test
    // unless the earlier copy is removed first.
    const fs::path path = tmp_ / name;
    fs::copy_file(testutil::SharedDir() / "corpus" / corpus, path);
    // copy_file carries the source's mode over. The copy must be writable whatever mode the corpus
    // has, as several tests change it with zip.
    fs::permissions(path, fs::perms(0644));
    return path.string();
  }
  // Every line of `git status --porcelain` names a path inside the folder.
  void ExpectStatusOnlyIn(const std::string& folder) {
    // Without --untracked-files=all, git would show a new folder as a single line instead of
    // naming each file in it.
    const std::string status = Git("git status --porcelain --untracked-files=all");
    // With no output the loop below would check nothing and pass, so a save that wrote nothing has
    // to fail here.
    EXPECT_FALSE(status.empty());
    for (const std::string& line : testutil::Lines(status)) {
      // A porcelain line is two status characters, a space and the path: " M abc.varnel/info"
      // gives "abc.varnel/info" from position 3. The added slash keeps a longer folder name with
      // the same beginning from matching.
      EXPECT_TRUE(line.substr(3).starts_with(folder + "/")) << line;
    }
  }
};

// Saves over a stored file, then as a new one, with no draft enabled, so both go into the working
// tree.
TEST_F(FilesSaveTest, IntoTheWorkingTreeReplacesOnlyThatFolder) {
  DesktopStandIn desktop(home_);
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  const std::string copy = EditingCopy(id);
  auto sent = RegisterXDPlugin("p:" + project_id_ + ",b:master,f:" + id + ",s:WorkingCopySHA");

  ASSERT_FALSE(svc_->Save(bg_, *WorkingCopy(), copy, id, "Renamed", false));
  ExpectStatusOnlyIn(id + ".varnel");
  // `git show :path` reads the index. The old name there and the new one on disk show that Save
  // wrote the folder without staging it.
  EXPECT_NE(Git("git show :" + id + ".varnel/info").find("Icons"), std::string::npos);
  EXPECT_NE(testutil::ReadFileOrDie(fs::path(repo_) / (id + ".varnel") / "info").find("\"Renamed\""), std::string::npos);
  // Commits the first save, so that the next status can only name the folder of the new file.
  Git("git add -A && git commit -qm saved");

  // A new file: its kind from the extension.
  const std::string fresh = base::NewUUID();
  ASSERT_FALSE(svc_->Save(bg_, *WorkingCopy(), Outside("sketch/Stacks-Icons--icons.sketch", "n.sketch"), fresh, "", false));
  ExpectStatusOnlyIn(fresh + ".varnel");
  testutil::MustRun("git fsck --no-dangling 2>&1", repo_);
  // Nobody hears of saves into the working tree.
  EXPECT_EQ(desktop.Saves(), "");
  EXPECT_TRUE(sent->Texts().empty());
}

// Same two saves as in the working tree test, but with a draft enabled first, which sends them
// down the other branch of Save.
TEST_F(FilesSaveTest, IntoTheDraftAnnouncesOnlyStoredFiles) {
  DesktopStandIn desktop(home_);
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  // The hash of the folder's tree as committed. The renamed file must give another tree, so this
  // hash may not appear in the draft.
  const std::string head_tree = Trimmed("git rev-parse HEAD:" + id + ".varnel");
  const std::string copy = EditingCopy(id);
  auto sent = RegisterXDPlugin("p:" + project_id_ + ",b:master,f:" + id + ",s:WorkingCopySHA");
  {
    // The draft is enabled through a descriptor of its own, released before the save, which has to
    // find the draft by itself.
    auto d = WorkingCopy();
    ASSERT_TRUE(d->Branch()->EnableBranchDraft(bg_).has_value());
  }
  ASSERT_FALSE(svc_->Save(bg_, *WorkingCopy(), copy, id, "Renamed", false));
  // ls-tree prints each entry's hash beside its name, so one listing answers both whether the
  // folder is there and whether it is still the old tree.
  const std::string draft = Git("git ls-tree refs/branch-drafts/master");
  EXPECT_NE(draft.find(id + ".varnel"), std::string::npos) << draft;
  EXPECT_EQ(draft.find(head_tree), std::string::npos) << "the draft holds the saved tree";
  EXPECT_EQ(Git("git status --porcelain"), "");
  const std::string want = "[\"" + project_id_ + "\", \"master\", \"" + id + "\", \"sketch\", true]\n";
  // Polls for at most 100 × 50 ms = 5 s. It tests for content, not for the file, because the
  // server's open() creates the file empty before the line is written.
  for (int i = 0; i < 100 && desktop.Saves().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(desktop.Saves(), want);
  const auto texts = sent->WaitFor(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("\"_type\":\"notify-has-changes\""), std::string::npos) << texts[0];
  // The list of file ids is sent empty even though one file was saved; the message speaks of the
  // branch as a whole.
  EXPECT_NE(texts[0].find("\"hasChanges\":true,\"branchId\":\"master\",\"fileIds\":[]"), std::string::npos)
      << texts[0];

  // A file the branch did not hold is written and announced to nobody.
  const std::string fresh = base::NewUUID();
  ASSERT_FALSE(svc_->Save(bg_, *WorkingCopy(), Outside("sketch/Stacks-Icons--icons.sketch", "n.sketch"), fresh, "", false));
  EXPECT_NE(Git("git ls-tree refs/branch-drafts/master").find(fresh + ".varnel"), std::string::npos);
  // That nothing arrives can only be checked after giving a stray message time to arrive. The two
  // checks below then expect the counts from the first save.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(desktop.Saves(), want);
  EXPECT_EQ(sent->Texts().size(), 1u);
}

// Each case breaks one rule and expects its exact text. Several reuse the read-only copy, which
// works because validateSave runs before the document is read, so its refusals win over "file is
// read-only".
TEST_F(FilesSaveTest, RefusalsChangeNothing) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  const std::string read_only = EditingCopy(id, "HEAD");
  auto project = store_->GetProject(project_id_);
  ASSERT_TRUE(project.has_value());
  auto master = (*project)->GetBranch("master");
  ASSERT_TRUE(master.has_value());
  // The new branch exists but master stays the current one, which is what the last case needs.
  auto feature = (*project)->CreateBranch(**master, "Feature", "");
  ASSERT_TRUE(feature.has_value());
  const std::string junk = (tmp_ / "n.txt").string();
  // The content does not matter: the kind is looked up by extension before anything is read. That
  // lookup happens only for a file that is not stored, hence the new id in its case.
  testutil::WriteFileOrDie(junk, "x");

  struct Case {
    const char* name;
    std::string path, file, branch, want;
    // When true, Save reads the metadata again and sets it on the document before the read-only
    // check, so the refusal must survive that too.
    bool read_metadata;
  };
  const Case kCases[] = {
      {"read-only copy", read_only, id, "master", "file is read-only", false},
      {"read-only copy, metadata re-read", read_only, id, "master", "file is read-only", true},
      {"no path", "", id, "master", "file path is required", false},
      {"no file id", read_only, "", "master", "file id is required", false},
      {"unknown extension", junk, base::NewUUID(), "master", "unsupported file format", false},
      {"not the current branch", read_only, id, (*feature)->ID,
       "can't save file to branch. the branch is not the current branch", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = Resolve("WorkingCopySHA", c.branch, {std::string(kSketchBundle)});
    ASSERT_TRUE(d);
    base::Error err = svc_->Save(bg_, *d, c.path, c.file, "", c.read_metadata);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Git("git status --porcelain"), "");
  }
  auto d = WorkingCopy();
  // Equal text is not enough for callers that test the error with base::Is, so the identity of the
  // error is checked as well.
  EXPECT_TRUE(base::Is(svc_->Save(bg_, *d, read_only, id, "", false), ErrFileIsReadOnly));
}

// The pages of a package go into the new folder as they are read: a package
// whose last page is damaged fails after the others were written, and still
// leaves the working tree as it was, over a stored file and as a new one.
TEST_F(FilesSaveTest, APackageDamagedAfterItsFirstPagesChangesNothing) {
  const std::string id = StoreCorpusFile("sketch/vault--Design-428c04a.sketch", "Vault");
  // `ls-files -s` prints mode, blob hash and path of each indexed file, so an equal listing later
  // proves that the index was not touched.
  const std::string stored = Git("git ls-files -s " + id + ".varnel");
  const fs::path damaged = Outside("sketch/vault--Design-428c04a.sketch", "damaged.sketch");
  // The last page in the package's order, its bytes replaced in place.
  const std::string last = Trimmed("unzip -Z1 '" + damaged.string() + "' | grep '^pages/' | tail -1");
  fs::create_directories(tmp_ / "pages");
  // `last` begins with "pages/", and zip runs in the same directory, so the entry name matches and
  // the page is replaced, not added. The JSON breaks off inside its layers list.
  testutil::WriteFileOrDie(tmp_ / last, "{\"_class\": \"page\", \"layers\": [");
  testutil::MustRun("zip -q '" + damaged.string() + "' '" + last + "'", tmp_.path());
  // Had the entry moved forward, the failure could come before other pages were written and the
  // test would no longer cover a write under way.
  ASSERT_EQ(Trimmed("unzip -Z1 '" + damaged.string() + "' | grep '^pages/' | tail -1"), last);

  for (const std::string& file : {id, base::NewUUID()}) {
    SCOPED_TRACE(file == id ? "stored file" : "new file");
    base::Error err = svc_->Save(bg_, *WorkingCopy(), damaged.string(), file, "", false);
    ASSERT_TRUE(err);
    EXPECT_NE(base::As<apiutil::ValidationError>(err), nullptr) << err.Message();
    EXPECT_NE(err.Message().find(last), std::string::npos) << err.Message();
    // With --ignored, a half-written folder left behind shows up even if an ignore rule covers it.
    EXPECT_EQ(Git("git status --porcelain --untracked-files=all --ignored"), "");
    EXPECT_EQ(Git("git ls-files -s " + id + ".varnel"), stored);
  }
}

// A Sketch package without the versions its meta.json gives is refused
// whole: stored, it could not be exported, as writing it back needs them.
TEST_F(FilesSaveTest, APackageWithoutItsVersionsChangesNothing) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  const std::string stored = Git("git ls-files -s " + id + ".varnel");
  struct Case {
    std::string name, change;  // a shell command run on the package p.sketch
  };
  // The first change removes the entry; the second leaves a meta.json that parses but gives
  // neither version. Both have to end in the same error.
  const Case kCases[] = {
      {"no meta.json", "zip -qd p.sketch meta.json"},
      {"meta.json without versions",
       "mkdir -p m && cd m && printf '{\"fonts\":[]}' > meta.json && zip -q ../p.sketch meta.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The package of the previous case has to go, since Outside does not overwrite.
    fs::remove(tmp_ / "p.sketch");
    const std::string package = Outside("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "p.sketch");
    testutil::MustRun(c.change, tmp_.path());
    for (const std::string& file : {id, base::NewUUID()}) {
      base::Error err = svc_->Save(bg_, *WorkingCopy(), package, file, "", false);
      ASSERT_TRUE(err);
      const auto* invalid = base::As<apiutil::ValidationError>(err);
      ASSERT_NE(invalid, nullptr) << err.Message();
      EXPECT_EQ(invalid->Field, "file");
      EXPECT_EQ(err.Message(), "invalid file \"" + package + "\": " + ::files::sketch::ErrMissingVersion.Message());
      EXPECT_EQ(Git("git status --porcelain --untracked-files=all --ignored"), "");
      EXPECT_EQ(Git("git ls-files -s " + id + ".varnel"), stored);
    }
  }
}

// A container folder whose manifest lists one of its pages twice is refused
// whole: stored, it came back as a Sketch package of two entries of one name.
TEST_F(FilesSaveTest, AContainerListingAPageTwiceChangesNothing) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  const std::string stored = Git("git ls-files -s " + id + ".varnel");
  // The extension matters: CheckWhole chooses the container checks by it.
  const fs::path container = tmp_ / "twice.varnel";
  fs::copy(fs::path(repo_) / (id + ".varnel"), container, fs::copy_options::recursive);
  // Adding the list to itself turns [A] into [A, A]. The manifest still has its usual shape, so
  // the refusal comes from the second A, whose insertion into the set fails.
  testutil::MustRun(
      "python3 -c \"import json\nm = json.load(open('manifest'))\nm['pages'] += m['pages']\n"
      "json.dump(m, open('manifest', 'w'))\"",
      container);
  base::Error err = svc_->Save(bg_, *WorkingCopy(), container.string(), id, "", false);
  ASSERT_TRUE(err);
  const auto* invalid = base::As<apiutil::ValidationError>(err);
  ASSERT_NE(invalid, nullptr) << err.Message();
  EXPECT_EQ(invalid->Field, "file");
  EXPECT_EQ(err.Message(), "invalid file \"" + container.string() +
                               "\": entry \"manifest\": the manifest lists page "
                               "\"3AE29E49-0510-4E64-A960-DFD0997CAE96\" twice");
  // Save sets up its direct write before CheckWhole refuses the folder, so this also checks that
  // nothing from that step stays beside the target.
  EXPECT_EQ(Git("git status --porcelain --untracked-files=all --ignored"), "");
  EXPECT_EQ(Git("git ls-files -s " + id + ".varnel"), stored);
}

// A container folder of a Sketch document whose page or layer data does not
// decode as an object is refused whole: stored, each such object was left out
// of every export. The folder as it was written is taken.
TEST_F(FilesSaveTest, AContainerWhoseObjectsDoNotDecodeChangesNothing) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  const std::string stored = Git("git ls-files -s " + id + ".varnel");
  const std::string page = "3AE29E49-0510-4E64-A960-DFD0997CAE96", layer = "989726E2-44C5-4178-A0D5-7480BC0D0696";
  struct Case {
    std::string name, object, data;  // `data` written over that object's data; none: the folder as it is
  };
  // The first case is the control: an unchanged copy must be accepted, which ties the other
  // refusals to the data and not to the copying.
  const Case kCases[] = {
      {"whole", "", ""},
      {"layer data not JSON", layer, "{{"},
      {"layer data a list", layer, "[]"},
      {"layer data empty", layer, ""},
      {"page data a number", page, "7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path container = tmp_ / "c.varnel";
    fs::remove_all(container);
    fs::copy(fs::path(repo_) / (id + ".varnel"), container, fs::copy_options::recursive);
    // The object decides whether anything is overwritten, not the data, because empty data is
    // itself one of the damaged cases.
    if (!c.object.empty()) testutil::WriteFileOrDie(container / "data" / c.object / "data", c.data);
    base::Error err = svc_->Save(bg_, *WorkingCopy(), container.string(), id, "", false);
    if (c.object.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      const auto* invalid = base::As<apiutil::ValidationError>(err);
      ASSERT_NE(invalid, nullptr) << err.Message();
      EXPECT_EQ(invalid->Field, "file");
      // Only the beginning is compared; what follows is the decoder's own wording, which differs
      // from case to case.
      const std::string named = "invalid file \"" + container.string() + "\": entry \"data/" + c.object + "/data\": ";
      EXPECT_EQ(err.Message().substr(0, named.size()), named) << err.Message();
    }
    // Holds for the accepted case too: with no name given the stored name is kept, so the save
    // writes back the same bytes.
    EXPECT_EQ(Git("git status --porcelain --untracked-files=all --ignored"), "");
    EXPECT_EQ(Git("git ls-files -s " + id + ".varnel"), stored);
  }
}

// Written into the working tree as it is read, a package gives the folder
// that the same document written whole gives.
TEST_F(FilesSaveTest, APackageWrittenAsItIsReadIsTheOneWrittenWhole) {
  const std::string package = Outside("sketch/vault--Design-428c04a.sketch", "v.sketch");
  const std::string id = base::NewUUID();
  ASSERT_FALSE(svc_->Save(bg_, *WorkingCopy(), package, id, "Vault", false));
  // Repeats by hand what Save does to the document, the same name and id, but writes it with
  // WriteToPath after the read is complete.
  auto read = ::files::registry::NewStoringPathReader(package)->Read(bg_);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  (*read)->SetName("Vault");
  (*read)->SetID(id);
  const fs::path whole = tmp_ / "whole" / (id + ".varnel");
  fs::create_directories(whole.parent_path());
  ASSERT_FALSE(::files::registry::WriteToPath(bg_, *read, whole, true));
  // diff exits with a failure on any differing or extra file, and MustRun turns that into a failed
  // test.
  testutil::MustRun("diff -r '" + (fs::path(repo_) / (id + ".varnel")).string() + "' '" + whole.string() + "'");
}

// An XD package whose artwork names clip paths and gradients that it does
// not hold is the designer's to version: saved with one line logged,
// committed and exported with those references where they were, the same
// bytes on every export, and its export saved again is no change.
TEST_F(FilesSaveTest, AnXDPackageNamingWhatItDoesNotHoldIsSavedAsItIs) {
  const std::string script = (testutil::SourceDir() / "testutil/python/damage_packages.py").string();
  const fs::path damaged = tmp_ / "Dangling.xd";
  testutil::MustRun("python3 '" + script + "' dangling '" +
                    (testutil::SharedDir() / "corpus/xd/TheMovieFinder-iOS--Design.xd").string() + "' '" +
                    damaged.string() + "'");
  // Lists the unresolved references of a package as JSON text, so that two packages can be
  // compared by comparing strings.
  auto dangling = [&](const fs::path& package) {
    return testutil::MustRun("python3 '" + script + "' references '" + package.string() + "'");
  };
  const std::string references = dangling(damaged);
  const base::Result<base::json::Value> listed = base::json::Decode(references);
  ASSERT_TRUE(listed.has_value() && listed->IsList());
  // Guards against a damage step that did nothing: with no such references, the comparisons below
  // would prove little.
  ASSERT_GT(listed->AsList().Size(), 3u);

  const std::string id = base::NewUUID();
  // Captured around the save alone, so that the count of one line is not disturbed by the commit
  // and the exports.
  auto errors = foundation::logger::testing::ErrorLines::Install();
  base::Error saved = svc_->Save(bg_, *WorkingCopy(), damaged.string(), id, "Movies", false);
  errors->Remove();
  ASSERT_FALSE(saved) << saved.Message();
  EXPECT_EQ(testutil::Lines(errors->Text()).size(), 1u) << errors->Text();
  EXPECT_NE(errors->Text().find(damaged.string() + ": kept as they are, naming nothing that the package holds: " +
                                std::to_string(listed->AsList().Size()) + " references: "),
            std::string::npos)
      << errors->Text();
  Git("git add -A && git commit -qm 'save Movies'");

  std::vector<std::string> exported;
  for (const char* name : {"first.xd", "second.xd"}) {
    // Resolved by commit hash, so the export reads what was committed and not the folder in the
    // working tree.
    auto at_head = Resolve(Trimmed("git rev-parse HEAD"), "master", {std::string(kXDBundle)});
    ASSERT_TRUE(at_head);
    const fs::path out = tmp_ / name;
    auto written = svc_->Export(bg_, *at_head, id, out.string(), false);
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    EXPECT_EQ(dangling(out), references);
    exported.push_back(testutil::ReadFileOrDie(out));
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole packages.
  EXPECT_TRUE(exported[0] == exported[1]) << "two exports of one commit differ";
  // The empty name keeps "Movies" from the stored file; a different name would show up as a change
  // in the status.
  ASSERT_FALSE(svc_->Save(bg_, *WorkingCopy(), (tmp_ / "first.xd").string(), id, "", false));
  EXPECT_EQ(Git("git status --porcelain"), "");
}

// The new id makes Save take the kind from the .xd extension, so the failed read goes through
// reportSaveFailure. It is no version error, so the plug-ins get a plain error message, and the
// caller still gets the failure.
TEST_F(FilesSaveTest, AnXDFileThatCannotBeReadIsReportedToThePlugInsAndFails) {
  const std::string id = base::NewUUID();
  const std::string broken = (tmp_ / "broken.xd").string();
  testutil::WriteFileOrDie(broken, "not a package");
  // The key has to match the client id that Save puts on the message, made of the project, branch,
  // file and SHA.
  auto sent = RegisterXDPlugin("p:" + project_id_ + ",b:master,f:" + id + ",s:WorkingCopySHA");
  base::Error err = svc_->Save(bg_, *WorkingCopy(), broken, id, "", false);
  ASSERT_TRUE(err) << "nothing was saved";
  const auto texts = sent->WaitFor(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("\"_type\":\"error\""), std::string::npos) << texts[0];
  // The message as the JSON text carries it (its quotes escaped).
  const base::Result<std::string> sent_text = base::json::Encode(base::json::Value(err.Message()));
  ASSERT_TRUE(sent_text.has_value());
  // The encoded text includes its surrounding quotes, so the plug-in must have received exactly
  // the caller's message, with nothing before or after it.
  EXPECT_NE(texts[0].find(*sent_text), std::string::npos) << texts[0];
  EXPECT_EQ(Git("git status --porcelain"), "");
}

}  // namespace
}  // namespace desktopapi::files
