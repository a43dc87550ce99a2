// Helpers for the tests of the libgit2 backend (header only, tests only).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/g2g/g2g.h"

namespace store::g2g::testing {

inline storeapi::RepositoryPtr Open(const std::filesystem::path& path) {
  auto opened = OpenRepository(base::Context::Background(), path.string());
  if (!opened) ADD_FAILURE() << opened.error().Message();
  return opened.value_or(nullptr);
}

inline storeapi::CommitSignature Signature() {
  return {"Ann Author", "u1@users.example.com",
          {std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), 120}};
}

// A commit of the given blobs on refName, through the tree builder.
inline storeapi::CommitPtr CommitFiles(storeapi::Repository& repo, const std::string& refName,
                                       const std::vector<std::pair<std::string, std::string>>& files,
                                       const std::vector<std::string>& parents = {}, std::string_view message = "m") {
  auto builder = repo.NewTreeBuilder();
  for (const auto& [path, bytes] : files) EXPECT_TRUE(builder->WriteBlob(path, bytes).ok()) << path;
  auto tree = builder->Tree();
  EXPECT_TRUE(tree.has_value());
  auto commit = repo.CreateCommit(refName, Signature(), message, *tree, parents);
  if (!commit) ADD_FAILURE() << commit.error().Message();
  return commit.value_or(nullptr);
}

}  // namespace store::g2g::testing
