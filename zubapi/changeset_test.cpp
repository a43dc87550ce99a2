#include "zubapi/changeset.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

#include "files/fileapi/object.h"
#include "zub/branch_draft.h"
#include "zubapi/internal/fixture_test.h"

namespace zubapi::internal {
namespace {

namespace fileapi = files::fileapi;

// Maps the paths that git lists (status letter, tab, path; or porcelain
// status lines) to the stored objects: "<file id> <object path> <letter>",
// the object path empty for the file's own entries. An object's own letter
// is its "data" entry's, else its "meta" entry's, else the first seen.
const char* kMapPaths = R"(import sys
rank = {'data': 0, 'meta': 1}
seen = {}
for line in sys.stdin.read().splitlines():
    if '\t' in line:
        letter, path = line.split('\t', 1)
    else:
        code, path = line[:2], line[3:]
        letter = 'A' if code == '??' else ('D' if 'D' in code else 'M')
    parts = path.split('/')
    if not parts[0].endswith('.varnel') or len(parts) < 2:
        continue
    fid, rest = parts[0][:-len('.varnel')], parts[1:]
    if rest[0] in ('info', 'manifest'):
        key, leaf = '', rest[0]
    elif rest[0] == 'shared':
        key, leaf = '/'.join(rest[:3]), '/'.join(rest[3:])
    elif rest[0] == 'data':
        key, leaf = '/'.join(rest[:2]), '/'.join(rest[2:])
    else:
        key, leaf = '/'.join(rest), ''
    r = rank.get(leaf, 2)
    old = seen.get((fid, key))
    if old is None or r < old[0]:
        seen[(fid, key)] = (r, letter[0])
for (fid, key), (r, letter) in sorted(seen.items()):
    print(fid, key, letter)
)";

std::string Letter(std::string_view status) {
  if (status == ChangeStatusAdded) return "A";
  if (status == ChangeStatusDeleted) return "D";
  return "M";
}

class ZubapiChangesetTest : public ServiceTest {
 protected:
  // "<file id> <object path> <letter>" of every object whose own entries
  // git lists.
  std::set<std::string> GitObjects(const std::string& git_command) {
    testutil::WriteFileOrDie(tmp_ / "map.py", kMapPaths);
    std::istringstream lines(Git(git_command + " | python3 " + (tmp_ / "map.py").string()));
    std::set<std::string> out;
    for (std::string line; std::getline(lines, line);) out.insert(line);
    return out;
  }

  static std::shared_ptr<fileapi::VarnelObject> Object(const Changeset& c, const std::string& ref) {
    if (auto it = c.Objects.New.find(ref); it != c.Objects.New.end()) return it->second;
    if (auto it = c.Objects.Old.find(ref); it != c.Objects.Old.end()) return it->second;
    return nullptr;
  }

  // The changeset agrees with git: every object git lists is changed with
  // git's status, files as "f <id>"; what git does not list is a page
  // changed through its items or an object changed through what it uses.
  void ExpectAgrees(const Changeset& c, const std::string& git_command) {
    std::set<std::string> git = GitObjects(git_command);
    std::set<std::string> git_files, ours_files, ours;
    for (const std::string& line : git) git_files.insert(line.substr(0, line.find(' ')));
    for (const ChangesetChangePtr& change : c.OrderedChanges) {
      auto object = Object(c, change->Ref);
      ASSERT_TRUE(object) << change->Ref;
      if (change->ObjectType == fileapi::kObjectTypeFile) {
        ours_files.insert(object->ID());
        continue;
      }
      const std::string line = object->FileID() + " " + object->Path() + " " + Letter(change->Status);
      if (git.contains(line)) {
        ours.insert(line);
        continue;
      }
      const std::string own = object->FileID() + " " + object->Path() + " ";
      for (const std::string& g : git) EXPECT_FALSE(g.starts_with(own)) << "git: " << g << ", ours: " << line;
      const bool through_items = change->ObjectType == fileapi::kObjectTypePage && change->Status != "added";
      EXPECT_TRUE(through_items || change->Status == ChangeStatusEditedIndirectly) << line << " " << change->Status;
    }
    EXPECT_EQ(ours_files, git_files);
    for (const std::string& g : git) {
      // File-level lines, and the file-data item that older containers hide.
      if (g.find("  ") == std::string::npos && g.find("/file-data ") == std::string::npos) {
        EXPECT_TRUE(ours.contains(g)) << "missing: " << g;
      }
    }
  }

