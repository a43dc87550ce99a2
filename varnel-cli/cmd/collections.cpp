// The collections group: a project's collections of layers from the web API,
// with the file data to render their previews; always in-process.
#include <memory>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/collections/service.h"
#include "foundation/api/api.h"
#include "varnel-cli/cmd/body.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmdfmt/progress.h"

namespace cli::cmd {
namespace {


namespace apiutil = desktopapi::apiutil;
namespace collections = desktopapi::collections;

// The web API's statuses that have an error line of their own; any other
// failure stays as it is.
base::Error StatusAsLine(const base::Error& err) {
  namespace api = foundation::api;
  // A row points to the library's own error value instead of holding a copy, and base::Is compares
  // against that.
  struct Status {
    const base::Error* value;
    const char* code;
    const char* message;
  };
  static const Status kStatuses[] = {
      {&api::ErrUnauthorized, "unauthorized", "This command requires authentication."},
      {&api::ErrForbidden, "forbidden", "This command is forbidden."},
      {&api::ErrNotFound, "not_found", "The requested resource couldn't be found."},
      {&api::ErrTooManyRequests, "too_many_requests", "There are too many requests for this resource at this time."},
      {&api::ErrServiceUnavailable, "service_unavailable", "The requested service is unavailable."},
  };
  // The check also finds a status under added context. The match is replaced by a new error, so
  // the API's own text and any context inside it are gone, and a 403 reads "This command is
  // forbidden."
  for (const Status& s : kStatuses) {
    if (base::Is(err, *s.value)) return cmdfmt::NewJsonError(s.code, s.message);
  }
  // Handing the error back untouched keeps its text for the log, as with a status of 500.
  return err;
}

struct ListFlags {
  std::string BranchID;
  // Zero lifts the limit: a collection of six layers then comes back with all six, against four by
  // default.
  int64_t LayersLimit = collections::kListLimit;
};
struct GetFlags {
  std::string ProjectID;
};

// The record both subcommands share: one collections operations service,
// made when the group is built.
class collectionsCLIService {
 public:
  collectionsCLIService() : svc_(collections::NewServiceWithOpts()) {}

  void newCollections(Command& root);

 private:
  void newCollectionsList(Command& group);
  void newCollectionsGet(Command& group);

  BodyResult collectionsList(const base::Context& ctx, const ListFlags& f, const std::string& project_id);
  BodyResult collectionsGet(const base::Context& ctx, const GetFlags& f, const std::string& collection_id);

  // Resolution with the web API's client, the group's callbacks and the
  // network flag.
  base::Result<collections::Descriptor> Resolve(const base::Context& ctx, const std::string& project_id,
                                                std::string branch_id);

  // The run callbacks capture this and reach the service through it, so the object must live as
  // long as the command tree.
  std::shared_ptr<collections::Service> svc_;
};

base::Result<collections::Descriptor> collectionsCLIService::Resolve(const base::Context& ctx,
                                                                     const std::string& project_id,
                                                                     std::string branch_id) {
  // The client is made on each run and not in the constructor, because the flags have not been
  // parsed yet when the group is built.
  const foundation::api::Client client{.URL = Flags().APIURL, .Token = Flags().UserToken};
  auto d = svc_->ResolveDescriptor(ctx, GetStore(), project_id, client,
                                   apiutil::ResolveDescriptorOpts{.BranchID = std::move(branch_id),
                                                                  .OnProgress = cmdfmt::PrintFetchProgress,
                                                                  .OnEntity = cmdfmt::PrintEntities,
                                                                  .SkipNetworkOps = Flags().SkipNetworkReadOps});
  // The added context leaves the cause findable, so a missing project can still be told from other
  // failures.
  if (!d) return std::unexpected(base::Wrap(d.error(), "could not create descriptor"));
  return d;
}

void collectionsCLIService::newCollections(Command& root) {
  Command& group = root.AddCommand("collections", "Interact with collections");
  newCollectionsList(group);
  newCollectionsGet(group);
}

// collections list

void collectionsCLIService::newCollectionsList(Command& group) {
  Command& cmd =
      group.AddCommand("list PROJECT_ID", "Get a list of collections with enough file data to render previews");
  // The parser keeps references to these fields and fills them after this function has returned,
  // so they must be static. The callback reads the same object when it runs.
  static ListFlags f;
  cmd.App().add_option("--branch-id", f.BranchID, "filter collections to a single branch");
  cmd.App()
      .add_option("--layersLimit", f.LayersLimit, "number of layers to fetch per collection (default 4)")
      ->default_str("4");
  // With exactly one argument guaranteed, the callback can use args[0] without a check of its own.
  cmd.SetArgs(ExactArgs(1));
  // The token check is the outermost layer, so a run without a token ends before a span is opened
  // or the body starts.
  cmd.SetRun(RequireToken(PrintRes(
      Spanned([this](const base::Context& ctx, const Args& args) { return collectionsList(ctx, f, args[0]); }))));
}

BodyResult collectionsCLIService::collectionsList(const base::Context& ctx, const ListFlags& f,
                                                  const std::string& project_id) {
  StartKillWatcher(ctx);
  // The web API knows the main branch as "master", so "main" is translated before it goes into the
  // descriptor.
  auto d = Resolve(ctx, project_id, MainAsMaster(f.BranchID));
  if (!d) return Failed(project_id, d.error());
  auto listed = svc_->ListWithLimit(ctx, *d, f.LayersLimit);
  // The status is translated first and wrapped afterwards. The other way round, the replacement
  // would swallow the context whenever a status matches.
  if (!listed) return Failed(project_id, base::Wrap(StatusAsLine(listed.error()), "could not list collections"));
  return Succeeded(project_id, cmdfmt::DataOnly(std::move(*listed)));
}

// collections get

void collectionsCLIService::newCollectionsGet(Command& group) {
  Command& cmd = group.AddCommand("get COLLECTION_ID", "Get a collection along with its files, pages, and layers");
  // Static for the same reason as the flags of list. The option is not required, and without it
  // the project ID stays empty all the way through resolving and reporting.
  static GetFlags f;
  cmd.App().add_option("--project-id", f.ProjectID, "filter collections to a single project");
  cmd.SetArgs(ExactArgs(1));
  // Unlike list, this has no token check in front: whatever token the flags hold is sent, and the
  // API decides.
  cmd.SetRun(PrintRes(
      Spanned([this](const base::Context& ctx, const Args& args) { return collectionsGet(ctx, f, args[0]); })));
}

BodyResult collectionsCLIService::collectionsGet(const base::Context& ctx, const GetFlags& f,
                                                 const std::string& collection_id) {
  StartKillWatcher(ctx);
  // The collection is named by its own ID, so no branch is given to narrow the search.
  auto d = Resolve(ctx, f.ProjectID, "");
  if (!d) return Failed(f.ProjectID, d.error());
  auto got = svc_->Get(ctx, *d, collection_id);
  if (!got) {
    // The context names the collection, since the project ID alone would not tell which request
    // failed.
    return Failed(f.ProjectID,
                  base::Wrap(StatusAsLine(got.error()), fmt::format("could not get collection {}", collection_id)));
  }
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(std::move(*got)));
}

}  // namespace

void AddCollectionsCommands(Command& root) {
  // Built once with the tree and kept for the process.
  static collectionsCLIService service;
  service.newCollections(root);
}

}  // namespace cli::cmd
