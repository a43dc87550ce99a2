// For the tests of this layer: a project of a temporary store, the service,
// real documents committed through the registry, and git in the repository.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "files/registry/registry.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/project.h"
#include "zubapi/service.h"

namespace zubapi::internal {

namespace fs = std::filesystem;

inline fs::path Corpus(const std::string& rel) { return testutil::SharedDir() / "corpus" / rel; }

class ServiceTest : public zub::internal::ProjectTest {
 protected:
  const base::Context bg_ = base::Context::Background();
  std::shared_ptr<Service> svc_ = NewService();

  // A reference folder of the shared corpus zipped into a .sketch package.
  fs::path Zipped(const std::string& reference) {
    const fs::path out = tmp_ / (reference + ".sketch");
    fs::create_directories(out.parent_path());
    testutil::MustRun("python3 -c 'import shutil,sys; shutil.make_archive(sys.argv[1], \"zip\", sys.argv[2])' " +
                      (tmp_ / "zip-out").string() + " " + Corpus("sketch-reference/" + reference).string() +
                      " && mv " + (tmp_ / "zip-out.zip").string() + " " + out.string());
    return out;
  }

  std::shared_ptr<files::fileapi::File> Read(const fs::path& path) {
    auto doc = files::registry::NewPathReader(path)->Read(bg_);
    EXPECT_TRUE(doc.has_value()) << path << ": " << (doc ? "" : doc.error().Message());
    if (!doc) return nullptr;
    (*doc)->SetUserPrefsDir(store_->UserPrefsDir());
    return *doc;
  }

  BranchPtr GetBranch(const std::string& id) {
    auto branch = project_->GetBranch(id);
    EXPECT_TRUE(branch.has_value()) << (branch ? "" : branch.error().Message());
    return branch ? *branch : nullptr;
  }

  // The branch head's tree with the documents put in (replacing folders of
  // the same ids).
  store::storeapi::TreePtr TreeWith(const BranchPtr& branch,
                                    const std::vector<std::shared_ptr<files::fileapi::File>>& docs) {
    auto head = project_->GetCommit(branch->HeadSHA());
    EXPECT_TRUE(head.has_value());
    auto root = (*head)->TreeBuilder();
    for (const auto& doc : docs) {
      auto file_tree = files::registry::WriteTree(bg_, doc, project_->Repo()->NewTreeBuilder());
      EXPECT_TRUE(file_tree.has_value()) << (file_tree ? "" : file_tree.error().Message());
      EXPECT_FALSE(root->WriteTree(doc->Filename(), *file_tree));
    }
    auto tree = root->Tree();
    EXPECT_TRUE(tree.has_value());
    return *tree;
  }

  // Both steps of a commit; the finalised commit.
  CommitPtr Commit(const std::string& branch_id, const store::storeapi::TreePtr& tree, const std::string& message,
                   const zub::CommitMeta* meta = nullptr) {
    BranchPtr branch = GetBranch(branch_id);
    auto content = svc_->CreateCommit(bg_, branch, tree, {CreateCommitOpts{.Message = message}});
    EXPECT_TRUE(content.has_value()) << (content ? "" : content.error().Message());
    auto final_commit = svc_->FinalizeAndCheckoutCommit(bg_, branch, *content, meta);
    EXPECT_TRUE(final_commit.has_value()) << (final_commit ? "" : final_commit.error().Message());
    return *final_commit;
  }

  CommitPtr CommitDocs(const std::string& branch_id, const std::vector<std::shared_ptr<files::fileapi::File>>& docs,
                       const std::string& message) {
    return Commit(branch_id, TreeWith(GetBranch(branch_id), docs), message);
  }

  CommitPtr GetCommit(const std::string& sha) {
    auto commit = project_->GetCommit(sha);
    EXPECT_TRUE(commit.has_value()) << sha;
    return *commit;
  }

  // A commit made by git itself on the current branch, read back.
  CommitPtr GitCommit(const std::string& commands) {
    Git(commands + " && git commit -q --allow-empty -m edit");
    return GetCommit(Trimmed("git rev-parse HEAD"));
  }
};

}  // namespace zubapi::internal
