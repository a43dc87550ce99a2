// The GSSAPI functions that libgit2 calls for negotiated HTTP sign-in, as
// the programs carry them (gssapi.cpp). The declarations are the standard C
// bindings' (the system's headers are not installed with its library).
#pragma once

#include <cstddef>
#include <cstdint>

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

// The name type of a host-based service ("HTTP@host").
extern gss_OID GSS_C_NT_HOSTBASED_SERVICE;

}  // extern "C"

// The functions: X(name, parameters, the parameters' names).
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

namespace store::g2g::gssapi {

// GSS_S_COMPLETE, and GSS_S_UNAVAILABLE: the operation is not available.
inline constexpr OM_uint32 kComplete = 0;
inline constexpr OM_uint32 kUnavailable = OM_uint32{16} << 16;

}  // namespace store::g2g::gssapi

extern "C" {
#define VARNEL_GSS_DECLARE(name, params, args) OM_uint32 name params;
VARNEL_GSS_FUNCTIONS(VARNEL_GSS_DECLARE)
#undef VARNEL_GSS_DECLARE
}  // extern "C"
