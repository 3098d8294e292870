#include "nalvo/client/player_shell.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "nalvo/client/connection_state.h"
#include "nalvo/client/deep_links.h"
#include "nalvo/client/destination_lists.h"
#include "nalvo/client/destination_picker.h"
#include "nalvo/client/service_settings.h"

namespace nalvo::client {

using nalvo::runtime::NativeRuntimeReproCapture;
using nalvo::runtime::NativeVeskIssue;

namespace {

constexpr auto kStartupActionDelay = std::chrono::milliseconds(500);
constexpr auto kSignInLapse = std::chrono::minutes(5);
const char* const kCaptureFallback = "Vesk could not capture this runtime state.";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// Whether a pasted text is a URL at all: a scheme, then only characters a URL may hold (no
// spaces, control characters or quotes; a percent sign followed by two hex digits). A link
// parser reads a host out of "vesk://" followed by anything, so the text is checked first.
bool forms_url(std::string_view text) {
  constexpr std::string_view never_in_urls = "\"<>\\^`{|}";
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
      i += 2;
    } else if (c <= 0x20 || c == 0x7f || never_in_urls.find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A pasted text the Open Link dialog takes: a URL that names a destination.
bool openable_link(const std::string& text) {
  return !text.empty() && forms_url(text) && nalvo::runtime::native_vesk_deep_link(text).has_value();
}

bool loopback_host(const std::string& host) { return is_loopback_host(host); }

bool is_failure(const NativeVeskIssue& issue) { return issue.kind >= 3; }

}  // namespace

bool browser_may_open(const std::string& url) {
  if (url.find_first_of(" \t\r\n") != std::string::npos) return false;
  const auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  const std::string scheme = lower(url.substr(0, colon));
  const std::string host = url_host(url);
  if (host.empty()) return false;
  return scheme == "https" || (scheme == "http" && loopback_host(host));
}

// The handlers the pickers call back, with the lists that were shown.
struct PickerHandlers {
  struct Projects {
    PlayerShell* shell;
    std::string server, address;
    std::vector<ProjectSummary> list;
  };
  struct Workspaces {
    PlayerShell* shell;
    std::string server, address, project, scene;
    std::vector<WorkspaceSummary> list;
  };

  static void project_chosen(void* context, int32_t action, const char* id) {
    std::unique_ptr<Projects> c(static_cast<Projects*>(context));
    if (action != 1 || id == nullptr) return;
    const auto it = std::find_if(c->list.begin(), c->list.end(), [id](const ProjectSummary& p) { return p.id == id; });
    if (it == c->list.end()) return;
    ClientTarget target;
    target.server_url = c->server;
    target.project_id = it->id;
    target.address = c->address;
    target.scene = it->scene;
    target.workspace = std::string(kDefaultWorkspace);
    if (!target.address.empty() && !target.scene.empty()) {
      c->shell->connect_known_project_scope(std::move(target));
    } else {
      c->shell->connect_with_request(std::move(target));
    }
  }

  static void workspace_chosen(void* context, int32_t action, const char* id) {
    std::unique_ptr<Workspaces> c(static_cast<Workspaces*>(context));
    if (action != 1 || id == nullptr) return;
    const auto it =
        std::find_if(c->list.begin(), c->list.end(), [id](const WorkspaceSummary& w) { return w.id == id; });
    if (it == c->list.end()) return;
    ClientTarget target;
    target.server_url = c->server;
    target.project_id = c->project;
    target.address = c->address;
    target.scene = c->scene;
    target.workspace = it->id;
    c->shell->connect_known_project_scope(std::move(target));
  }

  static void* create(DestinationKind kind) {
    const DestinationPickerCopy& copy = destination_picker_copy(kind);
    const auto s = [](std::string_view v) { return std::string(v); };
    return vesk_apple_destination_picker_create(
        static_cast<int32_t>(kind), s(copy.title).c_str(), s(copy.subtitle).c_str(), s(copy.search_placeholder).c_str(),
        s(copy.loading_label).c_str(), s(copy.empty_title).c_str(), s(copy.error_title).c_str(),
        s(copy.primary_label).c_str(), s(copy.current_label).c_str(), s(copy.retry_label).c_str(),
        s(copy.cancel_label).c_str(), s(copy.create_label).c_str());
  }
};

void MainQueue::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back({Clock::now() + delay, next_order_++, std::move(task)});
}

void MainQueue::run_due() {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = Clock::now();
      auto best = tasks_.end();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->due <= now && (best == tasks_.end() || it->order < best->order)) best = it;
      }
      if (best == tasks_.end()) return;
      task = std::move(best->run);
      tasks_.erase(best);
    }
    task();
  }
}

