// From the records that arrive from the background service to the JSON views
// that in-process work prints, so that output through the service looks the
// same. Pure functions: new views, lists in message order, every filled list
// present.
#pragma once

#include <memory>

#include "base/error.h"
#include "files/fileapi/file.h"
#include "zub/json/jsonv1/views.h"
#include "zub/json/jsonv2/changeset.h"

namespace varneld {
class Branch;
class Changeset;
class ChangesetChange;
class ChangesetResponse;
class Commit;
class File;
class FileInfo;
}  // namespace varneld

namespace varneld::proto {

namespace jsonv1 = zub::json::jsonv1;
namespace jsonv2 = zub::json::jsonv2;

// An empty document's info with the message's fields: versions 0 to 2 give a
// version-2 info, any other a version-3 one.
std::shared_ptr<files::fileapi::Info> NewFileAPIInfo(const varneld::FileInfo& info);

jsonv1::File NewJSONFile(const varneld::File& file);
// A status number without a name becomes "active".
jsonv1::Branch NewJSONBranch(const varneld::Branch& branch);
// A type number without a name is written as its digits.
jsonv1::Commit NewJSONCommit(const varneld::Commit& commit);
// The same into `out`, whose texts keep their room: a listing converts its
// commits one after another into one view.
void CopyJSONCommit(const varneld::Commit& commit, jsonv1::Commit& out);

// A broken response (change metadata that is not a map of lists, a value of
// no kind, no changeset) is an error.
base::Result<jsonv2::ChangesetResponse> NewJSONChangesetResponse(const varneld::ChangesetResponse& resp);
base::Result<jsonv2::Changeset> NewJSONChangeset(const varneld::Changeset& changeset);
base::Result<jsonv2::ChangesetChange> NewJSONChangesetChange(const varneld::ChangesetChange& change);

}  // namespace varneld::proto
