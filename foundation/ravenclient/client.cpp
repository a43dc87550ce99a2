/*
 * Parses a DSN and posts events to the service it names from one background thread. Capture runs
 * the hook, settles the id and encodes the event on the caller's thread, then queues the text; the
 * sending task takes texts in order and posts them one at a time. Flush and the destructor work
 * through the same queue state: one waits until it is drained, the other asks the task to end and
 * joins it. A single mutex and condition variable serve both sides.
 */
#include "foundation/ravenclient/client.h"

#include <curl/curl.h>
#include <sys/random.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/json/encode.h"

namespace foundation::ravenclient {

namespace {

bool IsHex32(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// One POST of an event, bounded in time so that an unreachable service never
// holds the program up.
bool Post(const Dsn& dsn, const std::string& body, std::chrono::milliseconds timeout) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("X-Sentry-Auth: " + dsn.AuthHeader()).c_str());
  std::string url = dsn.StoreURL();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl does not copy these bytes, so body must stay unchanged until the transfer is over. The
  // size is given separately, so the length is not taken from a terminating zero.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Discards the reply, which curl would otherwise print on standard output. Returning the full
  // size matters, as any other count aborts the transfer. The plus sign turns the lambda into the
  // plain function pointer a variadic call needs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Without a reply the status stays 0; a reply outside 200 to 299 counts as a failure too.
  return rc == CURLE_OK && status >= 200 && status < 300;
}

}  // namespace

std::string Dsn::StoreURL() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + "/api/" + project + "/store/";
}

std::string Dsn::AuthHeader() const {
  std::string h = "Sentry sentry_version=7, sentry_client=varnel/" VARNEL_VERSION ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

base::Result<Dsn> ParseDsn(std::string_view text) {
  auto bad = [&] { return std::unexpected(base::Error::New("invalid crash-report endpoint")); };
  Dsn d;
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return bad();
  d.scheme = std::string(text.substr(0, scheme_end));
  if (d.scheme != "http" && d.scheme != "https") return bad();
  std::string_view rest = text.substr(scheme_end + 3);
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return bad();
  std::string_view user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  size_t colon = user.find(':');
  d.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(user.substr(colon + 1));
  // A colon promises a secret key, so "key:" with nothing after it is rejected, while "key" alone
  // is accepted.
  if (!IsHex32(d.public_key) || (colon != std::string_view::npos && !IsHex32(d.secret_key))) return bad();
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view hostport = rest.substr(0, slash);
  d.project = std::string(rest.substr(slash + 1));
  // Everything after the first slash must be digits: "42" passes, "42/" and "a/42" do not.
  if (d.project.empty() || d.project.find_first_not_of("0123456789") != std::string::npos) return bad();
  size_t pc = hostport.rfind(':');
  // A bracketed IPv6 host contains colons of its own, so it is kept whole: "[::1]:9000" becomes
  // the host with an empty port, and StoreURL still yields the same text.
  if (pc != std::string_view::npos && hostport.find(']') == std::string_view::npos) {
    d.host = std::string(hostport.substr(0, pc));
    d.port = std::string(hostport.substr(pc + 1));
    if (d.port.empty() || d.port.find_first_not_of("0123456789") != std::string::npos) return bad();
  } else {
    d.host = std::string(hostport);
  }
  if (d.host.empty()) return bad();
  return d;
}

std::string NewEventId() {
  unsigned char bytes[16] = {};
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// Events wait here for the sending task; Flush waits until the queue is empty.
struct Client::Queue {
  // Both this and before_send are set before the thread starts and not changed afterwards, so they
  // are read without the lock.
  Dsn dsn;
  BeforeSend before_send;
  std::mutex mu;  // guards pending, sending, failed, stop
  std::condition_variable cv;
  std::deque<std::string> pending;  // encoded events
  bool sending = false;
  bool failed = false;
  bool stop = false;
};

Client::Client(Dsn dsn, BeforeSend before_send) : queue_(std::make_shared<Queue>()) {
  queue_->dsn = std::move(dsn);
  queue_->before_send = std::move(before_send);
  // The sending task ends when the client goes; each post is bounded in time,
  // so waiting for it never holds the program up for long.
  sender_ = std::thread([q = queue_] {
    std::unique_lock lock(q->mu);
    for (;;) {
      q->cv.wait(lock, [&] { return q->stop || !q->pending.empty(); });
      // Reached with an empty queue only when stop is set. Events still pending at that moment are
      // therefore tried before the task ends.
      if (q->pending.empty()) return;
      std::string body = std::move(q->pending.front());
      q->pending.pop_front();
      // Set under the same lock as the removal, so Flush never sees an empty queue while an event
      // is still on its way.
      q->sending = true;
      // The post can take up to five seconds; without the unlock every Capture would block for
      // that long.
      lock.unlock();
      bool ok = Post(q->dsn, body, std::chrono::seconds(5));
      lock.lock();
      q->sending = false;
      if (!ok) q->failed = true;
      q->cv.notify_all();
    }
  });
}

Client::~Client() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->stop = true;
    queue_->cv.notify_all();
  }
  sender_.join();
}

std::string Client::Capture(Event event) {
  // Runs before the id is looked up, so an id set by the hook is the one sent and returned.
  if (queue_->before_send) queue_->before_send(event);
  std::string id;
  if (const auto* v = event.Find("event_id"); v && v->IsText()) {
    id = v->AsText();
  } else {
    id = NewEventId();
    event.Set("event_id", id);
  }
  auto body = base::json::Encode(base::json::Value(event));
  if (!body) return id;  // an event that cannot be encoded is dropped
  std::lock_guard lock(queue_->mu);
  queue_->pending.push_back(std::move(*body));
  // Flush waits on the same condition variable, so waking just one waiter might miss the sending
  // task.
  queue_->cv.notify_all();
  return id;
}

// Waits for the whole queue, including events of other callers. The failure mark is cleared even
// when the wait runs out, so each failure affects one flush at most.
bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_->mu);
  bool done = queue_->cv.wait_for(lock, timeout, [&] { return queue_->pending.empty() && !queue_->sending; });
  bool ok = done && !queue_->failed;
  queue_->failed = false;
  return ok;
}

}  // namespace foundation::ravenclient
