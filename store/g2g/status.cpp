// The working directory's status from the index's stat data.
//
// libgit2's tree-to-working-directory difference has no stat data on its old
// side, so it hashes every file, and for every folder it meets it looks the
// folder up in the tree from the root (is it a submodule?), reading each tree
// on the way again: large trees are not kept in its object cache, so a page
// of many layers cost the square of their number. Here the old side is an
// index holding the tree's entries, with the stat data of the repository's
// index where that vouches for the file: libgit2's index-to-working-directory
// difference then stats every file and looks folders up in the index, and
// only what the stat data cannot vouch for is hashed, here.
#include "store/g2g/internal/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/file.h"

namespace store::g2g::internal {
namespace {

// The size an index entry gets when its stat data vouches for nothing: no
// file has it (one that did would only be hashed by libgit2), so libgit2
// takes the file as changed without hashing it, and the hash is made here.
constexpr uint32_t kUnknownSize = 0xffffffffu;

// How often the walk's callback looks at the context.
constexpr unsigned kContextEvery = 32;

void Forget(git_index_entry& entry) {
  entry.ctime = {};
  entry.mtime = {};
  entry.dev = entry.ino = entry.uid = entry.gid = 0;
  entry.file_size = kUnknownSize;
}

void CopyStat(git_index_entry& to, const git_index_entry& from) {
  to.ctime = from.ctime;
  to.mtime = from.mtime;
  to.dev = from.dev;
  to.ino = from.ino;
  to.uid = from.uid;
  to.gid = from.gid;
  to.file_size = from.file_size;
}

bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_size == b.st_size &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mode == b.st_mode;
}

// Entries of libgit2's index are its own heap records, reached through the
// index; their stat data is no part of how the index finds them.
git_index_entry& Mutable(git_index* index, size_t i) {
  return *const_cast<git_index_entry*>(git_index_get_byindex(index, i));
}

// An entry of the index file whose stat data may stand for its file: set,
// and older than the index file's second (git's racy-entry rule: a file
// changed in the second the index was written keeps its time and size).
bool Vouches(const git_index_entry& entry, int64_t index_second) {
  return entry.mtime.seconds != 0 && entry.mtime.seconds < index_second && entry.file_size != kUnknownSize;
}

// The id of the tree that the entries from `i` on below `prefix` make, as
// git writes it; false where the entries cannot be a tree.
bool TreeOfEntries(git_index* index, size_t& i, size_t count, std::string_view prefix, git_oid* out) {
  std::string body;
  char mode[16];
  while (i < count) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    const std::string_view path(entry->path);
    if (!path.starts_with(prefix)) break;
    const std::string_view rest = path.substr(prefix.size());
    const size_t slash = rest.find('/');
    git_oid id;
    std::string_view name = rest;
    if (slash == std::string_view::npos) {
      std::snprintf(mode, sizeof mode, "%o", entry->mode);
      id = entry->id;
      ++i;
    } else {
      name = rest.substr(0, slash);
      std::snprintf(mode, sizeof mode, "40000");
      if (name.empty() || !TreeOfEntries(index, i, count, path.substr(0, prefix.size() + slash + 1), &id)) {
        return false;
      }
    }
    if (name.empty()) return false;
    body += mode;
    body += ' ';
    body += name;
    body += '\0';
    body.append(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
  }
  return git_odb_hash(out, body.data(), body.size(), GIT_OBJECT_TREE) == 0;
}

// Whether the index holds exactly the tree's entries: then it serves as the
// old side itself.
bool HoldsTree(git_index* index, git_tree* tree) {
  const size_t count = git_index_entrycount(index);
  for (size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (git_index_entry_stage(entry) != 0 || (entry->flags & GIT_INDEX_ENTRY_VALID) != 0 ||
        (entry->flags_extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE)) != 0) {
      return false;
    }
  }
  size_t i = 0;
  git_oid id;
  return TreeOfEntries(index, i, count, "", &id) && i == count && git_oid_equal(&id, git_tree_id(tree));
}

bool IgnoresCase(git_repository* repo) {
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repo) < 0) {
    git_error_clear();
    return false;
  }
  int ignore = 0;
  if (git_config_get_bool(&ignore, config, "core.ignorecase") < 0) git_error_clear();
  git_config_free(config);
  return ignore != 0;
}

