// The typed client of the background service's commits service: one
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
#include "varneld/proto/commits_service.pb.h"

namespace grpc {
class Channel;
}

namespace varneld::clients {

struct CommitsListOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string FileID = {};
  std::string StartSHA = {};
  std::string EndSHA = {};
  // sent as 32 bits
  int CommitsLimit = 0;
  std::string LayerID = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct CommitsGetOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string SHA = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct CommitsRestoreOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string SHAToRestore = {};
  std::string CommitMessage = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct CommitsChangesetOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string SHA = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

// The listing as it is read: the branch first (null when the service sent
// none), then each commit in order. A record is valid only during its call;
// a failure of either ends the listing and comes back as it is.
struct CommitsListSink {
  std::function<base::Error(const varneld::Branch*)> OnBranch;
  std::function<base::Error(const varneld::Commit&)> OnCommit;
};

class CommitsClient {
 public:
  explicit CommitsClient(std::shared_ptr<grpc::Channel> conn);
  ~CommitsClient();
  CommitsClient(const CommitsClient&) = delete;
  CommitsClient& operator=(const CommitsClient&) = delete;

  base::Result<varneld::CommitsListFinalResponse> List(const base::Context& ctx, const CommitsListOptions& options);
  // List, handing the listing on record by record: only the reply's bytes
  // are held, never its commits parsed all at once.
  [[nodiscard]] base::Error ListInto(const base::Context& ctx, const CommitsListOptions& options,
                                     const CommitsListSink& sink);
  base::Result<varneld::CommitsGetFinalResponse> Get(const base::Context& ctx, const CommitsGetOptions& options);
  base::Result<varneld::CommitsRestoreFinalResponse> Restore(const base::Context& ctx,
                                                             const CommitsRestoreOptions& options);
  base::Result<varneld::CommitsChangesetFinalResponse> Changeset(const base::Context& ctx,
                                                                 const CommitsChangesetOptions& options);

 private:
  struct Stub;
  std::unique_ptr<Stub> stub_;
};

std::unique_ptr<CommitsClient> NewCommitsClient(std::shared_ptr<grpc::Channel> conn);

}  // namespace varneld::clients
