// The branches group run as the real program; git tells what changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varnel-cli/cmd/internal/project_fixture_test.h"

namespace cli::cmd {
namespace {

// Each helper runs the program or git and hands back text to compare. Text from Python keeps the
// newline that print adds, so those expectations end in one, while Git's output is compared
// without it. Branch heads are checked under refs/heads/ and stored fields under refs/meta/, so a
// test doesn't rest on the program's own report alone.
class BranchesCommandsTest : public internal::ProjectFixture {
 protected:
  // The id of a new branch made by the program.
  std::string Create(const std::string& name, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"branches", "create", name, "--project-id", project_id_};
    args.insert(args.end(), flags.begin(), flags.end());
    internal::CliRun r = Cli(args);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
    EXPECT_EQ(r.status, 0) << r.err;
    // The first 36 characters are the id without the newline from print. A shorter text is
    // returned whole, so a failed run shows up in the caller's checks and doesn't throw here.
    return Python("print(d['id'])", r.out).substr(0, 36);
  }
  // Builds the line that Listed prints. The order of new ids can't be known when a test is
  // written, so both sides sort: "mast:active" and "1a2b:wip" become "['branches'] 1a2b:wip
  // mast:active" and a newline.
  static std::string Expect(std::vector<std::string> listed) {
    std::sort(listed.begin(), listed.end());
    std::string out = "['branches']";
    for (const auto& entry : listed) out += " " + entry;
    return out + "\n";
  }
  std::string Status(const std::string& id) { return Git("git show refs/meta/" + id + ":status"); }
  // A commit on the branch that adds one file, made by git's plumbing; the
  // working tree follows when the branch is checked out.
  std::string CommitOn(const std::string& branch, const std::string& file) {
    return CommitOnRef("refs/heads/" + branch, file);
  }
  // Works on any ref, checked out or not, which is how a test can move a remote-tracking ref
  // without a remote. The file name serves as path, content and commit message, and goes into the
  // shell unquoted, so it must be a plain word.
  std::string CommitOnRef(const std::string& ref, const std::string& file) {
    // The separate index file keeps the checkout's own index out of this. It is exported so that
    // the git write-tree inside the substitution sees it too. read-tree fills it with the ref's
    // files, the new blob is added, and the ref moves only after the commit exists.
    Git("export GIT_INDEX_FILE=" + internal::ShellQuoted((tmp_ / "index").string()) + " && git read-tree " + ref +
        " && git update-index --add --cacheinfo 100644,$(echo " + file + " | git hash-object -w --stdin)," + file +
        " && git update-ref " + ref + " $(git commit-tree -p " + ref + " -m " + file + " $(git write-tree))");
    // update-ref moves the ref without touching the checkout. If HEAD points at that ref, the new
    // file would look deleted in the working tree until the reset brings index and files up to
    // date.
    if (Git("git symbolic-ref HEAD") == ref) Git("git reset -q --hard");
    return Git("git rev-parse " + ref);
  }
  // The ids of `branches list` with these arguments, sorted.
  std::string Listed(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"branches", "list", "--project-id", project_id_};
    args.insert(args.end(), flags.begin(), flags.end());
    internal::CliRun r = Cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Printing list(d) pins the top-level keys as well, so an extra key fails the comparison. Ids
    // are cut to four characters, which turns master into "mast".
    return Python("print(list(d), ' '.join(sorted(b['id'][:4] + ':' + b['status'] for b in d['branches'])))", r.out);
  }
};

