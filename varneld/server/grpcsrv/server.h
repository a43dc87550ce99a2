// The service's RPC server: seven service records sharing the one core, the
// interceptor chains around every handler, and the framework's reflection.
// The server listens on no port of its own: the connections that the
// service accepts are handed to it one by one.
#pragma once

#include <grpcpp/server.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop-api/assets/service.h"
#include "desktop-api/commits/service.h"
#include "desktop-api/files/service.h"
#include "desktop-api/projects/service.h"
#include "foundation/tracing/tracing.h"
#include "varneld/proto/assets_service.grpc.pb.h"
#include "varneld/proto/branches_service.grpc.pb.h"
#include "varneld/proto/commits_service.grpc.pb.h"
#include "varneld/proto/files_service.grpc.pb.h"
#include "varneld/proto/meta_service.grpc.pb.h"
#include "varneld/proto/projects_service.grpc.pb.h"
#include "varneld/proto/trace_service.grpc.pb.h"
#include "varneld/server/core/core.h"
#include "varneld/server/grpcsrv/call.h"

namespace varneld::server::grpcsrv {

using CorePtr = std::shared_ptr<core::Core>;

// Each handler here answers through a ServerWriter, so a caller must read until the stream ends
// and then take the status. The record adds only the shared call wrapper and the core to the
// assets service it holds.
class AssetsServer final : public varneld::AssetsService::Service {
 public:
  // The pointers are taken by value and moved in, so the record shares ownership of all three
  // objects and they live at least as long as it does.
  AssetsServer(CorePtr core, std::shared_ptr<Calls> calls, std::shared_ptr<desktopapi::assets::Service> assets)
      : Core(std::move(core)), calls_(std::move(calls)), assets_(std::move(assets)) {}

  grpc::Status ExportChanged(grpc::ServerContext* call, const varneld::AssetsExportChangedRequest* request,
                             grpc::ServerWriter<varneld::AssetsExportChangedResponse>* writer) override;
  grpc::Status Export(grpc::ServerContext* call, const varneld::AssetsExportRequest* request,
                      grpc::ServerWriter<varneld::AssetsExportResponse>* writer) override;
  // Stops when its caller gives up: Shutdown waits for this handler, and the tests require that
  // neither a downloaded file nor the archive is left behind. The request's expand flag chooses
  // between separate files under the output path and one archive at it.
  grpc::Status Download(grpc::ServerContext* call, const varneld::AssetsDownloadRequest* request,
                        grpc::ServerWriter<varneld::AssetsDownloadResponse>* writer) override;
  grpc::Status HasChanges(grpc::ServerContext* call, const varneld::AssetsHasChangesRequest* request,
                          grpc::ServerWriter<varneld::AssetsHasChangesResponse>* writer) override;

  // Declared ahead of the private members, so it is initialised first and destroyed last whatever
  // order the constructor's list is written in.
  CorePtr Core;

 private:
  // Built from the core's unary and stream interceptors. A handler that answers through it gets
  // those chains, and an exception thrown in its body becomes a status instead of leaving the
  // handler.
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<desktopapi::assets::Service> assets_;
};

// Only forwards a branch's new name to the plug-ins; all other branch work
// stays in the command-line program.
class BranchesServer final : public varneld::BranchesService::Service {
 public:
  // Takes no desktop-api service, unlike the assets, commits, files and projects records, because
  // forwarding a name needs none.
  BranchesServer(CorePtr core, std::shared_ptr<Calls> calls) : Core(std::move(core)), calls_(std::move(calls)) {}

  // A notification still has a streamed response type, so its caller reads it like that of a
  // longer operation.
  grpc::Status NotifyUpdate(grpc::ServerContext* call, const varneld::BranchesNotifyUpdateRequest* request,
                            grpc::ServerWriter<varneld::BranchesNotifyUpdateResponse>* writer) override;

  CorePtr Core;

 private:
  std::shared_ptr<Calls> calls_;
};

// Shares the core with the other records, so what a files or projects call has written to the
// store is what these handlers read.
class CommitsServer final : public varneld::CommitsService::Service {
 public:
  CommitsServer(CorePtr core, std::shared_ptr<Calls> calls, std::shared_ptr<desktopapi::commits::Service> commits)
      : Core(std::move(core)), calls_(std::move(calls)), commits_(std::move(commits)) {}

