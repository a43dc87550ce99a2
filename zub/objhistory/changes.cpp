#include "zub/objhistory/changes.h"

#include <algorithm>
#include <vector>

#include "gitengine/plumbing/hash.h"

namespace zub::objhistory {

namespace {

namespace storeapi = store::storeapi;

constexpr std::string_view kFileMark = "varnel";

// Whether a changed path names the file `file_id` as "<id>.varnel...".
bool NamesFile(std::string_view path, std::string_view file_id) {
  const size_t dot = path.find('.');
  return dot != std::string_view::npos && path.substr(0, dot) == file_id &&
         path.substr(dot + 1).starts_with(kFileMark);
}

class WholeChanges final : public Changes {
 public:
  explicit WholeChanges(std::unordered_map<std::string, storeapi::Delta> deltas) : deltas_(std::move(deltas)) {}

  base::Result<std::optional<storeapi::Delta>> At(std::string_view path) override {
    auto it = deltas_.find(std::string(path));
    if (it == deltas_.end()) return std::nullopt;
    return it->second;
  }

  base::Result<bool> FileChanged(std::string_view file_id) override {
    if (!changed_files_) {
      changed_files_.emplace();
      for (const auto& [path, delta] : deltas_) {
        const size_t dot = path.find('.');
        if (dot != std::string::npos && NamesFile(path, path.substr(0, dot))) changed_files_->insert(path.substr(0, dot));
      }
    }
    return changed_files_->contains(std::string(file_id));
  }

  base::Result<bool> MayHaveChangedBelow(std::string_view name) override {
    if (!changed_roots_) {
      changed_roots_.emplace();
      for (const auto& [path, delta] : deltas_) changed_roots_->insert(path.substr(0, path.find('/')));
    }
    return changed_roots_->contains(std::string(name));
  }

 private:
  std::unordered_map<std::string, storeapi::Delta> deltas_;
  std::optional<std::unordered_set<std::string>> changed_files_;
  std::optional<std::unordered_set<std::string>> changed_roots_;
};

// One tree entry as a side of the comparison sees it.
struct Found {
  bool exists = false;
  bool tree = false;
  std::string sha;
  bool Same(const Found& other) const { return exists && other.exists && tree == other.tree && sha == other.sha; }
};

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) parts.push_back({});  // a trailing slash: no clean path
  }
  return parts;
}

