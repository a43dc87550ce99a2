/*
 * Checks and makes armored, detached signatures by calling librnp through a table of function
 * pointers filled on first use. Both entry points fetch that table, create a fresh rnp context,
 * import the caller's keys into it, wrap the data as an rnp input, run one operation and copy the
 * outcome into plain C++ values. The table is the only state shared between calls; keys live no
 * longer than the call that imported them. Handles are declared in the order they depend on each
 * other, so reverse destruction frees operations before their inputs and the context last.
 */
#include "gitengine/plumbing/object/openpgp.h"

#include <dlfcn.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace gitengine::plumbing::object {
namespace {

// librnp (with Botan and what Botan needs) is loaded on the first signature
// work instead of at program start: binding its symbols made up a third of
// the start-up of every command, and few commands sign or check anything.
#define VARNEL_RNP_FUNCTIONS(X) \
  X(rnp_buffer_destroy) \
  X(rnp_ffi_create) \
  X(rnp_ffi_destroy) \
  X(rnp_ffi_set_pass_provider) \
  X(rnp_identifier_iterator_create) \
  X(rnp_identifier_iterator_destroy) \
  X(rnp_identifier_iterator_next) \
  X(rnp_import_keys) \
  X(rnp_input_destroy) \
  X(rnp_input_from_memory) \
  X(rnp_key_allows_usage) \
  X(rnp_key_get_fprint) \
  X(rnp_key_get_keyid) \
  X(rnp_key_get_primary_fprint) \
  X(rnp_key_get_uid_at) \
  X(rnp_key_get_uid_count) \
  X(rnp_key_handle_destroy) \
  X(rnp_key_have_secret) \
  X(rnp_key_is_sub) \
  X(rnp_locate_key) \
  X(rnp_op_sign_add_signature) \
  X(rnp_op_sign_destroy) \
  X(rnp_op_sign_detached_create) \
  X(rnp_op_sign_execute) \
  X(rnp_op_sign_set_armor) \
  X(rnp_op_verify_destroy) \
  X(rnp_op_verify_detached_create) \
  X(rnp_op_verify_execute) \
  X(rnp_op_verify_get_signature_at) \
  X(rnp_op_verify_get_signature_count) \
  X(rnp_op_verify_signature_get_key) \
  X(rnp_op_verify_signature_get_status) \
  X(rnp_output_destroy) \
  X(rnp_output_memory_get_buf) \
  X(rnp_output_to_memory) \
  X(rnp_result_to_string)

// Holds one pointer per listed name. decltype takes the exact signature from rnp.h without
// evaluating the symbol, so the program needs no link-time reference to librnp. Adding a name to
// the list adds both its field and its binding.
struct Api {
#define VARNEL_RNP_FIELD(name) decltype(&::name) name = nullptr;
  VARNEL_RNP_FUNCTIONS(VARNEL_RNP_FIELD)
#undef VARNEL_RNP_FIELD
};

base::Result<Api> Open() {
  // RTLD_NOW makes unresolved dependencies fail here instead of at a later call; RTLD_LOCAL keeps
  // the library's symbols from resolving those of libraries loaded afterwards.
  void* lib = dlopen(VARNEL_RNP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::unexpected(base::Error::New(fmt::format("openpgp: loading librnp: {}", dlerror())));
  Api api;
// A single missing symbol fails the whole load, so code holding an Api can call any field without
// testing it for null.
#define VARNEL_RNP_BIND(name)                                                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name));                                          \
  if (api.name == nullptr) return std::unexpected(base::Error::New("openpgp: librnp lacks " #name));
  VARNEL_RNP_FUNCTIONS(VARNEL_RNP_BIND)
#undef VARNEL_RNP_BIND
  return api;  // the library stays loaded for the process
}

// The functions, loaded once for the process.
base::Result<const Api*> LoadApi() {
  // The initialisation of a local static runs once even with several threads. A failure is kept as
  // well: later calls return the same error and do not try the load again.
  static const base::Result<Api> loaded = Open();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

base::Error RnpError(const Api& api, std::string_view step, rnp_result_t r) {
  return base::Error::New(fmt::format("openpgp: {}: {}", step, api.rnp_result_to_string(r)));
}

// Owns one rnp handle.
template <class T, auto Api::*Destroy>
struct Handle {
  // Keeps a reference, so the table must outlive the handle; the entry points pass the static one.
  // `h` is public so that rnp can fill it as an out parameter.
  explicit Handle(const Api& a) : api(a) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // A handle that was never filled is skipped, which lets an early return happen at any step.
    // Copying is deleted because two owners would destroy the same `h` twice.
    if (h) (api.*Destroy)(h);
  }
  const Api& api;
  T h = nullptr;
};

// Takes an rnp-allocated text.
std::string TakeText(const Api& api, char* text) {
  // The copy has to come before the buffer is freed. A null text becomes an empty string.
  std::string out = text ? text : "";
  api.rnp_buffer_destroy(text);
  return out;
}

// The last argument of rnp_input_from_memory turns copying off, so the caller's bytes must stay
// alive as long as the input. The caller owns the returned handle and has to put it in a Handle.
base::Result<rnp_input_t> Input(const Api& api, std::span<const std::byte> data) {
  rnp_input_t in = nullptr;
  static const uint8_t kEmpty = 0;
  // An empty span may carry a null pointer, so a static byte stands in to give rnp a non-null
  // address with length 0.
  const uint8_t* p = data.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(data.data());
  if (rnp_result_t r = api.rnp_input_from_memory(&in, p, data.size(), false); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "reading input", r));
  }
  return in;
}

}  // namespace

base::Result<Entity> CheckArmoredDetachedSignature(std::string_view keyring, std::string_view signature,
                                                   std::span<const std::byte> data) {
  ASSIGN_OR_RETURN(const Api* loaded, LoadApi());
  const Api& api = *loaded;
  Handle<rnp_ffi_t, &Api::rnp_ffi_destroy> ffi(api);
  if (rnp_result_t r = api.rnp_ffi_create(&ffi.h, "GPG", "GPG"); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "starting", r));
  }
  Handle<rnp_input_t, &Api::rnp_input_destroy> keys(api), sig(api), signed_data(api);
  ASSIGN_OR_RETURN(keys.h, Input(api, base::AsBytes(keyring)));
  // The context starts without keys, so only those in `keyring` can vouch for the signature.
  if (rnp_result_t r = api.rnp_import_keys(ffi.h, keys.h, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "reading key ring", r));
  }
  ASSIGN_OR_RETURN(sig.h, Input(api, base::AsBytes(signature)));
  ASSIGN_OR_RETURN(signed_data.h, Input(api, data));

  Handle<rnp_op_verify_t, &Api::rnp_op_verify_destroy> op(api);
  if (rnp_result_t r = api.rnp_op_verify_detached_create(&op.h, ffi.h, signed_data.h, sig.h); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "reading signature", r));
  }
  // The result is held back instead of returned at once, because the status of the signature
  // itself tells an unknown key from a bad signature.
  rnp_result_t verified = api.rnp_op_verify_execute(op.h);
  size_t count = 0;
  // With no signature to inspect, the execute error is reported if there was one; a successful run
  // without signatures counts as invalid.
  if (api.rnp_op_verify_get_signature_count(op.h, &count) != RNP_SUCCESS || count == 0) {
    return std::unexpected(verified == RNP_SUCCESS ? ErrSignatureInvalid : RnpError(api, "reading signature", verified));
  }
  rnp_op_verify_signature_t s = nullptr;
  if (rnp_result_t r = api.rnp_op_verify_get_signature_at(op.h, 0, &s); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "reading signature", r));
  }
  rnp_result_t status = api.rnp_op_verify_signature_get_status(s);
  // Must come before the general test below, which would otherwise report a missing key as an
  // invalid signature.
  if (status == RNP_ERROR_KEY_NOT_FOUND) return std::unexpected(ErrSigningKeyNotFound);
  if (status != RNP_SUCCESS || verified != RNP_SUCCESS) return std::unexpected(ErrSignatureInvalid);

  Handle<rnp_key_handle_t, &Api::rnp_key_handle_destroy> key(api), primary(api);
  if (rnp_result_t r = api.rnp_op_verify_signature_get_key(s, &key.h); r != RNP_SUCCESS || !key.h) {
    return std::unexpected(ErrSigningKeyNotFound);
  }
  char* text = nullptr;
  bool is_sub = false;
  // Borrowed, never freed here: it points at the handle held by `key` or by `primary`, both of
  // which outlive it.
  rnp_key_handle_t owner = key.h;
  // When a subkey signed, the entity should describe its primary key, found by fingerprint in the
  // same context. If any lookup fails, `owner` stays the signing key and the check still succeeds.
  if (api.rnp_key_is_sub(key.h, &is_sub) == RNP_SUCCESS && is_sub && api.rnp_key_get_primary_fprint(key.h, &text) == RNP_SUCCESS) {
    std::string fp = TakeText(api, text);
    if (api.rnp_locate_key(ffi.h, "fingerprint", fp.c_str(), &primary.h) == RNP_SUCCESS && primary.h) owner = primary.h;
  }
  Entity e;
  // The signature is already accepted at this point, so a failed query only leaves its field
  // empty. `text` can be reused because TakeText frees each buffer.
  if (api.rnp_key_get_fprint(owner, &text) == RNP_SUCCESS) e.PrimaryKeyFingerprint = TakeText(api, text);
  if (api.rnp_key_get_keyid(owner, &text) == RNP_SUCCESS) e.PrimaryKeyID = TakeText(api, text);
  size_t uids = 0;
  if (api.rnp_key_get_uid_count(owner, &uids) == RNP_SUCCESS) {
    for (size_t i = 0; i < uids; ++i) {
      if (api.rnp_key_get_uid_at(owner, i, &text) == RNP_SUCCESS) e.Identities.push_back(TakeText(api, text));
    }
  }
  return e;
}

}  // namespace gitengine::plumbing::object

