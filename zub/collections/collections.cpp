/*
 * Gathers, for the layers of a collection, the views of those layers and, on request, of their
 * files and pages, each at the commit it is shown at. LoadFileDataWithContext reads the branch's
 * commits and head, then hands the layers one by one to a Builder, which picks a commit for each,
 * reads the objects and records them in maps keyed by reference and SHA. Once the layers are in,
 * Data looks up the histories, one call per SHA, and turns the maps into views. A layer that fails
 * is logged and passed over, while a failure in Data ends the whole call.
 */
#include "zub/collections/collections.h"

#include <map>
#include <string>

#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/fileapi/ref.h"
#include "files/fileapi/types.h"
#include "files/varnelref/ref.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/objhistory/find.h"
#include "zub/project.h"

namespace zub::collections {

namespace {

namespace fileapi = files::fileapi;
namespace jsonv1 = json::jsonv1;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;

// The reference key of an object as shown at `sha`.
std::string KeyAt(fileapi::VarnelObject& object, std::string_view sha) {
  // The SHA in the object's own reference is overwritten, because one object may be shown at
  // several commits and needs a separate key for each.
  files::varnelref::Ref ref = fileapi::Ref(object);
  ref.SHA = sha;
  return files::varnelref::Key(ref);
}

// One call's state: what to report, by reference key at its SHA, and the
// objects whose history is needed at each SHA.
class Builder {
 public:
  Builder(std::shared_ptr<Project> project, FileDataOptions opts)
      : project_(std::move(project)), opts_(std::move(opts)) {}

  // Puts a commit already at hand into the table GetCommit reads, so that layers shown at the head
  // do not ask the project for it again.
  void Seed(const std::shared_ptr<Commit>& commit) { commits_[commit->SHA()] = commit; }

  // Records the item, file and page under the SHA that was chosen, which may be the head or the
  // layer's own. Equal keys overwrite each other, so two layers of one page at one commit add two
  // items but a single file and page. Nothing is recorded when the lookup fails.
  base::Error AddCollectionLayer(const base::Context& ctx, const jsonv1::CollectionLayer& layer,
                                 const std::string& head) {
    std::string sha;
    base::Result<std::shared_ptr<fileapi::PageItem>> item = ItemForCollectionLayer(ctx, layer, head, sha);
    if (!item) {
      // A layer following the latest commit that is found neither at the head nor at its own SHA
      // is dropped without an error, so the caller logs nothing. A pinned layer that is not found
      // does return its error.
      if (layer.UseLatestCommit && base::Is(item.error(), fileapi::ErrObjectNotFound)) return {};
      return item.error();
    }
    std::shared_ptr<fileapi::File> file = (*item)->GetFile();
    std::shared_ptr<fileapi::Page> page = (*item)->Page();
    items_[KeyAt(**item, sha)] = *item;
    if (file) files_[KeyAt(*file, sha)] = file;
    if (page) pages_[KeyAt(*page, sha)] = page;
    // Grouping by SHA lets Data fetch the histories of one commit's objects in a single call.
    needs_history_[sha][fileapi::RefKey(**item)] = *item;
    if (opts_.LoadFiles && file) needs_history_[head][fileapi::RefKey(*file)] = file;
    return {};
  }

  // Must run after the layers are added, since it works from the recorded maps alone. Histories
  // come first because the layer and file views both take their lookup from them.
  base::Result<FileData> Data(const base::Context& ctx) {
    std::map<std::string, objhistory::HistoryPtr, std::less<>> histories;
    for (const auto& [sha, objects] : needs_history_) {
      objhistory::ObjectMap last_seen;
      ASSIGN_OR_RETURN(histories[sha], objhistory::FindWithLastSeen(ctx, project_->Repo(), opts_.HistoryCache,
                                                                    project_->ID(), objects, sha, &last_seen));
    }
    FileData data;
    for (const auto& [key, item] : items_) {
      const std::string sha = files::varnelref::Parse(key).SHA;
      auto history = histories.find(sha);
      if (history == histories.end()) continue;
      const jsonv1::HistoryLookup lookup = jsonv1::LookupIn(history->second);
      ASSIGN_OR_RETURN(jsonv1::Layer view, jsonv1::NewLayerWithHistory(*item, project_->ID(), sha, &lookup));
      data.Layers.push_back(std::move(view));
    }
    if (opts_.LoadFiles) {
      for (const auto& [key, file] : files_) {
        const std::string sha = files::varnelref::Parse(key).SHA;
        auto history = histories.find(sha);
        if (history == histories.end()) continue;
        ASSIGN_OR_RETURN(std::shared_ptr<Commit> commit, GetCommit(sha));
        // Unreadable project meta does not end the call: the view is then made with a null meta.
        // Failing to get the commit itself does end it.
        base::Result<ProjectMeta> meta = commit->ProjectMeta();
        const jsonv1::HistoryLookup lookup = jsonv1::LookupIn(history->second);
        data.Files.push_back(jsonv1::NewFileWithHistory(*file, project_->ID(), sha, &lookup, meta ? &*meta : nullptr));
      }
    }
    if (opts_.LoadPages) {
      for (const auto& [key, page] : pages_) {
        // Pages are made without a history lookup, and a page may yield no view, in which case it
        // is left out without an error.
        ASSIGN_OR_RETURN(std::optional<jsonv1::Page> view,
                         jsonv1::NewPage(page.get(), project_->ID(), files::varnelref::Parse(key).SHA, nullptr));
        if (view) data.Pages.push_back(std::move(*view));
      }
    }
    return data;
  }

