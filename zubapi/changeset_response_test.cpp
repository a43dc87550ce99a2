/*
 * Tests the metadata comparison and the three changeset operations by setting their answers
 * against values worked out separately. The comparison runs over a table of JSON pairs, while the
 * response tests commit stored design documents to a real repository, change them through the
 * service or by git, and ask for the changeset of a commit, a working tree or a branch. Each such
 * response is encoded to JSON and handed to a Python script that recomputes metadata changes,
 * positions and dates from git's own output; further checks name the records and views expected. A
 * second script makes the same kind of edit on disk and reports the ids it chose. Steps within a
 * test build on one history, so their order matters.
 */
#include "zubapi/changeset_response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>

#include "base/json/record.h"
#include "zub/util/time.h"
#include "zubapi/internal/fixture_test.h"

namespace zubapi::internal {
namespace {

namespace jsonv2 = zub::json::jsonv2;
using base::json::Value;

// Checks a response against git in the repository (the working directory):
// keys in the tables' order, views sorted by id, every record's "meta" equal
// to a flattening of the two metadata blobs, positions as in the stored
// manifests, and the dates of each view.
//   check.py <response> <mode> [<commit time>]
// mode "commit": non-deleted files and layers are dated at the commit;
// mode "worktree": dated "WorkingCopySHA"; mode "branch", and deleted ones
// in every mode: at their last change on that side (git log --first-parent).
const char* kCheck = R"PY(import json, subprocess, sys
resp_path, mode = sys.argv[1], sys.argv[2]
def pairs(p): return p
doc = json.load(open(resp_path), object_pairs_hook=pairs)
def keys(p): return [k for k, _ in p]
def ordered(p, table):
    ks = keys(p)
    assert all(k in table for k in ks), (ks, table)
    assert ks == sorted(ks, key=table.index), (ks, table)
ordered(doc, ["changeset", "files", "pages", "layers", "sharedData"])
cs_pairs = dict(doc)["changeset"]
ordered(cs_pairs, ["projectId", "branchId", "id", "sha", "compareToSha", "changes", "additionalSize"])
record_keys = ["type", "objectType", "status", "hasPreview", "meta", "fileId", "pageId", "layerId", "objectId"]
for rec in dict(cs_pairs)["changes"]:
    ordered(rec, record_keys)
    for k in ["type", "objectType", "status", "hasPreview", "meta", "fileId", "objectId"]:
        assert k in keys(rec), (k, rec)
view_keys = {
    "files": ["id", "name", "type", "isLibrary", "applicationVersion", "applicationDocumentVersion", "version",
              "projectId", "sha", "lastChangedAtSha", "updatedAt"],
    "pages": ["id", "name", "projectId", "sha", "fileId", "type", "order"],
    "layers": ["id", "name", "type", "width", "height", "x", "y", "lastChangedAtSha", "projectId", "sha", "fileId",
               "pageId", "updatedAt", "order", "libraryId", "libraryName", "version"],
    "sharedData": ["projectId", "sha", "fileId", "id", "name", "type", "version", "libraryId", "libraryName"],
}
for name, table in view_keys.items():
    for v in dict(doc).get(name, []):
        ordered(v, table)
plain = json.load(open(resp_path))
cs = plain["changeset"]
for name in view_keys:
    ids = [v["id"] for v in plain.get(name, [])]
    assert ids == sorted(ids), name

def git(*args):
    r = subprocess.run(["git"] + list(args), capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None
def blob(sha, path):
    if sha == "WorkingCopySHA":
        try: return json.load(open(path))
        except FileNotFoundError: return None
    out = git("cat-file", "-p", "%s:%s" % (sha, path))
    return None if out is None else json.loads(out)
def flat(m, prefix=None, out=None):
    out = {} if out is None else out
    for k, v in m.items():
        key = k if prefix is None else prefix + "." + k
        if isinstance(v, dict): flat(v, key, out)
        else: out[key] = v
    return out
def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool): return type(a) is type(b) and a == b
    return a == b
def changes(old, new):
    if old is None or new is None: return {}
    o, n = flat(old), flat(new)
    out = {}
    for k in sorted(set(o) | set(n)):
        if k not in o or k not in n or not same(o[k], n[k]): out[k] = [o.get(k), n.get(k)]
    return out
new_sha, old_sha = cs["sha"], cs["compareToSha"]
views = {(v["fileId"] if "fileId" in v else v["id"], v["id"]): v for n in view_keys for v in plain.get(n, [])}
manifests = {}
def positions(sha, fid):
    if (sha, fid) not in manifests:
        m = blob(sha, fid + ".varnel/manifest")
        pos = {}
        for i, p in enumerate(m["pages"]):
            pos[p["id"]] = i
            for j, l in enumerate(p.get("layers") or []): pos[l["id"]] = j
        manifests[(sha, fid)] = pos
    return manifests[(sha, fid)]
for rec in cs["changes"]:
    fid, oid, kind, status = rec["fileId"], rec["objectId"], rec["type"], rec["status"]
    assert rec["objectType"] == kind
    assert rec["hasPreview"] == (kind in ("layer", "shared-item")), rec
    if kind == "resource":
        assert rec["meta"] is None and status != "deleted", rec
        continue
    if kind == "file":
        path = fid + ".varnel/info"
    elif kind in ("page", "layer"):
        path = "%s.varnel/data/%s/meta" % (fid, oid)
    else:
        continue
    if status == "deleted":
        want = {}
    else:
        want = changes(blob(old_sha, path), blob(new_sha, path))
    if kind == "file":
        # What the design application's package held beside its document
        # (meta.json's history, previews) is kept for the export only.
        want = {k: v for k, v in want.items() if not k.startswith("applicationPackage.")}
    assert rec["meta"] == want, (rec, want)
    side = old_sha if status == "deleted" else new_sha
    if kind in ("page", "layer"):
        view = views[(fid, oid)]
        assert view["sha"] == side, (view, side)
        assert view["order"] == positions(side, fid)[oid], (view, positions(side, fid).get(oid))
    if kind in ("file", "layer"):
        view = views[(fid, oid)]
        rel = fid + ".varnel" if kind == "file" else "%s.varnel/data/%s" % (fid, oid)
        if mode == "worktree" and status != "deleted":
            assert view["lastChangedAtSha"] == "WorkingCopySHA", view
        elif mode == "commit" and status != "deleted":
            assert view["lastChangedAtSha"] == new_sha and view["updatedAt"] == sys.argv[3], view
        else:
            last = git("log", "-1", "--first-parent", "--format=%H", side, "--", rel).strip()
            assert view["lastChangedAtSha"] == last, (view, last)
print("ok")
)PY";

// Edits a stored document in the working tree:
//   edit.py <file id>
// On the first page with at least two layers ("edited"): renames its first
// layer and gives it a new extra key, removes its last layer; removes the
// second page with its layers ("removed"); changes the data, not the
// metadata, of the third page if there is one ("touched"). Prints the ids chosen as JSON.
const char* kEdit = R"PY(import json, os, shutil, sys
fid = sys.argv[1]
root = fid + ".varnel"
man = json.load(open(root + "/manifest"))
pages = man["pages"]
edited = next(p for p in pages if len(p.get("layers") or []) >= 2)
others = [p for p in pages if p is not edited]
removed, touched = others[0], (others[1] if len(others) > 1 else None)
first, last = edited["layers"][0]["id"], edited["layers"][-1]["id"]
meta_path = "%s/data/%s/meta" % (root, first)
meta = json.load(open(meta_path))
meta["name"] = "Renamed layer"
meta.setdefault("meta", {})["addedKey"] = "v"
json.dump(meta, open(meta_path, "w"))
shutil.rmtree("%s/data/%s" % (root, last))
edited["layers"] = edited["layers"][:-1]
for l in removed.get("layers") or []:
    shutil.rmtree("%s/data/%s" % (root, l["id"]))
shutil.rmtree("%s/data/%s" % (root, removed["id"]))
man["pages"] = [p for p in pages if p is not removed]
json.dump(man, open(root + "/manifest", "w"))
if touched:
    data_path = "%s/data/%s/data" % (root, touched["id"])
    data = json.load(open(data_path))
    data["addedByTest"] = 1
    json.dump(data, open(data_path, "w"))
print(json.dumps({"edited": edited["id"], "renamed": first, "dropped": last, "removed": removed["id"],
                  "removedLayers": [l["id"] for l in removed.get("layers") or []], "touched": touched["id"] if touched else ""}))
)PY";

