/*
 * Collects finished spans and sends them in batches to the tracing agent. Report puts spans in a
 * queue under mu_; a background thread in Run takes the whole queue when it fills, when the flush
 * interval ends or on a stop, and passes it to Flush. EncodeBatches then encodes each span once
 * and packs the results into packets, and the Sender sends each as one datagram. Close refuses new
 * spans first and stops the thread second, so that what is already queued still goes out.
 */
#include "foundation/tracing/reporter.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "foundation/tracing/internal/compact.h"

namespace foundation::tracing {

namespace {

using internal::CompactType;
using internal::CompactWriter;

constexpr uint8_t kOneway = 4;

// Tag types of the agent protocol.
enum TagType : int32_t { kString = 0, kDouble = 1, kBool = 2, kLong = 3, kBinary = 4 };

// Field 2 names the value's type, and exactly one of fields 3 to 7 follows with the value. The
// last branch takes an int64_t, so a new alternative in the variant needs a branch of its own
// before it.
void WriteTag(CompactWriter& w, const Tag& tag) {
  w.StructBegin();
  w.FieldBegin(CompactType::kBinary, 1);
  w.String(tag.key);
  w.FieldBegin(CompactType::kI32, 2);
  if (const auto* s = std::get_if<std::string>(&tag.value)) {
    w.I32(kString);
    w.FieldBegin(CompactType::kBinary, 3);
    w.String(*s);
  } else if (const auto* d = std::get_if<double>(&tag.value)) {
    w.I32(kDouble);
    w.FieldBegin(CompactType::kDouble, 4);
    w.Double(*d);
  } else if (const auto* b = std::get_if<bool>(&tag.value)) {
    w.I32(kBool);
    // Writes no value after the header, as the header's type already says true or false.
    w.Bool(5, *b);
  } else if (const auto* bytes = std::get_if<Bytes>(&tag.value)) {
    w.I32(kBinary);
    w.FieldBegin(CompactType::kBinary, 7);
    w.String(bytes->data);
  } else {
    w.I32(kLong);
    w.FieldBegin(CompactType::kI64, 6);
    w.I64(std::get<int64_t>(tag.value));
  }
  w.StructEnd();
}

void WriteTags(CompactWriter& w, int16_t field, const std::vector<Tag>& tags) {
  // An empty list is left out altogether, field header included.
  if (tags.empty()) return;
  w.FieldBegin(CompactType::kList, field);
  w.ListBegin(CompactType::kStruct, static_cast<uint32_t>(tags.size()));
  for (const auto& t : tags) WriteTag(w, t);
}

// Each span gets a fresh writer. Its bytes can be spliced into a batch later because field ids
// restart inside a struct, so the encoding doesn't depend on what precedes it.
std::string EncodeSpan(const SpanRecord& s) {
  CompactWriter w;
  w.StructBegin();
  w.FieldBegin(CompactType::kI64, 1);
  w.I64(static_cast<int64_t>(s.context.trace_id_low));
  w.FieldBegin(CompactType::kI64, 2);
  w.I64(static_cast<int64_t>(s.context.trace_id_high));
  w.FieldBegin(CompactType::kI64, 3);
  w.I64(static_cast<int64_t>(s.context.span_id));
  w.FieldBegin(CompactType::kI64, 4);
  w.I64(static_cast<int64_t>(s.context.parent_span_id));
  w.FieldBegin(CompactType::kBinary, 5);
  w.String(s.operation_name);
  std::vector<Reference> refs = s.references;
  // Explicit references take precedence. Without them a nonzero parent id becomes a single
  // reference, and a root span has no field 6.
  if (refs.empty() && s.context.parent_span_id != 0) {
    // A child-of reference to the parent.
    SpanContext parent = s.context;
    // The copied context supplies the trace id, which parent and child share; just the span id has
    // to change.
    parent.span_id = s.context.parent_span_id;
    refs.push_back({ReferenceType::ChildOf, parent});
  }
  if (!refs.empty()) {
    w.FieldBegin(CompactType::kList, 6);
    w.ListBegin(CompactType::kStruct, static_cast<uint32_t>(refs.size()));
    for (const auto& ref : refs) {
      w.StructBegin();
      w.FieldBegin(CompactType::kI32, 1);
      w.I32(ref.type == ReferenceType::FollowsFrom ? 1 : 0);
      w.FieldBegin(CompactType::kI64, 2);
      w.I64(static_cast<int64_t>(ref.context.trace_id_low));
      w.FieldBegin(CompactType::kI64, 3);
      w.I64(static_cast<int64_t>(ref.context.trace_id_high));
      w.FieldBegin(CompactType::kI64, 4);
      w.I64(static_cast<int64_t>(ref.context.span_id));
      w.StructEnd();
    }
  }
  w.FieldBegin(CompactType::kI32, 7);
  w.I32(1);  // sampled
  w.FieldBegin(CompactType::kI64, 8);
  w.I64(s.start_us);
  w.FieldBegin(CompactType::kI64, 9);
  w.I64(s.duration_us);
  WriteTags(w, 10, s.tags);
  if (!s.logs.empty()) {
    w.FieldBegin(CompactType::kList, 11);
    w.ListBegin(CompactType::kStruct, static_cast<uint32_t>(s.logs.size()));
    for (const auto& log : s.logs) {
      w.StructBegin();
      w.FieldBegin(CompactType::kI64, 1);
      w.I64(log.timestamp_us);
      // Written even if the log has no fields, unlike the lists that go through WriteTags.
      w.FieldBegin(CompactType::kList, 2);
      w.ListBegin(CompactType::kStruct, static_cast<uint32_t>(log.fields.size()));
      for (const auto& t : log.fields) WriteTag(w, t);
      w.StructEnd();
    }
  }
  w.StructEnd();
  return w.bytes();
}

// One "emitBatch" call holding the given encoded spans.
std::string EncodeBatch(const std::string& service_name, const std::vector<Tag>& process_tags,
                        const std::vector<const std::string*>& spans, int64_t seq_no) {
  CompactWriter w;
  w.MessageBegin("emitBatch", kOneway, 0);
  w.StructBegin();  // the call's arguments
  w.FieldBegin(CompactType::kStruct, 1);
  w.StructBegin();  // Batch
  w.FieldBegin(CompactType::kStruct, 1);
  w.StructBegin();  // Process
  w.FieldBegin(CompactType::kBinary, 1);
  w.String(service_name);
  WriteTags(w, 2, process_tags);
  w.StructEnd();
  w.FieldBegin(CompactType::kList, 2);
  w.ListBegin(CompactType::kStruct, static_cast<uint32_t>(spans.size()));
  // Raw leaves the writer's last field id at 2, so the header of field 3 below is still a step of
  // 1.
  for (const auto* s : spans) w.Raw(*s);
  w.FieldBegin(CompactType::kI64, 3);
  w.I64(seq_no);
  w.StructEnd();  // Batch
  w.StructEnd();  // the arguments
  return w.bytes();
}

class UdpSender : public Sender {
 public:
  // Takes over the descriptor and closes it on destruction.
  explicit UdpSender(int fd) : fd_(fd) {}
  ~UdpSender() override { ::close(fd_); }
  base::Error Send(const std::string& packet) override {
    if (::send(fd_, packet.data(), packet.size(), 0) < 0) return base::ErrnoError("sending span batch", errno);
    return {};
  }

