// The Files service: every operation on design files that the command-line
// program hands to the service, each run by the files operations service
// with its progress streamed to the caller.
#include <fmt/format.h>

#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/errors.h"
#include "files/fileapi/file.h"
#include "foundation/logger/logger.h"
#include "varneld/proto/service_convert.h"
#include "varneld/server/grpcsrv/internal/handler.h"
#include "varneld/server/grpcsrv/server.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/json/jsonv1/views.h"

namespace varneld::server::grpcsrv {

namespace {

namespace apiutil = desktopapi::apiutil;
namespace dfiles = desktopapi::files;
using Opts = apiutil::ResolveDescriptorOpts;
using internal::ConfigOf;
using internal::SendFinal;
using internal::SkipNetwork;

// The targets that a handler sets by itself, whatever the request says: Close, Save, Discard and
// Commit work on the working copy, while Import, AddLibraries, RemoveLibraries, Remove and Rename
// work on the head. The other handlers pass the request's sha on, or set none.
const std::string kWorkingCopy(apiutil::kWorkingCopySHA);
const std::string kHead(apiutil::kSHAHead);

// A request without a config gives the same empty list as one whose config names no bundles.
template <class Request>
std::vector<std::string> BundleIDs(const Request& request) {
  if (!request.has_config()) return {};
  return {request.config().bundle_ids().begin(), request.config().bundle_ids().end()};
}

// Copies the ids of a repeated field into the vector that the files operations take; an empty
// field gives an empty vector.
std::vector<std::string> List(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

// A commit through its JSON view.
base::Result<varneld::Commit> CommitThroughView(zub::Commit& commit) {
  // Making the view can fail, so this returns a result, unlike NewCommitFromZub, which other
  // handlers use to fill the same message. Upgrade, AddLibraries and RemoveLibraries answer
  // through here.
  auto view = zub::json::jsonv1::NewCommit(commit);
  if (!view) return std::unexpected(base::Wrap(view.error(), "could not convert zub commit to json"));
  return proto::NewCommit(*view);
}

}  // namespace

// The common start of every handler here: it finds the store of the request's configuration and
// resolves the project and `opts` to the descriptor that the operation then works on. A non-empty
// `phrase` wraps a failure to resolve. Without `callbacks` the resolving reports nothing to the
// stream, and without `bundle_ids` the configuration's bundles are left out. Request and Response
// are deduced from the arguments, so a handler names neither.
template <class Response, class Request>
base::Result<std::shared_ptr<dfiles::Descriptor>> FilesServer::Target(const base::Context& ctx, const Request& request,
                                                                      const StreamPtr<Response>& stream, Opts opts,
                                                                      std::string_view phrase, bool callbacks,
                                                                      bool bundle_ids) {
  // A failure to get the store returns from here, before `phrase` is looked at, so it reaches the
  // caller with the status and text that StoreFor gave it.
  ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(request)));
  // The callbacks are set here and not by the handlers, since they need the stream; they replace
  // whatever `opts` held for them.
  if (callbacks) {
    opts.OnProgress = internal::ProgressTo(stream);
    opts.OnEntity = internal::EntitiesTo(stream);
  }
  auto d = files_->ResolveDescriptor(ctx, store, request.project_id(),
                                     bundle_ids ? BundleIDs(request) : std::vector<std::string>{}, std::move(opts));
  // Only a failed resolve is wrapped. With no phrase the error goes out as the resolver made it,
  // as it does for Open or Meta.
  if (!d && !phrase.empty()) return std::unexpected(base::Wrap(d.error(), phrase));
  return d;
}