// An encoding failure is recorded without ending the test, and the empty string returned then
// makes the caller's comparison fail as well.
std::string Encoded(const jsonv2::ChangesetResponse& resp) {
  base::Result<std::string> text = base::json::EncodeRecord(resp);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Scans in response order and returns the first record with this object id, or nullptr. The file
// id is not compared, so the id has to be unique across the files listed. The pointer leads into
// resp and lasts only as long as that response does.
const jsonv2::ChangesetChange* FindRecord(const jsonv2::ChangesetResponse& resp, const std::string& id) {
  for (const auto& c : resp.Changeset.Changes) {
    if (c.ObjectID == id) return &c;
  }
  return nullptr;
}

// Works on any list whose elements have an ID, so the same scan serves both pages and layers.
template <class V>
bool HasView(const std::vector<V>& views, const std::string& id) {
  for (const V& v : views) {
    if (v.ID == id) return true;
  }
  return false;
}

// Puts the two scripts into the temporary directory before each test. They are run from the
// repository, since both open documents by paths relative to the working directory.
class ChangesetResponseTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    testutil::WriteFileOrDie(tmp_ / "check.py", kCheck);
    testutil::WriteFileOrDie(tmp_ / "edit.py", kEdit);
  }

  // Runs the checker on the encoded response.
  void ExpectAgreesWithGit(const jsonv2::ChangesetResponse& resp, const std::string& mode,
                           const std::string& time = "") {
    // The checker takes a path, so the response goes through a file; a second check in the same
    // test overwrites the first one's.
    testutil::WriteFileOrDie(tmp_ / "resp.json", Encoded(resp));
    // The script prints "ok" only after its last assertion, so a failed one leaves the output
    // without it and the comparison fails. The quotes keep an empty time as an argument of its
    // own; only mode "commit" reads it.
    EXPECT_EQ(Git("/usr/bin/python3 " + (tmp_ / "check.py").string() + " " + (tmp_ / "resp.json").string() + " " +
                  mode + " '" + time + "'"),
              "ok\n");
  }

  // Changes files on disk and commits nothing, so the caller decides whether the edit becomes a
  // commit or stays in the working tree. The document must be checked out and have a page with two
  // or more layers plus at least one other page; otherwise the script stops before printing,
  // decoding fails and a null Value comes back.
  base::json::Value Edit(const std::string& file_id) {
    auto chosen = base::json::Decode(Git("/usr/bin/python3 " + (tmp_ / "edit.py").string() + " " + file_id));
    EXPECT_TRUE(chosen.has_value());
    return chosen ? *chosen : Value();
  }
};

