// The whole player application on a virtual X server, driven through SDL's event queue as a
// user would drive it, against the local demo service: started with a link, it signs in (the
// browser step replaced by an opener that follows the service's answer and hands the callback
// to the running player as a second player would), refuses a malformed link with its sheet,
// opens a project and then a workspace from the pickers, copies an exact-state link, restores
// that state from the link and posts a game comment. Screenshots of the picker and of the
// sheets are saved beside the test.

#include <SDL.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "demo_service.h"
#include "isolated_home.h"
#include "nalvo/client/link_forwarding.h"
#include "nalvo/client/service_settings.h"
#include "nalvo/client/startup_options.h"
#include "nalvo/payloads/component_payloads.h"
#include "shell_app.h"

namespace {

using vesk::shell::ShellAppDriver;
using Clock = std::chrono::steady_clock;

// Builds the one-entity scene the demo service serves. The path /World/Ball matters beyond this
// function: the comment step clicks a fixed point in the window and waits for a sheet titled with
// that path, so renaming, moving or shrinking the ball can break that step.
nalvo::CookedSceneSnapshot ball_scene() {
  nalvo::CookedSceneSnapshot s;
  s.revision = 3;
  nalvo::CookedEntity e;
  e.entity_path = "/World/Ball";
  // The id is derived from the path, so the path has to be set first.
  e.entity_id = nalvo::make_stable_entity_id(e.entity_path);
  nalvo::Transform t;
  t.scale = {2, 2, 2};
  e.components.push_back({nalvo::make_component_type_id("Transform"), nalvo::encode_transform_payload(t)});
  nalvo::RenderShape shape;
  shape.kind = 1;
  shape.color = {0.9f, 0.3f, 0.2f, 1};
  shape.dimensions = {1, 1, 1};
  e.components.push_back({nalvo::make_component_type_id("RenderShape"), nalvo::encode_render_shape_payload(shape)});
  s.entities.push_back(e);
  return s;
}

// The steps of the session, each run after a frame until it reports done; each has a generous
// deadline (a loaded machine draws slowly).
struct Step {
  // Quoted in the failure message when the step runs out of time.
  std::string name;
  // Called once per frame until it returns true, so it must return quickly instead of waiting;
  // whatever it has to remember between frames lives in variables it captures.
  std::function<bool(ShellAppDriver&)> run;  // true when done
};

// Returns the whole file, or an empty string while it does not exist yet. A step searching it for
// a name then finds nothing and tries again on the next frame.
std::string last_target_text(const std::filesystem::path& home) {
  std::ifstream in(home / ".local/share/Vesk Player/last-target");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PlayerShellEndToEnd, LinkSignInPickersStateLinkRestoreAndComment) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under a virtual X server";
  // No keyring: the token file in the scratch home.
  const std::filesystem::path home = vesk::test::make_isolated_home("player-shell");
  // Kept outside the scratch home, which is deleted at the end, so the screenshots survive the
  // run.
  const std::filesystem::path shots = std::filesystem::current_path() / "player-shell-screenshots";
  std::filesystem::create_directories(shots);

  vesk::demo::DemoServiceConfig config;
  config.snapshot = ball_scene();
  config.project_id = "demo";
  config.project_name = "Demo";
  // The first step waits for this same token to show up in the player's configuration.
  config.required_token = "session-7";
  vesk::demo::DemoService service(std::move(config));
  // The port can be asked for only once the service exists, and both variables below have to be
  // set before the client settings are read.
  const std::string web = "http://127.0.0.1:" + std::to_string(service.http_port());
  ::setenv("VESK_SERVICE_URL", web.c_str(), 1);
  ::setenv("VESK_SERVICE_ADDRESS", ("grpc://" + service.grpc_address()).c_str(), 1);
  // Stops the test here if the override did not take effect, before the player is started with
  // some other service's address.
  ASSERT_EQ(nalvo::client::hosted_service_base_url(), web);

  nalvo::client::StartupEnvironment environment;
  environment.hosted_server_url = nalvo::client::hosted_service_base_url();
  environment.hosted_address = nalvo::client::hosted_service_address();
  const std::filesystem::path socket = nalvo::client::link_socket_path();

  vesk::shell::ShellAppOptions options;
  options.startup =
      nalvo::client::read_startup({"vesk://" + service.grpc_address() + "?p=demo&w=review"}, environment);
  ASSERT_TRUE(options.startup.pending_deep_link);
  options.link_socket = socket;
  options.width = 1024;
  options.height = 640;
  std::vector<std::string> opened;
  // The browser: follows the start page to the service's answer and opens that link, which a
  // second player hands to this one.
  options.url_opener = [&opened, socket](const std::string& url) {
    // The address is recorded at once for the checks after the run. The rest goes to its own
    // thread, so the caller is not held up by a request whose result comes back to this same
    // player. The thread copies its strings because it can outlive this call.
    opened.push_back(url);
    std::thread([url, socket] {
      const auto slash = url.find('/', url.find("://") + 3);
      httplib::Client client(url.substr(0, slash));
      const auto answer = client.Get(url.substr(slash).c_str());
      // The client does not follow redirects by default, so the 302 arrives with its Location
      // header still to be read. On any other outcome nothing is forwarded, and the sign-in step
      // ends at its deadline.
      if (!answer || answer->status != 302) return;
      nalvo::client::forward_link_to_running_player(answer->get_header_value("Location"), socket);
    }).detach();
  };