 private:
  int fd_;
};

}  // namespace

// Fills packets greedily in the order of the spans. The encoding is finished before grouping
// starts, because group holds pointers into encoded that a reallocation would break.
std::vector<std::string> EncodeBatches(const std::string& service_name, const std::vector<Tag>& process_tags,
                                       const std::vector<SpanRecord>& spans, int64_t* seq_no, size_t max_packet) {
  std::vector<std::string> encoded;
  encoded.reserve(spans.size());
  for (const auto& s : spans) encoded.push_back(EncodeSpan(s));
  // Measures an empty batch at its worst: INT64_MAX takes the longest varint, 10 bytes, whatever
  // number is used later. The extra 5 bytes cover the separate element count that a list of 15 or
  // more spans needs.
  const size_t overhead = EncodeBatch(service_name, process_tags, {}, INT64_MAX).size() + 5;

  std::vector<std::string> packets;
  std::vector<const std::string*> group;
  size_t group_size = overhead;
  auto emit = [&] {
    if (group.empty()) return;
    // Counts up before use, so a counter at 0 gives the first packet number 1. Dropped spans use
    // up no number.
    packets.push_back(EncodeBatch(service_name, process_tags, group, ++*seq_no));
    group.clear();
    group_size = overhead;
  };
  for (const auto& e : encoded) {
    if (overhead + e.size() > max_packet) continue;  // can never fit
    // Closes the group before it would overflow. With an overhead of 100, a limit of 1000 and
    // three spans of 400, the size goes 500, 900, then 1300 would be too much, so the third span
    // starts a new packet. It fits there, as the check above has shown.
    if (group_size + e.size() > max_packet) emit();
    group.push_back(&e);
    group_size += e.size();
  }
  // The last group never reached the limit and is still waiting.
  emit();
  return packets;
}

base::Result<std::unique_ptr<Sender>> NewUdpSender(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // Accepts IPv4 and IPv6 addresses; the loop below keeps the first one that gives a connected
  // socket.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(base::Errorf("resolving tracing agent {}:{}: {}", host, port, gai_strerror(rc)));
  }
  // Returned as it is when the list is empty, otherwise replaced by the latest failure.
  base::Error last = base::Error::New("no address for the tracing agent");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::ErrnoError("socket", errno);
      continue;
    }
    // On a UDP socket this only fixes the peer address and exchanges no packets, so success
    // doesn't show that an agent is listening.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // Reads errno before close, which may overwrite it.
      last = base::ErrnoError("connect", errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    return std::unique_ptr<Sender>(std::make_unique<UdpSender>(fd));
  }
  ::freeaddrinfo(res);
  return std::unexpected(last);
}

