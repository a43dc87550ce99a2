// The branches of a project with 100 branches whose metadata chains hold
// 1,000 commits each, against git rev-list --first-parent --max-parents=0
// over the same references; and the change test of a draft of 1,000 files
// against git diff-tree --quiet of the same two commits. Peak memory of this
// process against that of the git runs.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "zub/branch.h"
#include "zub/branch_draft.h"
#include "zub/project.h"
#include "zub/store.h"

namespace {

namespace stdfs = std::filesystem;
constexpr int kBranches = 100;
constexpr int kMetaCommits = 1000;
constexpr int kFiles = 1000;

// Strips the newlines that end a command's output, so that a hash can be put inside a command line
// or a fast-import stream. Empty input stays empty.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The count before the text is in bytes and must be exact, since fast-import reads precisely that
// many.
void Data(std::ofstream& in, const std::string& s) { in << "data " << s.size() << "\n" << s << "\n"; }

// Metadata chains and branch references written by git fast-import.
void MakeBranches(const std::string& dir, const std::string& master) {
  std::ofstream in(dir + "/meta-stream");
  for (int b = 0; b < kBranches; ++b) {
    // Padding to twelve digits keeps the shape of a UUID: b = 7 ends in 000000000007.
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012d}", b);
    // No commit here has a from line. The first one of a reference therefore has no parent, and
    // each later one takes the tip before it as its parent, which gives every chain exactly one
    // root.
    for (int c = 0; c < kMetaCommits; ++c) {
      in << "commit refs/meta/" << id << "\ncommitter U <u@example.com> " << 1000000 + c << " +0000\n";
      Data(in, "Updated refs/meta/" + id);
      in << "M 100644 inline name\n";
      // The name changes with every commit, so each one has a tree of its own.
      Data(in, fmt::format("branch {} v{}", b, c));
      if (c == 0) {
        // Written in the first commit only. Fast-import carries a parent's files over to the next
        // commit, so the three are still in the tree at the tip.
        for (const auto& [key, value] : {std::pair<const char*, std::string>{"status", "wip"}, {"parent", "master"},
                                         {"startedAtSha", master}}) {
          in << "M 100644 inline " << key << "\n";
          Data(in, value);
        }
      }
      in << "\n";
    }
    in << "reset refs/heads/" << id << "\nfrom " << master << "\n\n";
  }
}

