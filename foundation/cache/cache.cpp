/*
 * Turns a store folder, a project and caller-given names into paths, and reads, writes, lists and
 * removes what lies there. The path helpers only join parts and check nothing, so the public
 * functions first pass the names that become path parts through fileutil::CheckPathSegment,
 * directly or by way of BlobFolder, CheckSegments or CheckSHAs. Blob calls then hand the joined
 * path to base's file functions, and folder removals go to base::RemoveAll. Nothing is held in
 * memory between calls: the folder tree is the only state.
 */
#include "foundation/cache/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/file.h"
#include "base/fs.h"
#include "base/uuid.h"
#include "foundation/fileutil/path_segment.h"

namespace foundation::cache {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSketchDocuments = "com.bohemiancoding.sketch3";
constexpr std::string_view kSketchBetaDocuments = "com.bohemiancoding.sketch3.beta";

struct Dir {
  std::string description;
  fs::path path;
};

// `sizeBytes` must be the very number CollectPreviews added to the total, because GCPreviewsCache
// subtracts it again once the file is gone.
struct Preview {
  std::string path;
  timespec modTime;
  int64_t sizeBytes;
};

// Every file below `folder` whose path relative to the derived data (`below`)
// ends in ".png" and holds no "_wip": one readdir per folder, one stat per
// candidate, so that a store with a hundred thousand previews is listed as
// fast as find lists it. Unreadable entries are skipped.
void CollectPreviews(const std::string& folder, const std::string& below, std::vector<Preview>& out,
                     int64_t& total) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const int fd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Kept relative to the derived data so that a "_wip" somewhere in the store's own path cannot
    // exclude its previews.
    const std::string rel = below.empty() ? std::string(name) : below + "/" + std::string(name);
    unsigned char type = entry->d_type;
    struct stat st;
    bool have_stat = false;
    // Some file systems report no entry type; one stat then decides, and `have_stat` saves the
    // second one further down. Calling every non-folder DT_REG is enough, since only DT_DIR is
    // tested below and the size step looks at the real mode.
    if (type == DT_UNKNOWN) {
      if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    // A symbolic link is not DT_DIR, so linked folders are not entered and a cycle of links cannot
    // recurse forever. `dir` stays open during the recursion, which costs one descriptor per level
    // of depth.
    if (type == DT_DIR) {
      CollectPreviews(folder + "/" + std::string(name), rel, out, total);
      continue;
    }
    // A substring test on the whole relative path: "ab/cdef/A.png" passes, while "_wip/old.png"
    // and "ab/x_wip.png" are both left out.
    if (!rel.ends_with(".png") || rel.find("_wip") != std::string::npos) continue;
    if (!have_stat && fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link named like a preview is listed with 0 bytes: st_size would be the length of its
    // target's name, not image data.
    const int64_t size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    out.push_back({folder + "/" + std::string(name), st.st_mtim, size});
    total += size;
  }
  closedir(dir);
}

// Joining with fs::path's "/" drops the left side when the right side is absolute, so a part that
// comes from a caller has to be checked before it reaches these helpers.
fs::path DerivedDataPath(const fs::path& store) { return store / "DerivedData"; }
fs::path ProjectDerivedDataPath(const fs::path& store, std::string_view project) {
  return DerivedDataPath(store) / project;
}
fs::path ProjectPreviewsPath(const fs::path& store, std::string_view project) {
  return ProjectDerivedDataPath(store, project) / "previews";
}
fs::path ProjectUncommittedPreviewsPath(const fs::path& store, std::string_view project) {
  return ProjectPreviewsPath(store, project) / "_wip";
}
fs::path ProjectChangesetsPath(const fs::path& store, std::string_view project) {
  return ProjectDerivedDataPath(store, project) / "changesets";
}
fs::path SketchEditsPath(const fs::path& store, std::string_view documents) {
  return store / "Documents" / documents / "Edits";
}
fs::path BranchSketchEditsPath(const fs::path& store, std::string_view file, std::string_view branch) {
  return SketchEditsPath(store, kSketchDocuments) / file / branch;
}
fs::path BranchSketchBetaEditsPath(const fs::path& store, std::string_view file, std::string_view branch) {
  return SketchEditsPath(store, kSketchBetaDocuments) / file / branch;
}

base::Error CheckSegments(std::string_view what, const std::vector<std::string>& values) {
  for (const std::string& value : values) RETURN_IF_ERROR(fileutil::CheckPathSegment(what, value));
  return {};
}

// Checks both the SHA and what follows its first two characters, since ClearPreviewsForCommits
// uses the two pieces as separate path parts. "ab111" leaves "111" and passes; "ab" leaves "" and
// is refused. The std::min keeps substr from throwing on a one-character SHA, which also ends as
// "".
base::Error CheckSHAs(const std::vector<std::string>& shas) {
  for (const std::string& sha : shas) {
    RETURN_IF_ERROR(fileutil::CheckPathSegment("commit sha", sha));
    // The rest after the two-character folder names the commit's own folder;
    // with nothing left, the whole shared folder would go.
    RETURN_IF_ERROR(fileutil::CheckPathSegment("commit sha", std::string_view(sha).substr(std::min<size_t>(2, sha.size()))));
  }
  return {};
}

// A folder that cannot be opened, or no longer exists, counts as not empty, so the caller leaves
// it alone.
bool IsDirectoryEmpty(const fs::path& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

// The folder of a kind of blob, once the names are checked.
base::Result<fs::path> BlobFolder(const fs::path& store, std::string_view project_id, std::string_view kind,
                                  std::string_view key) {
  RETURN_IF_ERROR(fileutil::CheckPathSegment("project id", project_id));
  RETURN_IF_ERROR(fileutil::CheckPathSegment("cache kind", kind));
  RETURN_IF_ERROR(fileutil::CheckPathSegment("cache key", key));
  // `key` is checked but not joined, so that callers can create or list the folder and append the
  // key themselves.
  return ProjectDerivedDataPath(store, project_id) / kind;
}

}  // namespace

base::Error Write(const fs::path& store, std::string_view project_id, std::string_view kind, std::string_view key,
                  std::string_view bytes) {
  ASSIGN_OR_RETURN(fs::path folder, BlobFolder(store, project_id, kind, key));
  // The folder may not exist yet, or RemoveProjectDerivedData may have taken it since the last
  // write.
  RETURN_IF_ERROR(base::MkdirAll(folder, 0755));
  return base::WriteFileByRename(folder / key, bytes, 0644, base::Flush::kUnflushed);
}

base::Result<std::string> Read(const fs::path& store, std::string_view project_id, std::string_view kind,
                               std::string_view key) {
  ASSIGN_OR_RETURN(fs::path folder, BlobFolder(store, project_id, kind, key));
  return base::ReadFile(folder / key);
}

base::Result<std::optional<std::string>> ReadIfPresent(const fs::path& store, std::string_view project_id,
                                                       std::string_view kind, std::string_view key) {
  ASSIGN_OR_RETURN(fs::path folder, BlobFolder(store, project_id, kind, key));
  return base::ReadFileIfExists(folder / key);
}

base::Result<std::vector<std::string>> Keys(const fs::path& store, std::string_view project_id,
                                            std::string_view kind) {
  // "keys" merely fills the key parameter with a name that passes the check; it does not appear in
  // the folder's path.
  ASSIGN_OR_RETURN(fs::path folder, BlobFolder(store, project_id, kind, "keys"));
  std::vector<std::string> keys;
  std::error_code ec;
  // Both the constructor and increment report through `ec` instead of throwing, and a failure ends
  // the loop, so `ec` must be looked at afterwards. A missing folder then gives an empty list,
  // while another error discards the names gathered so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    keys.push_back(it->path().filename().string());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(base::Error::New("could not list " + folder.string() + ": " + ec.message()));
  }
  return keys;
}