// Both inputs must be JSON maps, because the test reads them as such. The expected result is
// compared as encoded text, so key order and number form count too.
struct MetaCase {
  std::string_view name, old_json, new_json, want;
};

TEST(ChangesetResponseMeta, CalculateMetaChangesFlattensAndComparesByValue) {
  // In "kind change" the old side flattens to m.x = 1 and the new one to m = "x". The keys are
  // therefore different, and the result has two entries: m as [null,"x"] and m.x as [1,null]. In
  // the large integer case the two values are 2^53 + 1 and 2^53; turning the integer into a double
  // would round it to the other value and hide the change.
  const MetaCase kCases[] = {
      {"nested value changed", R"({"meta":{"x":1}})", R"({"meta":{"x":2}})", R"({"meta.x":[1,2]})"},
      {"key added", R"({"a":"x"})", R"({"a":"x","b":true})", R"({"b":[null,true]})"},
      {"key removed", R"({"a":"x","b":[1]})", R"({"a":"x"})", R"({"b":[[1],null]})"},
      {"null kept apart from missing", R"({"a":null})", R"({})", R"({"a":[null,null]})"},
      {"integer equals its double", R"({"n":1})", R"({"n":1.0})", R"({})"},
      {"large integer against the nearest double", R"({"n":9007199254740993})", R"({"n":9007199254740992.0})",
       R"({"n":[9007199254740993,9007199254740992]})"},
      {"fraction differs", R"({"n":1})", R"({"n":1.5})", R"({"n":[1,1.5]})"},
      {"equal lists unchanged", R"({"l":[1,{"a":[2.0]}]})", R"({"l":[1.0,{"a":[2]}]})", R"({})"},
      {"lists differ deeply", R"({"l":[{"a":1}]})", R"({"l":[{"a":2}]})", R"({"l":[[{"a":1}],[{"a":2}]]})"},
      {"kind change", R"({"m":{"x":1}})", R"({"m":"x"})", R"({"m":[null,"x"],"m.x":[1,null]})"},
      {"bool is no number", R"({"b":true})", R"({"b":1})", R"({"b":[true,1]})"},
  };
  for (const MetaCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Keeping integers matters for 9007199254740993, which no double can hold: decoded as a
    // double, it would already equal the other side before the comparison ran.
    auto old_map = base::json::Decode(c.old_json, {.keep_integers = true});
    auto new_map = base::json::Decode(c.new_json, {.keep_integers = true});
    ASSERT_TRUE(old_map && new_map);
    jsonv2::MetaChanges got = CalculateMetaChanges(&old_map->AsMap(), &new_map->AsMap());
    auto text = base::json::EncodeRecord(got);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
  // Either side absent: nothing.
  base::json::Map some{{"a", 1}};
  // An absent map is not the same as an empty one. Against {} every key of the other side would be
  // reported with null, as in the "null kept apart from missing" case, while nullptr gives no
  // entries at all.
  EXPECT_TRUE(CalculateMetaChanges(nullptr, &some).empty());
  EXPECT_TRUE(CalculateMetaChanges(&some, nullptr).empty());
}

// Walks one history through four stages: a document added, replaced by a later state, edited by
// git, and finally the root commit. Each stage compares with the one before, so they cannot be
// reordered.
TEST_F(ChangesetResponseTest, CommitResponseAgreesWithGit) {
  auto doc = Read(Corpus("sketch/vault--Design-428c04a.sketch"));
  ASSERT_TRUE(doc);
  // This is not the repository's first commit: it has a parent to compare with, which is why its
  // changes are not empty, unlike the root's at the end of the test.
  CommitPtr added = CommitDocs("master", {doc}, "add");

  // The commit that adds the document: everything "added", empty metadata
  // changes, dated at the commit.
  auto resp = svc_->CommitChangesetResponse(bg_, added, {});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // A commit's changeset is identified by the commit and names no branch, even though the commit
  // was made on master.
  EXPECT_EQ((*resp)->Changeset.ID, added->SHA());
  EXPECT_EQ((*resp)->Changeset.BranchID, "");
  ASSERT_FALSE((*resp)->Changeset.Changes.empty());
  // The checker compares this text with each view's "updatedAt" character by character, so it must
  // be formatted the same way as in the response.
  const std::string added_time = zub::json::jsonv1::TimeText(added->Time());
  ExpectAgreesWithGit(**resp, "commit", added_time);

  // A real edit of the same document.
  CommitPtr real = CommitDocs("master", {Read(Corpus("sketch/vault--Design-d066aa6.sketch"))}, "real edit");
  resp = svc_->CommitChangesetResponse(bg_, real, {});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ExpectAgreesWithGit(**resp, "commit", zub::json::jsonv1::TimeText(real->Time()));
  // Looking up the second document by the first one's id works because both are states of the same
  // document; with different ids the file would be listed as added, not edited.
  const jsonv2::ChangesetChange* file = FindRecord(**resp, doc->ID());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Status, ChangeStatusEdited);
  EXPECT_FALSE(file->Meta->empty());  // the application versions differ

  // Edits by git: a renamed layer, a dropped layer, a removed page, a page
  // whose data alone changed.
  Git("git reset -q --hard");
  // The script reads and rewrites checked-out files, so the reset has to come first to bring them
  // to the last commit.
  Value chosen = Edit(doc->ID());
  // Adding everything also stages the directories that the script deleted, so the dropped layer
  // and the removed page become part of the commit.
  CommitPtr edited = GitCommit("git add -A");
  resp = svc_->CommitChangesetResponse(bg_, edited, {});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ExpectAgreesWithGit(**resp, "commit", zub::json::jsonv1::TimeText(edited->Time()));
  // This reference, and the record pointers found through it, lead into the response that resp
  // holds now. They must not be used after resp is assigned again for the root commit.
  const jsonv2::ChangesetResponse& r = **resp;
  // Fits only the keys for which the script prints a single string; "removedLayers" is a list and
  // is read separately below.
  auto id = [&](std::string_view key) { return chosen.Find(key)->AsText(); };

  const jsonv2::ChangesetChange* renamed = FindRecord(r, id("renamed"));
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->Status, ChangeStatusEdited);
  EXPECT_EQ(renamed->PageID, id("edited"));
  EXPECT_EQ(renamed->LayerID, id("renamed"));
  // Asserted, not just expected, because at() on the next line would throw if the key were
  // missing.
  ASSERT_TRUE(renamed->Meta->contains("meta.addedKey"));
  // The script puts addedKey inside the nested map "meta", which flattening turns into
  // "meta.addedKey". The old side lacks it, so the pair is [null,"v"].
  EXPECT_EQ(renamed->Meta->at("meta.addedKey"), (std::vector<Value>{Value(), Value("v")}));
  // Only the new half is compared; the old half is whatever name the stored document gave the
  // layer.
  EXPECT_EQ(renamed->Meta->at("name")[1], Value("Renamed layer"));

  // Dropped from a page that stays: "deleted" with empty metadata changes.
  const jsonv2::ChangesetChange* dropped = FindRecord(r, id("dropped"));
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->Status, ChangeStatusDeleted);
  EXPECT_TRUE(dropped->Meta->empty());
  // A deleted layer still gets a view, read from the side compared with, because the new side no
  // longer has it.
  EXPECT_TRUE(HasView(r.Layers, id("dropped")));

  // The page changed through its layers alone: "none".
  const jsonv2::ChangesetChange* page = FindRecord(r, id("edited"));
  ASSERT_NE(page, nullptr);
  // The page has a record although its own status is "none", unlike the page below whose data
  // alone changed, which has a view but no record.
  EXPECT_EQ(page->Status, ChangeStatusNone);

  // A removed page is "deleted"; its layers went with it and are not listed.
  const jsonv2::ChangesetChange* removed = FindRecord(r, id("removed"));
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->Status, ChangeStatusDeleted);
  // Neither a record nor a view may remain for these layers: the page's "deleted" record stands
  // for all of them. The layer dropped from a surviving page, by contrast, has both.
  for (const Value& layer : chosen.Find("removedLayers")->AsList()) {
    EXPECT_EQ(FindRecord(r, layer.AsText()), nullptr) << layer.AsText();
    EXPECT_FALSE(HasView(r.Layers, layer.AsText()));
  }

  // Only the page's data changed: listed among the pages, no record.
  EXPECT_EQ(FindRecord(r, id("touched")), nullptr);
  // The script reports an empty id when the document has fewer than three pages, so this check
  // needs a document with at least three.
  EXPECT_TRUE(HasView(r.Pages, id("touched")));

  // The root commit: the header alone.
  const std::string root = Trimmed("git rev-list --max-parents=0 HEAD");
  // A root commit has no parent, so it is compared with itself and both shas are its own.
  resp = svc_->CommitChangesetResponse(bg_, GetCommit(root), {});
  ASSERT_TRUE(resp.has_value());
  // Comparing the whole text also pins which keys are left out: the empty view lists and
  // "additionalSize" do not appear, while "changes" stays as an empty list.
  EXPECT_EQ(Encoded(**resp), R"({"changeset":{"projectId":")" + project_->ID() + R"(","branchId":"","id":")" + root +
                                 R"(","sha":")" + root + R"(","compareToSha":")" + root + R"(","changes":[]}})");
}

