// The GSSAPI functions that libgit2 calls for negotiated HTTP sign-in, in the
// programs (which link libgit2 from its static archive): each forwards to the
// system's GSSAPI library, opened on the first call. Loading it and the
// Kerberos libraries under it at start cost every command a seventh of its
// start-up, and few ever sign in that way. When the library cannot be
// opened, the calls fail as GSSAPI does for a mechanism it lacks, and
// negotiated sign-in is then not offered.
#include "store/g2g/gssapi/gssapi.h"

#include <dlfcn.h>

#include <string_view>

namespace {

using store::g2g::gssapi::kComplete;
using store::g2g::gssapi::kUnavailable;

struct Api {
#define VARNEL_GSS_FIELD(name, params, args) OM_uint32(*name) params = nullptr;
  VARNEL_GSS_FUNCTIONS(VARNEL_GSS_FIELD)
#undef VARNEL_GSS_FIELD
};

Api Open() {
  Api api;
  void* lib = dlopen(VARNEL_GSSAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return api;
#define VARNEL_GSS_BIND(name, params, args)                           \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name)); \
  if (api.name == nullptr) return Api{};
  VARNEL_GSS_FUNCTIONS(VARNEL_GSS_BIND)
#undef VARNEL_GSS_BIND
  return api;  // the library stays loaded for the process
}

// The functions, loaded once for the process; all null when they could not
// be.
const Api& Library() {
  static const Api api = Open();
  return api;
}

// The name type of a host-based service, 1.2.840.113554.1.2.1.4.
gss_OID_desc host_based_service{10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

// Without the library nothing was ever made, so releasing it succeeds;
// everything else is unavailable.
constexpr bool Releases(std::string_view name) {
  return name.starts_with("gss_release_") || name == "gss_delete_sec_context";
}

}  // namespace

extern "C" {

gss_OID GSS_C_NT_HOSTBASED_SERVICE = &host_based_service;

#define VARNEL_GSS_FORWARD(name, params, args)                 \
  OM_uint32 name params {                                      \
    if (Library().name != nullptr) return Library().name args; \
    *minor = 0;                                                \
    return Releases(#name) ? kComplete : kUnavailable;         \
  }
VARNEL_GSS_FUNCTIONS(VARNEL_GSS_FORWARD)
#undef VARNEL_GSS_FORWARD

}  // extern "C"