bool MainQueue::empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.empty();
}

PlayerShell::PlayerShell(Services services, const Startup& startup)
    : services_(std::move(services)), hosted_base_url_(hosted_service_base_url()), sign_in_(hosted_base_url_) {
  if (!services_.save_last_target) services_.save_last_target = save_last_player_target;
  if (!services_.new_uuid) services_.new_uuid = new_uuid_text;
  config_.address = startup.config.address;
  config_.project_id = startup.config.project_id;
  config_.scene = startup.config.scene;
  config_.workspace = startup.config.workspace;
  config_.client_id = startup.config.client_id;
  title_ = startup.title;
  current_project_id_ = startup.current_project_id;
  current_server_url_ = startup.current_server_url;
  local_development_mode_ = startup.local_development_mode;
  package_on_disk_ = startup.package_on_disk && !startup.pending_deep_link;
  pending_deep_link_ = startup.pending_deep_link;
}

std::optional<ClientTarget> PlayerShell::pending_deep_link() {
  std::lock_guard<std::mutex> lock(deep_link_mutex_);
  return pending_deep_link_;
}

std::optional<ClientTarget> PlayerShell::pending_runtime_restore() {
  std::lock_guard<std::mutex> lock(deep_link_mutex_);
  return pending_runtime_restore_;
}

std::string PlayerShell::load_token(const std::string& server) {
  if (services_.token_store == nullptr) return {};
  return services_.token_store->load(session_token_account(server, hosted_base_url_));
}

void PlayerShell::save_token(const std::string& token, const std::string& server) {
  if (services_.token_store == nullptr) return;
  services_.token_store->save(session_token_account(server, hosted_base_url_), token);
}

// The token of a server: the one kept for it, else the shell's own token, but only for a
// server that shares the hosted service's account.
std::string PlayerShell::token_for(const std::string& server) {
  std::string token = load_token(server);
  if (token.empty() &&
      session_token_account(server, hosted_base_url_) == session_token_account("", hosted_base_url_)) {
    token = config_.auth_token;
  }
  return token;
}

// ---- application callbacks --------------------------------------------------------------

void PlayerShell::prepare_init() {
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(deep_link_mutex_);
    pending = pending_deep_link_.has_value();
  }
  deep_link_pending_at_init_ = pending;
  config_.tool_mode = false;
  config_.simulation_enabled = true;
  config_.authoring_previews = true;
  config_.debug_overlay = false;
  config_.connect_on_start = !config_.scene.empty() && !pending && !package_on_disk_;
  // Only the keyring (or the token file) holds the token: never the settings file.
  config_.auth_token = load_token(hosted_base_url_);
  if (config_.auth_token.empty() && !local_development_mode_) config_.connect_on_start = false;
  if (pending || package_on_disk_) {
    // A package on disk is what the user asked for: it opens without signing in.
    startup_action_ = StartupAction::none;
  } else if (config_.auth_token.empty() && !local_development_mode_) {
    startup_action_ = StartupAction::sign_in;
  } else if (config_.scene.empty()) {
    startup_action_ = StartupAction::project_picker;
  } else {
    startup_action_ = StartupAction::none;
  }
}

void PlayerShell::renderer_started() {
  renderer_ready_ = true;
  apply_pending_deep_link_if_ready();
}

void PlayerShell::frame_drawn() {
  if (startup_action_ == StartupAction::none || !services_.ui->has_window()) return;
  const StartupAction action = startup_action_;
  startup_action_ = StartupAction::none;
  services_.main_queue->post_after(kStartupActionDelay, [this, action] {
    if (action == StartupAction::sign_in) begin_vesk_sign_in();
    if (action == StartupAction::project_picker) present_project_picker();
  });
}