base::Result<base::MappedFile> Map(const fs::path& store, std::string_view project_id, std::string_view kind,
                                   std::string_view key) {
  ASSIGN_OR_RETURN(fs::path folder, BlobFolder(store, project_id, kind, key));
  ASSIGN_OR_RETURN(base::File f, base::File::Open(folder / key));
  return base::MappedFile::Map(f);
}

base::Error GCPreviewsCache(const fs::path& store, int64_t limit) {
  std::vector<Preview> previews;
  int64_t total = 0;
  CollectPreviews(DerivedDataPath(store).string(), "", previews, total);
  // Strictly below: a total equal to `limit` still trims. Returning here also spares the sort in
  // the usual case of a store within its limit.
  if (total < limit) return {};
  // Oldest first, with nanoseconds deciding between files of the same second.
  std::sort(previews.begin(), previews.end(), [](const Preview& a, const Preview& b) {
    return a.modTime.tv_sec != b.modTime.tv_sec ? a.modTime.tv_sec < b.modTime.tv_sec
                                                : a.modTime.tv_nsec < b.modTime.tv_nsec;
  });
  for (const Preview& preview : previews) {
    if (total < limit) break;
    // ENOENT means someone else removed the file since it was listed, so its bytes are gone too.
    // After another failure the size stays in the total and newer previews are removed in its
    // stead.
    if (::unlink(preview.path.c_str()) == 0 || errno == ENOENT) total -= preview.sizeBytes;
  }
  return {};
}