  // Stays empty unless a step times out.
  std::string failure;
  std::string state_link;
  // Also serves as a plain frame mark after text is typed in the comment step.
  std::uint64_t frame_of_press = 0;
  bool pressed = false;
  std::string pending_label;
  // Clicks a widget by its label once it has stood still for a few frames (a window that just
  // appeared is still laid out): press in one frame, release in the next.
  vesk::shell::WidgetRect seen_rect;
  std::string seen_label;
  int still_frames = 0;
  // Has to be called every frame with the same label until it returns true, which happens once, on
  // the release. The state is shared by all steps, so only one click can be under way at a time.
  const auto click = [&](ShellAppDriver& d, const std::string& label) {
    const auto& widgets = d.ui().widgets();
    const auto it = widgets.find(label);
    if (!pressed) {
      if (it == widgets.end()) {
        still_frames = 0;
        return false;
      }
      const vesk::shell::WidgetRect r = it->second;
      const bool same = seen_label == label && r.x == seen_rect.x && r.y == seen_rect.y && r.width == seen_rect.width;
      still_frames = same ? still_frames + 1 : 0;
      seen_label = label;
      seen_rect = r;
      // The first sighting counts as 0, so the press comes at the fourth sighting in a row with
      // the same position and width. A move or a disappearance starts the count again.
      if (still_frames < 3) return false;
      d.press(r.center_x(), r.center_y());
      pressed = true;
      pending_label = label;
      frame_of_press = d.frame();
      return false;
    }
    // A press in frame 10 is released in frame 12 at the earliest, leaving a whole frame in which
    // the button is down.
    if (d.frame() <= frame_of_press + 1) return false;
    // Uses the rectangle remembered from the press, so the release lands on the same point even if
    // the widget has moved or gone since.
    d.release(seen_rect.center_x(), seen_rect.center_y());
    pressed = false;
    still_frames = 0;
    return true;
  };
  const auto alert_title = [](ShellAppDriver& d) { return d.ui().visible_alert().first; };
  // Set back to 0 whenever a step finishes. The stages are separate ifs, so one frame can pass
  // through several of them.
  int sub = 0;  // a step's own progress