  grpc::Status List(grpc::ServerContext* call, const varneld::CommitsListRequest* request,
                    grpc::ServerWriter<varneld::CommitsListResponse>* writer) override;
  grpc::Status Get(grpc::ServerContext* call, const varneld::CommitsGetRequest* request,
                   grpc::ServerWriter<varneld::CommitsGetResponse>* writer) override;
  grpc::Status Restore(grpc::ServerContext* call, const varneld::CommitsRestoreRequest* request,
                       grpc::ServerWriter<varneld::CommitsRestoreResponse>* writer) override;
  // The answer can be very large: for thousands of added layers a client must raise its own
  // receive limit. A finished call leaves derived data in the store under the project's name,
  // which can answer a repeated call at once.
  grpc::Status Changeset(grpc::ServerContext* call, const varneld::CommitsChangesetRequest* request,
                         grpc::ServerWriter<varneld::CommitsChangesetResponse>* writer) override;

  CorePtr Core;

 private:
  // Shared ownership keeps the interceptor chains alive for as long as a handler of this record
  // can run.
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<desktopapi::commits::Service> commits_;
};

// The private Target is the common step from a request to a file descriptor, with switches for the
// handlers that need no stream callbacks or no bundle identifiers. A change to it therefore
// touches each handler that resolves its target that way.
class FilesServer final : public varneld::FilesService::Service {
 public:
  FilesServer(CorePtr core, std::shared_ptr<Calls> calls, std::shared_ptr<desktopapi::files::Service> files)
      : Core(std::move(core)), calls_(std::move(calls)), files_(std::move(files)) {}

  grpc::Status Open(grpc::ServerContext* call, const varneld::FilesOpenRequest* request,
                    grpc::ServerWriter<varneld::FilesOpenResponse>* writer) override;
  grpc::Status Close(grpc::ServerContext* call, const varneld::FilesCloseRequest* request,
                     grpc::ServerWriter<varneld::FilesCloseResponse>* writer) override;
  // Puts a file from disk onto a branch of the project without committing it; a Commit on the same
  // project and branch then records it.
  grpc::Status Save(grpc::ServerContext* call, const varneld::FilesSaveRequest* request,
                    grpc::ServerWriter<varneld::FilesSaveResponse>* writer) override;
  grpc::Status Discard(grpc::ServerContext* call, const varneld::FilesDiscardRequest* request,
                       grpc::ServerWriter<varneld::FilesDiscardResponse>* writer) override;
  grpc::Status Upgrade(grpc::ServerContext* call, const varneld::FilesUpgradeRequest* request,
                       grpc::ServerWriter<varneld::FilesUpgradeResponse>* writer) override;
  grpc::Status Meta(grpc::ServerContext* call, const varneld::FilesMetaRequest* request,
                    grpc::ServerWriter<varneld::FilesMetaResponse>* writer) override;
  grpc::Status Import(grpc::ServerContext* call, const varneld::FilesImportRequest* request,
                      grpc::ServerWriter<varneld::FilesImportResponse>* writer) override;
  // Must stop soon after its caller's deadline, with or without concurrency, and then leave
  // neither the output file nor a partial copy next to it.
  grpc::Status Export(grpc::ServerContext* call, const varneld::FilesExportRequest* request,
                      grpc::ServerWriter<varneld::FilesExportResponse>* writer) override;
  grpc::Status GeneratePreviews(grpc::ServerContext* call, const varneld::FilesGeneratePreviewsRequest* request,
                                grpc::ServerWriter<varneld::FilesGeneratePreviewsResponse>* writer) override;
  grpc::Status RemoveEditingFile(grpc::ServerContext* call, const varneld::FilesRemoveEditingFileRequest* request,
                                 grpc::ServerWriter<varneld::FilesRemoveEditingFileResponse>* writer) override;
  grpc::Status CreateEditingFile(grpc::ServerContext* call, const varneld::FilesCreateEditingFileRequest* request,
                                 grpc::ServerWriter<varneld::FilesCreateEditingFileResponse>* writer) override;
  grpc::Status Create(grpc::ServerContext* call, const varneld::FilesCreateRequest* request,
                      grpc::ServerWriter<varneld::FilesCreateResponse>* writer) override;
  grpc::Status AddLibraries(grpc::ServerContext* call, const varneld::FilesAddLibrariesRequest* request,
                            grpc::ServerWriter<varneld::FilesAddLibrariesResponse>* writer) override;
  grpc::Status RemoveLibraries(grpc::ServerContext* call, const varneld::FilesRemoveLibrariesRequest* request,
                               grpc::ServerWriter<varneld::FilesRemoveLibrariesResponse>* writer) override;
  // The new commit, with its sha, comes in the final response, which is the last message of the
  // stream.
  grpc::Status Commit(grpc::ServerContext* call, const varneld::FilesCommitRequest* request,
                      grpc::ServerWriter<varneld::FilesCommitResponse>* writer) override;
  grpc::Status Replace(grpc::ServerContext* call, const varneld::FilesReplaceRequest* request,
                       grpc::ServerWriter<varneld::FilesReplaceResponse>* writer) override;
  grpc::Status Remove(grpc::ServerContext* call, const varneld::FilesRemoveRequest* request,
                      grpc::ServerWriter<varneld::FilesRemoveResponse>* writer) override;
  grpc::Status Rename(grpc::ServerContext* call, const varneld::FilesRenameRequest* request,
                      grpc::ServerWriter<varneld::FilesRenameResponse>* writer) override;
  grpc::Status Restore(grpc::ServerContext* call, const varneld::FilesRestoreRequest* request,
                       grpc::ServerWriter<varneld::FilesRestoreResponse>* writer) override;

