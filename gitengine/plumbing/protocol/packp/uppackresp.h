// The server's answer to an upload request: an optional shallow update, the
// acknowledgements, then the pack, which the caller reads from the response.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/protocol/packp/common.h"
#include "gitengine/plumbing/protocol/packp/ulreq.h"

namespace gitengine::plumbing::protocol::packp {

inline const base::Error ErrMultiACKUnsupported =
    base::Error::New("multi_ack and multi_ack_detailed are not supported");
inline const base::Error ErrUploadPackResponseNotDecoded = base::Error::New("upload-pack-response should be decoded");

struct ShallowUpdate {
  std::vector<Hash> Shallows;
  std::vector<Hash> Unshallows;

  [[nodiscard]] base::Error Decode(base::Reader* r);
  [[nodiscard]] base::Error Encode(base::Writer* w) const;
};

struct ServerResponse {
  std::vector<Hash> ACKs;

  // Reads ACK and NAK lines until what follows is no longer one (the pack).
  [[nodiscard]] base::Error Decode(PeekingReader* r, bool multi_ack);
  [[nodiscard]] base::Error Encode(base::Writer* w) const;
};

class UploadPackResponse : public ShallowUpdate, public ServerResponse, public base::ReadCloser {
 public:
  UploadPackResponse(bool is_shallow, bool is_multi_ack) : is_shallow_(is_shallow), is_multi_ack_(is_multi_ack) {}

  // Reads the shallow update and acknowledgements from the server's stream;
  // the pack that follows is then read through Read. Closing the response
  // closes the stream.
  [[nodiscard]] base::Error Decode(std::shared_ptr<base::ReadCloser> stream);
  // The pack stream; ErrUploadPackResponseNotDecoded before Decode.
  base::Result<size_t> Read(std::span<std::byte> dst) override;
  // Closes the server's stream; nothing before Decode.
  base::Error Close() override;

  // Writes the shallow update (for a shallow request), the acknowledgement
  // and the rest of the pack stream, which is then closed.
  [[nodiscard]] base::Error Encode(base::Writer* w);

 private:
  friend std::unique_ptr<UploadPackResponse> NewUploadPackResponseWithPackfile(const UploadPackRequest& req,
                                                                            std::shared_ptr<base::ReadCloser> pack);

  bool is_shallow_;
  bool is_multi_ack_;
  std::shared_ptr<base::ReadCloser> stream_;
  std::unique_ptr<PeekingReader> buffered_;
};

std::unique_ptr<UploadPackResponse> NewUploadPackResponse(const UploadPackRequest& req);
// The serving side's answer: read, it gives `pack`; encoded, the shallow
// update and acknowledgements come first.
std::unique_ptr<UploadPackResponse> NewUploadPackResponseWithPackfile(const UploadPackRequest& req,
                                                                     std::shared_ptr<base::ReadCloser> pack);

}  // namespace gitengine::plumbing::protocol::packp
