#pragma once

// The player's application: its descriptor and the kit's four callbacks over the shell, the
// renderer, the Dear ImGui interface and the link socket. `init` completes the configuration,
// restores the token, installs the shell's callbacks, starts the renderer and the game-controller
// monitoring; `frame` polls the game controller, runs the main queue, takes handed-over links,
// draws the world (advanced by the time the frame took) and the interface and launches the
// start-up action; `event` feeds the interface, the menu shortcuts and the game, and a resume
// refreshes controller discovery; `cleanup` shuts the renderer down once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nalvo/client/player_shell.h"
#include "nalvo/client/startup_options.h"
#include "shell_ui.h"

namespace vesk::shell {

class ShellApp;

// What a driver of the running player (a test) sees and can do after each frame.
class ShellAppDriver {
 public:
  explicit ShellAppDriver(ShellApp& app) : app_(app) {}
  nalvo::client::PlayerShell& shell();
  ImGuiShellUi& ui();
  std::uint64_t frame() const;
  std::string status() const;
  // Input through SDL's event queue, as the desktop would send it.
  // A click is a press in one frame and a release in a later one, as a hand makes it.
  void press(float x, float y);
  void release(float x, float y);
  void type_text(const std::string& text);
  void key(int sdl_keycode, unsigned sdl_modifiers);
  // Whether the game holds the pointer (a click in play captures it; Escape lets it go).
  bool mouse_locked() const;
  // The frame just drawn, menus and sheets included, as a PNG, or as RGBA rows top to bottom
  // of width() by height() pixels.
  void save_screenshot(const std::string& path);
  std::vector<std::uint8_t> frame_pixels() const;
  int width() const;
  int height() const;
  void quit();

 private:
  ShellApp& app_;
};

struct ShellAppOptions {
  nalvo::client::Startup startup;
  // A package scene on disk (startup.package_on_disk): its encoded snapshot, payloads inline,
  // loaded into the world once the renderer started, and the name the status line gives it.
  std::vector<std::uint8_t> package_snapshot;
  std::string package_name;
  std::filesystem::path link_socket;       // listened at when not empty
  ImGuiShellUi::UrlOpener url_opener;      // xdg-open when empty
  std::function<void(ShellAppDriver&)> after_frame;
  double seconds = 0;  // quit after this long (0: until closed)
  int width = 960;
  int height = 540;
};

// Runs the player until it quits; the process exit status.
int run_player_shell(ShellAppOptions options);

}  // namespace vesk::shell