  CorePtr Core;

 private:
  // The call's target, resolved with the stream's callbacks unless
  // `callbacks` is false and with the configuration's bundle identifiers
  // unless `bundle_ids` is false; a non-empty `phrase` wraps a failed
  // resolution (a store that cannot be built is never wrapped).
  template <class Response, class Request>
  base::Result<std::shared_ptr<desktopapi::files::Descriptor>> Target(const base::Context& ctx, const Request& request,
                                                                      const StreamPtr<Response>& stream,
                                                                      desktopapi::apiutil::ResolveDescriptorOpts opts,
                                                                      std::string_view phrase = {},
                                                                      bool callbacks = true, bool bundle_ids = true);

  std::shared_ptr<Calls> calls_;
  // Kept next to the core because Target returns this service's descriptor type, and the
  // operations on files take their work from here.
  std::shared_ptr<desktopapi::files::Service> files_;
};

// Together with the trace record, the simplest kind: a single unary method, so no writer and no
// progress messages.
class MetaServer final : public varneld::MetaService::Service {
 public:
  MetaServer(CorePtr core, std::shared_ptr<Calls> calls) : Core(std::move(core)), calls_(std::move(calls)) {}
  // Needs no configuration in the request, so a client can use it to learn whether the server is
  // up before it has chosen a store.
  grpc::Status Ping(grpc::ServerContext* call, const varneld::MetaPingRequest* request,
                    varneld::MetaPingResponse* response) override;
  CorePtr Core;

 private:
  std::shared_ptr<Calls> calls_;
};

// Holds the transfer operations, which may run for a long time and report progress from threads of
// their own. They must end when the caller's context does, because Shutdown waits for them.
class ProjectsServer final : public varneld::ProjectsService::Service {
 public:
  ProjectsServer(CorePtr core, std::shared_ptr<Calls> calls, std::shared_ptr<desktopapi::projects::Service> projects)
      : Core(std::move(core)), calls_(std::move(calls)), projects_(std::move(projects)) {}