  Changeset MustCommitChangeset(const CommitPtr& commit) {
    auto c = svc_->CommitChangeset(bg_, commit);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    return c ? *c : Changeset{};
  }
};

TEST_F(ZubapiChangesetTest, AddedEditedAndDeletedFilesAgreeWithDiffTree) {
  auto old_doc = Read(Corpus("sketch/vault--Design-428c04a.sketch"));
  auto new_doc = Read(Corpus("sketch/vault--Design-d066aa6.sketch"));
  ASSERT_TRUE(old_doc && new_doc);
  ASSERT_EQ(old_doc->ID(), new_doc->ID());

  // Added: the file, then each page followed by its layers, the shared
  // items, the resources; all "added".
  CommitPtr added = CommitDocs("master", {old_doc}, "add");
  Changeset c = MustCommitChangeset(added);
  EXPECT_EQ(c.SHA, added->SHA());
  EXPECT_EQ(c.CompareToSHA, added->ParentSHAs().front());
  EXPECT_EQ(c.BranchID, "");
  ASSERT_FALSE(c.OrderedChanges.empty());
  EXPECT_EQ(c.OrderedChanges.front()->Ref, "f:" + old_doc->ID());
  auto manifest = *c.Files.at("f:" + old_doc->ID())->Manifest();
  std::vector<std::string> want = {"f:" + old_doc->ID()};
  for (const auto& page : manifest->Pages()) {
    want.push_back(ObjRef(*page));
    for (const auto& item : page->Items()) want.push_back(ObjRef(*item));
  }
  std::vector<std::string> got;
  for (const auto& change : c.OrderedChanges) {
    if (change->ObjectType == fileapi::kObjectTypeSharedItem || change->ObjectType == fileapi::kObjectTypeResource) {
      continue;
    }
    got.push_back(change->Ref);
    EXPECT_EQ(change->Status, ChangeStatusAdded) << change->Ref;
  }
  EXPECT_EQ(got, want);
  ExpectAgrees(c, "git diff-tree -r --name-status " + added->SHA() + "^ " + added->SHA());

  // The real edit of the same document.
  CommitPtr edited = CommitDocs("master", {new_doc}, "edit");
  c = MustCommitChangeset(edited);
  ASSERT_FALSE(c.Changes.empty());
  EXPECT_EQ(c.Changes.at("f:" + new_doc->ID())->Status, ChangeStatusEdited);
  ExpectAgrees(c, "git diff-tree -r --name-status " + edited->SHA() + "^ " + edited->SHA());

  // Deleted by git itself: exactly the file.
  Git("git reset -q --hard");
  CommitPtr deleted = GitCommit("git rm -rq " + new_doc->Filename());
  c = MustCommitChangeset(deleted);
  ASSERT_EQ(c.OrderedChanges.size(), 1u);
  EXPECT_EQ(c.OrderedChanges.front()->Ref, "f:" + new_doc->ID());
  EXPECT_EQ(c.OrderedChanges.front()->Status, ChangeStatusDeleted);
  EXPECT_TRUE(c.Objects.New.empty());
  EXPECT_EQ(c.Objects.Old.size(), 1u);

  // The root commit compares to nothing.
  const std::string root = Trimmed("git rev-list --max-parents=0 HEAD");
  c = MustCommitChangeset(GetCommit(root));
  EXPECT_EQ(c.SHA, root);
  EXPECT_EQ(c.CompareToSHA, root);
  EXPECT_TRUE(c.Changes.empty());
}

// A symbol master's data edited by git: the master is "edited", exactly the
// layers that use it (directly or through another master) are "edited
// indirectly", and their pages "edited".
TEST_F(ZubapiChangesetTest, UsersOfAnEditedSymbolAreEditedIndirectly) {
  auto doc = Read(Zipped("121/symbols"));
  ASSERT_TRUE(doc);
  CommitDocs("master", {doc}, "add");
  Git("git reset -q --hard");
  // The masters and, per top-level layer, the masters it uses, from the
  // document's own JSON.
  const std::string users_script = R"(import json, os, sys
src = sys.argv[1]
layers, masters = {}, {}
def walk(layer, found):
    if layer.get('_class') == 'symbolInstance': found.add(layer['symbolID'])
    for child in layer.get('layers', []): walk(child, found)
for name in os.listdir(os.path.join(src, 'pages')):
    page = json.load(open(os.path.join(src, 'pages', name)))
    for layer in page['layers']:
        used = set()
        walk(layer, used)
        # A master is stored under its symbol id.
        master = layer['_class'] == 'symbolMaster'
        lid = (layer['symbolID'] if master else layer['do_objectID']).lower()
        layers[lid] = used
        if master: masters[layer['symbolID']] = lid
used_master = sorted(s for s in masters if any(s in u for u in layers.values()))[0]
users, frontier = set(), {used_master}
while frontier:
    new = {l for l, u in layers.items() if u & frontier} - users
    users |= new
    frontier = {s for s, m in masters.items() if m in new}
print(masters[used_master])
for u in sorted(users): print(u)
)";
  testutil::WriteFileOrDie(tmp_ / "users.py", users_script);
  std::istringstream out(testutil::MustRun("python3 " + (tmp_ / "users.py").string() + " " +
                                           Corpus("sketch-reference/121/symbols").string()));
  std::string master_id;
  std::getline(out, master_id);
  std::set<std::string> users;
  for (std::string line; std::getline(out, line);) users.insert(line);
  ASSERT_FALSE(users.empty());