// A path the difference could hold: no empty, "." or ".." part.
bool Clean(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return false;
  for (std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

class PathChanges final : public Changes {
 public:
  PathChanges(storeapi::RepositoryPtr repo, storeapi::TreePtr before, storeapi::TreePtr after)
      : repo_(std::move(repo)), before_{std::move(before)}, after_{std::move(after)} {}

  base::Result<std::optional<storeapi::Delta>> At(std::string_view path) override {
    const std::vector<std::string_view> parts = Components(path);
    if (!Clean(parts)) return std::nullopt;
    bool before_tree = true, after_tree = true;  // each side has a folder at the prefix so far
    std::string prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) prefix.push_back('/');
      prefix.append(parts[i]);
      Found before, after;
      if (before_tree) {
        ASSIGN_OR_RETURN(before, EntryOf(before_, prefix));
      }
      if (after_tree) {
        ASSIGN_OR_RETURN(after, EntryOf(after_, prefix));
      }
      // The same object on both sides: nothing below it changed.
      ASSIGN_OR_RETURN(bool same, Unchanged(prefix, before, after));
      if (same) return std::nullopt;
      if (i + 1 < parts.size()) {
        before_tree = before.exists && before.tree;
        after_tree = after.exists && after.tree;
        if (!before_tree && !after_tree) return std::nullopt;
        continue;
      }
      const bool before_file = before.exists && !before.tree;
      const bool after_file = after.exists && !after.tree;
      if (before_file && after_file) {
        // The same content whose mode changed: the folder's difference says how.
        if (before.sha == after.sha) return FolderDelta(prefix);
        return storeapi::DeltaModified;
      }
      if (after_file) return storeapi::DeltaAdded;
      if (before_file) return storeapi::DeltaDeleted;
    }
    return std::nullopt;
  }

  base::Result<bool> FileChanged(std::string_view file_id) override {
    // The part before the first full stop never holds one.
    if (file_id.find('.') != std::string_view::npos) return false;
    // Every changed path that names the file starts with "<id>.varnel": the
    // entries of its folder whose names start so.
    const std::string start = std::string(file_id) + "." + std::string(kFileMark);
    const size_t slash = start.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : start.substr(0, slash);
    const std::string name_start = slash == std::string::npos ? start : start.substr(slash + 1);
    if (!folder.empty()) {
      // The folder itself must differ, and be a folder on some side.
      ASSIGN_OR_RETURN(std::optional<bool> differs, FoldersDiffer(folder));
      if (!differs || !*differs) return false;
    }
    std::unordered_set<std::string> names;
    for (Side* side : {&before_, &after_}) {
      ASSIGN_OR_RETURN(const std::vector<std::string>* listed, Listing(*side, folder));
      for (const std::string& name : *listed) {
        if (name.starts_with(name_start)) names.insert(name);
      }
    }
    for (const std::string& name : names) {
      ASSIGN_OR_RETURN(bool changed, AnyBelow(folder.empty() ? name : folder + "/" + name));
      if (changed) return true;
    }
    return false;
  }

  base::Result<bool> MayHaveChangedBelow(std::string_view name) override {
    ASSIGN_OR_RETURN(Found before, EntryOf(before_, std::string(name)));
    ASSIGN_OR_RETURN(Found after, EntryOf(after_, std::string(name)));
    return !before.Same(after) && (before.exists || after.exists);
  }

 private:
  struct Side {
    storeapi::TreePtr root;
    std::unordered_map<std::string, Found> entries;             // by path
    std::unordered_map<std::string, storeapi::TreePtr> folders;  // views by folder path
    std::unordered_map<std::string, std::vector<std::string>> listings;  // direct entry names by folder path
  };

  storeapi::TreePtr& Folder(Side& side, const std::string& path) {
    if (path.empty()) return side.root;
    auto it = side.folders.find(path);
    if (it != side.folders.end()) return it->second;
    const size_t slash = path.rfind('/');
    storeapi::TreePtr& parent = Folder(side, slash == std::string::npos ? std::string() : path.substr(0, slash));
    storeapi::TreePtr view = parent->TreeAt(slash == std::string::npos ? path : path.substr(slash + 1));
    return side.folders.emplace(path, std::move(view)).first->second;
  }

  // The entry at `path`, whose folder the caller knows to be a folder on
  // this side; read once per side.
  base::Result<Found> EntryOf(Side& side, const std::string& path) {
    if (auto it = side.entries.find(path); it != side.entries.end()) return it->second;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    storeapi::TreePtr& folder = Folder(side, slash == std::string::npos ? std::string() : path.substr(0, slash));
    Found found;
    ASSIGN_OR_RETURN(found.exists, folder->EntryExists(name));
    if (found.exists) {
      ASSIGN_OR_RETURN(storeapi::TreeEntry entry, folder->Entry(name));
      found.tree = entry.Type == storeapi::ObjectTree;
      found.sha = std::move(entry.SHA);
    }
    return side.entries.emplace(path, std::move(found)).first->second;
  }

  // The names directly in a folder of the side; none where the side has no
  // folder there.
  base::Result<const std::vector<std::string>*> Listing(Side& side, const std::string& folder) {
    if (auto it = side.listings.find(folder); it != side.listings.end()) return &it->second;
    std::vector<std::string> names;
    bool is_folder = folder.empty();
    if (!is_folder) {
      ASSIGN_OR_RETURN(Found found, EntryOfAlong(side, folder));
      is_folder = found.exists && found.tree;
    }
    if (is_folder) {
      // The built-in engine lists a folder's whole subtree; the names with a
      // slash lie deeper.
      RETURN_IF_ERROR(Folder(side, folder)->EachEntry("", [&](const storeapi::TreeEntry& e) {
        if (e.Name.find('/') == std::string::npos) names.push_back(e.Name);
      }));
    }
    return &side.listings.emplace(folder, std::move(names)).first->second;
  }

  // The entry at `path`, looked up level by level: none past a part that is
  // not a folder.
  base::Result<Found> EntryOfAlong(Side& side, const std::string& path) {
    std::string prefix;
    Found found;
    for (std::string_view part : Components(path)) {
      if (!prefix.empty()) prefix.push_back('/');
      prefix.append(part);
      ASSIGN_OR_RETURN(found, EntryOf(side, prefix));
      if (!found.exists) return Found{};
      if (!found.tree && prefix.size() < path.size()) return Found{};
    }
    return found;
  }

  // Whether the folders at `path` differ, with at least one side a folder;
  // none for a path the difference cannot hold.
  base::Result<std::optional<bool>> FoldersDiffer(const std::string& path) {
    const std::vector<std::string_view> parts = Components(path);
    if (!Clean(parts)) return std::optional<bool>();
    ASSIGN_OR_RETURN(Found before, EntryOfAlong(before_, path));
    ASSIGN_OR_RETURN(Found after, EntryOfAlong(after_, path));
    if (before.Same(after)) return std::optional<bool>(false);
    return std::optional<bool>((before.exists && before.tree) || (after.exists && after.tree));
  }

  // Whether the difference holds the file at `path` or any below it.
  base::Result<bool> AnyBelow(const std::string& path) {
    ASSIGN_OR_RETURN(Found before, EntryOfAlong(before_, path));
    ASSIGN_OR_RETURN(Found after, EntryOfAlong(after_, path));
    ASSIGN_OR_RETURN(bool same, Unchanged(path, before, after));
    if (same) return false;
    if ((before.exists && !before.tree) || (after.exists && !after.tree)) return true;
    if (before.exists && after.exists) {
      ASSIGN_OR_RETURN(storeapi::DiffPtr diff,
                       repo_->DiffTreeToTree(Folder(before_, path), Folder(after_, path), nullptr));
      ASSIGN_OR_RETURN(size_t n, diff->NumDeltas());
      return n > 0;
    }
    if (!before.exists && !after.exists) return false;
    return HasFile(*Folder(before.exists ? before_ : after_, path));
  }

  // Whether the difference holds nothing at or below `path`, whose entries
  // the two sides have. An entry's id alone leaves its mode out: a file of
  // the same content in folders that differ is looked up in the folder's
  // difference.
  base::Result<bool> Unchanged(const std::string& path, const Found& before, const Found& after) {
    if (!before.Same(after)) return false;
    if (before.tree) return true;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      const std::string folder = path.substr(0, slash);
      ASSIGN_OR_RETURN(Found before_folder, EntryOf(before_, folder));
      ASSIGN_OR_RETURN(Found after_folder, EntryOf(after_, folder));
      if (before_folder.Same(after_folder)) return true;
    }
    ASSIGN_OR_RETURN(std::optional<storeapi::Delta> delta, FolderDelta(path));
    return !delta.has_value();
  }

  // The entry of the difference of the file's folder for the file at `path`.
  base::Result<std::optional<storeapi::Delta>> FolderDelta(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    auto it = folder_deltas_.find(folder);
    if (it == folder_deltas_.end()) {
      ASSIGN_OR_RETURN(storeapi::DiffPtr diff,
                       repo_->DiffTreeToTree(Folder(before_, folder), Folder(after_, folder), nullptr));
      ASSIGN_OR_RETURN(auto deltas, diff->Deltas());
      it = folder_deltas_.emplace(folder, std::move(deltas)).first;
    }
    auto found = it->second.find(slash == std::string::npos ? path : path.substr(slash + 1));
    if (found == it->second.end()) return std::nullopt;
    return found->second;
  }

  // Whether a folder holds a file anywhere below it (an empty folder is no
  // change).
  static base::Result<bool> HasFile(storeapi::Tree& folder) {
    bool file = false;
    std::vector<std::string> folders;
    RETURN_IF_ERROR(folder.EachEntry("", [&](const storeapi::TreeEntry& e) {
      if (e.Type != storeapi::ObjectTree) {
        file = true;
      } else if (e.Name.find('/') == std::string::npos) {
        folders.push_back(e.Name);
      }
    }));
    if (file) return true;
    for (const std::string& name : folders) {
      ASSIGN_OR_RETURN(bool below, HasFile(*folder.TreeAt(name)));
      if (below) return true;
    }
    return false;
  }

  storeapi::RepositoryPtr repo_;
  Side before_;
  Side after_;
  // The differences of folders, relative to each, by folder path.
  std::unordered_map<std::string, std::unordered_map<std::string, storeapi::Delta>> folder_deltas_;
};

