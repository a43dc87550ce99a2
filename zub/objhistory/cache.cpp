#include "zub/objhistory/cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "base/fs.h"
#include "base/uuid.h"
#include "zub/objhistory/serialize.h"

namespace zub::objhistory {

namespace {

class NoopCache final : public Cache {
 public:
  base::Result<HistoryPtr> Read(std::string_view, std::string_view) override { return nullptr; }
  base::Error Write(const HistoryPtr&) override { return {}; }
  base::Error WriteBytes(std::string_view, std::string_view, std::string_view) override { return {}; }
};

// Keeps the histories themselves, not copies.
class MemoryCache final : public Cache {
 public:
  base::Result<HistoryPtr> Read(std::string_view project_id, std::string_view sha) override {
    History key;
    key.ProjectID = project_id;
    key.SHA = sha;
    auto it = histories_.find(key.Ref());
    return it == histories_.end() ? nullptr : it->second;
  }
  base::Error Write(const HistoryPtr& history) override {
    histories_.insert_or_assign(history->Ref(), history);
    return {};
  }
  // Filed under the key of the text's own first line.
  base::Error WriteBytes(std::string_view, std::string_view, std::string_view bytes) override {
    ASSIGN_OR_RETURN(HistoryPtr history, Deserialize(bytes));
    return Write(history);
  }

 private:
  std::unordered_map<std::string, HistoryPtr> histories_;
};

bool IsHexSHA(std::string_view sha) {
  if (sha.size() != 40) return false;
  for (char c : sha) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A folder for held writes, locked (flock) while its writer lives.
struct BuildFolder {
  std::filesystem::path path;
  base::File lock;
};

constexpr std::string_view kBuildingFolder = ".building";

// Removes the build folders under `building` whose writer has died: their
// lock is free. One made a moment ago may not be locked yet, so only those
// untouched for a minute go. Best effort: a folder left costs only space.
void SweepBuildFolders(const std::filesystem::path& building) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(building, ec)) {
    base::Result<base::File> dir = base::File::OpenWith(entry.path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir || ::flock(dir->fd(), LOCK_EX | LOCK_NB) != 0) continue;
    const auto changed = std::filesystem::last_write_time(entry.path(), ec);
    if (!ec && now - changed > std::chrono::minutes(1)) (void)base::RemoveAll(entry.path());
  }
}

class LocalCache final : public Cache {
 public:
  explicit LocalCache(CacheConfig config) : config_(std::move(config)) {}
  ~LocalCache() override { Drop(); }

  base::Result<HistoryPtr> Read(std::string_view project_id, std::string_view sha) override {
    ASSIGN_OR_RETURN(std::optional<std::string> bytes, Bytes(project_id, sha));
    if (!bytes) return nullptr;
    return Deserialize(*bytes);
  }

  // Only the sought record is made of the file.
  base::Result<ObjectPtr> ReadObject(std::string_view project_id, std::string_view sha,
                                     std::string_view key) override {
    ASSIGN_OR_RETURN(std::optional<std::string> bytes, Bytes(project_id, sha));
    if (!bytes) return nullptr;
    return DeserializeObject(*bytes, key);
  }

  base::Error Write(const HistoryPtr& history) override {
    ASSIGN_OR_RETURN(std::string bytes, Serialize(*history));
    return WriteBytes(history->ProjectID, history->SHA, bytes);
  }

  base::Error WriteBytes(std::string_view project_id, std::string_view sha, std::string_view bytes) override {
    if (bytes.empty()) return Blank("bytes for history is blank: ", project_id, sha);
    ASSIGN_OR_RETURN(std::filesystem::path path, Path(project_id, sha));
    RETURN_IF_ERROR(base::MkdirAll(path.parent_path(), 0755));
    if (holding_) return Hold(path, bytes);
    // A reader meets the old file or the new one, never half of one.
    return base::WriteFileByRename(path, bytes);
  }

  void HoldWrites() override { holding_ = true; }

  base::Error PublishHeld() override {
    holding_ = false;
    return Publish();
  }

 private:
  // Bounds what a killed build loses and the files of one flush.
  static constexpr size_t kMaxHeld = 512;

  struct HeldFile {
    std::filesystem::path temp, target;
  };

