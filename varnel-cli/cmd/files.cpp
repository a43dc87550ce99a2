/*
 * Registers the subcommands of the files command and carries them out. A registration method
 * declares the options of one subcommand and gives it a run function, whose BodyResult is handed
 * to PrintRes. Many subcommands have two bodies for the same work, one that asks the background
 * service through a ServiceClient and one that works in this process, and RunWithService is given
 * both. An in-process body first turns its ids and SHA into a descriptor with Resolve, then passes
 * that descriptor to the files service and maps the outcome to a success or a failure. The list
 * subcommand has no service body but keeps its encoded answers in a cache under the commit SHA.
 */
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/json/canonical_record.h"
#include "base/json/record.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/service.h"
#include "files/fileapi/file.h"
#include "files/fileapi/metadata.h"
#include "files/fileapi/object.h"
#include "files/fileapi/ref.h"
#include "files/varnelref/ref.h"
#include "foundation/cache/cache.h"
#include "foundation/tracing/tracing.h"
#include "varnel-cli/cmd/body.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/errors.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/files.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmd/service.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "varneld/clients/client.h"
#include "varneld/clients/files.h"
#include "varneld/proto/common.pb.h"
#include "varneld/proto/convert.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/commit_facts.h"
#include "zub/json/jsonv1/views.h"
#include "zub/meta.h"
#include "zub/objhistory/cache.h"
#include "zub/objhistory/find.h"
#include "zub/project.h"
#include "zub/util/time.h"

