/*
 * Answers questions about the layers of stored design files: a page of layers, one layer with its
 * page and file, the data for inspecting it, and the commit that last changed it. Requests are
 * checked first, then the file is read from the descriptor's commit and the objects found are
 * looked up in the history, which supplies their last change. List and Info try a second time if
 * the descriptor could deepen after a failure. The service holds just its two fixed collaborators,
 * so calls share no changing state of its own; the walk through older commits keeps its notes in
 * an object made for one search.
 */
#include "desktop-api/layers/service.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "desktop-api/apiutil/errors.h"
#include "files/file/read.h"
#include "files/fileapi/object.h"
#include "files/fileapi/ref.h"
#include "files/registry/registry.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/file/sketch/reader.h"
#include "zub/inspect/xd/layer_data.h"
#include "zub/objhistory/find.h"
#include "zub/project.h"
#include "zub/store.h"

namespace desktopapi::layers {

namespace {

namespace fileapi = files::fileapi;
namespace jsonv1 = zub::json::jsonv1;
using foundation::tracing::FinishOnExit;
using foundation::tracing::Span;
using foundation::tracing::StartLoggedSpan;

// The field is the request parameter at fault, so a negative limit is reported against "limit".
base::Error Invalid(std::string text, std::string field) {
  return apiutil::NewValidationError(base::Error::New(std::move(text)), std::move(field));
}

// From file version 3 on, a page of type "library" counts as an ordinary one: "exclude" keeps it
// and "only" drops it.
bool IsLibraryPage(fileapi::File& file, fileapi::Page& page) { return file.Version() < 3 && page.Type() == "library"; }

// Carries ErrNoMatchingLayer as its cause, so callers can recognise the case without comparing
// text.
base::Error LayerNotFoundInHistory(std::string_view layer_id, std::string_view file_id) {
  return base::Error::WithCause(fmt::format("could not find layer {} in any commits of file {}", layer_id, file_id),
                                 ErrNoMatchingLayer);
}

// The last change of each object at `sha`, as a find without a cache
// answers, from the derived data where it holds the answers.
base::Result<zub::objhistory::HistoryPtr> History(const base::Context& ctx, zub::Project& project,
                                                  const zub::objhistory::VarnelObjects& objects, std::string_view sha) {
  return zub::objhistory::FindKept(ctx, project, objects, sha);
}

// The branch is optional for some calls, so the tag is left out when there is none.
void TagBranch(Span& span, const Descriptor& d) {
  if (d.Branch()) span.SetTag("branch-id", d.Branch()->ID);
}

// The file and its top-level layer at `commit`; std::nullopt when either is
// absent.
struct FoundLayer {
  // Both pointers are set in a FoundLayer that FindLayer returns; absence is expressed by the
  // optional around it.
  std::shared_ptr<fileapi::File> File;
  std::shared_ptr<fileapi::PageItem> Item;
};
// Separates "not there" from "could not look": ErrObjectNotFound for the file or the layer becomes
// std::nullopt, while other errors are passed on. LatestCommit relies on this, because
// std::nullopt starts a walk through history and a read error must not.
base::Result<std::optional<FoundLayer>> FindLayer(const base::Context& ctx, zub::Commit& commit,
                                                  std::string_view file_id, std::string_view layer_id) {
  base::Result<std::shared_ptr<fileapi::File>> file = commit.File(ctx, file_id);
  if (!file) {
    if (base::Is(file.error(), fileapi::ErrObjectNotFound)) return std::nullopt;
    return std::unexpected(file.error());
  }
  base::Result<std::shared_ptr<fileapi::PageItem>> item = (*file)->PageItem(layer_id);
  if (!item) {
    if (base::Is(item.error(), fileapi::ErrObjectNotFound)) return std::nullopt;
    return std::unexpected(item.error());
  }
  // A successful lookup may still hold a null item, which counts as absent too.
  if (!*item) return std::nullopt;
  return FoundLayer{*file, *item};
}

// Walks back from `start` along first parents to the last commit that had
// the layer (with `include_deleted`, its child that removed the layer or its
// file). Each visited commit but the first is the previous one's parent, so
// each is looked at once, and only through two tree entries: the file's
// folder and the layer's object; the document is read only where both are
// present.
class LastExistedSearch {
 public:
  LastExistedSearch(const base::Context& ctx, std::shared_ptr<zub::Project> project, std::string_view file_id,
                    std::string_view layer_id, bool include_deleted)
      : ctx_(ctx),
        project_(std::move(project)),
        file_id_(file_id),
        layer_id_(layer_id),
        folder_(std::string(file_id) + ".varnel"),
        include_deleted_(include_deleted) {}

