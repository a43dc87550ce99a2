// Pack upkeep: garbage collection, repack of every pack into one, and
// partial repack of the smallest packs. New packs are always complete
// (index before pack) before any old file is removed, so the pack folder
// stays consistent between steps.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/file.h"
#include "base/fs.h"
#include "base/io.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "gitengine/config/config.h"
#include "gitengine/plumbing/cache/cache.h"
#include "gitengine/plumbing/format/idxfile/decoder.h"
#include "gitengine/plumbing/format/idxfile/idxfile.h"
#include "gitengine/plumbing/format/packfile/encoder.h"
#include "gitengine/plumbing/storer/object.h"
#include "gitengine/repository.h"
#include "gitengine/storage/filesystem/storage.h"
#include "store/tolven/internal/repository.h"

namespace store::tolven::internal {

namespace stdfs = std::filesystem;
namespace idxfile = gitengine::plumbing::format::idxfile;
using gitengine::plumbing::Hash;
using gitengine::utils::fs::FileInfo;
using gitengine::utils::fs::Filesystem;

namespace {

constexpr std::string_view kPackFolder = ".git/objects/pack";
// The object cache of the repository that a repack opens. A repack reads each
// object about once, in the order of the delta search: a large cache only
// fills with objects that are never read again (it made up most of the
// repack's memory), while a few mebibytes keep the bases of delta chains.
constexpr int64_t kRepackObjectCacheSize = 4 << 20;
std::string PackName(const Hash& id) { return "pack-" + id.String() + ".pack"; }
std::string IdxName(const Hash& id) { return "pack-" + id.String() + ".idx"; }

// The ids of every object the index lists, in the index's order.
base::Result<std::vector<Hash>> ReadIndexedIds(const Filesystem& view, const std::string& name) {
  ASSIGN_OR_RETURN(base::File file, view.Open(name));
  base::BufferedReader buffered(&file, 4096);
  idxfile::MemoryIndex index;
  base::Error decoded = idxfile::Decoder(&buffered).Decode(index);
  base::Error closed = file.Close();
  RETURN_IF_ERROR(decoded);
  RETURN_IF_ERROR(closed);
  ASSIGN_OR_RETURN(auto entries, index.Entries());
  std::vector<Hash> ids;
  ids.reserve(index.Fanout[255]);
  for (uint32_t i = 0; i < index.Fanout[255]; ++i) {
    auto entry = entries->Next();
    if (!entry) return std::unexpected(base::Wrap(entry.error(), "could not iterate to the next entry"));
    ids.push_back(entry->Hash);
  }
  return ids;
}

// Reads `path` whole and writes it to `to` under a temporary name that
// replaces `to` once complete, so `to` is never seen half written.
base::Error CopyReplacing(const stdfs::path& from, const stdfs::path& to) {
  ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(from));
  stdfs::path tmp = base::TempPathBeside(to);
  RETURN_IF_ERROR(base::WriteFile(tmp, bytes, 0644));
  std::error_code ec;
  stdfs::rename(tmp, to, ec);
  if (ec) return base::ErrnoError("rename " + tmp.string(), ec.value());
  return {};
}

// The pack folder below the repository's worktree, and its entries by name.
struct PackFolder {
  Filesystem view;
  std::vector<FileInfo> listing;
};

base::Result<PackFolder> ListPackFolder(const gitengine::Repository& repo, std::string_view read_failure) {
  const auto& worktree = repo.WorktreeFilesystem();
  if (!worktree) return std::unexpected(base::Wrap(gitengine::ErrWorktreeNotAvailable, "could not get working tree"));
  auto view = worktree->Chroot(kPackFolder);
  if (!view) return std::unexpected(base::Wrap(view.error(), "failed to chroot"));
  auto listing = view->ReadDir("");
  if (!listing) return std::unexpected(base::Wrap(listing.error(), read_failure));
  return PackFolder{std::move(*view), std::move(*listing)};
}

base::Result<std::vector<stdfs::path>> FilesOf(const stdfs::path& dir) {
  std::error_code ec;
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) files.push_back(entry.path());
  if (ec) return std::unexpected(base::ErrnoError("list " + dir.string(), ec.value()));
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

base::Result<Hash> Repository::WritePackfile(const std::vector<Hash>& ids) {
  auto* writer_storer = dynamic_cast<gitengine::plumbing::storer::PackfileWriterStorer*>(git_repo_->Storer().get());
  if (!writer_storer) return std::unexpected(base::Error::New("Repository storer is not a storer.PackfileWriter"));
  auto writer = writer_storer->PackfileWriter();
  if (!writer) return std::unexpected(base::Wrap(writer.error(), "failed to create packfile writer"));
  auto cfg = git_repo_->Storer()->Config();
  if (!cfg) {
    (void)(*writer)->Close();
    return std::unexpected(base::Wrap(cfg.error(), "failed to get config"));
  }
  gitengine::plumbing::format::packfile::Encoder encoder(writer->get(), git_repo_->Storer().get(), false);
  auto id = encoder.Encode(ids, static_cast<int>(cfg->Pack.Window));
  base::Error closed = (*writer)->Close();
  if (!id) return std::unexpected(base::Wrap(id.error(), "failed to encode"));
  RETURN_IF_ERROR(closed);
  return *id;
}

base::Error Repository::GarbageCollection(const base::Context& ctx) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "tolven.GarbageCollection");
  foundation::tracing::FinishOnExit finish(span);

  // Unreachable loose objects younger than git's grace period may belong to
  // a commit being made right now; they are packed, not deleted.
  gitengine::PruneOptions prune;
  prune.OnlyObjectsOlderThan = std::chrono::system_clock::now() -
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(settings_.PruneGracePeriod);
  prune.Handler = [repo = git_repo_](const Hash& id) { return repo->DeleteObject(id); };
  RETURN_IF_ERROR(base::Wrap(git_repo_->Prune(prune), "failed to prune"));

  auto* loose = dynamic_cast<gitengine::plumbing::storer::LooseObjectStorer*>(git_repo_->Storer().get());
  if (!loose) return base::Error::New("loose objects is not supported");
  std::vector<Hash> ids;
  std::unordered_set<Hash> listed;
  RETURN_IF_ERROR(base::Wrap(loose->ForEachObjectHash([&](const Hash& id) -> base::Error {
                               if (listed.insert(id).second) ids.push_back(id);
                               return {};
                             }),
                             "could not loop over all objects"));
  // With nothing loose left there is nothing to pack: a pack without objects
  // would only add one more file to every later look-up.
  if (ids.empty()) return {};
  if (auto written = WritePackfile(ids); !written) return base::Wrap(written.error(), "could not write pack file");

  // The pack is closed and indexed: the loose copies can go.
  base::Error last;
  for (const Hash& id : ids) {
    if (base::Error err = loose->DeleteLooseObject(id)) {
      last = base::Wrapf(err, "could not delete loose object {}", id.String());
      foundation::logger::Default()->Error(last.Message());
    }
  }
  return last;
}

