#include "drav_transport/protocol.h"

#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "drav_transport/remote_module.h"

namespace drav_transport {

namespace {

std::mutex g_protocols_mu;
std::optional<std::unordered_map<std::string, std::shared_ptr<traits::Protocol>>> g_protocols;
// Set once the built-in schemes are registered; under g_builtins_mu.
std::mutex g_builtins_mu;
bool g_builtins = false;

constexpr std::array<std::string_view, 4> kNative = {"drav", "dravs", "zorq", "zorqs"};
constexpr std::array<std::string_view, 2> kGrpc = {"grpc", "grpcs"};

bool is_builtin(std::string_view scheme) {
  for (auto name : kNative)
    if (name == scheme) return true;
  for (auto name : kGrpc)
    if (name == scheme) return true;
  return false;
}

// The built-in implementations live in the remote module, which is loaded here, on the first
// lookup of one of their schemes. A failed load registers nothing, so a later lookup tries again.
ProtocolResult<void> register_builtins() {
  std::lock_guard lock(g_builtins_mu);
  if (g_builtins) return {};
  auto loaded = remote::module();
  if (!loaded) return drav_base::Err(std::move(loaded).error());
  const remote::Module& module = *loaded.value();
  // add never fails.
  for (auto name : kNative) (void)add_protocol(std::string(name), module.native_protocol());
  for (auto name : kGrpc) (void)add_protocol(std::string(name), module.grpc_protocol());
  g_builtins = true;
  return {};
}

}  // namespace

ProtocolResult<void> add_protocol(std::string scheme, std::shared_ptr<traits::Protocol> protocol) {
  std::lock_guard lock(g_protocols_mu);
  if (!g_protocols) g_protocols.emplace();
  (*g_protocols)[std::move(scheme)] = std::move(protocol);
  return {};
}

ProtocolResult<std::shared_ptr<traits::Protocol>> find_protocol(std::string_view scheme) {
  if (is_builtin(scheme)) {
    auto registered = register_builtins();
    if (!registered) return drav_base::Err(std::move(registered).error());
  }
  std::lock_guard lock(g_protocols_mu);
  if (!g_protocols) g_protocols.emplace();
  auto it = g_protocols->find(std::string(scheme));
  if (it == g_protocols->end())
    return drav_base::Err(ProtocolError::internal("protocol " + std::string(scheme) + " was not recognized"));
  return it->second;
}

}  // namespace drav_transport
