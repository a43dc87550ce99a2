/*
 * Runs commits of a project against a real repository, with the git command line preparing the
 * input and judging the result. The reading tests commit chosen files and check file lists,
 * commit.json, project.json, messages and times. The writing tests make commits through the code
 * under test, then ask git where the references point and let fsck check the objects. The corpus
 * test joins both: documents go into commits one on top of another, are read back and written out
 * as packages, and are compared with packages written straight from the stored trees.
 */
#include "zub/commit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/json/record.h"
#include "base/uuid.h"
#include "files/registry/registry.h"
#include "files/sketch/writer.h"
#include "files/varnel/varnelv2/file.h"
#include "files/registry/kinds.h"
#include "testutil/testutil.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/commit_facts.h"
#include "zub/errors.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zub/util/time.h"

namespace zub {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

class CommitTest : public internal::ProjectTest {
 protected:
  // A commit on top of master whose root holds `files` (name → bytes; "" an
  // empty blob), made with the git command line; master moves to it.
  std::shared_ptr<Commit> CommitFiles(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
      // A name such as "A.varnel/info" needs its folder before the file can be written.
      fs::create_directories((fs::path(dir_) / name).parent_path());
      testutil::WriteFileOrDie(fs::path(dir_) / name, bytes);
    }
    // -f also takes files an ignore rule would leave out. Files of earlier calls stay in the
    // working folder, so each commit holds them too unless they are overwritten or removed. A call
    // must change something, because git commit refuses to make an empty commit.
    Git("git add -A -f && git commit -q -m files");
    auto commit = project_->GetCommit(Trimmed("git rev-parse HEAD"));
    EXPECT_TRUE(commit.has_value());
    return commit.value_or(nullptr);
  }
};

TEST_F(CommitTest, FileIDsSkipDotNames) {
  auto commit = CommitFiles({{"project.json", "{}"}, {"A.varnel/info", "{}"}, {"B.varnel/info", "{}"},
                             {".hidden.varnel/info", "{}"}, {"notes.txt", "n"}});
  ASSERT_TRUE(commit);
  auto ids = commit->FileIDs();
  ASSERT_TRUE(ids.has_value());
  // An id is the name of a root entry without ".varnel". project.json and notes.txt lack the
  // suffix, and the hidden entry is left out despite having it.
  EXPECT_EQ(*ids, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(commit->FileExists("A").value_or(false), true);
  EXPECT_EQ(commit->FileTreeSHA("A").value_or(""), Trimmed("git rev-parse HEAD:A.varnel"));
  // A missing file is reported with its own error, so callers can tell it from a read that failed.
  EXPECT_TRUE(base::Is(commit->FileTreeSHA("C").error(), files::fileapi::ErrObjectNotFound));
  EXPECT_TRUE(base::Is(commit->File(kBg, "C").error(), files::fileapi::ErrObjectNotFound));
}

TEST_F(CommitTest, CommitMetaReadsOverItsDefaults) {
  // A branch whose metadata names it "Feature".
  Git("name=$(printf Feature | git hash-object -w --stdin) && "
      "tree=$(printf '100644 blob %s\\tname\\n' $name | git mktree) && "
      "git update-ref refs/meta/D $(git commit-tree -m meta $tree)");
  struct Case {
    const char* name;
    std::optional<std::string> blob;  // none: no commit.json
    std::string type;
    std::vector<std::string> file_ids;
    std::string source_name, destination_name;
  };
  // An absent and an empty commit.json both read as NORMAL without files, and fields that are
  // present replace these defaults. Branch names come from the branches' metadata: the stored
  // names are ignored, D gives "Feature", S has no metadata and gives "Unknown", and without a
  // branch id the name stays empty.
  const Case kCases[] = {
      {"absent", std::nullopt, "NORMAL", {}, "", ""},
      {"empty", "", "NORMAL", {}, "", ""},
      {"files only", R"({"fileIds":["a"]})", "NORMAL", {"a"}, "", ""},
      {"names from metadata",
       R"({"type":"MERGE","sourceBranchId":"S","sourceBranchName":"stored","destinationBranchId":"D",)"
       R"("destinationBranchName":"stored"})",
       "MERGE", {}, "Unknown", "Feature"},
  };
  // Fetches the commit by id on each call, so the second loop does not reuse the commit objects of
  // the first.
  auto expect_meta = [&](const std::string& sha, const Case& c) {
    auto commit = project_->GetCommit(sha);
    ASSERT_TRUE(commit.has_value());
    auto meta = (*commit)->CommitMeta();
    ASSERT_TRUE(meta.has_value()) << meta.error().Message();
    EXPECT_EQ(meta->Type, c.type);
    EXPECT_EQ(meta->FileIDs, c.file_ids);
    EXPECT_EQ(meta->SourceBranchName, c.source_name);
    EXPECT_EQ(meta->DestinationBranchName, c.destination_name);
  };
  std::vector<std::string> shas;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.blob) {
      CommitFiles({{"commit.json", *c.blob}});
    } else {
      // git rm fails when there is no such file, so this case has to run while the head holds a
      // commit.json. It stands first and removes the one the fixture's repository starts with.
      Git("git rm -q commit.json && git commit -q -m gone");
    }
    shas.push_back(Trimmed("git rev-parse HEAD"));
    expect_meta(shas.back(), c);
  }
  // Read again in the other order: each record is its own commit's.
  for (size_t i = std::size(kCases); i-- > 0;) {
    SCOPED_TRACE(std::string("again: ") + kCases[i].name);
    expect_meta(shas[i], kCases[i]);
  }
  // Malformed JSON is an error, whereas an empty blob falls back to the defaults.
  EXPECT_FALSE(CommitFiles({{"commit.json", "{not json"}})->CommitMeta().has_value());
  EXPECT_TRUE(CommitTypeValid("NORMAL"));
  // Types are matched with their exact case, and the empty string is not valid even though an
  // empty commit.json reads as NORMAL.
  for (const char* type : {"DRAFT", "FILE_LIBRARIES_UPDATED", "normal", ""}) EXPECT_FALSE(CommitTypeValid(type));
}