base::Error Repository::RetrieveGitRepo(unsigned deltaWindow) {
  Filesystem view{stdfs::path(repo_path_)};
  auto dot = view.Chroot(".git");
  if (!dot) return base::Wrap(dot.error(), "could not chroot to .git directory");
  auto storage = std::make_shared<gitengine::storage::filesystem::Storage>(
      std::move(*dot), gitengine::plumbing::cache::NewObjectLRU(kRepackObjectCacheSize));
  auto cfg = storage->Config();
  if (!cfg) return base::Wrap(cfg.error(), "could not get the config");
  cfg->Pack.Window = deltaWindow;
  RETURN_IF_ERROR(base::Wrap(storage->SetConfig(*cfg), "could not set the config"));
  auto repo = gitengine::Open(std::move(storage), view);
  if (!repo) return base::Wrap(repo.error(), "could not open repository");
  git_repo_ = std::move(*repo);
  return {};
}

// Every pack is merged into one new pack, so each object is read and
// written once, and only then are the replaced files removed: a failing
// merge removes nothing.
base::Error Repository::RepackFiles() {
  ASSIGN_OR_RETURN(PackFolder packs, ListPackFolder(*git_repo_, "could not read current directory"));
  std::vector<std::string> removal, merge;
  std::set<std::string> merged;
  for (const FileInfo& entry : packs.listing) {
    if (!entry.Name.ends_with(".pack")) continue;
    std::string idx = entry.Name;
    idx.replace(idx.find(".pack"), 5, ".idx");
    if (!merged.insert(idx).second) continue;
    removal.push_back(idx);
    removal.push_back(entry.Name);
    merge.push_back(idx);
  }
  // Nothing packed, or one pack already: writing it again changes nothing.
  if (merge.size() <= 1) return {};

  auto id = MergeMultiplePackFiles(packs.view, merge);
  if (!id) return base::Wrap(id.error(), "could not merge packfiles");
  base::Error last;
  for (const std::string& name : removal) {
    if (name == IdxName(*id) || name == PackName(*id)) continue;
    if (base::Error err = packs.view.Remove(name)) {
      last = base::Wrapf(err, "could not remove file {}", name);
      foundation::logger::Default()->Error(last.Message());
    }
  }
  // The storage forgets the removed packs.
  if (auto* fs = dynamic_cast<gitengine::storage::filesystem::Storage*>(git_repo_->Storer().get())) fs->Reindex();
  return last;
}