// One long sequence in which later listings depend on the statuses set earlier: the first branch
// goes wip, archived, active, and the second wip, review, deleted.
TEST_F(BranchesCommandsTest, CreateUpdateArchiveDeleteAndTheFilters) {
  // Kept before CommitOn moves master, so that the second branch has an older commit to start
  // from.
  const std::string master = Git("git rev-parse refs/heads/master");
  const std::string first = Create("Feature", {"--parent-id", "master", "--description", "first one"});
  // Equal shas show that creating a branch adds no commit of its own; the name and description
  // live under refs/meta/ instead.
  EXPECT_EQ(Git("git rev-parse refs/heads/" + first), master);
  EXPECT_EQ(Git("git show refs/meta/" + first + ":name"), "Feature");
  EXPECT_EQ(Git("git show refs/meta/" + first + ":description"), "first one");

  // From an older commit of master.
  const std::string newer = CommitOn("master", "two");
  const std::string second = Create("  Older  ", {"--parent-id", "master", "--sha", master});
  EXPECT_EQ(Git("git rev-parse refs/heads/" + second), master);
  EXPECT_EQ(Git("git rev-parse refs/heads/master"), newer);

  // An omitted description stays, an empty one clears it.
  internal::CliRun renamed = Cli({"branches", "update", first, "--project-id", project_id_, "--name", " Renamed "});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(Python("print(d['success'], d['data']['name'], d['data']['description'])", renamed.out),
            "True Renamed first one\n");
  internal::CliRun cleared = Cli({"branches", "update", first, "--project-id", project_id_, "--description", ""});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  // repr tells an empty string, printed as '', from a missing value, printed as None. The name is
  // left out of this call and must stay "Renamed", also without the spaces it was given with.
  EXPECT_EQ(Python("print(d['data']['name'], repr(d['data']['description']))", cleared.out), "Renamed ''\n");
  // New branches are wip; master is active.
  internal::CliRun review = Cli({"branches", "update", second, "--project-id", project_id_, "--status", "review"});
  ASSERT_EQ(review.status, 0) << review.err;
  EXPECT_EQ(Status(second), "review");
  internal::CliRun invalid = Cli({"branches", "update", second, "--project-id", project_id_, "--status", "odd"});
  // An unknown status ends with exit status 2, and the stored value must still be the one from the
  // update before.
  EXPECT_EQ(invalid.status, 2);
  EXPECT_EQ(Status(second), "review");

  const std::string a = first.substr(0, 4) + ":", b = second.substr(0, 4) + ":";
  EXPECT_EQ(Listed({}), Expect({a + "wip", b + "review", "mast:active"}));
  internal::CliRun archived = Cli({"branches", "archive", first, "--project-id", project_id_});
  ASSERT_EQ(archived.status, 0) << archived.err;
  EXPECT_EQ(Python("print(d['success'], d['data']['status'])", archived.out), "True archived\n");
  EXPECT_EQ(Status(first), "archived");
  // With no filter the archived branch drops out of the listing, while wip, review and active ones
  // are shown.
  EXPECT_EQ(Listed({}), Expect({b + "review", "mast:active"}));
  // The old flag wins over the new one; "archived" stands for merged too.
  EXPECT_EQ(Listed({"-f", "archived", "--filters", "review"}), Expect({a + "archived"}));
  internal::CliRun bad = Cli({"branches", "list", "--project-id", project_id_, "--filters", "nope"});
  // An unknown filter ends with 1, unlike the 2 for an unknown status above.
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("invalid filter nope"), std::string::npos) << bad.err;

  internal::CliRun back = Cli({"branches", "unarchive", first, "--project-id", project_id_});
  ASSERT_EQ(back.status, 0) << back.err;
  // Unarchiving gives active and not the wip the branch had before it was archived.
  EXPECT_EQ(Status(first), "active");
  // A comma separates several filters. The second branch is in review here, so it must be missing.
  EXPECT_EQ(Listed({"--filters", "active,wip"}), Expect({a + "active", "mast:active"}));

  // Deleting changes the status alone.
  internal::CliRun deleted = Cli({"branches", "delete", second, "--project-id", project_id_});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(Python("print(d['data']['status'])", deleted.out), "deleted\n");
  EXPECT_EQ(Status(second), "deleted");
  // The ref still points at its commit, so the work on a deleted branch stays reachable.
  EXPECT_EQ(Git("git rev-parse refs/heads/" + second), master);
}