// The content of a commit.json can be kept for good because the commit never changes, but a branch
// can be renamed at any time. The test therefore expects the type and file ids from what was kept,
// and the branch name as it is now.
TEST_F(CommitTest, KeptCommitMetaIsPerCommitAndNamesBranchesAfresh) {
  Git("name=$(printf Feature | git hash-object -w --stdin) && "
      "tree=$(printf '100644 blob %s\\tname\\n' $name | git mktree) && "
      "git update-ref refs/meta/D $(git commit-tree -m meta $tree)");
  const std::string merge = CommitFiles({{"commit.json", R"({"type":"MERGE","destinationBranchId":"D"})"}})->SHA();
  const std::string plain = CommitFiles({{"commit.json", R"({"fileIds":["a"]})"}})->SHA();
  // Reading the metadata is what makes the facts learn it; without this loop the save below would
  // have nothing to write for these two commits.
  for (const std::string& sha : {merge, plain}) ASSERT_TRUE(project_->GetCommit(sha).value()->CommitMeta());
  ASSERT_FALSE(SaveCommitFacts(*project_));
  // Renamed after the save, so a branch name stored among the facts would come back as "Feature".
  SetMeta("D", kMetaName, "Renamed");

  // Opens the project anew for each read. Facts are shared by the handles of a project within the
  // process, so the new handle can answer from what the first one learnt.
  auto read = [&](const std::string& sha) {
    auto fresh = store_->GetProject(project_->ID());
    EXPECT_TRUE(fresh.has_value());
    auto meta = (*fresh)->GetCommit(sha).value()->CommitMeta();
    EXPECT_TRUE(meta.has_value());
    return meta.value_or(zub::CommitMeta{});
  };
  const zub::CommitMeta merged = read(merge);
  EXPECT_EQ(merged.Type, "MERGE");
  EXPECT_EQ(merged.DestinationBranchName, "Renamed");
  const zub::CommitMeta files = read(plain);
  EXPECT_EQ(files.Type, "NORMAL");
  EXPECT_EQ(files.FileIDs, std::vector<std::string>{"a"});
  // Shows that the save reached the store folder, which the reads above cannot prove since they
  // share the facts in memory.
  EXPECT_TRUE(fs::exists(fs::path(store_->StorePath) / "DerivedData" / project_->ID() / "commits" / "meta"));
}