TEST_F(ChangesetResponseTest, WorkingTreeResponseIsDatedNow) {
  auto doc = Read(Corpus("sketch/varlet-design-resources--components.sketch"));
  ASSERT_TRUE(doc);
  CommitDocs("master", {doc}, "add");
  Git("git reset -q --hard");
  // The edit is deliberately left uncommitted, so the changes exist only in the working tree when
  // the response is built.
  Value chosen = Edit(doc->ID());
  // The second of slack on either side absorbs any rounding when times are written as text.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto resp = svc_->WorkingTreeChangesetResponse(bg_, project_, {});
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  const jsonv2::ChangesetResponse& r = **resp;
  EXPECT_EQ(r.Changeset.SHA, "WorkingCopySHA");
  // Unlike a commit's changeset, this one takes the project's id as its own and names the branch
  // that is checked out.
  EXPECT_EQ(r.Changeset.ID, project_->ID());
  EXPECT_EQ(r.Changeset.BranchID, "master");
  ExpectAgreesWithGit(r, "worktree");
  // The bounds are compared as text, which works only while the order of these strings is the
  // order of the times they stand for.
  const std::string earliest = zub::util::UTCString(before), latest = zub::util::UTCString(after);
  bool saw_layer = false;
  for (const auto& layer : r.Layers) {
    // A deleted layer's view carries the sha of the side compared with and keeps its older date,
    // so it is passed over.
    if (layer.Sha != "WorkingCopySHA") continue;
    saw_layer = true;
    EXPECT_EQ(layer.LastChangedAtSHA, "WorkingCopySHA");
    EXPECT_GE(layer.UpdatedAt, earliest);
    EXPECT_LE(layer.UpdatedAt, latest);
  }
  // Without this flag the loop would also pass if it had skipped every layer. The renamed layer
  // guarantees at least one with the working tree's sha.
  EXPECT_TRUE(saw_layer);
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].LastChangedAtSHA, "WorkingCopySHA");
  EXPECT_NE(FindRecord(r, chosen.Find("renamed")->AsText()), nullptr);
}

