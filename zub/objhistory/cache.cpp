#include "zub/objhistory/cache.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <unordered_map>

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

class LocalCache final : public Cache {
 public:
  explicit LocalCache(CacheConfig config) : config_(std::move(config)) {}

  base::Result<HistoryPtr> Read(std::string_view project_id, std::string_view sha) override {
    ASSIGN_OR_RETURN(std::filesystem::path path, Path(project_id, sha));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
    ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(path));
    if (bytes.empty()) return std::unexpected(Blank("cached bytes for history is blank: ", project_id, sha));
    return Deserialize(bytes);
  }

  base::Error Write(const HistoryPtr& history) override {
    ASSIGN_OR_RETURN(std::string bytes, Serialize(*history));
    return WriteBytes(history->ProjectID, history->SHA, bytes);
  }

  base::Error WriteBytes(std::string_view project_id, std::string_view sha, std::string_view bytes) override {
    if (bytes.empty()) return Blank("bytes for history is blank: ", project_id, sha);
    ASSIGN_OR_RETURN(std::filesystem::path path, Path(project_id, sha));
    RETURN_IF_ERROR(base::MkdirAll(path.parent_path(), 0755));
    // A reader meets the old file or the new one, never half of one.
    return base::WriteFileByRename(path, bytes);
  }

 private:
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

  base::Error Write(const HistoryPtr& history) override {
    base::Result<std::string> written = WriteLevels(history);
    return written ? base::Error() : written.error();
  }

  base::Error WriteBytes(std::string_view project_id, std::string_view sha, std::string_view bytes) override {
    return local_->WriteBytes(project_id, sha, bytes);
  }

  // The memory level would give the history itself; the local level what
  // its file reads back as, made without reading it.
  base::Error WriteAndReadBack(HistoryPtr history, base::Result<HistoryPtr>& read_back) override {
    ASSIGN_OR_RETURN(std::string bytes, WriteLevels(history));
    if (config_.MemoryCache) {
      read_back = std::move(history);
    } else if (config_.CachePath.empty()) {
      read_back = nullptr;
    } else {
      read_back = ReadBack(std::move(history), bytes, read_back_);
    }
    return {};
  }

 private:
  // Writes a complete history to both levels; the text the local level got.
  base::Result<std::string> WriteLevels(const HistoryPtr& history) {
    if (!history->Complete) return std::unexpected(ErrIncompleteHistory);
    RETURN_IF_ERROR(memory_->Write(history));
    ASSIGN_OR_RETURN(std::string bytes, Serialize(*history));
    RETURN_IF_ERROR(local_->WriteBytes(history->ProjectID, history->SHA, bytes));
    return bytes;
  }

  CacheConfig config_;
  CachePtr memory_;
  CachePtr local_;
  ReadBackState read_back_;
};

}  // namespace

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
