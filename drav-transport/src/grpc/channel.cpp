#include "drav_transport/grpc/channel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "drav_base/log/log.h"
#include "drav_base/runtime/backoff.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/rw_lock.h"
#include "drav_transport/url.h"

// DRAV_VERSION_TEXT: the library's version text, given by the build from drav.h.

namespace drav_transport::grpc {

namespace {

constexpr const char* kTarget = "drav_transport::grpc";

// Reply limits of the services on a shared channel. The lock service answers a query with
// every lock of a repository in one message, so its replies may be up to 32 MiB; every other
// service keeps the gRPC default of 4 MiB. The channel admits the larger size and the method
// configuration lowers it for everything but the lock service (the smaller of the two holds).
constexpr int kLockReplyLimit = 32 * 1024 * 1024;
constexpr int kDefaultReplyLimit = 4 * 1024 * 1024;

std::string reply_limits_config() {
  return R"({"methodConfig": [)"
         R"({"name": [{}], "maxResponseMessageBytes": )" + std::to_string(kDefaultReplyLimit) + "},"
         R"({"name": [{"service": "zorq.lock.LockService"}], "maxResponseMessageBytes": )" +
         std::to_string(kLockReplyLimit) + "}]}";
}

struct Slot {
  rt::RwLock<std::weak_ptr<GRPCConnection>> lock;
};

std::mutex g_map_mu;
std::map<std::string, std::shared_ptr<Slot>>* g_map = nullptr;

std::shared_ptr<Slot> slot_for(const std::string& endpoint) {
  std::lock_guard lock(g_map_mu);
  if (!g_map) g_map = new std::map<std::string, std::shared_ptr<Slot>>();
  auto& s = (*g_map)[endpoint];
  if (!s) s = std::make_shared<Slot>();
  return s;
}

std::optional<std::uint16_t> standard_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

const char* state_name(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "idle";
    case GRPC_CHANNEL_CONNECTING: return "connecting";
    case GRPC_CHANNEL_READY: return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "connection failed";
    case GRPC_CHANNEL_SHUTDOWN: return "shut down";
  }
  return "unknown";
}

}  // namespace

Tuning& tuning() {
  static Tuning t;
  return t;
}

// Never destroyed: a connection opened in the background may still be reading it while the
// process's exit handlers run.
const std::string& user_agent() {
  static const std::string& agent = *new std::string([] {
    if (const char* v = std::getenv("DRAV_USER_AGENT")) return std::string(v);
    return std::string("drav-transport/") + DRAV_VERSION_TEXT;
  }());
  return agent;
}

std::uint64_t parse_keep_alive(const char* value, std::uint64_t fallback) {
  if (!value) return fallback;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return fallback;
    n = n * 10 + d;
  }
  return n;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

ProtocolResult<Endpoint> endpoint_for(const std::string& remote) {
  auto parsed = Url::parse(remote);
  if (!parsed)
    return drav_base::Err(ProtocolError::internal_with_context(std::move(parsed).error(),
                                                               "remote " + remote + " is invalid"));
  const Url& url = parsed.value();
  if (url.host().empty()) return drav_base::Err(ProtocolError::internal("remote " + remote + " is invalid"));
  const bool tls = !url.scheme().empty() && url.scheme().back() == 's';
  const std::string scheme = tls ? "https" : "http";
  std::string port;
  if (const char* env = std::getenv("DRAV_GRPC_PORT")) {
    port = env;
  } else {
    std::optional<std::uint16_t> explicit_port = url.port();
    if (explicit_port && standard_port(url.scheme()) == explicit_port) explicit_port.reset();
    port = std::to_string(explicit_port.value_or(tls ? 443 : 41337));
  }
  // The port text must be a number the endpoint can hold.
  std::uint32_t number = 0;
  if (!port.empty()) {
    if (port.size() > 5) return drav_base::Err(ProtocolError::internal_with_context(
                             TextError{"invalid port " + port}, "remote " + remote + " is invalid"));
    for (char c : port) {
      if (c < '0' || c > '9')
        return drav_base::Err(ProtocolError::internal_with_context(TextError{"invalid port " + port},
                                                                   "remote " + remote + " is invalid"));
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number > 65535)
      return drav_base::Err(ProtocolError::internal_with_context(TextError{"invalid port " + port},
                                                                 "remote " + remote + " is invalid"));
  } else {
    number = tls ? 443 : 80;
  }
  Endpoint e;
  e.tls = tls;
  e.host = url.host_unbracketed();
  const bool standard = (tls && number == 443) || (!tls && number == 80);
  e.text = scheme + "://" + url.host() + (standard ? "" : ":" + std::to_string(number)) + "/";
  e.target = url.host() + ":" + std::to_string(number);
  return e;
}