grpc::Status FilesServer::Open(grpc::ServerContext* call, const varneld::FilesOpenRequest* request,
                               grpc::ServerWriter<varneld::FilesOpenResponse>* writer) {
  using Response = varneld::FilesOpenResponse;
  // The handler may capture the request and the server by reference: Streaming returns only when
  // the handler has, with the status made from its error. The stream is the exception, as
  // callbacks given to an operation may hold it for longer.
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Open", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // With commit_only set, the resolver is told that a commit sha is all that it has to find;
        // CreateEditingFile passes the same flag.
        ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream,
                                        Opts{.BranchID = request->branch_id(),
                                             .SHA = request->sha(),
                                             .SkipNetworkOps = SkipNetwork(*request),
                                             .OnlyRequireCommitSHA = request->commit_only()}));
        // A failure returns before SendFinal, so a caller that receives the final message knows
        // that the file was opened. The other handlers keep this order too.
        RETURN_IF_ERROR(files_->Open(ctx, *d, request->file_id(), request->project_name(), request->focused_object_id(),
                                     request->with_concurrency(), request->master_to_main()));
        return SendFinal(stream);
      });
}

grpc::Status FilesServer::Close(grpc::ServerContext* call, const varneld::FilesCloseRequest* request,
                                grpc::ServerWriter<varneld::FilesCloseResponse>* writer) {
  using Response = varneld::FilesCloseResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Close", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // The request chooses the branch but not the commit: closing concerns the files as they
        // are being edited, so the target is the working copy.
        ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream,
                                        Opts{.BranchID = request->branch_id(),
                                             .SHA = kWorkingCopy,
                                             .SkipNetworkOps = SkipNetwork(*request)}));
        // The ids are passed on as they came, an empty list included; what that means is for the
        // operation to decide.
        RETURN_IF_ERROR(files_->Close(ctx, *d, List(request->file_ids()), request->save(), request->close_read_only()));
        return SendFinal(stream);
      });
}

grpc::Status FilesServer::Save(grpc::ServerContext* call, const varneld::FilesSaveRequest* request,
                               grpc::ServerWriter<varneld::FilesSaveResponse>* writer) {
  using Response = varneld::FilesSaveResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Save", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // Refused before the store is touched, so a request without a branch costs no resolving.
        if (request->branch_id().empty()) return base::Error::New("branch id is required");
        // An empty path passes this check and goes on to the operation as it is.
        RETURN_IF_ERROR(RequireAbsolutePath("file_path", request->file_path()));
        // Saving differs from its neighbours in two ways: network operations are skipped whatever
        // the request asks for, and resolving gets no callbacks, so it puts no progress on the
        // stream. The empty phrase leaves a resolving error unwrapped.
        ASSIGN_OR_RETURN(
            auto d,
            Target(ctx, *request, stream,
                   Opts{.BranchID = request->branch_id(), .SHA = kWorkingCopy, .SkipNetworkOps = true}, {}, false));
        RETURN_IF_ERROR(files_->Save(ctx, *d, request->file_path(), request->file_id(), request->file_name(),
                                     request->read_metadata()));
        return SendFinal(stream);
      });
}

grpc::Status FilesServer::Discard(grpc::ServerContext* call, const varneld::FilesDiscardRequest* request,
                                  grpc::ServerWriter<varneld::FilesDiscardResponse>* writer) {
  using Response = varneld::FilesDiscardResponse;
  return calls_->Streaming<Response>(call, "/varneld.FilesService/Discard", writer,
                                     [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
                                       // Only the working copy has changes to discard, so the
                                       // target is fixed to it, while the request still decides
                                       // about the network.
                                       ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream,
                                                                       Opts{.BranchID = request->branch_id(),
                                                                            .SHA = kWorkingCopy,
                                                                            .SkipNetworkOps = SkipNetwork(*request)}));
                                       RETURN_IF_ERROR(files_->DiscardChanges(ctx, *d, List(request->file_ids())));
                                       return SendFinal(stream);
                                     });
}

