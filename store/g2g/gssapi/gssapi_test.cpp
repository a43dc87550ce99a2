// The programs' GSSAPI forwarders against the system's library, and without
// it (the same forwarders built to open a library that does not exist).
#include "store/g2g/gssapi/gssapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace store::g2g::gssapi {
namespace {

TEST(GssapiForwarders, ReachTheSystemsLibraryOrAreUnavailable) {
  OM_uint32 minor = 0;
  gss_OID_set mechs = nullptr;
  const OM_uint32 listed = gss_indicate_mechs(&minor, &mechs);
  char host[] = "HTTP@git.example.com";
  gss_buffer_desc host_name{std::strlen(host), host};
  gss_name_t name = nullptr;
  // The host-based name type given to libgit2 is one the library takes.
  const OM_uint32 imported = gss_import_name(&minor, &host_name, GSS_C_NT_HOSTBASED_SERVICE, &name);
  gss_ctx_id_t context = nullptr;
  gss_buffer_desc token{0, nullptr};
  OM_uint32 flags = 0;
  const OM_uint32 started = gss_init_sec_context(&minor, nullptr, &context, name, nullptr, 0, 0, nullptr, nullptr,
                                                 nullptr, &token, &flags, nullptr);
  OM_uint32 more = 0;
  gss_buffer_desc text{0, nullptr};
  const OM_uint32 described = gss_display_status(&minor, started, 1, nullptr, &more, &text);
  const std::string said(static_cast<const char*>(text.value), text.length);
  EXPECT_EQ(gss_release_buffer(&minor, &text), kComplete);
  EXPECT_EQ(gss_release_buffer(&minor, &token), kComplete);
  // The refused start made no context (the library calls deleting none an
  // error; without it, there is nothing to delete).
  ASSERT_EQ(context, nullptr);
  const OM_uint32 deleted = gss_delete_sec_context(&minor, &context, nullptr);
  EXPECT_EQ(gss_release_name(&minor, &name), kComplete);
  EXPECT_EQ(gss_release_oid_set(&minor, &mechs), kComplete);

#ifdef VARNEL_GSSAPI_ABSENT
  for (OM_uint32 major : {listed, imported, started, described}) EXPECT_EQ(major, kUnavailable);
  EXPECT_EQ(deleted, kComplete);
  EXPECT_EQ(minor, 0u);
#else
  EXPECT_EQ(listed, kComplete);
  EXPECT_EQ(imported, kComplete);
  // Without a Kerberos ticket the library refuses, in words of its own.
  EXPECT_NE(started, kComplete);
  EXPECT_NE(started, kUnavailable);
  EXPECT_EQ(described, kComplete);
  EXPECT_FALSE(said.empty());
  EXPECT_NE(deleted, kComplete);
#endif
}

}  // namespace
}  // namespace store::g2g::gssapi
