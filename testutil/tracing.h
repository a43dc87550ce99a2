// A process-wide tracer that keeps what it sends, for tests that look at the
// spans an operation opens. Header only: the tests that use it link the
// tracing layer themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/tracing/reporter.h"
#include "foundation/tracing/tracing.h"

namespace testutil {

// Installs itself as the global tracer; the no-op tracer comes back when it
// goes.
class RecordingTracer {
 public:
  RecordingTracer()
      : reporter_(std::make_shared<foundation::tracing::Reporter>(
            "varnel-cli", std::vector<foundation::tracing::Tag>{}, std::make_unique<Capture>(&packets_),
            foundation::tracing::Reporter::Options{.queue_size = 100000})) {
    foundation::tracing::SetGlobalTracer(std::make_shared<foundation::tracing::Tracer>("varnel-cli", reporter_));
  }
  ~RecordingTracer() {
    reporter_->Close();
    foundation::tracing::SetGlobalTracer(std::make_shared<foundation::tracing::Tracer>());
  }
  RecordingTracer(const RecordingTracer&) = delete;
  RecordingTracer& operator=(const RecordingTracer&) = delete;

  // Sends what is queued; then how many finished spans carry the operation
  // name. Names are sent as they are behind their length (one byte for names
  // shorter than 128 bytes), so a name is found in the packets as its length
  // byte followed by its text; a longer name holding it does not count.
  size_t Count(std::string_view operation) {
    reporter_->Close();
    std::string wanted(1, static_cast<char>(operation.size()));
    wanted += operation;
    size_t n = 0;
    for (const std::string& packet : packets_) {
      for (size_t at = packet.find(wanted); at != std::string::npos; at = packet.find(wanted, at + 1)) ++n;
    }
    return n;
  }

 private:
  class Capture final : public foundation::tracing::Sender {
   public:
    explicit Capture(std::vector<std::string>* packets) : packets_(packets) {}
    base::Error Send(const std::string& packet) override {
      packets_->push_back(packet);
      return {};
    }

   private:
    std::vector<std::string>* packets_;
  };

  std::vector<std::string> packets_;
  std::shared_ptr<foundation::tracing::Reporter> reporter_;
};

}  // namespace testutil