// The entries directly in a folder, when they are exactly the tree `sha`
// with plain modes: files 100644, folders 40000. Only then do names, kinds
// and ids alone tell the difference as libgit2 tells it (which ignores the
// executable bit, but splits a file turned into a link into a removal and
// an addition); none otherwise.
base::Result<std::optional<std::vector<storeapi::TreeEntry>>> PlainEntries(storeapi::Tree& folder,
                                                                           std::string_view sha) {
  namespace plumbing = gitengine::plumbing;
  std::vector<storeapi::TreeEntry> entries;
  // The built-in engine lists a folder's whole subtree; the names with a
  // slash lie deeper.
  RETURN_IF_ERROR(folder.EachEntry("", [&](const storeapi::TreeEntry& e) {
    if (e.Name.find('/') == std::string::npos) entries.push_back(e);
  }));
  std::string content;
  content.reserve(entries.size() * 64);
  for (const storeapi::TreeEntry& e : entries) {
    if (e.SHA.size() != plumbing::Hash::kHexSize) return std::nullopt;
    content += e.Type == storeapi::ObjectTree ? "40000 " : "100644 ";
    content += e.Name;
    content += '\0';
    const plumbing::Hash id = plumbing::NewHash(e.SHA);
    content.append(reinterpret_cast<const char*>(id.Bytes().data()), plumbing::Hash::kSize);
  }
  const plumbing::Hash made = plumbing::ComputeHash(plumbing::ObjectType::Tree, std::as_bytes(std::span(content)));
  if (sha.size() != plumbing::Hash::kHexSize || made != plumbing::NewHash(sha)) return std::nullopt;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return entries;
}