TEST_F(BranchesCommandsTest, MainIsMasterForGetButNotForDeleteAndCurrentIsWhole) {
  internal::CliRun got = Cli({"branches", "get", "main", "--project-id", project_id_});
  ASSERT_EQ(got.status, 0) << got.err;
  // get prints the branch's fields at the top level, while current below wraps them in data beside
  // success. The id comes back as master although main was asked for.
  EXPECT_EQ(Python("print(sorted(d)[:3], d['id'], d['head'])", got.out),
            "['childBranchIDs', 'createdAt', 'description'] master " + Git("git rev-parse master") + "\n");
  internal::CliRun current = Cli({"branches", "current", "--project-id", project_id_});
  ASSERT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(Python("print(sorted(d), d['data']['id'])", current.out), "['data', 'success'] master\n");

  // The whole ref listing is compared before and after, so a change to a head, a status or any
  // other ref would show.
  const std::string refs = Git("git for-each-ref");
  internal::CliRun deleted = Cli({"branches", "delete", "main", "--project-id", project_id_});
  EXPECT_NE(deleted.status, 0);
  EXPECT_EQ(deleted.out, "");
  EXPECT_EQ(Git("git for-each-ref"), refs);

  // merge takes a branch and a message. With the message left out the call fails on its arguments,
  // with the error on stderr.
  internal::CliRun no_args = Cli({"branches", "merge", "main", "--project-id", project_id_});
  EXPECT_EQ(no_args.status, 2);
  EXPECT_EQ(Python("print(d['code'])", no_args.err), "args\n");
}

TEST_F(BranchesCommandsTest, CheckoutMergeAndDrafts) {
  const std::string feature = Create("Feature", {"--parent-id", "master"});
  internal::CliRun checkout = Cli({"branches", "checkout", feature, "--project-id", project_id_});
  ASSERT_EQ(checkout.status, 0) << checkout.err;
  EXPECT_EQ(Python("print(d['success'], list(d['data']), d['data']['branch']['id'])", checkout.out),
            "True ['branch'] " + feature + "\n");
  EXPECT_EQ(Git("git symbolic-ref HEAD"), "refs/heads/" + feature);

  // The feature is checked out by now, so CommitOn also resets the working tree to the new commit.
  // Master has not moved since the branch was made, which is why the state is CLEAN.
  const std::string work = CommitOn(feature, "work");
  internal::CliRun state = Cli({"branches", "merge-state", feature, "--project-id", project_id_});
  ASSERT_EQ(state.status, 0) << state.err;
  EXPECT_EQ(Python("print(d)", state.out), "{'success': True, 'data': {'state': 'CLEAN'}}\n");

  const std::string master = Git("git rev-parse master");
  internal::CliRun merged = Cli({"branches", "merge", feature, "Bring it in", "--project-id", project_id_});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(Python("print(d['data']['currentBranchId'], d['data']['updatedBranch']['status'], "
                   "d['data']['commit']['title'], d['data']['commit']['sha'])",
                   merged.out),
            "master merged Bring it in " + Git("git rev-parse master") + "\n");
  // %P lists the parents in order: the old master first, then the feature's commit. Master could
  // have been fast-forwarded here, so two parents show that a merge commit is made even then.
  EXPECT_EQ(Git("git log -1 --format=%P master"), master + " " + work);
  // The merged branch was the one checked out; the merge leaves HEAD on its parent.
  EXPECT_EQ(Git("git symbolic-ref HEAD"), "refs/heads/master");
  EXPECT_EQ(Status(feature), "merged");

  // A branch behind its parent is refused by the merge's own check.
  const std::string behind = Create("Behind", {"--parent-id", "master"});
  // This commit is on master only, so the branch made just before now lacks it and needs an
  // update.
  CommitOn("master", "later");
  internal::CliRun needs = Cli({"branches", "merge-state", behind, "--project-id", project_id_});
  EXPECT_EQ(Python("print(d['data']['state'])", needs.out), "NEEDS_UPDATE\n");
  const std::string before = Git("git for-each-ref");
  internal::CliRun refused = Cli({"branches", "merge", behind, "m", "--project-id", project_id_});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(Python("print(d['code'], d['field'], d['message'])", refused.err),
            "validation_error branch branch is not up to date\n");
  EXPECT_EQ(Git("git for-each-ref"), before);

  // A draft reference comes and goes; the branch's head stays.
  internal::CliRun init = Cli({"branches", "init-branch-draft", behind, "--project-id", project_id_});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "{\"success\":true}\n");
  // The pattern limits the listing to draft refs, so the comparison also proves that there is
  // exactly one, named by the branch id.
  EXPECT_EQ(Git("git for-each-ref --format='%(refname)' refs/branch-drafts"), "refs/branch-drafts/" + behind);
  internal::CliRun clear = Cli({"branches", "clear-branch-draft", behind, "--project-id", project_id_});
  ASSERT_EQ(clear.status, 0) << clear.err;
  EXPECT_EQ(clear.out, "{\"success\":true}\n");
  EXPECT_EQ(Git("git for-each-ref --format='%(refname)' refs/branch-drafts"), "");
  EXPECT_EQ(Git("git symbolic-ref HEAD"), "refs/heads/master");
}

