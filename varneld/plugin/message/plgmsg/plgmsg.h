// The requests that plug-ins send to the service and the service's replies.
//
// A request is the incoming envelope followed by its own fields; a reply is
// the outgoing envelope, with the request's identifier and "finished:" plus
// the request's type, followed by its own fields.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugin/message/message.h"
#include "zub/json/jsonv2/changeset.h"
#include "zub/meta.h"

namespace varneld::plugin::message::plgmsg {

using ::plugin::message::BaseMsg;
using ::plugin::message::IncomingBaseMsg;
using ::plugin::message::Outgoing;

// A reply record: its JSON is Self's fields, the envelope's first.
template <class Self>
class Reply : public BaseMsg {
 public:
  base::Result<std::string> MarshalJSON() const override {
    return base::json::EncodeRecord(static_cast<const Self&>(*this));
  }
};

// The reply R to `request`: its identifier, "finished:" and its type.
template <class R>
std::shared_ptr<R> NewReplyTo(const IncomingBaseMsg& request) {
  auto reply = std::make_shared<R>();
  reply->Identifier = request.Identifier;
  reply->Typ = std::string(::plugin::message::kFinishedPrefix) + request.Type();
  return reply;
}

// Replies.

struct PingResponse : Reply<PingResponse> {
  std::string Pong = "pong";
};
constexpr auto JSONFields(const PingResponse*) {
  return ::plugin::message::EnvelopeAnd(base::json::Field{"pong", &PingResponse::Pong});
}

// One XD library of a project; External when it lives in another project.
struct XDLibrary {
  std::string ProjectID;
  std::string BranchID;
  std::string FileID;
  std::string Name;
  std::string ProjectName;
  bool External = false;
};
constexpr auto JSONFields(const XDLibrary*) {
  using base::json::Field;
  return base::json::Fields(Field{"projectId", &XDLibrary::ProjectID}, Field{"branchId", &XDLibrary::BranchID},
                            Field{"fileId", &XDLibrary::FileID}, Field{"name", &XDLibrary::Name},
                            Field{"projectName", &XDLibrary::ProjectName}, Field{"external", &XDLibrary::External});
}

struct ListLibrariesResponse : Reply<ListLibrariesResponse> {
  std::vector<XDLibrary> Libraries;  // [] when there are none
};
constexpr auto JSONFields(const ListLibrariesResponse*) {
  return ::plugin::message::EnvelopeAnd(base::json::Field{"libraries", &ListLibrariesResponse::Libraries});
}

struct OpenFileResponse : Reply<OpenFileResponse> {
  std::string FileID;
};
constexpr auto JSONFields(const OpenFileResponse*) {
  return ::plugin::message::EnvelopeAnd(base::json::Field{"fileId", &OpenFileResponse::FileID});
}

struct OpenShareLinkResponse : Reply<OpenShareLinkResponse> {};
constexpr auto JSONFields(const OpenShareLinkResponse*) { return ::plugin::message::EnvelopeAnd(); }

// A quick commit that the desktop application took.
struct QuickCommitResponse : Reply<QuickCommitResponse> {};
constexpr auto JSONFields(const QuickCommitResponse*) { return ::plugin::message::EnvelopeAnd(); }

struct ProjectChangesetResponse : Reply<ProjectChangesetResponse> {
  zub::json::jsonv2::ChangesetResponse Response;
};
constexpr auto JSONFields(const ProjectChangesetResponse*) {
  return ::plugin::message::EnvelopeAnd(base::json::Field{"response", &ProjectChangesetResponse::Response});
}

// Requests. NewResponse gives the generic reply, which only the ping and the
// share link have; the others are answered through their own constructors.

struct Ping : IncomingBaseMsg {
  base::Result<std::shared_ptr<Outgoing>> NewResponse() const override;
};
constexpr auto JSONFields(const Ping*) { return ::plugin::message::IncomingEnvelopeAnd(); }

struct ListLibraries : IncomingBaseMsg {
  std::string ProjectID;
  std::string BranchID;
  std::string SHA;
  // One library record per entry, in the given order.
  base::Result<std::shared_ptr<ListLibrariesResponse>> NewResponseWithLibraries(
      const std::vector<zub::LibraryFile>& libraries) const;
};
constexpr auto JSONFields(const ListLibraries*) {
  using base::json::Field;
  return ::plugin::message::IncomingEnvelopeAnd(Field{"projectId", &ListLibraries::ProjectID},
                                                Field{"branchId", &ListLibraries::BranchID},
                                                Field{"sha", &ListLibraries::SHA});
}

struct OpenFile : IncomingBaseMsg {
  std::string ProjectID;
  std::string BranchID;
  std::string FileID;
  std::string SHA;
  std::string ProjectName;
  bool MasterToMain = false;
  std::shared_ptr<OpenFileResponse> NewResponseWithOpenFileID(std::string file_id) const;
};
constexpr auto JSONFields(const OpenFile*) {
  using base::json::Field;
  using R = OpenFile;
  return ::plugin::message::IncomingEnvelopeAnd(Field{"projectId", &R::ProjectID}, Field{"branchId", &R::BranchID},
                                                Field{"fileId", &R::FileID}, Field{"sha", &R::SHA},
                                                Field{"projectName", &R::ProjectName},
                                                Field{"masterToMain", &R::MasterToMain});
}

struct OpenShareLink : IncomingBaseMsg {
  std::string Kind;
  std::map<std::string, std::string> LinkParams;
  base::Result<std::shared_ptr<Outgoing>> NewResponse() const override;
};
constexpr auto JSONFields(const OpenShareLink*) {
  using base::json::Field;
  return ::plugin::message::IncomingEnvelopeAnd(Field{"kind", &OpenShareLink::Kind},
                                                Field{"linkParams", &OpenShareLink::LinkParams});
}

struct ProjectChangeset : IncomingBaseMsg {
  std::string ProjectID;
  std::shared_ptr<ProjectChangesetResponse> NewResponseWithChangesetResponse(
      zub::json::jsonv2::ChangesetResponse changeset) const;
};
constexpr auto JSONFields(const ProjectChangeset*) {
  return ::plugin::message::IncomingEnvelopeAnd(base::json::Field{"projectId", &ProjectChangeset::ProjectID});
}

struct QuickCommit : IncomingBaseMsg {
  std::string ProjectID;
  std::string BranchID;
  std::string FileID;
  bool Advanced = false;
  std::string Title;        // may be absent
  std::string Description;  // may be absent
  bool PerformCommit = false;
};
constexpr auto JSONFields(const QuickCommit*) {
  using base::json::Field;
  using R = QuickCommit;
  return ::plugin::message::IncomingEnvelopeAnd(Field{"projectId", &R::ProjectID}, Field{"branchId", &R::BranchID},
                                                Field{"fileId", &R::FileID}, Field{"advanced", &R::Advanced},
                                                Field{"title", &R::Title}, Field{"description", &R::Description},
                                                Field{"performCommit", &R::PerformCommit});
}

}  // namespace varneld::plugin::message::plgmsg
