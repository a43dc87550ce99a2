// Tests only: a closable stream over bytes it owns, counting its closings.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"

namespace gitengine::plumbing::protocol::packp::testing {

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
