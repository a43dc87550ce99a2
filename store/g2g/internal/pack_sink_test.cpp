#include "store/g2g/internal/pack_sink.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "store/g2g/internal/records.h"
#include "store/g2g/internal/stage.h"
#include "store/g2g/internal/test_repo.h"
#include "store/store.h"
#include "testutil/testutil.h"

namespace store::g2g::internal {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> PackFolder(const testutil::TempRepo& git) {
  std::vector<std::string> names;
  if (!fs::exists(git.path() / ".git/objects/pack")) return names;
  for (const auto& e : fs::directory_iterator(git.path() / ".git/objects/pack")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

RepoHandle OpenRaw(const testutil::TempRepo& git) {
  EnsureInit();
  git_repository* repo = nullptr;
  EXPECT_EQ(git_repository_open(&repo, git.path().c_str()), 0);
  return Own(repo);
}

// Objects written through a handle the sink is attached to are found
// through it before they are published, and are nowhere on disk but in the
// sink's temporary pack: a sink that ends unpublished leaves nothing. A
// published one is one pack with its index that git reads and checks.
TEST(PackSink, HoldsItsObjectsUntilPublishedAsOnePackGitReads) {
  for (const bool publish : {false, true}) {
    SCOPED_TRACE(publish ? "published" : "ended unpublished");
    testutil::TempRepo git;
    RepoHandle repo = OpenRaw(git);
    std::vector<std::string> ids;
    {
      auto sink = PackSink::Begin(repo.get());
      ASSERT_TRUE(sink) << sink.error().Message();
      ASSERT_FALSE((*sink)->Attach(repo.get()));
      git_treebuilder* builder = nullptr;
      ASSERT_EQ(git_treebuilder_new(&builder, repo.get(), nullptr), 0);
      // Sizes across the header's one, two and three size bytes, and one
      // content written twice.
      for (int i = 0; i < 40; ++i) {
        const int k = i == 39 ? 0 : i;
        const std::string content = std::string(static_cast<size_t>(k * k * 37), 'x') + std::to_string(k);
        git_oid id;
        ASSERT_EQ(git_blob_create_from_buffer(&id, repo.get(), content.data(), content.size()), 0);
        ids.push_back(OidToSHA(&id));
        // Found and read back from the sink, as the tree builder's check of
        // an entry reads it.
        git_blob* blob = nullptr;
        ASSERT_EQ(git_blob_lookup(&blob, repo.get(), &id), 0);
        EXPECT_EQ(std::string(static_cast<const char*>(git_blob_rawcontent(blob)), git_blob_rawsize(blob)), content);
        git_blob_free(blob);
        ASSERT_EQ(git_treebuilder_insert(nullptr, builder, ("f" + std::to_string(i)).c_str(), &id, GIT_FILEMODE_BLOB),
                  0);
      }
      git_oid tree;
      ASSERT_EQ(git_treebuilder_write(&tree, builder), 0);
      git_treebuilder_free(builder);
      ids.push_back(OidToSHA(&tree));
      EXPECT_EQ(git.Git("find .git/objects -type f -path '*/objects/??/*' | wc -l"), "0\n");
      ASSERT_EQ(PackFolder(git).size(), 1u);
      EXPECT_TRUE(PackFolder(git)[0].starts_with("tmp_pack_"));
      if (publish) ASSERT_FALSE((*sink)->Publish());
    }
    if (!publish) {
      EXPECT_TRUE(PackFolder(git).empty());
      EXPECT_EQ(git.Git("git cat-file -e " + ids.back() + " 2>/dev/null && echo present || echo missing"), "missing\n");
      continue;
    }
    const std::vector<std::string> files = PackFolder(git);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].starts_with("pack-") && files[0].ends_with(".idx")) << files[0];
    EXPECT_EQ(files[1], files[0].substr(0, files[0].size() - 4) + ".pack");
    const std::string verified = git.Git("git verify-pack -v .git/objects/pack/" + files[0]);
    EXPECT_NE(verified.find("non delta: 40 objects"), std::string::npos) << verified;
    git.Git("git update-ref refs/heads/packed $(git commit-tree -m packed " + ids.back() + ")");
    testutil::MustRun("git fsck --strict --no-progress --no-dangling 2>&1", git.path());
    EXPECT_EQ(git.Git("git cat-file -p " + ids.back() + ":f5"), std::string(925, 'x') + "5");
    // Later writes through the same handle are loose again, and found.
    git_oid later;
    ASSERT_EQ(git_blob_create_from_buffer(&later, repo.get(), "later", 5), 0);
    EXPECT_EQ(git.Git("git cat-file -p " + OidToSHA(&later)), "later");
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, repo.get()), 0);
    EXPECT_EQ(git_odb_exists(odb, &later), 1);
    git_oid first;
    ASSERT_EQ(git_oid_fromstr(&first, ids.front().c_str()), 0);
    EXPECT_EQ(git_odb_exists(odb, &first), 1);
    git_odb_free(odb);
  }
}

