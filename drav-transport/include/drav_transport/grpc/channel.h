#pragma once
// One HTTP/2 channel per service endpoint, shared by every client of the process that reaches
// that endpoint. `connect` turns a remote URL into the endpoint ("https" for schemes ending
// in "s", port 443; otherwise plain "http" on port 41337; DRAV_GRPC_PORT overrides the
// port), opens the channel eagerly and keeps a weak reference per endpoint, so a channel
// lives as long as some client holds its GRPCConnection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <grpcpp/channel.h>

#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_transport/error.h"
#include "drav_transport/util/retry.h"

namespace drav_transport {
class Connection;
}

namespace drav_transport::grpc {

namespace rt = drav_base::runtime;

class RepositoryAuthorization;

// Time limits of the gRPC layer. Tests shorten them; the library never changes them.
struct Tuning {
  util::Retry reconnect = util::Retry::reconnect();  // 1 s doubling to 30 s, 10 waits
  util::Retry slow_down{50, 10000, 0, 60, 0.1};
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds refresh_interval{60000};
  std::chrono::milliseconds stream_idle{120000};
};
Tuning& tuning();

// The user agent of every channel: DRAV_USER_AGENT when set (even empty), otherwise
// "drav-transport/" and the library version. Computed once.
const std::string& user_agent();

// Keep-alive seconds from a variable: "+" and digits only; anything else gives the default.
std::uint64_t parse_keep_alive(const char* value, std::uint64_t fallback);

// The normalised endpoint of a remote: "https://host/" or "http://host:port/".
struct Endpoint {
  std::string text;    // the normalised endpoint URL
  std::string target;  // host:port for the channel
  std::string host;    // without the brackets of an IPv6 literal
  bool tls = false;
};
ProtocolResult<Endpoint> endpoint_for(const std::string& remote);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

class GRPCConnection : public std::enable_shared_from_this<GRPCConnection> {
 public:
  GRPCConnection(Endpoint endpoint, std::weak_ptr<Connection> owner, std::shared_ptr<::grpc::Channel> channel);

  const Endpoint endpoint;
  const std::weak_ptr<Connection> owner;

  std::shared_ptr<::grpc::Channel> channel() const;
  std::uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Opens a new channel unless someone reconnected since `seen` (then success at once);
  // fails with Disconnected once reconnecting was given up.
  rt::Task<ProtocolResult<void>> reconnect(std::uint32_t seen);

  // Whether a bearer token may travel on this channel: TLS, or a loopback host. Logs the
  // refusal once per channel.
  bool may_send_token();

  // The authorization records of the channel, per (auth URL, identity, repository).
  std::mutex authz_mu;
  std::unordered_map<std::string, std::shared_ptr<RepositoryAuthorization>> authz;

 private:
  mutable std::mutex channel_mu_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::atomic<std::uint32_t> generation_{1};
  rt::Semaphore reconnect_guard_{1};
  std::atomic<bool> refusal_logged_{false};
};

// The shared (or, with `shared` false, a private) connection of the remote's endpoint.
rt::Task<ProtocolResult<std::shared_ptr<GRPCConnection>>> connect(std::string remote,
                                                                  std::weak_ptr<Connection> owner, bool shared);

// Opens and connects a channel to the endpoint: fails at the first failed connection attempt,
// and after the connect time-out at the latest.
rt::Task<ProtocolResult<std::shared_ptr<::grpc::Channel>>> open_channel(Endpoint endpoint);

// Waits until the channel is ready; fails ("connection failed", "timed out", ...) at the first
// failed connection attempt, and once `limit` has passed at the latest.
rt::Task<drav_base::Result<void, TextError>> await_ready(std::shared_ptr<::grpc::Channel> channel,
                                                        std::chrono::milliseconds limit);

}  // namespace drav_transport::grpc