base::Result<Hash> Repository::MergeMultiplePackFiles(const Filesystem& view,
                                                      const std::vector<std::string>& index_names) {
  std::vector<Hash> ids;
  std::unordered_set<Hash> collected;
  for (const std::string& name : index_names) {
    ASSIGN_OR_RETURN(std::vector<Hash> indexed, ReadIndexedIds(view, name));
    for (const Hash& id : indexed) {
      if (collected.insert(id).second) ids.push_back(id);
    }
  }
  auto id = WritePackfile(ids);
  if (!id) return std::unexpected(base::Wrap(id.error(), "could not write packfile"));
  return id;
}

base::Error Repository::Repack(const base::Context& ctx, std::string_view, std::string_view, unsigned deltaWindow,
                               bool backup) {
  const auto start = base::Clock::now();
  RETURN_IF_ERROR(base::Wrap(GarbageCollection(ctx), "could not run garbage collector"));

  std::optional<stdfs::path> backup_dir;
  struct RemoveOnExit {
    std::optional<stdfs::path>& dir;
    ~RemoveOnExit() {
      std::error_code ec;
      if (dir) stdfs::remove_all(*dir, ec);
    }
  } remove_on_exit{backup_dir};
  if (backup) {
    std::string pattern = (stdfs::temp_directory_path() / "varnel-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      return base::Wrap(base::ErrnoError("mkdtemp " + pattern, errno), "could not create temporary directory");
    }
    backup_dir = pattern;
    RETURN_IF_ERROR(base::Wrap(BackupPackfiles(*backup_dir), "could not backup packfile"));
  }

  // The merge is never cut short; past the bound it does not start.
  RETURN_IF_ERROR(ctx.Err());
  if (base::Clock::now() >= start + settings_.RepackBound) return base::ErrDeadlineExceeded;
  RETURN_IF_ERROR(base::Wrap(RetrieveGitRepo(deltaWindow), "could not retrieve git repo"));
  if (base::Error err = RepackFiles()) {
    if (backup_dir) {
      if (base::Error restore = RestorePackfiles(*backup_dir)) {
        foundation::logger::Default()->Errorf("could not recover from a repack error, repo might now be corrupt: {}",
                                              restore.Message());
      }
      if (auto* fs = dynamic_cast<gitengine::storage::filesystem::Storage*>(git_repo_->Storer().get())) {
        fs->Reindex();
      }
    }
    return base::Wrap(err, "could not repack files (pass: 1)");
  }
  return {};
}

