#include "gitengine/plumbing/transport/http/http.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/number.h"
#include "base/text.h"
#include "foundation/httpclient/httpclient.h"
#include "gitengine/internal/url/url.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/pktline/pktline.h"
#include "gitengine/plumbing/protocol/packp/advrefs.h"
#include "gitengine/plumbing/protocol/packp/sideband/demux.h"
#include "gitengine/plumbing/protocol/packp/ulreq.h"
#include "gitengine/plumbing/protocol/packp/updreq.h"
#include "gitengine/plumbing/protocol/packp/uppackresp.h"
#include "gitengine/plumbing/transport/client/client.h"
#include "gitengine/plumbing/transport/internal/common/common.h"
#include "gitengine/utils/ioutil/ioutil.h"

namespace gitengine::plumbing::transport::http {

namespace packp = protocol::packp;
namespace cap = protocol::packp::capability;
namespace httpclient = foundation::httpclient;

namespace {

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::shared_ptr<AuthMethod> BasicAuthFromEndpoint(const Endpoint& ep) {
  if (ep.User.empty()) return nullptr;
  return std::make_shared<BasicAuth>(ep.User, ep.Password);
}

// The scheme, host and port part of an endpoint, to compare origins with.
std::string OriginOf(const Endpoint& ep) {
  Endpoint bare{ep.Protocol, "", "", ep.Host, ep.Port, ""};
  return bare.String();
}

void ApplyHeaders(httpclient::Request& req, const std::string* body, std::string_view service) {
  req.Headers.emplace_back("User-Agent", "git/1.0");
  if (!body) {
    req.Headers.emplace_back("Accept", "*/*");
    return;
  }
  req.Headers.emplace_back("Accept", fmt::format("application/x-{}-result", service));
  req.Headers.emplace_back("Content-Type", fmt::format("application/x-{}-request", service));
  // A streamed body has no length to announce.
  if (!req.BodyStream) req.Headers.emplace_back("Content-Length", std::to_string(body->size()));
}

// A push request's body: the encoded commands, then the pack, which is
// closed once read to its end.
class CommandsThenPack : public base::Reader {
 public:
  CommandsThenPack(std::string commands, std::shared_ptr<base::ReadCloser> pack)
      : commands_(std::move(commands)), pack_(std::move(pack)) {}
  ~CommandsThenPack() override {
    if (pack_) (void)pack_->Close();
  }

  base::Result<size_t> Read(std::span<std::byte> dst) override {
    if (sent_ < commands_.size()) {
      const size_t n = std::min(dst.size(), commands_.size() - sent_);
      std::memcpy(dst.data(), commands_.data() + sent_, n);
      sent_ += n;
      return n;
    }
    if (!pack_) return std::unexpected(base::ErrEOF);
    auto n = pack_->Read(dst);
    if (!n && base::Is(n.error(), base::ErrEOF)) {
      base::Error err = std::exchange(pack_, nullptr)->Close();
      if (err) return std::unexpected(err);
    }
    return n;
  }

 private:
  std::string commands_;
  size_t sent_ = 0;
  std::shared_ptr<base::ReadCloser> pack_;
};

class Session : public UploadPackSession, public ReceivePackSession {
 public:
  Session(std::shared_ptr<httpclient::Client> client, Endpoint ep, std::shared_ptr<AuthMethod> auth, bool receive)
      : client_(std::move(client)), endpoint_(std::move(ep)), auth_(std::move(auth)), receive_(receive) {}

  std::string_view Service() const { return receive_ ? kReceivePackServiceName : kUploadPackServiceName; }

  base::Result<std::shared_ptr<packp::AdvRefs>> AdvertisedReferencesContext(const base::Context& ctx) override {
    httpclient::Request req;
    req.URL = fmt::format("{}/info/refs?service={}", endpoint_.String(), Service());
    req.Context = ctx;
    ApplyAuthToRequest(req);
    ApplyHeaders(req, nullptr, Service());
    const std::string url = req.URL;
    ASSIGN_OR_RETURN(httpclient::Response resp, client_->Do(std::move(req)));
    ModifyEndpointIfRedirect(resp.URL);
    base::Error err = NewErr(resp.StatusCode, url);
    auto ar = std::make_shared<packp::AdvRefs>();
    if (!err) {
      err = ar->Decode(resp.Body.get());
      if (base::Is(err, packp::ErrEmptyAdvRefs)) err = ErrEmptyRemoteRepository;
    }
    err = base::CheckClose(*resp.Body, std::move(err));
    if (err) return std::unexpected(err);
    FilterUnsupportedCapabilities(ar->Capabilities);
    adv_refs_ = ar;
    return ar;
  }