namespace gitengine::plumbing::object {
namespace {

// Hands the key's pass phrase to rnp when it asks for one.
bool GivePassphrase(rnp_ffi_t, void* app_ctx, rnp_key_handle_t, const char*, char buf[], size_t buf_len) {
  const auto* pass = static_cast<const std::string*>(app_ctx);
  // The terminating NUL needs room too: a pass phrase of 8 bytes requires a buffer of at least 9.
  // One that does not fit is refused, not cut short.
  if (pass->size() + 1 > buf_len) return false;
  std::memcpy(buf, pass->c_str(), pass->size() + 1);
  return true;
}

}  // namespace

base::Result<std::string> SignArmoredDetached(std::string_view secret_key, const std::string& passphrase,
                                              std::span<const std::byte> data) {
  ASSIGN_OR_RETURN(const Api* loaded, LoadApi());
  const Api& api = *loaded;
  Handle<rnp_ffi_t, &Api::rnp_ffi_destroy> ffi(api);
  if (rnp_result_t r = api.rnp_ffi_create(&ffi.h, "GPG", "GPG"); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "starting", r));
  }
  // The context stores this address, so `passphrase` must stay alive until signing is done. The
  // cast only satisfies the void* parameter; GivePassphrase turns it back to const and just reads
  // it.
  api.rnp_ffi_set_pass_provider(ffi.h, GivePassphrase, const_cast<std::string*>(&passphrase));
  Handle<rnp_input_t, &Api::rnp_input_destroy> keys(api), signed_data(api);
  ASSIGN_OR_RETURN(keys.h, Input(api, base::AsBytes(secret_key)));
  if (rnp_result_t r = api.rnp_import_keys(ffi.h, keys.h, RNP_LOAD_SAVE_SECRET_KEYS, nullptr); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "reading secret key", r));
  }
  // The first key that can sign, the primary key or one of its subkeys.
  Handle<rnp_identifier_iterator_t, &Api::rnp_identifier_iterator_destroy> ids(api);
  if (rnp_result_t r = api.rnp_identifier_iterator_create(ffi.h, &ids.h, "fingerprint"); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "listing keys", r));
  }
  Handle<rnp_key_handle_t, &Api::rnp_key_handle_destroy> key(api);
  const char* fp = nullptr;
  // The end of the list shows as a null `fp`, hence the extra test. `fp` belongs to the iterator
  // and is not freed here.
  while (!key.h && api.rnp_identifier_iterator_next(ids.h, &fp) == RNP_SUCCESS && fp) {
    // Each candidate gets its own handle, so `continue` releases a rejected one. With a primary
    // key that may only certify and a subkey that may sign, the first pass drops the primary and
    // the second keeps the subkey.
    Handle<rnp_key_handle_t, &Api::rnp_key_handle_destroy> k(api);
    bool secret = false, can_sign = false;
    if (api.rnp_locate_key(ffi.h, "fingerprint", fp, &k.h) != RNP_SUCCESS || !k.h) continue;
    if (api.rnp_key_have_secret(k.h, &secret) != RNP_SUCCESS || !secret) continue;
    if (api.rnp_key_allows_usage(k.h, "sign", &can_sign) != RNP_SUCCESS || !can_sign) continue;
    // Moves ownership by swapping the raw handles: `k` is left null and destroys nothing, while
    // the filled `key.h` ends the loop.
    std::swap(key.h, k.h);
  }
  if (!key.h) return std::unexpected(ErrSigningKeyNotFound);
  ASSIGN_OR_RETURN(signed_data.h, Input(api, data));
  Handle<rnp_output_t, &Api::rnp_output_destroy> out(api);
  // A limit of 0 means the output may grow as needed.
  if (rnp_result_t r = api.rnp_output_to_memory(&out.h, 0); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "making output", r));
  }
  Handle<rnp_op_sign_t, &Api::rnp_op_sign_destroy> op(api);
  if (rnp_result_t r = api.rnp_op_sign_detached_create(&op.h, ffi.h, signed_data.h, out.h); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "starting signature", r));
  }
  // Has to be set before execute, or the signature would come out in binary form.
  api.rnp_op_sign_set_armor(op.h, true);
  if (rnp_result_t r = api.rnp_op_sign_add_signature(op.h, key.h, nullptr); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "adding signer", r));
  }
  // The secret key is used here, so a protected one makes rnp call GivePassphrase during this
  // step.
  if (rnp_result_t r = api.rnp_op_sign_execute(op.h); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "signing", r));
  }
  uint8_t* buf = nullptr;
  size_t len = 0;
  // Passing false leaves the buffer owned by `out`, so it is not freed separately, and the bytes
  // are copied into the returned string before `out` is destroyed.
  if (rnp_result_t r = api.rnp_output_memory_get_buf(out.h, &buf, &len, false); r != RNP_SUCCESS) {
    return std::unexpected(RnpError(api, "reading signature", r));
  }
  return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace gitengine::plumbing::object
