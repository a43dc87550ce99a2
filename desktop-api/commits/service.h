// The commit operations: getting, listing, comparing and restoring commits, and asking the desktop application for one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/service_frame.h"
#include "zub/json/jsonv1/views.h"
#include "zub/json/jsonv2/changeset.h"
#include "zub/meta.h"
#include "zub/objhistory/cache.h"

namespace desktopapi::commits {

// How long NotifyDesktop waits for the desktop application's answer.
inline constexpr std::chrono::seconds kDefaultDesktopTimeout{10};

// Each member is optional and takes its default.
struct ServiceOpts {
  std::shared_ptr<foundation::logger::Manager> Logger{};
  std::shared_ptr<zubapi::Service> ZubAPI{};
  // Zero: kDefaultDesktopTimeout.
  std::chrono::nanoseconds DesktopTimeout{0};
  // The bytes of branch listings kept between calls (a long-running
  // service's); zero: none are.
  size_t ListingCacheBytes = 0;
};

// The target of one operation.
class Descriptor : public apiutil::EmbeddedDescriptor {
 public:
  using EmbeddedDescriptor::EmbeddedDescriptor;

  // A new commit on "refs/heads/<branch id>" with the tree and message of
  // `commit` plus `meta` as commit.json, and `parents`. The commit's
  // changeset is cached first; its failure stops the finalisation.
  base::Result<std::shared_ptr<zub::Commit>> finalizeCommit(const base::Context& ctx, const zub::CommitMeta& meta,
                                                            const std::shared_ptr<zub::Commit>& commit,
                                                            const std::vector<std::string>& parents) const;
};

struct ListParams {
  std::string FileID{};   // empty: all
  std::string LayerID{};  // empty: all
  std::string StartSHA{};  // empty: the branch head
  std::string EndSHA{};    // empty: no stop
  int64_t CommitsLimit = 0;
  zub::objhistory::CachePtr HistoryCache{};  // may be null
};

struct ListResponse {
  zub::json::jsonv1::Branch Branch{};
  std::vector<zub::json::jsonv1::Commit> Commits{};
};
constexpr auto JSONFields(const ListResponse*) {
  using base::json::Field;
  return base::json::Fields(Field{"branch", &ListResponse::Branch}, Field{"commits", &ListResponse::Commits});
}

// Receives a listing as it is made: the branch's view once, then each
// commit's, newest first. A failure that either returns ends the listing
// with that failure.
struct ListSink {
  std::function<base::Error(const zub::json::jsonv1::Branch&)> OnBranch;
  std::function<base::Error(const zub::json::jsonv1::Commit&)> OnCommit;
};

// Argument failures come back as ValidationErrors naming the argument; no
// operation prints.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                                     std::string_view project_id,
                                                     apiutil::ResolveDescriptorOpts opts) = 0;

  // The view of the descriptor's commit.
  virtual base::Result<zub::json::jsonv1::Commit> Get(const base::Context& ctx, const Descriptor& descriptor) = 0;
  // The branch's commits as the version-store service lists them, handed to
  // `sink` one at a time while the history is walked, so that a long listing
  // is never held whole, unless the service keeps listings between calls
  // (ListingCacheBytes). After a failure what the sink was given is not the
  // whole listing.
  [[nodiscard]] virtual base::Error ListInto(const base::Context& ctx, const Descriptor& descriptor,
                                             const ListParams& params, const ListSink& sink) = 0;
  // The same listing gathered in one response.
  base::Result<ListResponse> List(const base::Context& ctx, const Descriptor& descriptor, const ListParams& params);
  // What the descriptor's commit changed, cached under its SHA.
  virtual base::Result<zub::json::jsonv2::ChangesetResponse> Changeset(const base::Context& ctx,
                                                                       const Descriptor& descriptor) = 0;
  // Brings the branch back to the descriptor's commit by a new commit with
  // `message`, checks the branch out and drops its editing copies.
  virtual base::Result<zub::json::jsonv1::Commit> Restore(const base::Context& ctx, const Descriptor& descriptor,
                                                          std::string_view message) = 0;
  // Asks the desktop application to open its commit form or to commit the
  // file; it is not started when it does not run.
  [[nodiscard]] virtual base::Error NotifyDesktop(const base::Context& ctx, const Descriptor& descriptor,
                                                  std::string_view file_id, std::string_view page_id,
                                                  std::string_view layer_id, std::string_view title,
                                                  std::string_view description, bool advanced,
                                                  bool perform_commit) = 0;
};

// Logs tagged "[commits api]".
std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts = {});

}  // namespace desktopapi::commits
