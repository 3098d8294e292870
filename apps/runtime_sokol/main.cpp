// vesk-player: opens a project of the service (a link, --project-id, or the last target) and
// draws the world its runtime stream builds, following live edits; or opens a project package
// on disk (--project PACKAGE.nalvoproject, or --scene FILE inside a package) and runs its
// world.
// With a display it is the whole application, whatever it opens: a window with its menus, the
// browser sign-in, the project and workspace pickers, the connection sheets, input and
// picking, the world running in real time. VESK_PLAYER_RUN_SECONDS closes it after that many
// seconds.
// The session token comes from VESK_SESSION_TOKEN, else from the one kept for the hosted
// service (the desktop keyring, or a file only the user can read).
// Without a display, or with --frames or --png (scripted runs, tests), it runs headless: a
// package is ticked for VESK_PLAYER_RUN_SECONDS (5 by default), or drawn with --render for
// --frames frames (300 by default), the last one written to --png when given; a streamed
// world is drawn for --frames frames. A player started with a link while another one runs
// hands the link to it and exits.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav.h"
#include "nalvo/client/client_target.h"
#include "nalvo/client/deep_links.h"
#include "nalvo/client/link_forwarding.h"
#include "nalvo/client/service_settings.h"
#include "nalvo/client/session_token_store.h"
#include "nalvo/client/startup_options.h"
#include "nalvo/client/url_scheme_handler.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/frame/scene_render.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/project/project.h"
#include "nalvo/transport/grpc_client.h"
#include "local_package.h"
#include "package_runner.h"
#include "package_session.h"
#include "scene_rendering.h"
#include "shell_app.h"

namespace {

constexpr double default_headless_seconds = 5.0;

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Seconds from VESK_PLAYER_RUN_SECONDS; 0 when unset. A value that is not a positive number
// is refused rather than guessed at.
double run_seconds_from_environment() {
  const char* value = std::getenv("VESK_PLAYER_RUN_SECONDS");
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  if (end == value || *end != '\0' || !(seconds > 0) || seconds > 86400) {
    throw std::runtime_error(std::string("VESK_PLAYER_RUN_SECONDS must be a number of seconds, not \"") + value + "\"");
  }
  return seconds;
}

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: vesk-player [--project PACKAGE.nalvoproject | --scene FILE] [--render] [--frames N]\n"
               "                   [--png FILE] [--version]\n"
               "       vesk-player [--address HOST:PORT] [--scene SCENE] [--project-id ID] [--workspace W]\n"
               "                   [--client-id ID] [--project-server-url URL] [--local-mode] [--frames N]\n"
               "                   [--png FILE] [LINK]\n"
               "       vesk-player --install-url-handler\n"
               "Opens the project's world in the player's window, or headless when no display is set.\n"
               "Headless, --render draws it with the renderer; --frames sets how many frames and --png\n"
               "where the last one is written (both imply --render and a headless run). With a link,\n"
               "--project-id, or --address with --local-mode, the world comes from the service's\n"
               "runtime update stream and follows its live edits; with none of them the last project\n"
               "opened is opened again.\n"
               "--install-url-handler makes this player the desktop's handler of its links.\n");
}

// The line a refused command line ends with.
void print_usage_line(std::FILE* out) {
  std::fprintf(out, "usage: vesk-player [OPTION...] [LINK]; vesk-player --help lists the options\n");
}

}  // namespace

// The sign-in token goes only to the service's own hosts over TLS or to this machine: a
// target naming another host is refused before anything connects.
bool may_connect(const std::string& address, const std::string& token) {
  if (token.empty() || nalvo::transport::endpoint_may_carry_token(address)) return true;
  std::fprintf(stderr,
               "vesk-player: refusing to connect to %s: the sign-in token goes only to the service's own hosts over "
               "TLS or to this machine\n",
               address.c_str());
  return false;
}

bool names_destination(const nalvo::client::ClientTarget& t) {
  return !t.project_id.empty() || !t.scene.empty() || !t.capsule_id.empty();
}

