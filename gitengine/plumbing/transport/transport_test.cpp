/*
 * Decodes an advertised list that mixes the three unsupported capabilities with two others, and
 * checks that filtering leaves those two in their order.
 */
#include "gitengine/plumbing/transport/transport.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "gitengine/plumbing/protocol/packp/capability/capability.h"

namespace gitengine::plumbing::transport {
namespace {

TEST(TransportTest, FiltersUnsupportedCapabilities) {
  protocol::packp::capability::List l;
  ASSERT_FALSE(l.Decode(base::AsBytes("multi_ack thin-pack side-band-64k multi_ack_detailed ofs-delta")));
  FilterUnsupportedCapabilities(l);
  EXPECT_EQ(l.String(), "side-band-64k ofs-delta");
}

}  // namespace
}  // namespace gitengine::plumbing::transport
