// The object side of the folder: loose objects, packs, alternates and the
// quarantine folder of incoming objects.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "gitengine/plumbing/error.h"
#include "gitengine/storage/filesystem/dotgit/dotgit.h"
#include "gitengine/storage/filesystem/dotgit/writers.h"

namespace gitengine::storage::filesystem::dotgit {

namespace {

// Both cases pass, so a fan-out folder such as "aB" is walked as well.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string DotGit::ObjectsDir(std::string_view rest) const { return utils::fs::Join({objects_, rest}); }

std::string DotGit::PackName(const plumbing::Hash& pack, std::string_view ext) const {
  return utils::fs::Join({PackDir(), "pack-" + pack.String() + "." + std::string(ext)});
}

// The first two hex digits name the folder and the rest the file: with dir "objects", hash
// abcdef... gives objects/ab/cdef.... The folder is a parameter so that the quarantine and
// incoming folders share this layout.
std::string DotGit::LoosePath(std::string_view dir, const plumbing::Hash& h) const {
  const std::string hex = h.String();
  return utils::fs::Join({dir, hex.substr(0, 2), hex.substr(2)});
}

// If the absolute form cannot be resolved, the name is joined to the root of the file system, so
// the caller gets a path in either case.
std::filesystem::path DotGit::ObjectPackPath(const plumbing::Hash& pack) const {
  auto abs = fs_.Abs(PackName(pack, "pack"));
  return abs ? *abs : fs_.Root() / PackName(pack, "pack");
}

// Only the .pack names count; an index without its pack is not listed. A missing pack folder is an
// empty list, not an error.
base::Result<std::vector<plumbing::Hash>> DotGit::ListPacks() const {
  auto entries = fs_.ReadDir(PackDir());
  if (!entries) {
    if (utils::fs::IsNotExist(entries.error())) return std::vector<plumbing::Hash>();
    return std::unexpected(entries.error());
  }
  std::vector<plumbing::Hash> packs;
  for (const auto& e : *entries) {
    std::string_view name = e.Name;
    if (!name.starts_with("pack-") || !name.ends_with(".pack")) continue;
    // "pack-" and ".pack" take 5 characters each, so the hash is what lies between them: a name of
    // 50 characters leaves 40 from position 5. Names that yield a zero hash are left out.
    plumbing::Hash h = plumbing::NewHash(name.substr(5, name.size() - 10));
    if (!h.IsZero()) packs.push_back(h);
  }
  return packs;
}

// Without ExclusiveAccess other processes may add or remove packs, so the folder is read on each
// call. With it the first listing is kept until a method here that changes the packs drops it.
base::Result<std::vector<plumbing::Hash>> DotGit::ObjectPacks() {
  if (!options_.ExclusiveAccess) return ListPacks();
  if (!pack_list_) {
    ASSIGN_OR_RETURN(auto packs, ListPacks());
    // pack_list_ marks both caches as filled, so the set is built first; a failed listing returns
    // before either is touched.
    pack_map_ = {packs.begin(), packs.end()};
    pack_list_ = std::move(packs);
  }
  return *pack_list_;
}

// Without ExclusiveAccess this passes whatever the hash, and opening the file decides. With it a
// pack that is not in the cached set is refused without touching the disk.
base::Error DotGit::CheckPack(const plumbing::Hash& pack) {
  if (!options_.ExclusiveAccess) return {};
  if (!pack_list_) {
    auto packs = ObjectPacks();
    if (!packs) return packs.error();
  }
  return pack_map_.contains(pack) ? base::Error() : ErrPackfileNotFound;
}

// With KeepDescriptors the first open of a pack stays in files_, and callers get duplicates they
// can close without closing the kept one. A kept pack is served before CheckPack and without a
// look at the path. Index files are opened afresh each time. When resolved is given it replaces
// the name built from the hash.
base::Result<base::File> DotGit::OpenPackFile(const plumbing::Hash& pack, std::string_view ext,
                                              const std::filesystem::path* resolved) {
  const bool keep = options_.KeepDescriptors && ext == "pack";
  auto dup_of = [](const base::File& f) -> base::Result<base::File> {
    // F_DUPFD_CLOEXEC sets close-on-exec in the same step, so a program started by another thread
    // cannot inherit the descriptor in between.
    int fd = ::fcntl(f.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(base::ErrnoError("dup", errno));
    return base::File(fd);
  };
  if (keep) {
    if (auto it = files_.find(pack); it != files_.end()) return dup_of(it->second);
  }
  RETURN_IF_ERROR(CheckPack(pack));
  auto f = resolved != nullptr ? base::File::OpenWith(*resolved, O_RDONLY) : fs_.Open(PackName(pack, ext));
  if (!f) {
    if (utils::fs::IsNotExist(f.error())) return std::unexpected(ErrPackfileNotFound);
    return std::unexpected(f.error());
  }
  if (!keep) return f;
  // The duplicate is made before the original is moved into files_, as f no longer holds a usable
  // file after the move.
  auto copy = dup_of(*f);
  files_.emplace(pack, std::move(*f));
  return copy;
}

base::Result<base::File> DotGit::ObjectPack(const plumbing::Hash& pack) { return OpenPackFile(pack, "pack"); }
base::Result<base::File> DotGit::ObjectPackAt(const plumbing::Hash& pack, const std::filesystem::path& path) {
  return OpenPackFile(pack, "pack", &path);
}
base::Result<base::File> DotGit::ObjectPackIdx(const plumbing::Hash& pack) { return OpenPackFile(pack, "idx"); }

// A default t means no age limit. Otherwise a pack modified at t or later is kept, and its index
// with it. The pack goes before its index, so at no step is a listed pack left without one.
base::Error DotGit::DeleteOldObjectPackAndIndex(const plumbing::Hash& pack, std::chrono::system_clock::time_point t) {
  pack_list_.reset();
  pack_map_.clear();
  if (t != std::chrono::system_clock::time_point()) {
    ASSIGN_OR_RETURN(auto info, fs_.Stat(PackName(pack, "pack")));
    if (info.ModTime >= t) return {};
  }
  RETURN_IF_ERROR(fs_.Remove(PackName(pack, "pack")));
  return fs_.Remove(PackName(pack, "idx"));
}

base::Result<std::unique_ptr<PackWriter>> DotGit::NewObjectPack(
    std::shared_ptr<plumbing::progress::Collector> collector) {
  pack_list_.reset();
  pack_map_.clear();
  return PackWriter::New(fs_, PackDir(), std::move(collector));
}

namespace {
// git's prune removes a stale folder of objects/ named tmp_*.
constexpr std::string_view kQuarantinePrefix = "tmp_objdir-fetch-";
}  // namespace

// Guards the methods that move from or delete the folder. With objects_ "objects",
// "objects/tmp_objdir-fetch-a1b2c3" passes; the bare prefix fails for want of a suffix, and
// "objects/tmp_objdir-fetch-a1b2c3/pack" fails for its further slash. The same root is required
// because the renames go through this fs_.
bool DotGit::OwnsQuarantine(const DotGit& q) const {
  const std::string prefix = ObjectsDir(kQuarantinePrefix);
  return &q != this && q.fs_.Root() == fs_.Root() && q.objects_.starts_with(prefix) &&
         q.objects_.size() > prefix.size() && q.objects_.find('/', prefix.size()) == std::string::npos;
}

base::Result<std::unique_ptr<DotGit>> DotGit::NewQuarantine() {
  RETURN_IF_ERROR(fs_.MkdirAll(objects_, 0755));
  // mkdtemp works on a real path, not on a name inside fs_, so the folder is made absolute first.
  // It overwrites the six X characters in place, which is why the pattern is a mutable string.
  ASSIGN_OR_RETURN(std::filesystem::path objects, fs_.Abs(objects_));
  std::string pattern = (objects / (std::string(kQuarantinePrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(base::ErrnoError("mkdtemp " + pattern, errno));
  // The quarantine keeps the same fs_ and differs in its objects folder, so its names can be
  // renamed straight into this one.
  auto q = std::unique_ptr<DotGit>(
      new DotGit(fs_, ObjectsDir(std::filesystem::path(pattern).filename().string()), Options{}));
  if (base::Error err = fs_.MkdirAll(q->PackDir(), 0755)) {
    (void)RemoveQuarantine(*q);
    return std::unexpected(err);
  }
  return q;
}

// Moves the packs first, then the loose objects, and returns the hashes of the moved packs; loose
// objects are not reported. The first failure stops the moving, and the quarantine is removed
// either way, so it must not be used again after this call.
base::Result<std::vector<plumbing::Hash>> DotGit::AdoptQuarantine(DotGit& quarantine) {
  if (!OwnsQuarantine(quarantine)) {
    return std::unexpected(base::Errorf("{} is no quarantine of {}", quarantine.objects_, objects_));
  }
  pack_list_.reset();
  pack_map_.clear();
  object_list_.reset();
  object_map_.clear();
  std::vector<plumbing::Hash> moved;
  auto packs = quarantine.ListPacks();
  base::Error err = packs ? base::Error() : packs.error();
  for (size_t i = 0; !err && i < packs->size(); ++i) {
    const plumbing::Hash& pack = (*packs)[i];
    // The index goes first because ListPacks looks for .pack names: a reader that sees the pack
    // here can already open its index.
    err = fs_.Rename(quarantine.PackName(pack, "idx"), PackName(pack, "idx"));
    if (!err) err = fs_.Rename(quarantine.PackName(pack, "pack"), PackName(pack, "pack"));
    if (!err) moved.push_back(pack);
  }
  if (!err) {
    err = quarantine.WalkLoose([&](const plumbing::Hash& h) {
      return fs_.Rename(LoosePath(quarantine.objects_, h), LoosePath(objects_, h));
    });
  }
  // An error from the moves wins over one from the removal, but the removal runs in both cases.
  err = base::First(std::move(err), RemoveQuarantine(quarantine));
  if (err) return std::unexpected(err);
  return moved;
}

// The ownership test comes before RemoveAll, so that a DotGit for some other folder, or this one
// itself, is refused rather than deleted.
base::Error DotGit::RemoveQuarantine(const DotGit& quarantine) {
  if (!OwnsQuarantine(quarantine)) {
    return base::Errorf("{} is no quarantine of {}", quarantine.objects_, objects_);
  }
  return fs_.RemoveAll(quarantine.objects_);
}

// The object's hash is known only when its content is complete, so it starts as a temporary file
// and ObjectWriter::Close gives it its final name. The loose caches are dropped because the set of
// objects is about to change.
base::Result<std::unique_ptr<ObjectWriter>> DotGit::NewObject() {
  object_list_.reset();
  object_map_.clear();
  ASSIGN_OR_RETURN(utils::fs::TempFile f, fs_.TempFile(PackDir(), "tmp_obj_"));
  return std::make_unique<ObjectWriter>(fs_, objects_, std::move(f));
}

// The shared walk behind listing, caching and adopting. A missing objects folder holds no objects
// and is no error; the first error from fn ends the walk and is returned.
base::Error DotGit::WalkLoose(const std::function<base::Error(const plumbing::Hash&)>& fn) const {
  auto dirs = fs_.ReadDir(objects_);
  if (!dirs) return utils::fs::IsNotExist(dirs.error()) ? base::Error() : dirs.error();
  for (const auto& d : *dirs) {
    // Two hex digits mark a fan-out folder; this skips "pack", "info" and the quarantine folders.
    if (!d.IsDir() || d.Name.size() != 2 || !IsHexDigit(d.Name[0]) || !IsHexDigit(d.Name[1])) continue;
    ASSIGN_OR_RETURN(auto files, fs_.ReadDir(ObjectsDir(d.Name)));
    for (const auto& f : files) {
      // Folder "ab" and file "cdef..." join to the hash abcdef..., the reverse of LoosePath. Files
      // that give a zero hash are passed over.
      plumbing::Hash h = plumbing::NewHash(d.Name + f.Name);
      if (h.IsZero()) continue;
      RETURN_IF_ERROR(fn(h));
    }
  }
  return {};
}

base::Error DotGit::BuildLooseCache() {
  if (object_list_) return {};
  object_list_.emplace();
  object_map_.clear();
  return WalkLoose([&](const plumbing::Hash& h) {
    object_list_->push_back(h);
    object_map_.insert(h);
    return base::Error();
  });
}

base::Result<std::vector<plumbing::Hash>> DotGit::Objects() {
  if (options_.ExclusiveAccess) {
    RETURN_IF_ERROR(BuildLooseCache());
    return *object_list_;
  }
  std::vector<plumbing::Hash> out;
  RETURN_IF_ERROR(WalkLoose([&](const plumbing::Hash& h) {
    out.push_back(h);
    return base::Error();
  }));
  return out;
}

base::Error DotGit::ForEachObjectHash(const std::function<base::Error(const plumbing::Hash&)>& fn) {
  if (!options_.ExclusiveAccess) return WalkLoose(fn);
  RETURN_IF_ERROR(BuildLooseCache());
  for (const plumbing::Hash& h : *object_list_) RETURN_IF_ERROR(fn(h));
  return {};
}

// Like CheckPack for loose objects: with ExclusiveAccess the cached set answers, otherwise the
// file system does when the file is opened.
base::Error DotGit::CheckLoose(const plumbing::Hash& h) {
  if (!options_.ExclusiveAccess) return {};
  RETURN_IF_ERROR(BuildLooseCache());
  return object_map_.contains(h) ? base::Error() : plumbing::ErrObjectNotFound;
}

// Looks for a folder below objects_ named "incoming-...", once per DotGit: a miss is remembered
// too. Should there be several, the last one listed is taken. The pointer refers to a member, so
// it is valid no longer than this object.
const std::string* DotGit::IncomingDir() {
  if (!incoming_checked_) {
    incoming_checked_ = true;
    if (auto entries = fs_.ReadDir(objects_)) {
      for (const auto& e : *entries) {
        if (e.IsDir() && e.Name.starts_with("incoming-")) incoming_dir_ = ObjectsDir(e.Name);
      }
    }
  }
  return incoming_dir_ ? &*incoming_dir_ : nullptr;
}

// Runs fn on the normal path and tries the incoming folder only if the file does not exist there;
// other errors are returned at once. If the second try fails too, the caller sees the first error,
// which names the usual place.
template <class Fn>
auto DotGit::LooseOrIncoming(const plumbing::Hash& h, Fn&& fn) -> decltype(fn(std::string())) {
  RETURN_IF_ERROR(CheckLoose(h));
  auto normal = fn(LoosePath(objects_, h));
  if (!normal && utils::fs::IsNotExist(normal.error())) {
    if (const std::string* incoming = IncomingDir()) {
      if (auto q = fn(LoosePath(*incoming, h))) return q;
    }
  }
  return normal;
}

base::Result<base::File> DotGit::Object(const plumbing::Hash& h) {
  return LooseOrIncoming(h, [&](const std::string& path) { return fs_.Open(path); });
}

base::Result<utils::fs::FileInfo> DotGit::ObjectStat(const plumbing::Hash& h) {
  return LooseOrIncoming(h, [&](const std::string& path) { return fs_.Stat(path); });
}

// A file absent from the usual place may be in the incoming folder, and removing it there counts
// as success. Otherwise the first error is returned.
base::Error DotGit::ObjectDelete(const plumbing::Hash& h) {
  object_list_.reset();
  object_map_.clear();
  base::Error err = fs_.Remove(LoosePath(objects_, h));
  if (err && utils::fs::IsNotExist(err)) {
    if (const std::string* incoming = IncomingDir()) {
      if (!fs_.Remove(LoosePath(*incoming, h))) return {};
    }
  }
  return err;
}

// Gives one DotGit for each folder named in info/alternates. A repository without that file gets
// the error of the open, not an empty list. The folders are not checked for existence here.
base::Result<std::vector<std::unique_ptr<DotGit>>> DotGit::Alternates() const {
  ASSIGN_OR_RETURN(base::File f, fs_.Open(ObjectsDir("info/alternates")));
  auto lines = ReadLines(f);
  (void)f.Close();
  if (!lines) return std::unexpected(lines.error());
  const std::filesystem::path objects = ObjectsPath();
  std::vector<std::unique_ptr<DotGit>> out;
  for (const std::string& line : *lines) {
    // Blank lines and comments name no folder, as git reads the file.
    if (line.empty() || line.front() == '#') continue;
    // Relative lines are relative to this objects folder, as git writes them.
    std::filesystem::path p = std::filesystem::path(line);
    if (p.is_relative()) p = objects / p;
    // With objects folder /srv/a/objects, the line "../../b/objects" becomes /srv/b/objects. This
    // works on the text alone and follows no symbolic links.
    p = p.lexically_normal();
    // A path ending in a slash has an empty filename(), so trailing slashes must go before the
    // split into parent and name; a lone "/" is left as it is.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    p = s;
    // The parent becomes the root of a new file system and the last element its objects folder.
    // This repository's own options are not passed on.
    out.push_back(std::unique_ptr<DotGit>(
        new DotGit(utils::fs::Filesystem(p.parent_path()), p.filename().string(), Options{})));
  }
  return out;
}

}  // namespace gitengine::storage::filesystem::dotgit
