/*
 * Turns a changeset into the JSON response for a branch, a commit or the working tree: views of
 * the changed objects plus records of the listed changes. The three service methods fetch the
 * changeset, fill the response head and hand both to a builder made for that call. The builder
 * first searches the history and files changed layers under their pages, then reads the project
 * metadata at both SHAs, and only then writes the changes in marking order. The order matters
 * because the history step also drops changes from the changeset and decides which deleted layers
 * are listed.
 */
#include "zubapi/changeset_response.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "files/fileapi/object.h"
#include "foundation/tracing/tracing.h"
#include "gitengine/plumbing/object/commit.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/objhistory/find.h"
#include "zub/objhistory/object_set.h"
#include "zub/project.h"
#include "zub/util/time.h"
#include "zubapi/internal/service_impl.h"

namespace zubapi {

namespace {

using base::json::List;
using base::json::Map;
using base::json::Value;
using base::json::ValueKind;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using foundation::tracing::StartSpan;
using zub::json::jsonv2::MetaChanges;
namespace fileapi = files::fileapi;
namespace jsonv1 = zub::json::jsonv1;
namespace jsonv2 = zub::json::jsonv2;
namespace objhistory = zub::objhistory;

// Serves as both the collection name and the item ID when FileChange fetches this shared item.
constexpr std::string_view kFileDataID = "file-data";
constexpr std::string_view kLibraryPage = "library";

// An integer and a double are the same number only when the double is
// integral and converts to exactly that integer (no rounding of either).
bool SameNumber(const Value& a, const Value& b) {
  if (a.IsInt() && b.IsInt()) return a.AsInt() == b.AsInt();
  if (a.IsDouble() && b.IsDouble()) return a.AsDouble() == b.AsDouble();
  // From here on one value is an integer and the other a double, in either order.
  const int64_t i = a.IsInt() ? a.AsInt() : b.AsInt();
  const double d = a.IsDouble() ? a.AsDouble() : b.AsDouble();
  // 2^63: doubles at or beyond it, and NaN, are no int64.
  constexpr double kLimit = 9223372036854775808.0;
  // Written as a negated range test so that NaN, which fails both comparisons, is turned away too.
  // The lower bound is inclusive because -2^63 is itself an int64; the upper one is not. 3.5 fails
  // the trunc test.
  if (!(d >= -kLimit && d < kLimit) || std::trunc(d) != d) return false;
  // The range test above makes this cast defined. Comparing as integers keeps 9007199254740993
  // apart from the double 9007199254740992.0; converting the integer to a double instead would
  // round it and call them equal.
  return static_cast<int64_t>(d) == i;
}

bool SameValue(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) return SameNumber(a, b);
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case ValueKind::kNull:
      return true;
    case ValueKind::kBool:
      return a.AsBool() == b.AsBool();
    case ValueKind::kText:
      return a.AsText() == b.AsText();
    case ValueKind::kList: {
      const List& x = a.AsList();
      const List& y = b.AsList();
      if (x.SameAs(y)) return true;
      if (x.Size() != y.Size()) return false;
      for (size_t i = 0; i < x.Size(); ++i) {
        if (!SameValue(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueKind::kMap: {
      const Map& x = a.AsMap();
      const Map& y = b.AsMap();
      if (x.SameAs(y)) return true;
      // Equal sizes are also what keeps j inside its map below, since the loop tests only i
      // against the end.
      if (x.Size() != y.Size()) return false;
      // Both iterate in key order.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key != j->key || !SameValue(i->value, j->value)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

using FlatMap = std::map<std::string, Value, std::less<>>;

// Writes nested maps as dotted keys: {"a": {"b": 1}, "c": 2} becomes "a.b" = 1 and "c" = 2. A list
// is kept whole as one value, and an empty nested map leaves no key. A null prefix marks the top
// level, where keys get no leading dot.
void Flatten(const Map& map, const std::string* prefix, FlatMap& out) {
  for (const Map::Entry& e : map) {
    std::string key = prefix == nullptr ? e.key : *prefix + "." + e.key;
    if (const Map* nested = e.value.IfMap()) {
      Flatten(*nested, &key, out);
    } else {
      out[std::move(key)] = e.value;
    }
  }
}

// The metadata map of an object; none when it has none or it cannot be read.
std::optional<Map> MetaMap(fileapi::Object* object) {
  if (object == nullptr) return std::nullopt;
  base::Result<std::shared_ptr<fileapi::ObjectMeta>> meta = object->Meta();
  if (!meta || !*meta) return std::nullopt;
  return (*meta)->Map();
}

// When either side is null or its metadata cannot be read, the result is empty. An added object
// therefore shows no metadata changes, rather than having all its keys reported as new.
MetaChanges MetaChangesOf(fileapi::Object* older, fileapi::Object* newer) {
  std::optional<Map> old_map = MetaMap(older);
  std::optional<Map> new_map = MetaMap(newer);
  return CalculateMetaChanges(old_map ? &*old_map : nullptr, new_map ? &*new_map : nullptr);
}

// Gives an empty string for a null object, a missing key or a value that is not text, so callers
// can pass the result of a failed Find straight in.
std::string TextIn(const Value* object, std::string_view key) {
  if (object == nullptr) return {};
  const Value* v = object->Find(key);
  return v != nullptr && v->IsText() ? v->AsText() : std::string();
}

// Where the library fields of an older Sketch container's shared item live,
// by its metadata type.
std::string_view ForeignKey(std::string_view type) {
  if (type == "swatch") return "foreignSwatch";
  if (type == "symbol") return "foreignSymbol";
  if (type == "text-style") return "foreignTextStyle";
  if (type == "layer-style") return "foreignLayerStyle";
  return {};
}

// An object without a file counts as not older, so the special handling of old formats is skipped
// for it.
bool OlderFormat(fileapi::VarnelObject& object) {
  std::shared_ptr<fileapi::File> file = object.GetFile();
  return file && file->Version() < 3;
}

bool IsOldLibraryPage(fileapi::Page* page) {
  return page != nullptr && OlderFormat(*page) && page->Type() == kLibraryPage;
}

// Null both when the key is absent and when the object stored there is of another type; callers
// treat the two alike. The maps' transparent comparison lets a string_view be looked up without
// building a string.
template <class T>
std::shared_ptr<T> Lookup(const ObjectsByRef& objects, std::string_view key) {
  auto it = objects.find(key);
  return it == objects.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

// Fills one response from one changeset; made per call.
class ChangesetResponseBuilder {
 public:
  // Keeps references to the response, changeset, options and logger, so all four must outlive the
  // builder. The cache is read from the parameter because cache_ is declared, and so initialised,
  // before opts_. A null cache is replaced by one that holds nothing, which spares the history
  // search a null test.
  ChangesetResponseBuilder(ProjectPtr project, jsonv2::ChangesetResponse& resp, Changeset& changeset,
                           const ChangesetOpts& opts, foundation::logger::Manager& logger)
      : project_(std::move(project)),
        resp_(resp),
        changeset_(changeset),
        cache_(opts.HistoryCache ? opts.HistoryCache : objhistory::NewNoopCache()),
        opts_(opts),
        logger_(logger),
        time_{std::chrono::system_clock::now()} {
    // Reads the member, because the parameter was moved from in the initialiser list.
    history_.ProjectID = project_->ID();
    history_.SHA = std::string(gitengine::plumbing::object::TrimSpace(changeset_.SHA));
    order_map_[changeset_.SHA];
    order_map_[changeset_.CompareToSHA];
  }

  // Sets the time given to files and layers that are dated from the changeset instead of from the
  // history. Must be called before BuildChanges; otherwise the time of construction is used.
  void SetTime(store::storeapi::Timestamp time) { time_ = time; }
  // A set that is not empty does two things: it turns the branch filter on, and it makes
  // LookupHistory search for the real last commit of objects that still exist, which the filter
  // needs. Call it before BuildChanges.
  void SetBranchSHAs(std::unordered_set<std::string> shas) { branch_shas_ = std::move(shas); }

  [[nodiscard]] base::Error BuildChanges(const base::Context& ctx) {
    auto [span, span_ctx] = StartSpan(ctx, "zubapi.buildChangesetResponseChanges");
    FinishOnExit finish(span);
    if (base::Error err = LookupHistory(span_ctx)) return base::Wrap(err, "could not lookup history");
    if (base::Error err = LookupProjectMeta()) return base::Wrap(err, "could not lookup project's meta");
    for (const ChangesetChangePtr& change : changeset_.OrderedChanges) {
      RETURN_IF_ERROR(span_ctx.Err());  // a caller who gave up reads no more objects
      // Changes dropped while the history was looked up are not listed.
      auto it = changeset_.Changes.find(change->Ref);
      // Compares pointers, not contents: the change must be the very one the map still holds under
      // that key.
      if (it == changeset_.Changes.end() || it->second != change) continue;
      const std::string& type = change->ObjectType;
      if (type == fileapi::kObjectTypeFile) {
        FileChange(*change);
      } else if (type == fileapi::kObjectTypePage) {
        PageChange(*change);
      } else if (type == fileapi::kObjectTypeLayer) {
        PageItemChange(*change);
      } else if (type == fileapi::kObjectTypeResource) {
        if (base::Error err = ResourceChange(*change)) {
          return base::Wrap(err, "could not build legacy changeset resource change");
        }
      } else if (type == fileapi::kObjectTypeSharedItem) {
        SharedItemChange(*change);
      }
    }
    // Only the views are sorted; the change records stay in marking order. The sort is stable, so
    // objects from different files that share an ID keep the order in which they were marked.
    auto by_id = [](const auto& a, const auto& b) { return a.ID < b.ID; };
    std::stable_sort(resp_.Files.begin(), resp_.Files.end(), by_id);
    std::stable_sort(resp_.Pages.begin(), resp_.Pages.end(), by_id);
    std::stable_sort(resp_.Layers.begin(), resp_.Layers.end(), by_id);
    std::stable_sort(resp_.SharedData.begin(), resp_.SharedData.end(), by_id);
    return {};
  }

 private:
  // The side a record is written from: a deleted object's older one, else
  // the newer.
  struct Side {
    // The members refer to the changeset and to the builder's own metadata, so a Side costs no
    // copies but must not outlive either.
    const ObjectsByRef& objects;
    const std::string& sha;
    const zub::ProjectMeta& meta;
  };
  Side SideOf(const ChangesetChange& change) const {
    if (change.Status == ChangeStatusDeleted) return {changeset_.Objects.Old, changeset_.CompareToSHA, old_project_meta_};
    return {changeset_.Objects.New, changeset_.SHA, project_meta_};
  }

  bool HasChange(const std::string& key) const { return changeset_.Changes.contains(key); }

  // Files the page's layers with changes under the page; a layer whose
  // metadata cannot be read loses its change. (Only changed layers are read:
  // for the others there is nothing to lose.)
  void CollectPageLayers(fileapi::Page* page, std::set<std::string>& layers, bool deleted_only) {
    if (page == nullptr) return;
    for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) {
      const std::string key = ObjRef(*item);
      auto it = changeset_.Changes.find(key);
      if (it == changeset_.Changes.end()) continue;
      // Comes before the status test, so an edited layer is also dropped when only its copy on the
      // older page is unreadable. The erase leaves OrderedChanges alone; BuildChanges notices the
      // missing map entry and skips the change.
      if (!item->Meta()) {
        changeset_.Changes.erase(it);
        continue;
      }
      // On the older page only deleted layers count. An edited layer is filed from the newer page
      // instead, so one that moved from page A to page B is listed under B and not under A as
      // well.
      if (deleted_only && it->second->Status != ChangeStatusDeleted) continue;
      layers.insert(key);
    }
  }

  // Works in two passes. The first files changed layers under their pages, the second gathers the
  // files and layers whose last change is wanted. What exists is then searched for from the newer
  // side and what was deleted from the older one.
  [[nodiscard]] base::Error LookupHistory(const base::Context& ctx) {
    objhistory::VarnelObjects deleted, existing;
    // A copy of the pointers, because CollectPageLayers erases from the map while this function
    // walks it. It also keeps a dropped change alive, so the references to its Ref stay valid.
    std::vector<ChangesetChangePtr> changes;
    changes.reserve(changeset_.Changes.size());
    for (const auto& [key, change] : changeset_.Changes) changes.push_back(change);
    // The pages' changed layers first: a deleted layer is listed only from a
    // page that is still there, so the history of the others (a document
    // saved anew loses every layer with its pages) is never looked for.
    for (const ChangesetChangePtr& change : changes) {
      const std::string& key = change->Ref;
      if (change->ObjectType != fileapi::kObjectTypePage || !HasChange(key)) continue;
      RETURN_IF_ERROR(ctx.Err());
      // Makes an entry even when no layer ends up in it; PageChange treats an empty set like a
      // missing one.
      std::set<std::string>& layers = changes_by_page_[key];
      CollectPageLayers(Lookup<fileapi::Page>(changeset_.Objects.New, key).get(), layers, false);
      CollectPageLayers(Lookup<fileapi::Page>(changeset_.Objects.Old, key).get(), layers, true);
    }
    for (const ChangesetChangePtr& change : changes) {
      const std::string& key = change->Ref;
      // True for layers that the first pass dropped.
      if (!HasChange(key)) continue;
      const std::string& type = change->ObjectType;
      const bool is_deleted = change->Status == ChangeStatusDeleted;
      const ObjectsByRef& side = is_deleted ? changeset_.Objects.Old : changeset_.Objects.New;
      auto found = side.find(key);
      // A missing object is logged and gets no history entry, but does not fail the response.
      if (found == side.end()) {
        logger_.Errorf("missing object for change {} ({})", key, change->Status);
        continue;
      }
      const std::shared_ptr<fileapi::VarnelObject>& object = found->second;
      const bool is_file = type == fileapi::kObjectTypeFile;
      // Only files and layers get history entries of their own. Pages, shared items and resources
      // are put through the branch filter with the key of their file.
      if (!is_file && type != fileapi::kObjectTypeLayer) continue;
      if (is_deleted) {
        if (!is_file) {
          auto item = std::dynamic_pointer_cast<fileapi::PageItem>(object);
          // Deleted files skip this test and are always searched for. For layers it matches the
          // test in PageItemChange, so no search is spent on a layer that will not be listed.
          if ((item && IsOldLibraryPage(item->Page().get())) || !ListedOnLivePage(key)) continue;
        }
        // Without a branch filter nothing needs to be searched for: the object is known to have
        // changed in this changeset, so the entry is made from the changeset's SHA and the
        // builder's time. With a filter the true last commit is needed, and the object goes to the
        // search below.
        deleted[key] = object;
      } else if (branch_shas_.empty()) {
        history_.Objects[key] = std::make_shared<const objhistory::Object>(
            objhistory::Object{object->FileID(), object->ID(), type, changeset_.SHA, time_, ""});
      } else {
        existing[key] = object;
      }
    }
    // The working copy marker names no commit, so the search then starts at the commit compared
    // to.
    const std::string& from = changeset_.SHA == kWorkingCopySHA ? changeset_.CompareToSHA : changeset_.SHA;
    if (!existing.empty()) {
      base::Result<objhistory::HistoryPtr> found =
          objhistory::FindWithLastSeen(ctx, project_->Repo(), cache_, project_->ID(), existing, from, nullptr);
      if (!found) return base::Wrap(found.error(), "could not get history");
      Merge(**found);
    }
    // Deleted objects are no longer in the newer tree, so their search starts at the older side. A
    // key is put in one of the two sets only, so this merge cannot replace an entry found above.
    if (!deleted.empty()) {
      base::Result<objhistory::HistoryPtr> found = objhistory::FindWithLastSeen(
          ctx, project_->Repo(), cache_, project_->ID(), deleted, changeset_.CompareToSHA, nullptr);
      if (!found) return base::Wrap(found.error(), "could not get deleted history");
      Merge(**found);
    }
    return {};
  }

  void Merge(const objhistory::History& found) {
    for (const auto& [key, object] : found.Objects) history_.Objects[key] = object;
  }

  // Null when nothing was recorded for the key. The pointer belongs to history_ and is good only
  // while that entry stays.
  const objhistory::Object* HistoryOf(std::string_view key) const {
    auto it = history_.Objects.find(key);
    return it == history_.Objects.end() ? nullptr : it->second.get();
  }

  // The branch's own changes only: the entry must name one of its commits.
  bool PassesBranchFilter(std::string_view key) const {
    // An empty set means no filter, as in commit and working tree responses and for a branch
    // without commits. With a filter, an object that has no history entry fails.
    if (branch_shas_.empty()) return true;
    const objhistory::Object* entry = HistoryOf(key);
    return entry != nullptr && branch_shas_.contains(entry->SHA);
  }

  static std::string FileKey(fileapi::VarnelObject& object) { return objhistory::FileKey(object.FileID()); }

  [[nodiscard]] base::Error LookupProjectMeta() {
    // Pairs of pointers, so that the loop writes into the two members. A failure on either side
    // ends the whole response, since both kinds of Side need their metadata.
    for (auto [sha, meta] : {std::pair{&changeset_.SHA, &project_meta_}, {&changeset_.CompareToSHA, &old_project_meta_}}) {
      base::Result<zub::ProjectMeta> read = LookupProjectMetaForSHA(*sha);
      if (!read) return base::Wrapf(read.error(), "could not get project meta at sha {}", *sha);
      *meta = std::move(*read);
    }
    return {};
  }

  // Takes the SHA by value because the working copy marker is replaced by the head of the current
  // branch, whose commit then supplies the metadata.
  base::Result<zub::ProjectMeta> LookupProjectMetaForSHA(std::string sha) {
    if (sha == kWorkingCopySHA) {
      base::Result<std::string> current = project_->CurrentBranchID();
      if (!current) return std::unexpected(base::Wrap(current.error(), "could not get current branch ID"));
      base::Result<BranchPtr> branch = project_->GetBranch(*current);
      if (!branch) return std::unexpected(base::Wrapf(branch.error(), "could not get branch {}", *current));
      sha = (*branch)->HeadSHA();
    }
    base::Result<CommitPtr> commit = project_->GetCommit(sha);
    if (!commit) return std::unexpected(base::Wrapf(commit.error(), "could not get commit {}", sha));
    return (*commit)->ProjectMeta();
  }

  // Leaves both strings untouched when there is no entry, so callers start with empty ones and an
  // undated object goes out with both empty.
  void Dated(std::string_view key, std::string& sha, std::string& updated_at) const {
    if (const objhistory::Object* entry = HistoryOf(key)) {
      sha = entry->SHA;
      updated_at = zub::util::UTCString(entry->Time.When);
    }
  }

  // Unlike the other kinds, files are not put through the branch filter. The metadata changes stay
  // empty for deleted files and for added ones, which have no older copy.
  void FileChange(const ChangesetChange& change) {
    const Side side = SideOf(change);
    std::shared_ptr<fileapi::File> file = Lookup<fileapi::File>(side.objects, change.Ref);
    if (!file) return;
    MetaChanges meta;
    if (change.Status != ChangeStatusDeleted) {
      std::shared_ptr<fileapi::File> older = Lookup<fileapi::File>(changeset_.Objects.Old, change.Ref);
      if (older && older->Info() && file->Info()) {
        const Map old_info = older->Info()->Map();
        const Map new_info = file->Info()->Map();
        meta = CalculateMetaChanges(&old_info, &new_info);
        // Before version 3 part of a file's data sits in a shared item, so its differences are
        // added to those of the file info. If either copy is missing or unreadable, the info's
        // differences stand alone.
        if (file->Version() < 3) {
          auto old_data = older->SharedItem(kFileDataID, kFileDataID);
          auto new_data = file->SharedItem(kFileDataID, kFileDataID);
          if (old_data && new_data && *old_data && *new_data) {
            base::Result<Map> a = (*old_data)->DataAsMap();
            base::Result<Map> b = (*new_data)->DataAsMap();
            if (a && b) meta.merge(CalculateMetaChanges(&*a, &*b));
          }
        }
      }
    }
    std::string last_sha, updated_at;
    Dated(change.Ref, last_sha, updated_at);
    resp_.Files.push_back(jsonv1::NewFile(*file, resp_.Changeset.ProjectID, side.sha, last_sha, &side.meta, updated_at));
    resp_.Changeset.Changes.push_back(Record(change, file->ID(), std::move(meta)));
  }

  void PageChange(const ChangesetChange& change) {
    const Side side = SideOf(change);
    std::shared_ptr<fileapi::Page> page = Lookup<fileapi::Page>(side.objects, change.Ref);
    if (!page) return;
    const bool deleted = change.Status == ChangeStatusDeleted;
    const bool library = IsOldLibraryPage(page.get());
    // Deleted library pages of the old format are left out of the response, as their deleted
    // layers are.
    if (deleted && library) return;
    if (!PassesBranchFilter(FileKey(*page))) return;
    MetaChanges meta;
    if (!deleted && !library) {
      meta = MetaChangesOf(Lookup<fileapi::Page>(changeset_.Objects.Old, change.Ref).get(), page.get());
    }
    base::Result<std::optional<jsonv1::Page>> view = base::Result<std::optional<jsonv1::Page>>(std::nullopt);
    // The page's own metadata is tried first, so that an unreadable one ends up as the logged
    // error. A failed or empty view drops this page alone and the response goes on.
    if (base::Result<std::shared_ptr<fileapi::ObjectMeta>> own = page->Meta(); !own) {
      view = std::unexpected(own.error());
    } else {
      view = jsonv1::NewPage(page.get(), resp_.Changeset.ProjectID, side.sha, &side.meta);
    }
    if (!view || !*view) {
      logger_.Errorf("error building json page: {}", view ? std::string("no page") : view.error().Message());
      return;
    }
    (*view)->Order = LookupObjectOrder(side.sha, *page);
    resp_.Pages.push_back(std::move(**view));
    jsonv2::ChangesetChange record = Record(change, page->FileID(), std::move(meta));
    // An edited page whose own metadata is the same gets a record only for the sake of its layers.
    // If just one layer changed, the page is recorded as "none" and the layer carries "edited";
    // with no changed layers there is no record. The page's view has been added by then in both
    // cases.
    if (change.Status == ChangeStatusEdited && record.Meta->empty()) {
      auto layers = changes_by_page_.find(change.Ref);
      if (layers == changes_by_page_.end() || layers->second.empty()) return;
      record.Status = ChangeStatusNone;
    }
    record.PageID = page->ID();
    resp_.Changeset.Changes.push_back(std::move(record));
  }

  // A deleted layer is listed only from a page that is still there.
  bool ListedOnLivePage(const std::string& key) const {
    // Relies on changes_by_page_, so it gives true answers only after the first pass of
    // LookupHistory. The page must have a change of its own that is not a deletion.
    for (const auto& [page_key, layers] : changes_by_page_) {
      if (!layers.contains(key)) continue;
      auto page = changeset_.Changes.find(page_key);
      if (page != changeset_.Changes.end() && page->second->Status != ChangeStatusDeleted) return true;
    }
    return false;
  }

  void PageItemChange(const ChangesetChange& change) {
    const Side side = SideOf(change);
    std::shared_ptr<fileapi::PageItem> item = Lookup<fileapi::PageItem>(side.objects, change.Ref);
    if (!item) return;
    std::shared_ptr<fileapi::Page> page = item->Page();
    MetaChanges meta;
    // Deleted layers are judged by their page and not by the branch filter; the filter applies to
    // the others, with the layer's own key.
    if (change.Status == ChangeStatusDeleted) {
      if (IsOldLibraryPage(page.get()) || !ListedOnLivePage(change.Ref)) return;
    } else {
      if (!PassesBranchFilter(change.Ref)) return;
      meta = MetaChangesOf(Lookup<fileapi::PageItem>(changeset_.Objects.Old, change.Ref).get(), item.get());
    }
    std::string last_sha, updated_at;
    Dated(change.Ref, last_sha, updated_at);
    base::Result<jsonv1::Layer> view =
        jsonv1::NewLayer(*item, resp_.Changeset.ProjectID, side.sha, last_sha, updated_at);
    // The change record is added only after the view was built, so a layer that fails here appears
    // in neither list.
    if (!view) {
      logger_.Errorf("error building json page item: {}", view.error().Message());
      return;
    }
    view->Order = LookupObjectOrder(side.sha, *item);
    resp_.Layers.push_back(std::move(*view));
    jsonv2::ChangesetChange record = Record(change, item->FileID(), std::move(meta));
    record.PageID = page ? page->ID() : std::string();
    record.LayerID = item->ID();
    resp_.Changeset.Changes.push_back(std::move(record));
  }

  void SharedItemChange(const ChangesetChange& change) {
    const Side side = SideOf(change);
    std::shared_ptr<fileapi::SharedItem> item = Lookup<fileapi::SharedItem>(side.objects, change.Ref);
    if (!item) return;
    if (!PassesBranchFilter(FileKey(*item))) return;
    MetaChanges meta;
    if (change.Status != ChangeStatusDeleted) {
      meta = MetaChangesOf(Lookup<fileapi::SharedItem>(changeset_.Objects.Old, change.Ref).get(), item.get());
    }
    base::Result<std::shared_ptr<fileapi::ObjectMeta>> own = item->Meta();
    if (!own) {
      logger_.Errorf("error building json shared item: {}", own.error().Message());
      return;
    }
    jsonv1::SharedItem view;
    view.ProjectID = resp_.Changeset.ProjectID;
    view.SHA = side.sha;
    view.FileID = item->FileID();
    view.ID = item->ID();
    view.Name = (*own)->Name();
    view.Type = (*own)->Type();
    view.Version = (*own)->Version();
    std::shared_ptr<fileapi::File> file = item->GetFile();
    if (file && file->Type() == "sketch" && file->Version() < 3) {
      // Held in a local because the pointer found in it is used below.
      const Map extra = (*own)->Meta();
      if (std::string_view key = ForeignKey(view.Type); !key.empty()) {
        // For a "swatch" this reads libraryId and sourceLibraryName inside "foreignSwatch". If
        // that entry is missing, the pointer is null and both fields become empty.
        const Value* foreign = extra.Find(key);
        view.LibraryID = TextIn(foreign, "libraryId");
        view.LibraryName = TextIn(foreign, "sourceLibraryName");
      }
    }
    resp_.SharedData.push_back(std::move(view));
    resp_.Changeset.Changes.push_back(Record(change, item->FileID(), std::move(meta)));
  }

  [[nodiscard]] base::Error ResourceChange(const ChangesetChange& change) {
    // A deleted resource leaves no trace in the response, neither a record nor a size.
    if (change.Status == ChangeStatusDeleted) return {};
    std::shared_ptr<fileapi::Resource> resource = Lookup<fileapi::Resource>(changeset_.Objects.New, change.Ref);
    if (!resource) return {};
    if (!PassesBranchFilter(FileKey(*resource))) return {};
    jsonv2::ChangesetChange record = Record(change, resource->FileID(), {});
    // Removes the metadata altogether, which differs from the empty set of changes that other
    // kinds carry when nothing changed.
    record.Meta.reset();
    record.HasPreview = false;
    resp_.Changeset.Changes.push_back(std::move(record));
    if (!opts_.IncludeAdditionalSize || change.Status != ChangeStatusAdded) return {};
    std::shared_ptr<fileapi::File> file = resource->GetFile();
    // Entries are keyed by the path from the root of the tree: file "a" with resource "b/c" gives
    // "a/b/c".
    const std::string path = (file ? file->Filename() : std::string()) + "/" + resource->Path();
    // The entries are read once, for the first added resource that needs a size, and kept for the
    // later ones.
    if (changeset_.Diff && !diff_entries_) {
      base::Result<DiffEntries> entries = changeset_.Diff->Entries();
      if (!entries) return entries.error();
      diff_entries_ = std::move(*entries);
    }
    if (diff_entries_) {
      // A tree-to-tree difference of libgit2 leaves the size unknown (0);
      // then the newer tree tells it.
      if (auto it = diff_entries_->find(path); it != diff_entries_->end() && it->second->New().Size() > 0) {
        resp_.Changeset.AdditionalSize += it->second->New().Size();
        return {};
      }
    }
    // Reached when the difference gave no usable size. Failing to find one here ends the whole
    // response, so the total is never silently too low.
    if (!changeset_.Tree) return base::Error::New("no tree to size " + path);
    base::Result<int64_t> size = changeset_.Tree->EntrySize(path);
    if (!size) return size.error();
    resp_.Changeset.AdditionalSize += *size;
    return {};
  }

  jsonv2::ChangesetChange Record(const ChangesetChange& change, std::string file_id, MetaChanges meta) const {
    jsonv2::ChangesetChange record;
    record.Type = change.ObjectType;
    record.ObjectType = change.ObjectType;
    record.Status = change.Status;
    record.HasPreview =
        change.ObjectType == fileapi::kObjectTypeLayer || change.ObjectType == fileapi::kObjectTypeSharedItem;
    record.Meta = std::move(meta);
    record.FileID = std::move(file_id);
    // Reads record.FileID because file_id was moved from just above. A file is its own object; for
    // the rest the ID comes from the object itself.
    record.ObjectID = change.ObjectType == fileapi::kObjectTypeFile ? record.FileID : ObjectID(change);
    return record;
  }

  // A change holds only the reference key, so the object is looked up again on its side; the ID is
  // empty if it is not there.
  std::string ObjectID(const ChangesetChange& change) const {
    const Side side = SideOf(change);
    auto it = side.objects.find(change.Ref);
    return it == side.objects.end() ? std::string() : it->second->ID();
  }

  // The object's position in its file at that SHA: pages among the pages,
  // layers within their page, shared items within their collection. A file's
  // manifest is walked once per SHA; one that cannot be read gives 0.
  int64_t LookupObjectOrder(const std::string& sha, fileapi::VarnelObject& object) {
    std::unordered_map<std::string, int64_t>& orders = order_map_[sha];
    const std::string key = ObjRef(object);
    if (auto it = orders.find(key); it != orders.end()) return it->second;
    std::shared_ptr<fileapi::File> file = object.GetFile();
    // The insert succeeds only the first time a file is met at this SHA. A later miss returns 0
    // without walking again, even if the manifest could not be read, so 0 means either the first
    // position or an unknown one.
    if (!file || !walked_[sha].insert(file->ID()).second) return 0;
    base::Result<std::shared_ptr<fileapi::Manifest>> manifest = file->Manifest();
    if (!manifest || !*manifest) return 0;
    int64_t page_index = 0;
    for (const std::shared_ptr<fileapi::Page>& page : (*manifest)->Pages()) {
      // Positions count from 0. Layer numbering restarts on each page and shared numbering in each
      // collection, so the third layer of the second page gets 2, and that page gets 1.
      orders[ObjRef(*page)] = page_index++;
      int64_t item_index = 0;
      for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) orders[ObjRef(*item)] = item_index++;
    }
    for (const auto& [type, items] : (*manifest)->Shared()) {
      int64_t item_index = 0;
      for (const std::shared_ptr<fileapi::SharedItem>& item : items) orders[ObjRef(*item)] = item_index++;
    }
    auto it = orders.find(key);
    return it == orders.end() ? 0 : it->second;
  }

  ProjectPtr project_;
  jsonv2::ChangesetResponse& resp_;
  Changeset& changeset_;
  objhistory::CachePtr cache_;
  const ChangesetOpts& opts_;
  foundation::logger::Manager& logger_;
  objhistory::History history_;
  zub::ProjectMeta project_meta_, old_project_meta_;
  // Positions by SHA and then by reference key; the same object may stand elsewhere in the older
  // tree.
  std::unordered_map<std::string, std::unordered_map<std::string, int64_t>> order_map_;
  // The files whose manifests were walked, per SHA.
  std::unordered_map<std::string, std::unordered_set<std::string>> walked_;
  store::storeapi::Timestamp time_;
  std::unordered_set<std::string> branch_shas_;
  // From a page's reference key to those of its changed layers.
  std::map<std::string, std::set<std::string>, std::less<>> changes_by_page_;
  std::optional<DiffEntries> diff_entries_;
};

// Fills the head only. The caller picks the ID: the branch's, the commit's SHA or the project's.
ChangesetResponsePtr NewResponse(const Changeset& changeset, std::string id, std::string branch_id) {
  auto resp = std::make_shared<jsonv2::ChangesetResponse>();
  resp->Changeset.ProjectID = changeset.ProjectID;
  resp->Changeset.BranchID = std::move(branch_id);
  resp->Changeset.ID = std::move(id);
  resp->Changeset.SHA = changeset.SHA;
  resp->Changeset.CompareToSHA = changeset.CompareToSHA;
  return resp;
}

}  // namespace

// Compares the flattened maps and gives an old and new value for each key that differs. From {"a":
// {"b": 1}, "c": 2} to {"a": {"b": 1.0}, "d": 3}, "a.b" is equal, "c" pairs 2 with an empty value
// and "d" an empty value with 3. A null map gives no changes, while an empty one makes the other
// side's keys all removed or added.
MetaChanges CalculateMetaChanges(const Map* old_map, const Map* new_map) {
  MetaChanges out;
  if (old_map == nullptr || new_map == nullptr) return out;
  FlatMap older, newer;
  Flatten(*old_map, nullptr, older);
  Flatten(*new_map, nullptr, newer);
  for (const auto& [key, value] : older) {
    auto it = newer.find(key);
    if (it == newer.end()) {
      out[key] = {value, Value()};
    } else if (!SameValue(value, it->second)) {
      out[key] = {value, it->second};
    }
  }
  for (const auto& [key, value] : newer) {
    if (out.contains(key) || older.contains(key)) continue;
    out[key] = {Value(), value};
  }
  return out;
}

namespace internal {

base::Result<ChangesetResponsePtr> ServiceImpl::BranchChangesetResponse(const base::Context& ctx,
                                                                        const BranchPtr& branch,
                                                                        const ChangesetOpts& opts) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.BranchChangesetResponse");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(Changeset changeset, BranchChangeset(span_ctx, branch));
  ChangesetResponsePtr resp = NewResponse(changeset, branch->ID, branch->ID);
  // With equal SHAs there is nothing to compare, so the head goes back alone and the commits are
  // not read.
  if (changeset.SHA == changeset.CompareToSHA) return resp;
  base::Result<std::vector<CommitPtr>> commits = branch->Commits();
  if (!commits) return std::unexpected(base::Wrap(commits.error(), "could not get branch commits"));
  std::unordered_set<std::string> shas;
  // These become the filter: an object whose last change lies in a commit outside the branch is
  // not reported as the branch's own.
  for (const CommitPtr& commit : *commits) shas.insert(commit->SHA());
  ChangesetResponseBuilder builder(branch->Project(), *resp, changeset, opts, *Logger);
  builder.SetBranchSHAs(std::move(shas));
  if (base::Error err = builder.BuildChanges(span_ctx)) {
    return std::unexpected(base::Wrap(err, "could not build changeset response"));
  }
  return resp;
}

base::Result<ChangesetResponsePtr> ServiceImpl::CommitChangesetResponse(const base::Context& ctx,
                                                                        const CommitPtr& commit,
                                                                        const ChangesetOpts& opts) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.CommitChangesetResponse");
  FinishOnExit finish(span);
  base::Result<Changeset> changeset = CommitChangeset(span_ctx, commit);
  if (!changeset) return std::unexpected(base::Wrap(changeset.error(), "could not get changeset for commit"));
  ChangesetResponsePtr resp = NewResponse(*changeset, commit->SHA(), "");
  if (changeset->SHA == changeset->CompareToSHA) return resp;
  ChangesetResponseBuilder builder(commit->Project(), *resp, *changeset, opts, *Logger);
  // Dates the commit's files and layers by the commit itself and not by the moment of the call.
  builder.SetTime(commit->Time());
  if (base::Error err = builder.BuildChanges(span_ctx)) {
    return std::unexpected(base::Wrap(err, "could not build changeset response"));
  }
  return resp;
}

base::Result<ChangesetResponsePtr> ServiceImpl::WorkingTreeChangesetResponse(const base::Context& ctx,
                                                                             const ProjectPtr& project,
                                                                             const ChangesetOpts& opts) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.WorkingTreeChangesetResponse");
  FinishOnExit finish(span);
  base::Result<Changeset> changeset = WorkingTreeChangeset(span_ctx, project);
  if (!changeset) return std::unexpected(base::Wrap(changeset.error(), "could not get changeset for working tree"));
  ChangesetResponsePtr resp = NewResponse(*changeset, project->ID(), changeset->BranchID);
  // Neither a time nor branch SHAs are set, so files and layers that still exist carry the
  // changeset's SHA and the time the builder was made, and no filter applies.
  ChangesetResponseBuilder builder(project, *resp, *changeset, opts, *Logger);
  if (base::Error err = builder.BuildChanges(span_ctx)) {
    return std::unexpected(base::Wrap(err, "could not build changeset response"));
  }
  return resp;
}

}  // namespace internal

}  // namespace zubapi
