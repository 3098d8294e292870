/*
 * Parses links into a ClientTarget and builds links and content paths as text. Parsing splits a
 * link into scheme, authority, path and query; the route or path fills the target first, query
 * items are laid over it, then ports are checked and the target is normalized. The project and
 * capsule builders write the same /p/ paths and short query keys that the parser reads, so the two
 * sides must change together. A link or key that can't be used gives an empty optional, and the
 * functions share no mutable state.
 */
#include "nalvo/client/deep_links.h"

#include <array>

#include "text.h"

namespace nalvo::client {
namespace {

using QueryValues = std::map<std::string, std::vector<std::string>>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text passes, so callers must check the length themselves.
bool is_hex(std::string_view text) {
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_tick(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap unnoticed.
    // With 1844674407370955161 read so far, a next digit of 5 just fits the 64-bit maximum, while
    // 6 lowers the limit to 1844674407370955160 and the text is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Picks the separator by looking for a '?' already in the link, so it can follow any mix of
// earlier parameters. The value is encoded but the name is written as given, so names must be
// plain text.
void append_parameter(std::string& link, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  link += link.find('?') == std::string::npos ? '?' : '&';
  link += name;
  link += '=';
  link += url_encode(value);
}

// Trailing slashes go because the callers append a path that starts with one; "base//" becomes
// "base". An empty server falls back to the hosted service.
std::string link_base(std::string_view server_url) {
  std::string base(server_url.empty() ? kHostedServiceBaseUrl : server_url);
  while (base.size() >= 2 && base.back() == '/') base.pop_back();
  return base;
}

void append_scope_parameters(std::string& link, std::string_view scene, std::string_view workspace) {
  append_parameter(link, "s", portable_scene_reference(scene));
  // The default workspace is left out to keep the link short, and an empty one is dropped by
  // append_parameter.
  if (workspace != kDefaultWorkspace) append_parameter(link, "w", workspace);
}

// The port an address names as written ("" when it names none), read the way
// set_target_address reads it.
std::string address_port_text(std::string_view address) {
  if (const std::size_t scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    address.remove_prefix(scheme_end + 3);
  }
  address = address.substr(0, std::min(address.find_first_of("/?#"), address.size()));
  // A bracketed host may hold colons of its own, so the port counts only when a colon follows the
  // closing bracket directly: "[x]:80" gives "80" and "[x]" gives nothing.
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return {};
    return std::string(address.substr(close + 2));
  }
  const std::size_t colon = address.find(':');
  // Two or more colons without brackets can't be split into host and port with certainty, so no
  // port is reported.
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return {};
  return std::string(address.substr(colon + 1));
}

// A port the link writes as a number beyond what a port can be: the link is broken, and
// connecting to what is left of it would only retry in vain.
bool out_of_range_port(std::string_view text) {
  // Text that isn't purely digits is not judged here; only numbers that are too large count.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Leading zeros don't count: "00080" has two digits and passes, while "065536" has five and
  // fails. At equal length, comparing the text orders it as the numbers would, and no conversion
  // can overflow.
  const std::size_t digits = text.size() - std::min(text.find_first_not_of('0'), text.size());
  return digits > 5 || (digits == 5 && text.substr(text.size() - 5) > "65535");
}

// The lower-cased authority selects the field, and the path without its leading slash becomes the
// value, so project/Foo sets the project name to "Foo". Object paths keep their slash because they
// are stored as selection paths.
void apply_app_route(ClientTarget& target, const std::string& authority, const std::string& path) {
  const std::string route = ascii_lower(authority);
  const std::string tail = path.size() > 1 ? path.substr(1) : std::string();
  if (route == "project") {
    if (path.size() > 1) target.project_name = tail;
  } else if (route == "runtime") {
    if (path.size() > 1) target.runtime_id = tail;
  } else if (route == "object") {
    if (!path.empty()) append_unique(target.selection_paths, path);
  } else if (route == "state" || route == "capsule") {
    if (path.size() > 1) target.capsule_id = tail;
  } else if (route == "connect" || route == "open" || route == "auth-callback" || route == "setup-agent" ||
             route.empty()) {
    // Routes without a destination of their own: the query says where.
  } else {
    // An authority that is no known route is taken as the address to connect to, in its original
    // spelling.
    set_target_address(target, authority);
  }
}

// Expects the decoded path. From "/p/12/state/ab" the project id becomes "12" and the capsule id
// "ab"; a path outside /p/ leaves the target untouched, and an unknown part after the id is
// ignored.
void apply_web_path(ClientTarget& target, const std::string& path) {
  if (path.rfind("/p/", 0) != 0) return;
  const std::string rest = path.substr(3);
  const std::size_t slash = rest.find('/');
  target.project_id = rest.substr(0, slash);
  if (slash == std::string::npos) return;
  const std::string_view after(std::string_view(rest).substr(slash));
  if (after.rfind("/state/", 0) == 0) {
    target.capsule_id = after.substr(7);
  } else if (after.rfind("/runtime/", 0) == 0) {
    target.runtime_id = after.substr(9);
  }
}

// Runs after the route or path has been applied and expects lower-case keys, which the parser
// ensures. In each key list the earlier names take precedence over the later ones.
void apply_query(ClientTarget& target, const QueryValues& query) {
  const auto has_any = [&](std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
      auto it = query.find(std::string(key));
      if (it != query.end() && !it->second.empty()) return true;
    }
    return false;
  };
  const auto value = [&](std::initializer_list<std::string_view> keys) {
    return first_value(query, std::vector<std::string_view>(keys));
  };
  // Keeps what the path supplied unless the query carries text for the field. The fields assigned
  // directly below are set from the query alone.
  const auto replace_if_set = [&](std::string& field, std::initializer_list<std::string_view> keys) {
    std::string v = value(keys);
    if (!v.empty()) field = std::move(v);
  };
  replace_if_set(target.server_url, {"server"});
  replace_if_set(target.project_id, {"p", "projectid"});
  target.project_root = value({"projectroot"});
  target.scene = value({"s", "scene"});
  target.workspace = value({"w", "workspace", "ws", "sourceworkspace"});
  target.active_layer = value({"activelayer", "layer"});
  target.client_id = value({"clientid"});
  replace_if_set(target.runtime_id, {"runtime", "runtimeid"});
  target.runtime_instance_id = value({"runtimeinstance", "runtimeinstanceid", "instance"});
  replace_if_set(target.capsule_id, {"capsule", "capsuleid", "state"});
  target.tick = parse_tick(value({"tick", "t"}));
  const std::string pause = ascii_lower(value({"pause", "pauseonopen"}));
  target.pause_on_open = pause == "1" || pause == "true" || pause == "yes";
  target.camera = value({"camera"});
  target.inspect_path = value({"inspect", "inspectpath"});
  target.debug_view = value({"debug", "debugview"});
  target.test_failure_id = value({"failure", "testfailure", "testfailureid"});
  replace_if_set(target.project_name, {"project", "name"});
  // Address comes before host and port so that those more specific items can override parts of it.
  if (std::string address = value({"address"}); !address.empty()) set_target_address(target, std::move(address));
  if (std::string host = value({"host"}); !host.empty()) {
    target.host = std::move(host);
    // Once host or port overrides the address, the stored address no longer describes the target.
    // Clearing it also takes it out of the port check made after the query is applied.
    target.address.clear();
  }
  if (has_any({"port"})) {
    if (const auto port = parse_port(value({"port"}))) {
      target.port = *port;
      target.address.clear();
    }
  }
  if (has_any({"web", "webport", "webeditorport"})) {
    if (const auto port = parse_port(value({"web", "webport", "webeditorport"}))) target.web_port = *port;
  }
  // Selections accumulate from all four keys instead of the first one found. They are added key by
  // key in this order, not in the order the link lists them, after a path taken from an object
  // route.
  for (const char* key : {"o", "select", "object", "path"}) {
    auto it = query.find(key);
    if (it == query.end()) continue;
    for (const std::string& path : it->second) append_unique(target.selection_paths, path);
  }
}

}  // namespace

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both hex digits must be present and valid, otherwise the '%' is kept as an ordinary
    // character: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2" at the end stays as it is.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The unsigned copy keeps the shift below from giving a negative index for bytes above 127. A
    // space, 32, becomes "%20", and '+' is escaped too, since url_decode would read it as a space.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 15]);
    }
  }
  return out;
}