// The blob id of the working file at `path` as git would store it (through
// the repository's filters), read to its end whatever its size was when
// stat'ed; nothing when the file is gone or is no file. `st` is its lstat
// before the read.
base::Result<std::optional<git_oid>> HashWorkingFile(git_repository* repo, const std::string& path,
                                                     struct stat& st) {
  const std::string full = std::string(git_repository_workdir(repo)) + path;
  if (lstat(full.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(base::ErrnoError("stat " + full, errno));
  }
  // A submodule's folder, or what is neither file nor link: left as libgit2
  // found it.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string content;
  if (S_ISLNK(st.st_mode)) {
    content.resize(static_cast<size_t>(st.st_size) + 1);
    for (;;) {
      const ssize_t n = readlink(full.c_str(), content.data(), content.size());
      if (n < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return std::unexpected(base::ErrnoError("readlink " + full, errno));
      }
      if (static_cast<size_t>(n) < content.size()) {
        content.resize(static_cast<size_t>(n));
        break;
      }
      content.resize(content.size() * 2);
    }
    git_oid id;
    if (int rc = git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_BLOB); rc < 0) {
      return std::unexpected(GitError(rc));
    }
    return id;
  }
  const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(base::ErrnoError("open " + full, errno));
  }
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return std::unexpected(base::ErrnoError("read " + full, err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  git_filter_list* filters = nullptr;
  if (int rc = git_filter_list_load(&filters, repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                                    GIT_FILTER_ALLOW_UNSAFE);
      rc < 0) {
    return std::unexpected(GitError(rc));
  }
  git_oid id;
  if (filters != nullptr) {
    git_buf filtered = GIT_BUF_INIT;
    const int rc = git_filter_list_apply_to_buffer(&filtered, filters, content.data(), content.size());
    git_filter_list_free(filters);
    if (rc < 0) return std::unexpected(GitError(rc));
    content.assign(filtered.ptr, filtered.size);
    git_buf_dispose(&filtered);
  }
  if (int rc = git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_BLOB); rc < 0) {
    return std::unexpected(GitError(rc));
  }
  return id;
}

struct Confirmed {
  std::string path;
  git_oid id;
  struct stat st;
};

// Whether the file's stat data is still `before`, taken before it was hashed:
// then it is clean as of that stat data.
bool UnchangedSince(git_repository* repo, const std::string& path, const struct stat& before) {
  struct stat after{};
  return lstat((std::string(git_repository_workdir(repo)) + path).c_str(), &after) == 0 && SameStat(before, after);
}

// Writes the stat data of the files found clean into the index file, when it
// is still the one read (its checksum); a failure leaves the file as it was
// and costs only the hashing again next time.
void WriteBack(const IndexFile& read, const std::vector<Confirmed>& clean) {
  git_index* opened = nullptr;
  if (git_index_open(&opened, read.path.c_str()) < 0) {
    git_error_clear();
    return;
  }
  IndexHandle index = Own(opened);
  const git_oid* checksum = git_index_checksum(index.get());
  if (checksum == nullptr || !git_oid_equal(checksum, &read.checksum)) return;
  size_t set = 0;
  for (const Confirmed& file : clean) {
    size_t pos = 0;
    if (git_index_find(&pos, index.get(), file.path.c_str()) < 0) {
      git_error_clear();
      continue;
    }
    git_index_entry& entry = Mutable(index.get(), pos);
    if (git_index_entry_stage(&entry) != 0 || !git_oid_equal(&entry.id, &file.id)) continue;
    StatInto(entry, file.st);
    ++set;
  }
  if (set > 0 && git_index_write(index.get()) < 0) git_error_clear();
}

// The most tasks a walk of the whole working tree is split into, and the
// fewest index entries for which it is split at all.
constexpr unsigned kMostWalkers = 8;
constexpr size_t kEntriesToSplit = 4096;
// The fewest files hashed again per task.
constexpr size_t kRehashesPerTask = 256;

// The names at the root of the working tree and of the index's entries, in
// byte order, each with the number of index entries below it.
std::vector<std::pair<std::string, size_t>> RootNames(git_repository* repo, git_index* index) {
  std::vector<std::pair<std::string, size_t>> names;
  for (size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
    const std::string_view path(git_index_get_byindex(index, i)->path);
    const std::string_view name = path.substr(0, path.find('/'));
    if (!names.empty() && names.back().first == name) {
      ++names.back().second;
    } else {
      names.emplace_back(name, 1);
    }
  }
  if (DIR* root = opendir(git_repository_workdir(repo))) {
    while (const dirent* entry = readdir(root)) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != ".." && name != ".git") names.emplace_back(name, 1);
    }
    closedir(root);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, size_t>> merged;
  for (auto& [name, count] : names) {
    if (!merged.empty() && merged.back().first == name) {
      merged.back().second += count;
    } else {
      merged.emplace_back(std::move(name), count);
    }
  }
  return merged;
}

