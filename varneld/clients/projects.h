// The typed client of the background service's projects service: one
// wrapper per method, each taking the caller's context and an options record
// (the request's configuration first, then the request's fields and the
// callbacks) and returning the method's final record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/progress.h"
#include "varneld/proto/projects_service.pb.h"

namespace grpc {
// A declaration is enough for the shared_ptr parameters below, so includers don't pull in the gRPC
// headers through it.
class Channel;
}

namespace varneld::clients {

// The configuration and callback members behave alike in the streamed calls' records below, so
// their rules are given once here.
struct ProjectsNotifyHasChangesOptions {
  // Borrowed, and copied into the request before the call starts; null leaves the request's
  // configuration unset.
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  bool HasChanges = false;
  std::string BranchID = {};
  std::vector<std::string> FileIDs = {};
  // Runs on the calling thread between reads, so a slow callback holds up the rest of the stream;
  // an empty function skips these records.
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  // Gets the projects and branches of one element together; either list may be empty.
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct ProjectsNotifyCommitOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  // Passed on as given; the client doesn't check the text.
  std::string Status = {};
  std::vector<std::string> FileIDs = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct ProjectsCloneOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  // "full", "selective" or "partial"; any other text is "full"
  std::string Type = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct ProjectsFetchOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  // sent as 32 bits, unsigned
  int Depth = 0;
  // Sent in the given order, duplicates included.
  std::vector<std::string> SHAs = {};
  bool LocalOnly = false;
  bool UseBranchDrafts = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct ProjectsPushOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  // Copied by Push itself, since SetScope handles only a single BranchID.
  std::vector<std::string> BranchIDs = {};
  // Receives the push's own progress records, in stream order with the fetch progress and entities
  // that go to the two callbacks below.
  std::function<void(const varneld::ProjectsPushProgressResponse& progress)> OnPushProgress = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct ProjectsPullOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct ProjectsRemoveOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

// Has no ProjectID, unlike the other records here, so the request gets no project from it.
struct ProjectsCleanupOptions {
  const varneld::Config* Config = nullptr;
  bool GarbageCollect = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct ProjectsHasChangesOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string FileID = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct ProjectsRepackOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  // sent as 32 bits
  int DeltaCompression = 0;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
  // Declared after the callbacks, so a designated initializer has to name it after them too.
  bool SafeRepack = false;
};

// Carries no callbacks, because the call is unary and has no stream to report from.
struct ProjectsPartialRepackOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  // sent as 32 bits
  int DeltaCompression = 0;
  // sent as 32 bits
  int AmountOfFiles = 0;
};

// Methods block until the final record, a failure or the end of the caller's context, whose
// deadline and cancellation are bound to the call. A streamed method cancels whatever follows the
// final record, so nothing sent after it reaches the callbacks.
class ProjectsClient {
 public:
  explicit ProjectsClient(std::shared_ptr<grpc::Channel> conn);
  // Defined in the source file, because Stub is incomplete here and unique_ptr couldn't delete it.
  ~ProjectsClient();
  // Deleting the copy also leaves the class without a move, so hand a client on through its
  // unique_ptr.
  ProjectsClient(const ProjectsClient&) = delete;
  ProjectsClient& operator=(const ProjectsClient&) = delete;

  base::Result<varneld::ProjectsNotifyHasChangesFinalResponse> NotifyHasChanges(
      const base::Context& ctx, const ProjectsNotifyHasChangesOptions& options);
  base::Result<varneld::ProjectsNotifyCommitFinalResponse> NotifyCommit(const base::Context& ctx,
                                                                        const ProjectsNotifyCommitOptions& options);
  base::Result<varneld::ProjectsCloneFinalResponse> Clone(const base::Context& ctx,
                                                          const ProjectsCloneOptions& options);
  base::Result<varneld::ProjectsFetchFinalResponse> Fetch(const base::Context& ctx,
                                                          const ProjectsFetchOptions& options);
  // The only method here that delivers progress records beyond fetch progress, through
  // OnPushProgress.
  base::Result<varneld::ProjectsPushFinalResponse> Push(const base::Context& ctx, const ProjectsPushOptions& options);
  base::Result<varneld::ProjectsPullFinalResponse> Pull(const base::Context& ctx, const ProjectsPullOptions& options);
  base::Result<varneld::ProjectsRemoveFinalResponse> Remove(const base::Context& ctx,
                                                            const ProjectsRemoveOptions& options);
  base::Result<varneld::ProjectsCleanupFinalResponse> Cleanup(const base::Context& ctx,
                                                              const ProjectsCleanupOptions& options);
  // Unlike NotifyHasChanges, which sends a has-changes flag to the service, this sends a file ID
  // and returns the service's final record.
  base::Result<varneld::ProjectsHasChangesFinalResponse> HasChanges(const base::Context& ctx,
                                                                    const ProjectsHasChangesOptions& options);
  base::Result<varneld::ProjectsRepackFinalResponse> Repack(const base::Context& ctx,
                                                            const ProjectsRepackOptions& options);
  // A unary call: the response or the failed status, unchanged.
  base::Result<varneld::ProjectsPartialRepackFinalResponse> PartialRepack(const base::Context& ctx,
                                                                          const ProjectsPartialRepackOptions& options);

 private:
  // Wraps the generated service stub, so that type needn't be named in this header.
  struct Stub;
  std::unique_ptr<Stub> stub_;
};

// The caller owns the client, which is built on the given channel.
std::unique_ptr<ProjectsClient> NewProjectsClient(std::shared_ptr<grpc::Channel> conn);

}  // namespace varneld::clients