 private:
  // The page item of the layer and the SHA it is shown at.
  base::Result<std::shared_ptr<fileapi::PageItem>> ItemForCollectionLayer(const base::Context& ctx,
                                                                          const jsonv1::CollectionLayer& layer,
                                                                          const std::string& head, std::string& sha) {
    // With the layer at c1 and the head at c3, c3 is tried first and c1 only if the object is not
    // found there. When both are the same commit the first try is skipped, as it would repeat the
    // read below.
    if (layer.UseLatestCommit && layer.SHA != head) {
      base::Result<std::shared_ptr<fileapi::PageItem>> at_head = ItemAt(ctx, layer, head);
      if (at_head) {
        sha = head;
        return at_head;
      }
      // Only "not found" allows the fallback. Another error is returned as it is, so that a failed
      // read at the head is not mistaken for a deletion.
      if (!base::Is(at_head.error(), fileapi::ErrObjectNotFound)) return at_head;
    }
    sha = layer.SHA;
    return ItemAt(ctx, layer, layer.SHA);
  }

  base::Result<std::shared_ptr<fileapi::PageItem>> ItemAt(const base::Context& ctx,
                                                          const jsonv1::CollectionLayer& layer,
                                                          const std::string& sha) {
    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> file, GetFile(ctx, layer.FileID, sha));
    return file->PageItem(layer.LayerID);
  }

  base::Result<std::shared_ptr<fileapi::File>> GetFile(const base::Context& ctx, const std::string& file_id,
                                                       const std::string& sha) {
    // This key, built from SHA and file ID alone, has to match the one KeyAt forms for a file, or
    // files recorded by earlier layers would be read again.
    if (auto it = files_.find(files::varnelref::Key({.SHA = sha, .FileID = file_id})); it != files_.end())
      return it->second;
    ASSIGN_OR_RETURN(std::shared_ptr<Commit> commit, GetCommit(sha));
    return commit->File(ctx, file_id);
  }

  // Keeps each commit it finds, which also keeps that commit's own cache of files alive between
  // layers. Failures are not kept, so a later layer tries again.
  base::Result<std::shared_ptr<Commit>> GetCommit(const std::string& sha) {
    if (auto it = commits_.find(sha); it != commits_.end()) return it->second;
    ASSIGN_OR_RETURN(std::shared_ptr<Commit> commit, project_->GetCommit(sha));
    commits_[sha] = commit;
    return commit;
  }

  std::shared_ptr<Project> project_;
  FileDataOptions opts_;
  std::map<std::string, std::shared_ptr<Commit>, std::less<>> commits_;
  std::map<std::string, std::shared_ptr<fileapi::PageItem>, std::less<>> items_;
  std::map<std::string, std::shared_ptr<fileapi::File>, std::less<>> files_;
  std::map<std::string, std::shared_ptr<fileapi::Page>, std::less<>> pages_;
  std::map<std::string, objhistory::VarnelObjects, std::less<>> needs_history_;
};

}  // namespace

base::Result<FileData> LoadFileDataWithContext(const base::Context& ctx, const std::shared_ptr<Project>& project,
                                               const jsonv1::Collection& collection, const FileDataOptions* opts) {
  auto [span, span_ctx] = StartSpan(ctx, "collections.LoadFileData");
  FinishOnExit finish(span);
  const FileDataOptions options = opts != nullptr ? *opts : FileDataOptions{};
  base::Result<std::shared_ptr<Branch>> branch =
      project->GetBranchWithContext(base::Context::Background(), collection.BranchID);
  if (!branch) return std::unexpected(branch.error());
  base::Result<SHASet> shas = (*branch)->CommitShasWithLimitContext(span_ctx, -1);
  if (!shas) return std::unexpected(shas.error());
  const std::string head = (*branch)->HeadSHA();
  base::Result<std::shared_ptr<Commit>> head_commit = project->GetCommit(head);
  if (!head_commit) return std::unexpected(head_commit.error());

  Builder builder(project, options);
  builder.Seed(*head_commit);
  // With 6 layers, a limit of 0 or 10 gives 6 and a limit of 3 gives 3. Layers skipped in the loop
  // still use up the limit.
  const size_t count = options.Limit == 0 || collection.Layers.size() < static_cast<size_t>(options.Limit)
                           ? collection.Layers.size()
                           : static_cast<size_t>(options.Limit);
  for (size_t i = 0; i < count; ++i) {
    // Checked before each layer so that a cancelled call ends with one error instead of logging a
    // failure for every remaining layer.
    if (span_ctx.Err()) return std::unexpected(ErrExecutionTimeout);
    const jsonv1::CollectionLayer& layer = collection.Layers[i];
    if (!shas->contains(layer.SHA) && !layer.UseLatestCommit) continue;
    if (base::Error err = builder.AddCollectionLayer(span_ctx, layer, head)) {
      foundation::logger::Default()->Errorf("could not add collection layer {}: {}", layer.ID, err.Message());
    }
  }
  return builder.Data(span_ctx);
}

}  // namespace zub::collections