  grpc::Status NotifyHasChanges(grpc::ServerContext* call, const varneld::ProjectsNotifyHasChangesRequest* request,
                                grpc::ServerWriter<varneld::ProjectsNotifyHasChangesResponse>* writer) override;
  // File ids must be well-formed, or the single entry * by itself. A * listed together with a real
  // id is refused as an invalid argument, and nothing is sent to the plug-in.
  grpc::Status NotifyCommit(grpc::ServerContext* call, const varneld::ProjectsNotifyCommitRequest* request,
                            grpc::ServerWriter<varneld::ProjectsNotifyCommitResponse>* writer) override;
  // The configuration's store implementation is checked before anything is created, so a refused
  // clone leaves no repository folder. A clone that is given up midway leaves none either.
  grpc::Status Clone(grpc::ServerContext* call, const varneld::ProjectsCloneRequest* request,
                     grpc::ServerWriter<varneld::ProjectsCloneResponse>* writer) override;
  // Given up midway, it must leave the project's references and object files exactly as they were.
  grpc::Status Fetch(grpc::ServerContext* call, const varneld::ProjectsFetchRequest* request,
                     grpc::ServerWriter<varneld::ProjectsFetchResponse>* writer) override;
  grpc::Status Push(grpc::ServerContext* call, const varneld::ProjectsPushRequest* request,
                    grpc::ServerWriter<varneld::ProjectsPushResponse>* writer) override;
  // A project without a master branch is no error: the call succeeds with a final response that
  // lists no branches.
  grpc::Status Pull(grpc::ServerContext* call, const varneld::ProjectsPullRequest* request,
                    grpc::ServerWriter<varneld::ProjectsPullResponse>* writer) override;
  grpc::Status Remove(grpc::ServerContext* call, const varneld::ProjectsRemoveRequest* request,
                      grpc::ServerWriter<varneld::ProjectsRemoveResponse>* writer) override;
  // Takes the project's write lock before it reads the status, and may refresh the index at the
  // end. A call stopped by its deadline must leave the index file untouched.
  grpc::Status HasChanges(grpc::ServerContext* call, const varneld::ProjectsHasChangesRequest* request,
                          grpc::ServerWriter<varneld::ProjectsHasChangesResponse>* writer) override;
  grpc::Status Repack(grpc::ServerContext* call, const varneld::ProjectsRepackRequest* request,
                      grpc::ServerWriter<varneld::ProjectsRepackResponse>* writer) override;
  // Unary, unlike the other methods of this record: it fills one final response and has no stream
  // on which to report progress.
  grpc::Status PartialRepack(grpc::ServerContext* call, const varneld::ProjectsPartialRepackRequest* request,
                             varneld::ProjectsPartialRepackFinalResponse* response) override;
  // Must keep a branch that was never pushed, and the project that holds it, since no remote has a
  // copy.
  grpc::Status Cleanup(grpc::ServerContext* call, const varneld::ProjectsCleanupRequest* request,
                       grpc::ServerWriter<varneld::ProjectsCleanupResponse>* writer) override;

  CorePtr Core;

 private:
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<desktopapi::projects::Service> projects_;
};

// Rebuilds spans that a client describes and sends them on through a tracer chosen by the span's
// service name. The mutex member makes the record neither copyable nor movable, so it has to stay
// where it was built.
class TraceServer final : public varneld::TraceService::Service {
 public:
  TraceServer(CorePtr core, std::shared_ptr<Calls> calls) : Core(std::move(core)), calls_(std::move(calls)) {}
  // A request without a span or without a start time is refused as an invalid argument. A trace id
  // that is too long is not: the span goes out under fresh ids and without its references.
  grpc::Status Span(grpc::ServerContext* call, const varneld::TraceSpanRequest* request,
                    varneld::TraceSpanResponse* response) override;
  CorePtr Core;

  // The tracer of a service name, made on first use.
  std::shared_ptr<foundation::tracing::Tracer> TracerFor(const std::string& service_name);

 private:
  std::shared_ptr<Calls> calls_;
  std::mutex mu_;  // guards tracers_ and closers_
  // Keyed by service name, so repeated spans of one service reuse one tracer: a second lookup of
  // desktop returns the same pointer as the first.
  std::map<std::string, std::shared_ptr<foundation::tracing::Tracer>> tracers_;
  std::vector<std::function<void()>> closers_;
};

// Can be moved but not copied, because it owns the framework's server through a unique_ptr; this
// is what lets NewServer return it by value.
class Server {
 public:
  // Serves a connection accepted by the service (the file descriptor is
  // the server's from now on).
  void ServeConnection(int fd);
  // Ends every call and refuses new ones.
  void Shutdown();

  // The service records outlive the framework's server that calls them.
  std::vector<std::shared_ptr<grpc::Service>> Services;
  // Must stay declared after Services. Members are destroyed in reverse order, so the framework's
  // server goes first, while the records it calls still exist.
  std::unique_ptr<grpc::Server> RPC;
};

// Builds and starts the server with the process's global tracer.
Server NewServer(CorePtr core);

}  // namespace varneld::server::grpcsrv