namespace cli::cmd::filescmd {


// The folder of the file-list entries in the derived data.
constexpr std::string_view kFilesCacheKind = "files-v2";

// The answer of files list and also the record stored in its cache entries: filesList encodes it
// and ReadListCache decodes it again. A change of the fields therefore also changes what entries
// under kFilesCacheKind have to hold, and entries written earlier are still looked up there.
struct FilesResult {
  std::vector<jsonv1::File> files;
  // Libraries and pages stay absent, rather than becoming empty lists, when filesList finds none:
  // it creates the list at the first element it adds. The files list has no such state and is
  // merely empty.
  std::optional<std::vector<zub::LibraryFile>> libraries;
  std::optional<std::vector<jsonv1::Page>> pages;
};
// The pointer has no name and is not read; its type alone picks the overload, so no FilesResult is
// needed to ask for its fields.
constexpr auto JSONFields(const FilesResult*) {
  using base::json::Field;
  return base::json::Fields(Field{"files", &FilesResult::files}, Field{"libraries", &FilesResult::libraries},
                            Field{"pages", &FilesResult::pages});
}

// The data of files meta. Both the in-process body and the service body wrap their file view in
// it, so the output has the same shape whichever of them answered.
struct FilesData {
  jsonv1::File file;
};
constexpr auto JSONFields(const FilesData*) { return base::json::Fields(base::json::Field{"file", &FilesData::file}); }

// One progress line printed while a file is downloaded from the API. The type has its fixed text
// as a default, so filesOpenFromAPI fills in the other fields and leaves this one alone.
struct DownloadProgressLine {
  std::string type = "DOWNLOAD_FILE_PROGRESS";
  std::string stepName;
  int64_t completed = 0;
  int64_t total = 0;
  double percentage = 0;
};
constexpr auto JSONFields(const DownloadProgressLine*) {
  using base::json::Field;
  return base::json::Fields(
      Field{"type", &DownloadProgressLine::type}, Field{"stepName", &DownloadProgressLine::stepName},
      Field{"completed", &DownloadProgressLine::completed}, Field{"total", &DownloadProgressLine::total},
      Field{"percentage", &DownloadProgressLine::percentage});
}

// The data of a save that was turned down because the file is read only. It travels in a
// successful answer, not in an error.
struct SaveWarning {
  std::string warning;
};
constexpr auto JSONFields(const SaveWarning*) {
  return base::json::Fields(base::json::Field{"warning", &SaveWarning::warning});
}

// The data of files commit on both routes: the branch that received the commit, and the commit
// itself.
struct CommitData {
  std::optional<jsonv1::Branch> branch;
  jsonv1::Commit commit;
};
constexpr auto JSONFields(const CommitData*) {
  using base::json::Field;
  return base::json::Fields(Field{"branch", &CommitData::branch}, Field{"commit", &CommitData::commit});
}

// Replaces the three characters "%2C" by a comma and copies everything else, other escapes and the
// lower-case "%2c" included. For "a%2Cb" the match at index 1 appends the comma and moves i to 3,
// the loop's own step makes it 4, and "b" is copied next.
std::string DecodeCommas(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Near the end substr returns fewer than three characters instead of failing, so a cut-off
    // "%2" at the end does not match and is copied as it stands.
    if (value.substr(i, 3) == "%2C") {
      out += ',';
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Calls on_part with the text between commas, from left to right. Empty parts are passed on too:
// "a,,b" gives "a", "" and "b", and an empty ref gives one empty part. The views point into ref,
// so a callback that keeps a part must copy it.
void ForEachPart(std::string_view ref, const std::function<void(std::string_view)>& on_part) {
  // The comparison includes the size itself so that a trailing comma still yields its empty last
  // part: for "a," start becomes 2, which equals the size, and "" is passed on before start
  // becomes 3 and ends the loop.
  for (size_t start = 0; start <= ref.size();) {
    size_t comma = ref.find(',', start);
    // Without a further comma the part runs to the end of the text; start then becomes one more
    // than the size, which stops the loop.
    if (comma == std::string_view::npos) comma = ref.size();
    on_part(ref.substr(start, comma - start));
    start = comma + 1;
  }
}

// A library reference: the object reference parts and the name of the
// project holding the library ("%2C" standing for a comma); the first
// "project_name:" part counts.
std::pair<files::varnelref::Ref, std::string> parseLibraryRef(std::string_view arg) {
  constexpr std::string_view kProjectName = "project_name:";
  std::optional<std::string> name;
  // The argument is split first and decoded afterwards, so an encoded comma cannot cut the name in
  // two: "project_name:Foo%2CBar" is one part here and gives the name "Foo,Bar". An empty name
  // counts as found, so a later part does not replace it.
  ForEachPart(arg, [&](std::string_view part) {
    if (!name && part.starts_with(kProjectName)) name = DecodeCommas(part.substr(kProjectName.size()));
  });
  // The object reference is parsed from the whole argument in its undecoded form. A missing
  // project name becomes an empty string, which callers cannot tell from a name given as empty.
  return {files::varnelref::Parse(arg), name.value_or("")};
}

// Tells a full commit SHA from a marker such as "latest": exactly 40 hexadecimal digits in either
// case. filesList relies on it to decide what may serve as the name of a cache entry, so a
// shortened SHA is resolved first like a marker.
bool IsCommitSHA(std::string_view sha) {
  if (sha.size() != 40) return false;
  for (char c : sha) {
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The answer of a decodable entry, or none. With compact output, an entry
// that is the encoder's own text of the result it decodes to is printed as it
// stands: for a large project, decoding and encoding it again took five
// times the instructions of all the rest of the command.
std::optional<cmdfmt::CliResponse> ReadListCache(std::string_view project_id, std::string_view sha) {
  // The entry is mapped instead of read into a string, and the text below is a view of that
  // mapping. An entry that cannot be mapped counts as a miss, and the caller then computes the
  // answer.
  auto mapped = foundation::cache::Map(Flags().Store, project_id, kFilesCacheKind, sha);
  if (!mapped) return std::nullopt;
  const std::span<const std::byte> bytes = mapped->Bytes();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Both conditions are needed to print the stored bytes directly. An indent asks for a different
  // layout from the stored one, and text that is not the encoder's own form could print
  // differently from a freshly computed answer.
  if (cmdfmt::Options().indent.empty() && base::json::IsRecordEncoding<FilesResult>(text)) {
    // The payload refers to text inside the mapping, so the mapped file moves into a shared owner
    // that goes with the payload and lasts until the answer has been printed. Without that owner
    // the mapping would end with this function and the view would dangle. The move has to leave
    // the bytes at their address, because text was formed before it.
    return cmdfmt::CliResponse{
        .Success = true,
        .Data = cmdfmt::Payload::Verbatim(text, std::make_shared<const base::MappedFile>(std::move(*mapped))),
        .DataOnly = true};
  }
  // This is the way for indented output and for entries in another textual form. An entry that
  // does not decode is a miss and not an error: filesList then lists the files again and writes a
  // new entry under the same SHA.
  auto result = base::json::DecodeRecord<FilesResult>(text);
  if (!result) return std::nullopt;
  return cmdfmt::DataOnly(std::move(*result));
}


// A service failure naming open files becomes the error line itself.
base::Error FilesOpenOr(const base::Error& err, std::string_view phrase) {
  // The match is made on the message text, anywhere within it, and not on the error's identity as
  // base::Is does elsewhere. On a match the surrounding text of the service error and the phrase
  // are both dropped.
  if (err.Message().find(apiutil::ErrFilesOpen.Message()) != std::string::npos) {
    return cmdfmt::NewJsonError("exception", apiutil::ErrFilesOpen.Message());
  }
  // Other failures keep their cause and gain the phrase of the command that called.
  return base::Wrap(err, phrase);
}


// The common first step of the in-process bodies: finds the project's data for the branch and SHA
// in opts and returns a descriptor for the service's methods. A failure comes back wrapped in the
// phrase, so callers pass it on without adding their own.
base::Result<std::shared_ptr<dfiles::Descriptor>> filesCLIService::Resolve(const base::Context& ctx,
                                                                           const std::string& project_id,
                                                                           std::vector<std::string> bundle_ids,
                                                                           apiutil::ResolveDescriptorOpts opts,
                                                                           bool quiet, std::string_view phrase) {
  // The two callbacks print fetch progress while the descriptor is being resolved, replacing
  // callbacks the caller may have put in opts. With quiet set, opts is used as it came; filesSave
  // asks for that.
  if (!quiet) {
    opts.OnProgress = cmdfmt::PrintFetchProgress;
    opts.OnEntity = cmdfmt::PrintEntities;
  }
  auto d = svc_->ResolveDescriptor(ctx, GetStore(), project_id, std::move(bundle_ids), std::move(opts));
  if (!d) return std::unexpected(base::Wrap(d.error(), phrase));
  return *d;
}

// Adds the files command and, below it, the members that the command line can reach. Members are
// built by AddMembers, which asks NamedMembers which of them the words of the command line name.
void filesCLIService::newFiles(Command& root) {
  Command& files = root.AddCommand("files", "Interact with varnel files");
  // Pairs a subcommand's name with the method that registers it. The method is a member pointer
  // because the registered run functions need this object.
  struct Member {
    std::string_view name;
    void (filesCLIService::*add)(Command&);
  };
  // The names here are compared with the words typed, so each has to equal the first word given to
  // AddCommand by its method, as in "meta" and "meta FILE_ID". A name that differed could leave
  // its command out when another member's name is also on the line. For "files list" just the list
  // row is built; with no member named, the whole table is, in this order.
  static constexpr Member kMembers[] = {
      {"list", &filesCLIService::newFilesList},
      {"meta", &filesCLIService::newFilesMeta},
      {"metadata", &filesCLIService::newFilesMetadata},
      {"open", &filesCLIService::newFilesOpen},
      {"close", &filesCLIService::newFilesClose},
      {"save", &filesCLIService::newFilesSave},
      {"discard-changes", &filesCLIService::newFilesDiscardChanges},
      {"add-libraries", &filesCLIService::newFilesAddLibraries},
      {"remove-libraries", &filesCLIService::newFilesRemoveLibraries},
      {"commit", &filesCLIService::newFilesCommit},
      {"upgrade", &filesCLIService::newFilesUpgrade},
      {"import", &filesCLIService::newFilesImport},
      {"export", &filesCLIService::newFilesExport},
      {"create", &filesCLIService::newFilesCreate},
      {"rename", &filesCLIService::newFilesRename},
      {"remove", &filesCLIService::newFilesRemove},
      {"replace", &filesCLIService::newFilesReplace},
      {"restore", &filesCLIService::newFilesRestore},
      {"validate", &filesCLIService::newFilesValidate},
      {"generate-previews", &filesCLIService::newFilesGeneratePreviews},
      {"create-editing-file", &filesCLIService::newFilesCreateEditingFile},
      {"remove-editing-file", &filesCLIService::newFilesRemoveEditingFile},
  };
  // Building all of them was a seventh of the instructions of a files list
  // answered from its cache.
  AddMembers(std::span<const Member>(kMembers), [&](const Member& m) { (this->*m.add)(files); });
}

// files list

void filesCLIService::newFilesList(Command& files) {
  // Registers files list. It has no service route: its run function calls filesList directly,
  // which looks in the cache before it does other work.
  Command& cmd = files.AddCommand("list", "Get a list of files, libraries, and pages at the given sha");
  // The flags are static because add_option keeps a reference to each field. Parsing writes to
  // them after this method has returned, and the run function reads them later still, so an
  // ordinary local would be gone by then. The other registration methods keep their flags in the
  // same way.
  static ListFlags f;
  cmd.App().add_option("--project-id", f.ProjectID, "ID of project");
  // default_str sets the text that the help shows and assigns nothing. Without --sha the field
  // keeps the value that its struct gives it, and that value goes to the descriptor.
  cmd.App().add_option("--sha", f.SHA, "Commit SHA")->default_str("latest");
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args&) { return filesList(ctx, f); })));
}

// Answers from the cache if it can, at one of two points: at once for a full commit SHA, or after
// resolving for a marker. Otherwise it lists the files, looks up when each last changed, collects
// pages and libraries, and stores the result if it belongs to a fixed commit.
BodyResult filesCLIService::filesList(const base::Context& ctx, const ListFlags& f) {
  StartKillWatcher(ctx);
  // A commit SHA names its entry before anything else; a marker is resolved
  // first, and the working copy is never cached.
  const bool by_sha = IsCommitSHA(f.SHA);
  if (by_sha) {
    if (auto cached = ReadListCache(f.ProjectID, f.SHA)) {
      return Succeeded(f.ProjectID, std::move(*cached));
    }
  }
  // Resolving may fetch from the network unless the global flag forbids it. This is the cost that
  // a hit on a full SHA avoids above.
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs,
                   apiutil::ResolveDescriptorOpts{.SHA = f.SHA, .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(f.ProjectID, d.error());
  dfiles::Descriptor& desc = **d;
  const std::string sha = desc.CommitSHA();
  // The working copy can change while its commit SHA stays the same, so an answer for it stored
  // under that SHA would later be given for the commit. The second test keeps a descriptor without
  // a full commit SHA from naming an entry.
  const bool cacheable = desc.SHA() != apiutil::kWorkingCopySHA && IsCommitSHA(sha);
  // A full SHA has already missed in the lookup above, so the second lookup is for markers. For
  // example, "latest" is resolved to a 40-digit SHA here and then shares the entry of a request
  // that named that SHA directly.
  if (cacheable && !by_sha) {
    if (auto cached = ReadListCache(f.ProjectID, sha)) {
      return Succeeded(f.ProjectID, std::move(*cached));
    }
  }

  auto listed = svc_->List(ctx, desc);
  if (!listed) return Failed(f.ProjectID, base::Wrap(listed.error(), "could not list files"));
  auto meta = desc.Commit()->ProjectMeta();
  if (!meta) return Failed(f.ProjectID, meta.error());
  // Stands in as the update time of files that have no entry in the history. It is taken once so
  // that such files share one time, and when the result is cached this time is stored with it and
  // returned by later calls.
  const std::string now = zub::util::UTCString(std::chrono::system_clock::now());

  // The history search takes the listed files as a set of objects under their reference keys, so
  // one search serves the whole list instead of one per file.
  zub::objhistory::VarnelObjects objects;
  for (const auto& file : *listed) objects.emplace(files::fileapi::RefKey(*file), file);
  auto history = zub::objhistory::FindKept(ctx, *desc.Project(), objects, sha);
  if (!history) return Failed(f.ProjectID, base::Wrap(history.error(), "could not get history"));

  FilesResult result;
  for (const auto& file : *listed) {
    std::string last_changed;
    std::string updated_at = now;
    // The history names a file by "f:" and its ID, so file "abc" is looked up as "f:abc". This
    // prefix has to agree with the keys under which the search reports its objects; with another
    // one the lookups would miss and files would show the current time and no last commit.
    auto entry = (*history)->Objects.find("f:" + file->ID());
    if (entry != (*history)->Objects.end()) {
      last_changed = entry->second->SHA;
      updated_at = jsonv1::TimeText(entry->second->Time);
    }
    // The pages are fetched before the file is added to the result, but a failure here ends the
    // whole command, so no partial list is printed or cached.
    auto pages = file->Pages();
    if (!pages) return Failed(f.ProjectID, base::Wrap(pages.error(), "could not get pages"));
    result.files.push_back(jsonv1::NewFile(*file, f.ProjectID, sha, last_changed, &*meta, updated_at));
    for (const auto& page : *pages) {
      // Leaves out a page of type "library" that has no items when the file's version is below 3.
      // From version 3 on such a page is listed even if it is empty, and a library page with items
      // is listed for both.
      if (file->Version() < 3 && page->Type() == "library" && page->Items().empty()) continue;
      auto view = jsonv1::NewPage(page.get(), f.ProjectID, sha, &*meta);
      if (!view) return Failed(f.ProjectID, base::Wrap(view.error(), "error serializing pages"));
      // The view can succeed and still be empty, which means there is nothing to show for this
      // page. That differs from the failure handled just above, which ends the command.
      if (!*view) continue;
      if (!result.pages) result.pages.emplace();
      result.pages->push_back(std::move(**view));
    }
  }
  if (meta->Libraries) {
    for (const auto& [id, library] : *meta->Libraries) {
      // Libraries without a project ID are left out. That is the form resolveLibraryRef gives to a
      // library in the project itself, where the reference named no other project.
      if (library.ProjectID.empty()) continue;
      if (!result.libraries) result.libraries.emplace();
      result.libraries->push_back(library);
    }
  }
  // Encoding has to come before the result is moved into the answer below. A failure to encode or
  // to write the entry becomes the failure of the command.
  if (cacheable) {
    auto bytes = base::json::EncodeRecord(result);
    if (!bytes) return Failed(f.ProjectID, bytes.error());
    if (base::Error err = foundation::cache::Write(Flags().Store, f.ProjectID, kFilesCacheKind, sha, *bytes)) {
      return Failed(f.ProjectID, err);
    }
  }
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(std::move(result)));
}

// files meta

void filesCLIService::newFilesMeta(Command& files) {
  // The text after the command name is the usage of its argument. The name itself is "meta", the
  // same as in the member table.
  Command& cmd = files.AddCommand("meta FILE_ID", "Return information about a file");
  static MetaFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file")->default_str("master");
  app.add_option("--sha", f.SHA, "Sha to use (empty to use the latest sha)")->default_str("latest");
  AddSwitch(app, "--master-to-main", f.MasterToMain, "use main as display name for default branch instead of master");
  cmd.SetArgs(ExactArgs(1));
  // RunWithService gets both routes as functions and returns the BodyResult of the one that
  // answered. A change to what one route prints has to be made in the other too, or the output
  // would depend on whether the service was used.
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return filesMetaVarneld(ctx, client, f, args[0]); },
        [&] { return filesMeta(ctx, f, args[0]); });
  })));
}