  // Ids compare without regard to case: the document's JSON and the model
  // may spell them differently.
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::shared_ptr<fileapi::PageItem> master_object;
  auto pages = doc->Pages();
  ASSERT_TRUE(pages.has_value());
  for (const auto& page : *pages) {
    for (const auto& item : page->Items()) {
      if (lower(item->ID()) == master_id) master_object = item;
    }
  }
  ASSERT_TRUE(master_object) << master_id;
  const std::string data_path = doc->Filename() + "/" + master_object->Path() + "/data";
  CommitPtr edit = GitCommit("blob=$( (git cat-file blob HEAD:" + data_path +
                             "; echo) | git hash-object -w --stdin) && git update-index --cacheinfo 100644,$blob," +
                             data_path);
  Changeset c = MustCommitChangeset(edit);
  std::set<std::string> indirect;
  for (const auto& change : c.OrderedChanges) {
    auto object = c.Objects.New.at(change->Ref);
    if (change->Status == ChangeStatusEditedIndirectly) {
      indirect.insert(lower(object->ID()));
      auto item = std::dynamic_pointer_cast<fileapi::PageItem>(object);
      ASSERT_TRUE(item);
      auto page = c.Changes.find(ObjRef(*item->Page()));
      ASSERT_NE(page, c.Changes.end());
      EXPECT_EQ(page->second->Status, ChangeStatusEdited);
    }
  }
  EXPECT_EQ(indirect, users);
  EXPECT_EQ(c.Changes.at(ObjRef(*master_object))->Status, ChangeStatusEdited);
  ExpectAgrees(c, "git diff-tree -r --name-status HEAD^ HEAD");
}

TEST_F(ZubapiChangesetTest, WorkingTreeAndDraftAgreeWithGitStatus) {
  auto a = Read(Corpus("sketch/vault--Design-428c04a.sketch"));
  auto xd = Read(Zipped("121/symbols"));
  ASSERT_TRUE(a && xd);
  CommitPtr head = CommitDocs("master", {a}, "add");
  Git("git reset -q --hard");
  auto clean = svc_->WorkingTreeChangeset(bg_, project_);
  ASSERT_TRUE(clean.has_value()) << clean.error().Message();
  EXPECT_TRUE(clean->Changes.empty());
  EXPECT_EQ(clean->SHA, kWorkingCopySHA);
  EXPECT_EQ(clean->CompareToSHA, head->SHA());

  // A new document in the working folder and a layer of a removed.
  auto xd_tree = files::registry::WriteTree(bg_, xd, project_->Repo()->NewTreeBuilder());
  ASSERT_TRUE(xd_tree.has_value());
  Git("mkdir " + xd->Filename() + " && git --work-tree=" + xd->Filename() + " checkout " + (*xd_tree)->SHA() +
      " -- . && git reset -q");
  const std::string layer = Trimmed("ls " + a->Filename() + "/data | tail -1");
  Git("rm -r " + a->Filename() + "/data/" + layer);
  auto working = svc_->WorkingTreeChangeset(bg_, project_);
  ASSERT_TRUE(working.has_value()) << working.error().Message();
  EXPECT_EQ(working->Changes.at("f:" + xd->ID())->Status, ChangeStatusAdded);
  ExpectAgrees(*working, "git status --porcelain -uall");

  // With a draft, the draft alone.
  auto draft = GetBranch("master")->EnableBranchDraft(bg_);
  ASSERT_TRUE(draft.has_value());
  ASSERT_FALSE((*draft)->WriteFile(bg_, Read(Corpus("sketch/vault--Design-d066aa6.sketch"))));
  auto drafted = svc_->WorkingTreeChangeset(bg_, project_);
  ASSERT_TRUE(drafted.has_value()) << drafted.error().Message();
  EXPECT_FALSE(drafted->Changes.contains("f:" + xd->ID()));
  auto draft_sha = GetBranch("master")->DraftTree(bg_);
  ASSERT_TRUE(draft_sha.has_value());
  ExpectAgrees(*drafted, "git diff-tree -r --name-status " + head->SHA() + " " + (*draft_sha)->SHA());
}