base::Error Repository::PartialRepack(const base::Context&, unsigned, int fileCount) {
    ASSIGN_OR_RETURN(PackFolder packs, ListPackFolder(*git_repo_, "failed to read dir"));
  if (packs.listing.size() <= 9) return {};

  // Smallest first; among equal sizes the newest first.
  std::vector<FileInfo> entries = std::move(packs.listing);
  std::stable_sort(entries.begin(), entries.end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.Size != b.Size) return a.Size < b.Size;
    return a.ModTime > b.ModTime;
  });
  size_t wanted = fileCount < 0 ? entries.size() : std::min(entries.size(), static_cast<size_t>(fileCount));
  std::vector<std::string> removal, merge;
  for (const FileInfo& entry : entries) {
    if (merge.size() >= wanted) break;
    if (entry.Name.find(".pack") == std::string::npos) continue;
    std::string idx = entry.Name;
    if (idx.ends_with(".pack")) idx.resize(idx.size() - 5);
    idx += ".idx";
    removal.push_back(entry.Name);
    removal.push_back(idx);
    merge.push_back(idx);
  }
  auto id = MergeMultiplePackFiles(packs.view, merge);
  if (!id) return base::Wrap(id.error(), "failed to encode");
  for (const std::string& name : removal) {
    if (name == PackName(*id) || name == IdxName(*id)) continue;
    RETURN_IF_ERROR(base::Wrap(packs.view.Remove(name), "failed to remove file"));
  }
  if (auto* fs = dynamic_cast<gitengine::storage::filesystem::Storage*>(git_repo_->Storer().get())) fs->Reindex();
  return {};
}

base::Error Repository::BackupPackfiles(const stdfs::path& folder) {
  foundation::logger::Default()->Info("Backing up packfiles and index files.");
  auto files = FilesOf(stdfs::path(repo_path_) / kPackFolder);
  if (!files) return base::Wrap(files.error(), "could not read current directory");
  for (const stdfs::path& file : *files) {
    auto bytes = base::ReadFile(file);
    if (!bytes) return base::Wrapf(bytes.error(), "could read file {}", file.string());
    RETURN_IF_ERROR(base::WriteFile(folder / file.filename(), *bytes, 0644));
  }
  foundation::logger::Default()->Info("Successfully backed up packfiles and index files.");
  return {};
}

// The copies go back first, each replacing its file whole; only then are the
// files that the copies lack removed, so the folder never lacks a pack that
// references need.
base::Error Repository::RestorePackfiles(const stdfs::path& folder) {
  foundation::logger::Default()->Info("restoring packfiles and index files.");
  stdfs::path packs = stdfs::path(repo_path_) / kPackFolder;
  std::error_code ec;
  stdfs::create_directories(packs, ec);
  if (ec) return base::ErrnoError("create folder " + packs.string(), ec.value());
  auto copies = FilesOf(folder);
  if (!copies) return base::Wrap(copies.error(), "could not read current directory");
  std::set<std::string> names;
  for (const stdfs::path& copy : *copies) {
    names.insert(copy.filename().string());
    RETURN_IF_ERROR(base::Wrapf(CopyReplacing(copy, packs / copy.filename()), "could not create file {}",
                                copy.filename().string()));
  }
  auto present = FilesOf(packs);
  if (!present) return base::Wrap(present.error(), "could not read current directory");
  for (const stdfs::path& file : *present) {
    if (names.contains(file.filename().string())) continue;
    stdfs::remove(file, ec);
    if (ec) return base::Wrapf(base::ErrnoError("remove " + file.string(), ec.value()), "could not remove file {}",
                               file.filename().string());
  }
  foundation::logger::Default()->Info("Successfully restored packfiles and index files.");
  return {};
}

}  // namespace store::tolven::internal