rt::Task<drav_base::Result<void, TextError>> await_ready(std::shared_ptr<::grpc::Channel> channel,
                                                        std::chrono::milliseconds limit) {
  // Set once nobody waits for the handshake any more: the task waiting here was dropped, as
  // a shutdown drops the calls still running. A remote that accepts the connection and never
  // answers would otherwise hold a blocking thread, and the shutdown waiting for it, until the
  // limit.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true, std::memory_order_release); }
  } abandon{abandoned};
  // The wait for the handshake blocks a thread: it runs on the blocking pool, looking in on
  // its waiter every tenth of a second.
  auto waiting = rt::spawn_blocking([channel, limit, abandoned]() -> grpc_connectivity_state {
    const auto deadline = std::chrono::system_clock::now() + limit;
    auto state = channel->GetState(true);
    bool attempted = false;
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && attempted) return state;
      if (state == GRPC_CHANNEL_SHUTDOWN) return state;
      if (state == GRPC_CHANNEL_CONNECTING || state == GRPC_CHANNEL_TRANSIENT_FAILURE) attempted = true;
      const auto now = std::chrono::system_clock::now();
      if (now >= deadline || abandoned->load(std::memory_order_acquire)) return GRPC_CHANNEL_CONNECTING;
      channel->WaitForStateChange(state, std::min(deadline, now + std::chrono::milliseconds(100)));
      state = channel->GetState(true);
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return state;
    }
    return state;
  });
  const grpc_connectivity_state state = co_await std::move(waiting);
  if (state == GRPC_CHANNEL_READY) co_return drav_base::Result<void, TextError>{};
  co_return drav_base::Err(TextError{state == GRPC_CHANNEL_CONNECTING ? "timed out" : state_name(state)});
}

rt::Task<ProtocolResult<std::shared_ptr<::grpc::Channel>>> open_channel(Endpoint endpoint) {
  ::grpc::ChannelArguments args;
  const std::uint64_t interval = parse_keep_alive(std::getenv("DRAV_HTTP2_KEEP_ALIVE_INTERVAL"), 30);
  const std::uint64_t timeout = parse_keep_alive(std::getenv("DRAV_HTTP2_KEEP_ALIVE_TIMEOUT"), 20);
  // A zero interval would ping without pause: it leaves keep-alive off instead.
  if (interval > 0)
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(std::min<std::uint64_t>(interval * 1000, INT32_MAX)));
  if (timeout > 0)
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(std::min<std::uint64_t>(timeout * 1000, INT32_MAX)));
  args.SetUserAgentPrefix(user_agent());
  // Every channel is its own connection: a private channel must not share the subchannel of
  // the endpoint's shared one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(kLockReplyLimit);
  args.SetServiceConfigJSON(reply_limits_config());
  std::shared_ptr<::grpc::ChannelCredentials> creds =
      endpoint.tls ? ::grpc::SslCredentials(::grpc::SslCredentialsOptions()) : ::grpc::InsecureChannelCredentials();
  if (!creds)
    co_return drav_base::Err(ProtocolError::internal_with_context(TextError{"no TLS credentials"},
                                                                  "configuring TLS for " + endpoint.text));
  auto channel = ::grpc::CreateCustomChannel(endpoint.target, creds, args);
  auto waiting = await_ready(channel, tuning().connect_timeout);
  auto ready = co_await std::move(waiting);
  if (!ready)
    co_return drav_base::Err(
        ProtocolError::internal_with_context(std::move(ready).error(), "gRPC connection to " + endpoint.text));
  co_return channel;
}

GRPCConnection::GRPCConnection(Endpoint e, std::weak_ptr<Connection> o, std::shared_ptr<::grpc::Channel> channel)
    : endpoint(std::move(e)), owner(std::move(o)), channel_(std::move(channel)) {}

