/*
 * Keeps a process-wide table from URL scheme to Authentication implementation. add fills it, and
 * find cuts the scheme from an auth URL and returns the shared implementation, or an error listing
 * the registered schemes. The first find also loads the remote module and registers its
 * implementation under two schemes, before it looks at the URL.
 */
#include "drav_transport/auth/authentication.h"

#include <mutex>
#include <unordered_map>

#include "drav_transport/remote_module.h"

namespace drav_transport::auth {

namespace {

struct Registry {
  std::mutex mu;
  // Empty until the first add; find then reports an empty list.
  std::optional<std::unordered_map<std::string, std::shared_ptr<Authentication>>> map;
};

// The registry is never destroyed, so it stays usable while other statics are torn down at exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// A scheme name in the list of a failure message: quoted, with quotes and backslashes escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string resource_name(const drav_base::Context& repository_id) { return "zorq-" + repository_id.to_string(); }

ProtocolResult<void> add(std::string scheme, std::shared_ptr<Authentication> implementation) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // An entry already held for the scheme is replaced, so the last add wins.
  if (!r.map) r.map.emplace();
  (*r.map)[std::move(scheme)] = std::move(implementation);
  return {};
}

ProtocolResult<std::shared_ptr<Authentication>> find(const std::string& auth_url) {
  // The built-in implementation lives in the remote module, loaded on the first lookup; a
  // failed load registers nothing, so a later lookup tries again.
  {
    // This lock is separate from the registry's, which add takes itself. Holding it during the
    // load makes concurrent first lookups wait for one result.
    static std::mutex builtin_mu;
    static bool builtin = false;
    std::lock_guard lock(builtin_mu);
    if (!builtin) {
      auto loaded = remote::module();
      if (!loaded) return drav_base::Err(std::move(loaded).error());
      auto vorn = loaded.value()->authentication();
      (void)add("vorn-auth", vorn);
      (void)add("https", vorn);
      builtin = true;
    }
  }
  const auto separator = auth_url.find("://");
  if (separator == std::string::npos)
    return drav_base::Err(ProtocolError::internal("invalid auth URL (missing scheme): '" + auth_url + "'"));
  const std::string scheme = auth_url.substr(0, separator);
  std::shared_ptr<Authentication> found;
  std::string names = "[";
  {
    auto& r = registry();
    // The shared pointer is copied under the lock, so the implementation outlives a later
    // replacement.
    std::lock_guard lock(r.mu);
    if (r.map) {
      if (auto it = r.map->find(scheme); it != r.map->end()) found = it->second;
      bool first = true;
      for (const auto& [name, _] : *r.map) {
        if (!first) names += ", ";
        first = false;
        names += quoted(name);
      }
    }
  }
  names += "]";
  if (found) return found;
  return drav_base::Err(ProtocolError::internal("no authentication implementation registered for scheme '" + scheme +
                                                "' (available: " + names + ")"));
}

}  // namespace drav_transport::auth
