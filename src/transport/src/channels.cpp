/*
 * Gives the online client's calls their gRPC channel and their sign-in header. An endpoint goes
 * through normalize_endpoint first; the resulting target and TLS flag select the cached channel in
 * make_channel and decide, for apply_authorization, whether a token may be attached. The cache,
 * the process-wide token, the host list and the set of endpoints already warned about live in one
 * ClientState, each behind its own mutex, and no function here holds two of those mutexes at once.
 * invalidate_cached_channel drops an entry so that the next make_channel for it builds a new
 * channel.
 */
#include "channels.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>

#include "nalvo/protocol/limits.h"

namespace nalvo::transport {
namespace {

// Built at first use and never destroyed, so calls made while the process exits still work.
struct ClientState {
  std::mutex token_mutex;
  std::string token;
  std::mutex cache_mutex;
  std::unordered_map<std::string, std::shared_ptr<grpc::Channel>> channels;
  std::mutex trust_mutex;
  // Entries must be lower case, because endpoint_may_carry_token lowers the host before it looks
  // it up.
  std::set<std::string> trusted_hosts{"rt.vesk.app"};
  std::mutex warned_mutex;
  std::set<std::string> warned_endpoints;
  ClientState() { channels.max_load_factor(1.0f); }
};

ClientState& state() {
  static ClientState* s = new ClientState();
  return *s;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The TLS flag is part of the key, so a plain and a TLS channel to the same host and port are kept
// apart.
std::string cache_key(const NormalizedEndpoint& endpoint) { return (endpoint.tls ? "tls:" : "plain:") + endpoint.target; }

// The host of a normalised "host:port" target, brackets of an IPv6 literal removed.
std::string target_host(const std::string& target) {
  if (!target.empty() && target.front() == '[') {
    const std::size_t close = target.find(']');
    return close == std::string::npos ? target : target.substr(1, close - 1);
  }
  // Exactly one colon separates host and port. More than one without brackets is a bare IPv6
  // literal, which is returned whole.
  if (std::count(target.begin(), target.end(), ':') == 1) return target.substr(0, target.find(':'));
  return target;
}

bool loopback_host(const std::string& host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!starts_with(h, "127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  // The <= lets a trailing dot produce one last empty part, which is rejected. "127.1" has two
  // parts and fails the final count.
  while (start <= h.size()) {
    const std::size_t end = std::min(h.find('.', start), h.size());
    const std::string part = h.substr(start, end - start);
    // The length and digit tests come first, so std::stoi sees one to three digits and cannot
    // throw.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    if (end == h.size()) break;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace

NormalizedEndpoint normalize_endpoint(const std::string& endpoint) {
  NormalizedEndpoint out;
  std::string text = endpoint;
  if (starts_with(text, "grpcs://") || starts_with(text, "https://")) {
    text.erase(0, 8);
    out.tls = true;
  } else if (starts_with(text, "grpc://") || starts_with(text, "http://")) {
    text.erase(0, 7);
  }
  if (const std::size_t slash = text.find('/'); slash != std::string::npos) text.resize(slash);
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    // Colons inside the brackets belong to the address; only one right after the closing bracket
    // starts a port, so "[::1]" without TLS becomes "[::1]:50051".
    const std::size_t close = text.find(']');
    has_port = close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':';
  } else {
    has_port = text.find(':') != std::string::npos;
  }
  if (!has_port) text += out.tls ? ":443" : ":50051";
  out.target = std::move(text);
  return out;
}

void set_authorization_bearer_token(std::string token) {
  std::lock_guard<std::mutex> lock(state().token_mutex);
  state().token = std::move(token);
}

void add_trusted_service_host(std::string host) {
  std::lock_guard<std::mutex> lock(state().trust_mutex);
  state().trusted_hosts.insert(lower(std::move(host)));
}

bool endpoint_may_carry_token(const std::string& endpoint) {
  const NormalizedEndpoint normal = normalize_endpoint(endpoint);
  const std::string host = target_host(normal.target);
  // Loopback is accepted with or without TLS; another host needs both TLS and an entry in the host
  // list, compared without its port.
  if (loopback_host(host)) return true;
  if (!normal.tls) return false;
  std::lock_guard<std::mutex> lock(state().trust_mutex);
  return state().trusted_hosts.count(lower(host)) != 0;
}

void shutdown_live_update_client() {
  std::unordered_map<std::string, std::shared_ptr<grpc::Channel>> old;
  {
    std::lock_guard<std::mutex> lock(state().cache_mutex);
    // The swap empties the cache under the lock and the channels are released after it, so their
    // teardown does not block other users of the cache. Callers that still hold a channel keep it
    // alive.
    old.swap(state().channels);
  }
  old.clear();
  std::lock_guard<std::mutex> lock(state().token_mutex);
  state().token.clear();
}

std::shared_ptr<grpc::Channel> make_channel(const std::string& endpoint) {
  const NormalizedEndpoint normal = normalize_endpoint(endpoint);
  const std::string key = cache_key(normal);
  {
    std::lock_guard<std::mutex> lock(state().cache_mutex);
    auto it = state().channels.find(key);
    if (it != state().channels.end()) return it->second;
  }
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(protocol::max_message_bytes);
  arguments.SetMaxSendMessageSize(protocol::max_message_bytes);
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      normal.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(normal.target, credentials, arguments);
  channel->GetState(true);
  std::lock_guard<std::mutex> lock(state().cache_mutex);
  // The lock was not held while the channel was built, so another thread may have added one for
  // this key. emplace keeps that entry, this channel is dropped and both callers share the first.
  auto [it, inserted] = state().channels.emplace(key, channel);
  return it->second;
}

void invalidate_cached_channel(const std::string& endpoint, const std::shared_ptr<grpc::Channel>& channel) {
  const std::string key = cache_key(normalize_endpoint(endpoint));
  std::lock_guard<std::mutex> lock(state().cache_mutex);
  auto it = state().channels.find(key);
  // The pointer comparison keeps a caller with an old channel from evicting its replacement.
  if (it != state().channels.end() && it->second == channel) state().channels.erase(it);
}

void apply_authorization(grpc::ClientContext& context, const std::string& token, const std::string& endpoint) {
  std::string value = token;
  if (value.empty()) {
    std::lock_guard<std::mutex> lock(state().token_mutex);
    value = state().token;
  }
  if (value.empty()) return;
  if (!endpoint_may_carry_token(endpoint)) {
    // Said once per endpoint: the sign-in token never leaves for a host that is neither
    // loopback nor a trusted service host over TLS.
    std::lock_guard<std::mutex> lock(state().warned_mutex);
    if (state().warned_endpoints.insert(endpoint).second) {
      std::fprintf(stderr,
                   "Not sending the sign-in token to %s: it goes only to the service's own hosts over TLS or to "
                   "this machine\n",
                   endpoint.c_str());
    }
    return;
  }
  context.AddMetadata("authorization", "Bearer " + value);
}

bool runtime_logs_value_enabled(const char* value) {
  if (value == nullptr) return false;
  const std::string text = value;
  return !(text.empty() || text == "0" || text == "false" || text == "FALSE");
}

bool runtime_stream_logs() {
  // Read once, on first use; later changes of the variable have no effect.
  static const bool enabled = runtime_logs_value_enabled(std::getenv("NALVO_RUNTIME_LOGS"));
  return enabled;
}

bool wait_for_ready(grpc::Channel& channel, std::int64_t timeout_ms) {
  const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 1));
  while (true) {
    // The state is read again after each change, because a channel passes through connecting, and
    // perhaps a failed attempt, before it is ready. A failed attempt does not end the wait.
    const grpc_connectivity_state current = channel.GetState(true);
    if (current == GRPC_CHANNEL_READY) return true;
    if (!channel.WaitForStateChange(current, deadline)) return false;
  }
}

SubmitEditResult submit_result_from_ack(const protocol::v1::RuntimeAck& ack) {
  SubmitEditResult result;
  result.accepted = ack.accepted();
  result.revision = ack.revision();
  result.message = ack.message();
  result.created_prims.reserve(static_cast<std::size_t>(ack.created_prims_size()));
  for (const auto& prim : ack.created_prims()) result.created_prims.push_back({prim.entity_path(), prim.entity_id()});
  return result;
}

// Only the message is filled in; the other fields keep their defaults. A null call_name leaves out
// the log line.
SubmitEditResult failed_submit(const grpc::Status& status, const char* call_name) {
  if (call_name != nullptr) std::fprintf(stderr, "%s failed: %s\n", call_name, status.error_message().c_str());
  SubmitEditResult result;
  result.message = status.error_message();
  return result;
}

}  // namespace nalvo::transport
