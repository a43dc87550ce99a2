// The client over libcurl's multi interface: the caller's reads drive the
// transfer, so the body streams without a task of its own and a context's
// end wakes the wait at once.
#include "foundation/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "foundation/httpclient/internal/internal.h"

namespace foundation::httpclient {
namespace {

// How much of the body is held, beyond what the reader asked for, before the
// transfer waits for it; and curl's own receive buffer. A received pack
// passes through both while its index is being built, so they stay small.
constexpr size_t kMaxBuffered = 64 * 1024;
constexpr long kReceiveBuffer = 64 * 1024;
constexpr int kMaxRedirects = 10;

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Scheme, host and port of a URL in lower case; empty when it has none.
std::string Origin(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return "";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  std::string out;
  for (auto [part, flags] : {std::pair{CURLUPART_SCHEME, 0u}, std::pair{CURLUPART_HOST, 0u},
                             std::pair{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, flags) == CURLUE_OK) {
      out += value;
      curl_free(value);
    }
    out += '|';
  }
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One request and its answer. Until the header has arrived it belongs to
// Do; then it is the answer's body.
class Transfer : public base::ReadCloser {
 public:
  // Takes the body of `req`.
  Transfer(Request& req, std::string url, const std::string& proxy, std::chrono::milliseconds timeout,
           std::shared_ptr<const std::string> trust)
      : body_(std::move(req.Body)),
        stream_(std::move(req.BodyStream)),
        ctx_(req.Context),
        trust_(std::move(trust)),
        method_(req.Method),
        url_(std::move(url)) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_);
    // The proxy chosen here, never one curl would read from the environment.
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    // A proxy's answer to CONNECT is not the server's.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (timeout.count() > 0) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (trust_) {
      curl_blob blob{const_cast<char*>(trust_->data()), trust_->size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (method_ == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      if (stream_) {
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
        curl_easy_setopt(easy_, CURLOPT_READDATA, this);
        headers_ = curl_slist_append(headers_, "Transfer-Encoding: chunked");
      } else {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      }
      if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    for (const auto& [name, value] : req.Headers) {
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    // The body goes at once: no wait for a "100 Continue".
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_);
    wake_ = ctx_.OnDone([multi = multi_] { curl_multi_wakeup(multi); });
  }
  ~Transfer() override { (void)Close(); }

  // Runs the transfer until the final answer's header is in.
  base::Error AwaitHeader() {
    while (!header_done_ && !finished_) RETURN_IF_ERROR(Step());
    if (!header_done_) return Failure();
    return {};
  }

  // What arrives while the caller waits goes straight into `dst`; only the
  // rest of a piece is held for the next read.
  base::Result<size_t> Read(std::span<std::byte> dst) override {
    if (closed_) return std::unexpected(base::ErrClosedPipe);
    if (dst.empty()) return 0;
    if (off_ < buf_.size()) {
      const size_t n = std::min(dst.size(), buf_.size() - off_);
      std::memcpy(dst.data(), buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      return n;
    }
    out_ = dst;
    out_used_ = 0;
    base::Error err;
    while (out_used_ == 0 && !finished_ && !err) {
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      } else {
        err = Step();
      }
    }
    out_ = {};
    // Bytes already handed over count first; a lasting failure comes back
    // at the next read.
    if (out_used_ > 0) return out_used_;
    if (err) return std::unexpected(err);
    // The body is over: its buffer goes back now rather than at Close.
    std::string().swap(buf_);
    if (base::Error failure = Failure()) return std::unexpected(failure);
    return std::unexpected(base::ErrEOF);
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    wake_ = {};
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
    return {};
  }

  int status_ = 0;
  std::string reason_;
  Header response_headers_;

  std::string RedirectURL() const {
    char* target = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target);
    return target ? target : "";
  }

 private:
  // One round of the transfer: waits for the network only when nothing
  // came in.
  base::Error Step() {
    RETURN_IF_ERROR(ctx_.Err());
    progressed_ = false;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return base::Errorf("{} {}: {}", method_, url_, curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (finished_ || progressed_) return {};
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    return ctx_.Err();
  }

  base::Error Failure() const {
    if (base::Error err = ctx_.Err()) return err;
    if (stream_err_) return stream_err_;
    if (result_ == CURLE_OK) return {};
    std::string detail = error_text_[0] ? error_text_ : curl_easy_strerror(result_);
    if (result_ == CURLE_OPERATION_TIMEDOUT) return base::Wrapf(ErrTimeout, "{} {}", method_, url_);
    return base::Errorf("{} {}: {}", method_, url_, detail);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim answer's header is forgotten.
      self->response_headers_.clear();
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      self->status_ = std::atoi(std::string(rest.substr(0, 3)).c_str());
      self->reason_ = rest.size() > 4 ? std::string(rest.substr(4)) : "";
    } else if (line.empty()) {
      if (self->status_ >= 200) self->header_done_ = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      self->response_headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    self->progressed_ = true;
    return size * n;
  }

  // The next piece of a streamed body; its end ends the body, and a failure
  // to read it ends the transfer with that failure.
  static size_t OnRead(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    auto got = self->stream_->Read(std::span(reinterpret_cast<std::byte*>(data), size * n));
    if (got) {
      self->progressed_ = true;
      return *got;
    }
    if (base::Is(got.error(), base::ErrEOF)) return 0;
    self->stream_err_ = got.error();
    return CURL_READFUNC_ABORT;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t len = size * n;
    const size_t room = self->out_.size() - self->out_used_;
    if (room == 0 && self->buf_.size() - self->off_ >= kMaxBuffered) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const size_t direct = std::min(len, room);
    if (direct > 0) std::memcpy(self->out_.data() + self->out_used_, data, direct);
    self->out_used_ += direct;
    self->buf_.append(data + direct, len - direct);
    self->progressed_ = true;
    return len;
  }

  std::string body_;
  std::shared_ptr<base::Reader> stream_;
  base::Error stream_err_;
  base::Context ctx_;
  std::shared_ptr<const std::string> trust_;
  std::string method_;
  std::string url_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  base::Context::Registration wake_;
  char error_text_[CURL_ERROR_SIZE] = {};
  std::string buf_;
  size_t off_ = 0;
  // The caller's buffer while its Read runs the transfer, and how much of it
  // is filled.
  std::span<std::byte> out_;
  size_t out_used_ = 0;
  bool paused_ = false;
  bool progressed_ = false;
  bool header_done_ = false;
  bool finished_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
};

class CurlClient : public Client {
 public:
  CurlClient(std::chrono::milliseconds timeout, std::shared_ptr<const std::string> trust)
      : timeout_(timeout), trust_(std::move(trust)) {}

  base::Result<Response> Do(Request req) const override {
    GlobalInit();
    const std::string first = req.URL;
    std::string url = req.URL;
    const auto start = base::Clock::now();
    for (int redirects = 0;; ++redirects) {
      ASSIGN_OR_RETURN(std::string proxy, internal::ProxyFromEnvironment(url));
      Request hop = req;
      if (!SameOrigin(first, url)) {
        std::erase_if(hop.Headers, [](const auto& h) { return EqualFold(h.first, "Authorization"); });
      }
      auto timeout = timeout_;
      if (timeout.count() > 0) {
        timeout -= std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start);
        if (timeout.count() <= 0) return std::unexpected(base::Wrapf(ErrTimeout, "{} {}", req.Method, url));
      }
      auto transfer = std::make_unique<Transfer>(hop, url, proxy, timeout, trust_);
      RETURN_IF_ERROR(transfer->AwaitHeader());
      const int code = transfer->status_;
      std::string target = transfer->RedirectURL();
      if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !target.empty()) {
        (void)transfer->Close();
        if (redirects + 1 > kMaxRedirects) return std::unexpected(ErrTooManyRedirects);
        if (url.starts_with("https:") && target.starts_with("http:")) return std::unexpected(ErrInsecureRedirect);
        // As browsers do: only 307 and 308 repeat the method and the body.
        const bool repeat = code == 307 || code == 308;
        if (repeat && req.BodyStream) return std::unexpected(ErrStreamedBodyRedirect);
        if (!repeat && req.Method != "GET" && req.Method != "HEAD") {
          req.Method = "GET";
          req.Body.clear();
          req.BodyStream.reset();
          std::erase_if(req.Headers, [](const auto& h) {
            return EqualFold(h.first, "Content-Type") || EqualFold(h.first, "Content-Length");
          });
        }
        url = std::move(target);
        continue;
      }
      Response resp;
      resp.StatusCode = code;
      resp.Status = transfer->reason_;
      resp.URL = url;
      resp.Headers = std::move(transfer->response_headers_);
      resp.Body = std::move(transfer);
      return resp;
    }
  }

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const std::string> trust_;
};

}  // namespace

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

bool SameOrigin(std::string_view a, std::string_view b) {
  std::string origin = Origin(a);
  return !origin.empty() && origin == Origin(b);
}

base::Result<std::shared_ptr<Client>> NewWithTimeout(std::chrono::milliseconds timeout) {
  std::shared_ptr<const std::string> trust;
  auto exe = internal::ExecutablePath();
  auto path = exe ? internal::RootCertsPath(*exe) : base::Result<std::filesystem::path>(std::unexpected(exe.error()));
  // No file (or none readable): the system's roots alone.
  if (path) {
    if (auto pem = base::ReadFile(*path)) {
      ASSIGN_OR_RETURN(std::string bundle, internal::TrustBundle(*pem));
      trust = std::make_shared<const std::string>(std::move(bundle));
    }
  }
  return std::make_shared<CurlClient>(timeout, std::move(trust));
}

std::shared_ptr<Client> DefaultClient() {
  static const auto client = std::make_shared<CurlClient>(std::chrono::milliseconds(0), nullptr);
  return client;
}

}  // namespace foundation::httpclient