bool PlayerShell::begin_renderer_shutdown() {
  bool expected = false;
  if (!renderer_shutdown_started_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  if (!renderer_ready_) return false;
  renderer_ready_ = false;
  return true;
}

void PlayerShell::on_connection_failure(const std::string& code, const std::string&) {
  const std::string c = code.empty() ? "request_failed" : code;
  services_.main_queue->post([this, c] {
    const NativeVeskIssue issue = nalvo::runtime::native_vesk_issue_for_kind(
        static_cast<std::uint32_t>(vesk_connection_classify(0, c.c_str(), 0)));
    if (issue.key == "login_required") {
      save_token("", "");
      config_.auth_token.clear();
      services_.runtime->set_auth_token("");
    }
    present_native_connection_issue(issue, [this] {
      services_.runtime->connect_to_authoring(config_.address, config_.scene, config_.workspace, config_.project_id);
    });
  });
}

void PlayerShell::on_scene_request(const std::string& scene) {
  services_.main_queue->post([this, scene] {
    if (!config_.project_id.empty()) {
      ClientTarget target;
      target.server_url = current_server_url_;
      target.project_id = config_.project_id;
      target.scene = scene;
      target.workspace = config_.workspace;
      resolve_portable_deep_link(std::move(target));
      return;
    }
    namespace fs = std::filesystem;
    fs::path directory;
    if (!config_.scene.empty()) directory = fs::absolute(fs::path(config_.scene)).lexically_normal().parent_path();
    const auto is_package = services_.is_project_package;
    while (!directory.empty() && !(is_package && is_package(directory.string()))) {
      const fs::path parent = directory.parent_path();
      directory = parent == directory ? fs::path() : parent;
    }
    if (directory.empty()) {
      set_status("Scene loading requires an open Vesk project");
      return;
    }
    config_.scene = (directory / scene).lexically_normal().string();
    // A package opened from disk has no service behind it: the scene is read from the package.
    if (package_on_disk_) {
      services_.runtime->open_package_scene(config_.scene);
      return;
    }
    services_.runtime->connect_to_authoring(config_.address, config_.scene, config_.workspace, config_.project_id);
  });
}

void PlayerShell::on_connection_status(const std::string& address, const std::string& scene,
                                       const std::string& workspace, const std::string& project_id) {
  services_.main_queue->post([this, address, scene, workspace, project_id] {
    if (!project_id.empty()) services_.save_last_target({current_server_url_, project_id, scene, workspace, address});
    if (services_.ui->sheet_attached() && services_.ui->attached_sheet_identifier() == kConnectionIssueSheet) {
      std::fprintf(stderr, "Vesk Player: dismissing recovered connection issue sheet\n");
      services_.ui->end_attached_sheet();
    }
    std::optional<ClientTarget> restore;
    {
      std::lock_guard<std::mutex> lock(deep_link_mutex_);
      restore.swap(pending_runtime_restore_);
    }
    if (restore) restore_runtime_repro(std::move(*restore));
  });
}

// ---- links and menu commands ------------------------------------------------------------

void PlayerShell::handle_open_url(const std::string& url) {
  if (handle_auth_callback_url(url)) return;
  std::optional<ClientTarget> target = parse_deep_link(url, hosted_base_url_);
  if (!target) {
    // A link that names nothing the player can open (a malformed link, an unknown scheme).
    NativeVeskIssue issue = nalvo::runtime::native_vesk_issue_for_kind(VESK_CONNECTION_INVALID_LINK);
    present_native_connection_issue(issue, nullptr);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(deep_link_mutex_);
    pending_deep_link_ = std::move(target);
  }
  if (!config_.auth_token.empty()) {
    apply_pending_deep_link_if_ready();
  } else {
    set_status("Sign in to Vesk");
    begin_vesk_sign_in();
  }
}

void PlayerShell::open_project() { present_project_picker(); }

void PlayerShell::switch_workspace() { present_workspace_picker(); }

void PlayerShell::present_workspace_picker() {
  if (current_project_id_.empty()) {
    present_project_picker();
    return;
  }
  const std::string server = current_server_url_, address = config_.address, project = current_project_id_,
                    scene = config_.scene;
  nalvo::runtime::native_vesk_fetch_workspaces(
      server, token_for(server), project, scene,
      [this, server, address, project, scene](NativeVeskIssue issue, std::vector<WorkspaceSummary> list) {
        services_.main_queue->post([this, issue = std::move(issue), list = std::move(list), server, address, project,
                                    scene]() mutable {
          workspace_list_arrived(std::move(issue), std::move(list), server, address, project, scene);
        });
      });
}

void PlayerShell::open_link() {
  Alert alert;
  alert.title = "Open Vesk Link";
  alert.message = "Paste a project, workspace, or Deep State Link.";
  alert.buttons = {"Open", "Cancel"};
  alert.text_field = true;
  alert.placeholder = hosted_base_url_ + "/p/...";
  const std::string pasted = trimmed(services_.ui->pasteboard_text());
  if (openable_link(pasted)) alert.text = services_.ui->pasteboard_text();
  alert.completion = [this](int button, const std::string& text) {
    if (button != 0) return;
    const std::string link = trimmed(text);
    if (openable_link(link)) {
      handle_open_url(link);
      return;
    }
    Alert invalid;
    invalid.title = "That Vesk Link Is Not Valid";
    invalid.message = "Paste a Vesk project, workspace, or Deep State Link and try again.";
    invalid.buttons = {"OK"};
    services_.ui->run_modal(std::move(invalid));
  };
  services_.ui->run_modal(std::move(alert));
}

void PlayerShell::copy_project_link() {
  if (current_project_id_.empty()) {
    show_runtime_repro_error("Could Not Copy Project Link", "Open a hosted Vesk project first.");
    return;
  }
  services_.ui->set_pasteboard_text(
      project_deep_link(current_server_url_, current_project_id_, config_.scene, config_.workspace));
  set_status("Project link copied");
}

void PlayerShell::copy_state_link() {
  capture_runtime_repro("", [this](NativeVeskIssue issue, NativeRuntimeReproCapture capture) {
    services_.main_queue->post([this, issue = std::move(issue), capture = std::move(capture)] {
      if (!is_failure(issue) && capture.accepted && !capture.deep_link.empty()) {
        services_.ui->set_pasteboard_text(capture.deep_link);
        set_status("Exact runtime state link copied at tick " + std::to_string(capture.tick));
        return;
      }
      show_runtime_repro_error("Could Not Copy Deep State Link", is_failure(issue) ? issue.message : capture.message);
    });
  });
}

void PlayerShell::mark_issue() {
  capture_runtime_repro("", [this](NativeVeskIssue issue, NativeRuntimeReproCapture capture) {
    services_.main_queue->post([this, issue = std::move(issue), capture = std::move(capture)] {
      if (!is_failure(issue) && capture.accepted && !capture.deep_link.empty()) {
        services_.ui->set_pasteboard_text(capture.deep_link);
        Alert marked;
        marked.title = "Runtime State Marked";
        marked.message = "The exact-state link is on your clipboard. Paste it into Jira or any other issue tracker.";
        marked.buttons = {"OK"};
        services_.ui->begin_sheet(std::move(marked));
        set_status("Runtime state marked and link copied at tick " + std::to_string(capture.tick));
        return;
      }
      show_runtime_repro_error("Could Not Mark Issue", is_failure(issue) ? issue.message : capture.message);
    });
  });
}

void PlayerShell::add_comment() {
  if (current_project_id_.empty() || config_.auth_token.empty()) {
    show_runtime_repro_error("Open a Vesk Project First",
                             "Sign in and open a hosted project before adding a game comment.");
    return;
  }
  services_.runtime->set_runtime_comment_mode(true);
}

void PlayerShell::reset_state() {
  if (!renderer_ready_) return;
  services_.runtime->reset_game();
  set_status("Player state reset");
}

void PlayerShell::quit() { services_.ui->request_quit(); }

void PlayerShell::check_for_updates(std::function<bool()> updater) {
  if (!updater || !updater()) services_.ui->beep();
}

// ---- sign-in ----------------------------------------------------------------------------

void PlayerShell::begin_vesk_sign_in() {
  startup_action_ = StartupAction::none;
  services_.main_queue->post([this] {
    // The browser tells the player nothing when the user closes it: a sign-in that has had no
    // answer for a long while lapses, so that asking again opens the page again.
    if (sign_in_.running() && std::chrono::steady_clock::now() - sign_in_started_ > kSignInLapse) sign_in_.cancel();
    if (sign_in_.running()) return;
    sign_in_started_ = std::chrono::steady_clock::now();
    const std::optional<std::string> start = sign_in_.begin(hosted_base_url_, config_.client_id);
    if (!start) return;
    if (!browser_may_open(*start)) {
      sign_in_.cancel();
      set_status("Sign in canceled");
      return;
    }
    set_status("Sign in to Vesk");
    services_.ui->open_url(*start);
  });
}

bool PlayerShell::handle_auth_callback_url(const std::string& url) {
  const SignInResult result = sign_in_.handle_callback(url, services_.token_store);
  switch (result.kind) {
    case SignInResult::Kind::not_a_callback:
      return false;
    case SignInResult::Kind::ignored:
      return true;
    case SignInResult::Kind::not_completed:
      config_.auth_token.clear();
      services_.runtime->set_auth_token("");
      set_status(result.status);
      return true;
    case SignInResult::Kind::signed_in:
      break;
  }
  config_.auth_token = result.token;
  services_.runtime->set_auth_token(config_.auth_token);
  if (!result.address.empty()) config_.address = result.address;
  set_status(result.status);
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(deep_link_mutex_);
    pending = pending_deep_link_.has_value();
  }
  if (pending) {
    apply_pending_deep_link_if_ready();
  } else if (!config_.scene.empty()) {
    services_.runtime->connect_to_authoring(config_.address, config_.scene, config_.workspace, config_.project_id);
  } else {
    present_project_picker();
  }
  return true;
}