  // Expects that the layer is missing at start_sha, which LatestCommit has just checked. The start
  // is therefore not examined, only remembered as the child of the next commit. Suppose the layer
  // is in B, C removed it and the walk starts at D: D is noted, C lacks the layer and becomes the
  // child, B has it. The answer is B, or C with include_deleted.
  base::Result<std::shared_ptr<zub::Commit>> Run(std::string_view start_sha) {
    std::shared_ptr<zub::Commit> result;
    store::storeapi::CommitPtr child;  // the commit visited before, whose parent this one is
    base::Error failure;
    store::storeapi::WalkOpts opts;
    // Keeps the walk on a single chain. The include_deleted answer depends on it, since child must
    // be the direct successor of the commit being visited.
    opts.SimplifyParent = true;
    base::Error walked = project_->Repo()->Walk(start_sha, &opts, [&](const store::storeapi::CommitPtr& visited) {
      if (child) {
        base::Result<bool> had = HadLayer(visited);
        if (!had) {
          // The callback can only say whether to go on, so errors are kept in failure and returned
          // after the walk.
          failure = had.error();
          return false;
        }
        if (*had) {
          result = zub::NewCommitFromStore(project_, include_deleted_ ? child : visited);
          return false;
        }
      }
      // Reached when this commit lacks the layer or is the start. Without parents there is nothing
      // older to look at, so the search ends as not found.
      if (visited->ParentSHAs().empty()) {
        failure = LayerNotFoundInHistory(layer_id_, file_id_);
        return false;
      }
      // Set only after the checks above, which still need the previously visited commit.
      child = visited;
      return true;
    });
    // An error of the walk itself comes first, then one noted by the callback. The last check
    // covers a walk that ended without either and without a match.
    if (walked) return std::unexpected(walked);
    if (failure) return std::unexpected(failure);
    if (!result) return std::unexpected(LayerNotFoundInHistory(layer_id_, file_id_));
    return result;
  }

 private:
  // Goes from cheap to costly: the file's folder, then the layer's object, then the folder's SHA,
  // and the document is read only if none of these settles the answer. An existing object is not
  // taken as proof, because FindLayer must still find it as a layer of a page.
  base::Result<bool> HadLayer(const store::storeapi::CommitPtr& commit) {
    const store::storeapi::TreePtr tree = commit->Tree();
    if (!tree) return std::unexpected(base::Error::New("commit has no tree: " + commit->SHA()));
    ASSIGN_OR_RETURN(bool exists, tree->EntryExists(folder_));
    if (!exists) return false;
    if (!layer_path_.empty()) {
      ASSIGN_OR_RETURN(bool stored, tree->EntryExists(folder_ + "/" + layer_path_));
      if (!stored) return false;
    }
    // The same folder as at the last reading gives the same answer.
    ASSIGN_OR_RETURN(std::string folder_sha, tree->EntrySHA(folder_));
    // A tree's SHA follows from its content, so commits that touched other files leave it
    // unchanged. The remembered folder was read without finding the layer, which makes the answer
    // false again.
    if (folder_sha == read_folder_sha_) return false;
    const std::shared_ptr<zub::Commit> at = zub::NewCommitFromStore(project_, commit);
    ASSIGN_OR_RETURN(std::optional<FoundLayer> found, FindLayer(ctx_, *at, file_id_, layer_id_));
    // Recording the folder before looking at found does no harm: a hit ends the walk, so the SHA
    // is compared again only after a miss.
    read_folder_sha_ = folder_sha;
    if (found) return true;
    // Learnt from a file that lacks the layer, as the path is worked out from the ID. Later
    // commits without an object at that path are then dismissed without reading the document.
    if (layer_path_.empty()) {
      ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> file, at->File(ctx_, file_id_));
      layer_path_ = file->PathToDataObjectID(layer_id_);
    }
    return false;
  }