TEST_F(CommitTest, ProjectMetaKeepsNullAndEmptyApart) {
  auto none = project_->GetCommit(Trimmed("git rev-parse HEAD"));
  ASSERT_TRUE(none.has_value());
  auto absent = (*none)->ProjectMeta();
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->Libraries.has_value());

  // Unlike commit.json, an empty project.json is an error of its own kind and does not read as
  // defaults.
  auto empty = CommitFiles({{"project.json", ""}})->ProjectMeta();
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), ErrEmptyEntry));

  // Null and an empty object must each be written as they were read. An empty name, on the other
  // hand, is dropped when writing, so the third pair is not the same on both sides.
  const std::pair<const char*, const char*> kRoundTrips[] = {
      {R"({"libraries":null})", R"({"libraries":null})"},
      {R"({"libraries":{}})", R"({"libraries":{}})"},
      {R"({"libraries":{"L":{"fileId":"L","name":"","projectId":"P"}}})",
       R"({"libraries":{"L":{"fileId":"L","projectId":"P"}}})"},
  };
  for (const auto& [stored, written] : kRoundTrips) {
    auto meta = CommitFiles({{"project.json", stored}})->ProjectMeta();
    ASSERT_TRUE(meta.has_value()) << stored;
    EXPECT_EQ(base::json::EncodeRecord(*meta).value(), written);
  }
  // Without the empty name these bytes differ from the last round trip, which gives git something
  // to commit.
  auto external = CommitFiles({{"project.json", R"({"libraries":{"L":{"fileId":"L","projectId":"P"}}})"}});
  EXPECT_TRUE(external->ProjectMeta()->Libraries->at("L").IsExternal());
}