Reporter::Reporter(std::string service_name, std::vector<Tag> process_tags, std::unique_ptr<Sender> sender,
                   Options options)
    : service_name_(std::move(service_name)),
      process_tags_(std::move(process_tags)),
      sender_(std::move(sender)),
      options_(options) {
  // Started in the body, when the members that Run uses have been initialised.
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Reporter::~Reporter() { Close(); }

void Reporter::Report(SpanRecord span) {
  std::lock_guard lock(mu_);
  // Spans arriving at a full queue are lost until the thread has swapped it out, so the caller
  // never waits for the network.
  if (closed_ || queue_.size() >= options_.queue_size) return;
  queue_.push_back(std::move(span));
  // Wakes the thread just at the limit; a shorter queue waits for the flush interval.
  if (queue_.size() >= options_.queue_size) cv_.notify_all();
}

void Reporter::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under the lock and before the stop request, so no span can enter the queue once the
    // thread sees the stop. The thread's last look at the queue relies on this order.
    closed_ = true;
  }
  task_.request_stop();
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void Reporter::Run(std::stop_token stop) {
  for (;;) {
    std::vector<SpanRecord> batch;
    {
      std::unique_lock lock(mu_);
      // Returns on a full queue, after the interval or on a stop request; in each case whatever is
      // queued gets taken.
      cv_.wait_for(lock, stop, options_.flush_interval, [&] { return queue_.size() >= options_.queue_size; });
      // Swapping empties the queue in one step, so encoding and sending run without the lock and
      // don't hold up Report.
      batch.swap(queue_);
    }
    Flush(std::move(batch));
    if (stop.stop_requested()) {
      // Spans may have been queued between the swap above and the stop, so the queue is emptied
      // once more before the thread ends.
      std::vector<SpanRecord> rest;
      {
        std::lock_guard lock(mu_);
        rest.swap(queue_);
      }
      Flush(std::move(rest));
      return;
    }
  }
}

void Reporter::Flush(std::vector<SpanRecord> spans) {
  if (spans.empty()) return;
  // Lost spans go unnoticed, as over UDP anyway.
  for (const auto& packet : EncodeBatches(service_name_, process_tags_, spans, &seq_no_)) {
    (void)sender_->Send(packet);
  }
}

}  // namespace foundation::tracing
