// Every wrapper against the replaying stand-in of the service: what each
// request holds, the order in which stream elements reach the callbacks, and
// how streams end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "varneld/clients/assets.h"
#include "varneld/clients/branches.h"
#include "varneld/clients/client.h"
#include "varneld/clients/commits.h"
#include "varneld/clients/errors.h"
#include "varneld/clients/files.h"
#include "varneld/clients/projects.h"
#include "varneld/clients/stand_in_test.h"

namespace varneld::clients {
namespace {

using desktopapi::apiutil::EntityBeingFetched;

// What the callbacks saw, in order.
struct Events {
  // One text per callback call, in the order of the calls, so a comparison of the whole list
  // checks content and order at once.
  std::vector<std::string> log;
};

desktopapi::apiutil::OnProgressFunc FetchTo(Events* e) {
  // Null stands for a caller who gives no callback at all. That is not the same as a callback that
  // does nothing: the code under test has to cope with an unset function.
  if (e == nullptr) return nullptr;
  return [e](const EntityBeingFetched& f, int64_t total) {
    e->log.push_back(fmt::format("fetch {} {} {} {} {} {} {} /{}", f.Type, f.Number, f.PercentComplete, f.Source,
                                 f.BytesReceived, f.Rate, f.Downloading, total));
  };
}

// Writes projects before the bar as id, current branch, has-changes and unsynced, then branches as
// id, status and parent. A record with neither still gives the line "entity |", so a test can see
// that the callback ran.
desktopapi::apiutil::OnEntityFunc EntityTo(Events* e) {
  if (e == nullptr) return nullptr;
  return [e](const std::vector<zub::json::jsonv1::Project>& projects,
             const std::vector<zub::json::jsonv1::Branch>& branches) {
    std::string line = "entity";
    for (const auto& p : projects)
      line += fmt::format(" {}:{}:{}:{}", p.ID, p.CurrentBranch, p.HasChanges, p.IsUnsynced);
    line += " |";
    for (const auto& b : branches) line += fmt::format(" {}:{}:{}", b.ID, b.Status, b.Parent);
    e->log.push_back(line);
  };
}

// Takes the four values that the two asset exports hand over one by one, not as a message. A
// percentage of 6.25 prints as 6.25 and one of 100 as 100, without decimals.
desktopapi::assets::progress::Export AssetTo(Events* e) {
  if (e == nullptr) return nullptr;
  return [e](const std::string& step, int64_t completed, int64_t total, double percentage) {
    e->log.push_back(fmt::format("progress {} {} {} {}", step, completed, total, percentage));
  };
}

// Import hands over a path, not a record, so the log line is the word progress and that path.
std::function<void(const std::string&)> PathTo(Events* e) {
  if (e == nullptr) return nullptr;
  return [e](const std::string& path) { e->log.push_back("progress " + path); };
}

// For the wrappers whose progress callback gets the protobuf message itself. T cannot be deduced
// from the Events argument, so each use has to name the message type. The log line ends in the
// message's one-line debug text.
template <class T>
std::function<void(const T&)> MessageTo(Events* e) {
  if (e == nullptr) return nullptr;
  return [e](const T& m) { e->log.push_back("progress " + m.ShortDebugString()); };
}

// A wrapper's result, its type erased.
struct Outcome {
  // Each wrapper returns a base::Result of its own final record type. This constructor deduces
  // that type, keeps the error or the record's one-line text and drops the type, so that one
  // function signature serves the whole table.
  template <class T>
  explicit Outcome(const base::Result<T>& r)
      : err(r ? base::Error() : r.error()), final_text(r ? r->ShortDebugString() : "") {}
  // Stays a default error on success, which tests as false; the tests check it as a bool before
  // they look further.
  base::Error err;
  std::string final_text;
};

// The list is in order of neither path nor id, so a wrapper that sorted it would fail the
// comparison. The second entry leaves IsLibrary false, and its expected JSON has no is_library
// member: default values are not written.
const std::vector<desktopapi::files::ImportFileParams> kImports = {
    {.Path = "/in/b.sketch", .FileID = "f2", .Name = "B", .IsLibrary = true},
    {.Path = "/in/a.sketch", .FileID = "", .Name = "", .IsLibrary = false},
};
// Keys inside each object are sorted, but the objects keep the order of kImports.
const char* const kImportsJSON =
    R"([{"file_id":"f2","is_library":true,"name":"B","path":"/in/b.sketch"},{"path":"/in/a.sketch"}])";
// The first library fills its fields and the second gives just an id and a name, so the expected
// text shows both how each key is spelled and that a field left at its default is absent.
const std::vector<zub::LibraryFile> kLibraries = {
    {.FileID = "l2",
     .Name = "Icons",
     .Type = "sketch",
     .ProjectID = "p9",
     .ProjectName = "Kit",
     .BranchID = "b9",
     .BranchName = "Main"},
    {.FileID = "l1",
     .Name = "Colors",
     .Type = "",
     .ProjectID = "",
     .ProjectName = "",
     .BranchID = "",
     .BranchName = ""},
};
const char* const kLibrariesJSON =
    R"([{"branch_id":"b9","branch_name":"Main","file_id":"l2","name":"Icons","project_id":"p9","project_name":"Kit",)"
    R"("type":"sketch"},{"file_id":"l1","name":"Colors"}])";
// Must agree with the values that SetUp puts into config_; a change to one needs the same change
// to the other. The store implementation appears under its enum name, not as a number.
const char* const kConfigJSON =
    R"({"api_url":"https://api.test","bundle_ids":["com.a","com.b"],"dqn_url":"https://dqn.test",)"
    R"("remote_url":"https://git.test","skip_network_read_ops":true,"store_impl":"TOLVEN","store_path":"/store",)"
    R"("user":{"email":"e@x","id":"u1","name":"N","token":"t0k"}})";

// One row of the table that the tests loop over: how to call a wrapper, and what the server should
// have received afterwards. The same row serves for calls with callbacks and for calls without.
struct Wrapper {
  // The full gRPC path, which is compared with the path the server recorded. It also names the row
  // in the trace of a failed check.
  std::string method;
  // Whether the options record has a third callback, for the method's own progress records. It
  // decides between three and two expected events in the stream order test.
  bool has_progress;
  // A null Events pointer makes the helpers above return unset callbacks. A null config is
  // possible too, but the fixture's Call passes the address of config_.
  std::function<Outcome(Client&, const base::Context&, const varneld::Config*, Events*)> call;
  // Sorted keys; $CONFIG, $IMPORTS and $LIBS stand for the texts above.
  std::string want_request;
  // This method answers with a single record and not a stream, so there are no elements to hand to
  // callbacks, and the tests about stream elements skip it.
  bool unary() const { return method == "/varneld.ProjectsService/PartialRepack"; }
};

// Each option has a value that names its field; the designated initialisers
// follow the order of the options records.
const std::vector<Wrapper>& Wrappers() {
  // Built on the first call and shared from then on. The loops run in table order and the server
  // numbers its requests as they come, so in the first test row k of the table makes request k.
  static const std::vector<Wrapper> kWrappers = {
      {"/varneld.AssetsService/ExportChanged", true,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Because each value repeats its JSON key, a mix-up shows in the text: storing the SHA as
         // the project would give "project_id":"sha". Flags are set to true because false would be
         // left out of the JSON, just like a flag that was never copied.
         return Outcome(c.Assets().ExportChanged(ctx, {.Config = cfg,
                                                       .ProjectID = "project_id",
                                                       .SHA = "sha",
                                                       .WithConcurrency = true,
                                                       .OnProgress = FetchTo(e),
                                                       .OnEntity = EntityTo(e),
                                                       .OnAssetProgress = AssetTo(e)}));
       },
       R"({"config":$CONFIG,"project_id":"project_id","sha":"sha","with_concurrency":true})"},
      {"/varneld.AssetsService/Export", true,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The wrapper itself sets file_id, sha and with_concurrency. The expected config,
         // project_id and branch_id come from the options record, which it passes on to
         // internal::Call.
         return Outcome(c.Assets().Export(ctx, {.Config = cfg,
                                                .ProjectID = "project_id",
                                                .BranchID = "branch_id",
                                                .FileID = "file_id",
                                                .SHA = "sha",
                                                .WithConcurrency = true,
                                                .OnProgress = FetchTo(e),
                                                .OnEntity = EntityTo(e),
                                                .OnAssetProgress = AssetTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_id":"file_id","project_id":"project_id","sha":"sha","with_concurrency":true})"},
      {"/varneld.AssetsService/Download", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Two entries in each list show that whole lists are copied and keep their order. The
         // record has no ProjectID, so no project_id is expected.
         return Outcome(c.Assets().Download(ctx, {.Config = cfg,
                                                  .FileNames = {"file_names-1", "file_names-2"},
                                                  .URLs = {"urls-1", "urls-2"},
                                                  .Output = "output",
                                                  .Expand = true,
                                                  .OnProgress = FetchTo(e),
                                                  .OnEntity = EntityTo(e)}));
       },
       R"({"config":$CONFIG,"expand":true,"file_names":["file_names-1","file_names-2"],"output":"output","urls":["urls-1","urls-2"]})"},
      {"/varneld.AssetsService/HasChanges", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Unlike the two exports of this service, the record has no callback for progress
         // records, hence false in this row.
         return Outcome(c.Assets().HasChanges(ctx, {.Config = cfg,
                                                    .ProjectID = "project_id",
                                                    .SHA = "sha",
                                                    .OnProgress = FetchTo(e),
                                                    .OnEntity = EntityTo(e)}));
       },
       R"({"config":$CONFIG,"project_id":"project_id","sha":"sha"})"},
      {"/varneld.BranchesService/NotifyUpdate", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The wrapper sets branch_name itself; both ids travel with the options record.
         return Outcome(c.Branches().NotifyUpdate(ctx, {.Config = cfg,
                                                        .ProjectID = "project_id",
                                                        .BranchID = "branch_id",
                                                        .BranchName = "branch_name",
                                                        .OnProgress = FetchTo(e),
                                                        .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","branch_name":"branch_name","config":$CONFIG,"project_id":"project_id"})"},
      {"/varneld.CommitsService/List", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Start and end SHA have different values, so a swap of the two would show. The limit is
         // an odd small number, not 0, which would vanish from the JSON, and is expected without
         // quotes.
         return Outcome(c.Commits().List(ctx, {.Config = cfg,
                                               .ProjectID = "project_id",
                                               .BranchID = "branch_id",
                                               .FileID = "file_id",
                                               .StartSHA = "start_sha",
                                               .EndSHA = "end_sha",
                                               .CommitsLimit = 7,
                                               .LayerID = "layer_id",
                                               .OnProgress = FetchTo(e),
                                               .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","commits_limit":7,"config":$CONFIG,"end_sha":"end_sha","file_id":"file_id","layer_id":"layer_id","project_id":"project_id","start_sha":"start_sha"})"},
      {"/varneld.CommitsService/Get", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         return Outcome(c.Commits().Get(ctx, {.Config = cfg,
                                              .ProjectID = "project_id",
                                              .SHA = "sha",
                                              .OnProgress = FetchTo(e),
                                              .OnEntity = EntityTo(e)}));
       },
       R"({"config":$CONFIG,"project_id":"project_id","sha":"sha"})"},
      {"/varneld.CommitsService/Restore", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // SHAToRestore and CommitMessage go out as sha_to_restore and commit_message, while the
         // Restore of the files service sends plain sha and message.
         return Outcome(c.Commits().Restore(ctx, {.Config = cfg,
                                                  .ProjectID = "project_id",
                                                  .BranchID = "branch_id",
                                                  .SHAToRestore = "sha_to_restore",
                                                  .CommitMessage = "commit_message",
                                                  .OnProgress = FetchTo(e),
                                                  .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","commit_message":"commit_message","config":$CONFIG,"project_id":"project_id","sha_to_restore":"sha_to_restore"})"},
      {"/varneld.CommitsService/Changeset", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Same fields and same expected text as Get above. A wrapper that called the wrong stub
         // method would pass the comparison of the text and be caught by the comparison of the
         // path.
         return Outcome(c.Commits().Changeset(ctx, {.Config = cfg,
                                                    .ProjectID = "project_id",
                                                    .SHA = "sha",
                                                    .OnProgress = FetchTo(e),
                                                    .OnEntity = EntityTo(e)}));
       },
       R"({"config":$CONFIG,"project_id":"project_id","sha":"sha"})"},
      {"/varneld.FilesService/Open", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // MasterToMain stands after the callbacks because the record declares it there, and C++
         // rejects designators out of declaration order. The position does not matter for the
         // expected text, whose keys are sorted.
         return Outcome(c.Files().Open(ctx, {.Config = cfg,
                                             .ProjectID = "project_id",
                                             .BranchID = "branch_id",
                                             .SHA = "sha",
                                             .FileID = "file_id",
                                             .ProjectName = "project_name",
                                             .FocusedObjectID = "focused_object_id",
                                             .CommitOnly = true,
                                             .WithConcurrency = true,
                                             .OnProgress = FetchTo(e),
                                             .OnEntity = EntityTo(e),
                                             .MasterToMain = true}));
       },
       R"({"branch_id":"branch_id","commit_only":true,"config":$CONFIG,"file_id":"file_id","focused_object_id":"focused_object_id","master_to_main":true,"project_id":"project_id","project_name":"project_name","sha":"sha","with_concurrency":true})"},
      {"/varneld.FilesService/Close", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Takes a list of files where Open takes a single id, so the expected key is the plural
         // file_ids.
         return Outcome(c.Files().Close(ctx, {.Config = cfg,
                                              .ProjectID = "project_id",
                                              .BranchID = "branch_id",
                                              .Save = true,
                                              .CloseReadOnly = true,
                                              .FileIDs = {"file_ids-1", "file_ids-2"},
                                              .OnProgress = FetchTo(e),
                                              .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","close_read_only":true,"config":$CONFIG,"file_ids":["file_ids-1","file_ids-2"],"project_id":"project_id","save":true})"},
      {"/varneld.FilesService/Save", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Path, id and name of the file are three strings, and the compiler would accept them in
         // any order; their different values are what catches a swap.
         return Outcome(c.Files().Save(ctx, {.Config = cfg,
                                             .ProjectID = "project_id",
                                             .BranchID = "branch_id",
                                             .FilePath = "file_path",
                                             .FileID = "file_id",
                                             .FileName = "file_name",
                                             .ReadMetadata = true,
                                             .OnProgress = FetchTo(e),
                                             .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_id":"file_id","file_name":"file_name","file_path":"file_path","project_id":"project_id","read_metadata":true})"},
      {"/varneld.FilesService/Discard", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         return Outcome(c.Files().Discard(ctx, {.Config = cfg,
                                                .ProjectID = "project_id",
                                                .BranchID = "branch_id",
                                                .FileIDs = {"file_ids-1", "file_ids-2"},
                                                .OnProgress = FetchTo(e),
                                                .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_ids":["file_ids-1","file_ids-2"],"project_id":"project_id"})"},
      {"/varneld.FilesService/Upgrade", true,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The message type has to be written out, and it must be this method's own progress
         // record, or the callback would not fit the option.
         return Outcome(
             c.Files().Upgrade(ctx, {.Config = cfg,
                                     .ProjectID = "project_id",
                                     .BranchID = "branch_id",
                                     .FileIDs = {"file_ids-1", "file_ids-2"},
                                     .SHA = "sha",
                                     .WithConcurrency = true,
                                     .OnUpgradeProgress = MessageTo<varneld::FilesUpgradeProgressResponse>(e),
                                     .OnProgress = FetchTo(e),
                                     .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_ids":["file_ids-1","file_ids-2"],"project_id":"project_id","sha":"sha","with_concurrency":true})"},
      {"/varneld.FilesService/Meta", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Five of the members Open sends appear here, but none of its flags, so the expected text
         // has no boolean.
         return Outcome(c.Files().Meta(ctx, {.Config = cfg,
                                             .ProjectID = "project_id",
                                             .BranchID = "branch_id",
                                             .SHA = "sha",
                                             .FileID = "file_id",
                                             .OnProgress = FetchTo(e),
                                             .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_id":"file_id","project_id":"project_id","sha":"sha"})"},
      {"/varneld.FilesService/Import", true,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The expected list comes from kImportsJSON through the $IMPORTS marker, so the table
         // does not repeat it. The third callback takes a path here, where Upgrade takes a
         // message.
         return Outcome(c.Files().Import(ctx, {.Config = cfg,
                                               .ProjectID = "project_id",
                                               .BranchID = "branch_id",
                                               .Params = kImports,
                                               .OnImportProgress = PathTo(e),
                                               .OnProgress = FetchTo(e),
                                               .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"params":$IMPORTS,"project_id":"project_id"})"},
      {"/varneld.FilesService/Export", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // In contrast to the export of the assets service, this one sends an output path and has
         // no callback for progress records.
         return Outcome(c.Files().Export(ctx, {.Config = cfg,
                                               .ProjectID = "project_id",
                                               .BranchID = "branch_id",
                                               .OutputFilePath = "output_file_path",
                                               .SHA = "sha",
                                               .FileID = "file_id",
                                               .WithConcurrency = true,
                                               .OnProgress = FetchTo(e),
                                               .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_id":"file_id","output_file_path":"output_file_path","project_id":"project_id","sha":"sha","with_concurrency":true})"},
      {"/varneld.FilesService/GeneratePreviews", true,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // 1.5 has an exact binary form, so it prints as 1.5 whether the field is a float or a
         // double. A value such as 0.1 could come back with extra digits.
         return Outcome(c.Files().GeneratePreviews(
             ctx, {.Config = cfg,
                   .ProjectID = "project_id",
                   .BranchID = "branch_id",
                   .FileID = "file_id",
                   .SHA = "sha",
                   .LayerIDs = {"layer_ids-1", "layer_ids-2"},
                   .UseTool = true,
                   .OutputPathFormat = "output_path_format",
                   .Scale = 1.5,
                   .WithConcurrency = true,
                   .OnPreviewsProgress = MessageTo<varneld::FilesGeneratePreviewsProgressResponse>(e),
                   .OnProgress = FetchTo(e),
                   .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_id":"file_id","layer_ids":["layer_ids-1","layer_ids-2"],"output_path_format":"output_path_format","project_id":"project_id","scale":1.5,"sha":"sha","use_tool":true,"with_concurrency":true})"},
      {"/varneld.FilesService/RemoveEditingFile", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // With ClearCache false, the expected text would be the same as for Meta, as the flag
         // would be left out.
         return Outcome(c.Files().RemoveEditingFile(ctx, {.Config = cfg,
                                                          .ProjectID = "project_id",
                                                          .BranchID = "branch_id",
                                                          .FileID = "file_id",
                                                          .SHA = "sha",
                                                          .ClearCache = true,
                                                          .OnProgress = FetchTo(e),
                                                          .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","clear_cache":true,"config":$CONFIG,"file_id":"file_id","project_id":"project_id","sha":"sha"})"},
      {"/varneld.FilesService/CreateEditingFile", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // ProjectName follows ProjectID here but comes after FileID in Open. Each call obeys the
         // order of its own record, so these lines cannot be copied from one call to the other as
         // they stand.
         return Outcome(c.Files().CreateEditingFile(ctx, {.Config = cfg,
                                                          .ProjectID = "project_id",
                                                          .ProjectName = "project_name",
                                                          .BranchID = "branch_id",
                                                          .FileID = "file_id",
                                                          .SHA = "sha",
                                                          .CommitOnly = true,
                                                          .WithConcurrency = true,
                                                          .OnProgress = FetchTo(e),
                                                          .OnEntity = EntityTo(e),
                                                          .MasterToMain = true}));
       },
       R"({"branch_id":"branch_id","commit_only":true,"config":$CONFIG,"file_id":"file_id","master_to_main":true,"project_id":"project_id","project_name":"project_name","sha":"sha","with_concurrency":true})"},
      {"/varneld.FilesService/Create", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The file type is a made-up text and is expected back unchanged: it is passed on without
         // being matched against known types.
         return Outcome(c.Files().Create(ctx, {.Config = cfg,
                                               .ProjectID = "project_id",
                                               .BranchID = "branch_id",
                                               .FileName = "file_name",
                                               .FileType = "file_type",
                                               .IsLibrary = true,
                                               .OnProgress = FetchTo(e),
                                               .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_name":"file_name","file_type":"file_type","is_library":true,"project_id":"project_id"})"},
      {"/varneld.FilesService/AddLibraries", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Each library goes out as an object of up to seven members, compared through the $LIBS
         // marker with kLibrariesJSON.
         return Outcome(c.Files().AddLibraries(ctx, {.Config = cfg,
                                                     .ProjectID = "project_id",
                                                     .BranchID = "branch_id",
                                                     .Libraries = kLibraries,
                                                     .OnProgress = FetchTo(e),
                                                     .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"libraries":$LIBS,"project_id":"project_id"})"},
      {"/varneld.FilesService/RemoveLibraries", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Same options and same expected text as Discard, so the recorded path has to tell the
         // two apart.
         return Outcome(c.Files().RemoveLibraries(ctx, {.Config = cfg,
                                                        .ProjectID = "project_id",
                                                        .BranchID = "branch_id",
                                                        .FileIDs = {"file_ids-1", "file_ids-2"},
                                                        .OnProgress = FetchTo(e),
                                                        .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_ids":["file_ids-1","file_ids-2"],"project_id":"project_id"})"},
      {"/varneld.FilesService/Commit", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Carries two branches, the id of one and the name of another, under the separate keys
         // branch_id and new_branch_name.
         return Outcome(c.Files().Commit(ctx, {.Config = cfg,
                                               .ProjectID = "project_id",
                                               .BranchID = "branch_id",
                                               .Message = "message",
                                               .FileIDs = {"file_ids-1", "file_ids-2"},
                                               .Validate = true,
                                               .NewBranchName = "new_branch_name",
                                               .OnProgress = FetchTo(e),
                                               .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_ids":["file_ids-1","file_ids-2"],"message":"message","new_branch_name":"new_branch_name","project_id":"project_id","validate":true})"},
      {"/varneld.FilesService/Replace", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The path is sent as the plain text given, relative here, and not turned into an
         // absolute one.
         return Outcome(c.Files().Replace(ctx, {.Config = cfg,
                                                .ProjectID = "project_id",
                                                .BranchID = "branch_id",
                                                .FileID = "file_id",
                                                .FilePath = "file_path",
                                                .OnProgress = FetchTo(e),
                                                .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_id":"file_id","file_path":"file_path","project_id":"project_id"})"},
      {"/varneld.FilesService/Remove", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         return Outcome(c.Files().Remove(ctx, {.Config = cfg,
                                               .ProjectID = "project_id",
                                               .BranchID = "branch_id",
                                               .FileID = "file_id",
                                               .OnProgress = FetchTo(e),
                                               .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_id":"file_id","project_id":"project_id"})"},
      {"/varneld.FilesService/Rename", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The new name goes out under the key name, where Save and Create use file_name for
         // theirs.
         return Outcome(c.Files().Rename(ctx, {.Config = cfg,
                                               .ProjectID = "project_id",
                                               .BranchID = "branch_id",
                                               .FileID = "file_id",
                                               .Name = "name",
                                               .OnProgress = FetchTo(e),
                                               .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_id":"file_id","name":"name","project_id":"project_id"})"},
      {"/varneld.FilesService/Restore", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The same kind of request as Restore of the commits service, but for one file and with
         // the shorter keys sha and message.
         return Outcome(c.Files().Restore(ctx, {.Config = cfg,
                                                .ProjectID = "project_id",
                                                .BranchID = "branch_id",
                                                .FileID = "file_id",
                                                .SHA = "sha",
                                                .Message = "message",
                                                .OnProgress = FetchTo(e),
                                                .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_id":"file_id","message":"message","project_id":"project_id","sha":"sha"})"},
      {"/varneld.ProjectsService/NotifyHasChanges", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Both HasChanges and FileIDs are sent as given; the list is not left out or checked
         // because of the flag.
         return Outcome(c.Projects().NotifyHasChanges(ctx, {.Config = cfg,
                                                            .ProjectID = "project_id",
                                                            .HasChanges = true,
                                                            .BranchID = "branch_id",
                                                            .FileIDs = {"file_ids-1", "file_ids-2"},
                                                            .OnProgress = FetchTo(e),
                                                            .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_ids":["file_ids-1","file_ids-2"],"has_changes":true,"project_id":"project_id"})"},
      {"/varneld.ProjectsService/NotifyCommit", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Status is expected back as the arbitrary text given, so it is not matched against known
         // names, unlike the type in Clone below.
         return Outcome(c.Projects().NotifyCommit(ctx, {.Config = cfg,
                                                        .ProjectID = "project_id",
                                                        .BranchID = "branch_id",
                                                        .Status = "status",
                                                        .FileIDs = {"file_ids-1", "file_ids-2"},
                                                        .OnProgress = FetchTo(e),
                                                        .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"file_ids":["file_ids-1","file_ids-2"],"project_id":"project_id","status":"status"})"},
      {"/varneld.ProjectsService/Clone", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // A real name is needed here. Names other than selective and partial do not reach the
         // request, as CloneTypeByExactName shows, so a made-up value like those in the other rows
         // would leave the type member out.
         return Outcome(c.Projects().Clone(ctx, {.Config = cfg,
                                                 .ProjectID = "project_id",
                                                 .Type = "partial",
                                                 .OnProgress = FetchTo(e),
                                                 .OnEntity = EntityTo(e)}));
       },
       R"({"config":$CONFIG,"project_id":"project_id","type":"partial"})"},
      {"/varneld.ProjectsService/Fetch", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The two flags, the depth and the list cover four kinds of option in one request: each
         // has a value other than its default, so each must appear in the text.
         return Outcome(c.Projects().Fetch(ctx, {.Config = cfg,
                                                 .ProjectID = "project_id",
                                                 .BranchID = "branch_id",
                                                 .Depth = 5,
                                                 .SHAs = {"shas-1", "shas-2"},
                                                 .LocalOnly = true,
                                                 .UseBranchDrafts = true,
                                                 .OnProgress = FetchTo(e),
                                                 .OnEntity = EntityTo(e)}));
       },
       R"({"branch_id":"branch_id","config":$CONFIG,"depth":5,"local_only":true,"project_id":"project_id","shas":["shas-1","shas-2"],"use_branch_drafts":true})"},
      {"/varneld.ProjectsService/Push", true,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Takes several branches and sends them as branch_ids; there is no single branch_id in
         // this request.
         return Outcome(c.Projects().Push(ctx, {.Config = cfg,
                                                .ProjectID = "project_id",
                                                .BranchIDs = {"branch_ids-1", "branch_ids-2"},
                                                .OnPushProgress = MessageTo<varneld::ProjectsPushProgressResponse>(e),
                                                .OnProgress = FetchTo(e),
                                                .OnEntity = EntityTo(e)}));
       },
       R"({"branch_ids":["branch_ids-1","branch_ids-2"],"config":$CONFIG,"project_id":"project_id"})"},
      {"/varneld.ProjectsService/Pull", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The project and the config are the whole request, and Remove below expects the same
         // text, so here too the path is what differs.
         return Outcome(c.Projects().Pull(
             ctx, {.Config = cfg, .ProjectID = "project_id", .OnProgress = FetchTo(e), .OnEntity = EntityTo(e)}));
       },
       R"({"config":$CONFIG,"project_id":"project_id"})"},
      {"/varneld.ProjectsService/Remove", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         return Outcome(c.Projects().Remove(
             ctx, {.Config = cfg, .ProjectID = "project_id", .OnProgress = FetchTo(e), .OnEntity = EntityTo(e)}));
       },
       R"({"config":$CONFIG,"project_id":"project_id"})"},
      {"/varneld.ProjectsService/Cleanup", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // Names no project: the flag and the config are all that is sent.
         return Outcome(c.Projects().Cleanup(
             ctx, {.Config = cfg, .GarbageCollect = true, .OnProgress = FetchTo(e), .OnEntity = EntityTo(e)}));
       },
       R"({"config":$CONFIG,"garbage_collect":true})"},
      {"/varneld.ProjectsService/HasChanges", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // The reply to this call has its own test, FinalRecordIsReturnedAsReceived; this row
         // covers the request.
         return Outcome(c.Projects().HasChanges(ctx, {.Config = cfg,
                                                      .ProjectID = "project_id",
                                                      .FileID = "file_id",
                                                      .OnProgress = FetchTo(e),
                                                      .OnEntity = EntityTo(e)}));
       },
       R"({"config":$CONFIG,"file_id":"file_id","project_id":"project_id"})"},
      {"/varneld.ProjectsService/Repack", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events* e) {
         // As with MasterToMain in Open, SafeRepack is declared after the callbacks and has to be
         // named after them.
         return Outcome(c.Projects().Repack(ctx, {.Config = cfg,
                                                  .ProjectID = "project_id",
                                                  .DeltaCompression = 3,
                                                  .OnProgress = FetchTo(e),
                                                  .OnEntity = EntityTo(e),
                                                  .SafeRepack = true}));
       },
       R"({"config":$CONFIG,"delta_compression":3,"project_id":"project_id","safe_repack":true})"},
      {"/varneld.ProjectsService/PartialRepack", false,
       [](Client& c, const base::Context& ctx, const varneld::Config* cfg, Events*) {
         // The Events parameter has no name because no callbacks are passed, so this row acts the
         // same whether or not a test gives it an Events object.
         return Outcome(c.Projects().PartialRepack(
             ctx, {.Config = cfg, .ProjectID = "project_id", .DeltaCompression = 3, .AmountOfFiles = 4}));
       },
       R"({"amount_of_files":4,"config":$CONFIG,"delta_compression":3,"project_id":"project_id"})"},
  };
  return kWrappers;
}

// Turns a row's short text into the full expected JSON, so that {"config":$CONFIG} becomes an
// object holding the text of kConfigJSON.
std::string Expand(std::string text) {
  for (auto [key, value] : {std::pair{"$CONFIG", kConfigJSON}, {"$IMPORTS", kImportsJSON}, {"$LIBS", kLibrariesJSON}}) {
    // Searches from the start again after each replacement until the key is gone. A value that
    // held its own key would make this loop endless; the three texts contain no dollar sign.
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, std::string(key).size(), value);
  }
  return text;
}

// Runs a real client against a scripted server in place of the service. GoogleTest makes a new
// fixture object for each test, so scripts, recorded requests and their numbering start afresh. A
// test first sets a script, then calls wrappers, then looks at the results, the events or the
// recorded requests.
class ServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallRecordingTracer();
    // A failed ASSERT in SetUp returns at once and GoogleTest then skips the test body, so no test
    // runs without a server or a client.
    ASSERT_GT(server_.port(), 0) << "the replaying server did not start";
    // Stands in for the service's program. It prints the port of the server that is already
    // running, and the environment variable below points the client to it. Both have to be in
    // place before NewClient is called.
    testing::StartCommand start(bin_ / "varneld");
    start.PrintsPort(server_.port());
    ::setenv("VARNELD_BIN_PATH", start.path().c_str(), 1);
    // This configuration is for the client itself. It is a separate object from config_, which the
    // wrappers send with their requests.
    auto client = NewClient(std::make_shared<Config>());
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);

    // From here on the values are those written out in kConfigJSON, down to the order of the two
    // bundle ids, since lists are not sorted in the comparison.
    config_.add_bundle_ids("com.a");
    config_.add_bundle_ids("com.b");
    config_.mutable_user()->set_id("u1");
    config_.mutable_user()->set_email("e@x");
    config_.mutable_user()->set_name("N");
    config_.mutable_user()->set_token("t0k");
    config_.set_api_url("https://api.test");
    config_.set_dqn_url("https://dqn.test");
    config_.set_remote_url("https://git.test");
    config_.set_store_path("/store");
    config_.set_store_impl(varneld::TOLVEN);
    config_.set_skip_network_read_ops(true);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and client_ is then still null. The result of
    // Close is ignored on purpose: the checks of the test are done by now.
    if (client_) (void)client_->Close();
    ::unsetenv("VARNELD_BIN_PATH");
  }

  // The recorded request's "request" member, compact with sorted keys.
  std::string RecordedRequest(int n, std::string* method = nullptr, std::string* traced = nullptr) {
    // Requests count from 1 in the order they arrived. The record is a JSON object with the
    // members method, traced and request.
    auto value = base::json::Decode(server_.Request(n));
    // The error comes back as text. It matches no expected request, so the failed comparison shows
    // the reason without a check of its own in the caller.
    if (!value) return "(unreadable: " + value.error().Message() + ")";
    if (method) *method = value->Find("method")->AsText();
    if (traced) *traced = value->Find("traced")->AsText();
    // Decoding and encoding again removes the spacing of the record and sorts the keys, which
    // makes a plain text comparison with the table possible.
    auto text = base::json::Encode(*value->Find("request"));
    return text ? *text : "";
  }

  // Sends config_ with each call and uses a default context unless the test gives one.
  Outcome Call(const Wrapper& w, Events* events, const base::Context& ctx = {}) {
    return w.call(*client_, ctx, &config_, events);
  }

  // Declared first and so destroyed last: members go in reverse order, and the client is gone
  // before the server it talks to.
  testing::ReplayServer server_;
  // The directory that holds the start command; as a member it lasts for the whole test, not just
  // for SetUp.
  testutil::TempDir bin_;
  // Null until SetUp has created the client, which TearDown relies on.
  std::unique_ptr<Client> client_;
  varneld::Config config_;
};

// One fetch record with a value in each field. Bytes and rate are quoted because protobuf's JSON
// form writes 64-bit integers as strings; 42.5 is exact in binary, so it prints unchanged.
constexpr const char* kFetch =
    R"({"fetch_progress":{"total_items":3,"current_item_type":"branch","current_item_number":2,)"
    R"("current_item_percent_complete":42.5,"current_item_source":"receiving","current_item_bytes_received":"1024",)"
    R"("current_item_rate":"64","current_item_downloading":true}})";
// The second branch has status 9, a number that stands for no known name, and no parent. It checks
// what the conversion makes of both.
constexpr const char* kEntity =
    R"({"fetched_entity":{"branches":[{"id":"b1","status":"archived","parent_id":"master"},{"id":"b2","status":9}],)"
    R"("projects":[{"id":"p1","current_branch_id":"b1","has_changes":true}]}})";
// Fields of every kind of progress record; each method's record takes its own.
constexpr const char* kProgress =
    R"({"progress":{"step_name":"generate-assets","completed":2,"total":8,"percentage":6.25,"file_id":"f1",)"
    R"("layer_id":"l1","path":"/in/a.sketch"}})";
// What FetchTo logs for kFetch: item 2 of type branch at 42.5 percent, 1024 bytes at rate 64,
// downloading, out of 3.
const std::string kFetchSeen = "fetch branch 2 42.5 receiving 1024 64 true /3";
// What EntityTo logs for kEntity. The project has no is_unsynced and reads false. Status 9 reads
// active, and the missing parent leaves nothing after the last colon.
const std::string kEntitySeen = "entity p1:b1:true:false | b1:archived:master b2:active:";

// Calls each wrapper once against a stream with nothing but a final record, then compares the
// request and the path that the server recorded with the row.
TEST_F(ServiceCalls, RequestsHoldTheConfigAndEveryOption) {
  // The star scripts each method that the table calls; a test may use full method paths as keys
  // instead.
  server_.Script(R"({"*": {"elements": [{"final_response": {}}]}})");
  // Follows the server's own count: it is raised just before a request is read, so the first row
  // reads request 1. A row that made two calls would shift the rows after it and fail them.
  int n = 0;
  for (const Wrapper& w : Wrappers()) {
    SCOPED_TRACE(w.method);
    // No callbacks here, which also shows that they are optional for each wrapper.
    Outcome out = Call(w, nullptr);
    EXPECT_FALSE(out.err) << out.err.Message();
    std::string method, traced;
    EXPECT_EQ(RecordedRequest(++n, &method, &traced), Expand(w.want_request));
    EXPECT_EQ(method, w.method);
    // The tracing interceptors, on unary and streaming calls alike.
    EXPECT_FALSE(traced.empty());
  }
  // Guards against rows lost from the table. A new row changes this number and, if it streams,
  // adds 2 to the 76 in the next test.
  EXPECT_EQ(n, 39);
}

// Checks that callbacks see the elements in the order sent, that an empty element is passed over,
// and that the wrapper stops at the final record even though the stream goes on.
TEST_F(ServiceCalls, ElementsReachTheCallbacksInStreamOrder) {
  // Doubled braces are literal ones for fmt; the five single pairs take the arguments in order.
  // That gives fetch, an empty element, entity, progress, the final record, then fetch and entity
  // again. The end "hold" keeps the stream open, so a wrapper that waited for its end would not
  // return.
  server_.Script(fmt::format(R"({{"*": {{"elements": [{}, {{}}, {}, {}, {{"final_response": {{}}}}, {}, {}],
                                 "end": "hold"}}}})",
                             kFetch, kEntity, kProgress, kFetch, kEntity));
  // Counts the streams opened, two for each streaming row, for the comparison with the server's
  // count of cancelled calls.
  int streams = 0;
  for (const Wrapper& w : Wrappers()) {
    if (w.unary()) continue;
    SCOPED_TRACE(w.method);
    Events events;
    Outcome out = Call(w, &events);
    ASSERT_FALSE(out.err) << out.err.Message();
    ++streams;
    // Fetch and entity make two events, and progress makes a third where the method has a callback
    // for it. A larger number would mean that the empty element or the records after the final one
    // had reached a callback.
    ASSERT_EQ(events.log.size(), w.has_progress ? 3u : 2u) << ::testing::PrintToString(events.log);
    EXPECT_EQ(events.log[0], kFetchSeen);
    EXPECT_EQ(events.log[1], kEntitySeen);
    if (w.has_progress) {
      // Just the first word is compared, as the rest depends on the method: a path for Import,
      // four values for the asset exports, a message text for others.
      EXPECT_TRUE(events.log[2].starts_with("progress ")) << events.log[2];
    }

    // Without callbacks, the same stream is read through to the final record.
    Outcome bare = Call(w, nullptr);
    // Unset callbacks must not cause a failure, even with three kinds of record on the way to the
    // final one.
    EXPECT_FALSE(bare.err) << bare.err.Message();
    ++streams;
  }
  // 39 rows less the unary one are 38, and each is called twice.
  EXPECT_EQ(streams, 76);
  // The records after the final one were not read: each call was cancelled.
  for (int i = 0; i < 400 && server_.CancelledCount() < streams; ++i) {
    // The server learns of a cancellation some time after the client has returned, so the count is
    // polled: up to 400 waits of 25 ms, 10 seconds in all, and less once the count is reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Compared for equality, so that a count above the number of streams fails as well as one below
  // it.
  EXPECT_EQ(server_.CancelledCount(), streams);
}

// A stream may end with a good status and still lack its final record. The wrapper then has no
// result to return and must report an error in its place.
TEST_F(ServiceCalls, GoodEndWithoutFinalRecordIsTheSharedError) {
  // The script names no end, so the stream closes normally after the two elements.
  server_.Script(fmt::format(R"({{"*": {{"elements": [{}, {}]}}}})", kFetch, kEntity));
  for (const Wrapper& w : Wrappers()) {
    // A unary call has its one reply and no stream that could end early.
    if (w.unary()) continue;
    SCOPED_TRACE(w.method);
    Events events;
    Outcome out = Call(w, &events);
    // Tests for the shared error value itself, which callers can do too; the next line fixes its
    // wording.
    EXPECT_TRUE(base::Is(out.err, ErrServerExitedWithNoResponse)) << out.err.Message();
    EXPECT_EQ(out.err.Message(), "the server exited with no response");
    // The missing final record does not take back what came before it: both callbacks have run by
    // then.
    EXPECT_EQ(events.log, (std::vector<std::string>{kFetchSeen, kEntitySeen}));
  }
}

// When the server ends a call with a failed status, code and message must come through as sent,
// for unary and streaming wrappers alike.
TEST_F(ServiceCalls, FailedStatusComesBackUnchanged) {
  server_.Script(
      fmt::format(R"({{"*": {{"elements": [{}], "end": "fail", "message": "store path is not absolute"}}}})", kFetch));
  // The unary row is not skipped in this loop, because a failed status can answer either kind of
  // call.
  for (const Wrapper& w : Wrappers()) {
    SCOPED_TRACE(w.method);
    Events events;
    Outcome out = Call(w, &events);
    ASSERT_TRUE(out.err);
    // There is no final record here either, so the failed status has to take precedence over the
    // shared error.
    EXPECT_FALSE(base::Is(out.err, ErrServerExitedWithNoResponse));
    // Finds the gRPC status inside the error, which gives access to its code; null means the error
    // holds none.
    const auto* status = base::As<grpc::Status>(out.err);
    ASSERT_NE(status, nullptr) << out.err.Message();
    EXPECT_EQ(status->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status->error_message(), "store path is not absolute");
    // The text form puts the code's name in camel case, FailedPrecondition, before the server's
    // message.
    EXPECT_EQ(out.err.Message(), "rpc error: code = FailedPrecondition desc = store path is not absolute");
    // What arrived before the failure was handed on.
    if (!w.unary()) {
      // One fetch event, neither lost nor repeated; the unary row is left out since it logs
      // nothing.
      EXPECT_EQ(events.log, std::vector<std::string>{kFetchSeen});
    }
  }
}

// A lost connection is told apart from both a stream that ends well without a result and a failure
// the server reports.
TEST_F(ServiceCalls, BrokenConnectionComesBackAsTheFrameworkReportsIt) {
  // The end "die" breaks the connection after one element, so no status arrives from the server.
  server_.Script(fmt::format(R"({{"*": {{"elements": [{}], "end": "die"}}}})", kFetch));
  // One streaming wrapper is enough here, the first row of the table, ExportChanged; the end of a
  // stream is handled in internal::Call, not in the wrapper.
  Outcome out = Call(Wrappers().front(), nullptr);
  ASSERT_TRUE(out.err);
  EXPECT_FALSE(base::Is(out.err, ErrServerExitedWithNoResponse));
  const auto* status = base::As<grpc::Status>(out.err);
  ASSERT_NE(status, nullptr) << out.err.Message();
  // UNAVAILABLE is the code gRPC itself gives for a lost connection. The message is its own
  // wording, so it is shown on failure but not compared.
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAVAILABLE) << out.err.Message();
}

// Looks at the contents of final records, where the other tests send empty ones.
TEST_F(ServiceCalls, FinalRecordIsReturnedAsReceived) {
  // Keyed by full method path, so the two methods get different replies from one script.
  server_.Script(R"({"/varneld.CommitsService/List": {"elements": [{"final_response": {
                       "branch": {"id": "b1", "status": "merged"},
                       "commits": [{"sha": "c2", "parents": ["c1"]}, {"sha": "c1"}]}}]},
                     "/varneld.ProjectsService/HasChanges": {"elements": [{"final_response": {
                       "project_id": "p", "branch_id": "b", "has_changes": true}}]}})");
  // The first call of this test, and so request 1; the call to HasChanges below is request 2.
  auto list = client_->Commits().List({}, {.Config = &config_});
  ASSERT_TRUE(list) << list.error().Message();
  // Commits stay in the order received, c2 before c1, and the second one has no parents and shows
  // none.
  EXPECT_EQ(list->ShortDebugString(),
            R"(branch { id: "b1" status: merged } commits { sha: "c2" parents: "c1" } commits { sha: "c1" })");
  auto changes = client_->Projects().HasChanges({}, {.ProjectID = "p"});
  ASSERT_TRUE(changes) << changes.error().Message();
  // The reply holds has_changes as true, because false would not appear in the debug text.
  EXPECT_EQ(changes->ShortDebugString(), R"(project_id: "p" branch_id: "b" has_changes: true)");
  // No Config given: the request carries none.
  EXPECT_EQ(RecordedRequest(2), R"({"project_id":"p"})");
}

// Checks the conversion of records into callback arguments at the edges: missing fields, values at
// the ends of their ranges and numbers without an enum name.
TEST_F(ServiceCalls, FetchProgressAndEntityConversions) {
  // 4000000000 is above 2147483647, so it would turn negative in a signed 32-bit integer. The byte
  // count is the largest unsigned 64-bit value, and completed and total are the two ends of the
  // signed 32-bit range.
  server_.Script(R"({"*": {"elements": [
      {"fetch_progress": {"current_item_type": "project", "current_item_percent_complete": 0.5}},
      {"fetch_progress": {"current_item_type": "commit", "current_item_number": 4000000000, "total_items": 4000000000,
                          "current_item_bytes_received": "18446744073709551615"}},
      {"fetch_progress": {"current_item_type": 7}},
      {"fetched_entity": {}},
      {"fetched_entity": {"projects": [{"id": "p2", "is_unsynced": true}, {"id": "p1"}],
                          "branches": [{"id": "b2"}, {"id": "b1", "status": "development"}]}},
      {"progress": {"step_name": "upload-assets", "completed": 2147483647, "total": -2147483648,
                    "percentage": 100}},
      {"final_response": {}}]}})");
  Events events;
  // Export of the assets service is used because its options take the three kinds of callback
  // together. Config is left null.
  auto out = client_->Assets().Export(
      {}, {.OnProgress = FetchTo(&events), .OnEntity = EntityTo(&events), .OnAssetProgress = AssetTo(&events)});
  ASSERT_TRUE(out) << out.error().Message();
  // Line for line the scripted records. Type 7 has no name and appears as its number, while a
  // branch without a status appears as active. The empty entity record still calls its callback,
  // and the projects stay in the order p2, p1.
  EXPECT_EQ(events.log, (std::vector<std::string>{
                            "fetch project 0 0.5  0 0 false /0",
                            "fetch commit 4000000000 0  18446744073709551615 0 false /4000000000",
                            "fetch 7 0 0  0 0 false /0",
                            "entity |",
                            "entity p2::false:true p1::false:false | b2:active: b1:development:",
                            "progress upload-assets 2147483647 -2147483648 100",
                        }));
}

// The type is given as text and turned into a value of the request; this shows which texts count.
TEST_F(ServiceCalls, CloneTypeByExactName) {
  server_.Script(R"({"*": {"elements": [{"final_response": {}}]}})");
  // Two names are known, in lower case. The others, "Selective" with its capital and "full" among
  // them, give an empty request: the type stays at its default, which the JSON leaves out.
  const std::pair<const char*, const char*> kCases[] = {
      {"selective", R"({"type":"selective"})"},
      {"partial", R"({"type":"partial"})"},
      {"full", "{}"},
      {"Selective", "{}"},
      {"", "{}"},
      {"x", "{}"},
  };
  int n = 0;
  for (auto [type, want] : kCases) {
    SCOPED_TRACE(type);
    // The call succeeds for unknown names too, so a misspelt type shows up in the request and not
    // as an error.
    ASSERT_TRUE(client_->Projects().Clone({}, {.Type = type}));
    // Each case makes one call, so raising n first keeps it in step with the server's numbering
    // from 1.
    EXPECT_EQ(RecordedRequest(++n), want);
  }
}

}  // namespace
}  // namespace varneld::clients
