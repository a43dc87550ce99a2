// Tests only: pkt-lines framed by hand (also the longest ones, which the
// encoder refuses) and a closable stream over bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/io.h"

namespace gitengine::plumbing::protocol::packp::testing {

// One pkt-line holding `payload`.
inline std::string Pkt(std::string_view payload) { return fmt::format("{:04x}{}", payload.size() + 4, payload); }

// A stream over bytes it owns, counting its closings.
class BytesStream : public base::ReadCloser {
 public:
  explicit BytesStream(std::string data) : r_(base::BytesReader::Owning(std::move(data))) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return r_->Read(dst); }
  base::Error Close() override {
    ++closed;
    return {};
  }
  int closed = 0;

 private:
  std::unique_ptr<base::BytesReader> r_;
};

}  // namespace gitengine::plumbing::protocol::packp::testing