  // The order matters: each step starts from what the one before left, such as the signed-in
  // session, the open project or the copied link.
  const std::vector<Step> steps = {
      {"sign in and connect to the linked workspace",
       [&](ShellAppDriver& d) {
         return d.shell().config().auth_token == "session-7" &&
                last_target_text(home).find("\"review\"") != std::string::npos;
       }},
      {"a malformed link handed over by a second player gets the invalid-link sheet",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           std::thread([socket] { nalvo::client::forward_link_to_running_player("vesk-editor://", socket); }).detach();
           sub = 1;
         }
         if (sub == 1 && alert_title(d) == "That Vesk link is not valid") {
           d.save_screenshot((shots / "invalid-link-sheet.png").string());
           sub = 2;
         }
         if (sub == 2 && click(d, "OK")) sub = 3;
         // Waits for the sheet to go, so that the picker step does not start with it still up.
         return sub == 3 && alert_title(d).empty();
       }},
      {"the project picker opens the project",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           d.key(SDLK_o, KMOD_LCTRL);
           sub = 1;
         }
         // The label ends in the project id given to the service above, and the workspace picker's
         // in the workspace name.
         if (sub == 1 && d.ui().widgets().count("Open##demo") != 0) {
           d.save_screenshot((shots / "project-picker.png").string());
           sub = 2;
         }
         if (sub == 2 && click(d, "Open##demo")) sub = 3;
         // The first step left "review" in this file, so finding "main" shows that the picker
         // changed the target. The next step can wait for "review" again for the same reason.
         return sub == 3 && last_target_text(home).find("\"main\"") != std::string::npos;
       }},
      {"the workspace picker, reached through the File menu, opens a workspace",
       [&](ShellAppDriver& d) {
         if (sub == 0 && click(d, "File")) sub = 1;
         if (sub == 1 && click(d, "Workspaces...")) sub = 2;
         if (sub == 2 && d.ui().widgets().count("Open##review") != 0) {
           d.save_screenshot((shots / "workspace-picker.png").string());
           sub = 3;
         }
         if (sub == 3 && click(d, "Open##review")) sub = 4;
         return sub == 4 && last_target_text(home).find("\"review\"") != std::string::npos;
       }},
      {"an exact-state link is captured and copied",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           d.key(SDLK_c, KMOD_LCTRL | KMOD_LALT);
           sub = 1;
         }
         // A prefix test, since the tick number at the end differs from run to run.
         if (d.status().rfind("Exact runtime state link copied at tick ", 0) == 0) {
           state_link = d.ui().pasteboard_text();
           return state_link.find("/state/sha256:") != std::string::npos;
         }
         return false;
       }},
      {"the state link, pasted into Open Link, restores the captured state",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           d.key(SDLK_o, KMOD_LCTRL | KMOD_LSHIFT);
           sub = 1;
         }
         if (sub == 1 && alert_title(d) == "Open Vesk Link") {
           d.save_screenshot((shots / "open-link-dialog.png").string());
           sub = 2;
         }
         // Nothing is typed in this step: the link is on the pasteboard from the step before, so
         // the two have to stay in this order.
         if (sub == 2 && click(d, "Open")) sub = 3;
         return sub == 3 && d.status().rfind("Captured runtime state restored and paused at tick ", 0) == 0;
       }},
      {"a game comment is placed, written and posted",
       [&](ShellAppDriver& d) {
         if (sub == 0) {
           d.key(SDLK_m, KMOD_LCTRL | KMOD_LALT);
           sub = 1;
         }
         if (sub == 1 && d.status() == "Click an object or place in the game to comment") sub = 2;
         if (sub == 2) {
           // A place in the world has no label for the click helper, so the press and release are
           // made by hand, in different frames. The point is halfway across the 1024 pixel window
           // and has to fall on the ball.
           if (!pressed) {
             d.press(512, 400);
             pressed = true;
             frame_of_press = d.frame();
           } else if (d.frame() > frame_of_press) {
             d.release(512, 400);
             pressed = false;
             sub = 3;
           }
         }
         if (sub == 3 && alert_title(d) == "Comment on /World/Ball" &&
             d.ui().visible_alert().second.find("at tick ") != std::string::npos) {
           sub = 4;
         }
         // The field is clicked first so that the typed text goes into it.
         if (sub == 4 && click(d, "##field")) sub = 5;
         if (sub == 5) {
           d.type_text("The ball clips the floor");
           frame_of_press = d.frame();
           sub = 6;
         }
         // Text typed in frame 50 is photographed in frame 54, after the sheet has had frames to
         // show it.
         if (sub == 6 && d.frame() > frame_of_press + 3) {
           d.save_screenshot((shots / "comment-sheet.png").string());
           sub = 7;
         }
         if (sub == 7 && click(d, "Add Comment")) sub = 8;
         return sub == 8 && d.status() == "Comment added to the demo project";
       }},
  };

  size_t current = 0;
  auto step_started = Clock::now();
  options.after_frame = [&](ShellAppDriver& d) {
    // Frames may still arrive after quitting has been requested; without this the index would run
    // past the last step.
    if (current >= steps.size()) return;
    if (steps[current].run(d)) {
      ++current;
      sub = 0;
      // A half-finished click must not carry over, or the next step's first click would skip its
      // press.
      pressed = false;
      step_started = Clock::now();
      if (current == steps.size()) d.quit();
      return;
    }
    if (Clock::now() - step_started > std::chrono::seconds(90)) {
      failure = "step \"" + steps[current].name + "\" did not finish (status: " + d.status() + ", alert: " +
                d.ui().visible_alert().first + ")";
      d.save_screenshot((shots / "failure.png").string());
      d.quit();
      // Ends the session as if all steps were done, so later frames neither run the failed step
      // again nor replace its message.
      current = steps.size();
    }
  };
  options.seconds = 600;
  // The callbacks refer to local variables of this test, which therefore have to outlive this
  // call.
  const int status = vesk::shell::run_player_shell(std::move(options));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(failure, "");
  // Fatal, because the next check reads the first element; the same goes for the comment count
  // below.
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened[0].rfind(web + "/auth/native/start?clientId=linux-player-", 0), 0u) << opened[0];

  const std::vector<std::string> comments = service.comments();
  ASSERT_EQ(comments.size(), 1u);
  const nlohmann::json comment = nlohmann::json::parse(comments[0]);
  EXPECT_EQ(comment["body"], "The ball clips the floor");
  EXPECT_EQ(comment["workspace"], "review");
  EXPECT_TRUE(comment["runtimeContext"]["capsuleKey"].get<std::string>().rfind("sha256:", 0) == 0);
  EXPECT_EQ(comment["clientMutationId"].get<std::string>().rfind("linux-player:", 0), 0u);
  // A missing screenshot makes file_size throw, which fails the test too.
  for (const char* shot : {"project-picker.png", "workspace-picker.png", "invalid-link-sheet.png", "comment-sheet.png"}) {
    EXPECT_GT(std::filesystem::file_size(shots / shot), 1000u) << shot;
  }
  // The token stays out of the files the player writes, but for its own 0600 token file.
  EXPECT_EQ(last_target_text(home).find("session-7"), std::string::npos);
  const auto mode = std::filesystem::status(home / ".local/share/Vesk Player/session-tokens").permissions();
  // Compares the whole set of permission bits, so a file readable by the group, such as 0644,
  // fails.
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Comes after the last reads of the player's files. A failed ASSERT returns earlier and leaves
  // the directory in place.
  std::filesystem::remove_all(home);
}

}  // namespace