  base::Error Hold(const std::filesystem::path& target, std::string_view bytes) {
    ASSIGN_OR_RETURN(const BuildFolder* folder, BuildFolderOf(target.parent_path()));
    std::filesystem::path temp = folder->path / (target.filename().string() + "." + std::to_string(held_order_.size()));
    RETURN_IF_ERROR(base::WriteReplacement(target, temp, [&](base::File& file) { return base::WriteString(file, bytes); }));
    auto [it, added] = held_.try_emplace(target.native(), held_order_.size());
    if (!added) {
      // Written again: the earlier text is never published.
      (void)::unlink(held_order_[it->second].temp.c_str());
      held_order_[it->second].temp.clear();
      it->second = held_order_.size();
    }
    held_order_.push_back({std::move(temp), target});
    return held_.size() >= kMaxHeld ? Publish() : base::Error();
  }

  base::Result<const BuildFolder*> BuildFolderOf(const std::filesystem::path& history_folder) {
    if (auto it = build_folders_.find(history_folder.native()); it != build_folders_.end()) return &it->second;
    const std::filesystem::path building = history_folder / std::string(kBuildingFolder);
    RETURN_IF_ERROR(base::MkdirAll(building, 0755));
    SweepBuildFolders(building);
    BuildFolder folder{building / base::NewUUID(), {}};
    if (::mkdir(folder.path.c_str(), 0755) != 0) {
      return std::unexpected(base::ErrnoError("mkdir " + folder.path.string(), errno));
    }
    ASSIGN_OR_RETURN(folder.lock, base::File::OpenWith(folder.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (::flock(folder.lock.fd(), LOCK_EX) != 0) {
      base::Error err = base::ErrnoError("flock " + folder.path.string(), errno);
      (void)base::RemoveAll(folder.path);
      return std::unexpected(std::move(err));
    }
    return &build_folders_.emplace(history_folder.native(), std::move(folder)).first->second;
  }

  // Flush, renames, one flush of each history folder; then the build
  // folders go. On failure what is not yet renamed is dropped.
  base::Error Publish() {
    std::vector<std::filesystem::path> temps;
    temps.reserve(held_.size());
    for (const HeldFile& file : held_order_) {
      if (!file.temp.empty()) temps.push_back(file.temp);
    }
    base::Error err = base::SyncFiles(temps);
    for (HeldFile& file : held_order_) {
      if (err) break;
      if (file.temp.empty()) continue;
      if (::rename(file.temp.c_str(), file.target.c_str()) != 0) {
        err = base::ErrnoError("rename " + file.temp.string(), errno);
      }
    }
    for (const auto& [history_folder, folder] : build_folders_) {
      if (!err) err = base::SyncFolder(history_folder);
    }
    Drop();
    return err;
  }

  // Removes the build folders with what is left in them.
  void Drop() {
    for (auto& [history_folder, folder] : build_folders_) {
      (void)base::RemoveAll(folder.path);
      // Left to another writer that holds a folder in it.
      (void)::rmdir((std::filesystem::path(history_folder) / std::string(kBuildingFolder)).c_str());
    }
    build_folders_.clear();
    held_.clear();
    held_order_.clear();
  }

  // The text of the commit's history; none when there is no file.
  base::Result<std::optional<std::string>> Bytes(std::string_view project_id, std::string_view sha) {
    ASSIGN_OR_RETURN(std::filesystem::path path, Path(project_id, sha));
    if (auto it = held_.find(path.native()); it != held_.end()) path = held_order_[it->second].temp;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(path));
    if (bytes.empty()) return std::unexpected(Blank("cached bytes for history is blank: ", project_id, sha));
    return bytes;
  }

  // Only a UUID and a SHA become parts of the path.
  base::Result<std::filesystem::path> Path(std::string_view project_id, std::string_view sha) const {
    if (!base::IsUUID(project_id) || !IsHexSHA(sha)) {
      return std::unexpected(
          base::Wrapf(ErrInvalidCacheKey, "project {} sha {}", base::Quote(project_id), base::Quote(sha)));
    }
    return std::filesystem::path(config_.CachePath) / std::string(project_id) / std::string(kLocalFolder) /
           std::string(sha);
  }

  static base::Error Blank(std::string_view what, std::string_view project_id, std::string_view sha) {
    std::string text(what);
    text += project_id;
    text += ',';
    text += sha;
    return base::Error::New(std::move(text));
  }

  CacheConfig config_;
  bool holding_ = false;
  // Held writes in the order written; a temp emptied was written again later.
  std::vector<HeldFile> held_order_;
  std::unordered_map<std::string, size_t> held_;  // by target path: its place in held_order_
  std::unordered_map<std::string, BuildFolder> build_folders_;  // by history folder
};

class HistoryCache final : public Cache {
 public:
  HistoryCache(CacheConfig config, CachePtr memory, CachePtr local)
      : config_(std::move(config)), memory_(std::move(memory)), local_(std::move(local)) {}

