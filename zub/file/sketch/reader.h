// Reads a Sketch document kept in the container layout ("<file id>.varnel"
// with "info", "manifest", "data", "shared" and "resources") into a File,
// from a commit's tree or from a folder on disk: the whole document, or one
// top-level layer with every symbol master it needs. Objects stored by older
// versions are converted on the way, each layer's tree of children is
// rebuilt and every object is indexed by id and kind. An object that cannot
// be read is logged, recorded in DataErrors and left out; the document is
// still returned.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zub/file/sketch/file.h"

namespace zub {
class Commit;
}

namespace zub::file::sketch {

inline const base::Error ErrFileIDOrPathRequired = base::Error::New("a file id or file path is required");
inline const base::Error ErrFileIDRequired = base::Error::New("a file id is required");

class AsyncLayerReader;

namespace internal {
class Source;
}

// Called with every data and shared object when it is indexed.
class VarnelReadProcessor {
 public:
  virtual ~VarnelReadProcessor() = default;
  virtual void ProcessObject(const ObjectPtr& object) = 0;
};

class VarnelFileReader {
 public:
  VarnelFileReader();
  ~VarnelFileReader();
  VarnelFileReader(const VarnelFileReader&) = delete;
  VarnelFileReader& operator=(const VarnelFileReader&) = delete;

  // Callers set FileID and Commit, or FilePath (and perhaps Commit), and may
  // preset File, FileName and Processor.
  std::shared_ptr<sketch::File> File;  // NewFile() when absent
  std::string FileID;
  // The document's folder inside the commit's tree ("<id>.varnel").
  std::string FileName;
  // The document's folder on disk; with a commit, its folder in the
  // project's repository (then only for messages).
  std::string FilePath;
  std::shared_ptr<zub::Commit> Commit;  // null: read the folder FilePath
  // The folder whose "UserPreferences" holds the user-preference files.
  std::string StorePath;
  std::shared_ptr<VarnelReadProcessor> Processor;
  // What was skipped (objects, meta records, colours, resources), in order.
  std::vector<base::Error> DataErrors;

  // Span "zub.file.sketch.VarnelFileReader.ReadFile".
  base::Result<std::shared_ptr<sketch::File>> ReadFile(const base::Context& ctx);
  // Afterwards File->Objects holds the layer (a folder under "data"), its
  // nested layers and every symbol master it needs, directly or through
  // overrides, with theirs; File->Data holds the layer and those masters (an
  // empty entry for one that is not stored, such as a library's). After a
  // failure the tables are as they were. Span
  // "zub.file.sketch.VarnelFileReader.ReadPageLayerWithSymbols".
  [[nodiscard]] base::Error ReadPageLayerWithSymbols(const base::Context& ctx, std::string_view layer_id);
  // The info, also when reading it failed.
  std::pair<Info, base::Error> ReadInfo();
  base::Result<Resource> ReadResource(std::string_view name);

 private:
  friend class AsyncLayerReader;

  [[nodiscard]] base::Error Init();
  [[nodiscard]] base::Error ReadVarnelInfo();
  [[nodiscard]] base::Error ReadVarnelUserPrefs();
  [[nodiscard]] base::Error ReadVarnelData();
  [[nodiscard]] base::Error ReadVarnelSharedData();
  [[nodiscard]] base::Error ReadVarnelManifest();
  [[nodiscard]] base::Error ReadVarnelResources();
  base::Result<ObjectPtr> ReadVarnelObject(std::string_view folder);
  [[nodiscard]] base::Error ReadVarnelLayer(const ObjectPtr& object);
  [[nodiscard]] base::Error ReadLegacyVarnelLayer(const ObjectPtr& object);
  void ReadLegacyVarnelInfo();
  void ReadLayerDependencies(const base::json::Map& data);
  void IndexDataObjectAsync(const ObjectPtr& object);
  void IndexDataObject(const ObjectPtr& object);
  void IndexSharedObject(const ObjectPtr& object);
  [[nodiscard]] base::Error AddLegacyImage(std::string name, std::string bytes);
  // Logs and records a skipped item.
  void DataError(base::Error err);
  base::Result<std::string> UserPrefsPath() const;

  bool legacy_file_ = false;
  std::unique_ptr<internal::Source> source_;
  AsyncLayerReader* async_reader_ = nullptr;  // while ReadPageLayerWithSymbols runs
  // Guards File->Resources while the workers of a layer read convert legacy
  // images at once.
  std::mutex resources_mu_;
};

}  // namespace zub::file::sketch
