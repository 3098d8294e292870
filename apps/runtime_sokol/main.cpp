// vesk-player: opens a project package (--project PACKAGE.nalvoproject, or --scene FILE inside
// a package) and runs its world, in a window when a display is there and headless otherwise.
// VESK_PLAYER_RUN_SECONDS limits the run (headless runs default to 5 seconds).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "drav.h"
#include "nalvo/project/project.h"
#include "package_runner.h"
#include "package_session.h"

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
               "usage: vesk-player [--project PACKAGE.nalvoproject | --scene FILE] [--version]\n"
               "Runs the project's world in a window, or headless when no display is set.\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::filesystem::path scene;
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
      if ((argument == "--project" || argument == "--scene") && i + 1 < argc) {
        const std::filesystem::path path = argv[++i];
        scene = argument == "--project" ? nalvo::resolve_project_scene_path(path) : path;
        continue;
      }
      std::fprintf(stderr, "vesk-player: unknown argument \"%s\"\n", argument.c_str());
      print_usage(stderr);
      return 2;
    }
    std::printf("vesk-player %s (libdrav %s)\n", VESK_PLAYER_VERSION, drav_version());
    if (scene.empty()) {
      print_usage(stdout);
      return 0;
    }
    const double seconds = run_seconds_from_environment();
    vesk::PackageSession session(scene);
    session.print_loaded(stdout);
    std::fflush(stdout);
    if (display_available()) {
      if (seconds > 0) {
        std::printf("Running in a window for %.1f s\n", seconds);
      } else {
        std::printf("Running in a window until it is closed\n");
      }
      std::fflush(stdout);
      if (vesk::run_in_window(session, seconds) != 0) {
        std::printf("No window could be opened; running headless\n");
        vesk::run_headless(session, seconds > 0 ? seconds : default_headless_seconds);
      }
    } else {
      const double headless = seconds > 0 ? seconds : default_headless_seconds;
      std::printf("Running headless for %.1f s at 60 ticks a second\n", headless);
      std::fflush(stdout);
      vesk::run_headless(session, headless);
    }
    session.print_timings(stdout);
    return 0;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "vesk-player: %s\n", error.what());
    return 1;
  }
}
