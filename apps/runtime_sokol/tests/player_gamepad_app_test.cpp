// A game controller in the running player, on a virtual X server: an SDL virtual controller
// attached while the package runs is found, its left stick moves the puck through the
// behaviour's input, its A button reaches the behaviour as a jump, and once detached the world
// sees no controller and the puck stops; a controller attached again is found again.

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "demo_package.h"
#include "isolated_home.h"
#include "local_package.h"
#include "nalvo/client/startup_options.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/host/device_input.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/payloads/ui_payloads.h"
#include "nalvo/project/project.h"
#include "shell_app.h"

namespace {

using vesk::shell::ShellAppDriver;
using Clock = std::chrono::steady_clock;

struct Step {
  std::string name;
  std::function<bool(ShellAppDriver&)> run;  // true when done
};

struct Seen {
  bool connected = false;  // as the world's input state holds it
  float puck_x = 0;
  std::string status;
};

Seen read_world() {
  nalvo::runtime::RuntimeAppState& s = nalvo::runtime::app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  Seen seen;
  seen.connected = s.input.gamepad.connected;
  if (const auto* t = s.world.registry().try_get<nalvo::RuntimeTransform>(nalvo::make_stable_entity_id("/World/Puck"))) {
    seen.puck_x = t->translation[0];
  }
  if (const auto* text = s.world.registry().try_get<nalvo::UiText>(nalvo::make_stable_entity_id("/World/Hud/Panel/Status"))) {
    seen.status = text->text;
  }
  return seen;
}

// A controller as SDL's virtual joystick driver makes one: every standard axis and button.
struct VirtualController {
  int device = -1;
  SDL_Joystick* joystick = nullptr;

  void attach() {
    device = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                       SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(device, 0) << SDL_GetError();
    joystick = SDL_JoystickOpen(device);
    ASSERT_NE(joystick, nullptr) << SDL_GetError();
  }
  void detach() {
    if (joystick == nullptr) return;
    SDL_JoystickClose(joystick);
    joystick = nullptr;
    EXPECT_EQ(SDL_JoystickDetachVirtual(device), 0) << SDL_GetError();
  }
  void stick_x(Sint16 value) { SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, value); }
  void button_a(bool down) { SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, down ? 1 : 0); }
};

TEST(PlayerGamepadApplication, AVirtualControllerDrivesTheBehaviourWhileAttached) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under a virtual X server";
  const std::filesystem::path home = vesk::test::make_isolated_home("player-gamepad");
  const std::filesystem::path shots = std::filesystem::current_path() / "player-gamepad-screenshots";
  std::filesystem::create_directories(shots);

  const nalvo::demo::DemoPackage written =
      nalvo::demo::write_demo_package(GAMEPAD_SCENE_DESCRIPTION, home / "Controller.nalvoproject");
  nalvo::client::StartupEnvironment environment;
  environment.resolve_project_scene = [](const std::string& path) {
    vesk::check_project_package(path);
    return nalvo::resolve_project_scene_path(path).string();
  };
  vesk::shell::ShellAppOptions options;
  options.startup = nalvo::client::read_startup({"--project", written.package.string()}, environment);
  const vesk::LocalPackageScene package = vesk::read_local_package_scene(options.startup.config.scene);
  options.startup.package_on_disk = true;
  options.package_snapshot = nalvo::encode_snapshot(package.loaded.snapshot);
  options.package_name = "\"" + package.project.manifest.name + "\"";
  options.width = 960;
  options.height = 540;
  options.url_opener = [](const std::string&) {};

  VirtualController pad;
  int sub = 0;
  int frames = 0;
  Seen mark;
  std::string failure;
  const std::vector<Step> steps = {
      {"the package runs without a controller",
       [&](ShellAppDriver& d) {
         if (d.status() != "Opened \"Controller\"" || read_world().status.rfind("jumps", 0) != 0) return false;
         EXPECT_FALSE(nalvo::runtime::gamepad_connected());
         EXPECT_FALSE(read_world().connected);
         return true;
       }},
      {"a controller attached while it runs is found",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           pad.attach();
           sub = 1;
         }
         if (!read_world().connected || !nalvo::runtime::gamepad_connected()) return false;
         d.save_screenshot((shots / "controller-attached.png").string());
         return true;
       }},
      {"its left stick moves the puck",
       [&](ShellAppDriver&) {
         if (sub == 0) {
           mark = read_world();
           pad.stick_x(32767);
           sub = 1;
         }
         if (read_world().puck_x < mark.puck_x + 2) return false;
         pad.stick_x(0);
         return true;
       }},
      {"its A button reaches the behaviour as one jump",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           EXPECT_EQ(read_world().status, "jumps 0");
           pad.button_a(true);
           sub = 1;
           frames = 0;
         }
         // Held for several frames: one press, one jump.
         if (sub == 1 && ++frames > 10) {
           pad.button_a(false);
           sub = 2;
           frames = 0;
         }
         if (sub != 2 || ++frames < 10) return false;
         EXPECT_EQ(read_world().status, "jumps 1");
         d.save_screenshot((shots / "controller-moved-the-puck.png").string());
         return true;
       }},
      {"detached with the stick held, the world sees no controller and the puck stops",
       [&](ShellAppDriver&) {
         if (sub == 0) {
           pad.stick_x(32767);
           mark = read_world();
           sub = 1;
         }
         if (sub == 1) {
           if (read_world().puck_x < mark.puck_x + 0.5f) return false;
           pad.detach();
           sub = 2;
         }
         if (sub == 2) {
           if (read_world().connected || nalvo::runtime::gamepad_connected()) return false;
           mark = read_world();
           frames = 0;
           sub = 3;
         }
         if (++frames < 20) return false;
         EXPECT_EQ(read_world().puck_x, mark.puck_x);
         return true;
       }},
      {"a controller attached again is found again",
       [&](ShellAppDriver&) {
         if (sub == 0) {
           pad.attach();
           sub = 1;
         }
         if (!read_world().connected) return false;
         pad.detach();
         return true;
       }},
  };

  std::size_t current = 0;
  Clock::time_point step_started = Clock::now();
  options.after_frame = [&](ShellAppDriver& d) {
    if (current >= steps.size()) return;
    if (steps[current].run(d)) {
      ++current;
      sub = 0;
      step_started = Clock::now();
      if (current == steps.size()) d.quit();
      return;
    }
    if (Clock::now() - step_started > std::chrono::seconds(60)) {
      failure = "step \"" + steps[current].name + "\" did not finish (status: " + d.status() + ", text: " +
                read_world().status + ")";
      d.save_screenshot((shots / "failure.png").string());
      pad.detach();
      d.quit();
      current = steps.size();
    }
  };
  EXPECT_EQ(vesk::shell::run_player_shell(std::move(options)), 0);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(current, steps.size());
  for (const char* shot : {"controller-attached.png", "controller-moved-the-puck.png"}) {
    EXPECT_GT(std::filesystem::file_size(shots / shot), 1000u) << shot;
  }
  std::filesystem::remove_all(home);
}

}  // namespace