// Resources: "additionalSize" only when asked for, counting the added
// resources' blobs; no record for a deleted resource.
TEST_F(ChangesetResponseTest, ResourcesAndTheirAdditionalSize) {
  auto doc = Read(Corpus("xd/TheMovieFinder-iOS--Design.xd"));
  ASSERT_TRUE(doc);
  CommitPtr added = CommitDocs("master", {doc}, "add");
  const std::string folder = doc->Filename() + "/resources";
  // Works out the expected size from git alone. The raw diff against the parent lists the added
  // blobs, whose fourth column is the new blob's id; cat-file turns each id into a size and awk
  // adds them up, so blobs of 10 and 20 bytes give 30. A blob added under two paths counts twice.
  const std::string want = Trimmed("git diff-tree -r --diff-filter=A --format= " + added->SHA() + "^ " +
                                   added->SHA() + " -- " + folder + " | awk '{print $4}' | git cat-file --batch-check='%(objectsize)' | "
                                   "awk '{s += $1} END {print s}'");
  // With nothing added awk prints an unset variable, which is an empty line, and with only empty
  // blobs it prints 0. Either would leave the size comparison below proving nothing.
  ASSERT_NE(want, "");
  ASSERT_NE(want, "0");

  auto plain = svc_->CommitChangesetResponse(bg_, added, {});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  // The key must be absent altogether when the size was not requested, not present with a zero.
  EXPECT_EQ(Encoded(**plain).find("additionalSize"), std::string::npos);
  auto sized = svc_->CommitChangesetResponse(bg_, added, {.IncludeAdditionalSize = true, .HistoryCache = nullptr});
  ASSERT_TRUE(sized.has_value()) << sized.error().Message();
  EXPECT_EQ(std::to_string((*sized)->Changeset.AdditionalSize), want);
  int resources = 0;
  for (const auto& c : (*sized)->Changeset.Changes) {
    if (c.Type != "resource") continue;
    ++resources;
    // A resource has no metadata changes at all, written as null, whereas a deleted layer has an
    // empty map.
    EXPECT_FALSE(c.Meta.has_value());
    EXPECT_FALSE(c.HasPreview);
    EXPECT_EQ(c.Status, ChangeStatusAdded);
  }
  // The document is new in this commit, so every entry of its resources folder must have exactly
  // one record.
  EXPECT_EQ(std::to_string(resources), Trimmed("git ls-tree --name-only " + added->SHA() + " " + folder + "/ | wc -l"));
  ExpectAgreesWithGit(**sized, "commit", zub::json::jsonv1::TimeText(added->Time()));

  // One resource deleted by git: no record, and nothing to count.
  Git("git reset -q --hard");
  // Takes the first resource by name from the tree; ls-tree prints its full path, which git rm can
  // use directly.
  const std::string gone = Trimmed("git ls-tree --name-only " + added->SHA() + " " + folder + "/ | head -1");
  CommitPtr deleted = GitCommit("git rm -rq " + gone);
  auto after = svc_->CommitChangesetResponse(bg_, deleted, {.IncludeAdditionalSize = true, .HistoryCache = nullptr});
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  for (const auto& c : (*after)->Changeset.Changes) EXPECT_NE(c.Type, "resource") << c.ObjectID;
  // The size was requested here, so zero means that a removal neither adds to the total nor is
  // subtracted from it.
  EXPECT_EQ((*after)->Changeset.AdditionalSize, 0);
}

