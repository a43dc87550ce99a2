// Feeds arbitrary bytes to the decoders of server messages: the reference
// advertisement, the upload-pack response (with and without a shallow
// update), the report status and the side-band demultiplexer. None may crash
// or loop; failures are fine.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io.h"
#include "gitengine/plumbing/protocol/packp/advrefs.h"
#include "gitengine/plumbing/protocol/packp/sideband/demux.h"
#include "gitengine/plumbing/protocol/packp/wire_test.h"
#include "gitengine/plumbing/protocol/packp/updreq.h"
#include "gitengine/plumbing/protocol/packp/uppackresp.h"
#include "gitengine/storage/memory/reference_storage.h"

namespace packp = gitengine::plumbing::protocol::packp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  packp::AdvRefs ar;
  base::BytesReader r(input);
  if (!ar.Decode(&r)) {
    base::StringWriter w;
    (void)ar.Encode(&w);
    gitengine::storage::memory::ReferenceStorage refs;
    (void)ar.AllReferences(&refs);
  }

  for (bool shallow : {false, true}) {
    packp::UploadPackResponse resp(shallow, false);
    if (!resp.Decode(std::make_shared<packp::testing::BytesStream>(input))) {
      packp::sideband::Demuxer demux(packp::sideband::Type::kSideband64k, &resp);
      (void)base::ReadAll(demux);
    }
  }

  packp::ReportStatus rs;
  base::BytesReader rr(input);
  (void)rs.Decode(&rr);
  return 0;
}