TEST_F(ZubapiChangesetTest, BranchAndUpgradeChangesets) {
  auto old_doc = Read(Corpus("sketch/vault--Design-428c04a.sketch"));
  ASSERT_TRUE(old_doc);
  CommitPtr base = CommitDocs("master", {old_doc}, "add");
  auto master = svc_->BranchChangeset(bg_, GetBranch("master"));
  ASSERT_TRUE(master.has_value()) << master.error().Message();
  EXPECT_EQ(master->SHA, base->SHA());
  EXPECT_EQ(master->CompareToSHA, base->SHA());
  EXPECT_TRUE(master->Changes.empty());

  auto made = project_->CreateBranch(*GetBranch("master"), "feature", "");
  ASSERT_TRUE(made.has_value());
  CommitDocs((*made)->ID, {Read(Corpus("sketch/vault--Design-d066aa6.sketch"))}, "edit");
  // The parent moving on does not change what the branch changed.
  CommitDocs("master", {Read(Zipped("121/symbols"))}, "more");
  BranchPtr feature = GetBranch((*made)->ID);
  auto branch = svc_->BranchChangeset(bg_, feature);
  ASSERT_TRUE(branch.has_value()) << branch.error().Message();
  EXPECT_EQ(branch->BranchID, feature->ID);
  EXPECT_EQ(branch->SHA, feature->HeadSHA());
  EXPECT_EQ(branch->CompareToSHA, base->SHA());
  ExpectAgrees(*branch, "git diff-tree -r --name-status " + base->SHA() + " " + feature->HeadSHA());

  // An upgrade commit lists its files alone, "edited".
  BranchPtr on_master = GetBranch("master");
  zub::CommitMeta upgraded{.Type = std::string(zub::CommitTypeFileUpgraded), .FileIDs = {old_doc->ID()}};
  CommitPtr upgrade = Commit("master", TreeWith(on_master, {Read(Corpus("sketch/vault--Design-d066aa6.sketch"))}),
                             "upgrade", &upgraded);
  Changeset c = MustCommitChangeset(upgrade);
  ASSERT_EQ(c.OrderedChanges.size(), 1u);
  EXPECT_EQ(c.OrderedChanges.front()->Ref, "f:" + old_doc->ID());
  EXPECT_EQ(c.OrderedChanges.front()->Status, ChangeStatusEdited);
  EXPECT_TRUE(c.Files.empty());
  EXPECT_EQ(c.Objects.Old.size(), 1u);
}

TEST(ZubapiStatus, KindsOfDifference) {
  namespace s = store::storeapi;
  const std::vector<std::pair<s::Delta, std::string_view>> table = {
      {s::DeltaUnmodified, "none"},  {s::DeltaAdded, "added"},    {s::DeltaCopied, "added"},
      {s::DeltaUntracked, "added"},  {s::DeltaModified, "edited"}, {s::DeltaRenamed, "edited"},
      {s::DeltaDeleted, "deleted"},  {s::DeltaIgnored, ""},       {s::DeltaTypeChange, ""},
      {s::DeltaUnreadable, ""},      {s::DeltaConflicted, ""},    {0, ""},
  };
  for (const auto& [delta, status] : table) EXPECT_EQ(StatusFromDelta(delta), status) << delta;
}

}  // namespace
}  // namespace zubapi::internal