// A branch lists only what its own commits changed: with its parent moved
// back behind the branch's start, the layer changed before the start is
// left out while the file's record stays; the layer changed on the branch
// is listed. Checked against git's first-parent log and rev-list.
TEST_F(ChangesetResponseTest, BranchResponseKeepsTheBranchsOwnChanges) {
  auto doc = Read(Corpus("sketch/vault--Design-428c04a.sketch"));
  ASSERT_TRUE(doc);
  CommitPtr base = CommitDocs("master", {doc}, "add");
  auto manifest = *doc->Manifest();
  std::vector<std::string> layer_ids;
  for (const auto& page : manifest->Pages()) {
    for (const auto& item : page->Items()) layer_ids.push_back(item->ID());
  }
  // Two layers are needed: one renamed on master before the branch starts, the other on the branch
  // itself.
  ASSERT_GE(layer_ids.size(), 2u);
  // Only builds a shell command; it takes effect on whichever branch is checked out when GitCommit
  // runs it. The layer id and name land inside Python and shell quotes, so they must contain no
  // quotes themselves.
  auto rename = [&](const std::string& layer, const std::string& name) {
    return "/usr/bin/python3 -c \"import json; p='" + doc->Filename() + "/data/" + layer +
           "/meta'; m=json.load(open(p)); m['name']='" + name + "'; json.dump(m, open(p, 'w'))\" && git add -A";
  };
  Git("git reset -q --hard");
  CommitPtr before_start = GitCommit(rename(layer_ids[0], "on master"));

  // Fetched after the rename was committed, so that the new branch starts at that commit and not
  // at base.
  BranchPtr master = GetBranch("master");
  auto made = project_->CreateBranch(*master, "b", "");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const std::string branch_id = (*made)->ID;

  // No own changes yet: the header alone.
  auto empty = svc_->BranchChangesetResponse(bg_, GetBranch(branch_id), {});
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  const std::string head = before_start->SHA();
  // Branch and parent share a head here, so both shas are that head, and the branch's id serves as
  // the changeset's id too.
  EXPECT_EQ(Encoded(**empty), R"({"changeset":{"projectId":")" + project_->ID() + R"(","branchId":")" + branch_id +
                                  R"(","id":")" + branch_id + R"(","sha":")" + head + R"(","compareToSha":")" + head +
                                  R"(","changes":[]}})");

  Git("git checkout -q " + branch_id);
  CommitPtr own = GitCommit(rename(layer_ids[1], "on the branch"));
  // Moves master back without touching the branch. History is now base, before_start, own, with
  // master at base and the branch at own. A plain comparison of the two heads would show both
  // renames, although only the second was made on the branch.
  Git("git checkout -q master && git update-ref refs/heads/master " + base->SHA());

  auto resp = svc_->BranchChangesetResponse(bg_, GetBranch(branch_id), {});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  const jsonv2::ChangesetResponse& r = **resp;
  EXPECT_EQ(r.Changeset.ID, branch_id);
  EXPECT_EQ(r.Changeset.SHA, own->SHA());
  EXPECT_EQ(r.Changeset.CompareToSHA, base->SHA());
  ExpectAgreesWithGit(r, "branch");

  std::set<std::string> own_commits;
  // The range leaves out its starting commit, so with this history it holds own alone.
  std::istringstream revs(Git("git rev-list " + before_start->SHA() + ".." + own->SHA()));
  for (std::string line; std::getline(revs, line);) own_commits.insert(line);
  std::set<std::string> listed, want;
  for (const auto& c : r.Changeset.Changes) {
    if (c.Type == "layer") listed.insert(c.ObjectID);
  }
  for (const std::string& layer : {layer_ids[0], layer_ids[1]}) {
    // For the first layer git names before_start, which is outside the range, and for the second
    // it names own, so only the second is wanted.
    const std::string last = Trimmed("git log -1 --first-parent --format=%H " + own->SHA() + " -- " +
                                     doc->Filename() + "/data/" + layer);
    if (own_commits.contains(last)) want.insert(layer);
  }
  EXPECT_EQ(listed, want);
  // Pins the set to the known layer, since two sets that were both empty would also have been
  // equal.
  EXPECT_EQ(listed, (std::set<std::string>{layer_ids[1]}));
  EXPECT_FALSE(HasView(r.Layers, layer_ids[0]));
  const jsonv2::ChangesetChange* file = FindRecord(r, doc->ID());
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(r.Files.size(), 1u);
  // Only the branch's own rename may date the file, although the earlier rename lies in the
  // compared range as well.
  EXPECT_EQ(r.Files[0].LastChangedAtSHA, own->SHA());
  for (const auto& layer : r.Layers) EXPECT_EQ(layer.LastChangedAtSHA, own->SHA());
}

