/*
 * Answers fetches from local storage. Server asks its Loader for the storage of an endpoint and
 * gives it to a new UploadPackSession, which owns it from then on. The session can advertise the
 * references; UploadPack works out the objects for the wants and haves, encodes them into a
 * StringWriter and hands the bytes to the response through a PackReader. The whole pack is thus in
 * memory before the client reads its first byte. Pushes are refused.
 */
#include "gitengine/plumbing/transport/server/server.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/encoder.h"
#include "gitengine/plumbing/protocol/packp/advrefs.h"
#include "gitengine/plumbing/protocol/packp/uppackresp.h"
#include "gitengine/plumbing/revlist/revlist.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/storage/storer.h"

namespace gitengine::plumbing::transport::server {
namespace {

namespace packp = protocol::packp;
namespace capability = protocol::packp::capability;

// The delta window of the packs sent, as git's default.
constexpr int kPackWindow = 10;

// A pack held in memory, read by the client through the response.
class PackReader final : public base::ReadCloser {
 public:
  explicit PackReader(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override {
    // End of data is reported only by a read that starts past the last byte: with 10 bytes and a
    // 4-byte buffer the reads give 4, 4 and 2, then ErrEOF.
    if (at_ >= bytes_.size()) return std::unexpected(base::ErrEOF);
    const size_t n = std::min(dst.size(), bytes_.size() - at_);
    std::memcpy(dst.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::span<const std::byte> src) override {
    out.append(reinterpret_cast<const char*>(src.data()), src.size());
    return src.size();
  }
  std::string out;
};

class UploadPackSession final : public transport::UploadPackSession {
 public:
  explicit UploadPackSession(std::unique_ptr<storage::Storer> storer) : storer_(std::move(storer)) {}

  base::Result<std::shared_ptr<packp::AdvRefs>> AdvertisedReferencesContext(const base::Context& ctx) override {
    RETURN_IF_ERROR(ctx.Err());
    auto ar = std::make_shared<packp::AdvRefs>();
    RETURN_IF_ERROR(ar->Capabilities.Set(capability::kAgent, {capability::DefaultAgent()}));
    RETURN_IF_ERROR(ar->Capabilities.Set(capability::kOFSDelta));
    ASSIGN_OR_RETURN(auto iter, storer_->IterReferences());
    RETURN_IF_ERROR(iter->ForEach([&](const std::shared_ptr<const Reference>& ref) -> base::Error {
      // HEAD has its own steps below; adding it here too would handle it twice.
      if (ref->Name() == HEAD) return {};
      return ar->AddReference(*ref);
    }));
    // HEAD is advertised by its id, and named by "symref" when symbolic; an
    // unborn HEAD is left out.
    if (auto head = storer_->Reference(HEAD); head && *head) {
      if ((*head)->Type() == ReferenceType::Symbolic) RETURN_IF_ERROR(ar->AddReference(**head));
      if (auto resolved = storer::ResolveReference(*storer_, HEAD); resolved && *resolved) {
        ar->Head = (*resolved)->Hash();
      }
    }
    return ar;
  }

  base::Error Close() override { return {}; }

  base::Result<std::shared_ptr<packp::UploadPackResponse>> UploadPack(const base::Context& ctx,
                                                                      packp::UploadPackRequest& req) override {
    if (req.IsEmpty()) return std::unexpected(ErrEmptyUploadPackRequest);
    RETURN_IF_ERROR(req.Validate());
    // Refused before the object walk: the steps below take no depth, and ignoring it would send
    // the client something other than what it asked for.
    if (!packp::IsZero(req.Depth)) return std::unexpected(ErrShallowNotSupported);
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(std::vector<Hash> objects, revlist::Objects(storer_.get(), req.Wants, req.Haves));
    // The walk isn't given `ctx`, so a cancel during it is noticed here, before the encoding
    // starts.
    RETURN_IF_ERROR(ctx.Err());
    StringWriter pack;
    // Offset deltas are used only when the client lists the capability; otherwise the encoder is
    // told to name delta bases by id.
    const bool ref_deltas = !req.Capabilities.Supports(capability::kOFSDelta);
    auto encoder = format::packfile::NewEncoder(&pack, storer_.get(), ref_deltas);
    if (auto encoded = encoder->Encode(objects, kPackWindow); !encoded) return std::unexpected(encoded.error());
    // The bytes move into the reader, so they outlive `pack`, which is a local of this function.
    return std::shared_ptr<packp::UploadPackResponse>(
        packp::NewUploadPackResponseWithPackfile(req, std::make_shared<PackReader>(std::move(pack.out))));
  }

 private:
  std::unique_ptr<storage::Storer> storer_;
};

class Server final : public Transport {
 public:
  explicit Server(Loader& loader) : loader_(loader) {}

  base::Result<std::shared_ptr<transport::UploadPackSession>> NewUploadPackSession(
      const Endpoint& ep, std::shared_ptr<AuthMethod>) override {
    // A repository that can't be opened is reported here, before a session exists. Each session
    // gets a storer of its own.
    ASSIGN_OR_RETURN(std::unique_ptr<storage::Storer> storer, loader_.Load(ep));
    return std::make_shared<UploadPackSession>(std::move(storer));
  }

  base::Result<std::shared_ptr<ReceivePackSession>> NewReceivePackSession(const Endpoint&,
                                                                          std::shared_ptr<AuthMethod>) override {
    return std::unexpected(ErrReceivePackNotServed);
  }

 private:
  Loader& loader_;
};

}  // namespace

std::shared_ptr<Transport> NewServer(Loader& loader) { return std::make_shared<Server>(loader); }

Transport& DefaultServer() {
  // Kept for the life of the process, like the DefaultLoader() instance it refers to, so neither
  // can vanish before the other.
  static auto* server = new Server(DefaultLoader());
  return *server;
}

}  // namespace gitengine::plumbing::transport::server
