# cmake -DSOURCE=<x.pb.cc> -DHEADER=<x.pb.h as included> -DOUT=<x.pb.registration.cc> -DFUNCTION=<name>
#       -P proto_registration.cmake
#
# Moves the static initialiser that registers a generated file's descriptor
# in the generated pool out of its .pb.cc into a function of its own, FUNCTION
# (see varnel_proto's REGISTRY). Without a call of it the file is registered
# when its records are first reflected on (their descriptors first asked for).
file(READ "${SOURCE}" code)
string(REGEX MATCH "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner [A-Za-z0-9_]+\\(&(descriptor_table_[A-Za-z0-9_]+)\\);\n"
       runner "${code}")
if(NOT runner)
  message(FATAL_ERROR "${SOURCE}: no registration of its descriptor found")
endif()
set(table "${CMAKE_MATCH_1}")
string(REPLACE "${runner}" "" code "${code}")
file(WRITE "${SOURCE}" "${code}")
file(WRITE "${OUT}" "// Generated: registers ${HEADER}'s descriptor in the generated pool.
#include \"${HEADER}\"

// The runner is the library's one exported way to register a file; its
// constructor does it, as a static one would before main.
void ${FUNCTION}() { ::google::protobuf::internal::AddDescriptorsRunner registration(&${table}); }
")
