/*
 * Runs adding, removing and swapping of libraries against a real git repository and reads the
 * results back with git and python3, so that the committed blobs are judged and not the service's
 * own view of them. The base fixture supplies the service, the store and the repository; the
 * fixtures here add a stored website document, two fresh library IDs and helpers that read JSON at
 * a commit. Success tests check the message, both JSON files and a clean working tree. Refusal
 * tests compare the state of the repository before and after each call.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "zub/commit.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;

// The ASSERT leaves only this helper, not the calling test, but it does keep the null pointer from
// being dereferenced on the next line.
void ExpectInvalid(const base::Error& err, const std::string& field, const std::string& text) {
  const auto* invalid = base::As<apiutil::ValidationError>(err);
  ASSERT_NE(invalid, nullptr) << err.Message();
  EXPECT_EQ(invalid->Field, field);
  EXPECT_EQ(err.Message(), text);
}

class FilesLibrariesTest : public FilesTest {
 protected:
  // The base fixture is set up first because storing a document needs its store and repository.
  // The returned ID also names the document's folder, `<id>.varnel`.
  void SetUp() override {
    FilesTest::SetUp();
    file_ = StoreCorpusFile("sketch/pickadate.js--website.sketch", "Website");
  }
  // A reference document folder zipped into a package; stored like the corpus files.
  std::string StoreReference(const std::string& name, const std::string& display) {
    // Zipping from inside the folder keeps the entry paths relative to the document's root;
    // zipping it from outside would put a leading directory before each of them.
    const fs::path package = tmp_ / (name + ".sketch");
    testutil::MustRun("cd '" + (testutil::SharedDir() / "corpus/sketch-reference/121" / name).string() +
                      "' && zip -qr '" + package.string() + "' .");
    return StoreCorpusFile(package.string(), display);
  }
  // python3's reading of a JSON blob at HEAD, printed through `expr` (the value is `j`).
  std::string PyJSON(const std::string& blob, const std::string& expr) {
    // `expr` lands inside a single-quoted shell argument, so it must use double quotes for its
    // strings. The output is Python's notation, which is why the expected texts have single quotes
    // where JSON has double ones.
    return Trimmed("git show HEAD:" + blob + " | /usr/bin/python3 -c 'import json,sys; j=json.load(sys.stdin); print(" +
                   expr + ")'");
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failure comes
  // back as null, so callers wrap the call in ASSERT_TRUE to stop there. The streamed
  // `made.error()` is evaluated only when the check fails.
  std::shared_ptr<zub::Commit> Add(const std::vector<zub::LibraryFile>& libs, const std::string& sha = "HEAD",
                                   const std::string& branch = "master") {
    auto made = svc_->AddLibraries(bg_, *Resolve(sha, branch), libs);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made ? *made : nullptr;
  }
  std::string file_;
  // The IDs are random, so either of the two may sort first; expectations about order have to
  // allow for both.
  const std::string lib_a_ = base::NewUUID();
  const std::string lib_b_ = base::NewUUID();
};

TEST_F(FilesLibrariesTest, AddWritesProjectMetaAndCommitMeta) {
  ASSERT_TRUE(Add({{.FileID = lib_a_, .Name = "Alpha"}}));
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Started using “Alpha” as a library");
  // A listed library given again replaces its record and counts in the message.
  ASSERT_TRUE(Add({{.FileID = lib_b_, .Name = "Beta", .Type = "sketch"}, {.FileID = lib_a_, .Name = "Alpha 2"}}));
  // The blob's entries are sorted by ID, and the expected text is built for whichever ID is the
  // smaller. Alpha's record has no type key because its type was left empty, and it carries the
  // second name, "Alpha 2".
  EXPECT_EQ(PyJSON("project.json", "sorted((k, v) for k, v in j[\"libraries\"].items())"),
            "[('" + std::min(lib_a_, lib_b_) + "', " +
                (lib_a_ < lib_b_ ? "{'fileId': '" + lib_a_ + "', 'name': 'Alpha 2'}), ('" + lib_b_ +
                                       "', {'fileId': '" + lib_b_ + "', 'name': 'Beta', 'type': 'sketch'})]"
                                 : "{'fileId': '" + lib_b_ + "', 'name': 'Beta', 'type': 'sketch'}), ('" + lib_a_ +
                                       "', {'fileId': '" + lib_a_ + "', 'name': 'Alpha 2'})]"));
  // The file IDs keep the order of the call, Beta before Alpha, unlike the sorted listing above.
  EXPECT_EQ(PyJSON("commit.json", "j"), "{'type': 'LIBRARY_ADDED', 'fileIds': ['" + lib_b_ + "', '" + lib_a_ + "']}");
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Started using 2 files as libraries");
  // Checked out on the current branch: nothing differs from the head.
  EXPECT_EQ(Git("git status --porcelain"), "");
  EXPECT_EQ(Trimmed("git fsck --no-progress --no-dangling 2>&1"), "");
}

TEST_F(FilesLibrariesTest, RemoveWritesProjectMetaAndMessages) {
  ASSERT_TRUE(Add({{.FileID = lib_a_, .Name = "Alpha"}, {.FileID = lib_b_, .Name = "Beta"}}));
  // Only the middle ID is listed. The two random ones are passed over, yet they count in the
  // message and stay in commit.json, which is why Alpha is expected at index 1 of 3.
  auto removed = svc_->RemoveLibraries(bg_, *Resolve("HEAD"), {base::NewUUID(), lib_a_, base::NewUUID()});
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Stopped using 3 files as libraries");
  EXPECT_EQ(PyJSON("project.json", "list(j[\"libraries\"])"), "['" + lib_b_ + "']");
  EXPECT_EQ(PyJSON("commit.json", "(j[\"type\"], len(j[\"fileIds\"]), j[\"fileIds\"][1])"),
            "('LIBRARY_REMOVED', 3, '" + lib_a_ + "')");
  removed = svc_->RemoveLibraries(bg_, *Resolve("HEAD"), {lib_b_});
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Stopped using “Beta” as a library");
  // Removing the last library leaves an empty object under the key; the key itself is not dropped.
  EXPECT_EQ(PyJSON("project.json", "j"), "{'libraries': {}}");
  EXPECT_EQ(Git("git status --porcelain"), "");
}

TEST_F(FilesLibrariesTest, RemovingALibraryWithoutANameSaysSo) {
  // A record without a name, as another client may have written it.
  Git("printf '{\"libraries\":{\"" + lib_a_ + "\":{\"fileId\":\"" + lib_a_ +
      "\"}}}' > project.json && git add project.json && git commit -qm libs");
  // The record is found, so the removal goes ahead, but its empty name rules out the quoted form
  // and the default message stands.
  auto removed = svc_->RemoveLibraries(bg_, *Resolve("HEAD"), {lib_a_});
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Stopped using library");
}

TEST_F(FilesLibrariesTest, RefusalsCommitNothing) {
  ASSERT_TRUE(Add({{.FileID = lib_a_, .Name = "Alpha"}}));
  // The commit before the libraries were added: a real commit of the branch, but no longer its
  // head.
  const std::string older = Trimmed("git rev-parse HEAD^");
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::function<void(const base::Error&)> check;
  };
  auto add = [&](std::vector<zub::LibraryFile> libs, std::string sha = "HEAD") {
    // The arguments are captured by value because the closure runs later from the table, when the
    // parameters of `add` are gone. On success it returns an empty error, which the ASSERT_TRUE in
    // the loop reports as a refusal that did not happen.
    return [this, libs, sha] {
      auto r = svc_->AddLibraries(bg_, *Resolve(sha), libs);
      return r ? base::Error() : r.error();
    };
  };
  auto remove = [&](std::vector<std::string> ids, std::string sha = "HEAD") {
    return [this, ids, sha] {
      auto r = svc_->RemoveLibraries(bg_, *Resolve(sha), ids);
      return r ? base::Error() : r.error();
    };
  };
  auto text = [](std::string want) { return [want](const base::Error& e) { EXPECT_EQ(e.Message(), want); }; };
  // Alpha is listed and Beta is not. The "no file id" case puts a valid library first, to show
  // that a bad one further on stops the whole call. The "older commit, remove" case expects the
  // head error even though Alpha is not listed at that commit, since validation comes before the
  // lookup.
  const Case kCases[] = {
      {"already listed, other name", add({{.FileID = lib_a_, .Name = "Other", .BranchID = "b"}}),
       [](const base::Error& e) { EXPECT_TRUE(base::Is(e, apiutil::ErrLibrariesAlreadyExist)); }},
      {"none listed", remove({lib_b_}),
       [](const base::Error& e) { EXPECT_TRUE(base::Is(e, apiutil::ErrLibrariesDidNotExist)); }},
      {"no file id", add({{.FileID = lib_b_, .Name = "B"}, {.Name = "C"}}), text("library is missing file ID")},
      {"no name", add({{.FileID = lib_b_}}), text("library is missing name")},
      {"no libraries", add({}), text("at least 1 library is required")},
      {"no ids", remove({}), text("at least 1 library is required")},
      {"older commit, add", add({{.FileID = lib_b_, .Name = "B"}}, older),
       [](const base::Error& e) { ExpectInvalid(e, "sha", "the commit is not the head of the branch"); }},
      {"older commit, remove", remove({lib_a_}, older),
       [](const base::Error& e) { ExpectInvalid(e, "sha", "the commit is not the head of the branch"); }},
      {"uncommitted changes", [&] {
         // One untracked file that has nothing to do with libraries is enough for a refusal. It is
         // deleted before the lambda returns, so the repository is left as it was found. The
         // second pair of parentheses after `add` is what makes the call.
         testutil::WriteFileOrDie(fs::path(repo_) / "stray.json", "{}");
         base::Error err = add({{.FileID = lib_b_, .Name = "B"}})();
         fs::remove(fs::path(repo_) / "stray.json");
         return err;
       },
       [](const base::Error& e) { EXPECT_NE(base::As<apiutil::UncommittedChangesError>(e), nullptr) << e.Message(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, so that a stray commit is blamed on the case that made it.
    const std::string head = Trimmed("git rev-parse HEAD");
    base::Error err = c.call();
    ASSERT_TRUE(err);
    c.check(err);
    EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  }
}

TEST_F(FilesLibrariesTest, AnotherBranchLeavesTheWorkingTreeAlone) {
  auto project = store_->GetProject(project_id_);
  ASSERT_TRUE(project.has_value());
  auto feature = (*project)->CreateBranch(**(*project)->GetBranch("master"), "Feature", "");
  ASSERT_TRUE(feature.has_value()) << feature.error().Message();
  const std::string head = Trimmed("git rev-parse HEAD");
  // The commit goes to a branch that is not checked out, so CommitProjectMeta must skip its
  // checkout. The checks below expect the current branch, its head and the working tree to stay as
  // they were, and the new project.json to show up only under the other branch's ref.
  ASSERT_TRUE(Add({{.FileID = lib_a_, .Name = "Alpha"}}, "HEAD", (*feature)->ID));
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/master");
  // Nothing has added a library to master in this test, so the file could only have come from a
  // wrong checkout.
  EXPECT_FALSE(fs::exists(fs::path(repo_) / "project.json"));
  EXPECT_EQ(Git("git status --porcelain"), "");
  EXPECT_EQ(Trimmed("git show refs/heads/" + (*feature)->ID + ":project.json | /usr/bin/python3 -c "
                    "'import json,sys; print(list(json.load(sys.stdin)[\"libraries\"]))'"),
            "['" + lib_a_ + "']");
}

// The website's one foreign symbol comes from this library.
constexpr std::string_view kLogoLibrary = "1E6B435D-1C6F-410A-9078-B40A59DA9463";

class FilesLibrariesSwapTest : public FilesLibrariesTest {
 protected:
  // The library links ("<key> <libraryId> <sourceLibraryName>") and data
  // "libraryID"s of every JSON blob of the file's folder at `rev`, sorted.
  std::string Links(const std::string& rev, const std::string& file) {
    // The script walks every object and list and goes on into the values it has matched, so nested
    // links are found too. Files within the folder that lack a .json ending are read only if they
    // are named meta, manifest or info, and content that does not parse is skipped. Sorting makes
    // two results comparable as plain strings. A line reads, for example, "foreignSymbol <id>
    // Listed Target".
    testutil::WriteFileOrDie(tmp_ / "links.py", R"(
import json, subprocess, sys
rev, folder, repo = sys.argv[1:]
names = subprocess.run(['git', 'ls-tree', '-r', '--name-only', rev, '--', folder], cwd=repo, capture_output=True,
                       text=True, check=True).stdout.split()
out = []
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            if k.startswith('foreign') and isinstance(x, dict) and 'libraryId' in x:
                out.append('%s %s %s' % (k, x['libraryId'], x.get('sourceLibraryName')))
            elif k == 'libraryID':
                out.append('data %s' % x)
            walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
for n in names:
    if not n.endswith('.json') and '/' in n and not n.split('/')[-1] in ('meta', 'manifest', 'info'): continue
    blob = subprocess.run(['git', 'show', rev + ':' + n], cwd=repo, capture_output=True, check=True).stdout
    try: walk(json.loads(blob))
    except ValueError: pass
print('\n'.join(sorted(out)))
)");
    return Trimmed("/usr/bin/python3 '" + (tmp_ / "links.py").string() + "' " + rev + " " + file + ".varnel '" +
                   repo_ + "'");
  }
};

TEST_F(FilesLibrariesSwapTest, SwapRewritesTheLinksAndCommitsOnlyThatFolder) {
  const std::string symbols = StoreReference("library-symbols", "Symbols");
  const std::string target = StoreReference("library-styles", "Styles");
  // This target is only an entry in project.json, with a random ID and no stored document, so its
  // name can come from nowhere else.
  ASSERT_TRUE(Add({{.FileID = lib_a_, .Name = "Listed Target"}}));
  const std::string before = Links("HEAD", file_);
  // Makes sure that the link is there to begin with; otherwise its absence after the swap would
  // prove nothing.
  ASSERT_NE(before.find(std::string(kLogoLibrary)), std::string::npos) << before;

  // A listed target takes its name from project.json.
  auto swapped = svc_->SwapLibraries(bg_, *Resolve("HEAD"), file_, {"x,y", std::string(kLogoLibrary) + "," + lib_a_});
  // The target "y" is neither listed nor a file of the project, and that fails the whole request
  // although the second pair is valid.
  ASSERT_FALSE(swapped.has_value());
  swapped = svc_->SwapLibraries(bg_, *Resolve("HEAD"), file_, {std::string(kLogoLibrary) + "," + lib_a_});
  ASSERT_TRUE(swapped.has_value()) << swapped.error().Message();
  const std::string after = Links("HEAD", file_);
  EXPECT_EQ(after.find(std::string(kLogoLibrary)), std::string::npos) << after;
  EXPECT_NE(after.find("foreignSymbol " + lib_a_ + " Listed Target"), std::string::npos) << after;
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Updated \"Website\" libraries");
  EXPECT_EQ(PyJSON("commit.json", "j"), "{'type': 'FILE_LIBRARIES_UPDATED', 'fileIds': ['" + file_ + "']}");
  EXPECT_EQ(PyJSON("project.json", "list(j[\"libraries\"])"), "['" + lib_a_ + "']");
  // Comparing with the direct parent shows the content change and commit.json together, so the
  // finalised commit must sit straight on the old head. With the content commit between them, only
  // commit.json would differ.
  std::istringstream changed(Git("git diff-tree -r --name-only HEAD^ HEAD"));
  int in_folder = 0;
  for (std::string line; std::getline(changed, line);) {
    if (line == "commit.json") continue;
    // `rfind` from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(line.rfind(file_ + ".varnel/", 0), 0u) << line;
    ++in_folder;
  }
  // Without this, a diff that lists no document file would pass the loop unnoticed.
  EXPECT_GT(in_folder, 0);
  EXPECT_EQ(Git("git status --porcelain"), "");
  EXPECT_EQ(Trimmed("git fsck --no-progress --no-dangling 2>&1"), "");
  // The content commit's changeset was cached before the finalising commit.
  const fs::path cache = fs::path(store_->StorePath) / "DerivedData" / project_id_ / "changesets-v16";
  ASSERT_TRUE(fs::exists(cache));
  bool cached = false;
  for (const auto& entry : fs::directory_iterator(cache)) {
    // Entries are searched by content, for the document's ID, so the test does not depend on how
    // they are named. After the first hit the remaining files are not read.
    cached = cached || testutil::ReadFileOrDie(entry.path()).find(file_) != std::string::npos;
  }
  EXPECT_TRUE(cached);

  // An unlisted target that is a file of the project takes its info's name;
  // links of other libraries stay.
  const std::string old_symbols = Links("HEAD", symbols);
  // An existing ID that no link uses, here "unknown", is accepted and changes nothing, whereas an
  // unknown target is refused. "Styles" is the display name that the target was stored under.
  swapped = svc_->SwapLibraries(bg_, *Resolve("HEAD"), symbols,
                                {"279153A5-0B96-4CC9-B5AD-540BCC7CE972," + target, "unknown," + target});
  ASSERT_TRUE(swapped.has_value()) << swapped.error().Message();
  const std::string new_symbols = Links("HEAD", symbols);
  EXPECT_NE(new_symbols.find("foreignSymbol " + target + " Styles"), std::string::npos) << new_symbols;
  EXPECT_EQ(new_symbols.find("279153A5-0B96-4CC9-B5AD-540BCC7CE972"), std::string::npos) << new_symbols;
  EXPECT_NE(old_symbols, new_symbols);
  // The first document still has the links from the earlier swap: a swap rewrites only the
  // document it is given.
  EXPECT_EQ(Links("HEAD", file_), after);
}

TEST_F(FilesLibrariesSwapTest, RefusalsWriteNothing) {
  ASSERT_TRUE(Add({{.FileID = lib_a_, .Name = "Alpha"}}));
  const std::string older = Trimmed("git rev-parse HEAD^");
  struct Case {
    const char* name;
    std::string sha;
    std::vector<std::string> swaps;
    std::string want;
  };
  // A valid swap, so where it is used the refusal must come from something else: the malformed
  // pair after it, the older commit or the uncommitted change.
  const std::string swap = std::string(kLogoLibrary) + "," + lib_a_;
  const Case kCases[] = {
      {"three parts", "HEAD", {"a,b,c"},
       "Invalid library swap, received: 'a,b,c', should be in format of 'existingID,targetID' two ids separated by "
       "a comma"},
      {"no comma", "HEAD", {swap, "ab"},
       "Invalid library swap, received: 'ab', should be in format of 'existingID,targetID' two ids separated by a "
       "comma"},
      {"unknown target", "HEAD", {std::string(kLogoLibrary) + ",nowhere"},
       "prepare target libraries: library id: 'nowhere' not found"},
      {"older commit", older, {swap}, "the commit is not the head of the branch"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string head = Trimmed("git rev-parse HEAD");
    // The number of loose objects. An unchanged HEAD alone would miss blobs or trees that were
    // written and then abandoned; this count would rise.
    const std::string objects = Trimmed("git count-objects -v | grep '^count'");
    auto swapped = svc_->SwapLibraries(bg_, *Resolve(c.sha), file_, c.swaps);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().Message(), c.want);
    EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
    EXPECT_EQ(Trimmed("git count-objects -v | grep '^count'"), objects);
  }
  // The loop compares only messages, so the error's type and field are checked here. The lambda
  // returns the error by value, which keeps it valid after the temporary result is gone.
  ExpectInvalid([&] { return svc_->SwapLibraries(bg_, *Resolve(older), file_, {swap}).error(); }(), "sha",
                "the commit is not the head of the branch");

  // The final checkout would overwrite the file's uncommitted changes.
  const fs::path info = fs::path(repo_) / (file_ + ".varnel") / "info";
  // A trailing space keeps the JSON valid but makes the file differ from the commit, so the
  // refusal is due to the change itself and not to unreadable content.
  testutil::WriteFileOrDie(info, testutil::ReadFileOrDie(info) + " ");
  const std::string head = Trimmed("git rev-parse HEAD");
  auto swapped = svc_->SwapLibraries(bg_, *Resolve("HEAD"), file_, {swap});
  ASSERT_FALSE(swapped.has_value());
  const auto* changes = base::As<apiutil::UncommittedChangesError>(swapped.error());
  ASSERT_NE(changes, nullptr) << swapped.error().Message();
  EXPECT_EQ(changes->BranchID, "master");
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  // The edit is still pending after the refusal, so the user's change was neither overwritten nor
  // committed.
  EXPECT_NE(Git("git status --porcelain"), "");
}

}  // namespace
}  // namespace desktopapi::files