  // Held by reference, so the search must not outlive the context. The IDs are copied into strings
  // and carry no such condition.
  const base::Context& ctx_;
  const std::shared_ptr<zub::Project> project_;
  const std::string file_id_;
  const std::string layer_id_;
  const std::string folder_;
  const bool include_deleted_;
  // The layer's object below the file's folder, learnt at the first reading.
  std::string layer_path_;
  std::string read_folder_sha_;  // of the last folder read without the layer
};

// The collaborators, fixed at construction.
class service final : public Service {
 public:
  explicit service(apiutil::ResolveDescriptorServices collaborators)
      : Logger(std::move(collaborators.Logger)), ZubAPI(std::move(collaborators.ZubAPI)) {}

  // Passes on the service's own logger and API, so that descriptors work with the same
  // collaborators as the service.
  base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                             std::string_view project_id,
                                             apiutil::ResolveDescriptorOpts opts) override {
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.layers.ResolveDescriptor");
    FinishOnExit finish(span);
    ASSIGN_OR_RETURN(auto resolved,
                     apiutil::ResolveWithServices(span_ctx, store, project_id, {Logger, ZubAPI}, std::move(opts)));
    return Descriptor(std::move(resolved));
  }

  // Makes at most two attempts. If the first fails, CheckErrorAndDeepen decides: an error from it
  // ends the call, no error means the listing is worth repeating. The second result is returned as
  // it is, good or bad. Parameters are checked inside list, so a validation error also passes
  // through that decision.
  base::Result<std::vector<jsonv1::Layer>> List(const base::Context& ctx, const Descriptor& d,
                                                std::string_view file_id, const ListParams& params) override {
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.layers.List");
    FinishOnExit finish(span);
    base::Result<std::vector<jsonv1::Layer>> first = list(span_ctx, *span, d, file_id, params);
    if (first) return first;
    if (base::Error err = d.CheckErrorAndDeepen(span_ctx, first.error())) {
      return std::unexpected(base::Wrap(err, "could not check and deepen error"));
    }
    return list(span_ctx, *span, d, file_id, params);
  }

  // Follows the same two-attempt scheme as List, but checks its parameters up front. Invalid input
  // is thus returned before a span is opened and does not reach CheckErrorAndDeepen.
  base::Result<InfoResponse> Info(const base::Context& ctx, const Descriptor& d, std::string_view file_id,
                                  std::string_view layer_id) override {
    if (!d.Commit()) return std::unexpected(Invalid("no commit provided", "sha"));
    if (file_id.empty()) return std::unexpected(Invalid("no file provided", "file-id"));
    if (layer_id.empty()) return std::unexpected(Invalid("no layer provided", "layer-id"));
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.layers.Info");
    FinishOnExit finish(span);
    span->SetTag("project-id", d.Project()->ID());
    span->SetTag("sha", d.Commit()->SHA());
    span->SetTag("file-id", std::string(file_id));
    span->SetTag("object-id", std::string(layer_id));
    TagBranch(*span, d);
    base::Result<InfoResponse> first = info(span_ctx, d, file_id, layer_id);
    if (first) return first;
    if (base::Error err = d.CheckErrorAndDeepen(span_ctx, first.error())) return std::unexpected(err);
    return info(span_ctx, d, file_id, layer_id);
  }

