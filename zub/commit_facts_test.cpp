/*
 * Checks that facts kept about commits answer just as the commits would, and that bytes which do
 * not read back exactly count as nothing kept. The blob tests write into a temporary store folder
 * and then open a second instance, which has only the saved files to go by; between the two they
 * cut, copy or rewrite those files. The listing test builds commits with git and walks them three
 * times: from objects, while learning, and from what was learnt. The rows of the three walks must
 * be equal. The last test holds the encoding of a commit object to a single spelling.
 */
#include "zub/commit_facts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "testutil/testutil.h"
#include "zub/commit.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/json/jsonv1/views.h"
#include "zub/project.h"

namespace zub {
namespace {

namespace fs = std::filesystem;

// Both ids have the 40 lower-case hex digits that Remember and Keep ask for. Entries holds views,
// so the strings behind the ids must outlive any Entries built from them.
const std::string kA(40, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef01234567";

// One value contains line feeds and the other is empty, so a blob that took a line end for the end
// of a value, or dropped empty values, would not compare equal.
TEST(CommitFacts, BlobsReadBackWholeOrNotAtAll) {
  // In the order given, which Decode keeps.
  const CommitFacts::Entries written = {{kB, "{\"type\":\"MERGE\"}\nend 1 0\n"}, {kA, ""}};
  const std::string blob = CommitFacts::Encode(written);
  EXPECT_EQ(CommitFacts::Decode(blob), written);
  // A blob of no entries and a damaged blob both decode to nothing, so a caller of Decode cannot
  // tell the two apart.
  EXPECT_TRUE(CommitFacts::Decode(CommitFacts::Encode({})).empty());

  std::string flipped = blob;
  // Turns MERGE into mERGE: the length stays the same, so the change shows only to a check of the
  // content itself.
  flipped[flipped.find("MERGE")] = 'm';
  std::string other_layout = blob;
  other_layout[other_layout.find('1')] = '2';
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Cuts at several depths, one byte too many, and changes that keep the length. Each must yield
  // no entries at all, not the ones that stand before the damage.
  const Case kCases[] = {
      {"empty", ""},
      {"cut in the header", blob.substr(0, 5)},
      {"cut in an entry", blob.substr(0, blob.size() / 2)},
      {"cut in the trailer", blob.substr(0, blob.size() - 3)},
      {"without its last line feed", blob.substr(0, blob.size() - 1)},
      {"bytes after the trailer", blob + "x"},
      {"a byte changed", flipped},
      {"another layout", other_layout},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(CommitFacts::Decode(c.bytes).empty());
  }
}

TEST(CommitFacts, KeptAcrossInstancesAndIgnoredWhenDamaged) {
  testutil::TempDir tmp;
  const std::string store = tmp.path().string();
  const fs::path blob = tmp.path() / "DerivedData" / "p1" / "commits" / "meta";
  {
    CommitFacts facts(store, "p1", "meta");
    EXPECT_FALSE(facts.Find(kA));
    // An Error is true when it holds a failure, so ASSERT_FALSE here demands that the call
    // succeeded.
    ASSERT_FALSE(facts.Save());
    EXPECT_FALSE(fs::exists(blob)) << "nothing learnt, nothing written";
    facts.Remember(kA, "one");
    // Dropped without a report: the Save below still succeeds, and the later lookup of "HEAD"
    // finds nothing.
    facts.Remember("HEAD", "not an id");
    facts.Remember(kB, "");
    ASSERT_FALSE(facts.Save());
  }
  CommitFacts again(store, "p1", "meta");
  EXPECT_EQ(again.Find(kA).value_or("?"), "one");
  // The fallback "?" tells a kept empty value apart from no value; falling back to "" would hide a
  // lost fact.
  EXPECT_EQ(again.Find(kB).value_or("?"), "");
  EXPECT_FALSE(again.Find("HEAD"));
  // Another project's facts are its own.
  EXPECT_FALSE(CommitFacts(store, "p2", "meta").Find(kA));

  auto bytes = base::ReadFile(blob);
  ASSERT_TRUE(bytes.has_value());
  // Four bytes off the end leave kA's entry in place, yet its fact must be gone too, since the
  // blob is judged as a whole.
  ASSERT_FALSE(base::WriteFile(blob, bytes->substr(0, bytes->size() - 4), 0644));
  CommitFacts damaged(store, "p1", "meta");
  EXPECT_FALSE(damaged.Find(kA));
  // Learning again replaces the damaged blob.
  damaged.Remember(kA, "one");
  ASSERT_FALSE(damaged.Save());
  // Find returns a view into the facts, here a temporary that lives until the comparison is done.
  // Storing the view in a variable first would leave it dangling.
  EXPECT_EQ(CommitFacts(store, "p1", "meta").Find(kA).value_or("?"), "one");
}

TEST(PerCommitFacts, EachCommitsBlobStandsAloneAndIsReadOnlyForItsCommit) {
  testutil::TempDir tmp;
  const std::string store = tmp.path().string();
  const fs::path folder = tmp.path() / "DerivedData" / "p1" / "last-changes";
  const std::string kC(40, 'c');
  {
    PerCommitFacts facts(store, "p1", "last-changes");
    EXPECT_FALSE(facts.Find(kA));
    ASSERT_FALSE(facts.Keep(kA, "one\n"));
    ASSERT_FALSE(facts.Keep(kB, ""));
    // Keep returns no error for a name that is not an id and writes no file, which the check for
    // folder / "HEAD" confirms.
    ASSERT_FALSE(facts.Keep("HEAD", "not an id"));
    // Kept during the walk that listed the folder: found as well.
    EXPECT_EQ(facts.Find(kA).value_or("?"), "one\n");
    EXPECT_EQ(facts.Find(kB).value_or("?"), "");
  }
  EXPECT_TRUE(fs::exists(folder / kA));
  EXPECT_FALSE(fs::exists(folder / "HEAD"));
  EXPECT_FALSE(PerCommitFacts(store, "p2", "last-changes").Find(kA));

  // A blob is read only for the commit it names: one copied to another
  // commit's name, cut short or changed counts as none, and the others
  // stay good.
  fs::copy_file(folder / kA, folder / kC);
  auto bytes = base::ReadFile(folder / kB);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_FALSE(base::WriteFile(folder / kB, bytes->substr(0, bytes->size() - 2), 0644));
  PerCommitFacts again(store, "p1", "last-changes");
  // The file under kC's name is whole, but the blob inside names kA, so the file name alone must
  // not be believed.
  EXPECT_FALSE(again.Find(kC));
  EXPECT_FALSE(again.Find(kB));
  // Two commits have been asked about by now, so the folder has been listed and kA has to be found
  // through that listing.
  EXPECT_EQ(again.Find(kA).value_or("?"), "one\n");
  // Keeping it again replaces the damaged blob.
  ASSERT_FALSE(again.Keep(kB, "two\n"));
  EXPECT_EQ(PerCommitFacts(store, "p1", "last-changes").Find(kB).value_or("?"), "two\n");
}

TEST(CommitFacts, SavedInTheOrderFirstMetAndFoundInAnyOrder) {
  testutil::TempDir tmp;
  const std::string store = tmp.path().string();
  const std::string kC(40, 'c');
  {
    CommitFacts facts(store, "p1", "meta");
    // kC, kA, kB is the reverse of the ids' sorted order, so a blob sorted by id would fail the
    // comparison below.
    facts.Remember(kC, "3");
    facts.Remember(kA, "1");
    facts.Remember(kB, "2");
    facts.Remember(kA, "one");  // a new value keeps the id's place
    ASSERT_FALSE(facts.Save());
  }
  auto blob = base::ReadFile(tmp.path() / "DerivedData" / "p1" / "commits" / "meta");
  ASSERT_TRUE(blob.has_value());
  const CommitFacts::Entries in_order = {{kC, "3"}, {kA, "one"}, {kB, "2"}};
  EXPECT_EQ(CommitFacts::Decode(*blob), in_order);

  // In the blob's order, against it, and one id twice in a row.
  CommitFacts again(store, "p1", "meta");
  // The first three asks each meet the entry after the last one found. The second kB comes when
  // that position is past the end, and kA, kC and kB after it each differ from the entry next in
  // line, so these four have to go through the index.
  const std::pair<std::string, std::string> kAsked[] = {{kC, "3"}, {kA, "one"}, {kB, "2"}, {kB, "2"},
                                                         {kA, "one"}, {kC, "3"}, {kB, "2"}};
  for (const auto& [sha, value] : kAsked) {
    SCOPED_TRACE(sha);
    EXPECT_EQ(again.Find(sha).value_or("?"), value);
  }
  EXPECT_FALSE(again.Find(std::string(40, 'd')));

  // A blob that names an id twice was not written by Save: it counts as empty.
  ASSERT_FALSE(base::WriteFile(tmp.path() / "DerivedData" / "p1" / "commits" / "meta",
                               CommitFacts::Encode({{kA, "1"}, {kB, "2"}, {kA, "3"}}), 0644));
  CommitFacts twice(store, "p1", "meta");
  EXPECT_FALSE(twice.Find(kA));
  // kB stands in the blob once and is still not found: a repeated id discards the blob as a whole,
  // not just the entries of that id.
  EXPECT_FALSE(twice.Find(kB));
}

// What a listing shows of a commit, field by field (a view's JSON would hide
// bytes that are not UTF-8).
std::vector<std::string> Shown(const std::shared_ptr<Project>& project, const store::storeapi::CommitPtr& c) {
  const std::shared_ptr<Commit> commit = NewCommitFromStore(project, c);
  base::Result<json::jsonv1::Commit> view = json::jsonv1::NewCommit(*commit);
  EXPECT_TRUE(view.has_value());
  if (!view) return {};
  // Title and description are taken both from the view and from the store's commit, so a
  // difference in either layer shows.
  std::vector<std::string> out = {view->SHA,  view->UserName, view->UserEmail, view->UserID,    view->Title,
                                  view->Description, view->Time, c->Message(), c->Title(), c->Description(),
                                  std::to_string(c->Time().OffsetMinutes), view->Type};
  // Parents go last because their number varies; the fields before them keep their positions in a
  // failure's output.
  out.insert(out.end(), view->Parents.begin(), view->Parents.end());
  return out;
}

class CommitObjectFactsTest : public internal::ProjectTest {};

TEST_F(CommitObjectFactsTest, ListingFromFactsEqualsListingFromObjects) {
  // Each case a commit made by git on top of the one before, with its own
  // author, zone and message bytes.
  struct Case {
    const char* name;
    std::string env, message, extra;
  };
  std::string long_message(300000, 'x');
  long_message += "\n\nend\n";
  const Case kCases[] = {
      {"plain", "", "one\n", ""},
      {"title and description", "", "title\n\nfirst\n\nsecond\n", ""},
      {"no final line feed", "", "bare", ""},
      {"empty message", "", "", ""},
      {"carriage returns and tabs", "", "a\r\n\tb \r\n\r\n\tc\n", ""},
      {"NUL-free binary bytes", "", "\x01\xff\xfe latin \xe9\n\n\x7f", ""},
      {"unicode author", "GIT_AUTHOR_NAME='Zoë Ñandú 李' GIT_AUTHOR_EMAIL='zoë@例え.jp'", "ü\n", ""},
      {"author with odd spaces", "GIT_AUTHOR_NAME='  a  b ' GIT_AUTHOR_EMAIL='x+tag@example.com'", "m\n", ""},
      {"latin-1 encoding header", "", "caf\xe9\n", "-c i18n.commitEncoding=ISO-8859-1"},
      {"east of UTC", "GIT_COMMITTER_DATE='1700000000 +0530'", "m\n", ""},
      {"west of UTC", "GIT_COMMITTER_DATE='1700000000 -0800'", "m\n", ""},
      {"far east, early", "GIT_COMMITTER_DATE='1000000000 +1400'", "m\n", ""},
      {"long message", "", long_message, ""},
      {"merge of two", "", "merge\n", "merge"},
      {"merge of three", "", "octopus\n", "octopus"},
  };
  // The message goes through a file so that carriage returns and bytes such as \xff reach git
  // without shell quoting, and 300,000 bytes need not fit in an argument. The file lies beside the
  // repository folder, not in it.
  const fs::path message_file = fs::path(dir_).parent_path() / "message";
  Git("git commit -q --allow-empty -m root");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(message_file, c.message, 0644));
    std::string parents = "-p HEAD";
    std::string config;
    // The field extra has two uses: "merge" and "octopus" add parents, any other text is passed as
    // options before the git subcommand.
    if (c.extra == "merge" || c.extra == "octopus") {
      // The side commit is made without -p and so has no parents. HEAD stays the first parent,
      // which keeps the earlier cases on the first-parent line.
      parents += " -p " + Trimmed("git commit-tree -m side HEAD^{tree}");
      if (c.extra == "octopus") parents += " -p " + Trimmed("git commit-tree -m other HEAD^{tree}");
    } else {
      config = c.extra;
    }
    // The dummy X= is needed because export without arguments prints the environment, which would
    // end up in the captured id. commit-tree stores the message as the file has it, where git
    // commit would tidy it up.
    const std::string sha = Trimmed("export " + (c.env.empty() ? std::string("X=") : c.env) + "; git " + config +
                                    " commit-tree " + parents + " -F '" + message_file.string() + "' HEAD^{tree}");
    Git("git update-ref refs/heads/master " + sha);
  }
  const std::string head = Trimmed("git rev-parse master");

