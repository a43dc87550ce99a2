/*
 * Builds the plug-in requests that need more than plain field assignment and deletes the temporary
 * files some of them refer to. Export and preview requests can pass their ids through a JSON file:
 * the constructor writes it and stores its path in the request, and Cleanup later unlinks that
 * path. The file must therefore stay in place until the plug-in has read it. The open request
 * involves no file; its constructor only adjusts the base SHA and the save path.
 */
#include "plugin/message/climsg/climsg.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>

#include "base/file.h"
#include "base/json/encode.h"

namespace plugin::message::climsg {
namespace {

constexpr std::string_view kWorkingCopySHA = "WorkingCopySHA";

// One generator per thread, seeded on first use, so no lock is needed. The remainder keeps the low
// 32 bits, giving 0 to 4294967295.
std::string RandomNumber() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::to_string(generator() % 4294967296u);
}

base::Error RemoveIfPresent(const std::string& path) {
  // An empty path means that no id file was written, as in a request carrying its ids inline.
  if (path.empty()) return {};
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove " + path, errno);
  return {};
}

// Makes a name from `prefix`, a random number and `suffix` with `make`,
// drawing again while the name is taken.
template <class Make>
base::Result<std::filesystem::path> CreateExclusive(const std::filesystem::path& parent, std::string_view prefix,
                                                    std::string_view suffix, Make make) {
  // `make` must create the name atomically and report EEXIST when it is taken; checking first and
  // creating afterwards would let another process slip in between.
  for (;;) {
    std::filesystem::path path = parent / (std::string(prefix) + RandomNumber() + std::string(suffix));
    base::Error err = make(path);
    if (!err) return path;
    // Only a taken name is worth another draw; a missing parent or a full disk would fail the same
    // way each time.
    if (base::ErrnoOf(err) != EEXIST) return std::unexpected(err);
  }
}

}  // namespace

base::Error ExportBitmaps::Cleanup() { return RemoveIfPresent(LayerIDsPath); }

base::Error GeneratePreviews::Cleanup() { return RemoveIfPresent(ObjectIDsPath); }

base::Result<std::filesystem::path> writeIDsToTmpJSONPath(const std::vector<std::string>& ids,
                                                          const std::filesystem::path& parent) {
  // Encoding comes first, so a failure here leaves nothing on disk.
  ASSIGN_OR_RETURN(std::string json, base::json::EncodeRecord(ids));
  ASSIGN_OR_RETURN(std::filesystem::path dir,
                   CreateExclusive(parent, "cli-export-bitmaps", "", [](const std::filesystem::path& p) {
                     if (mkdir(p.c_str(), 0700) != 0) return base::ErrnoError("mkdir " + p.string(), errno);
                     return base::Error();
                   }));
  // Declared outside the lambda so that the descriptor opened by the successful attempt survives
  // for the write below.
  std::optional<base::File> file;
  ASSIGN_OR_RETURN(std::filesystem::path path,
                   CreateExclusive(dir, "object_ids", ".json", [&](const std::filesystem::path& p) {
                     // O_EXCL with O_CREAT fails with EEXIST for an existing name, even a symbolic
                     // link, which triggers the next draw.
                     auto opened = base::File::OpenWith(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                     if (!opened) return opened.error();
                     file.emplace(std::move(*opened));
                     return base::Error();
                   }));
  // The write is evaluated first and its result handed to CheckClose; the path is returned only if
  // no error comes back.
  RETURN_IF_ERROR(base::CheckClose(*file, base::WriteString(*file, json)));
  return path;
}

base::Result<std::shared_ptr<ExportBitmaps>> NewExportBitmaps(std::string document_path,
                                                              std::string output_path_format, std::string sha,
                                                              const std::vector<std::string>& layer_ids,
                                                              double scale, const std::filesystem::path& tmp_dir) {
  // Rejected before anything is written, so an empty list leaves no temporary file.
  if (layer_ids.empty()) return std::unexpected(base::Error::New("no layerIDs provided"));
  auto written = writeIDsToTmpJSONPath(layer_ids, tmp_dir);
  if (!written) return std::unexpected(base::Wrap(written.error(), "failed to write ids to temp file"));
  auto msg = std::make_shared<ExportBitmaps>();
  msg->VarnelFilePath = std::move(document_path);
  msg->SHA = std::move(sha);
  msg->LayerIDsPath = written->string();
  msg->LayerCount = static_cast<int64_t>(layer_ids.size());
  msg->OutputPathFmt = std::move(output_path_format);
  msg->Scale = scale;
  return msg;
}

base::Result<std::shared_ptr<GeneratePreviews>> NewGeneratePreviews(std::string document_path,
                                                                    std::string output_path_format,
                                                                    const std::vector<std::string>& object_ids,
                                                                    bool ids_in_file, double scale,
                                                                    const std::filesystem::path& tmp_dir) {
  if (object_ids.empty()) return std::unexpected(base::Error::New("no object ids provided"));
  auto msg = std::make_shared<GeneratePreviews>();
  // The ids travel one way only. Three ids in a file give objectIdsPath and an objectIdsCount of 3
  // with no objectIds key; inline, only objectIds appears.
  if (ids_in_file) {
    ASSIGN_OR_RETURN(std::filesystem::path written, writeIDsToTmpJSONPath(object_ids, tmp_dir));
    msg->ObjectIDsPath = written.string();
    msg->ObjectIDsCount = static_cast<int64_t>(object_ids.size());
  } else {
    msg->ObjectIDs = object_ids;
  }
  msg->FilePath = std::move(document_path);
  msg->OutputPathFmt = std::move(output_path_format);
  msg->Scale = scale;
  return msg;
}

std::shared_ptr<SketchOpenFile> NewSketchOpenFile(std::string document_path, std::string project_id,
                                                  std::string project_name, std::string branch_id, bool read_only,
                                                  std::string branch_name, std::string sha, std::string base_sha,
                                                  std::string focused_object_id) {
  // With sha "WorkingCopySHA", a base of "abc" becomes "HEAD/abc", while "HEAD" or "HEAD/abc"
  // stays as it is. This must run before sha is moved from below.
  if (sha == kWorkingCopySHA && !base_sha.starts_with("HEAD")) base_sha = "HEAD/" + base_sha;
  auto msg = std::make_shared<SketchOpenFile>();
  // Copied, not moved, because an editable file uses the same path again as its save path.
  msg->VarnelFilePath = document_path;
  msg->ProjectID = std::move(project_id);
  msg->ProjectName = std::move(project_name);
  msg->BranchID = std::move(branch_id);
  msg->BranchName = std::move(branch_name);
  msg->SHA = std::move(sha);
  msg->BaseSHA = std::move(base_sha);
  msg->FocusedObjectID = std::move(focused_object_id);
  if (!read_only) msg->SavePath = std::move(document_path);
  return msg;
}

}  // namespace plugin::message::climsg