void PlayerShell::apply_pending_deep_link_if_ready() {
  std::unique_lock<std::mutex> lock(deep_link_mutex_);
  if (!renderer_ready_ || !pending_deep_link_) return;
  if (!config_.auth_token.empty()) {
    ClientTarget target = std::move(*pending_deep_link_);
    pending_deep_link_.reset();
    lock.unlock();
    connect_with_request(std::move(target));
    return;
  }
  set_status("Sign in to Vesk");
  begin_vesk_sign_in();
}

// ---- connections ------------------------------------------------------------------------

bool PlayerShell::may_carry_token(const std::string& address) const {
  const std::string host = url_host(address.find("://") == std::string::npos ? "grpc://" + address : address);
  if (host.empty()) return false;
  if (loopback_host(host)) return true;
  const std::string scheme = address.find("://") == std::string::npos ? "" : lower(address.substr(0, address.find("://")));
  if (scheme != "grpcs" && scheme != "https") return false;
  return host == url_host(hosted_service_address()) || web_url_may_carry_token("https://" + host);
}

void PlayerShell::connect_with_request(ClientTarget target) {
  startup_action_ = StartupAction::none;
  if (config_.auth_token.empty() && !local_development_mode_) {
    {
      std::lock_guard<std::mutex> lock(deep_link_mutex_);
      pending_deep_link_ = std::move(target);
    }
    set_status("Sign in to Vesk");
    begin_vesk_sign_in();
    return;
  }
  if (!target.project_id.empty()) {
    resolve_portable_deep_link(std::move(target));
    return;
  }
  if (target.port <= 0) target.port = 50051;
  if (target.scene.empty()) target.scene = config_.scene;
  const std::string address =
      !target.address.empty() ? target.address : target.host + ":" + std::to_string(target.port);
  if (target.address.empty() && target.host.empty()) {
    present_native_connection_issue(nalvo::runtime::native_vesk_issue_for_kind(VESK_CONNECTION_INVALID_LINK), nullptr);
    return;
  }
  if (!config_.auth_token.empty() && !may_carry_token(address)) {
    // The token would go to a host that is neither this computer nor the service over TLS.
    NativeVeskIssue issue = nalvo::runtime::native_vesk_issue_for_kind(VESK_CONNECTION_INVALID_LINK);
    issue.message = "This link points to " + url_host(address.find("://") == std::string::npos ? "grpc://" + address
                                                                                                  : address) +
                    ", which is not a Vesk service. Vesk did not connect, so your sign-in stays private.";
    present_native_connection_issue(issue, nullptr);
    return;
  }
  config_.address = address;
  config_.project_id = current_project_id_;
  config_.scene = target.scene;
  config_.workspace = target.workspace;
  {
    std::lock_guard<std::mutex> lock(deep_link_mutex_);
    if (!target.capsule_id.empty()) {
      pending_runtime_restore_ = target;
    } else {
      pending_runtime_restore_.reset();
    }
  }
  set_status("Connecting to " + address);
  services_.runtime->connect_to_authoring(address, target.scene, target.workspace, config_.project_id);
  std::vector<std::string> paths = std::move(target.selection_paths);
  if (!paths.empty()) services_.runtime->set_selection_paths(paths);
}

