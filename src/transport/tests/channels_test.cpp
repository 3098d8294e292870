/*
 * Checks from tables of inputs how endpoints are normalised, which of them may carry the sign-in
 * token and which values switch runtime logs on. The functions are called directly, so no server
 * has to run.
 */
#include <gtest/gtest.h>

#include "nalvo/transport/grpc_client.h"

namespace nalvo::transport {
namespace {

TEST(Channels, EndpointNormalisation) {
  // Each row holds the input, the expected target and whether TLS is used. A missing port becomes
  // 443 with TLS and 50051 without, and a path is cut off. A bare ::1 keeps its form, while the
  // bracketed one gains a port.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"grpcs://rt.test", "rt.test:443", true},
      {"https://rt.test/path/x", "rt.test:443", true},
      {"grpc://10.1.2.3", "10.1.2.3:50051", false},
      {"http://rt.test/", "rt.test:50051", false},
      {"rt.test", "rt.test:50051", false},
      {"GRPCS://rt.test/x", "GRPCS:", false},
      {"::1", "::1", false},
      {"[::1]", "[::1]:50051", false},
      {"[::1]:9", "[::1]:9", false},
      {"", ":50051", false},
  };
  for (const auto& [in, target, tls] : cases) {
    const NormalizedEndpoint n = normalize_endpoint(in);
    EXPECT_EQ(n.target, target) << in;
    EXPECT_EQ(n.tls, tls) << in;
  }
}

// The sign-in token goes only to this machine or to a trusted service host over TLS.
TEST(Channels, TokenGoesOnlyToLoopbackOrTrustedTlsHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:50051", true},     {"grpc://127.9.8.7", true},   {"localhost:1", true},
      {"[::1]:50051", true},         {"grpcs://rt.vesk.app", true}, {"grpc://rt.vesk.app", false},
      {"grpcs://evil.test", false},  {"http://10.0.0.1:50051", false}, {"127.0.0.1.evil.test:1", false},
      {"grpcs://RT.VESK.APP/x", true}, {"128.0.0.1:1", false},     {"127.0.0.256:1", false},
  };
  for (const auto& [endpoint, allowed] : cases) EXPECT_EQ(endpoint_may_carry_token(endpoint), allowed) << endpoint;
  // Added in mixed case and matched in lower case with a port of its own; the same host without
  // TLS is still refused.
  add_trusted_service_host("Studio.Example.Test");
  EXPECT_TRUE(endpoint_may_carry_token("grpcs://studio.example.test:8443"));
  EXPECT_FALSE(endpoint_may_carry_token("grpc://studio.example.test:8443"));
}

TEST(Channels, RuntimeLogSwitch) {
  // Spelling matters: "false" and "FALSE" mean off, while "False" and "00" mean on.
  for (const char* off : {static_cast<const char*>(nullptr), "", "0", "false", "FALSE"}) {
    EXPECT_FALSE(runtime_logs_value_enabled(off));
  }
  for (const char* on : {"1", "00", "yes", "False"}) EXPECT_TRUE(runtime_logs_value_enabled(on)) << on;
}

}  // namespace
}  // namespace nalvo::transport
