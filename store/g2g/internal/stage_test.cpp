#include "store/g2g/internal/stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/g2g/internal/test_repo.h"
#include "testutil/testutil.h"

namespace store::g2g {
namespace {

// What git reads of the index: each entry's mode, blob, stage and path, and
// the status it keeps of the file.
std::string IndexAsGitSees(const testutil::TempRepo& git) { return git.Git("git ls-files --stage --debug"); }

// Many files staged at once give the index that staging them one by one
// gives, to the status kept of each file, and the same failure at the same
// place, in the whole index and in the index at the paths: whether their
// blobs are made side by side (new, changed and executable files, links, a
// file over a link, content that the attributes convert) or the files are
// left to the one-by-one staging (a folder, a path gone, an index that takes
// no modes from the files or holds a conflict).
TEST(StageFiles, GiveTheIndexOfStagingOneByOne) {
  struct Case {
    const char* name;
    const char* before;  // run after the first commit; the files then stand as staged
    std::vector<std::string> extra;  // paths staged after the many new files, in order
    bool fails;
  };
  const Case kCases[] = {
      {"new, changed and executable files and links",
       "printf changed > kept && printf '#!/bin/sh\\n' > run && chmod +x run && ln -s kept link && rm other && "
       "ln -s run other",
       {"kept", "run", "link", "other"},
       false},
      {"content the attributes convert",
       "printf '*.txt text eol=lf\\n' > .gitattributes && printf 'a\\r\\nb\\r\\n' > crlf.txt",
       {".gitattributes", "crlf.txt"},
       false},
      {"a folder among them", "mkdir -p folder/inner && printf f > folder/inner/f", {"kept", "folder"}, true},
      {"a path gone", "printf changed > kept", {"gone", "kept"}, true},
      {"modes not taken from the files", "git config core.filemode false && printf x > run && chmod +x run",
       {"run", "kept"}, false},
      {"a conflict held",
       "git checkout -qb side && printf side > kept && git commit -qam side && git checkout -q main && "
       "printf main > kept && git commit -qam main && (git merge -q side || true) && printf resolved > kept",
       {"kept"}, false},
  };
  for (const auto& [c, at_paths] : [&] {
         std::vector<std::pair<Case, bool>> all;
         for (const Case& c : kCases) {
           for (const bool at : {false, true}) all.emplace_back(c, at);
         }
         return all;
       }()) {
    SCOPED_TRACE(std::string(c.name) + (at_paths ? ", index at the paths" : ", whole index"));
    testutil::TempRepo git;
    git.Git(
        "printf k > kept && printf o > other && touch -d @1600000000 kept other && git add -A && git commit -qm one");
    git.Git(c.before);
    // Enough new files for the blobs to be made side by side, in folders of
    // their own as a document's objects are.
    git.Git("for i in $(seq 1 200); do mkdir -p new/$i && printf \"object $i\" > new/$i/data; done");
    // Files older than the index, and the entries git made of them too, that
    // no write of the index takes for racily changed; both stagings start
    // from the same index file, to its time.
    git.Git(
        "find . -path ./.git -prune -o -exec touch -h -d @1600000000 {} + && (git update-index -q --refresh || true)");
    std::vector<std::string> paths;
    for (int i = 1; i <= 200; ++i) paths.push_back("new/" + std::to_string(i) + "/data");
    paths.insert(paths.begin() + 100, c.extra.begin(), c.extra.end());
    git.Git("cp -p .git/index .git/index.before");

    // The whole index, or the index as far as the staged paths reach.
    const auto open = [&](const storeapi::RepositoryPtr& repo) {
      return at_paths ? *repo->IndexAt(paths) : *repo->Index();
    };
    auto repo = testing::Open(git.path());
    auto index = open(repo);
    const base::Error staged = index->AddPaths(paths);
    ASSERT_TRUE(index->Write().ok());
    const std::string all_at_once = IndexAsGitSees(git);

    git.Git("cp -p .git/index.before .git/index");
    auto again = testing::Open(git.path());
    auto one_by_one = open(again);
    std::string told;
    for (const std::string& path : paths) {
      if (base::Error added = one_by_one->AddPath(path)) {
        told = "could not add " + path + " to the index: " + added.Message();
        break;
      }
    }
    ASSERT_TRUE(one_by_one->Write().ok());
    EXPECT_EQ(all_at_once, IndexAsGitSees(git));
    EXPECT_EQ(static_cast<bool>(staged), c.fails) << staged.Message();
    EXPECT_EQ(staged.Message(), told);
    // The status kept is that of the files: git finds nothing staged changed.
    if (!c.fails) {
      EXPECT_EQ(git.Git("git diff --name-only"), "");
    }
    testutil::MustRun("git fsck --strict --no-progress 2>&1", git.path());
  }
}

}  // namespace
}  // namespace store::g2g