// All names are checked before the first removal, so a bad id at the end of `file_ids` leaves the
// disk untouched. Removal itself stops at the first failure, with the earlier folders already
// gone.
base::Error RemoveProject(const fs::path& store, std::string_view project_id, const std::vector<std::string>& file_ids) {
  RETURN_IF_ERROR(fileutil::CheckPathSegment("project id", project_id));
  RETURN_IF_ERROR(CheckSegments("file id", file_ids));
  std::vector<Dir> dirs = {
      {"previews cache", ProjectPreviewsPath(store, project_id)},
      {"changesets cache", ProjectChangesetsPath(store, project_id)},
      {"sketch file cache", SketchEditsPath(store, kSketchDocuments) / ".fileCache" / project_id},
      {"sketch.beta file cache", SketchEditsPath(store, kSketchBetaDocuments) / ".fileCache" / project_id},
  };
  for (const std::string& file : file_ids) {
    dirs.push_back({"sketch file edits", SketchEditsPath(store, kSketchDocuments) / file});
    dirs.push_back({"sketch.beta file edits", SketchEditsPath(store, kSketchBetaDocuments) / file});
  }
  for (const Dir& dir : dirs) {
    if (base::RemoveAll(dir.path)) return base::Errorf("Error removing {} cache for project {}", dir.description, project_id);
  }
  return {};
}

base::Error RemoveProjectDerivedData(const fs::path& store, std::string_view project_id) {
  RETURN_IF_ERROR(fileutil::CheckPathSegment("project id", project_id));
  if (base::RemoveAll(ProjectDerivedDataPath(store, project_id))) {
    return base::Errorf("Error removing derived data for project {}", project_id);
  }
  return {};
}

// Collects the names first and removes after closedir, so that the folder is not changed while
// readdir walks it. The names are copied because an entry's buffer is only good until the next
// readdir.
void RemoveDerivedDataOfNoProject(const fs::path& store, const std::function<bool(std::string_view)>& exists) {
  DIR* dir = opendir(DerivedDataPath(store).c_str());
  if (!dir) return;
  std::vector<std::string> gone;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The UUID test comes first, so `exists` is asked only about names that can be project ids.
    if (base::IsUUID(name) && !exists(name)) gone.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& id : gone) (void)base::RemoveAll(ProjectDerivedDataPath(store, id));
}

base::Error RemoveUncommittedPreviews(const fs::path& store, std::string_view project_id) {
  RETURN_IF_ERROR(fileutil::CheckPathSegment("project id", project_id));
  if (base::RemoveAll(ProjectUncommittedPreviewsPath(store, project_id))) {
    return base::Errorf("Error removing uncommitted previews for project {}", project_id);
  }
  return {};
}

// `project_id` appears only in the error text and in no path, which is why it is not checked here.
base::Error ClearBranchEdits(const fs::path& store, std::string_view project_id, std::string_view branch_id,
                             const std::vector<std::string>& file_ids) {
  RETURN_IF_ERROR(fileutil::CheckPathSegment("branch id", branch_id));
  RETURN_IF_ERROR(CheckSegments("file id", file_ids));
  for (const std::string& file : file_ids) {
    for (const fs::path& path : {BranchSketchEditsPath(store, file, branch_id), BranchSketchBetaEditsPath(store, file, branch_id)}) {
      if (base::RemoveAll(path)) {
        return base::Errorf("Error clearing edits for branch {} in project {}", branch_id, project_id);
      }
    }
  }
  return {};
}

base::Error ClearPreviewsForCommits(const fs::path& store, std::string_view project_id, const std::vector<std::string>& shas) {
  RETURN_IF_ERROR(fileutil::CheckPathSegment("project id", project_id));
  RETURN_IF_ERROR(CheckSHAs(shas));
  const fs::path previews = ProjectPreviewsPath(store, project_id);
  std::vector<fs::path> parents;
  for (const std::string& sha : shas) {
    // "ab111" becomes previews/ab/111. CheckSHAs has ensured at least three characters, so neither
    // piece is empty.
    fs::path parent = previews / sha.substr(0, 2);
    RETURN_IF_ERROR(base::RemoveAll(parent / sha.substr(2)));
    parents.push_back(parent);
  }
  // A second pass, because commits can share a parent that empties only after the last of them is
  // gone. Such a parent is listed more than once; on the repeat it no longer opens,
  // IsDirectoryEmpty says false, and it is skipped.
  for (const fs::path& parent : parents) {
    if (IsDirectoryEmpty(parent)) RETURN_IF_ERROR(base::RemoveAll(parent));
  }
  return {};
}

}  // namespace foundation::cache
