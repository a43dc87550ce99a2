/*
 * Keeps the working-copy record in two places, the package's document.json and the file's extended
 * attributes. Reading asks the attributes first and opens the zip archive only when they give no
 * valid record. Writing goes the other way round: the package is rewritten first and a failure
 * ends the call, then the attributes are set and a failure there is at most logged. The rewrite
 * copies the archive entry by entry into a new file in a temporary folder, changing the content of
 * document.json alone, and then replaces the package.
 */
#include "files/sketch/metadata.h"

#include <sys/stat.h>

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
#include "base/fs.h"
#include "files/sketch/package.h"
#include "files/varnel/varnelv2/metadata.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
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
  ASSIGN_OR_RETURN(json::FirstValue first, DecodeJSONEntry(entry));
  if (!first.value.IsMap()) return std::unexpected(ErrNotJSONObject);
  return first.value.AsMap();
}

// mkdir fails with EEXIST when the name is taken, so the folder returned was made by this call.
// The name is the sha followed by a random number: abc and 4021 give abc4021. Parents are not
// created, so a missing tmp_dir fails at once, as does any other error but EEXIST.
base::Result<fs::path> MakeTempFolder(const fs::path& tmp_dir, std::string_view file_tree_sha) {
  std::random_device device;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = tmp_dir / (std::string(file_tree_sha) + std::to_string(device()));
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(base::ErrnoError("mkdir " + dir.string(), errno));
  }
  return std::unexpected(base::Errorf("mkdir in {}: no free name", tmp_dir.string()));
}

// Writes the new copy of the package with the record set into `copy`.
base::Error WriteCopy(zip::ReadCloser& archive, const json::Map& record, base::File& copy) {
  zip::Writer zw(&copy);
  bool has_document = false;
  for (const zip::File& entry : archive.File()) {
    // Only the name is taken from the old entry, and the method is chosen below; the other header
    // fields start at their defaults.
    zip::FileHeader fh;
    fh.Name = entry.Name();
    if (entry.Name() == kDocumentEntry) {
      ASSIGN_OR_RETURN(json::Map document, DecodeDocument(entry));
      SetMetadataInDocument(document, record);
      ASSIGN_OR_RETURN(std::string text, json::Encode(document));
      fh.Method = zip::kDeflate;
      ASSIGN_OR_RETURN(zip::EntryWriter * w, zw.CreateEntry(std::move(fh)));
      ASSIGN_OR_RETURN([[maybe_unused]] size_t written, w->Write(base::AsBytes(text)));
      has_document = true;
      continue;
    }
    // Goes by the name's prefix: images/i.png is stored, pages/P.json deflated.
    fh.Method = entry.Name().starts_with("image") ? zip::kStore : zip::kDeflate;
    ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, entry.Open());
    // Collected rather than returned, so that the entry's reader is closed on either path.
    base::Error err;
    if (base::Result<zip::EntryWriter*> w = zw.CreateEntry(std::move(fh)); !w) {
      err = w.error();
    } else if (base::Result<size_t> copied = (*w)->WriteFrom(*r); !copied) {
      err = copied.error();
    }
    RETURN_IF_ERROR(base::CheckClose(*r, std::move(err)));
  }
  if (!has_document) return ErrNotSketchDocument;
  // Close writes the archive's directory, without which the copy cannot be read, so its error
  // counts.
  return zw.Close();
}

}  // namespace

std::optional<json::Map> MetadataInDocument(const json::Map& document) {
  // The temporary Value shares its members with the document, so the pointer found stays valid
  // after it is gone.
  const json::Value* record = json::Value(document).FindPath({"userInfo", kPluginKey, "metadata"});
  if (record == nullptr || !record->IsMap()) return std::nullopt;
  return record->AsMap();
}

void SetMetadataInDocument(const json::Map& document, const json::Map& record) {
  const json::Value* user_info = document.Find("userInfo");
  json::Map info = user_info != nullptr && user_info->IsMap() ? user_info->AsMap() : json::Map();
  // Replaces the plug-in's whole value: {"metadata": {}, "x": 2} loses "x".
  info.Set(kPluginKey, json::Map{{"metadata", record}});
  document.Set("userInfo", info);
}

base::Result<std::optional<json::Map>> ReadMetadataFromPackage(const fs::path& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<zip::ReadCloser> opened, OpenPackageArchive(path));
  zip::ReadCloser& archive = *opened;
  // Starts as success without a record, which is also the result when no document.json turns up.
  base::Result<std::optional<json::Map>> found = std::optional<json::Map>();
  for (const zip::File& entry : archive.File()) {
    if (entry.Name() != kDocumentEntry) continue;
    base::Result<json::Map> document = DecodeDocument(entry);
    if (!document) {
      found = std::unexpected(document.error());
      // Leaves the loop instead of returning, so the archive is still closed below; a read error
      // then outranks one from Close.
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
  // The sha becomes part of a folder name, so it is checked before anything is created. An absent
  // or non-text one counts as empty and leaves just the number.
  if (!file_tree_sha.empty() && !IsSafeSegment(file_tree_sha)) {
    return base::Wrapf(ErrUnsafeName, "file tree sha {}", base::Quote(file_tree_sha));
  }
  ASSIGN_OR_RETURN(fs::path dir, MakeTempFolder(tmp_dir, file_tree_sha));
  base::Error err;
  if (base::Result<std::unique_ptr<zip::ReadCloser>> opened = OpenPackageArchive(path); !opened) {
    err = opened.error();
  } else {
    err = base::ReplaceFile(path, dir / path.filename(),
                                [&](base::File& copy) { return WriteCopy(**opened, record, copy); });
    // WriteCopy reads from the opened archive, so it is closed only once ReplaceFile has returned.
    err = base::First(std::move(err), (*opened)->Close());
  }
  // Nothing of a failed attempt stays behind.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return err;
}

base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadata(const base::Context& ctx, const fs::path& path) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "file.sketch.ReadMetadata");
  foundation::tracing::FinishOnExit finish(span);
  // A failure to read the attributes is not reported; the package is asked instead.
  base::Result<std::shared_ptr<fileapi::Metadata>> attributes = varnelv2::ReadMetadataFromXattrs(path);
  if (attributes && *attributes != nullptr && (*attributes)->Valid()) return attributes;
  ASSIGN_OR_RETURN(std::optional<json::Map> record, ReadMetadataFromPackage(path));
  if (!record) return std::shared_ptr<fileapi::Metadata>();
  return varnelv2::Wrap(varnelv2::NewMetadataFromMap(*record));
}

base::Error WriteMetadata(const base::Context& ctx, const fs::path& path, const fileapi::Metadata& metadata,
                          const fs::path& tmp_dir) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "file.sketch.WriteMetadata");
  foundation::tracing::FinishOnExit finish(span);
  const json::Value record = metadata.Map();
  // Package first: if this fails, the attributes are not written.
  RETURN_IF_ERROR(WriteMetadataIntoPackage(path, record.IsMap() ? record.AsMap() : json::Map(), tmp_dir));
  // The record in the document is what counts; attributes are a copy that
  // not every file system keeps.
  // A file system without user attributes is no failure at all.
  if (base::Error err = varnelv2::WriteXattrMetadata(path, metadata); err && base::ErrnoOf(err) != ENOTSUP) {
    foundation::logger::Default()->Error(base::Wrap(err, "failed to write metadata to xattrs").Message());
  }
  return {};
}

}  // namespace files::sketch
