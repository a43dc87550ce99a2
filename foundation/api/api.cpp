/*
 * Talks to an HTTP API about assets, file exports, collections and projects. The public methods
 * build a URL and a JSON body, pass them to Send, check the status, then either decode the JSON
 * answer or turn the status into an error through StatusError. An asset goes up in two steps,
 * where the answer to the first supplies the token and instance for the second. An export is
 * started, polled with the id from the first answer, then downloaded to disk. Ids placed in URLs
 * go through PathSegment first.
 */
#include "foundation/api/api.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <thread>

#include "base/file.h"
#include "base/fs.h"
#include "base/json/decode.h"
#include "base/number.h"
#include "base/uuid.h"
#include "foundation/api/internal/internal.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"

namespace foundation::api {
namespace {

struct SyncAssetParams {
  std::string Context = "assets";
  std::string Scope;
  std::string Digest;
  AssetMetadata Metadata;
};
constexpr auto JSONFields(const SyncAssetParams*) {
  using base::json::Field;
  return base::json::Fields(Field{"context", &SyncAssetParams::Context}, Field{"scope", &SyncAssetParams::Scope},
                            Field{"digest", &SyncAssetParams::Digest}, Field{"metadata", &SyncAssetParams::Metadata});
}

struct SyncAssetResponseObject {
  std::string ObjectInstanceID;
};
constexpr auto JSONFields(const SyncAssetResponseObject*) {
  return base::json::Fields(base::json::Field{"objectInstanceId", &SyncAssetResponseObject::ObjectInstanceID});
}

struct SyncAssetResponse {
  // Empty when there is nothing to upload; SyncAndUploadAsset stops on that instead of sending the
  // file.
  std::string UploadToken;
  SyncAssetResponseObject Object;
};
constexpr auto JSONFields(const SyncAssetResponse*) {
  using base::json::Field;
  return base::json::Fields(Field{"uploadToken", &SyncAssetResponse::UploadToken},
                            Field{"object", &SyncAssetResponse::Object});
}

// ObjectInstanceID and UploadToken carry back what the sync answer gave, which ties this upload to
// that sync.
struct UploadAssetParams {
  std::string Context = "assets";
  std::string Scope;
  std::string ObjectInstanceID;
  std::string UploadToken;
  AssetMetadata Metadata;
};
constexpr auto JSONFields(const UploadAssetParams*) {
  using base::json::Field;
  return base::json::Fields(Field{"context", &UploadAssetParams::Context}, Field{"scope", &UploadAssetParams::Scope},
                            Field{"objectInstanceId", &UploadAssetParams::ObjectInstanceID},
                            Field{"uploadToken", &UploadAssetParams::UploadToken},
                            Field{"metadata", &UploadAssetParams::Metadata});
}

struct ExportFileParams {
  std::string SHA{};
  std::string ExportID{};
};
constexpr auto JSONFields(const ExportFileParams*) {
  using base::json::Field;
  // The id is left out while empty, so the same struct serves both the request that starts an
  // export and the polls that ask about it.
  return base::json::Fields(Field{"sha", &ExportFileParams::SHA},
                            Field{"export_id", &ExportFileParams::ExportID, base::json::kOmitEmpty});
}

const httpclient::Header kJSON = {{"Content-Type", "application/json"}};

// Callers fill this with designated initializers and name only what differs from a plain GET. C++
// requires those names in declaration order, so moving a member here breaks the call sites.
struct Call {
  std::string Method = "GET";
  std::string URL{};
  httpclient::Header Headers{};
  std::string Body{};
  bool Close = true;  // ask the server to close the connection after the answer
  base::Context Context{};
};

// Sends one request through a client of its own. The token goes only to the
// client's own scheme, host and port.
base::Result<httpclient::Response> Send(const Client& c, Call call) {
  ASSIGN_OR_RETURN(auto http, httpclient::NewWithTimeout(c.timing.request_timeout));
  httpclient::Request req{call.Method, call.URL, std::move(call.Headers), std::move(call.Body), call.Context};
  // Download links may point at another host, and those requests go out without the header. The
  // test can still read call.URL because only the headers and body were moved into the request.
  if (httpclient::SameOrigin(c.URL, call.URL)) req.Headers.emplace_back("Authorization", "Bearer " + c.Token);
  if (call.Close) req.Headers.emplace_back("Connection", "close");
  return http->Do(std::move(req));
}

// Reads the body to its end and closes it even when the read failed. A read error wins over a
// close error. The body is used up afterwards, so call this once per response.
base::Result<std::string> ReadBody(httpclient::Response& resp) {
  auto body = base::ReadAll(*resp.Body);
  base::Error closed = resp.Body->Close();
  if (!body) return std::unexpected(body.error());
  if (closed) return std::unexpected(closed);
  return body;
}

// The status error wrapped with the answer's text.
base::Error StatusWithBody(httpclient::Response& resp) {
  auto body = ReadBody(resp);
  // If the text can't be read, the caller gets the read error in place of the status error.
  if (!body) return body.error();
  return base::Wrap(StatusError(resp.StatusCode), *body);
}

// For answers whose text is of no use. The close result is dropped because the status error is the
// one to report.
base::Error Bare(httpclient::Response& resp) {
  (void)resp.Body->Close();
  return StatusError(resp.StatusCode);
}

// The body is read and closed before decoding starts, so malformed JSON doesn't leave the response
// open.
template <class T>
base::Result<T> DecodeBody(httpclient::Response& resp) {
  ASSIGN_OR_RETURN(std::string body, ReadBody(resp));
  return base::json::DecodeRecord<T>(body);
}

void LogStatus(const httpclient::Response& resp) {
  logger::Default()->Errorf("status code err {} - {} {}", resp.StatusCode, resp.StatusCode, resp.Status);
}

// Finishes a span on every way out.
struct SpanScope {
  std::shared_ptr<tracing::Span> span;
  ~SpanScope() { span->Finish(); }
};

std::string RandomBoundary() {
  unsigned char bytes[30];
  // 30 random bytes give a boundary of 60 hex digits, long enough that it won't turn up in the
  // file by chance. If the generator fails, a UUID takes its place.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::NewUUID();
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Keeps a quote in a path from ending the quoted filename early: a"b becomes a\"b, and a backslash
// is doubled.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Announces the asset by digest and metadata without sending its content. The answer tells whether
// an upload is needed and under which instance.
base::Result<SyncAssetResponse> SyncAsset(const Client& c, const base::Context& ctx, const Asset& asset) {
  ASSIGN_OR_RETURN(std::string digest, internal::ContentDigest(asset.Path));
  ASSIGN_OR_RETURN(std::string body, base::json::EncodeRecord(SyncAssetParams{
                                         .Scope = asset.ProjectID, .Digest = digest, .Metadata = asset.Metadata}));
  ASSIGN_OR_RETURN(auto resp, Send(c, {.Method = "POST", .URL = c.URL + "/dqn/objects.sync", .Headers = kJSON,
                                       .Body = std::move(body), .Context = ctx}));
  if (resp.StatusCode != 200) return std::unexpected(StatusWithBody(resp));
  return DecodeBody<SyncAssetResponse>(resp);
}

base::Error UploadAsset(const Client& c, const base::Context& ctx, const Asset& asset, const std::string& token,
                        const std::string& instance) {
  ASSIGN_OR_RETURN(base::File file, base::File::Open(asset.Path));
  // The type comes from the first 512 bytes; a shorter file counts as zeros.
  std::vector<std::byte> head(512);
  ASSIGN_OR_RETURN(size_t n, file.Read(head));
  (void)n;
  ASSIGN_OR_RETURN(std::string content, base::ReadFile(asset.Path));
  ASSIGN_OR_RETURN(std::string params, base::json::EncodeRecord(UploadAssetParams{.Scope = asset.ProjectID,
                                                                                 .ObjectInstanceID = instance,
                                                                                 .UploadToken = token,
                                                                                 .Metadata = asset.Metadata}));
  const std::string boundary = RandomBoundary();
  std::string body;
  // The extra 512 bytes leave room for boundaries and part headers. It is only a hint; a long path
  // just makes the string grow.
  body.reserve(content.size() + params.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + EscapeQuotes(asset.Path) + "\"\r\n";
  // The blank line ends the part's headers; content starts right after it and is added byte for
  // byte.
  body += "Content-Type: " + internal::DetectContentType(head) + "\r\n\r\n";
  body += content;
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"params\"\r\n\r\n";
  body += params;
  // The two dashes after the boundary mark the end of the whole form; without them the form is
  // incomplete.
  body += "\r\n--" + boundary + "--\r\n";
  ASSIGN_OR_RETURN(auto resp, Send(c, {.Method = "POST",
                                       .URL = c.URL + "/dqn/objects.upload",
                                       .Headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                       .Body = std::move(body),
                                       .Context = ctx}));
  // Success here is 201, not the 200 that the sync step expects, so the two checks can't be
  // shared.
  if (resp.StatusCode != 201) return StatusWithBody(resp);
  return resp.Body->Close();
}

// Used both to start an export and to poll it. The URL stays the same; a filled ExportID in params
// makes the difference. Any status below 300 counts as success.
base::Result<ExportFileResponse> RequestExport(const Client& c, const base::Context& ctx, const std::string& url,
                                               const ExportFileParams& params) {
  auto [span, sctx] = tracing::StartSpan(ctx, "varnel-cli.api-client.exportFile");
  SpanScope scope{span};
  ASSIGN_OR_RETURN(std::string body, base::json::EncodeRecord(params));
  ASSIGN_OR_RETURN(auto resp,
                   Send(c, {.Method = "POST", .URL = url, .Headers = kJSON, .Body = std::move(body), .Context = sctx}));
  if (resp.StatusCode >= 300) {
    LogStatus(resp);
    return std::unexpected(Bare(resp));
  }
  return DecodeBody<ExportFileResponse>(resp);
}

// Streams the document to target and reports progress after each chunk. It runs under the caller's
// context, so the export deadline covers the transfer too. answer supplies the link and receives
// the final path.
base::Error DownloadExport(const Client& c, const base::Context& ctx, ExportFileResponse& answer,
                           const std::filesystem::path& target, const ExportFileProgress& on_progress) {
  auto [span, sctx] = tracing::StartSpan(ctx, "varnel-cli.api-client.downloadFileExport");
  SpanScope scope{span};
  span->SetTag("download-url", answer.DownloadURL);
  // A bare file name such as out.json has no parent, so there is no directory to create.
  if (!target.parent_path().empty()) {
    if (base::Error err = base::MkdirAll(target.parent_path(), 0755)) {
      return base::Wrapf(err, "could not mkdirall at {}", target.parent_path().string());
    }
  }
  ASSIGN_OR_RETURN(auto resp, Send(c, {.URL = answer.DownloadURL + "?redirect=true", .Context = sctx}));
  if (resp.StatusCode != 200) return Bare(resp);
  int64_t total = 0;
  // A missing, malformed or negative length doesn't stop the download. total stays 0, and the
  // ratio is then reported as 0.0 throughout, which also avoids dividing by zero.
  if (auto length = base::ParseInt(resp.HeaderValue("Content-Length")); length && *length >= 0) {
    total = *length;
  } else {
    logger::Default()->Errorf("error while creating progress report");
  }
  on_progress("downloading", 0, total, 0.0);
  // The target changes only once the whole document is in.
  base::Error err = base::ReplaceFile(target, base::TempPathBeside(target), [&](base::File& f) -> base::Error {
    std::vector<std::byte> chunk(256 * 1024);
    int64_t completed = 0;
    for (;;) {
      auto n = resp.Body->Read(chunk);
      // End of input is the normal way out and counts as success; other read errors end the
      // replacement with that error.
      if (!n) return base::Is(n.error(), base::ErrEOF) ? base::Error() : n.error();
      RETURN_IF_ERROR(base::WriteAll(f, std::span(chunk).first(*n)));
      completed += static_cast<int64_t>(*n);
      // With a total of 1048576 bytes, a first full chunk of 262144 reports 0.25.
      on_progress("downloading", completed, total,
                  total > 0 ? static_cast<double>(completed) / static_cast<double>(total) : 0.0);
    }
  });
  err = base::CheckClose(*resp.Body, std::move(err));
  if (err) return base::Wrap(err, "could not download file");
  // Set last, so after a failed download the answer doesn't name a file that wasn't written.
  answer.Path = target.string();
  return {};
}

// Serves both the list and the single collection lookup, so the two answers are decoded into the
// same type.
base::Result<CollectionsResponse> GetCollections(const Client& c, const std::string& url) {
  ASSIGN_OR_RETURN(auto resp, Send(c, {.URL = url, .Headers = {{"Varnel-Api-Version", "13"}}, .Close = false}));
  if (resp.StatusCode != 200) return std::unexpected(Bare(resp));
  return DecodeBody<CollectionsResponse>(resp);
}

}  // namespace

// Call this only once the status is known to be a failure: it has no success case, and even 200
// would come back as ErrUnexpectedStatus.
const base::Error& StatusError(int status) {
  switch (status) {
    case 401:
      return ErrUnauthorized;
    case 403:
      return ErrForbidden;
    case 404:
      return ErrNotFound;
    case 429:
      return ErrTooManyRequests;
    case 503:
      return ErrServiceUnavailable;
  }
  return ErrUnexpectedStatus;
}

// Percent-encodes an id so that it stays one piece of a URL: a/b becomes a%2Fb. A name made only
// of dots is encoded as well, since a bare .. would be resolved as a step up the path; v1.2 keeps
// its dot. Bytes are read as unsigned because std::isalnum is undefined for negative values.
std::string PathSegment(std::string_view id) {
  const bool only_dots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Error Client::SyncAndUploadAsset(const base::Context& ctx, const Asset& asset) const {
  auto synced = SyncAsset(*this, ctx, asset);
  if (!synced) return base::Wrap(synced.error(), "could not sync asset");
  // Content that is already there is reported as an error value, left unwrapped, so callers have
  // to tell it apart from a real failure.
  if (synced->UploadToken.empty()) return ErrAssetAlreadyUploaded;
  // This depends on Wrap leaving an empty error empty; otherwise a good upload would be reported
  // as failed.
  return base::Wrap(UploadAsset(*this, ctx, asset, synced->UploadToken, synced->Object.ObjectInstanceID),
                    "could not upload asset");
}

// On success the body is handed over still open, and the caller has to read and close it. On any
// other status it is closed here.
base::Result<httpclient::Response> Client::DownloadAsset(const base::Context& ctx, const std::string& url) const {
  ASSIGN_OR_RETURN(auto resp, Send(*this, {.URL = url, .Context = ctx}));
  if (resp.StatusCode != 200) return std::unexpected(Bare(resp));
  return resp;
}

base::Error Client::ReportAssetError(const base::Context& ctx, const Asset& asset) const {
  // Only the metadata goes into the body; the project is named by the path.
  ASSIGN_OR_RETURN(std::string body, base::json::EncodeRecord(asset.Metadata));
  ASSIGN_OR_RETURN(auto resp, Send(*this, {.Method = "POST",
                                           .URL = URL + "/projects/" + PathSegment(asset.ProjectID) + "/assets/error",
                                           .Headers = kJSON,
                                           .Body = std::move(body),
                                           .Context = ctx}));
  if (resp.StatusCode != 200) return StatusWithBody(resp);
  return resp.Body->Close();
}

// Starts an export, polls until it is complete or failed, and downloads the result when there is a
// link. Failure in the first answer is returned as an error, but failure seen in a later poll
// comes back as a normal result, so callers must check Status.
base::Result<ExportFileResponse> Client::ExportFile(const base::Context& ctx, const ExportFileRequest& req) const {
  auto [span, sctx] = tracing::StartLoggedSpan(ctx, "varnel-cli.api-client.ExportFile");
  SpanScope scope{span};
  const std::string url = URL + "/projects/" + PathSegment(req.ProjectID) + "/branches/" + PathSegment(req.BranchID) +
                          "/files/" + PathSegment(req.FileID) + "/export";
  ExportFileParams params{.SHA = req.SHA};
  auto first = RequestExport(*this, sctx, url, params);
  if (!first) return std::unexpected(base::Wrap(first.error(), "error requesting file export"));
  if (first->Status == "failed") return std::unexpected(base::Error::New("export failed"));
  // Without an id the polls would look just like new export requests, since an empty export_id is
  // not sent.
  if (first->ExportID.empty()) return std::unexpected(base::Error::New("export id missing from response"));
  // Taken before first is moved into latest below. Later answers don't change it, so the polls
  // keep asking about the same export.
  params.ExportID = first->ExportID;
  req.OnProgress("requesting", 0, 0, 0.0);

  // One deadline spans the polls and the download together; the first request is already done and
  // doesn't count against it.
  auto [dctx, cancel] = base::WithTimeout(sctx, timing.export_deadline);
  ExportFileResponse latest = std::move(*first);
  for (;;) {
    // Checked before any sleep, so an export that is ready in the first answer is fetched at once.
    if (latest.Status == "complete" || latest.Status == "failed") {
      req.OnProgress("ready", 0, 0, 0.0);
      if (latest.Status == "complete" && !latest.DownloadURL.empty()) {
        base::Error err = DownloadExport(*this, dctx, latest, req.ToPath, req.OnProgress);
        // Must come after the download, which runs under dctx and would be cut off by an earlier
        // cancel.
        cancel();
        if (err) return std::unexpected(err);
      }
      cancel();
      return latest;
    }
    if (base::Error err = dctx.Err()) {
      cancel();
      return std::unexpected(err);
    }
    // The sleep doesn't watch the context, so a cancellation is noticed only after the pause ends.
    std::this_thread::sleep_for(timing.export_poll);
    auto next = RequestExport(*this, dctx, url, params);
    if (!next) {
      cancel();
      return std::unexpected(next.error());
    }
    latest = std::move(*next);
  }
}

base::Result<FileInfoResponse> Client::FileInfo(const base::Context& ctx, const FileInfoParams& params) const {
  auto [span, sctx] = tracing::StartSpan(ctx, "varnel-cli.api-client.FileInfo");
  SpanScope scope{span};
  ASSIGN_OR_RETURN(auto resp, Send(*this, {.URL = URL + "/projects/" + PathSegment(params.ProjectID) + "/commits/" +
                                                  PathSegment(params.SHA) + "/files/" + PathSegment(params.FileID) +
                                                  "/info",
                                           .Headers = kJSON}));
  if (resp.StatusCode >= 300) {
    LogStatus(resp);
    return std::unexpected(Bare(resp));
  }
  return DecodeBody<FileInfoResponse>(resp);
}

base::Result<CollectionsResponse> Client::FetchCollections(const std::string& project_id,
                                                           const std::string& branch_id) const {
  std::string url = URL + "/projects/" + PathSegment(project_id) + "/collections";
  // An empty branch leaves the parameter out instead of sending a blank one. PathSegment suits
  // query values too, because it encodes & and =: a&b becomes a%26b.
  if (!branch_id.empty()) url += "?branch_id=" + PathSegment(branch_id);
  return GetCollections(*this, url);
}

base::Result<CollectionsResponse> Client::FetchCollection(const std::string& project_id,
                                                          const std::string& collection_id) const {
  return GetCollections(*this, URL + "/projects/" + PathSegment(project_id) + "/collections/" +
                                   PathSegment(collection_id));
}

// Returns the projects as plain JSON maps, with no record type in between. An empty list is a
// success with no projects.
base::Result<std::vector<base::json::Map>> Client::GetProjects(const std::string& organization_id) const {
  std::string url = URL + "/projects";
  if (!organization_id.empty()) url += "?organizationId=" + PathSegment(organization_id);
  auto resp = Send(*this, {.URL = url, .Close = false});
  if (!resp) return std::unexpected(base::Wrap(resp.error(), "could not get response from Projects API endpoint"));
  if (resp->StatusCode != 200) return std::unexpected(Bare(*resp));
  auto body = ReadBody(*resp);
  if (!body) return std::unexpected(base::Wrap(body.error(), "could not decode response from Projects API"));
  std::vector<base::json::Map> projects;
  auto decoded = base::json::Decode(*body, {.keep_integers = true});
  if (decoded && decoded->IsList()) {
    for (const auto& v : decoded->AsList()) {
      if (!v.IsMap()) {
        // Assigning to decoded destroys the list that v and the loop refer to, so the break must
        // follow at once. One bad element fails the whole call, and the projects gathered so far
        // are dropped.
        decoded = std::unexpected(base::Error::New("json: a project is not an object"));
        break;
      }
      projects.push_back(v.AsMap());
    }
  } else if (decoded) {
    // Valid JSON of another shape, such as an object, is turned into an error here so that the
    // check below handles it like a decoding failure.
    decoded = std::unexpected(base::Error::New("json: the answer is not a list"));
  }
  if (!decoded) return std::unexpected(base::Wrap(decoded.error(), "could not decode response from Projects API"));
  return projects;
}

namespace internal {

// Hashes the file in chunks of 256 KiB, so its size doesn't affect memory use. SyncAsset sends the
// result as the asset's digest.
base::Result<std::string> ContentDigest(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(base::File file, base::File::Open(path));
  // The smart pointer frees the context on the early return for a read error as well.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = file.Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  // 32 bytes is the size of a SHA-256 digest. A different hash would need this size and the prefix
  // below changed together.
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // A multihash: the function's code (sha2-256), the length, the digest.
  std::string out = "1220";
  // The result is 68 characters long: 4 for the prefix and 64 for the digest in lowercase hex.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace internal

}  // namespace foundation::api
