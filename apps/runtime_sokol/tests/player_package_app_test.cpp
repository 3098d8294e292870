// The bundled demo package opened from disk in the player application, on a virtual X server,
// driven through SDL's event queue: it opens without signing in, the world runs in real time,
// a click whose press and release arrive within one frame opens the menus, the world stays in
// view (not behind the dialog) while a dialog is up, Return in the Open Link field presses
// Open (and a link naming an impossible port is refused), the menu shortcuts reach the shell
// and a click in the world reaches the game. Screenshots land beside the test.

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera_view.h"
#include "demo_package.h"
#include "isolated_home.h"
#include "local_package.h"
#include "nalvo/client/startup_options.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/world/transform_math.h"
#include "nalvo/project/project.h"
#include "shell_app.h"

namespace {

using vesk::shell::ShellAppDriver;
using Clock = std::chrono::steady_clock;

struct Step {
  std::string name;
  std::function<bool(ShellAppDriver&)> run;  // true when done
};

struct WorldClock {
  float simulation_seconds = 0;
  std::size_t view_items = 0;
  bool crate_and_ball_in_view = false;
};

WorldClock read_world() {
  nalvo::runtime::RuntimeAppState& s = nalvo::runtime::app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  WorldClock clock;
  clock.simulation_seconds = s.world.simulation_time();
  clock.view_items = s.view.items.size();
  clock.crate_and_ball_in_view = s.view.item_index.count(nalvo::make_stable_entity_id("/World/Crate")) != 0 &&
                                 s.view.item_index.count(nalvo::make_stable_entity_id("/World/Ball")) != 0;
  return clock;
}

// The scene's camera as the renderer frames it (forward is -z, 60 degrees high).
nalvo::render::CameraView scene_camera(const nalvo::CookedSceneSnapshot& scene) {
  for (const nalvo::CookedEntity& e : scene.entities) {
    if (e.entity_path != "/World/Camera") continue;
    for (const nalvo::ComponentRecord& c : e.components) {
      if (c.type_id != nalvo::make_component_type_id("Transform")) continue;
      const nalvo::Transform t = nalvo::decode_transform_payload(c.payload);
      const nalvo::Quat q = nalvo::quat_from_euler_xyz(t.rotation_radians);
      const nalvo::Vec3 forward = nalvo::rotate_quat({0, 0, -1}, q), up = nalvo::rotate_quat({0, 1, 0}, q);
      nalvo::render::CameraView v;
      v.eye = {t.translation[0], t.translation[1], t.translation[2]};
      v.target = {v.eye.x + forward.x, v.eye.y + forward.y, v.eye.z + forward.z};
      v.up = {up.x, up.y, up.z};
      v.fov_y_degrees = 60;
      v.near = 0.1f;
      v.far = 200;
      return v;
    }
  }
  throw std::runtime_error("the demo has no camera");
}

// The mean difference per channel of two frames over the middle of the view, where the
// demo's camera looks at the crate, the ball and the beacon.
double middle_difference(const ShellAppDriver& d, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const int w = d.width(), h = d.height();
  double total = 0;
  std::size_t count = 0;
  for (int y = h * 2 / 5; y < h * 3 / 5; ++y) {
    for (int x = w * 3 / 10; x < w * 7 / 10; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 4 + c;
        total += std::abs(static_cast<int>(a[at]) - static_cast<int>(b[at]));
        ++count;
      }
    }
  }
  return total / static_cast<double>(count);
}