  // Needs a branch as well as a commit, unlike Info, because the branch ID goes into the result.
  // The stored file's type picks the way the layer is read, and types other than "xd" and "sketch"
  // end in an error.
  base::Result<jsonv1::InspectData> Inspect(const base::Context& ctx, const Descriptor& d, std::string_view file_id,
                                            std::string_view layer_id, std::string_view url) override {
    if (!d.Branch()) return std::unexpected(Invalid("no branch provided", "branch-id"));
    if (!d.Commit()) return std::unexpected(Invalid("no commit provided", "sha"));
    if (file_id.empty()) return std::unexpected(Invalid("no file provided", "file-id"));
    if (layer_id.empty()) return std::unexpected(Invalid("no layer provided", "layer-id"));
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.layers.Inspect");
    FinishOnExit finish(span);
    const std::string project_id = d.Project()->ID();
    span->SetTag("project-id", project_id);
    span->SetTag("file-id", std::string(file_id));
    span->SetTag("layer-id", std::string(layer_id));
    TagBranch(*span, d);
    const std::shared_ptr<zub::Commit> commit = d.Commit();

    // Read first for its info alone: the type selects the branch below, and the app version goes
    // into the Sketch result.
    base::Result<std::shared_ptr<fileapi::File>> info_file =
        files::registry::ReadFromTree(span_ctx, commit->TreeAt(std::string(file_id) + ".varnel"));
    if (!info_file) return std::unexpected(base::Wrap(info_file.error(), "could not get file info"));
    const std::shared_ptr<fileapi::Info> info = (*info_file)->Info();
    const std::string type = info->Type();

    if (type == "xd") {
      base::Result<files::file::varnel::FilePtr> doc =
          files::file::ReadFileFromCommit(span_ctx, file_id, commit->Tree());
      if (!doc) return std::unexpected(base::Wrap(doc.error(), "could not read file"));
      base::Result<zub::inspect::LayerMap> layers = zub::inspect::xd::LayerData(**doc, layer_id);
      if (!layers) return std::unexpected(base::Wrap(layers.error(), "could not get layer data"));
      return jsonv1::NewLayerMapInspectData({.ProjectID = project_id,
                                             .BranchID = d.Branch()->ID,
                                             .FileID = std::string(file_id),
                                             .SHA = commit->SHA(),
                                             .LayerID = std::string(layer_id)},
                                            std::move(*layers));
    }
    if (type == "sketch") {
      // Loaded in this branch alone, since the XD result does not use it; a commit with unreadable
      // project meta can still serve XD layers.
      base::Result<zub::ProjectMeta> meta = commit->ProjectMeta();
      if (!meta) return std::unexpected(base::Wrap(meta.error(), "could not get project meta"));
      zub::file::sketch::VarnelFileReader reader;
      reader.FileID = std::string(file_id);
      reader.Commit = commit;
      // A descriptor may come without a store, in which case the reader gets an empty path.
      reader.StorePath = d.Store() ? d.Store()->StorePath : std::string();
      if (base::Error err = reader.ReadPageLayerWithSymbols(span_ctx, layer_id)) {
        return std::unexpected(base::Wrap(err, "could not read page layer"));
      }
      // The reader collects objects in File->Objects, the layer among them. It is looked up by ID
      // again here, and a miss is reported as ErrNoMatchingLayer instead of dereferencing the end
      // iterator.
      auto object = reader.File->Objects.find(layer_id);
      if (object == reader.File->Objects.end()) {
        return std::unexpected(base::Wrap(ErrNoMatchingLayer, "could not read page layer"));
      }
      return jsonv1::NewInspectData({.ProjectID = project_id,
                                     .BranchID = d.Branch()->ID,
                                     .SHA = commit->SHA(),
                                     .ProjectMeta = std::move(*meta),
                                     .File = reader.File,
                                     .Object = object->second,
                                     .AssetURL = std::string(url),
                                     .AppVersion = info->AppVersion()});
    }
    return std::unexpected(base::Error::New("unsupported file type " + type));
  }

  // Takes one of two routes. If the layer exists at the start, the history lookup names the commit
  // that last changed it and include_deleted has no effect. If it is missing there, the search
  // walks back to where it last existed. For both, the start is the descriptor's commit or,
  // without one, the head of the branch.
  base::Result<std::shared_ptr<zub::Commit>> LatestCommit(const base::Context& ctx, const Descriptor& d,
                                                          std::string_view file_id, std::string_view layer_id,
                                                          bool include_deleted) override {
    if (!d.Branch()) return std::unexpected(Invalid("no branch provided", "branch-id"));
    if (file_id.empty()) return std::unexpected(Invalid("no file provided", "file-id"));
    if (layer_id.empty()) return std::unexpected(Invalid("no layer provided", "layer-id"));
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.layers.LatestCommit");
    FinishOnExit finish(span);
    const std::shared_ptr<zub::Project> project = d.Project();
    span->SetTag("project-id", project->ID());
    span->SetTag("file-id", std::string(file_id));
    span->SetTag("layer-id", std::string(layer_id));
    TagBranch(*span, d);

    std::shared_ptr<zub::Commit> start = d.Commit();
    if (!start) {
      ASSIGN_OR_RETURN(start, project->GetCommit(d.Branch()->HeadSHA()));
    }
    ASSIGN_OR_RETURN(std::optional<FoundLayer> found, FindLayer(span_ctx, *start, file_id, layer_id));
    // The history lookup needs the object itself as its key and there is none at this commit, so
    // older commits have to be searched.
    if (!found) return LastExistedSearch(span_ctx, project, file_id, layer_id, include_deleted).Run(start->SHA());

    // The same RefKey is used to ask and to read the answer; a key built differently would miss
    // the entry.
    zub::objhistory::VarnelObjects objects{{fileapi::RefKey(*found->Item), found->Item}};
    ASSIGN_OR_RETURN(zub::objhistory::HistoryPtr history, History(span_ctx, *project, objects, start->SHA()));
    auto last = history->Objects.find(fileapi::RefKey(*found->Item));
    if (last == history->Objects.end()) return std::unexpected(LayerNotFoundInHistory(layer_id, file_id));
    return project->GetCommit(last->second->SHA);
  }