// A handle of its own on the repository of `repo` whose index is `held`, the
// repository's index file as read once: libgit2 otherwise reads that file
// into each handle (a walk asks it how to compare names, a filter looks in it
// for attributes), which over a large index cost more than the walk.
base::Result<RepoHandle> OpenWithIndex(git_repository* repo, git_index* held) {
  git_repository* own = nullptr;
  if (int rc = git_repository_open(&own, git_repository_workdir(repo)); rc < 0) return std::unexpected(GitError(rc));
  RepoHandle handle = Own(own);
  if (held != nullptr) {
    if (int rc = git_repository_set_index(own, held); rc < 0) return std::unexpected(GitError(rc));
  }
  return handle;
}

// A working file that libgit2 hashed itself and found to hold its entry's
// object: its stat data differed from the entry's in time, inode or owner
// only, or the entry's size was 0 (git's mark of an entry written racily
// clean). Nothing writes such stat data back unless it is noted: every later
// walk would hash the file again, and a copied or restored working tree
// would be hashed whole on every walk.
struct HashedClean {
  std::string path;
  git_oid id;
};

// What one task's callbacks share.
struct WalkPayload {
  ContextAbort abort;
  std::vector<HashedClean> hashed;
};

// Notes the unmodified files libgit2 hashed and keeps every unmodified delta
// out of the difference.
int NoteHashedClean(const git_diff*, const git_diff_delta* delta, const char*, void* payload) {
  if (delta->status != GIT_DELTA_UNMODIFIED) return 0;
  // Its id is set only where libgit2 hashed the file.
  if (!git_oid_is_zero(&delta->new_file.id) && delta->old_file.mode == delta->new_file.mode) {
    static_cast<WalkPayload*>(payload)->hashed.push_back({delta->new_file.path, delta->old_file.id});
  }
  return 1;
}

// libgit2's index-to-working-directory difference. Over the whole tree of a
// large index it runs as tasks that each walk some of the root's names
// (through a repository handle of their own, sharing the index only to read
// it, and `held` as that handle's index when there is one), and their deltas
// come together in the path order of one walk: stat calls and folder reads,
// which the walk is made of, then take the time of the slowest task rather
// than of all.
base::Result<WorkdirStatus> Walk(git_repository* repo, git_index* index, git_index* held,
                                 const git_diff_options& options, const base::Context* ctx,
                                 std::vector<HashedClean>* hashed) {
  const unsigned cores = std::min(kMostWalkers, std::max(1u, std::thread::hardware_concurrency()));
  const bool split = cores > 1 && options.pathspec.count == 0 && git_index_entrycount(index) >= kEntriesToSplit &&
                     (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0;
  std::vector<std::vector<std::string>> groups;
  if (split) {
    std::vector<std::pair<std::string, size_t>> names = RootNames(repo, index);
    size_t total = 0;
    for (const auto& name : names) total += name.second;
    const size_t share = total / cores + 1;
    size_t in_group = share;
    for (auto& [name, count] : names) {
      if (in_group >= share) {
        groups.emplace_back();
        in_group = 0;
      }
      groups.back().push_back(std::move(name));
      in_group += count;
    }
  }
  struct Task {
    std::vector<char*> paths;
    git_diff_options options;
    WalkPayload payload;
    RepoHandle repo;
    git_diff* diff = nullptr;
    int rc = 0;
  };
  std::vector<Task> tasks(std::max<size_t>(1, groups.size()));
  for (size_t t = 0; t < tasks.size(); ++t) {
    Task& task = tasks[t];
    task.options = options;
    task.payload.abort.ctx = ctx;
    task.options.progress_cb = [](const git_diff* diff, const char* old_path, const char* new_path, void* payload) {
      return AbortWhenDone(diff, old_path, new_path, &static_cast<WalkPayload*>(payload)->abort);
    };
    task.options.payload = &task.payload;
    if (hashed != nullptr) {
      task.options.flags |= GIT_DIFF_INCLUDE_UNMODIFIED;
      task.options.notify_cb = NoteHashedClean;
    }
    if (groups.empty()) continue;
    for (std::string& name : groups[t]) task.paths.push_back(name.data());
    task.options.pathspec = {task.paths.data(), task.paths.size()};
    task.options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    ASSIGN_OR_RETURN(task.repo, OpenWithIndex(repo, held));
  }
  auto run = [index, repo](Task& task) {
    task.rc = git_diff_index_to_workdir(&task.diff, task.repo ? task.repo.get() : repo, index, &task.options);
    // libgit2 keeps its error text per thread.
    if (task.rc < 0 && !task.payload.abort.err) task.payload.abort.err = GitError(task.rc);
  };
  if (tasks.size() == 1) {
    run(tasks.front());
  } else {
    std::vector<std::jthread> running;
    for (Task& task : tasks) running.emplace_back([&run, &task] { run(task); });
  }
  WorkdirStatus status;
  for (Task& task : tasks) {
    if (task.diff != nullptr) status.diffs.push_back(Own(task.diff));
  }
  for (Task& task : tasks) {
    if (task.rc < 0) return std::unexpected(task.payload.abort.err);
  }
  if (hashed != nullptr) {
    for (Task& task : tasks) {
      hashed->insert(hashed->end(), std::make_move_iterator(task.payload.hashed.begin()),
                     std::make_move_iterator(task.payload.hashed.end()));
    }
  }
  for (const DiffHandle& diff : status.diffs) {
    for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
      status.deltas.push_back({git_diff_get_delta(diff.get(), i), std::nullopt});
    }
  }
  if (status.diffs.size() > 1) {
    std::stable_sort(status.deltas.begin(), status.deltas.end(), [](const StatusDelta& a, const StatusDelta& b) {
      return std::strcmp(a.delta->new_file.path, b.delta->new_file.path) < 0;
    });
  }
  return status;
}

}  // namespace