  base::Result<std::shared_ptr<packp::UploadPackResponse>> UploadPack(const base::Context& ctx,
                                                                       packp::UploadPackRequest& req) override {
    if (req.IsEmpty()) return std::unexpected(ErrEmptyUploadPackRequest);
    RETURN_IF_ERROR(req.Validate());
    base::StringWriter body;
    if (base::Error e = req.UploadRequest::Encode(&body)) {
      return std::unexpected(base::Errorf("sending upload-req message: {}", e.Message()));
    }
    if (base::Error e = req.UploadHaves::Encode(&body, false)) {
      return std::unexpected(base::Errorf("sending haves message: {}", e.Message()));
    }
    RETURN_IF_ERROR(format::pktline::Encoder(&body).EncodeString("done\n"));
    ASSIGN_OR_RETURN(httpclient::Response resp,
                     DoRequest(ctx, fmt::format("{}/{}", endpoint_.String(), kUploadPackServiceName), body.Take()));
    std::shared_ptr<base::ReadCloser> stream(std::move(resp.Body));
    auto nonempty = utils::ioutil::NonEmptyReader(*stream);
    if (!nonempty) {
      (void)stream->Close();
      if (base::Is(nonempty.error(), utils::ioutil::ErrEmptyReader) ||
          base::Is(nonempty.error(), base::ErrUnexpectedEOF)) {
        return std::unexpected(ErrEmptyUploadPackRequest);
      }
      return std::unexpected(nonempty.error());
    }
    // The peeking reader views the body: keep the body alive with it.
    std::shared_ptr<base::Reader> peeked(nonempty->release());
    auto reader = std::shared_ptr<base::Reader>(peeked.get(), [peeked, stream](base::Reader*) {});
    return internal::common::DecodeUploadPackResponse(utils::ioutil::NewReadCloser(reader, stream), req);
  }

  ReceivePackResult ReceivePack(const base::Context& ctx, packp::ReferenceUpdateRequest& req) override {
    // The commands are written here; the pack streams after them as the
    // request goes out, never held whole.
    std::shared_ptr<base::ReadCloser> pack = std::exchange(req.Packfile, nullptr);
    base::StringWriter commands;
    base::Error encoded = req.Encode(&commands);
    req.Packfile = pack;
    if (encoded) return {nullptr, encoded};
    std::shared_ptr<base::Reader> streamed;
    if (pack) streamed = std::make_shared<CommandsThenPack>(commands.Take(), std::move(pack));
    auto resp = DoRequest(ctx, fmt::format("{}/{}", endpoint_.String(), kReceivePackServiceName),
                          streamed ? std::string() : commands.Take(), std::move(streamed));
    if (!resp) return {nullptr, resp.error()};
    std::unique_ptr<base::ReadCloser> stream = std::move(resp->Body);
    auto result = ReadReport(*stream, req);
    result.Err = base::CheckClose(*stream, std::move(result.Err));
    return result;
  }

  base::Error Close() override { return {}; }

 private:
  static ReceivePackResult ReadReport(base::Reader& stream, packp::ReferenceUpdateRequest& req) {
    auto nonempty = utils::ioutil::NonEmptyReader(stream);
    if (!nonempty) {
      if (base::Is(nonempty.error(), utils::ioutil::ErrEmptyReader)) return {nullptr, {}};
      return {nullptr, nonempty.error()};
    }
    std::unique_ptr<packp::sideband::Demuxer> demux;
    if (req.Capabilities.Supports(cap::kSideband64k)) {
      demux = std::make_unique<packp::sideband::Demuxer>(packp::sideband::Type::kSideband64k, nonempty->get());
    } else if (req.Capabilities.Supports(cap::kSideband)) {
      demux = std::make_unique<packp::sideband::Demuxer>(packp::sideband::Type::kSideband, nonempty->get());
    }
    if (demux) demux->progress = req.Progress;
    auto report = std::make_shared<packp::ReportStatus>();
    if (base::Error e = report->Decode(demux ? static_cast<base::Reader*>(demux.get()) : nonempty->get())) {
      return {nullptr, e};
    }
    return {report, report->Error()};
  }

  void ApplyAuthToRequest(httpclient::Request& req) const {
    if (auth_) auth_->SetAuth(req);
  }