  const std::shared_ptr<foundation::logger::Manager> Logger;
  const std::shared_ptr<zubapi::Service> ZubAPI;

 private:
  // Does one attempt of List. Pages and items are filtered and cut to the requested window first,
  // and the history is then queried once for just the layers taken, so its cost follows the window
  // and not the size of the file.
  base::Result<std::vector<jsonv1::Layer>> list(const base::Context& ctx, Span& span, const Descriptor& d,
                                                std::string_view file_id, const ListParams& params) {
    if (!d.Commit()) return std::unexpected(Invalid("no commit provided", "sha"));
    if (file_id.empty()) return std::unexpected(Invalid("no file provided", "file-id"));
    const std::string& from = params.FromLibraries;
    // An empty value behaves like "include": neither of the page filters below applies, so library
    // pages and ordinary ones are both listed.
    if (!from.empty() && from != "only" && from != "exclude" && from != "include") {
      return std::unexpected(Invalid("invalid value " + from, "from-libraries"));
    }
    // Zero is valid and means no limit, as full() asks for a limit above 0.
    if (params.Limit < 0) return std::unexpected(Invalid("limit cannot be below 0", "limit"));
    if (params.Offset < 0) return std::unexpected(Invalid("offset cannot be below 0", "offset"));
    const std::shared_ptr<zub::Commit> commit = d.Commit();
    const std::string project_id = d.Project()->ID();
    span.SetTag("project-id", project_id);
    span.SetTag("sha", commit->SHA());
    span.SetTag("file-id", std::string(file_id));
    if (!params.PageID.empty()) span.SetTag("page-id", params.PageID);
    TagBranch(span, d);

    base::Result<std::shared_ptr<fileapi::File>> file = commit->File(ctx, file_id);
    if (!file) return std::unexpected(base::Wrap(file.error(), "could not get file"));
    base::Result<std::vector<std::shared_ptr<fileapi::Page>>> pages = (*file)->Pages();
    if (!pages) return std::unexpected(base::Wrap(pages.error(), "could not read file pages"));
    // Items of Sketch files are listed from the end: stored as a, b, c they come out as c, b, a.
    // Offset and limit count in this output order.
    const bool last_first = (*file)->Info()->Type() == "sketch";

    std::vector<std::shared_ptr<fileapi::PageItem>> taken;
    zub::objhistory::VarnelObjects sought;
    // Runs on across pages and counts items of pages that pass the filters. With pages of 3 and 4
    // items, offset 2 and limit 3, it skips 0 and 1, takes 2 from the first page and 3 and 4 from
    // the second, then stops.
    int64_t index = 0;
    const auto full = [&] { return params.Limit > 0 && static_cast<int64_t>(taken.size()) >= params.Limit; };
    for (const std::shared_ptr<fileapi::Page>& page : *pages) {
      if (full()) break;
      if (!params.PageID.empty() && page->ID() != params.PageID) continue;
      const bool library = IsLibraryPage(**file, *page);
      if (library && from == "exclude") continue;
      if (!library && from == "only") continue;
      const std::vector<std::shared_ptr<fileapi::PageItem>> items = page->Items();
      // The index advances in the loop header, so items skipped by the offset are counted as well.
      for (size_t n = 0; n < items.size() && !full(); ++n, ++index) {
        const std::shared_ptr<fileapi::PageItem>& item = items[last_first ? items.size() - 1 - n : n];
        if (index < params.Offset) continue;
        taken.push_back(item);
        // The map serves the history lookup, while taken keeps the order in which the layers are
        // returned.
        sought[fileapi::RefKey(*item)] = item;
      }
    }

    base::Result<zub::objhistory::HistoryPtr> history = History(ctx, *d.Project(), sought, commit->SHA());
    if (!history) return std::unexpected(base::Wrap(history.error(), "could not lookup layer history"));
    const jsonv1::HistoryLookup lookup = jsonv1::LookupIn(*history);
    base::Result<std::vector<jsonv1::Layer>> views = jsonv1::NewLayers(taken, project_id, commit->SHA(), &lookup);
    if (!views) return std::unexpected(base::Wrap(views.error(), "could not serialize layers"));
    return views;
  }