grpc::Status FilesServer::Upgrade(grpc::ServerContext* call, const varneld::FilesUpgradeRequest* request,
                                  grpc::ServerWriter<varneld::FilesUpgradeResponse>* writer) {
  using Response = varneld::FilesUpgradeResponse;
  using Progress = varneld::FilesUpgradeProgressResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Upgrade", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // The network flag is not set from the request here, so the resolver's default for it
        // applies.
        ASSIGN_OR_RETURN(auto d,
                         Target(ctx, *request, stream, Opts{.BranchID = request->branch_id(), .SHA = request->sha()}));
        // Makes one callback for each stage, differing only in the type it reports: the one made
        // with SAVING, called for the file "a", sends a progress message of type SAVING with the
        // file id "a".
        auto listener = [&stream](Progress::Type type) {
          // The stream is captured by value, which keeps it alive for as long as the operation
          // holds the callback. A report that comes after the handler has returned then fails in
          // Send instead of using a writer that is gone. The result of a send is dropped: when the
          // caller has left, it is the context that ends the work.
          return [stream, type](const std::string& file_id) {
            Response response;
            response.mutable_progress()->set_type(type);
            response.mutable_progress()->set_file_id(file_id);
            (void)stream->Send(response);
          };
        };
        // The listeners are told apart by position alone: upgrading, saving, complete. All three
        // have one type, so the compiler would not notice two of them swapped.
        ASSIGN_OR_RETURN(auto commit, files_->Upgrade(ctx, *d, List(request->file_ids()), request->with_concurrency(),
                                                      listener(Progress::UPGRADING), listener(Progress::SAVING),
                                                      listener(Progress::COMPLETE)));
        varneld::FilesUpgradeFinalResponse final;
        // The commit is converted straight into the final message, and a failed conversion ends
        // the call without one.
        ASSIGN_OR_RETURN(*final.mutable_commit(), CommitThroughView(*commit));
        return SendFinal(stream, std::move(final));
      });
}

grpc::Status FilesServer::Meta(grpc::ServerContext* call, const varneld::FilesMetaRequest* request,
                               grpc::ServerWriter<varneld::FilesMetaResponse>* writer) {
  using Response = varneld::FilesMetaResponse;
  return calls_->Streaming<Response>(call, "/varneld.FilesService/Meta", writer,
                                     [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
                                       ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream,
                                                                       Opts{.BranchID = request->branch_id(),
                                                                            .SHA = request->sha(),
                                                                            .SkipNetworkOps = SkipNetwork(*request)}));
                                       // The operation hands back a view of the file, which is
                                       // converted and sent as the only content of the final
                                       // message.
                                       ASSIGN_OR_RETURN(auto view, files_->Meta(ctx, *d, request->file_id()));
                                       varneld::FilesMetaFinalResponse final;
                                       *final.mutable_file() = proto::NewFile(view);
                                       return SendFinal(stream, std::move(final));
                                     });
}

grpc::Status FilesServer::Import(grpc::ServerContext* call, const varneld::FilesImportRequest* request,
                                 grpc::ServerWriter<varneld::FilesImportResponse>* writer) {
  using Response = varneld::FilesImportResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Import", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // All the paths are checked before anything is resolved or imported. With "/a/one" and
        // "two" the second is refused, and the first is not imported either.
        for (const auto& p : request->params()) RETURN_IF_ERROR(RequireAbsolutePath("path", p.path()));
        // Files are imported onto the head of the branch; the request has no say in the commit,
        // and its network flag is not read.
        ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream, Opts{.BranchID = request->branch_id(), .SHA = kHead}));
        std::vector<dfiles::ImportFileParams> params;
        // The order of the request is kept, and each parameter becomes one entry, so repeated
        // paths are passed on as repeated.
        for (const auto& p : request->params()) {
          params.push_back({.Path = p.path(), .FileID = p.file_id(), .Name = p.name(), .IsLibrary = p.is_library()});
        }
        // Each report names a file by the path that the caller gave for it, which lets the caller
        // match it to its own list. As in Upgrade, the callback shares ownership of the stream and
        // drops the result of the send.
        ASSIGN_OR_RETURN(auto imported, files_->Import(ctx, *d, params, [stream](const dfiles::ImportFileParams& file) {
          Response response;
          response.mutable_progress()->set_path(file.Path);
          (void)stream->Send(response);
        }));
        varneld::FilesImportFinalResponse final;
        // The result is a pair with the commit first and the imported files second; the infos
        // follow the order of those files.
        for (const auto& file : imported.second) *final.add_infos() = proto::NewInfoFromFileAPI(*file);
        *final.mutable_commit() = proto::NewCommitFromZub(*imported.first);
        return SendFinal(stream, std::move(final));
      });
}