  // Follows a redirect of the advertisement: the later request goes where
  // it went. Credentials stay with the place they were given for.
  void ModifyEndpointIfRedirect(const std::string& final_url) {
    auto u = gitengine::internal::url::Parse(final_url);
    constexpr std::string_view kSuffix = "/info/refs";
    if (!u || u->path.size() <= kSuffix.size() - 1 || !u->path.ends_with(kSuffix)) return;
    Endpoint moved = endpoint_;
    moved.Host = u->host;
    if (auto port = base::ParseInt(u->port); !u->port.empty() && port) moved.Port = static_cast<int>(*port);
    moved.Protocol = u->scheme;
    moved.Path = u->path.substr(0, u->path.size() - kSuffix.size());
    if (OriginOf(moved) != OriginOf(endpoint_)) auth_ = nullptr;
    endpoint_ = std::move(moved);
  }

  base::Result<httpclient::Response> DoRequest(const base::Context& ctx, std::string url, std::string body,
                                               std::shared_ptr<base::Reader> stream = nullptr) {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = std::move(url);
    req.Body = std::move(body);
    req.BodyStream = std::move(stream);
    ApplyHeaders(req, &req.Body, Service());
    ApplyAuthToRequest(req);
    req.Context = ctx;
    const std::string shown = req.URL;
    auto resp = client_->Do(std::move(req));
    if (!resp) return std::unexpected(NewUnexpectedError(resp.error()));
    if (base::Error err = NewErr(resp->StatusCode, shown)) {
      (void)resp->Body->Close();
      return std::unexpected(err);
    }
    return resp;
  }

  std::shared_ptr<httpclient::Client> client_;
  Endpoint endpoint_;
  std::shared_ptr<AuthMethod> auth_;
  bool receive_;
  std::shared_ptr<packp::AdvRefs> adv_refs_;  // the last one read
};

class Client : public Transport {
 public:
  explicit Client(std::shared_ptr<httpclient::Client> c) : c_(std::move(c)) {}

  base::Result<std::shared_ptr<ReceivePackSession>> NewReceivePackSession(const Endpoint& ep,
                                                                         std::shared_ptr<transport::AuthMethod> auth) override {
    ASSIGN_OR_RETURN(auto s, NewSession(ep, std::move(auth), true));
    return s;
  }
  base::Result<std::shared_ptr<UploadPackSession>> NewUploadPackSession(const Endpoint& ep,
                                                                       std::shared_ptr<transport::AuthMethod> auth) override {
    ASSIGN_OR_RETURN(auto s, NewSession(ep, std::move(auth), false));
    return s;
  }

 private:
  base::Result<std::shared_ptr<Session>> NewSession(const Endpoint& ep, std::shared_ptr<transport::AuthMethod> auth,
                                                    bool receive) {
    std::shared_ptr<AuthMethod> method = BasicAuthFromEndpoint(ep);
    if (auth) {
      method = std::dynamic_pointer_cast<AuthMethod>(auth);
      if (!method) {
        return std::unexpected(base::Wrapf(ErrInvalidAuthMethod,
                                           "the {} transport takes http basic authentication, not {}", ep.Protocol,
                                           auth->Name()));
      }
    }
    // Refused before any request: the first one would already carry them.
    if (method) RETURN_IF_ERROR(httpclient::CheckCredentialsSafe(ep.Protocol, ep.Host));
    return std::make_shared<Session>(c_, ep, std::move(method), receive);
  }

  std::shared_ptr<httpclient::Client> c_;
};

}  // namespace

std::string BasicAuth::String() const {
  return fmt::format("{} - {}:{}", Name(), Username, Password.empty() ? "<empty>" : "*******");
}

void BasicAuth::SetAuth(httpclient::Request& req) const {
  req.Headers.emplace_back("Authorization", "Basic " + Base64(Username + ":" + Password));
}

base::Error NewErr(int status, const std::string& url) {
  if (status >= 200 && status < 300) return {};
  switch (status) {
    case 401:
      return ErrAuthenticationRequired;
    case 403:
      return ErrAuthorizationFailed;
    case 404:
      return ErrRepositoryNotFound;
  }
  return NewUnexpectedError(base::Error::WithPayload(
      fmt::format("unexpected requesting {} status code: {}", base::Quote(url), status), Err{status, url}));
}

std::shared_ptr<Transport> NewClient(std::shared_ptr<httpclient::Client> client) {
  return std::make_shared<Client>(client ? std::move(client) : httpclient::DefaultClient());
}

base::Error AddRootCAs() {
  ASSIGN_OR_RETURN(auto c, httpclient::NewWithTimeout(std::chrono::milliseconds(0)));
  client::InstallProtocol("https", NewClient(std::move(c)));
  return {};
}

}  // namespace gitengine::plumbing::transport::http