  // Does one attempt of Info and relies on its checks: the commit is set and both IDs are
  // non-empty. Layer, page and file are described as of the same commit, and their last changes
  // come from one history lookup.
  base::Result<InfoResponse> info(const base::Context& ctx, const Descriptor& d, std::string_view file_id,
                                  std::string_view layer_id) {
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.layers.info");
    FinishOnExit finish(span);
    const std::string project_id = d.Project()->ID();
    span->SetTag("project-id", project_id);
    span->SetTag("file-id", std::string(file_id));
    span->SetTag("layer-id", std::string(layer_id));
    TagBranch(*span, d);
    const std::shared_ptr<zub::Commit> commit = d.Commit();
    const std::string sha = commit->SHA();

    base::Result<std::shared_ptr<fileapi::File>> file = commit->File(span_ctx, file_id);
    if (!file) {
      // Returned unwrapped, so a missing file and a missing layer reach the caller as two distinct
      // errors.
      if (base::Is(file.error(), fileapi::ErrObjectNotFound)) return std::unexpected(ErrNoMatchingFile);
      return std::unexpected(base::Wrap(file.error(), "could not get file"));
    }
    base::Result<std::shared_ptr<fileapi::PageItem>> item = (*file)->PageItem(layer_id);
    if (!item) {
      if (base::Is(item.error(), fileapi::ErrObjectNotFound)) return std::unexpected(ErrNoMatchingLayer);
      return std::unexpected(base::Wrap(item.error(), "could not get layer"));
    }
    if (!*item) return std::unexpected(ErrNoMatchingLayer);
    const std::shared_ptr<fileapi::Page> page = (*item)->Page();
    base::Result<zub::ProjectMeta> meta = commit->ProjectMeta();
    if (!meta) return std::unexpected(base::Wrap(meta.error(), "could not get project meta"));

    zub::objhistory::VarnelObjects sought{{fileapi::RefKey(**file), *file}, {fileapi::RefKey(**item), *item}};
    // An item may have no page. The lookup then covers two objects, and NewPage below is handed a
    // null pointer.
    if (page) sought[fileapi::RefKey(*page)] = page;
    base::Result<zub::objhistory::HistoryPtr> history = History(span_ctx, *d.Project(), sought, sha);
    if (!history) return std::unexpected(base::Wrap(history.error(), "could not get layer history"));
    const jsonv1::HistoryLookup lookup = jsonv1::LookupIn(*history);

    InfoResponse out;
    base::Result<jsonv1::Layer> layer = jsonv1::NewLayerWithHistory(**item, project_id, sha, &lookup);
    if (!layer) return std::unexpected(base::Wrap(layer.error(), "could not serialize layer"));
    out.Layer = std::move(*layer);
    base::Result<std::optional<jsonv1::Page>> page_view = jsonv1::NewPage(page.get(), project_id, sha, &*meta);
    if (!page_view) return std::unexpected(base::Wrap(page_view.error(), "could not serialize page"));
    // The page is filled in only if there is one to show; otherwise out.Page keeps its default.
    if (*page_view) out.Page = std::move(**page_view);
    out.File = jsonv1::NewFileWithHistory(**file, project_id, sha, &lookup, &*meta);
    return out;
  }
};

}  // namespace

// The implementing class is local to this source, so callers get it as a Service. ServiceDefaults
// processes the given options before the service takes them over, and the label marks them as
// belonging to the layers API.
std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts) {
  return std::make_shared<service>(apiutil::ServiceDefaults(std::move(opts.Logger), std::move(opts.ZubAPI), "[layers api]"));
}

}  // namespace desktopapi::layers
