// The differences between two merkle tries, file by file.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "gitengine/utils/merkletrie/noder/noder.h"

namespace gitengine::utils::merkletrie {

enum class Action { Insert = 1, Delete = 2, Modify = 3 };

// "Insert", "Delete", "Modify".
std::string_view String(Action a);

inline const base::Error ErrMalformedChange = base::Error::New("malformed change: nil from and to");

// An empty path stands for the side that does not exist.
struct Change {
  noder::Path From;
  noder::Path To;

  base::Result<merkletrie::Action> Action() const;
};

Change NewInsert(noder::Path to);
Change NewDelete(noder::Path from);
Change NewModify(noder::Path from, noder::Path to);

class Changes : public std::vector<Change> {
 public:
  void Add(Change c) { push_back(std::move(c)); }
  // One insertion (deletion) for every non-directory at or below `path`.
  [[nodiscard]] base::Error AddRecursiveInsert(const noder::Path& path);
  [[nodiscard]] base::Error AddRecursiveDelete(const noder::Path& path);

 private:
  base::Error AddRecursive(const noder::Path& path, bool insert);
};

}  // namespace gitengine::utils::merkletrie