// A link handed over by another player: the world switches to its target, unless the link
// names nothing to open or a host the token may not go to.
void open_handed_link(const std::string& link, nalvo::frame::LiveSceneSource& current) {
  std::optional<nalvo::client::ClientTarget> target =
      nalvo::client::parse_deep_link(link, nalvo::client::kHostedServiceBaseUrl);
  if (!target || !names_destination(*target)) {
    std::fprintf(stderr, "vesk-player: that link is not valid: %s\n", link.c_str());
    return;
  }
  const nalvo::client::ClientTarget t = nalvo::client::normalize_target(*target, nalvo::client::kHostedServiceBaseUrl);
  nalvo::frame::LiveSceneSource next = current;
  if (!t.address.empty()) next.address = t.address;
  if (!t.scene.empty()) next.scene = t.scene;
  if (!t.workspace.empty()) next.workspace = t.workspace;
  if (!t.project_id.empty()) next.project_id = t.project_id;
  if (!may_connect(next.address, next.auth_token)) return;
  current = next;
  std::printf("Opening a link from another player: %s, scene \"%s\" (workspace %s)\n", current.address.c_str(),
              current.scene.c_str(), current.workspace.c_str());
  std::fflush(stdout);
  nalvo::runtime::sokol_renderer_connect_to_authoring(current.address, current.scene, current.workspace,
                                                      current.project_id);
}