// A branch with a commit of its own and an update merged in from its
// parent: only what the branch added is listed, dated at its own commit.
TEST_F(ChangesetResponseTest, BranchResponseAfterAnUpdateFromTheParent) {
  CommitDocs("master", {Read(Corpus("sketch/vault--Design-428c04a.sketch"))}, "add");
  auto made = project_->CreateBranch(*GetBranch("master"), "b", "");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const std::string branch_id = (*made)->ID;
  // A different document from the one on master, so that every record can be told by its file id
  // to come from the branch or from the parent.
  auto added = Read(Corpus("sketch/varlet-design-resources--components.sketch"));
  ASSERT_TRUE(added);
  CommitPtr own = CommitDocs(branch_id, {added}, "own");
  CommitDocs("master", {Read(Corpus("sketch/vault--Design-d066aa6.sketch"))}, "parent moves on");
  // Both sides have commits of their own by now, so git cannot fast-forward and makes a merge
  // commit whose first parent is own. A first-parent log therefore dates the branch's document at
  // own.
  Git("git checkout -q " + branch_id + " && git merge -q --no-edit master");
  // Read from the object that CreateBranch returned, which has to give the head from before the
  // branch's own commit; the operation below gets a freshly fetched branch instead.
  const std::string start = (*made)->HeadSHA();

  auto resp = svc_->BranchChangesetResponse(bg_, GetBranch(branch_id), {});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  const jsonv2::ChangesetResponse& r = **resp;
  EXPECT_EQ(r.Changeset.SHA, Trimmed("git rev-parse HEAD"));
  // Master's head is already merged in, so comparing with it leaves only the document that the
  // branch added.
  EXPECT_EQ(r.Changeset.CompareToSHA, Trimmed("git rev-parse master"));
  ExpectAgreesWithGit(r, "branch");
  std::set<std::string> own_commits;
  // This range holds own, the merge and the master commit that was merged in. Membership in it is
  // thus the looser check below, and equality with own the exact one.
  std::istringstream revs(Git("git rev-list " + start + "..HEAD"));
  for (std::string line; std::getline(revs, line);) own_commits.insert(line);
  size_t layers = 0;
  for (const auto& c : r.Changeset.Changes) {
    // A record from master's later edit would carry the other document's file id and fail here.
    EXPECT_EQ(c.FileID, added->ID()) << c.ObjectID;
    EXPECT_EQ(c.Status, ChangeStatusAdded) << c.ObjectID;
    if (c.Type == "layer") ++layers;
  }
  size_t want = 0;
  // The whole document is new on the branch, so the expected number of layer records is the number
  // of items over all its pages.
  for (const auto& page : (*added->Manifest())->Pages()) want += page->Items().size();
  EXPECT_EQ(layers, want);
  EXPECT_GT(want, 0u);
  for (const auto& layer : r.Layers) {
    EXPECT_EQ(layer.LastChangedAtSHA, own->SHA());
    EXPECT_TRUE(own_commits.contains(layer.LastChangedAtSHA));
  }
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].ID, added->ID());
}