grpc::Status FilesServer::Export(grpc::ServerContext* call, const varneld::FilesExportRequest* request,
                                 grpc::ServerWriter<varneld::FilesExportResponse>* writer) {
  using Response = varneld::FilesExportResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Export", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // The service writes the output itself, so a relative path would be resolved against the
        // service's working folder and not the caller's.
        RETURN_IF_ERROR(RequireAbsolutePath("output_file_path", request->output_file_path()));
        ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream,
                                        Opts{.BranchID = request->branch_id(),
                                             .SHA = request->sha(),
                                             .SkipNetworkOps = SkipNetwork(*request)}));
        // The operation returns a name, which is all that the final message carries; the exported
        // file itself is not streamed.
        ASSIGN_OR_RETURN(auto name, files_->Export(ctx, *d, request->file_id(), request->output_file_path(),
                                                   request->with_concurrency()));
        varneld::FilesExportFinalResponse final;
        final.set_name(name);
        return SendFinal(stream, std::move(final));
      });
}

grpc::Status FilesServer::GeneratePreviews(grpc::ServerContext* call,
                                           const varneld::FilesGeneratePreviewsRequest* request,
                                           grpc::ServerWriter<varneld::FilesGeneratePreviewsResponse>* writer) {
  using Response = varneld::FilesGeneratePreviewsResponse;
  using Progress = varneld::FilesGeneratePreviewsProgressResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/GeneratePreviews", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // The format is checked as if it were a path. Only its root counts for that, so whatever
        // pattern follows in the rest of it does not matter.
        RETURN_IF_ERROR(RequireAbsolutePath("output_path_format", request->output_path_format()));
        ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream,
                                        Opts{.BranchID = request->branch_id(),
                                             .SHA = request->sha(),
                                             .SkipNetworkOps = SkipNetwork(*request)}));
        // Called with the outcome for a layer. A failed layer is reported and does not by itself
        // end the call, whose result is what GeneratePreviews returns. The stream is captured by
        // value, as in Upgrade, since the callback may run on another task.
        auto on_preview = [stream](const std::string& layer_id, const base::Error& err) {
          auto log = foundation::logger::Default();
          Response response;
          response.mutable_progress()->set_layer_id(layer_id);
          if (err) {
            // The reason goes to the service's log only: the progress message has the layer's id
            // and FAILED, with no text.
            log->Errorf("generate-preview progress error: {}", err.Message());
            response.mutable_progress()->set_type(Progress::FAILED);
          } else {
            log->Infof("preview generated for layer {}", layer_id);
            response.mutable_progress()->set_type(Progress::COMPLETED);
          }
          (void)stream->Send(response);
        };
        // Progress messages can be on the stream already when this fails, so a caller may have
        // seen COMPLETED layers and still get an error status.
        RETURN_IF_ERROR(files_->GeneratePreviews(ctx, *d, request->file_id(), request->output_path_format(),
                                                 request->scale(), List(request->layer_ids()), request->use_tool(),
                                                 request->with_concurrency(), on_preview));
        return SendFinal(stream);
      });
}

