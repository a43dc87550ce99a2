# cmake -DSOURCE=<x.pb.cc> -DHEADER=<x.pb.h as included> -DOUT=<x.pb.registration.cc> -P proto_registration.cmake
#
# Moves the static initialiser that registers a generated file's descriptor
# in the generated pool out of its .pb.cc into a file of its own (see
# varnel_proto's REGISTRY). Without it the file is registered when its
# records are first reflected on (their descriptors first asked for).
file(READ "${SOURCE}" code)
string(REGEX MATCH "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner [A-Za-z0-9_]+\\(&(descriptor_table_[A-Za-z0-9_]+)\\);\n"
       runner "${code}")
if(NOT runner)
  message(FATAL_ERROR "${SOURCE}: no registration of its descriptor found")
endif()
set(table "${CMAKE_MATCH_1}")
string(REPLACE "${runner}" "" code "${code}")
file(WRITE "${SOURCE}" "${code}")
file(WRITE "${OUT}" "// Generated: registers ${HEADER}'s descriptor in the generated pool at start.
#include \"${HEADER}\"

#include <google/protobuf/port_def.inc>
namespace {
PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 ::PROTOBUF_NAMESPACE_ID::internal::AddDescriptorsRunner registration(&${table});
}  // namespace
#include <google/protobuf/port_undef.inc>
")
