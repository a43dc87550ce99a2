/*
 * Answers collection reads from two sources: the web API gives the policies and collections, the
 * local repository the views of their layers. Get loads the first collection received and
 * ListWithLimit loads each one, both into a fresh Gathered whose lists grow with every Load. Its
 * Answer then turns those lists into JSON and builds the response around them. The first failure
 * along the way ends the operation, so a caller gets a whole answer or an error. Both operations
 * need a Descriptor, which carries the project, the branch and the web API client.
 */
#include "desktop-api/collections/service.h"

#include <utility>
#include <vector>

#include "base/json/record.h"
#include "desktop-api/apiutil/errors.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/collections/collections.h"
#include "zub/project.h"

namespace desktopapi::collections {

namespace {

using foundation::api::CollectionsResponse;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
namespace jsonv1 = zub::json::jsonv1;

// The "collections" list of the web API's answer; empty when it has none.
base::json::List ReceivedCollections(const CollectionsResponse& answer) {
  // A value of another type counts as none, so Get then reports ErrCollectionNotFound while
  // ListWithLimit answers with empty lists.
  const base::json::Value* list = answer.Data.Find("collections");
  if (list == nullptr || !list->IsList()) return base::json::List();
  return list->AsList();
}

// Views as the JSON values that the answer carries.
template <class T>
base::Result<base::json::Value> AsValue(const std::vector<T>& views) {
  // EncodeRecord yields text but the answer's map takes values, so the views are encoded and then
  // decoded again. No views come out as an empty list.
  ASSIGN_OR_RETURN(const std::string text, base::json::EncodeRecord(views));
  return base::json::Decode(text, base::json::DecodeOptions{.keep_integers = true});
}

// The views of every collection's layers, appended in collection order.
struct Gathered {
  std::vector<jsonv1::File> files;
  std::vector<jsonv1::Page> pages;
  std::vector<jsonv1::Layer> layers;

  // Appends only once both the decoding and the load have succeeded, so a failing collection adds
  // nothing. Both failures carry the same message.
  base::Error Load(const std::shared_ptr<zub::Project>& project, const base::json::Value& received,
                   const zub::collections::FileDataOptions& opts) {
    jsonv1::Collection collection;
    if (base::Error err = base::json::FromValue(received, collection)) {
      return base::Wrap(err, "could not load collection file data");
    }
    base::Result<zub::collections::FileData> data =
        zub::collections::LoadFileDataWithContext(base::Context::Background(), project, collection, &opts);
    if (!data) return base::Wrap(data.error(), "could not load collection file data");
    // Nothing is merged here: a view returned for two collections is listed twice.
    files.insert(files.end(), data->Files.begin(), data->Files.end());
    pages.insert(pages.end(), data->Pages.begin(), data->Pages.end());
    layers.insert(layers.end(), data->Layers.begin(), data->Layers.end());
    return {};
  }

  // The web API's policies and collections with the gathered views.
  base::Result<CollectionsResponse> Answer(CollectionsResponse received) const {
    ASSIGN_OR_RETURN(base::json::Value file_views, AsValue(files));
    ASSIGN_OR_RETURN(base::json::Value page_views, AsValue(pages));
    ASSIGN_OR_RETURN(base::json::Value layer_views, AsValue(layers));
    // The collections go out as received, with all their layer entries even where a limit cut the
    // views. Files, pages and layers that the web API sent are dropped in favour of the gathered
    // ones.
    base::json::Map data{{"collections", ReceivedCollections(received)},
                         {"files", std::move(file_views)},
                         {"pages", std::move(page_views)},
                         {"layers", std::move(layer_views)}};
    return CollectionsResponse{.Policies = std::move(received.Policies), .Data = std::move(data)};
  }
};

// The collaborators, fixed at construction.
class service final : public Service {
 public:
  explicit service(apiutil::ResolveDescriptorServices collaborators)
      : Logger(std::move(collaborators.Logger)), ZubAPI(std::move(collaborators.ZubAPI)) {}

  // The client is copied into the descriptor, so later operations use the one given here.
  base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                             std::string_view project_id, const foundation::api::Client& api_client,
                                             apiutil::ResolveDescriptorOpts opts) override {
    ASSIGN_OR_RETURN(auto resolved,
                     apiutil::ResolveWithServices(ctx, store, project_id, {Logger, ZubAPI}, std::move(opts)));
    return Descriptor(std::move(resolved), api_client);
  }

  base::Result<CollectionsResponse> Get(const base::Context& ctx, const Descriptor& descriptor,
                                        std::string_view collection_id) override {
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.collections.Get");
    FinishOnExit finish(span);
    // Checked before the fetch, so an empty id costs no request.
    if (collection_id.empty()) return std::unexpected(ErrCollectionIDRequired);
    ASSIGN_OR_RETURN(CollectionsResponse received,
                     descriptor.APIClient().FetchCollection(descriptor.Project()->ID(), std::string(collection_id)));
    const base::json::List collections = ReceivedCollections(received);
    if (collections.Empty()) {
      return std::unexpected(base::Wrapf(ErrCollectionNotFound, "collection {}", collection_id));
    }
    Gathered gathered;
    // Default options set no layer limit. Only the first collection gets views, though any others
    // received would still be listed.
    RETURN_IF_ERROR(gathered.Load(descriptor.Project(), collections[0], {}));
    return gathered.Answer(std::move(received));
  }

  base::Result<CollectionsResponse> ListWithLimit(const base::Context& ctx, const Descriptor& descriptor,
                                                  int64_t limit) override {
    auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.collections.ListWithLimit");
    FinishOnExit finish(span);
    // Must come before the fetch, which dereferences the branch for its id.
    if (!descriptor.Branch()) return std::unexpected(apiutil::NewValidationError(apiutil::ErrNoBranch, "branch"));
    ASSIGN_OR_RETURN(CollectionsResponse received,
                     descriptor.APIClient().FetchCollections(descriptor.Project()->ID(), descriptor.Branch()->ID));
    Gathered gathered;
    for (const base::json::Value& collection : ReceivedCollections(received)) {
      // The limit applies to each Load, not to the total: with a limit of 4, collections of 6 and
      // 3 layers give 4 + 3 = 7 views.
      RETURN_IF_ERROR(gathered.Load(descriptor.Project(), collection, {.Limit = limit}));
    }
    return gathered.Answer(std::move(received));
  }

  const std::shared_ptr<foundation::logger::Manager> Logger;
  const std::shared_ptr<zubapi::Service> ZubAPI;
};

}  // namespace

std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts) {
  return std::make_shared<service>(
      apiutil::ServiceDefaults(std::move(opts.Logger), std::move(opts.ZubAPI), "[collections api]"));
}

}  // namespace desktopapi::collections