grpc::Status FilesServer::RemoveEditingFile(grpc::ServerContext* call,
                                            const varneld::FilesRemoveEditingFileRequest* request,
                                            grpc::ServerWriter<varneld::FilesRemoveEditingFileResponse>* writer) {
  using Response = varneld::FilesRemoveEditingFileResponse;
  return calls_->Streaming<Response>(call, "/varneld.FilesService/RemoveEditingFile", writer,
                                     [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
                                       ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream,
                                                                       Opts{.BranchID = request->branch_id(),
                                                                            .SHA = request->sha(),
                                                                            .SkipNetworkOps = SkipNetwork(*request)}));
                                       // The editing file goes first. If removing it fails, the
                                       // call ends here and the cache file is kept even when
                                       // clear_cache is set.
                                       RETURN_IF_ERROR(files_->RemoveEditingFile(ctx, *d, request->file_id()));
                                       // Both removals use the same descriptor and file id, so the
                                       // cache file belongs to the same target as the editing
                                       // file.
                                       if (request->clear_cache())
                                         RETURN_IF_ERROR(files_->RemoveCacheFile(ctx, *d, request->file_id()));
                                       return SendFinal(stream);
                                     });
}

grpc::Status FilesServer::CreateEditingFile(grpc::ServerContext* call,
                                            const varneld::FilesCreateEditingFileRequest* request,
                                            grpc::ServerWriter<varneld::FilesCreateEditingFileResponse>* writer) {
  using Response = varneld::FilesCreateEditingFileResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/CreateEditingFile", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // Takes the same options as Open, with the addition of a phrase around a failure to
        // resolve.
        ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream,
                                        Opts{.BranchID = request->branch_id(),
                                             .SHA = request->sha(),
                                             .SkipNetworkOps = SkipNetwork(*request),
                                             .OnlyRequireCommitSHA = request->commit_only()},
                                        "could not get descriptor"));
        // The path is used only to tell success from failure; it is not sent, and the caller gets
        // a final message without it.
        auto path = files_->CreateEditingFile(ctx, *d, request->file_id(), request->project_name(),
                                              request->with_concurrency(), request->master_to_main());
        if (!path) return base::Wrap(path.error(), "could not create editing file");
        return SendFinal(stream);
      });
}

grpc::Status FilesServer::Create(grpc::ServerContext* call, const varneld::FilesCreateRequest* request,
                                 grpc::ServerWriter<varneld::FilesCreateResponse>* writer) {
  using Response = varneld::FilesCreateResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Create", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // Only the branch is set, so the resolver's defaults decide about the commit and the
        // network.
        ASSIGN_OR_RETURN(
            auto d, Target(ctx, *request, stream, Opts{.BranchID = request->branch_id()}, "could not get descriptor"));
        auto created = files_->Create(ctx, *d, request->file_name(), request->file_type(), request->is_library());
        if (!created) {
          // The error names the file as the caller would see it: file_name "logo" and file_type
          // "ext" give "could not create file logo.ext".
          return base::Wrapf(created.error(), "could not create file {}.{}", request->file_name(),
                             request->file_type());
        }
        varneld::FilesCreateFinalResponse final;
        // The pair holds the new file first and the commit that added it second. The caller gets
        // the ids of both and can ask for the rest with them.
        final.set_file_id(created->first->ID());
        final.set_sha(created->second->SHA());
        return SendFinal(stream, std::move(final));
      });
}

