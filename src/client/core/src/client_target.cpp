/*
 * Turns loosely written targets into comparable ones and answers whether two targets mean the same
 * place. normalize_target is the centre: it fills defaults, derives host and port through
 * set_target_address, drops repeated selections and shortens the scene path. The scope comparisons
 * and target_has_render_scope run on such copies, so callers may pass raw targets and keep them
 * unchanged. target_has_destination and target_matches_service read the fields as given.
 */
#include "nalvo/client/client_target.h"

#include <algorithm>

#include "text.h"

namespace nalvo::client {

std::optional<std::int32_t> parse_port(std::string_view text) {
  // Ten digits at most keep the sum far inside 64 bits, so the range check below sees the true
  // value. Leading zeros pass: "0080" gives 80.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void set_target_address(ClientTarget& target, std::string address) {
  target.address = address;
  std::string copy = std::move(address);
  std::int32_t default_port = 50051;
  if (const std::size_t scheme_end = copy.find("://"); scheme_end != std::string::npos) {
    const std::string scheme = ascii_lower(std::string_view(copy).substr(0, scheme_end));
    if (scheme == "grpcs" || scheme == "https") {
      default_port = 443;
    } else if (scheme == "http") {
      default_port = 80;
    }
    copy.erase(0, scheme_end + 3);
  }
  // Cut before colons are counted, so that a colon in a path or query is not taken for a port.
  if (const std::size_t cut = copy.find_first_of("/?#"); cut != std::string::npos) copy.resize(cut);

  std::string host = copy;
  std::string port_text;
  // Brackets set an IPv6 host apart from its port: "[::1]:9000" gives "::1" and 9000. Without a
  // closing bracket the whole text stays the host.
  if (!copy.empty() && copy.front() == '[') {
    if (const std::size_t close = copy.find(']'); close != std::string::npos) {
      host = copy.substr(1, close - 1);
      if (close + 1 < copy.size() && copy[close + 1] == ':' && close + 2 < copy.size()) port_text = copy.substr(close + 2);
    }
  } else if (std::count(copy.begin(), copy.end(), ':') == 1) {
    const std::size_t colon = copy.find(':');
    host = copy.substr(0, colon);
    port_text = copy.substr(colon + 1);
  }
  target.host = std::move(host);
  target.port = parse_port(port_text).value_or(default_port);
}

std::string portable_scene_reference(std::string_view scene) {
  std::string text(trim_ascii_space(scene));
  // Done first, so that the checks below need to know only one separator.
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.rfind("./", 0) == 0) text.erase(0, 2);
  if (text.empty()) return {};
  const std::string lower = ascii_lower(text);
  constexpr std::string_view package_suffix = ".nalvoproject/";
  // The search ignores case, but the cut is made in the original text, which keeps its case. It
  // comes before the absolute-path checks, so "C:\w\Demo.nalvoproject\scenes\a" still becomes
  // "scenes/a". The last package in the path counts.
  if (const std::size_t at = lower.rfind(package_suffix); at != std::string::npos) {
    text = text.substr(at + package_suffix.size());
    const std::size_t first = text.find_first_not_of('/');
    if (first == std::string::npos) return {};
    text.erase(0, first);
  }
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.front() == '/') return {};
  if (text.size() >= 3 && is_letter(text[0]) && text[1] == ':' && text[2] == '/') return {};
  if (text == ".." || text.rfind("../", 0) == 0 || text.find("/../") != std::string::npos) return {};
  return text;
}

void append_unique(std::vector<std::string>& list, const std::string& text) {
  if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(text);
}

ClientTarget normalize_target(ClientTarget target, std::string_view default_server_url) {
  if (target.server_url.empty()) target.server_url = default_server_url;
  while (target.server_url.size() >= 2 && target.server_url.back() == '/') target.server_url.pop_back();
  if (target.workspace.empty()) target.workspace = kDefaultWorkspace;
  // A non-empty address wins: it overwrites any host and port set separately. The default port
  // below serves targets that name only a host.
  if (!target.address.empty()) {
    set_target_address(target, std::string(target.address));
  } else if (!target.host.empty() && target.port == 0) {
    target.port = 50051;
  }
  std::vector<std::string> paths;
  // First occurrences keep their order: "a", "", "b", "a" becomes "a", "b".
  for (const std::string& path : target.selection_paths) append_unique(paths, path);
  target.selection_paths = std::move(paths);
  if (!target.project_id.empty() && !target.scene.empty()) {
    std::string portable = portable_scene_reference(target.scene);
    // A scene that cannot be made portable keeps its text rather than being emptied.
    if (!portable.empty()) target.scene = std::move(portable);
  }
  return target;
}

// Server, workspace, layer and port do not count, since alone they name nothing to open.
bool target_has_destination(const ClientTarget& t) {
  return !t.project_id.empty() || !t.project_root.empty() || !t.project_name.empty() || !t.scene.empty() ||
         !t.address.empty() || !t.host.empty() || !t.selection_paths.empty() || !t.runtime_id.empty() ||
         !t.capsule_id.empty();
}

bool target_has_render_scope(const ClientTarget& target) {
  const ClientTarget t = normalize_target(target, kHostedServiceBaseUrl);
  return !t.scene.empty() && (!t.project_id.empty() || !t.project_root.empty() || !t.project_name.empty() ||
                              !t.address.empty() || !t.host.empty());
}

bool target_matches_service(const ClientTarget& target, std::string_view project_name, std::string_view scene) {
  // An empty project name or scene in the target matches anything. Names compare without regard to
  // case, scenes exactly.
  const bool name_matches = target.project_name.empty() ||
                            (target.project_name.size() == project_name.size() &&
                             ascii_lower(target.project_name) == ascii_lower(project_name));
  return name_matches && (target.scene.empty() || target.scene == scene);
}

namespace {

// Expects normalised targets, so that target_matches_active_scope can normalise once and reuse its
// copies. The project name is not compared.
bool same_project_scope_normalised(const ClientTarget& a, const ClientTarget& b) {
  return a.server_url == b.server_url && a.project_id == b.project_id && a.project_root == b.project_root &&
         a.scene == b.scene;
}

bool same_workspace_scope_normalised(const ClientTarget& a, const ClientTarget& b) {
  return same_project_scope_normalised(a, b) && a.workspace == b.workspace && a.active_layer == b.active_layer;
}

}  // namespace

bool same_project_scope(const ClientTarget& a, const ClientTarget& b) {
  return same_project_scope_normalised(normalize_target(a, kHostedServiceBaseUrl), normalize_target(b, kHostedServiceBaseUrl));
}

bool same_workspace_scope(const ClientTarget& a, const ClientTarget& b) {
  return same_workspace_scope_normalised(normalize_target(a, kHostedServiceBaseUrl),
                                         normalize_target(b, kHostedServiceBaseUrl));
}

bool target_matches_active_scope(const ClientTarget& candidate, const ClientTarget& active) {
  const ClientTarget c = normalize_target(candidate, kHostedServiceBaseUrl);
  const ClientTarget a = normalize_target(active, kHostedServiceBaseUrl);
  if (!same_workspace_scope_normalised(c, a)) return false;
  if (!c.address.empty()) return c.address == a.address;
  if (c.host.empty()) return true;
  return c.host == a.host && c.port == a.port;
}

}  // namespace nalvo::client
