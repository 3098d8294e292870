#include "nalvo/client/startup_options.h"

#include <cstdio>
#include <random>

#include "nalvo/client/deep_links.h"

namespace nalvo::client {
namespace {

bool names_destination(const ClientTarget& t) {
  return !t.project_id.empty() || !t.scene.empty() || !t.capsule_id.empty();
}

bool is_web_url(const std::string& text) {
  for (const char* scheme : {"https://", "http://"}) {
    const std::string prefix = scheme;
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) {
      return text.find_first_of(" \t\r\n") == std::string::npos;
    }
  }
  return false;
}

// An address is "host", "host:port" or "scheme://host[:port]"; the port, when given, must be
// a number from 1 to 65535.
bool is_address(const std::string& text) {
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
  std::string rest = text;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  if (rest.empty()) return false;
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos || rest.find(']', colon) != std::string::npos) return rest.front() != ':';
  const std::string port = rest.substr(colon + 1);
  if (colon == 0 || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long value = std::stol(port);
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string player_window_title(bool local_development_mode) {
  return local_development_mode ? "Vesk Player (Local)" : "Vesk Player";
}

std::string new_uuid_text() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char b[16];
  for (unsigned char& v : b) v = static_cast<unsigned char>(byte(device));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

Startup read_startup(const std::vector<std::string>& arguments, const StartupEnvironment& environment) {
  Startup s;
  s.current_server_url = environment.hosted_server_url;
  for (const std::string& a : arguments) {
    if (a == "--local-mode") {
      s.local_development_mode = true;
      break;
    }
  }
  s.config.client_id = "linux-player-" + (environment.new_uuid ? environment.new_uuid() : new_uuid_text());
  s.config.address = environment.hosted_address;
  s.config.workspace = std::string(kDefaultWorkspace);

  std::optional<ClientTarget> link;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (std::optional<ClientTarget> parsed = parse_deep_link(a, environment.hosted_server_url);
        parsed && names_destination(*parsed)) {
      link = std::move(parsed);  // the last link wins
      s.explicit_target = true;
      continue;
    }
    if (a == "--local-mode") {
      s.local_development_mode = true;
      continue;
    }
    const bool takes_value = a == "--scene" || a == "--project" || a == "--project-id" || a == "--workspace" ||
                             a == "--ws" || a == "--client-id" || a == "--address" || a == "--project-server-url";
    // A mistyped option is refused rather than ignored: the player would otherwise start on
    // another target than the one asked for. Words that are not options are still only noted,
    // as a launcher may pass what is not meant for the player.
    if (!takes_value && a.size() > 1 && a.front() == '-') {
      s.errors.push_back("unknown option \"" + a + "\"");
      continue;
    }
    if (!takes_value) {
      s.notes.push_back("ignoring \"" + a + "\": it is neither an option nor a link to a project, scene or state");
      continue;
    }
    if (i + 1 >= arguments.size()) {
      s.errors.push_back(a + " needs a value");
      continue;
    }
    const std::string& value = arguments[++i];
    if (value.empty()) {
      s.errors.push_back(a + " needs a value that is not empty");
      continue;
    }
    if (a == "--scene") {
      s.config.scene = value;
      s.explicit_target = true;
    } else if (a == "--project") {
      s.config.scene = environment.resolve_project_scene ? environment.resolve_project_scene(value) : value;
      s.explicit_target = true;
    } else if (a == "--project-id") {
      s.config.project_id = value;
      s.explicit_target = true;
    } else if (a == "--workspace" || a == "--ws") {
      s.config.workspace = value;
    } else if (a == "--client-id") {
      s.config.client_id = value;
    } else if (a == "--address") {
      if (is_address(value)) {
        s.config.address = value;
      } else {
        s.errors.push_back("--address needs HOST:PORT (or a URL of the service), not \"" + value + "\"");
      }
    } else if (is_web_url(value)) {
      s.current_server_url = value;
    } else {
      s.errors.push_back("--project-server-url needs an http or https URL, not \"" + value + "\"");
    }
  }
  s.title = player_window_title(s.local_development_mode);

  if (s.explicit_target && !link && !s.config.project_id.empty()) {
    ClientTarget t;
    t.server_url = s.current_server_url;
    t.project_id = s.config.project_id;
    t.scene = s.config.scene;
    t.workspace = s.config.workspace;
    set_target_address(t, s.config.address);
    link = std::move(t);
  }
  if (link) {
    s.pending_deep_link = std::move(link);
    s.config.project_id.clear();
    s.config.scene.clear();
  } else if (!s.explicit_target && environment.load_last_target) {
    if (std::optional<PlayerTarget> last = environment.load_last_target()) {
      ClientTarget t;
      t.server_url = last->server_url;
      t.project_id = last->project_id;
      t.scene = last->scene;
      t.workspace = last->workspace;
      set_target_address(t, last->address);
      s.current_project_id = last->project_id;
      if (!last->server_url.empty()) s.current_server_url = last->server_url;
      s.pending_deep_link = std::move(t);
    }
  }
  return s;
}

}  // namespace nalvo::client
