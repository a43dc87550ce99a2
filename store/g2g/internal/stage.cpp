#include "store/g2g/internal/stage.h"

#include <git2.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/tasks.h"
#include "store/g2g/internal/pack_sink.h"
#include "store/g2g/internal/records.h"

namespace store::g2g::internal {
namespace {

// Below this many files for each task, opening a repository for a task
// costs more than the task saves.
constexpr size_t kFilesPerTask = 32;
// More tasks only contend for the objects folder, where libgit2 makes each
// object's temporary file, and each keeps a heap of its own.
constexpr size_t kMaxTasks = 4;

struct Staged {
  bool made = false;
  git_index_entry entry{};  // its path set when it is added
};

// The entry that libgit2's add by path makes of a file of status `st` whose
// blob is `id`, where the index takes file modes and links as they stand
// (its device is the one libgit2 records: st_rdev, 0 for a file).
void FillEntry(const struct stat& st, const git_oid& id, git_index_entry& entry) {
  entry.ctime = {static_cast<int32_t>(st.st_ctim.tv_sec), static_cast<uint32_t>(st.st_ctim.tv_nsec)};
  entry.mtime = {static_cast<int32_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  entry.dev = static_cast<uint32_t>(st.st_rdev);
  entry.ino = static_cast<uint32_t>(st.st_ino);
  entry.mode = S_ISLNK(st.st_mode)           ? GIT_FILEMODE_LINK
               : (st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE
                                             : GIT_FILEMODE_BLOB;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  entry.file_size = static_cast<uint32_t>(st.st_size);
  entry.id = id;
}

// Makes the blobs of the files whose places `next` hands out, through a
// repository handle of its own (libgit2's handles are for one thread at a
// time), into `sink` when there is one. A file it cannot make a blob of is
// left for the caller.
void MakeBlobs(const std::string& workdir, const std::vector<std::string>& paths, std::atomic<size_t>& next,
               std::vector<Staged>& staged, PackSink* sink) {
  git_repository* opened = nullptr;
  if (git_repository_open_ext(&opened, workdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
    git_error_clear();
    return;  // the other tasks take its share
  }
  const RepoHandle repo = Own(opened);
  // Without the sink its blobs are written loose, as they always were.
  if (sink != nullptr && sink->Attach(repo.get())) git_error_clear();
  std::string file = workdir;
  for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
    file.resize(workdir.size());
    file += paths[i];
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    git_oid id;
    if (git_blob_create_from_workdir(&id, repo.get(), paths[i].c_str()) < 0) {
      git_error_clear();
      continue;
    }
    FillEntry(st, id, staged[i].entry);
    staged[i].made = true;
  }
}

}  // namespace

base::Error StageFiles(git_repository* repo, git_index* index, const std::vector<std::string>& paths,
                       const std::function<base::Error(const std::string&)>& add_one) {
  const size_t tasks = std::min({size_t{base::DefaultTasks()}, kMaxTasks, paths.size() / kFilesPerTask});
  const char* workdir = git_repository_workdir(repo);
  constexpr int kOwnWays =
      GIT_INDEX_CAPABILITY_IGNORE_CASE | GIT_INDEX_CAPABILITY_NO_FILEMODE | GIT_INDEX_CAPABILITY_NO_SYMLINKS;
  if (tasks < 2 || workdir == nullptr || (git_index_caps(index) & kOwnWays) != 0 || git_index_has_conflicts(index)) {
    for (const std::string& path : paths) RETURN_IF_ERROR(add_one(path));
    return {};
  }
  std::vector<Staged> staged(paths.size());
  // Where the pack cannot be begun the blobs are written loose.
  std::shared_ptr<PackSink> sink;
  if (paths.size() >= kPackFrom) {
    if (base::Result<std::shared_ptr<PackSink>> begun = PackSink::Begin(repo)) sink = *std::move(begun);
  }
  {
    const std::string root = workdir;
    std::atomic<size_t> next{0};
    std::vector<std::jthread> workers;
    for (size_t t = 0; t < tasks; ++t) workers.emplace_back([&] { MakeBlobs(root, paths, next, staged, sink.get()); });
  }
  // The blobs are in place before any entry names them.
  if (sink) RETURN_IF_ERROR(sink->Publish());
  for (size_t i = 0; i < paths.size(); ++i) {
    staged[i].entry.path = paths[i].c_str();
    if (staged[i].made && git_index_add(index, &staged[i].entry) == 0) continue;
    git_error_clear();
    RETURN_IF_ERROR(add_one(paths[i]));
  }
  return {};
}

}  // namespace store::g2g::internal