grpc::Status FilesServer::AddLibraries(grpc::ServerContext* call, const varneld::FilesAddLibrariesRequest* request,
                                       grpc::ServerWriter<varneld::FilesAddLibrariesResponse>* writer) {
  using Response = varneld::FilesAddLibrariesResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/AddLibraries", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream, Opts{.BranchID = request->branch_id(), .SHA = kHead},
                                        "could not get descriptor"));
        std::vector<zub::LibraryFile> libraries;
        for (const auto& l : request->libraries()) {
          // A library is described by its file, project and branch, each with id and name. The
          // values are taken from the request as they are, with no check here.
          libraries.push_back(zub::LibraryFile{.FileID = l.file_id(),
                                               .Name = l.name(),
                                               .Type = l.type(),
                                               .ProjectID = l.project_id(),
                                               .ProjectName = l.project_name(),
                                               .BranchID = l.branch_id(),
                                               .BranchName = l.branch_name()});
        }
        // Declared before the operation runs because two outcomes send it: with a commit, or empty
        // when there was nothing to add.
        varneld::FilesAddLibrariesFinalResponse final;
        auto commit = files_->AddLibraries(ctx, *d, libraries);
        if (!commit) {
          // Libraries that are there already count as success, so the same request can be
          // repeated. No commit was made, and the caller can tell by the final message having
          // none.
          if (commit.error() == apiutil::ErrLibrariesAlreadyExist) return SendFinal(stream, std::move(final));
          return base::Wrap(commit.error(), "could not add libraries");
        }
        ASSIGN_OR_RETURN(*final.mutable_commit(), CommitThroughView(**commit));
        return SendFinal(stream, std::move(final));
      });
}

grpc::Status FilesServer::RemoveLibraries(grpc::ServerContext* call,
                                          const varneld::FilesRemoveLibrariesRequest* request,
                                          grpc::ServerWriter<varneld::FilesRemoveLibrariesResponse>* writer) {
  using Response = varneld::FilesRemoveLibrariesResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/RemoveLibraries", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream, Opts{.BranchID = request->branch_id(), .SHA = kHead},
                                        "could not get descriptor"));
        varneld::FilesRemoveLibrariesFinalResponse final;
        // Libraries are removed by file id alone, while AddLibraries needs the full description of
        // each.
        auto commit = files_->RemoveLibraries(ctx, *d, List(request->file_ids()));
        if (!commit) {
          // The mirror of AddLibraries: libraries that were not there leave the wanted state in
          // place, so the answer is a success without a commit.
          if (commit.error() == apiutil::ErrLibrariesDidNotExist) return SendFinal(stream, std::move(final));
          return base::Wrap(commit.error(), "could not remove libraries");
        }
        ASSIGN_OR_RETURN(*final.mutable_commit(), CommitThroughView(**commit));
        return SendFinal(stream, std::move(final));
      });
}

grpc::Status FilesServer::Commit(grpc::ServerContext* call, const varneld::FilesCommitRequest* request,
                                 grpc::ServerWriter<varneld::FilesCommitResponse>* writer) {
  using Response = varneld::FilesCommitResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Commit", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // What gets committed is the working copy of the branch, so the target is fixed to it. The
        // network flag is not taken from the request.
        ASSIGN_OR_RETURN(auto d,
                         Target(ctx, *request, stream, Opts{.BranchID = request->branch_id(), .SHA = kWorkingCopy},
                                "could not get descriptor"));
        // The ids, the validate flag and the name for a new branch are passed on unchecked; an
        // empty name or list reaches the operation as it is.
        auto done = files_->Commit(ctx, *d, request->message(), List(request->file_ids()), request->validate(),
                                   request->new_branch_name());
        if (!done) return base::Wrap(done.error(), "could not commit files");
        // The pair here is the branch first and the commit second, whereas Replace and Import get
        // the commit first. The answer includes the branch, since the request can name a new one.
        varneld::FilesCommitFinalResponse final;
        *final.mutable_commit() = proto::NewCommitFromZub(*done->second);
        *final.mutable_branch() = proto::NewZubBranch(*done->first);
        return SendFinal(stream, std::move(final));
      });
}