BodyResult filesCLIService::filesMeta(const base::Context& ctx, const MetaFlags& f, const std::string& file_id) {
  StartKillWatcher(ctx);
  // The branch id goes through MainAsMaster here and in filesMetaVarneld alike, so that a given
  // --branch-id means the same branch on both routes. The other commands pass the branch id on as
  // it was given.
  auto d =
      Resolve(ctx, f.ProjectID, Flags().BundleIDs,
              apiutil::ResolveDescriptorOpts{
                  .BranchID = MainAsMaster(f.BranchID), .SHA = f.SHA, .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(f.ProjectID, d.error());
  auto view = svc_->Meta(ctx, **d, file_id);
  if (!view) return Failed(f.ProjectID, view.error());
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(FilesData{std::move(*view)}));
}

BodyResult filesCLIService::filesMetaVarneld(const base::Context& ctx, ServiceClient& client, const MetaFlags& f,
                                             const std::string& file_id) {
  // The options hold a pointer to this configuration and not a copy, so it has to stay in place
  // until the call has returned. The other service bodies keep theirs in a local for the same
  // reason.
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().Meta(ctx, varneld::clients::FilesMetaOptions{.Config = &config,
                                                                         .ProjectID = f.ProjectID,
                                                                         .BranchID = MainAsMaster(f.BranchID),
                                                                         .SHA = f.SHA,
                                                                         .FileID = file_id,
                                                                         .OnProgress = cmdfmt::PrintFetchProgress,
                                                                         .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not get file meta"));
  // The service answers with a protobuf message, which is converted to the JSON view that the
  // in-process body gets directly.
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(FilesData{varneld::proto::NewJSONFile(res->file())}));
}

// files metadata

void filesCLIService::newFilesMetadata(Command& files) {
  Command& cmd = files.AddCommand("metadata FILE_ID", "Return the metadata for the file");
  static MetaFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file")->default_str("master");
  app.add_option("--sha", f.SHA, "Sha to use (empty to use the latest sha)")->default_str("latest");
  app.add_option("--project-name", f.ProjectName, "Name of the project containing the varnel file");
  AddSwitch(app, "--master-to-main", f.MasterToMain, "use main as display name for default branch instead of master");
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(
      PrintRes(Spanned([this](const base::Context& ctx, const Args& args) { return filesMetadata(ctx, f, args[0]); })));
}

// Reads metadata in this process without a service route. The project name and the choice of
// display name for the default branch are handed to the descriptor, as they shape the metadata and
// not the lookup.
BodyResult filesCLIService::filesMetadata(const base::Context& ctx, const MetaFlags& f, const std::string& file_id) {
  StartKillWatcher(ctx);
  // Network operations are switched off here whatever the global flag says, and no bundle ids are
  // passed. The metadata therefore has to come from data that is already local, and missing data
  // is reported as a failure.
  auto d = Resolve(ctx, f.ProjectID, {},
                   apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID, .SHA = f.SHA, .SkipNetworkOps = true});
  if (!d) return Failed(f.ProjectID, d.error());
  auto metadata = (*d)->FileMetadata(ctx, file_id, f.ProjectName, f.MasterToMain);
  if (!metadata) return Failed(f.ProjectID, base::Wrap(metadata.error(), "error getting file metadata"));
  return Succeeded(f.ProjectID, cmdfmt::NewResponseFromResult(true, cmdfmt::Payload((*metadata)->Map()), {}));
}

// files open

void filesCLIService::newFilesOpen(Command& files) {
  Command& cmd = files.AddCommand("open FILE_ID", "open a file for edit");
  static OpenFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file")->default_str("master");
  app.add_option("--sha", f.SHA, "Sha to use (empty to use the latest sha)")->default_str("latest");
  app.add_option("--project-name", f.ProjectName, "Name of the project containing the varnel file");
  app.add_option("--branch-name", f.BranchName, "Name of the branch containing the varnel file");
  app.add_option("--layer-id", f.LayerID, "(optional) ID of a layer to focus on open");
  AddSwitch(app, "--commit-only", f.CommitOnly, "enable shallow fetch for that one commit");
  AddSwitch(app, "--api-export", f.APIExport, "if data is not present locally, download file from API");
  AddSwitch(app, "--async", f.Async, "enable concurrent processing of file data");
  AddSwitch(app, "--master-to-main", f.MasterToMain, "use main as display name for default branch instead of master");
  AddSwitch(app, "--read-only", f.ReadOnly, "open the file in read only");
  cmd.SetArgs(ExactArgs(1));
  // Opening has up to three attempts: the service, the in-process body, and a download from the
  // API. The download is tried when an error remains that means missing local data, --api-export
  // was given, and the SHA is not the working copy's. With --api-export and a commit SHA, the
  // first attempts do not fetch, so absent data leads to the download.
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) -> BodyResult {
    // The flags are gathered once so that the three ways to open the file work from the same
    // values, including the change to SkipNetwork made below.
    openFileParams p{.FileID = args[0],
                     .ProjectID = f.ProjectID,
                     .ProjectName = f.ProjectName,
                     .BranchID = f.BranchID,
                     .BranchName = f.BranchName,
                     .SHA = f.SHA,
                     .LayerID = f.LayerID,
                     .BundleIDs = Flags().BundleIDs,
                     .CommitOnly = f.CommitOnly,
                     .Async = f.Async,
                     .APIExport = f.APIExport,
                     .SkipNetwork = Flags().SkipNetworkReadOps,
                     .MasterToMain = f.MasterToMain};
    // With an export at hand a commit is never fetched: missing data is
    // downloaded instead.
    if (p.APIExport && p.SHA != apiutil::kWorkingCopySHA) p.SkipNetwork = true;
    // The bodies for opening return a bare error, which is put into a BodyResult to fit
    // RunWithService and taken out again afterwards. The proper answer with the project ID is
    // formed at the end, once it is known whether the download changed the outcome.
    base::Error err;
    BodyResult variant = RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return BodyResult{.Err = filesOpenVarneld(ctx, client, p)}; },
        [&] { return BodyResult{.Err = filesOpen(ctx, p)}; });
    err = variant.Err;
    // Failures of another kind, such as one from opening a file whose data is present, are not
    // retried, since a download would not address them. The error of the download replaces the
    // first one, and an empty error from it turns the command into a success.
    if (err && p.SHA != apiutil::kWorkingCopySHA && IsMissingLocalDataErr(err) && p.APIExport) {
      err = filesOpenFromAPI(ctx, p);
    }
    if (err) return Failed(p.ProjectID, err);
    return Succeeded(p.ProjectID, NoData());
  })));
}