std::shared_ptr<::grpc::Channel> GRPCConnection::channel() const {
  std::lock_guard lock(channel_mu_);
  return channel_;
}

bool GRPCConnection::may_send_token() {
  if (endpoint.tls || is_loopback_host(endpoint.host)) return true;
  if (!refusal_logged_.exchange(true))
    DRAV_LOG_WARN(kTarget, "Bearer token not sent over plain HTTP/2 to " + endpoint.host);
  return false;
}

rt::Task<ProtocolResult<void>> GRPCConnection::reconnect(std::uint32_t seen) {
  // A call waiting here waits for another call's reconnect, asleep in its back-off as often as
  // not: it is counted as asleep too, so that the shutdown need not wait for it either.
  std::optional<drav_base::runtime::BackoffWait> behind;
  behind.emplace();
  auto permit = co_await reconnect_guard_.acquire(1);
  behind.reset();
  const std::uint32_t now = generation();
  if (now > seen) co_return ProtocolResult<void>{};
  if (now == 0) co_return drav_base::Err(ProtocolError(drav_base::error::Disconnected{}));
  util::Retry retry = tuning().reconnect;
  // The caller's call waits for as long as this loop runs (minutes with the standard waits):
  // each attempt is told at Info, so that a caller watching its log sees why. An attempt is
  // part of that wait as much as the sleeps between attempts are: against a remote that
  // accepts connections and never answers, each attempt lasts up to the connect limit, and the
  // shutdown ends it as it ends a sleep, without waiting for it.
  drav_base::runtime::BackoffWait waiting;
  const std::string url = (endpoint.tls ? "https://" : "http://") + endpoint.target;
  for (std::uint64_t attempt = 1;; ++attempt) {
    DRAV_LOG_INFO(kTarget, "Reconnecting to " + url + " attempt " + std::to_string(attempt) + " / " +
                               std::to_string(retry.max_attempts));
    const auto start = std::chrono::steady_clock::now();
    auto opening = open_channel(endpoint);
    auto opened = co_await std::move(opening);
    if (opened) {
      {
        std::lock_guard lock(channel_mu_);
        channel_ = std::move(opened).value();
      }
      const std::uint32_t fresh = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      DRAV_LOG_DEBUG(kTarget, "gRPC reconnection to " + url + " complete in " + std::to_string(ms) + "ms (" +
                                  std::to_string(seen) + " -> " + std::to_string(fresh) + ")");
      DRAV_LOG_INFO(kTarget, "Reconnected to " + url);
      co_return ProtocolResult<void>{};
    }
    DRAV_LOG_DEBUG(kTarget, "Reconnect attempt failed: " + opened.error().message());
    const bool again = co_await retry.wait();
    if (!again) {
      DRAV_LOG_DEBUG(kTarget, "Reconnect attempts exhausted, giving up");
      generation_.store(0, std::memory_order_release);
      co_return drav_base::Err(std::move(opened).error());
    }
  }
}

rt::Task<ProtocolResult<std::shared_ptr<GRPCConnection>>> connect(std::string remote, std::weak_ptr<Connection> owner,
                                                                  bool shared) {
  auto endpoint = endpoint_for(remote);
  if (!endpoint) co_return drav_base::Err(std::move(endpoint).error());
  Endpoint e = std::move(endpoint).value();
  auto slot = slot_for(e.text);
  std::optional<rt::RwLock<std::weak_ptr<GRPCConnection>>::WriteGuard> guard;
  if (shared) {
    guard.emplace(co_await slot->lock.write());
    if (auto existing = (**guard).lock(); existing && existing->generation() != 0) co_return existing;
  }
  DRAV_LOG_DEBUG(kTarget, "gRPC connecting: " + e.text);
  const auto start = std::chrono::steady_clock::now();
  auto opening = open_channel(e);
  auto opened = co_await std::move(opening);
  if (!opened) co_return drav_base::Err(std::move(opened).error());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  DRAV_LOG_DEBUG(kTarget, "gRPC connected in " + std::to_string(ms) + "ms: " + e.text);
  auto connection = std::make_shared<GRPCConnection>(std::move(e), std::move(owner), std::move(opened).value());
  if (guard) **guard = connection;
  co_return connection;
}

}  // namespace drav_transport::grpc