TEST_F(BranchesCommandsTest, CreateDivergedMovesTheLocalCommitsToANewBranch) {
  const std::string feature = Create("Feature", {"--parent-id", "master"});
  const std::string shared = CommitOn(feature, "shared");
  // The remote went on from the shared commit; so did the local branch.
  const std::string remote_ref = "refs/remotes/varnel/" + feature;
  // Writing the ref by hand stands in for a fetch. From the shared commit, "theirs" then goes on
  // the remote ref and "ours" on the local branch, one commit on each side.
  Git("git update-ref " + remote_ref + " " + shared);
  const std::string remote = CommitOnRef(remote_ref, "theirs");
  const std::string local = CommitOn(feature, "ours");

  internal::CliRun r = Cli({"branches", "create-diverged", feature, "--project-id", project_id_});
  ASSERT_EQ(r.status, 0) << r.err;
  // The script rebinds d to the data part, then prints the new branch's id, head and origin, the
  // removed commits and the last updated branch on one line.
  const std::string out = Python("d = d['data']\nprint(d['newBranch']['id'], d['newBranch']['head'], "
                                 "d['newBranch']['divergedFromBranchId'], d['commitShasRemoved'], "
                                 "[b['id'] for b in d['updatedBranches']][-1])",
                                 r.out);
  const std::string created = out.substr(0, 36);
  // Only "ours" counts as removed; the shared commit is on both sides and stays with the feature.
  EXPECT_EQ(out, created + " " + local + " " + feature + " ['" + local + "'] " + feature + "\n");
  // The old branch takes the remote's head, while the new one keeps the local commit and is
  // checked out.
  EXPECT_EQ(Git("git rev-parse refs/heads/" + feature), remote);
  EXPECT_EQ(Git("git rev-parse refs/heads/" + created), local);
  EXPECT_EQ(Git("git symbolic-ref HEAD"), "refs/heads/" + created);
}

TEST_F(BranchesCommandsTest, ARenameWithAServiceThatCannotStartStillSucceeds) {
  const std::string feature = Create("Feature", {"--parent-id", "master"});
  // The last argument points the service's path at a file that nothing here creates. The rename
  // must still exit with 0 and be stored, as the ref read at the end shows.
  internal::CliRun r = Cli({"--varneld", "branches", "update", feature, "--project-id", project_id_, "--name", "New"},
                           "VARNELD_BIN_PATH=" + (tmp_ / "missing-varneld").string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Python("print(d['success'], d['data']['name'])", r.out), "True New\n");
  EXPECT_EQ(Git("git show refs/meta/" + feature + ":name"), "New");
}

}  // namespace
}  // namespace cli::cmd