// Runs the world the service streams, drawn like a package scene; links other players hand
// over switch it to their target. Once the scene arrived, the target is remembered for the
// next launch.
int run_live(const nalvo::frame::LiveSceneSource& source, const vesk::SceneRenderingSettings& rendering,
             nalvo::client::LinkListener* listener, const std::string& server_url) {
  if (!may_connect(source.address, source.auth_token)) return 1;
  nalvo::frame::LiveSceneSource current = source;
  nalvo::frame::SceneRenderOptions options;
  options.width = rendering.width;
  options.height = rendering.height;
  options.png_path = rendering.png_path;
  options.frames = rendering.frames;
  if (listener != nullptr) {
    options.before_frame = [listener, &current] {
      for (const std::string& link : listener->take_links()) open_handed_link(link, current);
    };
  }
  std::printf("Connecting to %s for scene \"%s\" (workspace %s)\n", source.address.c_str(), source.scene.c_str(),
              source.workspace.c_str());
  std::fflush(stdout);
  nalvo::frame::LiveSceneReport live;
  const nalvo::frame::SceneRenderReport report = nalvo::frame::render_live_scene(source, options, &live);
  if (!report.ok) {
    std::fprintf(stderr, "vesk-player: %s\n", report.error.c_str());
    return 1;
  }
  std::printf("Scene arrived over the runtime stream at revision %llu, %u render items (%s)\n",
              static_cast<unsigned long long>(live.snapshot_revision), report.render_items,
              live.connection_status.c_str());
  std::printf("Live edits applied while running: %llu (world at revision %llu)\n",
              static_cast<unsigned long long>(live.revision - std::min(live.revision, live.snapshot_revision)),
              static_cast<unsigned long long>(live.revision));
  const std::vector<double>& ms = report.frame_milliseconds;
  std::printf("Frame timings: %zu frames; median %.2f ms, 95th percentile %.2f ms\n", ms.size(),
              nalvo::frame::percentile(ms, 0.5), nalvo::frame::percentile(ms, 0.95));
  for (const std::string& refusal : report.content_refusals) std::printf("Content refused: %s\n", refusal.c_str());
  if (!rendering.png_path.empty()) std::printf("Last frame written to %s\n", rendering.png_path.c_str());
  if (live.snapshot_received && !current.project_id.empty()) {
    nalvo::client::save_last_player_target({server_url, current.project_id, current.scene, current.workspace,
                                            current.address});
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    bool render = false;
    bool scripted = false;  // --frames or --png: a headless run of a fixed length
    bool install_url_handler = false;
    vesk::SceneRenderingSettings rendering;
    std::vector<std::string> shell_arguments;
    for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      if (argument == "--version") {
        std::printf("vesk-player %s\nlibdrav %s\n", VESK_PLAYER_VERSION, drav_version());
        return 0;
      }
      if (argument == "--help" || argument == "-h") {
        print_usage(stdout);
        return 0;
      }
      if (argument == "--install-url-handler") {
        install_url_handler = true;
        continue;
      }
      if (argument == "--render") {
        render = true;
        continue;
      }
      if ((argument == "--frames" || argument == "--png") && i + 1 >= argc) {
        std::fprintf(stderr, "vesk-player: %s needs a value\n", argument.c_str());
        print_usage_line(stderr);
        return 2;
      }
      if (argument == "--frames") {
        char* end = nullptr;
        const long frames = std::strtol(argv[++i], &end, 10);
        if (end == argv[i] || *end != '\0' || frames < 1 || frames > 1000000) {
          std::fprintf(stderr, "vesk-player: --frames needs a number of frames, not \"%s\"\n", argv[i]);
          print_usage_line(stderr);
          return 2;
        }
        rendering.frames = static_cast<int>(frames);
        render = scripted = true;
        continue;
      }
      if (argument == "--png") {
        rendering.png_path = argv[++i];
        render = scripted = true;
        continue;
      }
      shell_arguments.push_back(argument);
    }
    if (install_url_handler) {
      const std::filesystem::path entry =
          nalvo::client::install_url_scheme_handler(std::filesystem::read_symlink("/proc/self/exe"));
      std::printf("Installed %s as the handler of vesk, vesk-player, vesk-editor and nalvo links\n", entry.c_str());
      return 0;
    }
    nalvo::client::StartupEnvironment environment;
    environment.hosted_server_url = nalvo::client::hosted_service_base_url();
    environment.hosted_address = nalvo::client::hosted_service_address();
    environment.load_last_target = nalvo::client::load_last_player_target;
    environment.resolve_project_scene = [](const std::string& path) {
      vesk::check_project_package(path);
      return nalvo::resolve_project_scene_path(path).string();
    };
    // A link given to this player goes to the player already running, when there is one: it
    // takes the sign-in's answer, and shows its sheet for a link it cannot open.
    std::string link_argument;
    bool link_usable = false;
    for (size_t i = 0; i < shell_arguments.size(); ++i) {
      const std::string& argument = shell_arguments[i];
      if (argument.rfind("--", 0) == 0) {
        for (const char* option : {"--scene", "--project", "--project-id", "--workspace", "--ws", "--client-id",
                                   "--address", "--project-server-url"}) {
          if (argument == option) ++i;  // its value is no link
        }
        continue;
      }
      if (argument.find("://") == std::string::npos) continue;
      const std::optional<nalvo::client::ClientTarget> link =
          nalvo::client::parse_deep_link(argument, environment.hosted_server_url);
      link_argument = argument;
      link_usable = link && names_destination(*link);
    }
    const std::filesystem::path socket = nalvo::client::link_socket_path();
    if (!link_argument.empty() && !socket.empty() &&
        nalvo::client::forward_link_to_running_player(link_argument, socket)) {
      std::printf("Handed the link to the player that is already running\n");
      return 0;
    }
    if (!link_argument.empty() && !link_usable) {
      std::fprintf(stderr, "vesk-player: that link is not valid: %s\n", link_argument.c_str());
      return 2;
    }
    const nalvo::client::Startup startup = nalvo::client::read_startup(shell_arguments, environment);
    // A command line that ends the player gets its errors alone: the words noted beside them
    // ("--frame 3" leaves "3") are most likely the values of the options it refused.
    if (!startup.errors.empty()) {
      for (const std::string& error : startup.errors) std::fprintf(stderr, "vesk-player: %s\n", error.c_str());
      print_usage_line(stderr);
      return 2;
    }
    for (const std::string& note : startup.notes) std::fprintf(stderr, "vesk-player: %s\n", note.c_str());
    // Checked on every road, so a mistyped value never passes silently.
    const double run_seconds = run_seconds_from_environment();
    std::printf("vesk-player %s (libdrav %s)\n", VESK_PLAYER_VERSION, drav_version());
    // With a display, the player is the whole application, for a package on disk as for the
    // service's projects. Scripted runs (--frames, --png) stay headless.
    nalvo::client::Startup app_startup = startup;
    const bool package_scene = !startup.pending_deep_link && !startup.local_development_mode &&
                               !startup.config.scene.empty() && !vesk::package_for_scene(startup.config.scene).empty();
    if (display_available() && !scripted &&
        (package_scene || startup.pending_deep_link || startup.local_development_mode || startup.config.scene.empty())) {
      vesk::shell::ShellAppOptions app;
      if (package_scene) {
        const vesk::LocalPackageScene package = vesk::read_local_package_scene(startup.config.scene);
        std::printf("Opening package %s: \"%s\", scene %s\n", package.project.root.c_str(),
                    nalvo::displayed_project_text(package.project.manifest.name).c_str(), package.scene.c_str());
        app_startup.package_on_disk = true;
        app.package_snapshot = nalvo::encode_snapshot(package.loaded.snapshot);
        app.package_name = "\"" + nalvo::displayed_project_text(package.project.manifest.name) + "\"";
      }
      app.startup = app_startup;
      app.link_socket = socket;
      app.seconds = run_seconds;
      if (vesk::shell::run_player_shell(std::move(app)) == 0) return 0;
      std::printf("No window could be opened; running headless\n");
      std::fflush(stdout);
    }
    // The session token: VESK_SESSION_TOKEN when set, else the one kept for the hosted service.
    std::string token;
    if (const char* given = std::getenv("VESK_SESSION_TOKEN"); given != nullptr) {
      token = given;
    } else if (std::unique_ptr<nalvo::client::SessionTokenStore> store = nalvo::client::open_session_token_store()) {
      token = store->load(nalvo::client::session_token_account("", environment.hosted_server_url));
    }
    nalvo::frame::LiveSceneSource source;
    source.address = startup.config.address;
    source.scene = startup.config.scene;
    source.workspace = startup.config.workspace;
    source.auth_token = token;
    source.client_id = startup.config.client_id;
    std::string server_url = startup.current_server_url;
    bool live = false;
    if (startup.pending_deep_link) {
      const nalvo::client::ClientTarget t =
          nalvo::client::normalize_target(*startup.pending_deep_link, environment.hosted_server_url);
      if (!t.address.empty()) source.address = t.address;
      source.scene = !t.scene.empty() ? t.scene : "Scenes/Main.usda";
      if (!t.workspace.empty()) source.workspace = t.workspace;
      source.project_id = t.project_id;
      if (!t.server_url.empty()) server_url = t.server_url;
      live = true;
    } else if (startup.local_development_mode && !startup.config.scene.empty()) {
      live = true;  // the scene of the service named by --address, on this machine
    }
    if (live) {
      std::unique_ptr<nalvo::client::LinkListener> listener;
      if (!socket.empty()) {
        try {
          listener = std::make_unique<nalvo::client::LinkListener>(socket);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "vesk-player: links opened later will not reach this player: %s\n", error.what());
        }
      }
      return run_live(source, rendering, listener.get(), server_url);
    }
    const std::filesystem::path scene = startup.config.scene;
    if (scene.empty()) {
      print_usage(stdout);
      return 0;
    }
    vesk::PackageSession session(scene);
    session.print_loaded(stdout);
    std::fflush(stdout);
    if (render) return vesk::render_package_scene(scene, rendering);
    const double headless = run_seconds > 0 ? run_seconds : default_headless_seconds;
    std::printf("Running headless for %.1f s at 60 ticks a second\n", headless);
    std::fflush(stdout);
    vesk::run_headless(session, headless);
    session.print_timings(stdout);
    return 0;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "vesk-player: %s\n", error.what());
    return 1;
  }
}