// The peak resident size, which Linux gives in KiB. For RUSAGE_CHILDREN it is that of the largest
// single child waited for, not a sum.
long PeakKiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  const stdfs::path tmp = stdfs::temp_directory_path() / fmt::format("branches-bench-{}", getpid());
  stdfs::create_directories(tmp);
  auto store = zub::NewStoreWithRemoteURL((tmp / "store").string(), "https://git.example.com");
  if (!store) return fprintf(stderr, "%s\n", store.error().Message().c_str()), 1;
  (*store)->User = store::User{"u1", "U", "u@example.com", ""};
  auto project = (*store)->CreateProject("6f1c1a52-0000-4000-8000-000000000001");
  if (!project) return fprintf(stderr, "%s\n", project.error().Message().c_str()), 1;
  const std::string dir = (*project)->RepoDir();
  const std::string git = "cd '" + dir + "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git ";
  // Resolved before the stream is written, because the branch references and the startedAtSha
  // files hold this hash.
  const std::string master = Trim(bench::Run(git + "rev-parse master"));
  MakeBranches(dir, master);
  bench::Run(git + "fast-import --quiet < meta-stream");

  const base::Context ctx = base::Context::Background();
  size_t listed = 0;
  const double ours = bench::BestSeconds(3, [&] {
    auto list = (*project)->Branches(ctx);
    if (!list) exit((fprintf(stderr, "%s\n", list.error().Message().c_str()), 1));
    // Kept outside the lambda for the check against git's count below.
    listed = list->branches.size();
    // Part of the timed work, as git's side has to find the first commit of each metadata chain.
    for (const auto& b : list->branches) (void)b->CreatedAt();
  });
  std::string roots;
  const double theirs = bench::BestSeconds(3, [&] {
    // --max-parents=0 prints only commits without a parent, so each chain has to be walked to its
    // root and gives one line.
    roots = bench::Run(git + "rev-list --first-parent --max-parents=0 --glob=refs/meta");
  });
  const size_t root_count = static_cast<size_t>(std::count(roots.begin(), roots.end(), '\n'));
  // The listing holds master besides the generated branches, 101 in all, while git finds 100 roots
  // under refs/meta. A mismatch stops the run before a ratio is printed.
  if (listed != kBranches + 1 || root_count != kBranches) {
    return fprintf(stderr, "listed %zu branches, git found %zu chain roots\n", listed, root_count), 1;
  }
  printf("Branches, %d branches of %d metadata commits: %.2fx git rev-list --first-parent --max-parents=0's time "
         "(%.1f ms against %.1f ms)\n",
         kBranches, kMetaCommits, ours / theirs, ours * 1e3, theirs * 1e3);

  // A branch of 1,000 files and a draft that changes one of them.
  auto master_branch = (*project)->GetBranch("master");
  // Created only after the listing was timed and checked, so it does not disturb the counts above.
  auto branch = (*project)->CreateBranch(**master_branch, "files", "");
  if (!branch) return fprintf(stderr, "%s\n", branch.error().Message().c_str()), 1;
  const std::string id = (*branch)->ID;
  {
    std::ofstream in(dir + "/files-stream");
    in << "commit refs/heads/" << id << "\ncommitter U <u@example.com> 2000000 +0000\n";
    Data(in, "files");
    in << "from " << master << "\n";
    // Every file lies in a directory of its own at the top of the tree, so a comparison of the two
    // trees has a thousand entries to go through. f = 500 gives 00000500-file.varnel/info, the
    // path the draft rewrites.
    for (int f = 0; f < kFiles; ++f) {
      in << "M 100644 inline " << fmt::format("{:08d}-file.varnel/info", f) << "\n";
      Data(in, fmt::format("{{\"id\":{}}}", f));
    }
    in << "\n";
  }
  bench::Run(git + "fast-import --quiet < files-stream");
  // Read after the import, since the draft commit must have the new head as its parent and names
  // it in commit.json.
  const std::string head = Trim(bench::Run(git + "rev-parse " + id));
  {
    // The draft inherits all the files from the head and differs in two paths: the rewritten file
    // 500 and commit.json, which the branch itself does not have.
    std::ofstream in(dir + "/draft-stream");
    in << "commit refs/branch-drafts/" << id << "\ncommitter U <u@example.com> 2000001 +0000\n";
    Data(in, "Working tree draft commit");
    in << "from " << head << "\nM 100644 inline 00000500-file.varnel/info\n";
    Data(in, "{\"id\":\"changed\"}");
    in << "M 100644 inline commit.json\n";
    Data(in, "{\"type\":\"DRAFT\",\"startedAtSha\":\"" + head + "\"}");
    in << "\n";
  }
  bench::Run(git + "fast-import --quiet < draft-stream");
  const std::string draft_sha = Trim(bench::Run(git + "rev-parse refs/branch-drafts/" + id));

  // Loaded after both imports, so that the branch is seen with its files and its draft.
  auto loaded = (*project)->GetBranch(id);
  bool changed = false;
  const double ours_changes = bench::BestSeconds(5, [&] {
    // The draft is fetched again in each run, so its loading counts in the time along with the
    // comparison.
    auto draft = (*loaded)->Draft(ctx);
    if (!draft) exit((fprintf(stderr, "%s\n", draft.error().Message().c_str()), 1));
    // A failed comparison counts as no change, which the check after the timing then reports.
    changed = (*draft)->HasChanges(ctx).value_or(false);
  });
  int git_status = 0;
  const double theirs_changes = bench::BestSeconds(5, [&] {
    // With --quiet git prints nothing and answers by exit status: 0 when the trees are equal,
    // nonzero otherwise.
    git_status = system((git + "diff-tree --quiet " + head + " " + draft_sha).c_str());
  });
  // Both sides must have seen the difference; otherwise the two times would not stand for the same
  // answer.
  if (!changed || git_status == 0) return fprintf(stderr, "the draft should differ from the branch head\n"), 1;
  printf("HasChanges, draft of %d files: %.2fx git diff-tree --quiet's time (%.2f ms against %.2f ms)\n", kFiles,
         ours_changes / theirs_changes, ours_changes * 1e3, theirs_changes * 1e3);
  // The figures cover the whole run: this process with its setup, and the largest of the commands
  // it waited for, the imports included.
  printf("peak memory: %ld KiB against git's %ld KiB\n", PeakKiB(RUSAGE_SELF), PeakKiB(RUSAGE_CHILDREN));
  stdfs::remove_all(tmp);
  return 0;
}