  base::Result<HistoryPtr> Read(std::string_view project_id, std::string_view sha) override {
    ASSIGN_OR_RETURN(HistoryPtr in_memory, memory_->Read(project_id, sha));
    if (in_memory) return in_memory;
    base::Result<HistoryPtr> local = local_->Read(project_id, sha);
    if (!local) {
      if (base::ErrnoOf(local.error()) == ENOENT) return nullptr;
      return local;
    }
    if (*local) RETURN_IF_ERROR(memory_->Write(*local));
    return local;
  }

  // Without a memory level to keep the history in, only the record is
  // read of the local one.
  base::Result<ObjectPtr> ReadObject(std::string_view project_id, std::string_view sha,
                                     std::string_view key) override {
    if (config_.MemoryCache) return Cache::ReadObject(project_id, sha, key);
    base::Result<ObjectPtr> local = local_->ReadObject(project_id, sha, key);
    if (!local && base::ErrnoOf(local.error()) == ENOENT) return nullptr;
    return local;
  }

  base::Error Write(const HistoryPtr& history) override {
    base::Result<std::string_view> written = WriteLevels(history);
    LetGoOfLargeText();
    return written ? base::Error() : written.error();
  }

  base::Error WriteBytes(std::string_view project_id, std::string_view sha, std::string_view bytes) override {
    return local_->WriteBytes(project_id, sha, bytes);
  }

  void HoldWrites() override { local_->HoldWrites(); }
  base::Error PublishHeld() override {
    std::string().swap(text_);  // a build's writes end here
    return local_->PublishHeld();
  }

  // The memory level would give the history itself; the local level what
  // its file reads back as, made without reading it.
  base::Error WriteAndReadBack(HistoryPtr history, base::Result<HistoryPtr>& read_back) override {
    ASSIGN_OR_RETURN(std::string_view bytes, WriteLevels(history));
    if (config_.MemoryCache) {
      read_back = std::move(history);
    } else if (config_.CachePath.empty()) {
      read_back = nullptr;
    } else {
      read_back = ReadBack(std::move(history), bytes, read_back_);
    }
    LetGoOfLargeText();
    return {};
  }

 private:
  // Writes a complete history to both levels; the text the local level got,
  // valid until the next write.
  base::Result<std::string_view> WriteLevels(const HistoryPtr& history) {
    if (!history->Complete) return std::unexpected(ErrIncompleteHistory);
    RETURN_IF_ERROR(memory_->Write(history));
    RETURN_IF_ERROR(SerializeInto(*history, text_));
    RETURN_IF_ERROR(local_->WriteBytes(history->ProjectID, history->SHA, text_));
    return std::string_view(text_);
  }

  // The buffer is kept between writes only while it is small.
  void LetGoOfLargeText() {
    if (text_.capacity() > kKeptText) std::string().swap(text_);
  }
  static constexpr size_t kKeptText = 8 << 20;

  CacheConfig config_;
  CachePtr memory_;
  CachePtr local_;
  ReadBackState read_back_;
  std::string text_;  // the last history written, kept for its buffer
};

}  // namespace

base::Result<ObjectPtr> Cache::ReadObject(std::string_view project_id, std::string_view sha, std::string_view key) {
  ASSIGN_OR_RETURN(HistoryPtr history, Read(project_id, sha));
  if (!history) return nullptr;
  auto it = history->Objects.find(key);
  return it == history->Objects.end() ? nullptr : it->second;
}

base::Error Cache::WriteAndReadBack(HistoryPtr history, base::Result<HistoryPtr>& read_back) {
  RETURN_IF_ERROR(Write(history));
  read_back = Read(history->ProjectID, history->SHA);
  return {};
}

CacheOption Local(std::string path) {
  return [path = std::move(path)](CacheConfig& config) { config.CachePath = path; };
}

base::Result<CachePtr> NewCache(std::initializer_list<CacheOption> options) {
  CacheConfig config;
  for (const CacheOption& option : options) option(config);
  CachePtr memory = config.MemoryCache ? NewMemoryCache() : NewNoopCache();
  CachePtr local = config.CachePath.empty() ? NewNoopCache() : NewLocalCache(config);
  return std::make_shared<HistoryCache>(std::move(config), std::move(memory), std::move(local));
}

CachePtr NewMemoryCache() { return std::make_shared<MemoryCache>(); }
CachePtr NewLocalCache(CacheConfig config) { return std::make_shared<LocalCache>(std::move(config)); }
CachePtr NewNoopCache() { return std::make_shared<NoopCache>(); }

}  // namespace zub::objhistory
