/*
 * Writes maps of path to content into a scratch git repository as blobs and trees, and opens the
 * trees through the libgit2 store. Writing goes through the git command and reading through the
 * store. Blobs come first, then the folders from the innermost outwards, because a tree can only
 * name objects that exist.
 */
#include "files/file/varnel/git_tree_test.h"

#include <gtest/gtest.h>

#include "store/g2g/g2g.h"

namespace files::file::varnel::fixtures {

Repo::Repo() {
  auto opened = store::g2g::OpenRepository(base::Context::Background(), dir.path().string());
  EXPECT_TRUE(opened.has_value()) << opened.error().Message();
  repo = *opened;
}

std::string Repo::Blob(const std::string& text) const {
  testutil::TempDir tmp;
  testutil::WriteFileOrDie(tmp / "blob", text);
  std::string sha = Git("git hash-object -w " + (tmp / "blob").string());
  // Git ends its output with a newline, which is not part of the id.
  sha.pop_back();
  return sha;
}

namespace {

// The tree of one folder, its blobs already made: `shas` maps each full path
// to its blob.
std::string FolderTree(const Repo& repo, const std::map<std::string, std::string>& entries,
                       const std::map<std::string, std::string>& shas, const std::string& prefix) {
  std::map<std::string, std::map<std::string, std::string>> folders;
  std::string listing;
  for (const auto& [path, content] : entries) {
    const size_t slash = path.find('/');
    if (slash == std::string::npos) {
      listing += "100644 blob " + shas.at(prefix + path) + "\t" + path + "\n";
    } else {
      // Splits off the first folder only: "doc-1.varnel/data/A/meta" is filed under "doc-1.varnel"
      // as "data/A/meta", and the recursion splits the rest.
      folders[path.substr(0, slash)][path.substr(slash + 1)] = content;
    }
  }
  for (const auto& [name, inner] : folders) {
    // The prefix grows as the paths get shorter, so that both together stay the full path by which
    // `shas` is keyed. Blobs may stand before trees in the listing, as mktree sorts it.
    listing += "040000 tree " + FolderTree(repo, inner, shas, prefix + name + "/") + "\t" + name + "\n";
  }
  testutil::TempDir tmp;
  testutil::WriteFileOrDie(tmp / "listing", listing);
  std::string sha = repo.Git("git mktree < " + (tmp / "listing").string());
  sha.pop_back();
  return sha;
}

}  // namespace

std::string Repo::MakeTree(const std::map<std::string, std::string>& entries) const {
  // Every blob in one git hash-object run: a process per blob would
  // dominate the tests that make many trees.
  testutil::TempDir tmp;
  std::string args;
  size_t n = 0;
  for (const auto& [path, content] : entries) {
    // Numbered names, since the entry paths contain slashes and would need folders.
    const auto file = tmp / std::to_string(n++);
    testutil::WriteFileOrDie(file, content);
    args += " '" + file.string() + "'";
  }
  std::map<std::string, std::string> shas;
  if (!entries.empty()) {
    const std::string out = Git("git hash-object -w" + args);
    size_t at = 0;
    for (const auto& [path, content] : entries) {
      // Git prints the ids in the order of its arguments, which is the order of this map. Each
      // takes 40 digits and a newline, so the third one starts at 82.
      shas[path] = out.substr(at, 40);
      at += 41;
    }
  }
  return FolderTree(*this, entries, shas, "");
}

store::storeapi::TreePtr Repo::Tree(const std::string& sha) const {
  auto tree = repo->GetTree(sha);
  EXPECT_TRUE(tree.has_value()) << tree.error().Message();
  return tree.value_or(nullptr);
}

}  // namespace files::file::varnel::fixtures
