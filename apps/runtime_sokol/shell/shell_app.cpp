#include "shell_app.h"

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "imgui_overlay.h"
#include "scene_view.h"
#include "tick_timings.h"
#include "local_package.h"
#include "nalvo/client/link_forwarding.h"
#include "nalvo/client/player_updater.h"
#include "nalvo/client/service_settings.h"
#include "nalvo/client/session_token_store.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/frame/player_renderer.h"
#include "nalvo/frame/scene_render.h"
#include "nalvo/host/device_input.h"
#include "nalvo/host/pointer_input.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/host/runtime_control.h"
#include "nalvo/host/selection.h"
#include "nalvo/project/project.h"
#include "platform/app.h"

namespace vesk::shell {
namespace {

using nalvo::client::CommentPlacement;

// The runtime host's control calls, as the shell uses them.
class HostRuntime final : public nalvo::client::ShellRuntime {
 public:
  void set_auth_token(const std::string& token) override { nalvo::runtime::sokol_renderer_set_auth_token(token); }
  void set_connection_status(const std::string& text) override {
    nalvo::runtime::sokol_renderer_set_connection_status(text);
  }
  void connect_to_authoring(const std::string& address, const std::string& scene, const std::string& workspace,
                            const std::string& project_id) override {
    nalvo::runtime::sokol_renderer_connect_to_authoring(address, scene, workspace, project_id);
  }
  void open_package_scene(const std::string& scene) override {
    try {
      const vesk::LocalPackageScene package = vesk::read_local_package_scene(scene);
      const std::vector<std::uint8_t> bytes = nalvo::encode_snapshot(package.loaded.snapshot);
      if (nalvo::runtime::sokol_renderer_load_snapshot_bytes(bytes.data(), bytes.size())) {
        set_connection_status("Opened " + package.scene.filename().string());
      }
    } catch (const std::exception& error) {
      set_connection_status(error.what());
    }
  }
  void set_selection_paths(const std::vector<std::string>& paths) override {
    nalvo::runtime::sokol_renderer_set_selection_paths(paths);
  }
  void reset_game() override { nalvo::runtime::sokol_renderer_reset_game(); }
  void set_runtime_comment_mode(bool on) override { nalvo::runtime::sokol_renderer_set_runtime_comment_mode(on); }
  bool runtime_paused() override { return nalvo::runtime::sokol_renderer_runtime_paused(); }
  ControlAnswer runtime_control(std::uint32_t kind, std::vector<std::uint8_t> capsule) override {
    nalvo::runtime::SokolRuntimeControlRequest request;
    request.kind = kind;
    request.capsule = std::move(capsule);
    const nalvo::runtime::SokolRuntimeControlResponse response = nalvo::runtime::sokol_renderer_runtime_control(request);
    return {response.accepted, response.message};
  }
};

nalvo::runtime::SokolRendererKey translate_key(int key) {
  using K = nalvo::runtime::SokolRendererKey;
  switch (key) {
    case 'R':
      return K::Reset;
    case 'A':
    case SAPP_KEYCODE_LEFT:
      return K::MoveLeft;
    case 'D':
    case SAPP_KEYCODE_RIGHT:
      return K::MoveRight;
    case 'W':
    case SAPP_KEYCODE_UP:
      return K::MoveUp;
    case 'S':
    case SAPP_KEYCODE_DOWN:
      return K::MoveDown;
    case SAPP_KEYCODE_SPACE:
      return K::Jump;
    default:
      return K::None;
  }
}

int translate_button(sapp_mousebutton button) {
  switch (button) {
    case SAPP_MOUSEBUTTON_LEFT:
      return 0;
    case SAPP_MOUSEBUTTON_RIGHT:
      return 2;
    case SAPP_MOUSEBUTTON_MIDDLE:
      return 1;
    default:
      return -1;
  }
}

}  // namespace

class ShellApp {
 public:
  explicit ShellApp(ShellAppOptions options)
      : options_(std::move(options)),
        ui_(options_.startup.title, options_.url_opener ? options_.url_opener : open_url_with_xdg_open),
        token_store_(nalvo::client::open_session_token_store()) {
    nalvo::client::PlayerShell::Services services;
    services.runtime = &runtime_;
    services.ui = &ui_;
    services.main_queue = &queue_;
    services.token_store = token_store_.get();
    services.is_project_package = [](const std::string& path) { return nalvo::is_project_package_path(path); };
    shell_ = std::make_unique<nalvo::client::PlayerShell>(std::move(services), options_.startup);
    updater_.install();
    commands_.about = [this] {
      nalvo::client::Alert about;
      about.title = "About " + options_.startup.title;
      about.message = std::string("Vesk Player ") + VESK_PLAYER_VERSION;
      about.buttons = {"OK"};
      ui_.begin_sheet(std::move(about));
    };
    commands_.check_for_updates = [this] { shell_->check_for_updates([this] { return updater_.check_for_updates(); }); };
    commands_.quit = [this] { shell_->quit(); };
    commands_.open_project = [this] { shell_->open_project(); };
    commands_.switch_workspace = [this] { shell_->switch_workspace(); };
    commands_.open_link = [this] { shell_->open_link(); };
    commands_.copy_project_link = [this] { shell_->copy_project_link(); };
    commands_.copy_state_link = [this] { shell_->copy_state_link(); };
    commands_.mark_issue = [this] { shell_->mark_issue(); };
    commands_.add_comment = [this] { shell_->add_comment(); };
    commands_.reset_state = [this] { shell_->reset_state(); };
    commands_.toggle_full_screen = [] {
      SDL_Window* window = SDL_GL_GetCurrentWindow();
      if (window == nullptr) return;
      const bool full = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
      SDL_SetWindowFullscreen(window, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    };
    commands_.minimize = [] {
      if (SDL_Window* window = SDL_GL_GetCurrentWindow()) SDL_MinimizeWindow(window);
    };
  }

  void init() {
    nalvo::client::PlayerShell& s = *shell_;
    s.prepare_init();
    nalvo::frame::PlayerRendererSettings settings;
    const nalvo::client::ShellConfig& c = s.config();
    settings.address = c.address;
    settings.project_id = c.project_id;
    settings.scene = c.scene;
    settings.workspace = c.workspace;
    settings.client_id = c.client_id;
    settings.auth_token = c.auth_token;
    settings.tool_mode = c.tool_mode;
    settings.simulation_enabled = c.simulation_enabled;
    settings.connect_on_start = c.connect_on_start;
    settings.debug_overlay = c.debug_overlay;
    settings.authoring_previews = c.authoring_previews;
    // The fetchers read the service's content paths at the web service in force at fetch time.
    settings.content_address = [this] {
      std::lock_guard<std::mutex> lock(content_mutex_);
      return content_address_;
    };
    update_content_address();
    settings.callbacks.on_stream_failure = [this](const std::string& code, const std::string& message) {
      shell_->on_connection_failure(code, message);
    };
    settings.callbacks.on_scene_request = [this](const std::string& scene) { shell_->on_scene_request(scene); };
    settings.callbacks.on_runtime_comment_placement = [this](const nalvo::runtime::SokolRuntimeCommentPlacement& p) {
      CommentPlacement placement;
      placement.valid = p.valid;
      placement.entity_path = p.entity_path;
      placement.entity_id = p.entity_id.value;
      placement.world_position = {p.world_position.x, p.world_position.y, p.world_position.z};
      placement.local_position = {p.local_position.x, p.local_position.y, p.local_position.z};
      placement.surface_normal = {p.surface_normal.x, p.surface_normal.y, p.surface_normal.z};
      shell_->on_comment_placement(placement);
    };
    settings.callbacks.on_scene_loaded = [this](const std::string& address, const std::string& scene,
                                                const std::string& workspace, const std::string& project) {
      shell_->on_connection_status(address, scene, workspace, project);
    };
    renderer_.start(std::move(settings), sglue_environment(), sapp_width(), sapp_height());
    nalvo::runtime::initialize_gamepad_input();
    overlay_.setup(sglue_environment());
    view_.setup(sglue_environment());
    if (s.package_on_disk()) open_package();
    if (!options_.link_socket.empty()) {
      try {
        links_ = std::make_unique<nalvo::client::LinkListener>(options_.link_socket);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "vesk-player: links opened later will not reach this player: %s\n", error.what());
      }
    }
    s.renderer_started();
    started_ = std::chrono::steady_clock::now();
  }

