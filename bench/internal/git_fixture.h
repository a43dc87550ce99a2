// For benchmark programs: a git repository made by fast-import in a
// temporary folder, its objects loaded into memory, and best-of timing.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "gitengine/plumbing/object/internal/batch_fixture.h"
#include "gitengine/storage/memory/storage.h"

namespace bench {

// A repository filled by `git fast-import` from what the Python program
// `script` prints (it must not contain a single quote), with its tag "one"
// on main~1 and every object in `storage`. Removed with the object.
class FastImportRepo {
 public:
  explicit FastImportRepo(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))) {}
  ~FastImportRepo() { std::filesystem::remove_all(dir_); }

  // False, with the reason on standard error, when the repository could not be made.
  bool Make(const std::string& script) {
    std::filesystem::create_directories(dir_);
    std::string cmd = "cd '" + dir_.string() + "' && git init -q . && python3 -c '" + script +
                      "' | git fast-import --quiet && git tag one main~1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "making the repository failed\n");
      return false;
    }
    if (base::Error e = gitengine::plumbing::object::internal::StoreCatFileBatch(
            Run(Git() + "cat-file --batch-all-objects --batch"), storage)) {
      std::fprintf(stderr, "loading objects: %s\n", e.Message().c_str());
      return false;
    }
    return true;
  }
  // "git -C <repo> ", to put before a git command.
  std::string Git() const { return "git -C '" + dir_.string() + "' "; }
  // The id that `rev` names.
  gitengine::plumbing::Hash RevParse(const std::string& rev) const {
    return gitengine::plumbing::NewHash(Run(Git() + "rev-parse " + rev).substr(0, 40));
  }

  gitengine::storage::memory::Storage storage;

 private:
  std::filesystem::path dir_;
};

}  // namespace bench
