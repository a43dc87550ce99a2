/*
 * Pulls pack bytes out of the multiplexed stream one pkt-line at a time. Read loops over ReadStep
 * until the buffer is full, and ReadStep scans for a new line only once pending_ is used up, since
 * that span points into the scanner's payload. A failure met after some bytes waits in deferred_
 * for the next Read.
 */
#include "gitengine/plumbing/protocol/packp/sideband/demux.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace gitengine::plumbing::protocol::packp::sideband {

Demuxer::Demuxer(Type t, base::Reader* r)
    : s_(r), max_(t == Type::kSideband64k ? kMaxPackedSize64k : kMaxPackedSize) {}

base::Result<size_t> Demuxer::Read(std::span<std::byte> dst) {
  // Returns before deferred_ is looked at, so an empty read does not use up a waiting failure.
  if (dst.empty()) return 0;
  if (deferred_) return std::unexpected(std::exchange(deferred_, {}));
  size_t done = 0;
  while (done < dst.size()) {
    auto n = ReadStep(dst.subspan(done));
    if (!n) {
      if (done == 0) return std::unexpected(n.error());
      deferred_ = n.error();
      break;
    }
    done += *n;
  }
  return done;
}

base::Result<size_t> Demuxer::ReadStep(std::span<std::byte> dst) {
  while (pending_.empty()) {
    if (!s_.Scan()) return std::unexpected(s_.Err() ? s_.Err() : base::ErrEOF);
    auto payload = s_.Bytes();
    if (payload.empty()) continue;  // flush-pkt
    if (payload.size() > max_) return std::unexpected(ErrMaxPackedExceeded);
    auto rest = payload.subspan(1);
    switch (static_cast<Channel>(payload[0])) {
      case Channel::kPackData:
        // A line with the channel byte alone leaves this empty, and the loop scans on.
        pending_ = rest;
        break;
      case Channel::kProgressMessage:
        if (progress) RETURN_IF_ERROR(base::WriteAll(*progress, rest));
        break;
      case Channel::kErrorMessage:
        return std::unexpected(base::Errorf("unexpected error: {}", base::AsText(rest)));
      default:
        return std::unexpected(base::Errorf("unknown channel {}", base::AsText(payload)));
    }
  }
  size_t n = std::min(dst.size(), pending_.size());
  std::memcpy(dst.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  return n;
}

}  // namespace gitengine::plumbing::protocol::packp::sideband