// CommitOnly asks the descriptor for no more than the commit itself. SkipNetwork comes from the
// parameters and not from the global flag, because the run function may have switched it on.
base::Error filesCLIService::filesOpen(const base::Context& ctx, const openFileParams& p) {
  StartKillWatcher(ctx);
  auto d = Resolve(
      ctx, p.ProjectID, p.BundleIDs,
      apiutil::ResolveDescriptorOpts{
          .BranchID = p.BranchID, .SHA = p.SHA, .SkipNetworkOps = p.SkipNetwork, .OnlyRequireCommitSHA = p.CommitOnly});
  if (!d) return d.error();
  // The result of Open is wrapped without a test, so success depends on Wrap leaving an empty
  // error empty.
  return base::Wrap(svc_->Open(ctx, **d, p.FileID, p.ProjectName, p.LayerID, p.Async, p.MasterToMain),
                    "could not open file");
}

base::Error filesCLIService::filesOpenVarneld(const base::Context& ctx, ServiceClient& client,
                                              const openFileParams& p) {
  varneld::Config config = NewServiceConfig();
  // Replaces the value that the general configuration carries: with --api-export the run function
  // forbids fetching even if the global flag allows it. If this were left out, the service could
  // fetch a commit that is meant to be downloaded as a file.
  config.set_skip_network_read_ops(p.SkipNetwork);
  auto res = client.Files().Open(ctx, varneld::clients::FilesOpenOptions{.Config = &config,
                                                                         .ProjectID = p.ProjectID,
                                                                         .BranchID = p.BranchID,
                                                                         .SHA = p.SHA,
                                                                         .FileID = p.FileID,
                                                                         .ProjectName = p.ProjectName,
                                                                         .FocusedObjectID = p.LayerID,
                                                                         .CommitOnly = p.CommitOnly,
                                                                         .WithConcurrency = p.Async,
                                                                         .OnProgress = cmdfmt::PrintFetchProgress,
                                                                         .OnEntity = cmdfmt::PrintEntities,
                                                                         .MasterToMain = p.MasterToMain});
  if (!res) return base::Wrap(res.error(), "could not open file");
  return {};
}