// Staging many files writes their blobs into one published pack and none
// loose, and the tree of the staged paths its folders into another; a few
// files are written loose as before.
TEST(PackSink, StagingManyFilesAndTheirTreeWritePacks) {
  for (const int files : {20, 300}) {
    SCOPED_TRACE(files);
    testutil::TempRepo git;
    git.Git("git commit -q --allow-empty -m empty && for i in $(seq 1 " + std::to_string(files) +
            "); do mkdir -p new/$i && printf \"object $i\" > new/$i/data; done");
    const std::string loose_before = git.Git("find .git/objects -type f -path '*/objects/??/*' | wc -l");
    auto repo = testing::Open(git.path());
    auto index = *repo->Index();
    std::vector<std::string> paths;
    for (int i = 1; i <= files; ++i) paths.push_back("new/" + std::to_string(i) + "/data");
    std::sort(paths.begin(), paths.end());
    ASSERT_FALSE(index->AddPaths(paths));
    auto head = repo->GetCommit(git.Git("git rev-parse HEAD").substr(0, 40));
    ASSERT_TRUE(head);
    auto tree = index->TreeWithPaths((*head)->Tree(), paths);
    ASSERT_TRUE(tree) << tree.error().Message();
    ASSERT_FALSE(index->Write());
    // 300 blobs, 300 folders, "new" and the root.
    const int written = std::stoi(git.Git("find .git/objects -type f -path '*/objects/??/*' | wc -l")) -
                        std::stoi(loose_before);
    EXPECT_EQ(written, files < 100 ? 2 * files + 2 : 0);
    EXPECT_EQ(PackFolder(git).size(), files < 100 ? 0u : 4u);
    // The index names the blobs git makes of the files, and the tree is the one git writes of it.
    EXPECT_EQ(git.Git("git ls-files -s | awk '{print $2}' | sort"),
              git.Git("git hash-object $(git ls-files) | sort"));
    EXPECT_EQ((*tree)->SHA() + "\n", git.Git("git write-tree"));
    git.Git("git update-ref refs/heads/main $(git commit-tree -p HEAD -m staged " + (*tree)->SHA() + ")");
    testutil::MustRun("git fsck --strict --no-progress --no-dangling 2>&1", git.path());
    for (const std::string& pack : PackFolder(git)) {
      if (pack.ends_with(".idx")) git.Git("git verify-pack .git/objects/pack/" + pack);
    }
    EXPECT_EQ(git.Git("git status --porcelain"), "");
    // The built-in engine reads the packs as well.
    auto engine = store::OpenRepo(base::Context::Background(), git.path().string(), store::ImplBuiltinEngine);
    ASSERT_TRUE(engine) << engine.error().Message();
    auto committed = (*engine)->GetCommit(git.Git("git rev-parse main").substr(0, 40));
    ASSERT_TRUE(committed) << committed.error().Message();
    EXPECT_EQ((*committed)->Tree()->SHA(), (*tree)->SHA());
    EXPECT_EQ((*committed)->Tree()->EntryBytes("new/7/data").value_or("missing"), "object 7");
  }
}

}  // namespace
}  // namespace store::g2g::internal
