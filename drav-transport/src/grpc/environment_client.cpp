/*
 * Fetches the environment settings from the remote: the service URLs and the optional server
 * limits. One attempt sends an empty request, checks the status, then checks that an environment
 * is present, and environment_from_wire turns it into optionals. The attempt goes to the shared
 * client runner together with a function that recognises a remote in maintenance.
 */
#include <algorithm>

#include "drav_transport/grpc/clients.h"

namespace drav_transport::grpc {

namespace env = drav::environment::v1;

namespace {
constexpr const char* kTarget = "drav_transport::grpc::environment_client";

// Turns an empty string into nullopt, so callers can test for a URL without also testing for empty
// text.
std::optional<std::string> present(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A remote in maintenance answers Unavailable with a message that says so.
std::optional<ProtocolError> maintenance(const ::grpc::Status& status) {
  if (status.error_code() != ::grpc::StatusCode::UNAVAILABLE) return std::nullopt;
  std::string lower = status.error_message();
  // Lowers ASCII letters only, whatever the locale, so "Maintenance" and "MAINTENANCE" both match.
  // The log line below still uses the server's own spelling.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  if (lower.find("maintenance") == std::string::npos) return std::nullopt;
  DRAV_LOG_WARN(kTarget, "Server in maintenance mode: " + status.error_message());
  return ProtocolError(drav_base::error::Maintenance{});
}
}  // namespace

types::EnvironmentConfig environment_from_wire(const env::Environment& e) {
  types::EnvironmentConfig out;
  if (e.has_endpoint()) {
    const auto& p = e.endpoint();
    out.endpoint = types::Endpoint{present(p.auth_url()),    present(p.repository_url()), present(p.storage_url()),
                                   present(p.revision_url()), present(p.lock_url()),       present(p.notification_url())};
  }
  if (e.has_config()) {
    types::EnvironmentServerConfig c;
    // Zero counts as not set, so the default in EnvironmentServerConfig stays. The compression
    // mode has field presence instead, so a zero the server really sent is kept.
    if (e.config().max_query_batch() != 0) c.max_query_batch = e.config().max_query_batch();
    if (e.config().has_compression_mode()) c.compression_mode = e.config().compression_mode();
    out.config = c;
  }
  return out;
}

// The connection can be moved because it is used once here; the default CallAuth names no
// repository.
GRPCEnvironment::GRPCEnvironment(std::shared_ptr<GRPCConnection> connection)
    : client_(std::move(connection), CallAuth{}) {}

traits::Op<types::EnvironmentConfig> GRPCEnvironment::get() {
  using Stub = env::EnvironmentService::Stub;
  auto attempt = [](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<types::EnvironmentConfig>> {
    auto calling = stub_call<env::EnvironmentGetRequest, env::EnvironmentGetResponse>(
        stub, auth, "/drav.environment.v1.EnvironmentService/EnvironmentGet", env::EnvironmentGetRequest{},
        [](auto* a, auto* c, auto* q, auto* r, auto d) { a->EnvironmentGet(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    // An OK status alone is not enough: a reply with no environment fails the call rather than
    // yielding an empty configuration.
    if (!reply.response.has_environment())
      co_return ProtocolError::internal("get: No environment config data in response");
    co_return environment_from_wire(reply.response.environment());
  };
  auto running = client_.run<types::EnvironmentConfig>(attempt, maintenance);
  co_return co_await std::move(running);
}

}  // namespace drav_transport::grpc
