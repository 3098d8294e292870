#pragma once

// Deep links: app links ("vesk-player", "vesk-editor", "vesk", "nalvo") and web links to the
// service, parsed into a ClientTarget, and the builders of project, runtime and recorded-state
// links. Pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nalvo/client/client_target.h"

namespace nalvo::client {

// Nothing when the link has no "://", an unknown scheme, names no destination, or names a
// port that cannot be one (an address's port that is not a number from 1 to 65535, a "port"
// or "web" item beyond 65535).
std::optional<ClientTarget> parse_deep_link(std::string_view link, std::string_view default_server_url);

// '%' and two hexadecimal digits give their byte, '+' a space; a broken escape stays as text.
std::string url_decode(std::string_view text);
// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper case).
std::string url_encode(std::string_view text);
std::string first_value(const std::map<std::string, std::vector<std::string>>& query,
                        const std::vector<std::string_view>& keys);

std::string project_deep_link(std::string_view server_url, std::string_view project_id, std::string_view scene,
                              std::string_view workspace);
std::string runtime_deep_link(std::string_view runtime_id, std::optional<std::uint64_t> tick, bool pause);
std::string runtime_capsule_deep_link(std::string_view server_url, std::string_view project_id,
                                      std::string_view capsule_id, std::optional<std::uint64_t> tick,
                                      std::string_view inspect_path, std::string_view scene,
                                      std::string_view workspace);
// The service content path of a content key, or nothing for a key of no known form.
std::optional<std::string> runtime_capsule_content_path(std::string_view content_key);

}  // namespace nalvo::client