  // Returns the rows of one walk and how many of its commits came from facts, so that a kept walk
  // which quietly reads objects again does not pass.
  auto listed = [&](bool kept) {
    std::vector<std::vector<std::string>> out;
    size_t from_facts = 0;
    const auto visit = [&](const store::storeapi::CommitPtr& c) {
      from_facts += IsKeptCommit(*c) ? 1 : 0;
      out.push_back(Shown(project_, c));
      return true;
    };
    base::Error walked = kept ? project_->WalkFirstParentsKept(head, visit) : project_->Walk(head, &kFirstParentWalk, visit);
    EXPECT_FALSE(walked) << walked.Message();
    return std::make_pair(out, from_facts);
  };
  const auto [objects, none] = listed(false);
  // git's own count guards against a walk that stops early, which three equally short listings
  // would not reveal.
  ASSERT_EQ(objects.size(), testutil::Lines(Git("git rev-list --first-parent master")).size());
  EXPECT_EQ(none, 0u);
  const auto [learning, read] = listed(true);
  EXPECT_EQ(read, 0u) << "nothing kept yet";
  const auto [from_facts, kept] = listed(true);
  EXPECT_EQ(kept, objects.size() - 1) << "all but the head from facts";
  EXPECT_EQ(learning, objects);
  EXPECT_EQ(from_facts, objects);