// The difference of two trees read entry by entry, passing over every
// folder whose id both sides share: libgit2's difference of two trees walks
// all the entries of both.
class TreeComparison {
 public:
  // False when a mode may be part of the difference.
  base::Result<bool> Compare(const std::string& prefix, const storeapi::TreePtr& before, std::string_view before_sha,
                             const storeapi::TreePtr& after, std::string_view after_sha) {
    std::vector<storeapi::TreeEntry> none;
    std::optional<std::vector<storeapi::TreeEntry>> old_entries, new_entries;
    if (before) {
      ASSIGN_OR_RETURN(old_entries, PlainEntries(*before, before_sha));
      if (!old_entries) return false;
    }
    if (after) {
      ASSIGN_OR_RETURN(new_entries, PlainEntries(*after, after_sha));
      if (!new_entries) return false;
    }
    const std::vector<storeapi::TreeEntry>& olds = old_entries ? *old_entries : none;
    const std::vector<storeapi::TreeEntry>& news = new_entries ? *new_entries : none;
    // A side's entry at `prefix` + its name: a file is one delta, a folder
    // every file below it.
    auto one_side = [&](const storeapi::TreeEntry& e, bool old_side) -> base::Result<bool> {
      if (e.Type != storeapi::ObjectTree) {
        deltas_[prefix + e.Name] = old_side ? storeapi::DeltaDeleted : storeapi::DeltaAdded;
        return true;
      }
      const storeapi::TreePtr& side = old_side ? before : after;
      return old_side ? Compare(prefix + e.Name + "/", side->TreeAt(e.Name), e.SHA, nullptr, {})
                      : Compare(prefix + e.Name + "/", nullptr, {}, side->TreeAt(e.Name), e.SHA);
    };
    size_t i = 0, j = 0;
    while (i < olds.size() || j < news.size()) {
      const int order = i == olds.size() ? 1 : j == news.size() ? -1 : olds[i].Name.compare(news[j].Name);
      bool plain = true;
      if (order < 0) {
        ASSIGN_OR_RETURN(plain, one_side(olds[i++], true));
      } else if (order > 0) {
        ASSIGN_OR_RETURN(plain, one_side(news[j++], false));
      } else {
        const storeapi::TreeEntry& o = olds[i++];
        const storeapi::TreeEntry& n = news[j++];
        const bool old_tree = o.Type == storeapi::ObjectTree, new_tree = n.Type == storeapi::ObjectTree;
        if (old_tree == new_tree && o.SHA == n.SHA) continue;
        if (old_tree && new_tree) {
          ASSIGN_OR_RETURN(plain, Compare(prefix + o.Name + "/", before->TreeAt(o.Name), o.SHA, after->TreeAt(n.Name),
                                          n.SHA));
        } else if (!old_tree && !new_tree) {
          deltas_[prefix + o.Name] = storeapi::DeltaModified;
        } else {
          ASSIGN_OR_RETURN(plain, one_side(o, true));
          if (plain) {
            ASSIGN_OR_RETURN(plain, one_side(n, false));
          }
        }
      }
      if (!plain) return false;
    }
    return true;
  }

  std::unordered_map<std::string, storeapi::Delta> deltas_;
};

}  // namespace

base::Result<std::unique_ptr<Changes>> WholeDifference(const storeapi::RepositoryPtr& repo,
                                                       const storeapi::CommitPtr& parent,
                                                       const storeapi::CommitPtr& commit) {
  {
    storeapi::TreePtr before = parent->Tree();
    storeapi::TreePtr after = commit->Tree();
    TreeComparison comparison;
    // A tree that cannot be read, or a mode that matters: libgit2 answers,
    // or tells what failed.
    base::Result<bool> plain = comparison.Compare({}, before, before->SHA(), after, after->SHA());
    if (plain && *plain) return std::make_unique<WholeChanges>(std::move(comparison.deltas_));
  }
  ASSIGN_OR_RETURN(storeapi::DiffPtr diff, repo->DiffCommitToCommit(parent, commit, nullptr));
  ASSIGN_OR_RETURN(auto deltas, diff->Deltas());
  return std::make_unique<WholeChanges>(std::move(deltas));
}

std::unique_ptr<Changes> PathByPath(storeapi::RepositoryPtr repo, storeapi::TreePtr before, storeapi::TreePtr after) {
  return std::make_unique<PathChanges>(std::move(repo), std::move(before), std::move(after));
}

}  // namespace zub::objhistory
