/*
 * Serves the read-side operations on the files of a resolved descriptor: listing files and
 * libraries, describing one file, and validating file contents. Each service method opens a logged
 * span, checks the descriptor before reading from it, and only then tags the span, since tagging
 * dereferences the project. The listing and metadata calls read from the descriptor's commit,
 * while validation fetches a tree per file through the descriptor and can also cover a working
 * copy. Failures come back as error results, mostly wrapped with the step that failed.
 */
#include <string>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/fileapi/ref.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/objhistory/cache.h"
#include "zub/objhistory/find.h"
#include "zub/project.h"

namespace desktopapi::files {

namespace {

namespace fileapi = ::files::fileapi;
namespace objhistory = zub::objhistory;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;


// The resolved branch's id; empty when none was resolved.
std::string ResolvedBranchID(const Descriptor& d) { return d.Branch() ? d.Branch()->ID : std::string(); }

// Dereferences the project, so call it only after the descriptor has passed its checks. A missing
// branch is fine and gives an empty tag.
void TagTarget(foundation::tracing::Span& span, const Descriptor& d) {
  span.SetTag("project-id", d.Project()->ID());
  span.SetTag("branch-id", ResolvedBranchID(d));
}

// The commit is tested before the parameters, so a descriptor that lacks a commit is reported
// under the field "commit" whatever else is wrong with it.
base::Error CommitReadable(const Descriptor& d) {
  if (!d.Commit()) return apiutil::NewValidationError(apiutil::ErrNoCommit, "commit");
  return d.validateParams(ParamsMode::ShaOrBranch);
}

// The comma depends on what has been written so far, not on the position: {"a", "b"} gives "a,b",
// but {"", "a"} gives just "a".
std::string Joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

}  // namespace

base::Error validateList(const Descriptor& d) { return CommitReadable(d); }

base::Error validateListLibraries(const Descriptor& d) { return CommitReadable(d); }

// An empty id is a plain error, not a ValidationError, and it is only reported once the commit has
// passed.
base::Error validateMeta(const Descriptor& d, std::string_view file_id) {
  RETURN_IF_ERROR(CommitReadable(d));
  if (file_id.empty()) return base::Error::New("file id is required");
  return {};
}

base::Result<std::vector<std::shared_ptr<fileapi::File>>> service::List(const base::Context& ctx, Descriptor& d) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.List");
  FinishOnExit finish(span);
  RETURN_IF_ERROR(validateList(d));
  TagTarget(*span, d);
  return d.Commit()->Files(span_ctx);
}

// An empty kind selects every library; otherwise the type must match exactly.
base::Result<std::vector<zub::LibraryFile>> service::ListLibraries(const base::Context& ctx, Descriptor& d,
                                                                   std::string_view kind) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.ListLibraries");
  FinishOnExit finish(span);
  RETURN_IF_ERROR(validateListLibraries(d));
  TagTarget(*span, d);
  base::Result<zub::ProjectMeta> meta = d.Commit()->ProjectMeta();
  if (!meta) return std::unexpected(base::Wrap(meta.error(), "failed to get libraries"));
  std::vector<zub::LibraryFile> out;
  // A project record without a library map is a normal case and yields an empty list, not an
  // error.
  if (!meta->Libraries) return out;
  for (const auto& [id, library] : *meta->Libraries) {
    if (kind.empty() || library.Type == kind) out.push_back(library);
  }
  return out;
}

base::Result<zub::json::jsonv1::File> service::Meta(const base::Context& ctx, Descriptor& d,
                                                    std::string_view file_id) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Meta");
  FinishOnExit finish(span);
  RETURN_IF_ERROR(validateMeta(d, file_id));
  zub::Commit& commit = *d.Commit();
  // Read once, so the history search and the finished view refer to the same commit.
  const std::string sha = commit.SHA();
  TagTarget(*span, d);
  span->SetTag("file-id", std::string(file_id));
  // Asking for existence first separates an unknown id from a file that exists but cannot be read.
  base::Result<bool> exists = commit.FileExists(file_id);
  if (!exists) return std::unexpected(base::Wrap(exists.error(), "could not check if the fileID is valid"));
  if (!*exists) return std::unexpected(apiutil::ErrNoMatchingFile);
  base::Result<std::shared_ptr<fileapi::File>> file = commit.File(span_ctx, file_id);
  if (!file) {
    // An object missing during the read is reported like an unknown id, so callers have one error
    // to test for.
    if (base::Is(file.error(), fileapi::ErrObjectNotFound)) return std::unexpected(apiutil::ErrNoMatchingFile);
    return std::unexpected(base::Wrap(file.error(), "could not get the varnel file"));
  }
  const std::string key = fileapi::RefKey(**file);
  base::Result<objhistory::HistoryPtr> history =
      objhistory::FindKept(span_ctx, *d.Project(), objhistory::VarnelObjects{{key, *file}}, sha);
  if (!history) return std::unexpected(base::Wrap(history.error(), "could not get file history"));
  // Captures the history by reference and is itself passed on by address, so both must stay alive
  // until the view is built. A key absent from the history gives no entry instead of an error.
  const zub::json::jsonv1::HistoryLookup lookup =
      [&](std::string_view ref_key) -> std::optional<zub::json::jsonv1::HistoryEntry> {
    auto it = (*history)->Objects.find(ref_key);
    if (it == (*history)->Objects.end()) return std::nullopt;
    return zub::json::jsonv1::HistoryEntry{it->second->SHA, it->second->Time};
  };
  // Without a readable project record the view has no library information.
  base::Result<zub::ProjectMeta> meta = commit.ProjectMeta();
  return zub::json::jsonv1::NewFileWithHistory(**file, d.Project()->ID(), sha, &lookup, meta ? &*meta : nullptr);
}

// A file that fails its check is part of a successful result; an error result means that the
// checking itself could not be carried out.
base::Result<Validation> service::Validate(const base::Context& ctx, Descriptor& d,
                                           const std::vector<std::string>& file_ids) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Validate");
  FinishOnExit finish(span);
  // The branch comes first here, so a descriptor with neither branch nor commit is reported for
  // its branch, unlike in the other operations.
  if (!d.Branch()) return std::unexpected(apiutil::NewValidationError(apiutil::ErrNoBranch, "branch"));
  if (!d.Commit()) return std::unexpected(apiutil::NewValidationError(apiutil::ErrNoCommit, "commit"));
  TagTarget(*span, d);
  span->SetTag("file-ids", Joined(file_ids));
  // Starts as ok with no results, which is also the final answer when there are no files to check.
  Validation result{d.Project()->ID(), d.BranchID, d.SHA(), true, {}};
  std::vector<std::string> ids = file_ids;
  // No ids means all files. The working copy gets its ids from its own listing, because the
  // commit's list would not show a draft's additions.
  if (ids.empty()) {
    if (d.SHA() != apiutil::kWorkingCopySHA) {
      ASSIGN_OR_RETURN(ids, d.Commit()->FileIDs());
    } else {
      ASSIGN_OR_RETURN(ids, workingCopyFileIDs(span_ctx, d));
    }
  }
  for (const std::string& id : ids) {
    // A tree that cannot be fetched ends the whole call, and the results gathered so far are
    // dropped.
    ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, d.fileTree(span_ctx, id));
    ::files::file::varnel::validate::FileResult checked = ::files::file::varnel::validate::File(span_ctx, id, tree);
    if (!checked.Ok) result.Ok = false;
    // Keyed by id, so an id given twice is checked twice but leaves one entry.
    result.Results[id] = std::move(checked);
  }
  return result;
}

}  // namespace desktopapi::files
