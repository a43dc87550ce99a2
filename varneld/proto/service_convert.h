// From the results of the operations (JSON views and store objects) to the
// records that the service sends. Lists keep their order, absent lists become
// empty ones, names without a number in the schema's enumerations give 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "desktop-api/apiutil/progress.h"
#include "zub/json/jsonv1/views.h"
#include "zub/json/jsonv2/changeset.h"

namespace files::fileapi {
class File;
}
namespace google::protobuf {
class Struct;
}
namespace zub {
class Branch;
class Commit;
}  // namespace zub
namespace varneld {
class Branch;
class Changeset;
class ChangesetChange;
class ChangesetResponse;
class Commit;
class FetchedEntities;
class FetchProgress;
class File;
class FileInfo;
class Layer;
class Page;
class Project;
class SharedItem;
}  // namespace varneld

namespace varneld::proto {

namespace jsonv1 = zub::json::jsonv1;
namespace jsonv2 = zub::json::jsonv2;

// The schema's numbers of branch statuses, commit types and entity types.
int BranchStatusNumber(std::string_view name);
int CommitTypeNumber(std::string_view name);
int EntityTypeNumber(std::string_view name);

varneld::FetchProgress NewFetchProgress(const desktopapi::apiutil::EntityBeingFetched& entity, int64_t total);
varneld::Project NewProject(const jsonv1::Project& project);
varneld::Branch NewBranch(const jsonv1::Branch& branch);
// Times in the branch view's form ("2026-12-16T15:14:41.000Z").
// Throws base::Panic ("unable to convert *zub.Branch <id> to *proto.Branch due
// to missing parent: <cause>") when the branch's parent cannot be computed:
// the call then ends INTERNAL through the panic interceptor.
varneld::Branch NewZubBranch(zub::Branch& branch);
varneld::FetchedEntities NewFetchedEntities(const std::vector<jsonv1::Project>& projects,
                                            const std::vector<jsonv1::Branch>& branches);
varneld::Commit NewCommit(const jsonv1::Commit& commit);
// The same into an empty message where it stands (in a listing's reply, on
// the reply's arena).
void SetCommit(const jsonv1::Commit& commit, varneld::Commit& out);
std::vector<varneld::Commit> NewCommits(const std::vector<jsonv1::Commit>& commits);
// A commit whose commit.json cannot be read keeps type 0 and no file ids.
varneld::Commit NewCommitFromZub(zub::Commit& commit);
varneld::File NewFile(const jsonv1::File& file);
varneld::Page NewPage(const jsonv1::Page& page);
varneld::Layer NewLayer(const jsonv1::Layer& layer);
varneld::SharedItem NewSharedItem(const jsonv1::SharedItem& item);
varneld::FileInfo NewInfoFromFileAPI(files::fileapi::File& file);
std::vector<varneld::FileInfo> NewInfosFromFileAPI(const std::vector<std::shared_ptr<files::fileapi::File>>& files);
varneld::ChangesetChange NewChangesetChange(const jsonv2::ChangesetChange& change);
varneld::Changeset NewChangeset(const jsonv2::Changeset& changeset);
varneld::ChangesetResponse NewChangesetResponse(const jsonv2::ChangesetResponse& response);
// Each key a field holding a list value, through JSON. Throws base::Panic
// ("could not encode map to json: ..." or "could not decode json to
// pstruct.Struct: ...") when that fails.
google::protobuf::Struct MapToStruct(const jsonv2::MetaChanges& map);

// The title and the description of a commit message: split at the first
// blank line ("\n\n"), each empty when missing.
std::pair<std::string, std::string> SplitCommitMessage(std::string_view message);

}  // namespace varneld::proto