void PlayerShell::resolve_portable_deep_link(ClientTarget target) {
  std::uint64_t generation = 0;
  bool in_active_scope = false;
  {
    std::lock_guard<std::mutex> lock(deep_link_switch_mutex_);
    if (std::optional<SwitchPlan> plan = deep_link_switch_.begin(target, false)) {
      generation = plan->generation;
    } else {
      in_active_scope = target_matches_active_scope(target, deep_link_switch_.active_target());
    }
  }
  if (generation == 0 && in_active_scope) {
    if (!target.selection_paths.empty()) services_.runtime->set_selection_paths(target.selection_paths);
    if (!target.capsule_id.empty()) restore_runtime_repro(target);
    return;
  }
  const std::string service = target.server_url.empty() ? hosted_base_url_ : target.server_url;
  const std::string token = token_for(service);
  set_status("Resolving Vesk project...");
  nalvo::runtime::native_vesk_resolve_deep_link(
      target, token,
      [this, unresolved = target, generation](NativeVeskIssue issue, std::optional<ClientTarget> resolved) {
        if (resolved && !is_failure(issue)) {
          ClientTarget connect = *resolved;
          connect.project_id.clear();
          services_.main_queue->post([this, generation, resolved = std::move(*resolved),
                                      connect = std::move(connect)]() mutable {
            if (generation != 0) {
              std::lock_guard<std::mutex> lock(deep_link_switch_mutex_);
              if (!deep_link_switch_.accept(generation, resolved) || !deep_link_switch_.owns_generation(generation)) {
                return;
              }
            }
            current_project_id_ = resolved.project_id;
            if (!resolved.server_url.empty()) current_server_url_ = resolved.server_url;
            connect_with_request(std::move(connect));
          });
          return;
        }
        if (generation != 0) {
          std::lock_guard<std::mutex> lock(deep_link_switch_mutex_);
          if (!deep_link_switch_.fail(generation)) return;
        }
        present_native_connection_issue(issue, [this, unresolved] { resolve_portable_deep_link(unresolved); });
      });
}

