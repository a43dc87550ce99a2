/*
 * Builds the replies to plug-in requests: each function lets NewReplyTo fill the envelope from the
 * request and then adds the reply's own fields, taking over file IDs and changesets by move.
 */
#include "varneld/plugin/message/plgmsg/plgmsg.h"

namespace varneld::plugin::message::plgmsg {

base::Result<std::shared_ptr<Outgoing>> Ping::NewResponse() const { return NewReplyTo<PingResponse>(*this); }

base::Result<std::shared_ptr<Outgoing>> OpenShareLink::NewResponse() const {
  return NewReplyTo<OpenShareLinkResponse>(*this);
}

base::Result<std::shared_ptr<ListLibrariesResponse>> ListLibraries::NewResponseWithLibraries(
    const std::vector<zub::LibraryFile>& libraries) const {
  auto reply = NewReplyTo<ListLibrariesResponse>(*this);
  reply->Libraries.reserve(libraries.size());
  for (const zub::LibraryFile& library : libraries) {
    // The values are matched by position, so they must follow the declaration order of XDLibrary.
    // Five of them are strings, and a swapped pair would still compile. Whether a library is
    // external is computed here rather than stored in the source record.
    reply->Libraries.push_back(XDLibrary{library.ProjectID, library.BranchID, library.FileID, library.Name,
                                         library.ProjectName, library.IsExternal()});
  }
  return reply;
}

std::shared_ptr<OpenFileResponse> OpenFile::NewResponseWithOpenFileID(std::string file_id) const {
  auto reply = NewReplyTo<OpenFileResponse>(*this);
  reply->FileID = std::move(file_id);
  return reply;
}

std::shared_ptr<ProjectChangesetResponse> ProjectChangeset::NewResponseWithChangesetResponse(
    zub::json::jsonv2::ChangesetResponse changeset) const {
  auto reply = NewReplyTo<ProjectChangesetResponse>(*this);
  reply->Response = std::move(changeset);
  return reply;
}

}  // namespace varneld::plugin::message::plgmsg
