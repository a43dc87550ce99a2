#include "files/sketch/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/text.h"
#include "files/sketch/constants.h"
#include "files/sketch/package.h"
#include "files/varnel/varnelv2/metadata.h"
#include "foundation/zip/header.h"
#include "foundation/zip/reader.h"
#include "foundation/zip/writer.h"

namespace files::sketch {

namespace json = base::json;
namespace zip = foundation::zip;
namespace fs = std::filesystem;

namespace {

// document.json decoded as an object; no second attempt with cleaning here.
base::Result<json::Map> DecodeDocument(const zip::File& entry) {
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, entry.Open());
  base::Result<std::string> content = base::ReadAll(*r);
  base::Error err = base::CheckClose(*r, content ? base::Error() : content.error());
  if (err) return std::unexpected(err);
  ASSIGN_OR_RETURN(json::FirstValue first, json::DecodeFirst(*content));
  if (!first.value.IsMap()) return std::unexpected(ErrNotJSONObject);
  return first.value.AsMap();
}

base::Result<fs::path> MakeTempFolder(const fs::path& tmp_dir, std::string_view file_tree_sha) {
  std::random_device device;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = tmp_dir / (std::string(file_tree_sha) + std::to_string(device()));
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(base::ErrnoError("mkdir " + dir.string(), errno));
  }
  return std::unexpected(base::Errorf("mkdir in {}: no free name", tmp_dir.string()));
}

// Gives the copy the package's permission bits and extended attributes.
// Attributes the file system or our privileges do not allow are passed over.
base::Error CopyModeAndAttributes(const fs::path& from, const base::File& to) {
  struct stat st {};
  if (stat(from.c_str(), &st) != 0) return base::ErrnoError("stat " + from.string(), errno);
  if (fchmod(to.fd(), st.st_mode & 07777) != 0) return base::ErrnoError("chmod", errno);
  ssize_t size = listxattr(from.c_str(), nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? base::Error() : base::ErrnoError("listxattr " + from.string(), errno);
  std::vector<char> names(static_cast<size_t>(size));
  size = listxattr(from.c_str(), names.data(), names.size());
  if (size < 0) return base::ErrnoError("listxattr " + from.string(), errno);
  for (size_t pos = 0; pos < static_cast<size_t>(size);) {
    const std::string name(names.data() + pos);
    pos += name.size() + 1;
    ssize_t len = getxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (len < 0) return base::ErrnoError("getxattr " + name, errno);
    std::string value(static_cast<size_t>(len), '\0');
    len = getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (len < 0) return base::ErrnoError("getxattr " + name, errno);
    if (fsetxattr(to.fd(), name.c_str(), value.data(), static_cast<size_t>(len), 0) != 0 && errno != ENOTSUP &&
        errno != EPERM) {
      return base::ErrnoError("setxattr " + name, errno);
    }
  }
  return {};
}

// Writes the new copy of the package with the record set.
base::Error WriteCopy(const fs::path& path, const json::Map& record, const fs::path& copy_path) {
  base::Result<std::unique_ptr<zip::ReadCloser>> opened = zip::OpenReader(path);
  if (!opened) return base::Wrap(opened.error(), "failed to read zip file");
  zip::ReadCloser& archive = **opened;
  ASSIGN_OR_RETURN(base::File copy, base::File::OpenWith(copy_path, O_RDWR | O_CREAT | O_TRUNC, 0666));
  const auto write = [&]() -> base::Error {
    zip::Writer zw(&copy);
    bool has_document = false;
    for (const zip::File& entry : archive.File()) {
      zip::FileHeader fh;
      fh.Name = entry.Name;
      if (entry.Name == kDocumentEntry) {
        ASSIGN_OR_RETURN(json::Map document, DecodeDocument(entry));
        SetMetadataInDocument(document, record);
        ASSIGN_OR_RETURN(std::string text, json::Encode(document));
        fh.Method = zip::kDeflate;
        ASSIGN_OR_RETURN(zip::EntryWriter * w, zw.CreateEntry(std::move(fh)));
        ASSIGN_OR_RETURN([[maybe_unused]] size_t written, w->Write(base::AsBytes(text)));
        has_document = true;
        continue;
      }
      fh.Method = entry.Name.starts_with("image") ? zip::kStore : zip::kDeflate;
      ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, entry.Open());
      base::Error err;
      if (base::Result<zip::EntryWriter*> w = zw.CreateEntry(std::move(fh)); !w) {
        err = w.error();
      } else if (base::Result<size_t> copied = (*w)->WriteFrom(*r); !copied) {
        err = copied.error();
      }
      RETURN_IF_ERROR(base::CheckClose(*r, std::move(err)));
    }
    if (!has_document) return ErrNotSketchDocument;
    RETURN_IF_ERROR(zw.Close());
    return CopyModeAndAttributes(path, copy);
  };
  base::Error err = write();
  err = base::First(std::move(err), archive.Close());
  return base::CheckClose(copy, std::move(err));
}

}  // namespace