grpc::Status FilesServer::Replace(grpc::ServerContext* call, const varneld::FilesReplaceRequest* request,
                                  grpc::ServerWriter<varneld::FilesReplaceResponse>* writer) {
  using Response = varneld::FilesReplaceResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Replace", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // The replacement is read from the caller's disk by path, so a relative one is refused
        // before anything is resolved.
        RETURN_IF_ERROR(RequireAbsolutePath("file_path", request->file_path()));
        ASSIGN_OR_RETURN(
            auto d, Target(ctx, *request, stream, Opts{.BranchID = request->branch_id()}, "could not get descriptor"));
        auto replaced = files_->Replace(ctx, *d, request->file_id(), request->file_path());
        if (!replaced) return base::Wrap(replaced.error(), "could not replace file");
        // The commit comes first in this pair and the replaced file second, the reverse of what
        // Create returns.
        varneld::FilesReplaceFinalResponse final;
        *final.mutable_commit() = proto::NewCommitFromZub(*replaced->first);
        *final.mutable_info() = proto::NewInfoFromFileAPI(*replaced->second);
        return SendFinal(stream, std::move(final));
      });
}

grpc::Status FilesServer::Remove(grpc::ServerContext* call, const varneld::FilesRemoveRequest* request,
                                 grpc::ServerWriter<varneld::FilesRemoveResponse>* writer) {
  using Response = varneld::FilesRemoveResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Remove", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // Remove and Rename say "create" where the other handlers with a phrase say "get"; the
        // phrase is part of the text that a caller receives.
        ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream, Opts{.BranchID = request->branch_id(), .SHA = kHead},
                                        "could not create descriptor"));
        // Takes a single file id, unlike Discard or Commit, which take lists; removing several
        // files needs a call, and gets a commit, for each.
        auto commit = files_->Remove(ctx, *d, request->file_id());
        if (!commit) return base::Wrap(commit.error(), "could not remove file");
        varneld::FilesRemoveFinalResponse final;
        *final.mutable_commit() = proto::NewCommitFromZub(**commit);
        return SendFinal(stream, std::move(final));
      });
}

grpc::Status FilesServer::Rename(grpc::ServerContext* call, const varneld::FilesRenameRequest* request,
                                 grpc::ServerWriter<varneld::FilesRenameResponse>* writer) {
  using Response = varneld::FilesRenameResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Rename", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // A rename reaches no design application.
        ASSIGN_OR_RETURN(auto d, Target(ctx, *request, stream, Opts{.BranchID = request->branch_id(), .SHA = kHead},
                                        "could not create descriptor", true, false));
        // The descriptor was resolved with progress but without the configuration's bundles, by
        // the last two arguments of Target. Those two are plain flags, callbacks and then
        // bundle_ids, so their order matters.
        auto commit = files_->Rename(ctx, *d, request->file_id(), request->name());
        if (!commit) {
          // The error holds the file's id and the wanted name, not the present name: id "42" and
          // name "logo" give "could not rename file 42 to logo".
          return base::Wrapf(commit.error(), "could not rename file {} to {}", request->file_id(), request->name());
        }
        varneld::FilesRenameFinalResponse final;
        *final.mutable_commit() = proto::NewCommitFromZub(**commit);
        return SendFinal(stream, std::move(final));
      });
}

grpc::Status FilesServer::Restore(grpc::ServerContext* call, const varneld::FilesRestoreRequest* request,
                                  grpc::ServerWriter<varneld::FilesRestoreResponse>* writer) {
  using Response = varneld::FilesRestoreResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.FilesService/Restore", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // The sha to restore from is part of the target, so the operation below is given only the
        // file and the message. The network flag is not taken from the request.
        ASSIGN_OR_RETURN(auto d,
                         Target(ctx, *request, stream, Opts{.BranchID = request->branch_id(), .SHA = request->sha()},
                                "could not get descriptor"));
        // One file is restored and a commit comes back, which is sent as the answer.
        // CommitsServer::Restore is its counterpart for a whole commit.
        auto commit = files_->Restore(ctx, *d, request->file_id(), request->message());
        if (!commit) return base::Wrap(commit.error(), "could not restore file");
        varneld::FilesRestoreFinalResponse final;
        *final.mutable_commit() = proto::NewCommitFromZub(**commit);
        return SendFinal(stream, std::move(final));
      });
}

}  // namespace varneld::server::grpcsrv
