// A repository's worktree: the folder whose files the repository tracks.
#pragma once

#include "gitengine/utils/fs/fs.h"

namespace gitengine {

class Repository;

class Worktree {
 public:
  // `r` is not owned and must outlive the worktree.
  Worktree(gitengine::Repository* r, utils::fs::Filesystem fs) : r_(r), filesystem_(std::move(fs)) {}

  gitengine::Repository* Repository() const { return r_; }
  const utils::fs::Filesystem& Filesystem() const { return filesystem_; }

 private:
  gitengine::Repository* r_;
  utils::fs::Filesystem filesystem_;
};

}  // namespace gitengine
