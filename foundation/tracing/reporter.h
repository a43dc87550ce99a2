// The queue of finished spans and the task that sends them to the agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "foundation/tracing/tracing.h"

namespace foundation::tracing {

// The largest datagram the agent accepts.
inline constexpr size_t kMaxPacketSize = 65000;

// Sends encoded batches; a UDP socket in the program, a capture in tests.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Error Send(const std::string& packet) = 0;
};

// A connected UDP socket to host:port.
base::Result<std::unique_ptr<Sender>> NewUdpSender(const std::string& host, const std::string& port);

// Encodes spans as agent batches ("emitBatch" calls) of at most max_packet
// bytes each; a span too large for a packet of its own is dropped.
std::vector<std::string> EncodeBatches(const std::string& service_name, const std::vector<Tag>& process_tags,
                                       const std::vector<SpanRecord>& spans, int64_t* seq_no,
                                       size_t max_packet = kMaxPacketSize);

class Reporter {
 public:
  struct Options {
    size_t queue_size = 100;
    std::chrono::milliseconds flush_interval{1000};
  };
  Reporter(std::string service_name, std::vector<Tag> process_tags, std::unique_ptr<Sender> sender, Options options);
  ~Reporter();

  // Queues a finished span; drops it when the queue is full or closed.
  void Report(SpanRecord span);
  // Sends everything queued, then stops the sending task. Idempotent.
  void Close();

 private:
  void Run(std::stop_token stop);
  void Flush(std::vector<SpanRecord> spans);

  const std::string service_name_;
  const std::vector<Tag> process_tags_;
  std::unique_ptr<Sender> sender_;
  const Options options_;
  int64_t seq_no_ = 0;  // used by the sending task only

  std::mutex mu_;  // guards queue_ and closed_
  std::condition_variable_any cv_;
  std::vector<SpanRecord> queue_;
  bool closed_ = false;
  std::jthread task_;
};

}  // namespace foundation::tracing
