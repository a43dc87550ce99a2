#include "gitengine/plumbing/object/openpgp.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace gitengine::plumbing::object {
namespace {

base::Error RnpError(std::string_view step, rnp_result_t r) {
  return base::Error::New(fmt::format("openpgp: {}: {}", step, rnp_result_to_string(r)));
}

// Owns one rnp handle.
template <class T, rnp_result_t (*Destroy)(T)>
struct Handle {
  T h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) Destroy(h);
  }
};

// Takes an rnp-allocated text.
std::string TakeText(char* text) {
  std::string out = text ? text : "";
  rnp_buffer_destroy(text);
  return out;
}

base::Result<rnp_input_t> Input(std::span<const std::byte> data) {
  rnp_input_t in = nullptr;
  static const uint8_t kEmpty = 0;
  const uint8_t* p = data.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(data.data());
  if (rnp_result_t r = rnp_input_from_memory(&in, p, data.size(), false); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("reading input", r));
  }
  return in;
}

}  // namespace

base::Result<Entity> CheckArmoredDetachedSignature(std::string_view keyring, std::string_view signature,
                                                   std::span<const std::byte> data) {
  Handle<rnp_ffi_t, rnp_ffi_destroy> ffi;
  if (rnp_result_t r = rnp_ffi_create(&ffi.h, "GPG", "GPG"); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("starting", r));
  }
  Handle<rnp_input_t, rnp_input_destroy> keys, sig, signed_data;
  ASSIGN_OR_RETURN(keys.h, Input(base::AsBytes(keyring)));
  if (rnp_result_t r = rnp_import_keys(ffi.h, keys.h, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("reading key ring", r));
  }
  ASSIGN_OR_RETURN(sig.h, Input(base::AsBytes(signature)));
  ASSIGN_OR_RETURN(signed_data.h, Input(data));

  Handle<rnp_op_verify_t, rnp_op_verify_destroy> op;
  if (rnp_result_t r = rnp_op_verify_detached_create(&op.h, ffi.h, signed_data.h, sig.h); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("reading signature", r));
  }
  rnp_result_t verified = rnp_op_verify_execute(op.h);
  size_t count = 0;
  if (rnp_op_verify_get_signature_count(op.h, &count) != RNP_SUCCESS || count == 0) {
    return std::unexpected(verified == RNP_SUCCESS ? ErrSignatureInvalid : RnpError("reading signature", verified));
  }
  rnp_op_verify_signature_t s = nullptr;
  if (rnp_result_t r = rnp_op_verify_get_signature_at(op.h, 0, &s); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("reading signature", r));
  }
  rnp_result_t status = rnp_op_verify_signature_get_status(s);
  if (status == RNP_ERROR_KEY_NOT_FOUND) return std::unexpected(ErrSigningKeyNotFound);
  if (status != RNP_SUCCESS || verified != RNP_SUCCESS) return std::unexpected(ErrSignatureInvalid);

  Handle<rnp_key_handle_t, rnp_key_handle_destroy> key, primary;
  if (rnp_result_t r = rnp_op_verify_signature_get_key(s, &key.h); r != RNP_SUCCESS || !key.h) {
    return std::unexpected(ErrSigningKeyNotFound);
  }
  char* text = nullptr;
  bool is_sub = false;
  rnp_key_handle_t owner = key.h;
  if (rnp_key_is_sub(key.h, &is_sub) == RNP_SUCCESS && is_sub && rnp_key_get_primary_fprint(key.h, &text) == RNP_SUCCESS) {
    std::string fp = TakeText(text);
    if (rnp_locate_key(ffi.h, "fingerprint", fp.c_str(), &primary.h) == RNP_SUCCESS && primary.h) owner = primary.h;
  }
  Entity e;
  if (rnp_key_get_fprint(owner, &text) == RNP_SUCCESS) e.PrimaryKeyFingerprint = TakeText(text);
  if (rnp_key_get_keyid(owner, &text) == RNP_SUCCESS) e.PrimaryKeyID = TakeText(text);
  size_t uids = 0;
  if (rnp_key_get_uid_count(owner, &uids) == RNP_SUCCESS) {
    for (size_t i = 0; i < uids; ++i) {
      if (rnp_key_get_uid_at(owner, i, &text) == RNP_SUCCESS) e.Identities.push_back(TakeText(text));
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
  if (pass->size() + 1 > buf_len) return false;
  std::memcpy(buf, pass->c_str(), pass->size() + 1);
  return true;
}

}  // namespace

base::Result<std::string> SignArmoredDetached(std::string_view secret_key, const std::string& passphrase,
                                              std::span<const std::byte> data) {
  Handle<rnp_ffi_t, rnp_ffi_destroy> ffi;
  if (rnp_result_t r = rnp_ffi_create(&ffi.h, "GPG", "GPG"); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("starting", r));
  }
  rnp_ffi_set_pass_provider(ffi.h, GivePassphrase, const_cast<std::string*>(&passphrase));
  Handle<rnp_input_t, rnp_input_destroy> keys, signed_data;
  ASSIGN_OR_RETURN(keys.h, Input(base::AsBytes(secret_key)));
  if (rnp_result_t r = rnp_import_keys(ffi.h, keys.h, RNP_LOAD_SAVE_SECRET_KEYS, nullptr); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("reading secret key", r));
  }
  // The first key that can sign, the primary key or one of its subkeys.
  Handle<rnp_identifier_iterator_t, rnp_identifier_iterator_destroy> ids;
  if (rnp_result_t r = rnp_identifier_iterator_create(ffi.h, &ids.h, "fingerprint"); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("listing keys", r));
  }
  Handle<rnp_key_handle_t, rnp_key_handle_destroy> key;
  const char* fp = nullptr;
  while (!key.h && rnp_identifier_iterator_next(ids.h, &fp) == RNP_SUCCESS && fp) {
    Handle<rnp_key_handle_t, rnp_key_handle_destroy> k;
    bool secret = false, can_sign = false;
    if (rnp_locate_key(ffi.h, "fingerprint", fp, &k.h) != RNP_SUCCESS || !k.h) continue;
    if (rnp_key_have_secret(k.h, &secret) != RNP_SUCCESS || !secret) continue;
    if (rnp_key_allows_usage(k.h, "sign", &can_sign) != RNP_SUCCESS || !can_sign) continue;
    std::swap(key.h, k.h);
  }
  if (!key.h) return std::unexpected(ErrSigningKeyNotFound);
  ASSIGN_OR_RETURN(signed_data.h, Input(data));
  Handle<rnp_output_t, rnp_output_destroy> out;
  if (rnp_result_t r = rnp_output_to_memory(&out.h, 0); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("making output", r));
  }
  Handle<rnp_op_sign_t, rnp_op_sign_destroy> op;
  if (rnp_result_t r = rnp_op_sign_detached_create(&op.h, ffi.h, signed_data.h, out.h); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("starting signature", r));
  }
  rnp_op_sign_set_armor(op.h, true);
  if (rnp_result_t r = rnp_op_sign_add_signature(op.h, key.h, nullptr); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("adding signer", r));
  }
  if (rnp_result_t r = rnp_op_sign_execute(op.h); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("signing", r));
  }
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (rnp_result_t r = rnp_output_memory_get_buf(out.h, &buf, &len, false); r != RNP_SUCCESS) {
    return std::unexpected(RnpError("reading signature", r));
  }
  return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace gitengine::plumbing::object