  void frame() {
    nalvo::runtime::poll_gamepad_input();
    queue_.run_due();
    if (links_) {
      for (const std::string& link : links_->take_links()) shell_->handle_open_url(link);
    }
    update_content_address();
    const int width = std::max(sapp_width(), 1), height = std::max(sapp_height(), 1);
    const sg_swapchain swapchain = sglue_swapchain();
    // The world takes the window below the menu bar.
    const int top = view_top();
    sg_pass pass = view_.pass(width, height - top);
    if (pass.attachments.colors[0].id != 0) {
      renderer_.draw(pass, width, height - top, sapp_frame_duration());
      view_.present(swapchain, width, height, top);
      drawn_top_ = top;
    } else {
      pass = {};
      pass.swapchain = swapchain;
      renderer_.draw(pass, width, height, sapp_frame_duration());
      drawn_top_ = 0;
    }
    overlay_.new_frame(width, height, sapp_frame_duration());
    ui_.draw(commands_, status());
    overlay_.render(swapchain, width, height);
    shell_->frame_drawn();
    ++frames_;
    const auto now = std::chrono::steady_clock::now();
    if (frames_ > 1) frame_ms_.push_back(std::chrono::duration<double, std::milli>(now - last_frame_).count());
    last_frame_ = now;
    // What the status line says also goes to the terminal the player was started from.
    if (std::string text = status(); text != printed_status_) {
      printed_status_ = text;
      if (!text.empty()) std::printf("Vesk Player: %s\n", text.c_str());
      std::fflush(stdout);
    }
    if (options_.after_frame) {
      ShellAppDriver driver(*this);
      options_.after_frame(driver);
    }
    if (options_.seconds > 0 &&
        std::chrono::steady_clock::now() - started_ > std::chrono::duration<double>(options_.seconds)) {
      sapp_request_quit();
    }
  }

