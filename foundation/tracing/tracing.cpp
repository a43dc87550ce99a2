/*
 * Creates spans, links them into traces and hands finished ones to a reporter. A tracer without a
 * reporter gives out one shared span that ignores changes, so callers need no check for whether
 * tracing is on. StartSpan on a context takes the parent from that context, asks the global tracer
 * for a span and returns a context carrying it. JaegerTracer builds the tracer from the
 * environment and falls back to a no-op one when a setting is unusable. Its closer has to run
 * after the last span has finished.
 */
#include "foundation/tracing/tracing.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>
#include <random>

#include "foundation/tracing/reporter.h"

namespace foundation::tracing {

namespace {

int64_t NowMicros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The generator is shared by all threads, hence the lock. Zero is drawn again because a span id of
// 0 means that there is no span.
uint64_t RandomId() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  uint64_t id;
  do id = rng();
  while (id == 0);
  return id;
}

const base::ContextKey<std::shared_ptr<Span>> kSpanKey;

std::shared_ptr<Tracer>& Global() {
  // The pointer's holder is never freed, so spans can still be started while static objects are
  // being destroyed at exit.
  static std::shared_ptr<Tracer>* tracer = new std::shared_ptr<Tracer>(std::make_shared<Tracer>());
  return *tracer;
}

// An unset variable and an empty one look the same to the caller.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "k=v,k2=v2" (the tracer's extra process tags); nullopt when malformed.
std::optional<std::vector<Tag>> ParseTags(const std::string& text) {
  // Empty text gives an empty list, not a failure. The first '=' splits an item, so "a=b=c" has
  // the value "b=c" and "a=" an empty one. An item without a key or without '=' rejects the whole
  // text, though one trailing comma is accepted.
  std::vector<Tag> tags;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    tags.push_back({item.substr(0, eq), item.substr(eq + 1)});
    pos = end + 1;
  }
  return tags;
}

std::pair<std::shared_ptr<Tracer>, std::function<void()>> Noop() {
  return {std::make_shared<Tracer>(), [] {}};
}

}  // namespace

Span::Span(std::shared_ptr<Reporter> reporter, SpanRecord record)
    : reporter_(std::move(reporter)), record_(std::move(record)) {}

void Span::SetTag(std::string key, TagValue value) {
  // The no-op span is shared by the whole process, so it must be left unchanged here. The reporter
  // is set at construction and not reassigned, so this test needs no lock.
  if (!reporter_) return;
  std::lock_guard lock(mu_);
  for (auto& t : record_.tags) {
    if (t.key == key) {
      // Replacing the value in place keeps the tag's position and avoids a second tag with the
      // same key.
      t.value = std::move(value);
      return;
    }
  }
  record_.tags.push_back({std::move(key), std::move(value)});
}

void Span::LogFields(std::vector<Tag> fields) {
  if (!reporter_) return;
  std::lock_guard lock(mu_);
  record_.logs.push_back({NowMicros(std::chrono::system_clock::now()), std::move(fields)});
}

void Span::Finish() { FinishAt(std::chrono::system_clock::now()); }

void Span::FinishAt(std::chrono::system_clock::time_point finish, std::vector<LogRecord> logs) {
  if (!reporter_) return;
  SpanRecord done;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    // Set under the lock, so that of two threads finishing the span just one reports it.
    finished_ = true;
    record_.duration_us = NowMicros(finish) - record_.start_us;
    for (auto& log : logs) record_.logs.push_back(std::move(log));
    done = record_;
  }
  // Reports a copy after the lock is released, so the reporter's work does not hold up other users
  // of the span. Changes made after this point do not reach the reported record.
  reporter_->Report(std::move(done));
}

void Span::SetBaggageItem(std::string key, std::string value) {
  if (!reporter_) return;
  std::lock_guard lock(mu_);
  // A child copies its parent's baggage when it starts, so an item set here reaches just the
  // children started later.
  record_.context.baggage[std::move(key)] = std::move(value);
}

SpanRecord Span::Snapshot() const {
  std::lock_guard lock(mu_);
  return record_;
}

Tracer::Tracer(std::string service_name, std::shared_ptr<Reporter> reporter)
    : service_name_(std::move(service_name)), reporter_(std::move(reporter)) {}

std::shared_ptr<Span> Tracer::StartSpan(std::string_view operation, const Span* parent, StartOptions options) const {
  // With tracing off every span is the same no-op span: calls start spans
  // everywhere, and making each cost an allocation and a locked random draw.
  static const auto* noop = new std::shared_ptr<Span>(std::make_shared<Span>(nullptr, SpanRecord{}));
  if (!reporter_) return *noop;
  SpanRecord r;
  r.operation_name = std::string(operation);
  r.start_us = NowMicros(options.start_time.value_or(std::chrono::system_clock::now()));
  r.tags = std::move(options.tags);
  r.references = std::move(options.references);
  // A no-op parent has span id 0 and no trace to join, so it counts as no parent.
  const SpanContext* from = parent && parent->Context().span_id != 0 ? &parent->Context() : nullptr;
  if (!from && !r.references.empty()) {
    auto it = std::find_if(r.references.begin(), r.references.end(),
                           [](const Reference& ref) { return ref.type == ReferenceType::ChildOf; });
    // Points into r.references, which must not be modified until the context has been copied
    // below.
    from = &(it != r.references.end() ? *it : r.references.front()).context;
  }
  // A given identity takes precedence over both the parent and the references, and is used without
  // drawing new ids.
  if (options.identity) {
    r.context = std::move(*options.identity);
  } else if (from) {
    // Copying the whole context passes on the trace id, the sampling decision and the baggage;
    // then the ids move down one step. Under a span with id 5 and parent 4, the child gets parent
    // 5 and a random id.
    r.context = *from;
    r.context.parent_span_id = from->span_id;
    r.context.span_id = RandomId();
  } else {
    r.context.trace_id_low = RandomId();
    // A root span uses the low half of its trace id as its span id; the high half and the parent
    // stay 0.
    r.context.span_id = r.context.trace_id_low;
  }
  if (!r.context.sampled) return *noop;  // no-op spans carry no identity
  return std::make_shared<Span>(reporter_, std::move(r));
}

