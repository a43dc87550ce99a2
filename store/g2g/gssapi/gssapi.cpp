// The GSSAPI functions that libgit2 calls for negotiated HTTP sign-in, in the
// programs (which link libgit2 from its static archive): each forwards to the
// system's GSSAPI library, opened on the first call. Loading it and the
// Kerberos libraries under it at start cost every command a seventh of its
// start-up, and few ever sign in that way. When the library cannot be
// opened, the calls fail as GSSAPI does for a mechanism it lacks, and
// negotiated sign-in is then not offered.
//
// The declarations are the standard C bindings' (the system's headers are
// not installed with its library).
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" {

using OM_uint32 = uint32_t;
struct gss_OID_desc {
  OM_uint32 length;
  void* elements;
};
using gss_OID = gss_OID_desc*;
struct gss_OID_set_desc {
  size_t count;
  gss_OID elements;
};
using gss_OID_set = gss_OID_set_desc*;
struct gss_buffer_desc {
  size_t length;
  void* value;
};
using gss_buffer_t = gss_buffer_desc*;
using gss_name_t = struct gss_name_struct*;
using gss_ctx_id_t = struct gss_ctx_id_struct*;
using gss_cred_id_t = struct gss_cred_id_struct*;
using gss_channel_bindings_t = struct gss_channel_bindings_struct*;

}  // extern "C"

namespace {

constexpr OM_uint32 kComplete = 0;
// GSS_S_UNAVAILABLE: the operation is not available.
constexpr OM_uint32 kUnavailable = OM_uint32{16} << 16;

// The functions, each with its C binding's parameters.
#define VARNEL_GSS_FUNCTIONS(X)                                                                                       \
  X(gss_delete_sec_context, (OM_uint32 * minor, gss_ctx_id_t * context, gss_buffer_t output),                         \
    (minor, context, output))                                                                                         \
  X(gss_display_status,                                                                                               \
    (OM_uint32 * minor, OM_uint32 status, int type, gss_OID mech, OM_uint32* more, gss_buffer_t text),                \
    (minor, status, type, mech, more, text))                                                                          \
  X(gss_import_name, (OM_uint32 * minor, gss_buffer_t input, gss_OID type, gss_name_t * output),                      \
    (minor, input, type, output))                                                                                     \
  X(gss_indicate_mechs, (OM_uint32 * minor, gss_OID_set * mechs), (minor, mechs))                                     \
  X(gss_init_sec_context,                                                                                             \
    (OM_uint32 * minor, gss_cred_id_t claimant, gss_ctx_id_t * context, gss_name_t target, gss_OID mech,              \
     OM_uint32 flags, OM_uint32 time, gss_channel_bindings_t bindings, gss_buffer_t input, gss_OID * actual_mech,     \
     gss_buffer_t output, OM_uint32 * ret_flags, OM_uint32 * time_rec),                                               \
    (minor, claimant, context, target, mech, flags, time, bindings, input, actual_mech, output, ret_flags, time_rec)) \
  X(gss_release_buffer, (OM_uint32 * minor, gss_buffer_t buffer), (minor, buffer))                                    \
  X(gss_release_name, (OM_uint32 * minor, gss_name_t * name), (minor, name))                                          \
  X(gss_release_oid_set, (OM_uint32 * minor, gss_OID_set * set), (minor, set))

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

}  // namespace

extern "C" {

gss_OID GSS_C_NT_HOSTBASED_SERVICE = &host_based_service;

// Without the library nothing was ever made, so releasing it succeeds;
// everything else is unavailable.
constexpr bool Releases(std::string_view name) {
  return name.starts_with("gss_release_") || name == "gss_delete_sec_context";
}

#define VARNEL_GSS_FORWARD(name, params, args)                 \
  OM_uint32 name params {                                      \
    if (Library().name != nullptr) return Library().name args; \
    *minor = 0;                                                \
    return Releases(#name) ? kComplete : kUnavailable;         \
  }
VARNEL_GSS_FUNCTIONS(VARNEL_GSS_FORWARD)
#undef VARNEL_GSS_FORWARD

}  // extern "C"