  void event(const sapp_event* e) {
    if (e == nullptr) return;
    if (e->type == SAPP_EVENTTYPE_KEY_DOWN && ui_.shortcut(e->key_code, e->modifiers, commands_)) return;
    if (overlay_.handle_event(*e, ui_.modal())) return;
    // Pointer positions as the world sees them: from the top-left corner of its view.
    const float x = e->mouse_x, y = e->mouse_y - static_cast<float>(drawn_top_);
    const int width = std::max(sapp_width(), 1), height = std::max(sapp_height(), 1) - drawn_top_;
    switch (e->type) {
      case SAPP_EVENTTYPE_KEY_DOWN:
      case SAPP_EVENTTYPE_KEY_UP:
        if (e->type == SAPP_EVENTTYPE_KEY_DOWN && e->key_code == SAPP_KEYCODE_ESCAPE && sapp_mouse_locked()) {
          sapp_lock_mouse(false);
          return;
        }
        nalvo::runtime::sokol_renderer_key(translate_key(e->key_code), e->type == SAPP_EVENTTYPE_KEY_DOWN,
                                           e->modifiers);
        break;
      case SAPP_EVENTTYPE_MOUSE_DOWN:
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        nalvo::runtime::sokol_renderer_pointer_down(x, y, translate_button(e->mouse_button), e->modifiers);
        if (nalvo::runtime::sokol_renderer_take_pointer_capture_request()) sapp_lock_mouse(true);
        break;
      case SAPP_EVENTTYPE_MOUSE_UP:
        nalvo::runtime::sokol_renderer_pointer_up(x, y, translate_button(e->mouse_button), e->modifiers);
        break;
      case SAPP_EVENTTYPE_MOUSE_MOVE:
        nalvo::runtime::sokol_renderer_pointer_delta(e->mouse_dx, e->mouse_dy);
        nalvo::runtime::sokol_renderer_pointer_move(x, y, e->modifiers);
        break;
      case SAPP_EVENTTYPE_UNFOCUSED:
        if (sapp_mouse_locked()) sapp_lock_mouse(false);
        break;
      case SAPP_EVENTTYPE_RESUMED:
        nalvo::runtime::refresh_gamepad_discovery();
        break;
      default:
        break;
    }
  }

  void cleanup() {
    if (!frame_ms_.empty()) {
      std::printf("Frame timings: %zu frames; median %.2f ms, 95th percentile %.2f ms\n", frame_ms_.size(),
                  nalvo::frame::percentile(frame_ms_, 0.5), nalvo::frame::percentile(frame_ms_, 0.95));
      nalvo::runtime::SokolTickTimings ticks = nalvo::runtime::sokol_renderer_tick_timings();
      std::printf("%s\n", tick_timings_line(std::move(ticks.milliseconds), ticks.simulated_seconds).c_str());
      std::fflush(stdout);
    }
    links_.reset();
    if (shell_->begin_renderer_shutdown()) {
      view_.shutdown();
      overlay_.shutdown();
      renderer_.shutdown();
    }
  }

  // Where the world's view starts: below the menu bar, as tall as it was last drawn.
  int view_top() const { return std::clamp(ui_.menu_bar_height(), 0, std::max(sapp_height() - 1, 0)); }

  std::string status() const {
    nalvo::runtime::RuntimeAppState& s = nalvo::runtime::app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.connection_status;
  }

  // The world of the package named on the command line, read by the caller.
  void open_package() {
    const std::vector<std::uint8_t>& bytes = options_.package_snapshot;
    if (!nalvo::runtime::sokol_renderer_load_snapshot_bytes(bytes.data(), bytes.size())) {
      std::fprintf(stderr, "vesk-player: the package's scene could not be loaded: %s\n", status().c_str());
      return;
    }
    nalvo::runtime::sokol_renderer_set_connection_status("Opened " + options_.package_name);
  }

