// Side-band demultiplexing: turns a stream of side-band pkt-lines back into
// the plain pack stream, handing progress text to an optional sink and
// turning the server's error channel into a failure.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/format/pktline/pktline.h"

namespace gitengine::plumbing::protocol::packp::sideband {

enum class Type : int8_t {
  kSideband = 0,     // "side-band": pkt-lines of up to 1000 bytes
  kSideband64k = 1,  // "side-band-64k": up to 65520 bytes
};

// Largest payloads, the channel byte included.
inline constexpr size_t kMaxPackedSize = 1000;
inline constexpr size_t kMaxPackedSize64k = 65520;

enum class Channel : uint8_t { kPackData = 1, kProgressMessage = 2, kErrorMessage = 3 };

inline const base::Error ErrMaxPackedExceeded = base::Error::New("max. packed size exceeded");

// The sink of the server's progress messages.
using Progress = base::Writer;

// Reads the pack data out of a side-band stream (the reader is not owned).
// Read fills the whole buffer unless a failure or the end of the stream stops
// it; bytes delivered before a failure are returned first and the failure
// on the next call.
class Demuxer : public base::Reader {
 public:
  Demuxer(Type t, base::Reader* r);

  base::Result<size_t> Read(std::span<std::byte> dst) override;

  // Where progress messages go; dropped when unset. Not owned.
  Progress* progress = nullptr;

 private:
  // The data of one step into `dst`: pending bytes first, else the next
  // pack-data payload (progress lines are handled on the way).
  base::Result<size_t> ReadStep(std::span<std::byte> dst);

  format::pktline::Scanner s_;
  size_t max_;
  std::span<const std::byte> pending_;  // view into the scanner's payload
  base::Error deferred_;                // failure met after delivering data
};

}  // namespace gitengine::plumbing::protocol::packp::sideband