// A layer whose metadata cannot be read loses its change: no record and no
// view, and its page, changed through it alone, is listed without a record;
// the rest of the response stands.
TEST_F(ChangesetResponseTest, LayerWithUnreadableMetadataLosesItsChange) {
  auto doc = Read(Corpus("sketch/vault--Design-428c04a.sketch"));
  ASSERT_TRUE(doc);
  CommitDocs("master", {doc}, "add");
  Git("git reset -q --hard");
  const std::string ids = Trimmed("/usr/bin/python3 -c \"import json; m = json.load(open('" + doc->Filename() +
                                  "/manifest')); p = next(p for p in m['pages'] if p['layers']); "
                                  "print(p['id'], p['layers'][0]['id'])\"");
  // The script prints both ids on one line with a space between, so the first space splits them;
  // this relies on the page id having none.
  const std::string page = ids.substr(0, ids.find(' ')), broken = ids.substr(ids.find(' ') + 1);
  // The file stays in place but no longer parses, so git sees a changed layer whose metadata
  // cannot be decoded.
  CommitPtr edited = GitCommit("echo 'not json' > " + doc->Filename() + "/data/" + broken + "/meta && git add -A");
  auto resp = svc_->CommitChangesetResponse(bg_, edited, {});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(FindRecord(**resp, broken), nullptr);
  EXPECT_FALSE(HasView((*resp)->Layers, broken));
  // In the commit test a page changed through its layers had a record with status "none". Here the
  // only layer change is lost, and the page's record goes with it while its view remains.
  EXPECT_EQ(FindRecord(**resp, page), nullptr);
  EXPECT_TRUE(HasView((*resp)->Pages, page));
  const jsonv2::ChangesetChange* file = FindRecord(**resp, doc->ID());
  ASSERT_NE(file, nullptr);
  // The file's record does not depend on the lost layer: the document did change in this commit
  // and is still reported as edited.
  EXPECT_EQ(file->Status, ChangeStatusEdited);
}

}  // namespace
}  // namespace zubapi::internal