TEST_F(CommitTest, MessagesAndTimes) {
  // git joins several -m texts as paragraphs with a blank line between them.
  Git("git commit -q --allow-empty -m 'Title' -m 'Second paragraph' -m 'Third'");
  auto commit = project_->GetCommit(Trimmed("git rev-parse HEAD"));
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ((*commit)->Title(), "Title");
  // The description starts after the blank line below the title and keeps the message's last line
  // feed.
  EXPECT_EQ((*commit)->Description(), "Second paragraph\n\nThird\n");
  EXPECT_EQ((*commit)->UserID(), "a");
  EXPECT_NE((*commit)->GitCommit(), nullptr);
  ASSERT_NE((*commit)->Parent(0), nullptr);
  // Asking for a parent past the last one gives null, so callers have to check before using it.
  EXPECT_EQ((*commit)->Parent(1), nullptr);

  using namespace std::chrono;
  // Times are cut down to the millisecond, never rounded up: 999.999 ms prints as .999. Before
  // 1970 the cut goes towards the earlier time, so the smallest clock value, which ends in
  // 43.145224192 seconds, prints as 43.145, where cutting towards zero would give 43.146. The two
  // limits are those of a 64-bit nanosecond count, and 2000-02-29 checks the leap day of a century
  // year.
  const std::pair<system_clock::time_point, const char*> kTimes[] = {
      {system_clock::time_point(milliseconds(1700000000999) + microseconds(999)), "2023-11-14T22:13:20.999Z"},
      {system_clock::time_point(seconds(0)), "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point(milliseconds(1700000000001)), "2023-11-14T22:13:20.001Z"},
      {system_clock::time_point(milliseconds(-1)), "1969-12-31T23:59:59.999Z"},
      {system_clock::time_point(seconds(951782400)), "2000-02-29T00:00:00.000Z"},
      {system_clock::time_point::max(), "2262-04-11T23:47:16.854Z"},
      {system_clock::time_point::min(), "1677-09-21T00:12:43.145Z"},
  };
  for (const auto& [time, text] : kTimes) EXPECT_EQ(util::UTCString(time), text);
}

TEST_F(CommitTest, UpdateMetaMovesOnlyItsReference) {
  const std::string head = Trimmed("git rev-parse master");
  // A second branch on the same commit, which would show an update that moves references by the
  // commit they point to and not by name.
  Git("git update-ref refs/heads/other master");
  // The first step of a two-step commit: a commit on top of master that moves no branch.
  const std::string staged = Trimmed("git commit-tree -p master -m 'Add A' $(git write-tree)");
  auto commit = project_->GetCommit(staged);
  ASSERT_TRUE(commit.has_value());
  const std::string before = Refs();
  CommitMeta meta;
  meta.Type = "FILE_ADDED";
  meta.FileIDs = {"A"};
  // With no parents given, the new commit takes those of the staged commit. It replaces the staged
  // commit on the branch and does not go on top of it, which is why master^ is the old head below.
  auto done = (*commit)->UpdateMeta(project_, meta, (*commit)->Message(), "refs/heads/master", std::nullopt);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse master"), (*done)->SHA());
  EXPECT_EQ(Trimmed("git rev-parse master^"), head);
  // Fields left empty, such as the branch names, do not appear in the written JSON.
  EXPECT_EQ(Git("git cat-file -p master:commit.json"), R"({"type":"FILE_ADDED","fileIds":["A"]})");
  EXPECT_EQ(Trimmed("git log -1 --format=%B master"), "Add A");
  // Puts the old head back in the one place where the new id stands, 40 characters for 40. If the
  // listing then equals the earlier one, no other reference was moved, added or removed.
  std::string after = Refs();
  EXPECT_EQ(after.replace(after.find((*done)->SHA()), 40, head), before);

  // The staged commit's parent is no longer master's head: refused.
  auto again = (*commit)->UpdateMeta(project_, meta, "again", "refs/heads/master", std::nullopt);
  EXPECT_FALSE(again.has_value());
  // The refused update must leave the branch at the commit of the first update.
  EXPECT_EQ(Trimmed("git rev-parse master"), (*done)->SHA());
  // Given the head as parent, it goes on top.
  auto on_top = (*commit)->UpdateMeta(project_, meta, "restore", "refs/heads/master",
                                      std::vector<std::string>{(*done)->SHA()});
  ASSERT_TRUE(on_top.has_value()) << on_top.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse master^"), (*done)->SHA());
  Git("git fsck --strict 2>&1");
}

TEST_F(CommitTest, CreateCommitFromParentPutsEntriesAtTheRoot) {
  auto head = project_->GetCommit(Trimmed("git rev-parse master"));
  ASSERT_TRUE(head.has_value());
  // git builds the subtree itself, so its id is known without relying on the code under test.
  const std::string subtree =
      Trimmed("printf '100644 blob %s\\tinfo\\n' $(printf '{}' | git hash-object -w --stdin) | git mktree");
  // 040000 is git's octal mode for a folder. The entry is added to the parent's root tree and
  // names an object the repository already holds.
  auto sha = CreateCommitFromParentWithContext(kBg, "refs/heads/master", **head, "Swap libraries",
                                               {{"F.varnel", subtree, 040000}});
  ASSERT_TRUE(sha.has_value()) << sha.error().Message();
  EXPECT_EQ(Trimmed("git rev-parse master"), *sha);
  EXPECT_EQ(Trimmed("git rev-parse master^"), (*head)->SHA());
  EXPECT_EQ(Trimmed("git rev-parse master:F.varnel"), subtree);
  EXPECT_EQ(Trimmed("git log -1 --format='%s|%ae' master"), "Swap libraries|u1@users.varnelapp.com");
  // An object id that is not hex must make the call fail, not end up in a tree.
  EXPECT_FALSE(CreateCommitFromParent("", **head, "m", {{"G.varnel", "nothex", 040000}}).has_value());
  // git's own checker must accept the trees and commits written here.
  Git("git fsck --strict 2>&1");
}

// The entries of each package as an outside reader sees them, one line per
// package: JSON entries by their decoded content (font references get a new
// id on every write).
std::vector<std::string> PackageDigests(const std::vector<fs::path>& packages) {
  std::string args;
  // Paths are wrapped in single quotes for the shell, so a path must not contain one itself.
  for (const fs::path& p : packages) args += " '" + p.string() + "'";
  // One Python process reads the packages in argument order and prints a row for each. Sorted
  // names and decoded JSON leave out what may differ between equal packages: the order of entries,
  // their times and compression, and the order of keys. Other entries are compared by their exact
  // bytes. The script stands in shell double quotes and so uses single quotes for its own strings.
  const std::string out = testutil::MustRun(
      "python3 -c \"\n"
      "import sys, zipfile, json, hashlib\n"
      "for path in sys.argv[1:]:\n"
      "  z = zipfile.ZipFile(path)\n"
      "  row = []\n"
      "  for n in sorted(z.namelist()):\n"
      "    b = z.read(n)\n"
      "    if n.endswith('.json'):\n"
      "      v = json.loads(b)\n"
      "      if n == 'document.json':\n"
      "        for f in v.get('fontReferences', []): f.pop('do_objectID', None)\n"
      "      b = json.dumps(v, sort_keys=True).encode()\n"
      "    row.append(n + '=' + hashlib.sha1(b).hexdigest())\n"
      "  print(' '.join(row))\n"
      "\"" + args);
  std::vector<std::string> rows;
  // Counts only lines that end in a line feed: "a\nb\n" gives two rows and no empty third one.
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    rows.push_back(out.substr(start, end - start));
  }
  return rows;
}