// Stops at the first key that is present, even when its value is empty, so an empty item hides the
// aliases listed after it. Of repeated items the first counts.
std::string first_value(const QueryValues& query, const std::vector<std::string_view>& keys) {
  for (std::string_view key : keys) {
    auto it = query.find(std::string(key));
    if (it != query.end() && !it->second.empty()) return it->second.front();
  }
  return {};
}

std::optional<ClientTarget> parse_deep_link(std::string_view link, std::string_view default_server_url) {
  if (link.size() < 3) return std::nullopt;
  const std::size_t separator = link.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(link.substr(0, separator));
  const bool app_link = scheme == "vesk-player" || scheme == "vesk-editor" || scheme == "vesk" || scheme == "nalvo";
  const bool web_link = scheme == "https" || scheme == "http";
  if (!app_link && !web_link) return std::nullopt;

  const std::string_view rest = link.substr(separator + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  ClientTarget target;
  // Web links name their own server, kept exactly as written up to the end of the authority. App
  // links name none there and start from the default.
  target.server_url = app_link ? std::string(default_server_url) : std::string(link.substr(0, separator + 3 + authority_end));

  const std::string authority = url_decode(rest.substr(0, authority_end));
  std::string path;
  std::size_t cursor = authority_end;
  if (cursor < rest.size() && rest[cursor] == '/') {
    const std::size_t path_end = std::min(rest.find_first_of("?#", cursor), rest.size());
    path = url_decode(rest.substr(cursor, path_end - cursor));
    cursor = path_end;
  }
  std::string_view query_text;
  const std::size_t question = rest.find('?');
  const std::size_t hash = rest.find('#');
  // A '?' after the '#' belongs to the fragment and starts no query.
  if (question != std::string_view::npos && (hash == std::string_view::npos || question < hash)) {
    const std::size_t query_end = hash == std::string_view::npos ? rest.size() : hash;
    query_text = rest.substr(question + 1, query_end - question - 1);
  }

  if (web_link) {
    apply_web_path(target, path);
  } else {
    apply_app_route(target, authority, path);
  }

  QueryValues query;
  std::size_t start = 0;
  while (start <= query_text.size() && !query_text.empty()) {
    const std::size_t end = std::min(query_text.find('&', start), query_text.size());
    const std::string_view item = query_text.substr(start, end - start);
    const std::size_t equals = item.find('=');
    // Decoding happens after the split, so an escaped '&' or '=' stays inside its key or value. An
    // item without '=' gets an empty value.
    std::string key = ascii_lower(url_decode(item.substr(0, equals)));
    std::string value = equals == std::string_view::npos ? std::string() : url_decode(item.substr(equals + 1));
    // Empty items, as in "a=1&&b=2", are dropped here, and repeated keys keep their values in link
    // order.
    if (!key.empty()) query[std::move(key)].push_back(std::move(value));
    if (end == query_text.size()) break;
    start = end + 1;
  }
  apply_query(target, query);

  // The ports the link names must be ports: the address's (of the authority or the "address"
  // item) a number from 1 to 65535, the "port" and "web" items not numbers beyond that.
  if (!target.address.empty()) {
    const std::string port = address_port_text(target.address);
    if (!port.empty() && !parse_port(port)) return std::nullopt;
  }
  for (const char* key : {"port", "web", "webport", "webeditorport"}) {
    const auto it = query.find(key);
    if (it == query.end()) continue;
    // Every repetition is checked, including values that apply_query didn't use.
    for (const std::string& value : it->second) {
      if (out_of_range_port(value)) return std::nullopt;
    }
  }

  target = normalize_target(std::move(target), default_server_url);
  if (!target_has_destination(target)) return std::nullopt;
  return target;
}

std::string project_deep_link(std::string_view server_url, std::string_view project_id, std::string_view scene,
                              std::string_view workspace) {
  std::string link = link_base(server_url) + "/p/" + url_encode(project_id);
  append_scope_parameters(link, scene, workspace);
  return link;
}

// Tick 42 with pause gives "?tick=42&pause=1"; without a tick, pause has to open the query itself.
std::string runtime_deep_link(std::string_view runtime_id, std::optional<std::uint64_t> tick, bool pause) {
  std::string link = "vesk://runtime/" + url_encode(runtime_id);
  if (tick) link += "?tick=" + std::to_string(*tick);
  if (pause) link += tick ? "&pause=1" : "?pause=1";
  return link;
}

std::string runtime_capsule_deep_link(std::string_view server_url, std::string_view project_id,
                                      std::string_view capsule_id, std::optional<std::uint64_t> tick,
                                      std::string_view inspect_path, std::string_view scene,
                                      std::string_view workspace) {
  std::string link = link_base(server_url) + "/p/" + url_encode(project_id) + "/state/" + url_encode(capsule_id);
  if (tick) link += "?tick=" + std::to_string(*tick);
  // The scope parameters must be appended after this, since append_parameter finds the right
  // separator by itself while this line only looks at the tick.
  if (!inspect_path.empty()) link += (tick ? "&inspect=" : "?inspect=") + url_encode(inspect_path);
  append_scope_parameters(link, scene, workspace);
  return link;
}

std::optional<std::string> runtime_capsule_content_path(std::string_view key) {
  // 71 is the 7 characters of the prefix plus 64 hex digits. Digits are lower-cased so that both
  // spellings of a key lead to one path.
  if (key.size() == 71 && key.rfind("sha256:", 0) == 0 && is_hex(key.substr(7))) {
    return "/api/content/sha256/" + ascii_lower(key.substr(7));
  }
  if (key.rfind("drav:v1:", 0) == 0) {
    const std::string_view parts = key.substr(8);
    const std::size_t first = parts.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = parts.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view a = parts.substr(0, first);
    const std::string_view b = parts.substr(first + 1, second - first - 1);
    // The third part takes everything after the second colon, so a surplus colon ends up in it and
    // fails the hex test.
    const std::string_view c = parts.substr(second + 1);
    if (a.size() == 32 && b.size() == 64 && c.size() == 32 && is_hex(a) && is_hex(b) && is_hex(c)) {
      return "/api/content/drav/v1/" + ascii_lower(a) + "/" + ascii_lower(b) + "/" + ascii_lower(c);
    }
  }
  return std::nullopt;
}

}  // namespace nalvo::client