  // The service whose content paths the fetchers read. In local mode it is the service the
  // player connected to, unless a web side was named for it: the hosted service has nothing
  // of a project on this machine.
  void update_content_address() {
    const nalvo::client::PlayerShell& s = *shell_;
    std::string address = s.current_server_url();
    if (s.local_development_mode() && address == nalvo::client::hosted_service_base_url()) address = s.config().address;
    std::lock_guard<std::mutex> lock(content_mutex_);
    content_address_ = std::move(address);
  }

  ShellAppOptions options_;
  HostRuntime runtime_;
  ImGuiShellUi ui_;
  nalvo::client::MainQueue queue_;
  std::unique_ptr<nalvo::client::SessionTokenStore> token_store_;
  std::unique_ptr<nalvo::client::PlayerShell> shell_;
  nalvo::client::PlayerUpdater updater_;
  MenuCommands commands_;
  nalvo::frame::PlayerRenderer renderer_;
  ImGuiOverlay overlay_;
  SceneView view_;
  int drawn_top_ = 0;  // where the last frame's view starts in the window
  std::unique_ptr<nalvo::client::LinkListener> links_;
  std::mutex content_mutex_;
  std::string content_address_;
  std::uint64_t frames_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_frame_;
  std::vector<double> frame_ms_;
  std::string printed_status_;
};

namespace {
ShellApp* running_app = nullptr;
}  // namespace

nalvo::client::PlayerShell& ShellAppDriver::shell() { return *app_.shell_; }
ImGuiShellUi& ShellAppDriver::ui() { return app_.ui_; }
std::uint64_t ShellAppDriver::frame() const { return app_.frames_; }
std::string ShellAppDriver::status() const { return app_.status(); }

namespace {

void push_mouse(Uint32 type, float x, float y) {
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  const Uint32 id = window != nullptr ? SDL_GetWindowID(window) : 0;
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.windowID = id;
  motion.motion.x = static_cast<int>(x);
  motion.motion.y = static_cast<int>(y);
  SDL_PushEvent(&motion);
  SDL_Event button{};
  button.type = type;
  button.button.windowID = id;
  button.button.button = SDL_BUTTON_LEFT;
  button.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  button.button.clicks = 1;
  button.button.x = static_cast<int>(x);
  button.button.y = static_cast<int>(y);
  SDL_PushEvent(&button);
}

}  // namespace

void ShellAppDriver::press(float x, float y) { push_mouse(SDL_MOUSEBUTTONDOWN, x, y); }
void ShellAppDriver::release(float x, float y) { push_mouse(SDL_MOUSEBUTTONUP, x, y); }

void ShellAppDriver::type_text(const std::string& text) {
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  SDL_Event event{};
  event.type = SDL_TEXTINPUT;
  event.text.windowID = window != nullptr ? SDL_GetWindowID(window) : 0;
  std::snprintf(event.text.text, sizeof event.text.text, "%s", text.c_str());
  SDL_PushEvent(&event);
}

void ShellAppDriver::key(int sdl_keycode, unsigned sdl_modifiers) {
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  for (const Uint32 type : {Uint32{SDL_KEYDOWN}, Uint32{SDL_KEYUP}}) {
    SDL_Event event{};
    event.type = type;
    event.key.windowID = window != nullptr ? SDL_GetWindowID(window) : 0;
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.sym = sdl_keycode;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(sdl_keycode);
    event.key.keysym.mod = static_cast<Uint16>(sdl_modifiers);
    SDL_PushEvent(&event);
  }
}

void ShellAppDriver::save_screenshot(const std::string& path) {
  nalvo::frame::write_png(path, sapp_read_frame(), std::max(sapp_width(), 1), std::max(sapp_height(), 1));
}

bool ShellAppDriver::mouse_locked() const { return sapp_mouse_locked(); }

std::vector<std::uint8_t> ShellAppDriver::frame_pixels() const { return sapp_read_frame(); }
int ShellAppDriver::width() const { return std::max(sapp_width(), 1); }
int ShellAppDriver::height() const { return std::max(sapp_height(), 1); }

void ShellAppDriver::quit() { sapp_request_quit(); }

int run_player_shell(ShellAppOptions options) {
  // The application lives as long as the process, as the shell's module state does: answers of
  // the service still on their way when the window closes find their queue and shell in place.
  auto* app = new ShellApp(std::move(options));
  running_app = app;
  sapp_desc desc{};
  desc.init_cb = [] { running_app->init(); };
  desc.frame_cb = [] { running_app->frame(); };
  desc.cleanup_cb = [] { running_app->cleanup(); };
  desc.event_cb = [](const sapp_event* e) { running_app->event(e); };
  desc.width = app->options_.width;
  desc.height = app->options_.height;
  desc.high_dpi = true;
  desc.window_title = app->options_.startup.title.c_str();
  return sapp_run(desc);
}

}  // namespace vesk::shell