TEST(PlayerPackageApplication, OpensThePackageWithMenusInputAndTheWorldInRealTime) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under a virtual X server";
  // No keyring and no token: the package needs none.
  const std::filesystem::path home = vesk::test::make_isolated_home("player-package");
  const std::filesystem::path shots = std::filesystem::current_path() / "player-package-screenshots";
  std::filesystem::create_directories(shots);

  const nalvo::demo::DemoPackage written =
      nalvo::demo::write_demo_package(DEMO_DESCRIPTION, home / "Hello.nalvoproject");
  // The start as the program makes it for `--project PACKAGE` with a display.
  nalvo::client::StartupEnvironment environment;
  environment.resolve_project_scene = [](const std::string& path) {
    vesk::check_project_package(path);
    return nalvo::resolve_project_scene_path(path).string();
  };
  vesk::shell::ShellAppOptions options;
  options.startup = nalvo::client::read_startup({"--project", written.package.string()}, environment);
  ASSERT_FALSE(options.startup.pending_deep_link);
  const vesk::LocalPackageScene package = vesk::read_local_package_scene(options.startup.config.scene);
  options.startup.package_on_disk = true;
  options.package_snapshot = nalvo::encode_snapshot(package.loaded.snapshot);
  const nalvo::render::CameraView camera = scene_camera(package.loaded.snapshot);
  options.package_name = "\"" + package.project.manifest.name + "\"";
  options.width = 960;
  options.height = 540;
  std::vector<std::string> opened;
  options.url_opener = [&opened](const std::string& url) { opened.push_back(url); };

  std::string failure;
  int sub = 0;
  Clock::time_point mark;
  std::uint64_t mark_frame = 0;
  WorldClock mark_world;
  std::vector<std::uint8_t> before_dialog;
  // A click as a quick hand (or xdotool) makes it: press and release in the same frame, on a
  // widget that has stood still for a few frames.
  vesk::shell::WidgetRect seen;
  std::string seen_label;
  int still = 0;
  const auto click = [&](ShellAppDriver& d, const std::string& label) {
    const auto it = d.ui().widgets().find(label);
    if (it == d.ui().widgets().end()) {
      still = 0;
      return false;
    }
    const vesk::shell::WidgetRect r = it->second;
    still = seen_label == label && r.x == seen.x && r.y == seen.y ? still + 1 : 0;
    seen_label = label;
    seen = r;
    if (still < 3) return false;
    d.press(r.center_x(), r.center_y());
    d.release(r.center_x(), r.center_y());
    still = 0;
    seen_label.clear();
    return true;
  };
  const auto alert_title = [](ShellAppDriver& d) { return d.ui().visible_alert().first; };

  const std::vector<Step> steps = {
      {"the package opens in the window without signing in",
       [&](ShellAppDriver& d) {
         if (sub == 0 && d.status() == "Opened \"Hello World\"") {
           mark = Clock::now();
           sub = 1;
         }
         // The start-up action would have run half a second after the first frame.
         if (sub == 1 && Clock::now() - mark > std::chrono::seconds(1)) {
           EXPECT_TRUE(opened.empty()) << opened.front();
           EXPECT_TRUE(read_world().crate_and_ball_in_view);
           EXPECT_FALSE(d.shell().sign_in_running());
           return true;
         }
         return false;
       }},
      {"the world runs in real time",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           mark = Clock::now();
           mark_frame = d.frame();
           mark_world = read_world();
           sub = 1;
         }
         const double elapsed = std::chrono::duration<double>(Clock::now() - mark).count();
         const std::uint64_t frames = d.frame() - mark_frame;
         if (elapsed < 3 || frames < 10) return false;
         // A frame advances the world by the time it took, up to a tenth of a second (a stall is
         // not caught up): at least half of that, however slowly the machine draws.
         const double simulated = read_world().simulation_seconds - mark_world.simulation_seconds;
         const double expected = std::min(elapsed, 0.1 * static_cast<double>(frames));
         EXPECT_GE(simulated, 0.5 * expected) << frames << " frames in " << elapsed << " s";
         EXPECT_LE(simulated, elapsed + 0.5);
         before_dialog = d.frame_pixels();
         return true;
       }},
      {"a click within one frame opens the File menu and its Open Link item",
       [&](ShellAppDriver& d) {
         if (sub == 0 && click(d, "File")) sub = 1;
         if (sub == 1 && d.ui().widgets().count("Open Link...") != 0) {
           d.save_screenshot((shots / "file-menu.png").string());
           sub = 2;
         }
         if (sub == 2 && click(d, "Open Link...")) sub = 3;
         return sub == 3 && alert_title(d) == "Open Vesk Link";
       }},
      {"the world stays in view and runs while the dialog is up",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           mark_frame = d.frame();
           mark_world = read_world();
           sub = 1;
         }
         if (d.frame() < mark_frame + 5) return false;
         const WorldClock now = read_world();
         EXPECT_TRUE(now.crate_and_ball_in_view);
         EXPECT_EQ(now.view_items, mark_world.view_items);
         EXPECT_GT(now.simulation_seconds, mark_world.simulation_seconds);
         // What the camera looks at is not hidden behind the dialog.
         EXPECT_LT(middle_difference(d, before_dialog, d.frame_pixels()), 20.0);
         d.save_screenshot((shots / "open-link-dialog.png").string());
         return alert_title(d) == "Open Vesk Link";
       }},
      {"Return in the field presses Open, and a link naming an impossible port is refused",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           d.type_text("vesk://127.0.0.1:70000?s=Scenes/Main.usda");
           mark_frame = d.frame();
           sub = 1;
         }
         if (sub == 1 && d.frame() > mark_frame + 3) {
           d.key(SDLK_RETURN, 0);
           sub = 2;
         }
         if (sub == 2 && alert_title(d) == "That Vesk Link Is Not Valid") {
           d.save_screenshot((shots / "invalid-link.png").string());
           sub = 3;
         }
         if (sub == 3 && click(d, "OK")) sub = 4;
         return sub == 4 && alert_title(d).empty();
       }},
      {"the game's keys and the menu shortcuts reach the application",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           d.key(SDLK_r, KMOD_LCTRL);
           sub = 1;
         }
         return d.status() == "Player state reset";
       }},
      {"the world takes the window below the menu bar, and a click picks what it shows there",
       [&](ShellAppDriver& d) {
         nalvo::runtime::RuntimeAppState& s = nalvo::runtime::app_state();
         const nalvo::StableEntityId crate = nalvo::make_stable_entity_id("/World/Crate");
         const int top = d.ui().menu_bar_height();
         if (sub == 0) {
           int width = 0, height = 0;
           std::optional<nalvo::RuntimeTransform> at;
           {
             std::lock_guard<std::mutex> lock(s.mutex);
             width = s.viewport_width;
             height = s.viewport_height;
             at = s.world.world_transform(crate);
           }
           EXPECT_GT(top, 0);
           EXPECT_EQ(width, d.width());
           EXPECT_EQ(height, d.height() - top) << "the world is drawn under the menu bar";
           if (!at) return false;
           const std::optional<nalvo::render::Vec2> p = nalvo::render::project_world_with_camera(
               {at->translation[0], at->translation[1], at->translation[2]}, camera, {width, height});
           if (!p) {
             failure = "the crate is out of view";
             return true;
           }
           // Picking is the editor's: a click in it selects what is under the pointer.
           nalvo::runtime::sokol_renderer_set_tool_mode(true);
           d.press(p->x, p->y + static_cast<float>(top));
           d.release(p->x, p->y + static_cast<float>(top));
           sub = 1;
         }
         bool picked = false;
         {
           std::lock_guard<std::mutex> lock(s.mutex);
           picked = s.primary_selected_id == crate;
         }
         if (!picked) return false;
         d.save_screenshot((shots / "view-below-menu.png").string());
         nalvo::runtime::sokol_renderer_set_tool_mode(false);
         return true;
       }},
      {"a click in the world reaches the game, which captures the pointer until Escape",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           const float x = static_cast<float>(d.width()) * 0.6f, y = static_cast<float>(d.height()) * 0.7f;
           d.press(x, y);
           d.release(x, y);
           sub = 1;
         }
         if (sub == 1 && d.mouse_locked()) {
           d.key(SDLK_ESCAPE, 0);
           sub = 2;
         }
         return sub == 2 && !d.mouse_locked();
       }},
  };

  size_t current = 0;
  auto step_started = Clock::now();
  options.after_frame = [&](ShellAppDriver& d) {
    if (current >= steps.size()) return;
    if (steps[current].run(d)) {
      ++current;
      sub = 0;
      step_started = Clock::now();
      if (current == steps.size()) d.quit();
      return;
    }
    if (Clock::now() - step_started > std::chrono::seconds(90)) {
      failure = "step \"" + steps[current].name + "\" did not finish (status: " + d.status() + ", alert: " +
                d.ui().visible_alert().first + ")";
      d.save_screenshot((shots / "failure.png").string());
      d.quit();
      current = steps.size();
    }
  };
  options.seconds = 600;
  EXPECT_EQ(vesk::shell::run_player_shell(std::move(options)), 0);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(opened.empty());
  for (const char* shot : {"file-menu.png", "open-link-dialog.png", "invalid-link.png"}) {
    EXPECT_GT(std::filesystem::file_size(shots / shot), 1000u) << shot;
  }
  std::filesystem::remove_all(home);
}

}  // namespace