// Opens the file from a download, without resolving a descriptor, since the local data for one is
// what was found missing. The names of project and branch are taken from the flags for that reason
// and not looked up.
base::Error filesCLIService::filesOpenFromAPI(const base::Context& ctx, const openFileParams& p) {
  dfiles::OpenUntrackedFromAPIParams params{
      .ProjectID = p.ProjectID,
      .ProjectName = p.ProjectName,
      .BranchID = p.BranchID,
      .BranchName = p.BranchName,
      .SHA = p.SHA,
      .FileID = p.FileID,
      .MasterToMain = p.MasterToMain,
      .APIClient = foundation::api::Client{.URL = Flags().APIURL, .Token = Flags().UserToken, .timing = {}},
      .OnProgress =
          [](std::string_view step, int64_t completed, int64_t total, double percentage) {
            // Progress is written as one JSON line per call to descriptor 1, standard output,
            // where a caller can read it as it arrives. A line that cannot be encoded is skipped
            // and a failed write is ignored, so progress does not decide the outcome of the
            // download.
            auto text = cmdfmt::StructToJSON(DownloadProgressLine{
                .stepName = std::string(step), .completed = completed, .total = total, .percentage = percentage});
            if (text) (void)cmdfmt::Fprintln(1, *text);
          },
  };
  // The wrapping phrases are stripped so that the cause itself is what gets mapped to an error
  // line. An empty error has to come through Innermost still empty, as the caller takes that for
  // success. The parameters are passed by address and stay alive for the call.
  return Innermost(svc_->OpenUntrackedFileFromAPI(ctx, GetStore(), &params));
}

// files close

void filesCLIService::newFilesClose(Command& files) {
  Command& cmd = files.AddCommand("close", "close all open files of a project");
  static CloseFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file")->default_str("master");
  AddListOption(app, "--file-id", f.FileIDs,
                "(optional) comma separated list of file IDs to close. \"*\" to close all files.");
  // As with other options, the default text is for the help. What happens without the switch is
  // decided by the initial value in CloseFlags.
  AddSwitch(app, "--save", f.Save, "(optional) save unsaved files")->default_str("true");
  AddSwitch(app, "--close-read-only", f.CloseReadOnly, "(optional) close read-only files");
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args&) {
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return filesCloseVarneld(ctx, client, f); },
        [&] { return filesClose(ctx, f); });
  })));
}

BodyResult filesCLIService::filesClose(const base::Context& ctx, const CloseFlags& f) {
  StartKillWatcher(ctx);
  // There is no --sha option for this command: the working copy is named outright, because closing
  // deals with files as they are being edited and not with a commit.
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs,
                   apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID,
                                                  .SHA = std::string(apiutil::kWorkingCopySHA),
                                                  .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(f.ProjectID, d.error());
  // An error value tests true when it holds a failure, so this form reads as "if closing failed"
  // and keeps the error limited to the branch that needs it.
  if (base::Error err = svc_->Close(ctx, **d, f.FileIDs, f.Save, f.CloseReadOnly)) {
    return Failed(f.ProjectID, base::Wrap(err, "could not close file"));
  }
  return Succeeded(f.ProjectID, NoData());
}

