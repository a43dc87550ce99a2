// The plug-in calls: one request each, through the client of the application
// concerned, with a time limit of 300 s and fixed send options. The errors
// of the send pass through as they are; callers add their own context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/client/client.h"
#include "plugin/message/climsg/climsg.h"

namespace plugin::api {

// How long a call waits for its final reply.
inline constexpr std::chrono::seconds kCallTimeout{300};

struct PingResult {
  base::Error err;
  bool Success() const { return !err; }
  base::Error Error() const { return err; }
};

struct QuitResult {
  base::Error err;
  bool Success() const { return !err; }
  base::Error Error() const { return err; }
};

// The reply, or one made up (no files) when none came.
struct ListOpenFilesResult : message::climsg::ListOpenFilesResponse {
  base::Error err;
  bool Success() const { return !err; }
  // None when the plug-in's reply had no "files" (or null there).
  const std::optional<std::vector<files::varnelv2::Metadata>>& Value() const { return Files; }
  // Takes the place of the reply's own.
  base::Error Error() const override { return err; }
};

struct NotifyHasChangesResult {
  base::Error err;
};
struct NotifyBranchesUpdateResult {
  base::Error err;
};
struct OpenResult {
  base::Error err;
};
struct CloseFilesResult {
  base::Error err;
};

// Ping and Quit run under a time limit of their own that nothing of the
// caller's cancels.
PingResult Ping(client::Client& client);
QuitResult Quit(client::Client& client);
// Optional: never starts the application; not running, it gives no files.
ListOpenFilesResult ListOpenFiles(const base::Context& ctx, client::Client& client);
// Optional, to every registered instance, without waiting for replies; any
// notice (of changes, of a commit).
NotifyHasChangesResult NotifyHasChanges(const base::Context& ctx, client::Client& client,
                                        std::shared_ptr<message::Outgoing> request);
// Sent as NotifyHasChanges sends.
NotifyBranchesUpdateResult NotifyBranchesUpdate(const base::Context& ctx, client::Client& client,
                                                std::shared_ptr<message::climsg::NotifyBranchesUpdate> request);
// `request`: an OpenFile, OpenFilePath or SketchOpenFile.
OpenResult Open(const base::Context& ctx, client::Client& client, std::shared_ptr<message::Outgoing> request);
// The caller's options, then IsOptional.
CloseFilesResult CloseFiles(const base::Context& ctx, client::Client& client,
                            std::shared_ptr<message::climsg::CloseFiles> request,
                            std::vector<client::MessageOption> options = {});
// Fails with the send's error, else with the final reply's "error".
base::Error AssembleLegacyVarnelFile(const base::Context& ctx, client::Client& client, std::string file_tree_path,
                                     std::string output_path);

}  // namespace plugin::api