// The expected package is written from the same stored tree without going through a commit. What
// the tree format itself changes therefore does not count as a difference; the test is about the
// way through commits.
TEST_F(CommitTest, CorpusDocumentsGoThroughCommitsAndBack) {
  std::vector<fs::path> packages;
  for (const auto& e : fs::directory_iterator(testutil::SharedDir() / "corpus" / "sketch")) {
    // Packages of the SQLite era before zip are not read (yet).
    if (e.path().extension() == ".sketch" && testutil::ReadFileOrDie(e.path()).starts_with("PK")) {
      packages.push_back(e.path());
    }
  }
  const fs::path reference = testutil::SharedDir() / "corpus" / "sketch-reference";
  // Collects one shell command for the reference folders. set -e stops at the first zip that
  // fails, and each cd runs in a subshell, so the next one starts from the original folder.
  std::string zip_all = "set -e";
  for (const auto& version : fs::directory_iterator(reference)) {
    if (!version.is_directory()) continue;
    for (const auto& doc : fs::directory_iterator(version.path())) {
      // The version is part of the name, so documents with the same name in two versions do not
      // overwrite each other.
      const fs::path out = tmp_ / (version.path().filename().string() + "-" + doc.path().filename().string() + ".sketch");
      zip_all += "; (cd '" + doc.path().string() + "' && zip -q -r -X -D '" + out.string() + "' .)";
      packages.push_back(out);
    }
  }
  testutil::MustRun(zip_all);
  // Guards against a missing or nearly empty corpus, with which the loop below would pass without
  // testing much.
  ASSERT_GT(packages.size(), 50u);

  // Both lists grow by one per package, so the same index means the same document in packages,
  // outs and wants.
  std::vector<fs::path> outs, wants;
  std::string master = Trimmed("git rev-parse master");
  for (const fs::path& in : packages) {
    SCOPED_TRACE(in.filename().string());
    auto doc = files::registry::NewPathReader(in)->Read(kBg);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    (*doc)->SetUserPrefsDir(store_->UserPrefsDir());
    // path → libgit2 tree → commit on master.
    auto file_tree = files::registry::WriteTree(kBg, *doc, project_->Repo()->NewTreeBuilder());
    ASSERT_TRUE(file_tree.has_value()) << file_tree.error().Message();
    auto head = project_->GetCommit(master);
    ASSERT_TRUE(head.has_value());
    // Starts from the head's root tree, so the documents of earlier rounds stay in the commit
    // beside the new one.
    auto root = (*head)->TreeBuilder();
    ASSERT_FALSE(root->WriteTree((*doc)->Filename(), *file_tree));
    auto root_tree = root->Tree();
    ASSERT_TRUE(root_tree.has_value());
    auto made = project_->Repo()->CreateCommit("refs/heads/master", store_->GitSignature(), "add", *root_tree,
                                              {(*head)->SHA()});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    // The next round builds on this commit; a stale id here would give it the wrong parent and
    // leave out this document.
    master = (*made)->SHA();

    // commit → Commit.File → WriteToPath.
    auto commit = project_->GetCommit((*made)->SHA());
    ASSERT_TRUE(commit.has_value());
    auto stored = (*commit)->File(kBg, (*doc)->ID());
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    // The same metadata goes to both writes below, so it cannot make the two packages differ.
    auto metadata = files::registry::NewMetadataVersion(2);
    metadata->SetProjectID(project_->ID()).SetBranchID("master").SetFileID((*doc)->ID()).SetName("doc");
    (*stored)->SetMetadata(metadata);
    const fs::path out = tmp_ / ("out-" + std::to_string(outs.size()) + ".sketch");
    ASSERT_FALSE(files::registry::WriteToPath(kBg, *stored, out, false));
    outs.push_back(out);

    // What the round trip through a stored tree gives.
    auto direct = files::varnel::varnelv2::FromTree(*file_tree);
    ASSERT_TRUE(direct.has_value());
    (*direct)->SetUserPrefsDir(store_->UserPrefsDir());
    (*direct)->SetMetadata(metadata);
    const fs::path want = tmp_ / ("want-" + std::to_string(wants.size()) + ".sketch");
    ASSERT_FALSE(files::sketch::WriteToPath(kBg, *direct, want));
    wants.push_back(want);
  }
  // Digests are taken once for the whole lists, which starts Python twice and not twice per
  // package.
  const std::vector<std::string> got = PackageDigests(outs), expected = PackageDigests(wants);
  ASSERT_EQ(got.size(), packages.size());
  for (size_t i = 0; i < packages.size(); ++i) EXPECT_EQ(got[i], expected[i]) << packages[i].filename();
  // The file id is also attached to the written package as an extended attribute, outside the zip,
  // where the digests cannot see it. The temporary folder must be on a file system that supports
  // user attributes.
  EXPECT_NE(testutil::MustRun("getfattr -d -m - '" + outs.back().string() + "' 2>/dev/null")
                .find("user.com.varnelapp.metadata.fileId="),
            std::string::npos);
  // Reading documents and writing packages must not have moved the branch past the last commit
  // made here.
  EXPECT_EQ(Trimmed("git rev-parse master"), master);
  auto last = project_->GetCommit(master);
  auto all = (*last)->Files(kBg);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  std::set<std::string> ids;
  for (const auto& f : *all) ids.insert(f->ID());
  // Compared with FileIDs and not with the number of packages: two documents with the same file
  // name would share one entry in the root tree.
  EXPECT_EQ(ids.size(), (*last)->FileIDs()->size());
  Git("git fsck --strict 2>&1");
}

// A single unreadable document makes Files fail as a whole, so a caller never takes a shortened
// list for the complete one.
TEST_F(CommitTest, FilesFailOnTheFirstUnreadableFile) {
  auto commit = CommitFiles({{"A.varnel/info", "{not json"}});
  auto all = commit->Files(kBg);
  EXPECT_FALSE(all.has_value());
}

}  // namespace
}  // namespace zub