BodyResult filesCLIService::filesCloseVarneld(const base::Context& ctx, ServiceClient& client, const CloseFlags& f) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().Close(ctx, varneld::clients::FilesCloseOptions{.Config = &config,
                                                                           .ProjectID = f.ProjectID,
                                                                           .BranchID = f.BranchID,
                                                                           .Save = f.Save,
                                                                           .CloseReadOnly = f.CloseReadOnly,
                                                                           .FileIDs = f.FileIDs,
                                                                           .OnProgress = cmdfmt::PrintFetchProgress,
                                                                           .OnEntity = cmdfmt::PrintEntities});
  // Close and discard-changes are the two commands that pass service failures through FilesOpenOr,
  // so files still open produce one fixed exception line in both instead of a wrapped message.
  if (!res) return Failed(f.ProjectID, FilesOpenOr(res.error(), "could not close file"));
  return Succeeded(f.ProjectID, NoData());
}

// files save

void filesCLIService::newFilesSave(Command& files) {
  Command& cmd = files.AddCommand("save FILE", "Save a supported file back to Varnel");
  static SaveFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  // Unlike open and close, this option shows no default: filesSave refuses an empty branch id
  // instead of falling back to a branch.
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file");
  app.add_option("--file-id", f.FileID, "file id of the file");
  app.add_option("--name", f.Name, "name of the file");
  AddSwitch(app, "--read-metadata", f.ReadMetadata, "read the file's metadata")->default_str("true");
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return filesSaveVarneld(ctx, client, f, args[0]); },
        [&] { return filesSave(ctx, f, args[0]); });
  })));
}

BodyResult filesCLIService::filesSave(const base::Context& ctx, const SaveFlags& f, const std::string& path) {
  StartKillWatcher(ctx);
  // Checked before resolving, so that a forgotten option is reported by name and not as a failure
  // to find a branch.
  if (f.BranchID.empty()) return Failed(f.ProjectID, base::Error::New("branch id is required"));
  // Works on the local working copy with the network switched off, whatever the global flag says,
  // and with progress printing off. The saving itself is left to the service's Save, which gets
  // the path as typed.
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs,
                   apiutil::ResolveDescriptorOpts{
                       .BranchID = f.BranchID, .SHA = std::string(apiutil::kWorkingCopySHA), .SkipNetworkOps = true},
                   /*quiet=*/true);
  if (!d) return Failed(f.ProjectID, d.error());
  if (base::Error err = svc_->Save(ctx, **d, path, f.FileID, f.Name, f.ReadMetadata)) {
    // A read-only file is reported as success with a warning in the data, so a caller has to look
    // at the data to learn that nothing was saved. It is told apart by the error's identity; other
    // failures are wrapped and returned as such.
    if (base::Is(err, dfiles::ErrFileIsReadOnly)) {
      return Succeeded(f.ProjectID,
                       cmdfmt::DataOnly(SaveWarning{fmt::format("file not saved. {} is read only", path)}));
    }
    return Failed(f.ProjectID, base::Wrap(err, "could not save file"));
  }
  return Succeeded(f.ProjectID, NoData());
}

BodyResult filesCLIService::filesSaveVarneld(const base::Context& ctx, ServiceClient& client, const SaveFlags& f,
                                             const std::string& path) {
  const varneld::Config config = NewServiceConfig();
  // The background service is another process and may run in another folder, so a relative path
  // typed here is made absolute before it is sent. filesSave can use the path as it is, because it
  // runs in the folder of the command.
  auto res = client.Files().Save(ctx, varneld::clients::FilesSaveOptions{.Config = &config,
                                                                         .ProjectID = f.ProjectID,
                                                                         .BranchID = f.BranchID,
                                                                         .FilePath = AbsolutePath(path),
                                                                         .FileID = f.FileID,
                                                                         .FileName = f.Name,
                                                                         .ReadMetadata = f.ReadMetadata,
                                                                         .OnProgress = cmdfmt::PrintFetchProgress,
                                                                         .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not save file"));
  return Succeeded(f.ProjectID, NoData());
}

// files discard-changes

void filesCLIService::newFilesDiscardChanges(Command& files) {
  Command& cmd = files.AddCommand("discard-changes FILE_ID...",
                                  "Discard changes to the Varnel file(s). \"*\" for FILE_ID will discard all files.");
  static DiscardFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file");
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return filesDiscardChangesVarneld(ctx, client, f, args); },
        [&] { return filesDiscardChanges(ctx, f, args); });
  })));
}

// Passes the ids on unchanged, "*" included; what that stands for is decided further down and not
// here. The branch id is required, and the descriptor is the working copy's, because uncommitted
// changes live there.
BodyResult filesCLIService::filesDiscardChanges(const base::Context& ctx, const DiscardFlags& f, const Args& ids) {
  StartKillWatcher(ctx);
  if (f.BranchID.empty()) return Failed(f.ProjectID, base::Error::New("branch id is required"));
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs,
                   apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID,
                                                  .SHA = std::string(apiutil::kWorkingCopySHA),
                                                  .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(f.ProjectID, d.error());
  if (base::Error err = svc_->DiscardChanges(ctx, **d, ids)) {
    return Failed(f.ProjectID, base::Wrap(err, "could not discard changes"));
  }
  return Succeeded(f.ProjectID, NoData());
}

BodyResult filesCLIService::filesDiscardChangesVarneld(const base::Context& ctx, ServiceClient& client,
                                                       const DiscardFlags& f, const Args& ids) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().Discard(ctx, varneld::clients::FilesDiscardOptions{.Config = &config,
                                                                               .ProjectID = f.ProjectID,
                                                                               .BranchID = f.BranchID,
                                                                               .FileIDs = ids,
                                                                               .OnProgress = cmdfmt::PrintFetchProgress,
                                                                               .OnEntity = cmdfmt::PrintEntities});
  // Files that are open give the fixed exception line here as well; the phrase is used for the
  // remaining failures.
  if (!res) return Failed(f.ProjectID, FilesOpenOr(res.error(), "could not discard changes"));
  return Succeeded(f.ProjectID, NoData());
}

// files add-libraries, remove-libraries