void PlayerShell::connect_known_project_scope(ClientTarget target) {
  {
    std::lock_guard<std::mutex> lock(deep_link_switch_mutex_);
    std::optional<SwitchPlan> plan = deep_link_switch_.begin(target, false);
    if (!plan) return;
    if (!deep_link_switch_.accept(plan->generation, target)) return;
  }
  current_project_id_ = target.project_id;
  if (!target.server_url.empty()) current_server_url_ = target.server_url;
  target.project_id.clear();
  connect_with_request(std::move(target));
}

// ---- issue sheets -----------------------------------------------------------------------

void PlayerShell::present_native_connection_issue(const NativeVeskIssue& issue, std::function<void()> retry) {
  if (issue.kind <= 2) return;
  services_.main_queue->post([this, issue, retry = std::move(retry)]() mutable {
    if (issue.kind == VESK_CONNECTION_LOGIN_REQUIRED && sign_in_.running()) return;
    set_status(issue.title);
    show_sheet(issue, std::move(retry));
  });
}

void PlayerShell::show_sheet(const NativeVeskIssue& issue, std::function<void()> retry) {
  Alert alert;
  alert.identifier = kConnectionIssueSheet;
  alert.warning = true;
  alert.title = issue.title.empty() ? "Vesk could not connect" : issue.title;
  alert.message = issue.message.empty() ? "The connection was interrupted. Your project was not changed." : issue.message;
  std::vector<std::uint32_t> actions;
  if (issue.primary_action != 0) {
    alert.buttons.push_back(issue.primary_label.empty() ? "Retry" : issue.primary_label);
    actions.push_back(issue.primary_action);
  }
  if (issue.secondary_action != 0) {
    alert.buttons.push_back(issue.secondary_label.empty() ? "Cancel" : issue.secondary_label);
    actions.push_back(issue.secondary_action);
  }
  if (services_.ui->sheet_attached()) return;  // its title stays in the status line
  alert.completion = [this, actions, issue, retry = std::move(retry)](int button, const std::string&) {
    if (button < 0 || static_cast<size_t>(button) >= actions.size()) return;
    switch (actions[static_cast<size_t>(button)]) {
      case VESK_CONNECTION_ACTION_SIGN_IN:
        begin_vesk_sign_in();
        break;
      case VESK_CONNECTION_ACTION_RETRY:
        if (retry) retry();
        break;
      case VESK_CONNECTION_ACTION_REQUEST_ACCESS:
        if (!issue.project_id.empty()) {
          nalvo::runtime::native_vesk_request_project_access(
              hosted_base_url_, config_.auth_token, issue.project_id, [this](NativeVeskIssue answer, std::string text) {
                services_.main_queue->post([this, answer = std::move(answer), text = std::move(text)] {
                  if (is_failure(answer)) {
                    present_native_connection_issue(answer, nullptr);
                    return;
                  }
                  set_status(text.empty() ? "Access request sent" : text);
                  Alert sent;
                  sent.title = "Access request sent";
                  sent.message =
                      "The project owner can now approve your request. You can reopen the project after access is "
                      "granted.";
                  sent.buttons = {"OK"};
                  services_.ui->begin_sheet(std::move(sent));
                });
              });
          break;
        }
        [[fallthrough]];
      case VESK_CONNECTION_ACTION_CHOOSE_PROJECT: {
        std::string editor = hosted_base_url_;
        while (!editor.empty() && editor.back() == '/') editor.pop_back();
        editor += "/editor";
        if (browser_may_open(editor)) services_.ui->open_url(editor);
        break;
      }
      default:
        break;
    }
  };
  if (services_.ui->has_window()) {
    services_.ui->begin_sheet(std::move(alert));
  } else {
    services_.ui->run_modal(std::move(alert));
  }
}

