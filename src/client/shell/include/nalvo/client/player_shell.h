#pragma once

// The player's shell: the state of one player process (the renderer configuration, the pending
// deep link and state restore, the switch coordinator, the current project and service) and the
// flows that move it: the start-up action, incoming and pasted links, the browser sign-in and the
// session token, connecting to a target (resolving project links through the service), the
// connection issue sheets and their remedies, the project and workspace pickers, exact-state
// links, issue marks and game comments.
//
// Everything runs on the main thread except where a function says otherwise; completions that
// arrive on other threads move to the main queue first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/client/client_target.h"
#include "nalvo/client/native_vesk_client.h"
#include "nalvo/client/session_token_store.h"
#include "nalvo/client/shell_ports.h"
#include "nalvo/client/sign_in.h"
#include "nalvo/client/startup_options.h"
#include "nalvo/client/switch_coordinator.h"

namespace nalvo::client {

inline constexpr const char* kConnectionIssueSheet = "vesk.connection.issue";

// The fields of the renderer configuration the shell fills.
struct ShellConfig {
  std::string address;
  std::string project_id;
  std::string scene;
  std::string workspace;
  std::string client_id;
  std::string auth_token;
  bool connect_on_start = true;
  bool simulation_enabled = true;
  bool authoring_previews = false;
  bool tool_mode = false;
  bool debug_overlay = false;
};

enum class StartupAction : int { none = 0, sign_in = 1, project_picker = 2 };

// Whether the shell may open a URL the service chose in the browser: https, or http to this
// machine.
bool browser_may_open(const std::string& url);

class PlayerShell {
 public:
  struct Services {
    ShellRuntime* runtime = nullptr;
    ShellUi* ui = nullptr;
    MainQueue* main_queue = nullptr;
    SessionTokenStore* token_store = nullptr;  // may be null: nothing is kept between launches
    // Saves the last target; the last-target file when empty.
    std::function<bool(const PlayerTarget&)> save_last_target;
    // Whether a path names a project package (for scene requests of local scenes).
    std::function<bool(const std::string&)> is_project_package;
    std::function<std::string()> new_uuid;  // upper-case UUID text for comment ids
  };

  PlayerShell(Services services, const Startup& startup);

  // Part of the application callbacks: the configuration, the token restored and the action
  // chosen before the renderer starts (`renderer_started` after it did).
  void prepare_init();
  void renderer_started();
  StartupAction startup_action() const { return startup_action_; }
  // Called by the frame callback; schedules the start-up action half a second after the first
  // frame drawn with a window.
  void frame_drawn();
  // The cleanup and the termination notice: true for the one caller that must shut down.
  bool begin_renderer_shutdown();

  // Callbacks installed in the renderer configuration (any thread).
  void on_connection_failure(const std::string& code, const std::string& message);
  void on_scene_request(const std::string& scene);
  void on_comment_placement(const CommentPlacement& placement);
  void on_connection_status(const std::string& address, const std::string& scene, const std::string& workspace,
                            const std::string& project_id);

  // Links and menu commands.
  void handle_open_url(const std::string& url);
  void open_project();
  void switch_workspace();
  void open_link();
  void copy_project_link();
  void copy_state_link();
  void mark_issue();
  void add_comment();
  void reset_state();
  void quit();
  void check_for_updates(std::function<bool()> updater);

  // Sign-in and connections.
  void begin_vesk_sign_in();
  bool handle_auth_callback_url(const std::string& url);
  void apply_pending_deep_link_if_ready();
  void connect_with_request(ClientTarget target);
  void resolve_portable_deep_link(ClientTarget target);
  void connect_known_project_scope(ClientTarget target);

  // Sheets and pickers.
  void present_native_connection_issue(const nalvo::runtime::NativeVeskIssue& issue, std::function<void()> retry);
  void present_project_picker();
  void show_native_picker_error(const nalvo::runtime::NativeVeskIssue& issue, const std::string& title);

  // Exact states and comments.
  void capture_runtime_repro(const std::string& path_prefix, nalvo::runtime::IssueCaptureCallback callback);
  void restore_runtime_repro(ClientTarget target);
  void show_runtime_repro_error(const std::string& title, const std::string& text);

  // What the shell holds (main thread).
  const ShellConfig& config() const { return config_; }
  ShellConfig& config() { return config_; }
  const std::string& current_project_id() const { return current_project_id_; }
  const std::string& current_server_url() const { return current_server_url_; }
  bool local_development_mode() const { return local_development_mode_; }
  // The scene is a package's on disk, which the application loads itself.
  bool package_on_disk() const { return package_on_disk_; }
  bool renderer_ready() const { return renderer_ready_; }
  bool sign_in_running() const { return sign_in_.running(); }
  std::optional<ClientTarget> pending_deep_link();
  std::optional<ClientTarget> pending_runtime_restore();
  const std::string& window_title() const { return title_; }

 private:
  friend struct PickerHandlers;
  std::string token_for(const std::string& server);
  std::string runtime_repro_server_url() const;
  std::string runtime_repro_auth_token();
  void save_token(const std::string& token, const std::string& server);
  std::string load_token(const std::string& server);
  void set_status(const std::string& text) { services_.runtime->set_connection_status(text); }
  void show_sheet(const nalvo::runtime::NativeVeskIssue& issue, std::function<void()> retry);
  void project_list_arrived(nalvo::runtime::NativeVeskIssue issue, std::vector<ProjectSummary> list,
                            const std::string& server, const std::string& address);
  void workspace_list_arrived(nalvo::runtime::NativeVeskIssue issue, std::vector<WorkspaceSummary> list,
                              const std::string& server, const std::string& address, const std::string& project,
                              const std::string& scene);
  void present_workspace_picker();
  void compose_runtime_comment(CommentPlacement placement, nalvo::runtime::NativeRuntimeReproCapture capture,
                               bool resume_after);
  void set_runtime_comment_pause(bool pause);
  bool may_carry_token(const std::string& address) const;

  Services services_;
  ShellConfig config_;
  std::string title_;
  std::string hosted_base_url_;

  std::mutex deep_link_mutex_;
  std::optional<ClientTarget> pending_deep_link_;
  std::optional<ClientTarget> pending_runtime_restore_;
  std::mutex deep_link_switch_mutex_;
  SwitchCoordinator deep_link_switch_{ClientTarget{}};

  std::string current_project_id_;
  std::string current_server_url_;
  bool local_development_mode_ = false;
  bool package_on_disk_ = false;
  bool renderer_ready_ = false;
  std::atomic<bool> renderer_shutdown_started_{false};
  StartupAction startup_action_ = StartupAction::none;
  bool deep_link_pending_at_init_ = false;
  SignIn sign_in_;
  std::chrono::steady_clock::time_point sign_in_started_;
  // The shell's lifetime guard for completions posted to the main queue after it is gone.
  std::shared_ptr<PlayerShell*> self_;
};

}  // namespace nalvo::client