// The commit view, or no data when nothing changed.
BodyResult CommitOrNothing(const std::string& project_id, const std::shared_ptr<zub::Commit>& commit) {
  // A null commit is a normal outcome and is answered as success without data, so it must be
  // tested before the view dereferences it.
  if (!commit) return Succeeded(project_id, NoData());
  auto view = jsonv1::NewCommit(*commit);
  if (!view) return Failed(project_id, base::Wrap(view.error(), "could not json serialize commit"));
  return Succeeded(project_id, cmdfmt::NewResponseFromResult(true, cmdfmt::Payload(std::move(*view)), {}));
}
// The same rule for the service's answer. Callers pass a null pointer when the response has no
// commit set. The message is converted before this returns, so the pointer need not outlive the
// call.
BodyResult CommitOrNothing(const std::string& project_id, const varneld::Commit* commit) {
  if (commit == nullptr) return Succeeded(project_id, NoData());
  return Succeeded(project_id,
                   cmdfmt::NewResponseFromResult(true, cmdfmt::Payload(varneld::proto::NewJSONCommit(*commit)), {}));
}

void filesCLIService::newFilesAddLibraries(Command& files) {
  Command& cmd = files.AddCommand("add-libraries LIBRARY_REF...", "adds the specified files as libraries");
  static LibrariesFlags f;
  cmd.App().add_option("--project-id", f.ProjectID, "ID of the project to add libraries to");
  cmd.App().add_option("--branch-id", f.BranchID, "ID of the branch to add libraries to");
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) -> BodyResult {
    // Every reference is resolved here, before the service is asked.
    std::vector<zub::LibraryFile> libraries;
    // The first reference that cannot be resolved ends the command before either route is asked,
    // so a list with one bad reference adds none of its libraries.
    for (const std::string& arg : args) {
      auto [ref, name] = parseLibraryRef(arg);
      auto library = resolveLibraryRef(ctx, f, ref, name);
      if (!library) return Failed(f.ProjectID, base::Wrap(library.error(), "could not resolve library ref"));
      libraries.push_back(std::move(*library));
    }
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return filesAddLibrariesVarneld(ctx, client, f, libraries); },
        [&] { return filesAddLibraries(ctx, f, libraries); });
  })));
}

// Builds the library entry for one reference, looking in one of two places. With --project-id P1
// and --branch-id B, a reference without a project is looked up in P1 on B and its entry has no
// branch. A reference to project P2 is looked up in P2 on master, and the entry records that
// branch.
base::Result<zub::LibraryFile> filesCLIService::resolveLibraryRef(const base::Context& ctx, const LibrariesFlags& f,
                                                                  const files::varnelref::Ref& ref,
                                                                  const std::string& project_name) {
  StartKillWatcher(ctx);
  zub::LibraryFile library;
  library.FileID = ref.FileID;
  library.ProjectID = ref.ProjectID;
  library.ProjectName = project_name;
  // The starting case is a library in the command's own project: the head of the branch given on
  // the command line.
  apiutil::ResolveDescriptorOpts opts{.BranchID = f.BranchID, .SHA = std::string(apiutil::kSHAHead)};
  std::string project_id = f.ProjectID;
  // The branch id from the command line belongs to the command's project and means nothing in
  // another one, so the lookup and the recorded branch both change to master. Setting one without
  // the other would record a branch that the file was not read from.
  if (!ref.ProjectID.empty()) {
    library.BranchID = "master";
    library.BranchName = "Master";
    opts.BranchID = "master";
    project_id = ref.ProjectID;
  }
  // The false is the ordinary setting for progress and is spelled out to reach the phrase, which
  // says that the library's descriptor failed and not that of the project being changed.
  auto d = Resolve(ctx, project_id, Flags().BundleIDs, std::move(opts), false, "could not create library descriptor");
  if (!d) return std::unexpected(d.error());
  // This lookup also proves that the file exists at that head. Its name and type are read from it
  // and not from the reference, so the entry shows what the file holds now.
  auto file = (*d)->File(ctx, library.FileID);
  if (!file) return std::unexpected(base::Wrap(file.error(), "could not get library info"));
  library.Name = (*file)->Name();
  library.Type = (*file)->Type();
  return library;
}

BodyResult filesCLIService::filesAddLibraries(const base::Context& ctx, const LibrariesFlags& f,
                                              const std::vector<zub::LibraryFile>& libraries) {
  StartKillWatcher(ctx);
  // Resolved afresh for the project that receives the libraries. The descriptors used by
  // resolveLibraryRef may belong to other projects and are not kept.
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs,
                   apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID, .SHA = std::string(apiutil::kSHAHead)});
  if (!d) return Failed(f.ProjectID, d.error());
  auto commit = svc_->AddLibraries(ctx, **d, libraries);
  if (!commit) {
    // Adding libraries that are already there is answered as success without data, which lets a
    // caller repeat the command without an error.
    if (base::Is(commit.error(), apiutil::ErrLibrariesAlreadyExist)) return Succeeded(f.ProjectID, NoData());
    return Failed(f.ProjectID, base::Wrap(commit.error(), "could not add libraries"));
  }
  return CommitOrNothing(f.ProjectID, *commit);
}

BodyResult filesCLIService::filesAddLibrariesVarneld(const base::Context& ctx, ServiceClient& client,
                                                     const LibrariesFlags& f,
                                                     const std::vector<zub::LibraryFile>& libraries) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().AddLibraries(
      ctx, varneld::clients::FilesAddLibrariesOptions{.Config = &config,
                                                      .ProjectID = f.ProjectID,
                                                      .BranchID = f.BranchID,
                                                      .Libraries = libraries,
                                                      .OnProgress = cmdfmt::PrintFetchProgress,
                                                      .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not add libraries"));
  // Reading an unset protobuf message field returns a default message and not null, so has_commit
  // is what tells "nothing changed" from a commit. Without it an empty commit would be printed.
  return CommitOrNothing(f.ProjectID, res->has_commit() ? &res->commit() : nullptr);
}

void filesCLIService::newFilesRemoveLibraries(Command& files) {
  Command& cmd = files.AddCommand("remove-libraries LIBRARY_ID...", "removes the specified libraries from the project");
  static LibrariesFlags f;
  cmd.App().add_option("--project-id", f.ProjectID, "ID of the project to remove libraries from");
  cmd.App().add_option("--branch-id", f.BranchID, "ID of the branch to remove libraries from");
  // The ids are passed to both routes as given. Nothing is looked up in the libraries' own
  // projects, as add-libraries does, since an id is enough to remove an entry.
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return filesRemoveLibrariesVarneld(ctx, client, f, args); },
        [&] { return filesRemoveLibraries(ctx, f, args); });
  })));
}

