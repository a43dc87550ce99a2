/*
 * Carries out the utility commands: swapping library ids in a file, zipping a project's
 * repository, turning trace logs into one trace document and building object histories.
 * AddUtilCommands ties each command to a body that returns a BodyResult. Trace lines are decoded
 * into the Log records, grouped by trace id into Trace values and written out together at the end.
 * A history is built from the project's repository and a cache, for one commit or for a list of
 * branches. Swap and export return failures as errors, while the trace and history commands report
 * them inside a result whose Success is false.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/file.h"
#include "base/fs.h"
#include "base/json/record.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/service.h"
#include "foundation/fileutil/zipdir.h"
#include "foundation/tracing/tracing.h"
#include "store/g2g/g2g.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/json/jsonv1/views.h"
#include "zub/objhistory/build.h"
#include "zub/objhistory/cache.h"
#include "zub/objhistory/history.h"
#include "zub/project.h"
#include "zub/store.h"

namespace cli::cmd {
namespace {

namespace fs = std::filesystem;
using base::json::Field;
using foundation::tracing::FinishOnExit;

// Trace-log input: one recorded span a line.
struct LogReference {
  std::string refType;
  // The log holds ids as signed numbers; HexID later prints the same bits as unsigned.
  int64_t traceIdLow = 0;
  int64_t spanId = 0;
};
// Only the type of the pointer matters: it picks the overload. The strings are the JSON keys, so a
// member can be renamed without changing the format, but a changed string breaks reading or
// writing.
constexpr auto JSONFields(const LogReference*) {
  return base::json::Fields(Field{"refType", &LogReference::refType}, Field{"traceIdLow", &LogReference::traceIdLow},
                            Field{"spanId", &LogReference::spanId});
}
struct LogSpan {
  int64_t traceIdLow = 0;
  int64_t spanId = 0;
  std::string operationName;
  std::vector<LogReference> references;
  // Start and duration are copied to the trace document as they are, with no change of unit.
  int64_t startTime = 0;
  int64_t duration = 0;
};
constexpr auto JSONFields(const LogSpan*) {
  return base::json::Fields(Field{"traceIdLow", &LogSpan::traceIdLow}, Field{"spanId", &LogSpan::spanId},
                            Field{"operationName", &LogSpan::operationName},
                            Field{"references", &LogSpan::references}, Field{"startTime", &LogSpan::startTime},
                            Field{"duration", &LogSpan::duration});
}
// vType decides which one of the optional values ConvertTag reads, and the others are ignored.
// They are optional so that an absent value differs from an empty string, zero or false.
struct LogTag {
  std::string key;
  std::string vType = "STRING";
  std::optional<std::string> vStr;
  std::optional<double> vDouble;
  std::optional<bool> vBool;
  std::optional<int64_t> vLong;
  std::optional<std::string> vBinary;
};
constexpr auto JSONFields(const LogTag*) {
  return base::json::Fields(Field{"key", &LogTag::key}, Field{"vType", &LogTag::vType}, Field{"vStr", &LogTag::vStr},
                            Field{"vDouble", &LogTag::vDouble}, Field{"vBool", &LogTag::vBool},
                            Field{"vLong", &LogTag::vLong}, Field{"vBinary", &LogTag::vBinary});
}
struct LogProcess {
  std::string serviceName;
  std::vector<LogTag> tags;
};
constexpr auto JSONFields(const LogProcess*) {
  return base::json::Fields(Field{"serviceName", &LogProcess::serviceName}, Field{"tags", &LogProcess::tags});
}
// The process is repeated with each span, so every line can be read without the ones before it.
struct LogRecord {
  LogSpan span;
  LogProcess process;
};
constexpr auto JSONFields(const LogRecord*) {
  return base::json::Fields(Field{"span", &LogRecord::span}, Field{"process", &LogRecord::process});
}

// The trace document.
struct TraceReference {
  std::string refType;
  std::string traceID;
  std::string spanID;
};
constexpr auto JSONFields(const TraceReference*) {
  return base::json::Fields(Field{"refType", &TraceReference::refType}, Field{"traceID", &TraceReference::traceID},
                            Field{"spanID", &TraceReference::spanID});
}
struct TraceTag {
  std::string key;
  std::string type;
  base::json::Value value;
};
constexpr auto JSONFields(const TraceTag*) {
  return base::json::Fields(Field{"key", &TraceTag::key}, Field{"type", &TraceTag::type, base::json::kOmitEmpty},
                            Field{"value", &TraceTag::value});
}
struct TraceProcess {
  std::string serviceName;
  // Stays unset for a process without tags and is created with the first one, so an empty list is
  // never stored by AddRecord.
  std::optional<std::vector<TraceTag>> tags;
};
constexpr auto JSONFields(const TraceProcess*) {
  return base::json::Fields(Field{"serviceName", &TraceProcess::serviceName}, Field{"tags", &TraceProcess::tags});
}
struct TraceSpan {
  std::string traceID;
  std::string spanID;
  std::string operationName;
  std::optional<std::vector<TraceReference>> references;
  int64_t startTime = 0;
  int64_t duration = 0;
  // A log span has no such data, so AddRecord leaves tags, logs and warnings at their default
  // value.
  base::json::Value tags;
  base::json::Value logs;
  // The key of this span's entry in Trace::processes, which is the service name; the process below
  // is the span's own copy.
  std::string processID;
  TraceProcess process;
  base::json::Value warnings;
};
constexpr auto JSONFields(const TraceSpan*) {
  return base::json::Fields(
      Field{"traceID", &TraceSpan::traceID}, Field{"spanID", &TraceSpan::spanID},
      Field{"operationName", &TraceSpan::operationName}, Field{"references", &TraceSpan::references},
      Field{"startTime", &TraceSpan::startTime}, Field{"duration", &TraceSpan::duration},
      Field{"tags", &TraceSpan::tags}, Field{"logs", &TraceSpan::logs}, Field{"processID", &TraceSpan::processID},
      Field{"process", &TraceSpan::process}, Field{"warnings", &TraceSpan::warnings});
}
struct Trace {
  std::string traceID;
  std::vector<TraceSpan> spans;
  // Keyed by service name, so the spans of one service share a single entry.
  std::map<std::string, TraceProcess> processes;
  base::json::Value warnings;
};
constexpr auto JSONFields(const Trace*) {
  return base::json::Fields(Field{"traceID", &Trace::traceID}, Field{"spans", &Trace::spans},
                            Field{"processes", &Trace::processes}, Field{"warnings", &Trace::warnings});
}
struct TraceDocument {
  std::vector<Trace> data;
};
constexpr auto JSONFields(const TraceDocument*) { return base::json::Fields(Field{"data", &TraceDocument::data}); }

struct CommitData {
  zub::json::jsonv1::Commit commit;
};
constexpr auto JSONFields(const CommitData*) { return base::json::Fields(Field{"commit", &CommitData::commit}); }

struct SwapFlags {
  std::string ProjectID;
  std::string BranchID;
  // One "existing,target" string for each --library-id, passed on to SwapLibraries as it was
  // typed.
  std::vector<std::string> LibraryIDs;
};
// The flags overlap, and buildObjectHistory settles which wins: the two branch switches come
// before SHA, and SHA before BranchIDs.
struct HistoryFlags {
  std::string SHA;
  std::vector<std::string> BranchIDs;
  bool AllBranches = false;
  bool ActiveBranches = false;
  std::string CachePath;
};

// A failure reported inside a successful run.
BodyResult Unsuccessful(const base::Error& err, std::optional<CmdInfo> info = std::nullopt) {
  // Err stays unset, so the command does not count as failed. Only the message survives; the chain
  // of causes is dropped, and a caller can no longer test for a certain error.
  return {.Info = std::move(info),
          .Response = cmdfmt::CliResponse{.Success = false, .Error = cmdfmt::CliError{err.Message()}}};
}

// Takes the data by value and moves it into the payload, so callers can hand over temporaries or
// moved records.
template <class T>
BodyResult Successful(T data, std::optional<CmdInfo> info = std::nullopt) {
  return {.Info = std::move(info), .Response = cmdfmt::CliResponse{.Success = true, .Data = cmdfmt::Payload(std::move(data))}};
}

// Resolves the file's branch to a descriptor, lets the file service swap the ids and commit, and
// gives that commit back in its JSON form.
BodyResult swapLibraries(const base::Context& parent, const std::string& file_id, const SwapFlags& f) {
  auto [span, ctx] = StartNewCLISpan(parent, "utilSwapLibraries");
  // Closes the span on every way out, the early returns included.
  FinishOnExit finish(span);
  StartKillWatcher(ctx);
  // Checked before anything is resolved. BranchID has no such check and goes to the resolver even
  // when empty.
  if (f.ProjectID.empty()) return {.Err = NewArgError(base::Error::New("project-id is required"))};
  if (f.LibraryIDs.empty()) {
    return {.Err = NewArgError(base::Error::New("at least one library-id to replace is required"))};
  }
  const CmdInfo info{f.ProjectID};
  auto svc = desktopapi::files::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr);
  auto d = svc->ResolveDescriptor(ctx, GetStore(), f.ProjectID, {"com.bohemiancoding.sketch3"},
                                  desktopapi::apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID,
                                                                             .SHA = "HEAD",
                                                                             .OnProgress = cmdfmt::PrintFetchProgress,
                                                                             .OnEntity = cmdfmt::PrintEntities});
  if (!d) {
    // A missing project is returned as it is, without a prefix; other failures are wrapped with
    // the step that failed.
    if (base::Is(d.error(), zub::ErrProjectNotFound)) return {.Info = info, .Err = d.error()};
    return {.Info = info, .Err = base::Wrap(d.error(), "failed to create descriptor")};
  }
  auto commit = svc->SwapLibraries(ctx, **d, file_id, f.LibraryIDs);
  if (!commit) return {.Info = info, .Err = base::Wrap(commit.error(), "swap libraries")};
  auto view = zub::json::jsonv1::NewCommit(**commit);
  // By now SwapLibraries has returned its commit, so an error from here does not mean that the
  // file was left as it was.
  if (!view) return {.Info = info, .Err = base::Wrap(view.error(), "failed to serialize commit")};
  return Successful(CommitData{std::move(*view)}, info);
}

BodyResult exportRepo(const base::Context& parent, const std::string& project_id, const std::string& path) {
  auto [span, ctx] = StartNewCLISpan(parent, "utilExportRepo");
  FinishOnExit finish(span);
  StartKillWatcher(ctx);
  const CmdInfo info{project_id};
  auto project = GetProject(project_id);
  if (!project) return {.Info = info, .Err = project.error()};
  const std::string folder = (*project)->RepoDir();
  // The ending is added whatever the path looks like: "out" gives "out.zip" and "out.zip" gives
  // "out.zip.zip".
  const std::string archive = path + ".zip";
  std::error_code ec;
  // Has to be asked before Zipdir creates the file, as it decides whether a failed run may delete
  // the archive. symlink_status looks at the link itself, so even a link that leads nowhere counts
  // as existing and is kept.
  const bool existed = fs::exists(fs::symlink_status(archive, ec));
  auto zipped = foundation::fileutil::Zipdir(folder, archive);
  if (!zipped) {
    // No half-written archive of ours stays behind.
    if (!existed) fs::remove(archive, ec);
    return {.Info = info, .Err = base::Wrap(zipped.error(), fmt::format("could not zip directory {}", folder))};
  }
  return Successful(*zipped, info);
}

// The lower-case hexadecimal form of the 64-bit value read as unsigned.
std::string HexID(int64_t id) { return fmt::format("{:x}", static_cast<uint64_t>(id)); }

// Turns the path into a list of files to read. A path that ends in "log" is taken at its word,
// without a look at the disk, so a missing file shows up only when it is read. Any other path has
// to exist, and one that is not a folder gives an empty list, which the caller reports as no log
// found.
base::Result<std::vector<fs::path>> TraceLogFiles(const std::string& path) {
  if (path.ends_with("log")) return std::vector<fs::path>{path};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat " + path, errno));
  std::vector<fs::path> found;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The type check gets an error code of its own. With ec, one entry whose type can't be read
      // would end the loop and fail the whole listing.
      std::error_code type_ec;
      // Keeps names such as "trace-1.log" and passes over "trace.txt", "debug.log" and folders.
      if (it->is_directory(type_ec) || name.size() < 5 || !name.starts_with("trace") || !name.ends_with("log")) {
        continue;
      }
      found.push_back(it->path());
    }
    // The loop stops both at the end and on an error, and only ec tells the two apart.
    if (ec) return std::unexpected(base::Wrap(base::Error::New(ec.message()), "open " + path));
    // A folder is listed in no fixed order; sorting makes the order of traces and spans
    // repeatable. It goes by text, so "trace-10.log" comes before "trace-2.log".
    std::sort(found.begin(), found.end());
  }
  return found;
}

// Translates the type name and copies the value that belongs to it. An unknown type is an error,
// which ends the whole parse rather than dropping the tag.
base::Result<TraceTag> ConvertTag(const LogTag& tag) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"STRING", "string"}, {"DOUBLE", "float64"}, {"BOOL", "bool"}, {"LONG", "int64"}, {"BINARY", "binary"}};
  auto type = kTypes.find(tag.vType);
  if (type == kTypes.end()) return std::unexpected(base::Errorf("not a valid TagType string: {}", tag.vType));
  TraceTag out{tag.key, type->second, {}};
  // A value is taken only from the field its type names. A LONG tag that holds just vStr comes out
  // with type "int64" and a default value.
  if (tag.vType == "STRING" && tag.vStr) out.value = *tag.vStr;
  if (tag.vType == "DOUBLE" && tag.vDouble) out.value = *tag.vDouble;
  if (tag.vType == "BOOL" && tag.vBool) out.value = *tag.vBool;
  if (tag.vType == "LONG" && tag.vLong) out.value = *tag.vLong;
  if (tag.vType == "BINARY" && tag.vBinary) out.value = *tag.vBinary;
  return out;
}

// Adds one record to its trace.
base::Error AddRecord(const LogRecord& record, std::vector<Trace>& traces, std::map<std::string, size_t>& by_id) {
  // No zeros are added in front: 255 becomes "ff", and -1 becomes sixteen f's.
  const std::string trace_id = HexID(record.span.traceIdLow);
  // The size before the insert is the index the new trace will get. For ids A, B, A the indexes
  // are 0, 1, 0: the third call inserts nothing and finds the first entry. An index is kept
  // because growing the vector would leave pointers dangling.
  auto [at, added] = by_id.try_emplace(trace_id, traces.size());
  if (added) {
    traces.emplace_back();
    traces.back().traceID = trace_id;
  }
  Trace& trace = traces[at->second];
  TraceProcess process{record.process.serviceName, std::nullopt};
  for (const LogTag& tag : record.process.tags) {
    // A bad tag leaves here with the trace perhaps already added but no span in it. That does no
    // harm, as parseTraceLogs gives up on the error and writes nothing.
    ASSIGN_OR_RETURN(TraceTag converted, ConvertTag(tag));
    if (!process.tags) process.tags.emplace();
    process.tags->push_back(std::move(converted));
  }
  // The latest record of a service replaces the shared entry, while spans added earlier keep their
  // own copy of the process.
  trace.processes[process.serviceName] = process;
  TraceSpan span;
  span.traceID = trace_id;
  span.spanID = HexID(record.span.spanId);
  span.operationName = record.span.operationName;
  span.startTime = record.span.startTime;
  span.duration = record.span.duration;
  span.processID = process.serviceName;
  span.process = process;
  for (const LogReference& ref : record.span.references) {
    if (!span.references) span.references.emplace();
    // A reference of another kind is kept with an empty type, so the link to its span is not lost.
    const bool known = ref.refType == "CHILD_OF" || ref.refType == "FOLLOWS_FROM";
    span.references->push_back({known ? ref.refType : "", HexID(ref.traceIdLow), HexID(ref.spanId)});
  }
  trace.spans.push_back(std::move(span));
  return {};
}

// Counted in bytes before a trailing carriage return is cut: a line of 65535 is still read, one of
// 65536 is not.
constexpr size_t kMaxTraceLine = 64 * 1024;

// Collects all files in memory and writes once, so a line that can't be decoded fails the command
// before the output is touched.
base::Error parseTraceLogs(const std::string& path, const std::string& output) {
  ASSIGN_OR_RETURN(std::vector<fs::path> files, TraceLogFiles(path));
  if (files.empty()) return base::Error::New("no log file found");
  std::vector<Trace> traces;
  // Shared by all the files, so that spans of one trace meet in one entry even when they were
  // logged to different files.
  std::map<std::string, size_t> by_id;
  for (const fs::path& file : files) {
    ASSIGN_OR_RETURN(std::string text, base::ReadFile(file));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The last line may lack its newline. With "a\nb" the lines end at 1 and 3 and start becomes
      // 4, past the end; with "a\n" start becomes 2, the size, so no empty line follows.
      if (end == std::string::npos) end = text.size();
      // A view into text, valid only while this file's text is alive; the decoded record is what
      // lasts.
      std::string_view line(text.data() + start, end - start);
      // A line too long to read ends this file's reading.
      if (line.size() >= kMaxTraceLine) break;
      if (line.ends_with('\r')) line.remove_suffix(1);
      ASSIGN_OR_RETURN(LogRecord record, base::json::DecodeRecord<LogRecord>(line));
      RETURN_IF_ERROR(AddRecord(record, traces, by_id));
      start = end + 1;
    }
  }
  ASSIGN_OR_RETURN(std::string json, base::json::EncodeRecord(TraceDocument{std::move(traces)}));
  return base::WriteFile(output, json, 0655);
}

// The history of one commit as the command prints it.
struct HistoryData {
  zub::objhistory::HistoryPtr history;
};

// Starts from the ids given by hand and adds the project's branches after them: all of them, or
// only those worked on. Nothing is compared, so an id that is both given and listed appears twice.
base::Result<std::vector<std::string>> WithLocalBranches(const base::Context& ctx, zub::Project& project,
                                                         const HistoryFlags& f) {
  std::vector<std::string> ids = f.BranchIDs;
  auto listed = project.Branches(ctx);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& branch : listed->branches) {
    if (!f.AllBranches) {
      // Asked only when the list is narrowed, so with AllBranches a status that can't be read does
      // not stop the command.
      auto worked_on = branch->IsWorkedOn();
      if (!worked_on) return std::unexpected(worked_on.error());
      if (!*worked_on) continue;
    }
    ids.push_back(branch->ID);
  }
  // A branch without metadata has no status to count as worked on.
  if (f.AllBranches) {
    for (const auto& branch : listed->placeholders) ids.push_back(branch->ID);
  }
  return ids;
}

BodyResult buildObjectHistory(const base::Context& parent, const std::string& project_id, const HistoryFlags& f);

}  // namespace
}  // namespace cli::cmd

// Has to come before buildObjectHistory, whose Successful call needs this codec, and outside
// cli::cmd, because a specialization of a base::json template can't be declared there. That is why
// the namespaces close above and open again below.
template <>
struct base::json::Codec<cli::cmd::HistoryData> {
  // Follows the pointer without a check, so a HistoryData must hold a history before it is
  // encoded.
  static void Encode(Encoder& enc, const cli::cmd::HistoryData& d) { zub::objhistory::EncodeHistory(enc, *d.history); }
  static bool IsEmpty(const cli::cmd::HistoryData&) { return false; }
};

namespace cli::cmd {
namespace {

// Opens the project, its repository and the cache in turn, and stops at the first that fails. Only
// then are the flags weighed to choose between one commit and a list of branches.
BodyResult buildObjectHistory(const base::Context& parent, const std::string& project_id, const HistoryFlags& f) {
  auto [span, ctx] = StartNewCLISpan(parent, "utilBuildObjectHistory");
  FinishOnExit finish(span);
  StartKillWatcher(ctx);
  const CmdInfo info{project_id};
  auto store = GetStore();
  // The look-up gets a background context, so it is not tied to ctx as the later steps are.
  auto project = store->GetProjectWithContext(base::Context::Background(), project_id);
  if (!project) return Unsuccessful(project.error(), info);
  // Histories are read through libgit2 whatever the store's backend.
  auto repo = store::g2g::OpenRepository(ctx, (*project)->RepoDir());
  if (!repo) return Unsuccessful(repo.error(), info);
  // Without --cache-path the cache lies in the store's own folder, so later runs on the same store
  // share it.
  const std::string cache_path = f.CachePath.empty() ? (fs::path(store->StorePath) / "DerivedData").string() : f.CachePath;
  auto cache = zub::objhistory::NewCache({zub::objhistory::Local(cache_path)});
  if (!cache) return Unsuccessful(cache.error(), info);

  std::vector<std::string> branch_ids = f.BranchIDs;
  // A branch switch sets --sha aside, and --sha alone sets --branch-id aside. With none of them
  // BuildAll gets an empty list.
  if (f.AllBranches || f.ActiveBranches) {
    auto ids = WithLocalBranches(ctx, **project, f);
    if (!ids) return Unsuccessful(ids.error(), info);
    branch_ids = std::move(*ids);
  } else if (!f.SHA.empty()) {
    // The one road that prints a history; building for branches answers just "ok".
    auto history = zub::objhistory::Build(ctx, *repo, *cache, project_id, f.SHA);
    if (!history) return Unsuccessful(history.error(), info);
    return Successful(HistoryData{*history}, info);
  }
  if (base::Error err = zub::objhistory::BuildAll(ctx, *repo, *cache, project_id, branch_ids, nullptr)) {
    return Unsuccessful(err, info);
  }
  return Successful(std::string("ok"), info);
}

}  // namespace

void AddUtilCommands(Command& root) {
  Command& util = root.AddCommand("util", "Perform a utility action on the Varnel CLI",
                                  "Util command is a set of commands for working with the varnel cli");

  // Static because the parser writes into these members and the command body reads them long after
  // this function has returned. The lambda can also use it without a capture.
  static SwapFlags swap;
  Command& swap_cmd = util.AddCommand("swap-libraries FILE_ID", "Swap library IDs in a given sketch file",
                                      "swap-libraries will swap given library ids for other ones in a given file on all "
                                      "objects");
  swap_cmd.App().add_option("--project-id", swap.ProjectID, "id of the project containing the varnel file");
  swap_cmd.App().add_option("--branch-id", swap.BranchID, "the branch id");
  // Each use of the flag takes one argument. A list option in CLI11 would otherwise go on
  // collecting the words after it, FILE_ID among them.
  swap_cmd.App()
      .add_option("--library-id", swap.LibraryIDs, "--library-id existingID,targetID")
      ->allow_extra_args(false);
  // The body reads args[0] without a check and relies on this count.
  swap_cmd.SetArgs(ExactArgs(1));
  swap_cmd.SetRun(PrintRes([](Command& cmd, const Args& args) { return swapLibraries(cmd.Context(), args[0], swap); }));

  Command& export_cmd = util.AddCommand("export-repo PROJECT_ID PATH", "Export the project git repo",
                                        "export will zip the project git repo and save it to the choosen path");
  export_cmd.SetArgs(ExactArgs(2));
  export_cmd.SetRun(
      PrintRes([](Command& cmd, const Args& args) { return exportRepo(cmd.Context(), args[0], args[1]); }));

  Command& trace_cmd = util.AddCommand("parse-trace-logs PATH OUTPUT", "parse trace logs into a format we can import");
  trace_cmd.SetArgs(ExactArgs(2));
  trace_cmd.SetRun(PrintRes([](Command& cmd, const Args& args) -> BodyResult {
    // Started here because parseTraceLogs takes no context. The answer on success is the output
    // path as it was given.
    StartKillWatcher(cmd.Context());
    if (base::Error err = parseTraceLogs(args[0], args[1])) return Unsuccessful(err);
    return Successful(args[1]);
  }));

  // Static for the same reason as the swap flags.
  static HistoryFlags history;
  Command& history_cmd = util.AddCommand("build-object-history PROJECT_ID", "build object history");
  CLI::App& app = history_cmd.App();
  app.add_option("--sha", history.SHA, "(optional) the sha to build history for");
  // Limited to one argument a flag, so that PROJECT_ID can follow it.
  app.add_option("--branch-id", history.BranchIDs, "(optional) --branch-id branch-id-1,branch-id-2")
      ->allow_extra_args(false);
  // When both switches are given this one wins, since WithLocalBranches looks at AllBranches
  // alone.
  AddSwitch(app, "--all-branches", history.AllBranches, "(optional) --all-branches -- builds history for all branches");
  AddSwitch(app, "--active-branches", history.ActiveBranches,
            "(optional) --active-branches -- builds history for all active branches");
  app.add_option("--cache-path", history.CachePath, "(optional) --cache-path <path-to-cache>");
  history_cmd.SetArgs(ExactArgs(1));
  history_cmd.SetRun(
      PrintRes([](Command& cmd, const Args& args) { return buildObjectHistory(cmd.Context(), args[0], history); }));
}

}  // namespace cli::cmd