// ---- pickers ----------------------------------------------------------------------------

void PlayerShell::present_project_picker() {
  startup_action_ = StartupAction::none;
  if (config_.auth_token.empty()) {
    begin_vesk_sign_in();
    return;
  }
  set_status("Loading projects...");
  const std::string server = current_server_url_, address = config_.address;
  nalvo::runtime::native_vesk_fetch_projects(
      server, token_for(server), [this, server, address](NativeVeskIssue issue, std::vector<ProjectSummary> list) {
        services_.main_queue->post([this, issue = std::move(issue), list = std::move(list), server, address]() mutable {
          project_list_arrived(std::move(issue), std::move(list), server, address);
        });
      });
}

void PlayerShell::project_list_arrived(NativeVeskIssue issue, std::vector<ProjectSummary> list,
                                       const std::string& server, const std::string& address) {
  if (is_failure(issue) || list.empty()) {
    show_native_picker_error(issue, "No Projects Available");
    return;
  }
  list = normalize_projects(std::move(list));
  void* session = PickerHandlers::create(DestinationKind::project);
  for (const ProjectSummary& p : list) {
    vesk_apple_destination_picker_add_item(session, p.id.c_str(), project_display_name(p).c_str(), p.scene.c_str(),
                                           p.role.c_str(), p.current ? 1 : 0, 0, nullptr);
  }
  auto* context = new PickerHandlers::Projects{this, server, address, std::move(list)};
  vesk_apple_destination_picker_present(session, services_.ui->picker_window(), context,
                                        &PickerHandlers::project_chosen);
}

void PlayerShell::workspace_list_arrived(NativeVeskIssue issue, std::vector<WorkspaceSummary> list,
                                         const std::string& server, const std::string& address,
                                         const std::string& project, const std::string& scene) {
  if (is_failure(issue)) {
    show_native_picker_error(issue, "Could Not Load Workspaces");
    return;
  }
  list = reconcile_current_workspace(std::move(list), config_.workspace);
  void* session = PickerHandlers::create(DestinationKind::workspace);
  for (const WorkspaceSummary& w : list) {
    vesk_apple_destination_picker_add_item(session, w.id.c_str(), workspace_display_name(w).c_str(), "", "",
                                           w.current ? 1 : 0, 0, w.parent_id.c_str());
  }
  auto* context = new PickerHandlers::Workspaces{this, server, address, project, scene, std::move(list)};
  vesk_apple_destination_picker_present(session, services_.ui->picker_window(), context,
                                        &PickerHandlers::workspace_chosen);
}

void PlayerShell::show_native_picker_error(const NativeVeskIssue& issue, const std::string& title) {
  if (!is_failure(issue)) {
    Alert alert;
    alert.title = title;
    alert.message = "Vesk could not load the requested list. Check your connection and try again.";
    alert.buttons = {"OK"};
    services_.ui->begin_sheet(std::move(alert));
    return;
  }
  present_native_connection_issue(issue, nullptr);
}

// ---- exact states and comments ----------------------------------------------------------

std::string PlayerShell::runtime_repro_server_url() const {
  return current_server_url_.empty() ? hosted_base_url_ : current_server_url_;
}

std::string PlayerShell::runtime_repro_auth_token() { return token_for(runtime_repro_server_url()); }

void PlayerShell::capture_runtime_repro(const std::string& path_prefix, nalvo::runtime::IssueCaptureCallback callback) {
  if (current_project_id_.empty() || config_.client_id.empty()) {
    callback(nalvo::runtime::native_vesk_issue_for_kind(VESK_CONNECTION_INVALID_LINK), NativeRuntimeReproCapture{});
    return;
  }
  set_status("Capturing exact runtime state...");
  nalvo::runtime::native_vesk_capture_runtime_repro(runtime_repro_server_url(), runtime_repro_auth_token(),
                                                    current_project_id_, config_.scene, config_.workspace,
                                                    config_.client_id, path_prefix, std::move(callback));
}

void PlayerShell::show_runtime_repro_error(const std::string& title, const std::string& text) {
  Alert alert;
  alert.title = title;
  alert.message = text.empty() ? kCaptureFallback : text;
  alert.buttons = {"OK"};
  services_.ui->begin_sheet(std::move(alert));
}