void StatInto(git_index_entry& entry, const struct stat& st) {
  entry.ctime = {static_cast<int32_t>(st.st_ctim.tv_sec), static_cast<uint32_t>(st.st_ctim.tv_nsec)};
  entry.mtime = {static_cast<int32_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  entry.dev = static_cast<uint32_t>(st.st_dev);
  entry.ino = static_cast<uint32_t>(st.st_ino);
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  entry.file_size = static_cast<uint32_t>(st.st_size);
}

base::Result<IndexFile> OpenIndexFile(git_repository* repo) {
  IndexFile file;
  file.path = std::string(git_repository_path(repo)) + "index";
  // The file's time first: a file replaced before it is read only makes more
  // entries racy.
  struct stat st{};
  if (stat(file.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return file;
    return std::unexpected(base::ErrnoError("stat " + file.path, errno));
  }
  git_index* opened = nullptr;
  if (int rc = git_index_open(&opened, file.path.c_str()); rc < 0) return std::unexpected(GitError(rc));
  file.index = Own(opened);
  file.second = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (const git_oid* sum = git_index_checksum(file.index.get())) file.checksum = *sum;
  return file;
}

void CopyVouchedStat(git_index* to, const IndexFile& from) {
  if (!from.index || (git_index_caps(to) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) return;
  // Both in path order (the file's, opened alone, compares case).
  const size_t count = git_index_entrycount(to);
  const size_t held_count = git_index_entrycount(from.index.get());
  for (size_t i = 0, j = 0; i < count; ++i) {
    git_index_entry& entry = Mutable(to, i);
    for (; j < held_count; ++j) {
      const git_index_entry* held = git_index_get_byindex(from.index.get(), j);
      const int order = std::strcmp(held->path, entry.path);
      if (order > 0) break;
      if (order < 0 || git_index_entry_stage(held) != 0) continue;
      if (held->mode == entry.mode && git_oid_equal(&held->id, &entry.id) && Vouches(*held, from.second)) {
        CopyStat(entry, *held);
      }
      ++j;
      break;
    }
  }
}

int AbortWhenDone(const git_diff*, const char*, const char*, void* payload) {
  auto* abort = static_cast<ContextAbort*>(payload);
  if (abort->ctx == nullptr || ++abort->calls % kContextEvery != 0) return 0;
  abort->err = abort->ctx->Err();
  return abort->err ? GIT_EUSER : 0;
}

base::Result<WorkdirStatus> DiffTreeToWorkdirByStat(git_repository* repo, git_tree* tree,
                                                    const git_diff_options& options, const base::Context* ctx,
                                                    bool refresh) {
  if (ctx != nullptr) RETURN_IF_ERROR(ctx->Err());
  ASSIGN_OR_RETURN(IndexFile cache, OpenIndexFile(repo));
  IndexHandle old_side;
  if (cache.index && HoldsTree(cache.index.get(), tree)) {
    old_side = cache.index;
    for (size_t i = 0, n = git_index_entrycount(old_side.get()); i < n; ++i) {
      git_index_entry& entry = Mutable(old_side.get(), i);
      if (!Vouches(entry, cache.second)) Forget(entry);
    }
  } else {
    git_index* made = nullptr;
    if (int rc = git_index_new(&made); rc < 0) return std::unexpected(GitError(rc));
    old_side = Own(made);
    if (int rc = git_index_read_tree(old_side.get(), tree); rc < 0) return std::unexpected(GitError(rc));
    for (size_t i = 0, n = git_index_entrycount(old_side.get()); i < n; ++i) Forget(Mutable(old_side.get(), i));
    CopyVouchedStat(old_side.get(), cache);
  }
  if (IgnoresCase(repo)) {
    if (int rc = git_index_set_caps(old_side.get(), GIT_INDEX_CAPABILITY_IGNORE_CASE); rc < 0) {
      return std::unexpected(GitError(rc));
    }
  }

  // The handles of the walk and of the hashing take the index file as read
  // here; with none, a handle finds none either.
  git_index* held = cache.index.get();
  std::vector<HashedClean> hashed;
  // Stat data can only be written back into an index file read here.
  ASSIGN_OR_RETURN(WorkdirStatus status,
                   Walk(repo, old_side.get(), held, options, ctx, refresh && held != nullptr ? &hashed : nullptr));
  RepoHandle hasher;
  auto hash = [&](const std::string& path, struct stat& before) -> base::Result<std::optional<git_oid>> {
    if (!hasher && held != nullptr) {
      ASSIGN_OR_RETURN(hasher, OpenWithIndex(repo, held));
    }
    return HashWorkingFile(hasher ? hasher.get() : repo, path, before);
  };
  std::vector<Confirmed> clean;
  auto keep_if_unchanged = [&](const std::string& path, const git_oid& id, const struct stat& before) {
    if (refresh && UnchangedSince(repo, path, before)) clean.push_back({path, id, before});
  };

  // What libgit2 took as changed without hashing it: changed where its hash
  // differs, as the tree-to-working-directory difference finds.
  std::vector<StatusDelta> found = std::exchange(status.deltas, {});
  status.deltas.reserve(found.size());
  for (StatusDelta& kept : found) {
    const git_diff_delta* delta = kept.delta;
    if (delta->status != GIT_DELTA_MODIFIED || !git_oid_is_zero(&delta->new_file.id)) {
      status.deltas.push_back(std::move(kept));
      continue;
    }
    if (ctx != nullptr) RETURN_IF_ERROR(ctx->Err());
    const std::string path = delta->new_file.path;
    struct stat before{};
    ASSIGN_OR_RETURN(std::optional<git_oid> id, hash(path, before));
    if (!id) {  // gone since the walk saw it, or no file: changed all the same
      status.deltas.push_back(std::move(kept));
      continue;
    }
    if (delta->old_file.mode == delta->new_file.mode && git_oid_equal(&*id, &delta->old_file.id)) {
      keep_if_unchanged(path, *id, before);
      continue;
    }
    status.deltas.push_back({delta, OidToSHA(&*id)});
  }
  // Those libgit2 found clean by hashing, with no stat data of that hashing:
  // hashed again here, once, so that their stat data is written back. A
  // copied working tree has all its files here: they are hashed in tasks, as
  // the walk hashed them.
  if (!hashed.empty()) {
    const size_t count = std::clamp<size_t>(hashed.size() / kRehashesPerTask, 1,
                                            std::min(kMostWalkers, std::max(1u, std::thread::hardware_concurrency())));
    struct Rehash {
      std::vector<Confirmed> clean;
      base::Error err;
    };
    std::vector<Rehash> tasks(count);
    auto run = [&](size_t t) {
      Rehash& task = tasks[t];
      base::Result<RepoHandle> own = OpenWithIndex(repo, held);
      if (!own) {
        task.err = own.error();
        return;
      }
      for (size_t i = t; i < hashed.size(); i += count) {
        if (ctx != nullptr && (task.err = ctx->Err())) return;
        const HashedClean& file = hashed[i];
        struct stat before{};
        base::Result<std::optional<git_oid>> id = HashWorkingFile(own->get(), file.path, before);
        if (!id) {
          task.err = id.error();
          return;
        }
        if (*id && git_oid_equal(&**id, &file.id) && UnchangedSince(repo, file.path, before)) {
          task.clean.push_back({file.path, **id, before});
        }
      }
    };
    if (count == 1) {
      run(0);
    } else {
      std::vector<std::jthread> running;
      for (size_t t = 0; t < count; ++t) running.emplace_back(run, t);
    }
    for (Rehash& task : tasks) {
      if (task.err) return std::unexpected(std::move(task.err));
      clean.insert(clean.end(), std::make_move_iterator(task.clean.begin()), std::make_move_iterator(task.clean.end()));
    }
  }
  if (refresh && !clean.empty() && cache.index) WriteBack(cache, clean);
  return status;
}

}  // namespace store::g2g::internal