std::optional<json::Map> MetadataInDocument(const json::Map& document) {
  const json::Value* record = json::Value(document).FindPath({"userInfo", kPluginKey, "metadata"});
  if (record == nullptr || !record->IsMap()) return std::nullopt;
  return record->AsMap();
}

void SetMetadataInDocument(const json::Map& document, const json::Map& record) {
  const json::Value* user_info = document.Find("userInfo");
  json::Map info = user_info != nullptr && user_info->IsMap() ? user_info->AsMap() : json::Map();
  info.Set(kPluginKey, json::Map{{"metadata", record}});
  document.Set("userInfo", info);
}

base::Result<std::optional<json::Map>> ReadMetadataFromPackage(const fs::path& path) {
  base::Result<std::unique_ptr<zip::ReadCloser>> opened = zip::OpenReader(path);
  if (!opened) return std::unexpected(base::Wrap(opened.error(), "failed to read zip file"));
  zip::ReadCloser& archive = **opened;
  base::Result<std::optional<json::Map>> found = std::optional<json::Map>();
  for (const zip::File& entry : archive.File()) {
    if (entry.Name != kDocumentEntry) continue;
    base::Result<json::Map> document = DecodeDocument(entry);
    if (!document) {
      found = std::unexpected(document.error());
      break;
    }
    if (std::optional<json::Map> record = MetadataInDocument(*document)) {
      found = std::move(record);
      break;
    }
  }
  base::Error err = archive.Close();
  if (found && err) return std::unexpected(err);
  return found;
}

base::Error WriteMetadataIntoPackage(const fs::path& path, const json::Map& record, const fs::path& tmp_dir) {
  const json::Value* sha = record.Find("fileTreeSha");
  const std::string_view file_tree_sha = sha != nullptr && sha->IsText() ? std::string_view(sha->AsText()) : "";
  if (!file_tree_sha.empty() && !IsSafeSegment(file_tree_sha)) {
    return base::Wrapf(ErrUnsafeName, "file tree sha {}", base::Quote(file_tree_sha));
  }
  ASSIGN_OR_RETURN(fs::path dir, MakeTempFolder(tmp_dir, file_tree_sha));
  const fs::path copy_path = dir / path.filename();
  base::Error err = WriteCopy(path, record, copy_path);
  if (!err && rename(copy_path.c_str(), path.c_str()) != 0) err = base::ErrnoError("rename " + copy_path.string(), errno);
  // Nothing of a failed attempt stays behind.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return err;
}

base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadata(const fs::path& path) {
  base::Result<std::shared_ptr<fileapi::Metadata>> attributes = varnelv2::ReadMetadataFromXattrs(path);
  if (attributes && *attributes != nullptr && (*attributes)->Valid()) return attributes;
  ASSIGN_OR_RETURN(std::optional<json::Map> record, ReadMetadataFromPackage(path));
  if (!record) return std::shared_ptr<fileapi::Metadata>();
  return varnelv2::Wrap(varnelv2::NewMetadataFromMap(*record));
}

base::Error WriteMetadata(const fs::path& path, const fileapi::Metadata& metadata, const fs::path& tmp_dir) {
  const json::Value record = metadata.Map();
  RETURN_IF_ERROR(WriteMetadataIntoPackage(path, record.IsMap() ? record.AsMap() : json::Map(), tmp_dir));
  // The record in the document is what counts; attributes are a copy that
  // not every file system keeps.
  (void)varnelv2::WriteXattrMetadata(path, metadata);
  return {};
}

}  // namespace files::sketch