BodyResult filesCLIService::filesRemoveLibraries(const base::Context& ctx, const LibrariesFlags& f, const Args& ids) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs,
                   apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID, .SHA = std::string(apiutil::kSHAHead)});
  if (!d) return Failed(f.ProjectID, d.error());
  auto commit = svc_->RemoveLibraries(ctx, **d, ids);
  if (!commit) {
    // The counterpart of the rule in filesAddLibraries: if the libraries were not there, the
    // wanted state is already reached and the answer is success without data.
    if (base::Is(commit.error(), apiutil::ErrLibrariesDidNotExist)) return Succeeded(f.ProjectID, NoData());
    return Failed(f.ProjectID, base::Wrap(commit.error(), "could not remove libraries"));
  }
  return CommitOrNothing(f.ProjectID, *commit);
}

BodyResult filesCLIService::filesRemoveLibrariesVarneld(const base::Context& ctx, ServiceClient& client,
                                                        const LibrariesFlags& f, const Args& ids) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().RemoveLibraries(
      ctx, varneld::clients::FilesRemoveLibrariesOptions{.Config = &config,
                                                         .ProjectID = f.ProjectID,
                                                         .BranchID = f.BranchID,
                                                         .FileIDs = ids,
                                                         .OnProgress = cmdfmt::PrintFetchProgress,
                                                         .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not remove libraries"));
  // Uses the same presence test as adding, so a removal that made no commit is answered without
  // data.
  return CommitOrNothing(f.ProjectID, res->has_commit() ? &res->commit() : nullptr);
}

// files commit

void filesCLIService::newFilesCommit(Command& files) {
  Command& cmd = files.AddCommand("commit FILE_ID...",
                                  "commit changes to files. \"*\" for FILE_ID will commit all changed files.");
  static CommitFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project");
  app.add_option("--branch-id", f.BranchID, "ID of the branch");
  app.add_option("--new-branch", f.NewBranch, "(optional) name of a new branch to commit the files to");
  app.add_option("--message", f.Message, "commit message");
  AddSwitch(app, "--validate", f.Validate, "validate files on commit (default false)");
  AddSwitch(app, "--all", f.All, "commit all files");
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) -> BodyResult {
    std::vector<std::string> ids;
    // With --all the arguments are ignored and the list stays empty. As an empty list is refused
    // otherwise, both routes see one just when --all was given and may take it to mean all changed
    // files.
    if (!f.All) {
      for (const std::string& arg : args) {
        // Spaces around an id are trimmed and blank arguments dropped: " a " becomes "a" and "  "
        // disappears. The view makes the trimming cheap, and the id is copied when it is stored.
        std::string_view id = arg;
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
        if (!id.empty()) ids.emplace_back(id);
      }
      // The test is made after trimming, so arguments made up of nothing but spaces are refused
      // just like no arguments, and do not pass for a request to commit everything.
      if (ids.empty()) return Failed(f.ProjectID, base::Error::New("no file ids passed and --all not specified"));
    }
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return filesCommitVarneld(ctx, client, f, ids); },
        [&] { return filesCommit(ctx, f, ids); });
  })));
}

BodyResult filesCLIService::filesCommit(const base::Context& ctx, const CommitFlags& f,
                                        const std::vector<std::string>& ids) {
  StartKillWatcher(ctx);
  // Commits are made from the working copy, which holds the changes; the SHA is fixed here and not
  // an option of the command.
  auto d =
      Resolve(ctx, f.ProjectID, Flags().BundleIDs,
              apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID, .SHA = std::string(apiutil::kWorkingCopySHA)});
  if (!d) return Failed(f.ProjectID, d.error());
  // Returns the branch and the commit as a pair, both needed for the answer. The branch is taken
  // from here and not from the flags, because --new-branch can put the commit on another branch
  // than --branch-id names.
  auto done = svc_->Commit(ctx, **d, f.Message, ids, f.Validate, f.NewBranch);
  if (!done) return Failed(f.ProjectID, base::Wrap(done.error(), "could not commit files"));
  // The commit exists by now, so an error from here on concerns building its view and undoes
  // nothing.
  auto branch = jsonv1::NewBranch(done->first.get());
  if (!branch) return Failed(f.ProjectID, base::Wrap(branch.error(), "error serializing commit"));
  // The branch's view walked its first parents to the project's first
  // commit; kept, the next commit's walk ends at this one instead of going
  // through the whole history again. Lost, it costs that walk, never its answer.
  (void)zub::SaveCommitFacts(*done->first->Project());
  auto commit = jsonv1::NewCommit(*done->second);
  if (!commit) return Failed(f.ProjectID, base::Wrap(commit.error(), "error serializing commit"));
  return Succeeded(f.ProjectID, cmdfmt::NewResponseFromResult(
                                    true, cmdfmt::Payload(CommitData{std::move(*branch), std::move(*commit)}), {}));
}

BodyResult filesCLIService::filesCommitVarneld(const base::Context& ctx, ServiceClient& client, const CommitFlags& f,
                                               const std::vector<std::string>& ids) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().Commit(ctx, varneld::clients::FilesCommitOptions{.Config = &config,
                                                                             .ProjectID = f.ProjectID,
                                                                             .BranchID = f.BranchID,
                                                                             .Message = f.Message,
                                                                             .FileIDs = ids,
                                                                             .Validate = f.Validate,
                                                                             .NewBranchName = f.NewBranch,
                                                                             .OnProgress = cmdfmt::PrintFetchProgress,
                                                                             .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not commit files"));
  // Converts both messages into the same CommitData that filesCommit builds, so the two routes
  // print alike.
  CommitData data{varneld::proto::NewJSONBranch(res->branch()), varneld::proto::NewJSONCommit(res->commit())};
  return Succeeded(f.ProjectID, cmdfmt::NewResponseFromResult(true, cmdfmt::Payload(std::move(data)), {}));
}

}  // namespace cli::cmd::filescmd

namespace cli::cmd {

// The entry for "files" in the table of families. The registered run functions hold a pointer to
// the service object, so it must outlive the command tree; as a static it does. A second call
// would register the commands again on the same object and the same static flags.
void AddFilesCommands(Command& root) {
  // Built once with the tree and kept for the process.
  static filescmd::filesCLIService service;
  service.newFiles(root);
}

}  // namespace cli::cmd
