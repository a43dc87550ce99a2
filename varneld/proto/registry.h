// The schema files of the service's protocol in the generated descriptor pool.
#pragma once

namespace varneld::proto {

// Registers every schema file of the protocol in the generated pool, so that
// they can be looked up by name (the reflection service does); once per
// process, later calls do nothing. Defined by varnel_varneld_proto_registry.
// Call it before other tasks reflect on the protocol's records.
void RegisterSchemaFiles();

}  // namespace varneld::proto