void PlayerShell::restore_runtime_repro(ClientTarget target) {
  if (target.capsule_id.empty()) return;
  const std::string project = target.project_id.empty() ? current_project_id_ : target.project_id;
  const std::string base = target.server_url.empty() ? current_server_url_ : target.server_url;
  const std::string token = token_for(base);
  set_status("Loading captured runtime state...");
  nalvo::runtime::native_vesk_fetch_runtime_capsule(
      base, token, project, target.capsule_id,
      [this, target](NativeVeskIssue issue, std::vector<std::uint8_t> bytes) {
        services_.main_queue->post([this, target, issue = std::move(issue), bytes = std::move(bytes)]() mutable {
          if (issue.kind > 2 || bytes.empty()) {
            show_runtime_repro_error("Could Not Open Captured State", issue.message);
            return;
          }
          const ShellRuntime::ControlAnswer answer =
              services_.runtime->runtime_control(ShellRuntime::restore, std::move(bytes));
          if (!answer.ok) {
            show_runtime_repro_error("Could Not Open Captured State", answer.message);
            return;
          }
          services_.runtime->runtime_control(ShellRuntime::pause, {});
          std::vector<std::string> selection = target.selection_paths;
          if (!target.inspect_path.empty()) selection.push_back(target.inspect_path);
          if (!selection.empty()) services_.runtime->set_selection_paths(selection);
          set_status("Captured runtime state restored and paused at tick " + std::to_string(target.tick.value_or(0)));
        });
      });
}

void PlayerShell::set_runtime_comment_pause(bool pause) {
  services_.runtime->runtime_control(pause ? ShellRuntime::pause : ShellRuntime::resume, {});
}

void PlayerShell::on_comment_placement(const CommentPlacement& placement) {
  services_.main_queue->post([this, placement] {
    const bool was_paused = services_.runtime->runtime_paused();
    if (!was_paused) set_runtime_comment_pause(true);
    set_status("Capturing exact game state...");
    const bool resume_after = !was_paused;
    capture_runtime_repro(placement.entity_path,
                          [this, placement, resume_after](NativeVeskIssue issue, NativeRuntimeReproCapture capture) {
                            services_.main_queue->post([this, placement, resume_after, issue = std::move(issue),
                                                        capture = std::move(capture)] {
                              if (!is_failure(issue) && capture.accepted && !capture.capsule_key.empty()) {
                                compose_runtime_comment(placement, capture, resume_after);
                                return;
                              }
                              if (resume_after) set_runtime_comment_pause(false);
                              show_runtime_repro_error("Could Not Capture Game State",
                                                       is_failure(issue) ? issue.message : capture.message);
                            });
                          });
  });
}

void PlayerShell::compose_runtime_comment(CommentPlacement placement, NativeRuntimeReproCapture capture,
                                          bool resume_after) {
  Alert alert;
  alert.title =
      placement.entity_path.empty() ? std::string("Comment on This Game State") : "Comment on " + placement.entity_path;
  alert.message =
      "Vesk captured the exact game state at tick " + std::to_string(capture.tick) + ". Add a note for your team.";
  alert.text_field = true;
  alert.placeholder = "What did you notice?";
  alert.buttons = {"Add Comment", "Cancel"};
  alert.completion = [this, placement, capture, resume_after](int button, const std::string& text) {
    if (button == 0 && !text.empty()) {
      nalvo::runtime::NativeRuntimeCommentDraft draft;
      draft.body = text;
      draft.client_mutation_id = "linux-player:" + upper(services_.new_uuid());
      draft.anchor_kind = placement.entity_path.empty() ? "world" : "entity";
      draft.anchor_path = placement.entity_path;
      draft.entity_id = placement.entity_id;
      draft.world_position = placement.world_position;
      draft.local_position = placement.local_position;
      draft.surface_normal = placement.surface_normal;
      draft.capture = capture;
      set_status("Sending comment...");
      nalvo::runtime::native_vesk_create_runtime_comment(
          runtime_repro_server_url(), runtime_repro_auth_token(), current_project_id_, config_.scene,
          config_.workspace, draft, [this, resume_after](NativeVeskIssue issue, std::string message) {
            services_.main_queue->post([this, resume_after, issue = std::move(issue), message = std::move(message)] {
              if (resume_after) set_runtime_comment_pause(false);
              if (is_failure(issue)) {
                show_runtime_repro_error("Could Not Add Comment", message.empty() ? issue.message : message);
                return;
              }
              set_status(message.empty() ? "Comment added" : message);
            });
          });
      return;
    }
    if (resume_after) set_runtime_comment_pause(false);
    set_status(button == 0 ? "Write a comment before sending" : "Comment canceled");
  };
  services_.ui->begin_sheet(std::move(alert));
}

}  // namespace nalvo::client