void Tracer::Close() const {
  if (reporter_) reporter_->Close();
}

std::pair<std::shared_ptr<Tracer>, std::function<void()>> JaegerTracer(std::string_view service_name, bool enabled) {
  if (!enabled) return Noop();
  std::string disabled = Env("JAEGER_DISABLED");
  // The match is exact, so other spellings such as "TRUE" do not turn tracing off.
  if (disabled == "true" || disabled == "1") return Noop();
  std::vector<Tag> process_tags;
  if (auto tags = ParseTags(Env("JAEGER_TAGS"))) {
    process_tags = std::move(*tags);
  } else {
    return Noop();  // a malformed setting leaves tracing off
  }
  char hostname[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if it was cut short. A failed lookup just leaves the tag out.
  if (gethostname(hostname, sizeof hostname - 1) == 0) process_tags.push_back({"hostname", std::string(hostname)});

  std::string host = "localhost", port = "6831";
  if (std::string agent = Env("JAEGER_AGENT_HOST"); !agent.empty()) {
    // The last colon separates the port, so an IPv6 address keeps its own: "[::1]:6831" gives
    // "[::1]" and "6831", and the brackets are removed below.
    size_t colon = agent.rfind(':');
    if (colon == std::string::npos || colon + 1 == agent.size()) return Noop();  // no port: tracing off
    host = agent.substr(0, colon);
    port = agent.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.find_first_not_of("0123456789") != std::string::npos) return Noop();
  }
  auto sender = NewUdpSender(host, port);
  if (!sender) return Noop();
  auto reporter = std::make_shared<Reporter>(std::string(service_name), std::move(process_tags), std::move(*sender),
                                             Reporter::Options{});
  auto tracer = std::make_shared<Tracer>(std::string(service_name), reporter);
  // The closer shares ownership of the tracer, so it still works after the global tracer has been
  // replaced.
  return {tracer, [tracer] { tracer->Close(); }};
}

void SetGlobalTracer(std::shared_ptr<Tracer> tracer) { Global() = std::move(tracer); }

// The reference stays valid while the global pointer, or another owner, holds this tracer;
// replacing the global tracer can end it.
const Tracer& GlobalTracer() { return *Global(); }

std::optional<std::pair<uint64_t, uint64_t>> ParseTraceID(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  // Splits from the right, as the low half is the last 16 digits: a text of 20 digits has a high
  // half of 4, while "abc" has none and gives {0, 0xabc}.
  std::string_view high = text.size() > 16 ? text.substr(0, text.size() - 16) : std::string_view{};
  auto low = ParseSpanID(text.substr(high.size()));
  if (!low) return std::nullopt;
  if (high.empty()) return std::pair<uint64_t, uint64_t>{0, *low};
  auto high_value = ParseSpanID(high);
  if (!high_value) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{*high_value, *low};
}

std::optional<uint64_t> ParseSpanID(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Parsing stops at the first character that is not a hexadecimal digit, so the end has to be
  // compared too: "0x5" would otherwise pass as 0. Sixteen digits fit in 64 bits, so the length
  // check rules out overflow.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string TraceIDText(const SpanContext& context) {
  char buf[40];
  if (context.trace_id_high != 0) {
    // The low half is padded so that its digits keep their place: halves 1 and 0xab give
    // "100000000000000ab". Leading zeros of the first half written are left out.
    std::snprintf(buf, sizeof buf, "%" PRIx64 "%016" PRIx64, context.trace_id_high, context.trace_id_low);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIx64, context.trace_id_low);
  }
  return buf;
}

base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(kSpanKey, std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  const auto* span = ctx.Value(kSpanKey);
  return span ? *span : nullptr;
}

std::pair<std::shared_ptr<Span>, base::Context> StartSpan(const base::Context& ctx, std::string_view operation,
                                                          StartOptions options) {
  auto parent = SpanFromContext(ctx);
  auto span = GlobalTracer().StartSpan(operation, parent.get(), std::move(options));
  // The no-op span under itself: the context already carries it.
  if (span == parent) return {span, ctx};
  return {span, ctx.WithValue(kSpanKey, span)};
}

std::pair<std::shared_ptr<Span>, base::Context> StartLoggedSpan(const base::Context& ctx, std::string_view operation,
                                                                StartOptions options) {
  auto result = StartSpan(ctx, operation, std::move(options));
  result.first->SetTag(std::string(kLogTraceTag), true);
  return result;
}

std::pair<std::shared_ptr<Span>, base::Context> StartLoggedSpanWithParent(const base::Context& ctx,
                                                                          std::string_view operation,
                                                                          const SpanContext& parent,
                                                                          StartOptions options) {
  SpanRecord record;
  record.context = parent;
  const Span remote(nullptr, std::move(record));
  auto span = GlobalTracer().StartSpan(operation, &remote, std::move(options));
  span->SetTag(std::string(kLogTraceTag), true);
  return {span, ctx.WithValue(kSpanKey, span)};
}

}  // namespace foundation::tracing