  // What was saved reads back as the same commits.
  ASSERT_FALSE(SaveCommitFacts(*project_));
  // An instance separate from the one the project shares, so it sees just what Save wrote. The
  // loop also asks for the head, which must have been kept although the third walk read it from
  // its object.
  CommitFacts saved(store_->StorePath, project_->ID(), "objects");
  for (const std::string& sha : testutil::Lines(Git("git rev-list --first-parent master"))) {
    SCOPED_TRACE(sha);
    base::Result<store::storeapi::CommitPtr> object = project_->Repo()->GetCommit(sha);
    ASSERT_TRUE(object.has_value());
    const std::optional<std::string_view> bytes = saved.Find(sha);
    ASSERT_TRUE(bytes.has_value());
    store::storeapi::CommitPtr commit = DecodeCommitObject(sha, *bytes, project_->Repo());
    ASSERT_NE(commit, nullptr);
    EXPECT_EQ(Shown(project_, commit), Shown(project_, *object));
    // The tree comes from the object when it is asked for.
    EXPECT_EQ(commit->Tree()->SHA(), (*object)->Tree()->SHA());
  }
}

TEST(CommitObjectFacts, OnlyWhatEncodeWritesDecodes) {
  // Time 1700000000, zone -480 minutes (-0800) and one parent, then that parent's id. Each text
  // follows its length and a line feed: "A" has 1 byte, "a@b" has 3, and the message "m\n\nd\n"
  // has 5.
  const std::string good = "1700000000 -480 1\n" + kA + "1\nA3\na@b5\nm\n\nd\n";
  // A null repository will do here because the tree, the one thing read from the object, is not
  // asked for.
  store::storeapi::CommitPtr decoded = DecodeCommitObject(kB, good, nullptr);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(EncodeCommitObject(*decoded), good);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // "-0480", "01" and "-0" would parse to numbers that Encode spells differently, so accepting
  // them would give bytes that do not encode back to themselves. With a parent count of 2, only 15
  // bytes remain after the first id where 40 are needed.
  const Case kCases[] = {
      {"empty", ""},
      {"plus sign", "+1700000000 -480 1\n" + kA + "1\nA3\na@b5\nm\n\nd\n"},
      {"leading zero", "1700000000 -0480 1\n" + kA + "1\nA3\na@b5\nm\n\nd\n"},
      {"leading zero in a length", "1700000000 -480 1\n" + kA + "01\nA3\na@b5\nm\n\nd\n"},
      {"negative zero", "1700000000 -0 1\n" + kA + "1\nA3\na@b5\nm\n\nd\n"},
      {"parent not an id", "1700000000 -480 1\n" + std::string(40, 'g') + "1\nA3\na@b5\nm\n\nd\n"},
      {"more parents than bytes", "1700000000 -480 2\n" + kA + "1\nA3\na@b5\nm\n\nd\n"},
      {"message cut", good.substr(0, good.size() - 1)},
      {"bytes after the message", good + "x"},
      {"no message", "1700000000 -480 1\n" + kA + "1\nA3\na@b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeCommitObject(kB, c.bytes, nullptr), nullptr);
  }
}

}  // namespace
}  // namespace zub
