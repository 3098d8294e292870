#include "nalvo/client/player_shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <nlohmann/json.hpp>

#include "nalvo/client/deep_links.h"
#include "nalvo/client/destination_picker.h"
#include "nalvo/client/service_settings.h"
#include "web_peer.h"

namespace nalvo::client {
namespace {

using nalvo::testing::WebPeer;
using nlohmann::json;

// The hosted service of this program is a web peer on loopback; the gRPC side is only named.
WebPeer* service = nullptr;
const std::string kRuntimeAddress = "127.0.0.1:50999";

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    service = new WebPeer;
    ::setenv("VESK_SERVICE_URL", service->url().c_str(), 1);
    ::setenv("VESK_SERVICE_ADDRESS", ("grpc://" + kRuntimeAddress).c_str(), 1);
  }
  void TearDown() override { delete service; }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

struct FakeRuntime final : ShellRuntime {
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::vector<std::vector<std::string>> connects;  // address, scene, workspace, project
  std::vector<std::vector<std::string>> selections;
  std::vector<std::string> package_scenes;
  std::vector<std::uint32_t> controls;
  std::vector<std::uint8_t> restored;
  std::string token;
  bool paused = false;
  bool comment_mode = false;
  int resets = 0;
  ControlAnswer restore_answer{true, "runtime state restored"};

  void set_auth_token(const std::string& t) override { token = t; }
  void set_connection_status(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(text);
  }
  void connect_to_authoring(const std::string& a, const std::string& s, const std::string& w,
                            const std::string& p) override {
    connects.push_back({a, s, w, p});
  }
  void open_package_scene(const std::string& scene) override { package_scenes.push_back(scene); }
  void set_selection_paths(const std::vector<std::string>& paths) override { selections.push_back(paths); }
  void reset_game() override { ++resets; }
  void set_runtime_comment_mode(bool on) override { comment_mode = on; }
  bool runtime_paused() override { return paused; }
  ControlAnswer runtime_control(std::uint32_t kind, std::vector<std::uint8_t> capsule) override {
    controls.push_back(kind);
    if (kind == pause) paused = true;
    if (kind == resume) paused = false;
    if (kind == restore) {
      restored = std::move(capsule);
      return restore_answer;
    }
    return {true, ""};
  }
  std::string status() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses.empty() ? std::string() : statuses.back();
  }
};

struct FakeUi final : ShellUi {
  std::vector<Alert> sheets;  // every sheet begun, in order
  std::optional<Alert> attached;
  std::vector<Alert> modals;
  std::vector<std::string> opened;
  std::string pasteboard;
  int beeps = 0, quits = 0;
  bool window = true;
  int window_token = 0;

  bool has_window() override { return window; }
  bool sheet_attached() override { return attached.has_value() || !active_picker_presentations().empty(); }
  std::string attached_sheet_identifier() override { return attached ? attached->identifier : std::string(); }
  void begin_sheet(Alert alert) override {
    sheets.push_back(alert);
    if (!attached) attached = std::move(alert);
  }
  void end_attached_sheet() override {
    if (!attached) return;
    Alert a = std::move(*attached);
    attached.reset();
    if (a.completion) a.completion(-1, "");
  }
  void run_modal(Alert alert) override { modals.push_back(std::move(alert)); }
  std::string pasteboard_text() override { return pasteboard; }
  void set_pasteboard_text(const std::string& text) override { pasteboard = text; }
  void open_url(const std::string& url) override { opened.push_back(url); }
  void beep() override { ++beeps; }
  void request_quit() override { ++quits; }
  void* picker_window() override { return window ? &window_token : nullptr; }

  void choose(int button, const std::string& text = "") {
    ASSERT_TRUE(attached);
    Alert a = std::move(*attached);
    attached.reset();
    if (a.completion) a.completion(button, text);
  }
};

struct MemoryTokens final : SessionTokenStore {
  std::map<std::string, std::string> tokens;
  std::string load(const std::string& account) override {
    const auto it = tokens.find(account);
    return it == tokens.end() ? std::string() : it->second;
  }
  bool save(const std::string& account, const std::string& token) override {
    if (token.empty()) tokens.erase(account);
    else tokens[account] = token;
    return true;
  }
  std::string describe() const override { return "memory"; }
};

class PlayerShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service->answer("/api/deep-link", {200, R"({"accepted":true,"address":")" + kRuntimeAddress +
                                                 R"(","scene":"Scenes/Main.usda","workspace":"main","project":"Demo"})"});
    service->answer("/api/projects",
                    {200, R"({"projects":[{"id":"p2","name":"beta","scene":"B.usda","role":"viewer"},)"
                          R"({"id":"p1","name":"Alpha","scene":"","role":"owner","current":true},{"id":"p3","name":"gamma"}]})"});
    service->answer("/api/workspaces",
                    {200, R"({"accepted":true,"workspaces":[{"id":"w2","name":"Feature","parentId":"main"}]})"});
  }

  PlayerShell& make(std::vector<std::string> arguments = {}, std::string stored_token = "",
                    bool package_on_disk = false) {
    if (!stored_token.empty()) tokens.save(session_token_account("", hosted_service_base_url()), stored_token);
    StartupEnvironment env;
    env.hosted_server_url = hosted_service_base_url();
    env.hosted_address = hosted_service_address();
    env.new_uuid = [] { return std::string("00000000-0000-4000-8000-000000000001"); };
    Startup startup = read_startup(arguments, env);
    startup.package_on_disk = package_on_disk;
    PlayerShell::Services s;
    s.runtime = &runtime;
    s.ui = &ui;
    s.main_queue = &queue;
    s.token_store = &tokens;
    s.save_last_target = [this](const PlayerTarget& t) {
      saved.push_back(t);
      return true;
    };
    s.is_project_package = [](const std::string& p) { return p.size() > 13 && p.ends_with(".nalvoproject"); };
    s.new_uuid = [this] { return "a1b2c3d4-0000-4000-8000-" + std::to_string(++uuids); };
    shell = std::make_unique<PlayerShell>(std::move(s), startup);
    return *shell;
  }

  void start(PlayerShell& s) {
    s.prepare_init();
    s.renderer_started();
  }

  // Runs the main queue until the condition holds (generous deadline: a loaded machine).
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      queue.run_due();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool run_until_status(const std::string& text) {
    return run_until([&] { return runtime.status() == text; });
  }
  void sign_in(PlayerShell& s, const std::string& token = "tok") {
    ASSERT_TRUE(run_until([&] { return s.sign_in_running(); }));
    EXPECT_TRUE(s.handle_auth_callback_url("vesk://auth-callback?token=" + token + "&server=grpc://" + kRuntimeAddress));
  }

  FakeRuntime runtime;
  FakeUi ui;
  MainQueue queue;
  MemoryTokens tokens;
  std::vector<PlayerTarget> saved;
  int uuids = 0;
  std::unique_ptr<PlayerShell> shell;
};

TEST_F(PlayerShellTest, StartupActionFollowsTokenModeSceneAndLink) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string token;
    StartupAction action;
    bool connect_on_start;
    bool package_on_disk = false;
  };
  const std::vector<Case> cases = {
      {"first launch", {}, "", StartupAction::sign_in, false},
      {"token, nothing to open", {}, "t", StartupAction::project_picker, false},
      {"local mode without token or scene", {"--local-mode"}, "", StartupAction::project_picker, false},
      {"scene with token", {"--scene", "a.usda"}, "t", StartupAction::none, true},
      {"scene without token", {"--scene", "a.usda"}, "", StartupAction::sign_in, false},
      {"scene in local mode", {"--local-mode", "--scene", "a.usda"}, "", StartupAction::none, true},
      {"pending link", {"vesk://127.0.0.1:50051?s=a.usda"}, "", StartupAction::none, false},
      // A package on disk opens by itself: no sign-in, and nothing connects to the service.
      {"package on disk without token", {"--scene", "/p/A.nalvoproject/a.usda"}, "", StartupAction::none, false, true},
      {"package on disk with token", {"--scene", "/p/A.nalvoproject/a.usda"}, "t", StartupAction::none, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tokens.tokens.clear();
    PlayerShell& s = make(c.arguments, c.token, c.package_on_disk);
    s.prepare_init();
    EXPECT_EQ(s.startup_action(), c.action);
    EXPECT_EQ(s.config().connect_on_start, c.connect_on_start);
    EXPECT_EQ(s.config().auth_token, c.token);
  }
}

// A running game asks for another scene of the local package it is in: a package opened from
// disk reads it from disk, one a local service serves asks the service, and a scene outside
// any package cannot load others.
TEST_F(PlayerShellTest, SceneRequestsOfLocalScenesStayInTheirPackage) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool package_on_disk;
    std::vector<std::string> opened;
    std::size_t connects;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"package on disk", {"--scene", "/p/A.nalvoproject/Scenes/Main.usda"}, true,
       {"/p/A.nalvoproject/Levels/Two.usda"}, 0, ""},
      {"package of a local service", {"--local-mode", "--scene", "/p/A.nalvoproject/Scenes/Main.usda"}, false, {}, 1, ""},
      {"no package around the scene", {"--scene", "/p/Scenes/Main.usda"}, true, {}, 0,
       "Scene loading requires an open Vesk project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.package_scenes.clear();
    runtime.connects.clear();
    runtime.statuses.clear();
    PlayerShell& s = make(c.arguments, "tok", c.package_on_disk);
    start(s);
    const std::size_t connects_at_start = runtime.connects.size();
    s.on_scene_request("Levels/Two.usda");
    ASSERT_TRUE(run_until([&] {
      return !runtime.package_scenes.empty() || runtime.connects.size() > connects_at_start ||
             (!c.status.empty() && runtime.status() == c.status);
    }));
    EXPECT_EQ(runtime.package_scenes, c.opened);
    EXPECT_EQ(runtime.connects.size() - connects_at_start, c.connects);
    if (c.connects != 0) {
      EXPECT_EQ(runtime.connects.back()[1], "/p/A.nalvoproject/Levels/Two.usda");
    }
    if (!c.status.empty()) {
      EXPECT_EQ(runtime.status(), c.status);
    }
  }
}

TEST_F(PlayerShellTest, StartupActionRunsHalfASecondAfterTheFirstFrameWithAWindow) {
  PlayerShell& s = make({}, "t");
  start(s);
  ui.window = false;
  s.frame_drawn();  // no window yet: kept for later
  EXPECT_EQ(s.startup_action(), StartupAction::project_picker);
  ui.window = true;
  const auto drawn = std::chrono::steady_clock::now();
  s.frame_drawn();
  EXPECT_EQ(s.startup_action(), StartupAction::none);
  ASSERT_TRUE(run_until([] { return !active_picker_presentations().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - drawn, std::chrono::milliseconds(500));
  finish_picker(*active_picker_presentations()[0], 0, "");
}

TEST_F(PlayerShellTest, ALinkWithoutTokenSignsInThenConnectsThroughTheService) {
  PlayerShell& s = make();
  start(s);
  s.handle_open_url("vesk://" + kRuntimeAddress + "?p=demo&w=main");
  EXPECT_EQ(runtime.status(), "Sign in to Vesk");
  ASSERT_TRUE(run_until([&] { return !ui.opened.empty(); }));
  EXPECT_EQ(ui.opened[0], service->url() + "/auth/native/start?clientId=linux-player-00000000-0000-4000-8000-000000000001"
                                           "&callback=vesk%3A%2F%2Fauth-callback");
  s.begin_vesk_sign_in();  // a second start while one runs opens nothing more
  queue.run_due();
  EXPECT_EQ(ui.opened.size(), 1u);
  // Another service's callback is consumed and changes nothing.
  EXPECT_TRUE(s.handle_auth_callback_url("vesk://auth-callback?token=stolen&server=https://evil.example.com"));
  EXPECT_EQ(s.config().auth_token, "");
  ASSERT_TRUE(s.pending_deep_link());

  EXPECT_TRUE(s.handle_auth_callback_url("VESK://AUTH-CALLBACK?token=tok&server=grpc://" + kRuntimeAddress));
  EXPECT_EQ(runtime.token, "tok");
  EXPECT_EQ(tokens.load(session_token_account("", hosted_service_base_url())), "tok");
  ASSERT_TRUE(run_until([&] { return !runtime.connects.empty(); }));
  EXPECT_EQ(runtime.connects[0], (std::vector<std::string>{kRuntimeAddress, "Scenes/Main.usda", "main", "demo"}));
  EXPECT_EQ(s.current_project_id(), "demo");
  EXPECT_FALSE(s.pending_deep_link());

  s.on_connection_status(kRuntimeAddress, "Scenes/Main.usda", "main", "demo");
  ASSERT_TRUE(run_until([&] { return !saved.empty(); }));
  EXPECT_EQ(saved[0], (PlayerTarget{service->url(), "demo", "Scenes/Main.usda", "main", kRuntimeAddress}));
  // A callback replayed later, with no sign-in running, changes nothing.
  EXPECT_TRUE(s.handle_auth_callback_url("vesk://auth-callback?token=other&server=grpc://" + kRuntimeAddress));
  EXPECT_EQ(s.config().auth_token, "tok");
}

TEST_F(PlayerShellTest, UnusableLinksAreRefusedWithTheInvalidLinkSheet) {
  struct Case {
    const char* name;
    std::string link;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"no scheme", "not a link", "Ask the project owner"},
      {"unknown scheme", "ftp://127.0.0.1:50051?s=a.usda", "Ask the project owner"},
      {"a port no service listens on", "vesk://127.0.0.1:70000?s=a.usda", "Ask the project owner"},
      {"another host with the token", "vesk://evil.example.com:50051?s=a.usda", "evil.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui = FakeUi();
    PlayerShell& s = make({}, "tok");
    start(s);
    s.handle_open_url(c.link);
    ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
    EXPECT_EQ(ui.attached->identifier, kConnectionIssueSheet);
    EXPECT_EQ(ui.attached->title, "That Vesk link is not valid");
    EXPECT_NE(ui.attached->message.find(c.message_part), std::string::npos) << ui.attached->message;
    EXPECT_TRUE(ui.attached->buttons.empty());
    EXPECT_TRUE(runtime.connects.empty());
  }
}

TEST_F(PlayerShellTest, LoginRequiredRemovesTheTokenAndOffersSignIn) {
  PlayerShell& s = make({}, "tok");
  start(s);
  s.on_connection_failure("session_expired", "expired");
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(s.config().auth_token, "");
  EXPECT_EQ(runtime.token, "");
  EXPECT_TRUE(tokens.tokens.empty());
  EXPECT_EQ(ui.attached->title, "Sign in to Vesk");
  EXPECT_EQ(ui.attached->buttons, (std::vector<std::string>{"Sign in"}));
  ui.choose(0);
  ASSERT_TRUE(run_until([&] { return s.sign_in_running(); }));
  // While the browser sign-in runs, a login-required failure shows nothing.
  s.on_connection_failure("login_required", "");
  queue.run_due();
  queue.run_due();
  EXPECT_FALSE(ui.attached.has_value());
}

TEST_F(PlayerShellTest, IssueSheetsFollowTheirKindAndNeverStack) {
  PlayerShell& s = make({}, "tok");
  start(s);
  s.on_connection_failure("network_unavailable", "");
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->buttons, (std::vector<std::string>{"Retry"}));
  s.on_connection_failure("server_error", "");
  ASSERT_TRUE(run_until_status("Vesk hit a server problem"));
  EXPECT_EQ(ui.sheets.size(), 1u) << "the second issue only reaches the status line";
  ui.choose(0);  // Retry connects again with the configured values
  ASSERT_EQ(runtime.connects.size(), 1u);
  EXPECT_EQ(runtime.connects[0][0], s.config().address);

  // The runtime's recovery ends an issue sheet by itself.
  s.on_connection_failure("scene_load_timeout", "");
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->buttons, (std::vector<std::string>{"Retry", "Choose Another Project"}));
  s.on_connection_status(kRuntimeAddress, "S.usda", "main", "");
  ASSERT_TRUE(run_until([&] { return !ui.attached.has_value(); }));
  EXPECT_TRUE(saved.empty()) << "no project: no last target";

  // "Choose Another Project" opens the service's editor page.
  s.present_native_connection_issue(nalvo::runtime::native_vesk_issue(R"({"code":"project_not_found"})", 404, false),
                                    nullptr);
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  ui.choose(0);
  ASSERT_EQ(ui.opened.size(), 1u);
  EXPECT_EQ(ui.opened[0], service->url() + "/editor");
}

TEST_F(PlayerShellTest, ProjectPickerShowsTheListAndConnectsTheChoice) {
  PlayerShell& s = make({"--address", kRuntimeAddress}, "tok");
  start(s);
  s.open_project();
  ASSERT_TRUE(run_until([] { return !active_picker_presentations().empty(); }));
  auto picker = active_picker_presentations()[0];
  const auto& items = picker->session->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (DestinationItem{"p1", "Alpha", "", "owner", true, 0, std::nullopt}));
  EXPECT_EQ(items[1].id, "p2");
  EXPECT_EQ(items[1].detail, "B.usda");
  EXPECT_EQ(items[2].id, "p3");
  EXPECT_EQ(picker->session->copy.title, "Projects");
  const auto seen = service->seen();
  EXPECT_EQ(seen.back().authorization, "Bearer tok");

  // A project with a scene, with an address known: connected directly with workspace "main".
  finish_picker(*picker, 1, "p2");
  ASSERT_EQ(runtime.connects.size(), 1u);
  EXPECT_EQ(runtime.connects[0], (std::vector<std::string>{kRuntimeAddress, "B.usda", "main", "p2"}));
  EXPECT_EQ(s.current_project_id(), "p2");

  // Cancelling changes nothing; an unknown id neither.
  s.open_project();
  ASSERT_TRUE(run_until([] { return !active_picker_presentations().empty(); }));
  finish_picker(*active_picker_presentations()[0], 1, "gone");
  EXPECT_EQ(runtime.connects.size(), 1u);

  // Workspaces keep the project, address and scene of the moment the list was asked for.
  s.switch_workspace();
  ASSERT_TRUE(run_until([] { return !active_picker_presentations().empty(); }));
  picker = active_picker_presentations()[0];
  ASSERT_EQ(picker->session->kind, DestinationKind::workspace);
  ASSERT_EQ(picker->session->items.size(), 2u);  // the current one first
  EXPECT_EQ(picker->session->items[0], (DestinationItem{"main", "Main", "", "", true, 0, std::nullopt}));
  EXPECT_EQ(picker->session->items[1].parent_id, std::optional<std::string>("main"));
  finish_picker(*picker, 1, "w2");
  ASSERT_EQ(runtime.connects.size(), 2u);
  EXPECT_EQ(runtime.connects[1], (std::vector<std::string>{kRuntimeAddress, "B.usda", "w2", "p2"}));
}

TEST_F(PlayerShellTest, PickerFailuresAndMissingToken) {
  PlayerShell& s = make();
  start(s);
  s.switch_workspace();  // no project: the project picker, which needs a sign-in first
  ASSERT_TRUE(run_until([&] { return s.sign_in_running(); }));
  EXPECT_TRUE(active_picker_presentations().empty());

  tokens.tokens.clear();
  PlayerShell& t = make({}, "tok");
  start(t);
  service->answer("/api/projects", {403, R"({"code":"project_access_denied"})"});
  t.open_project();
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->buttons, (std::vector<std::string>{"Request Access", "Choose Another Project"}));
  ui.choose(0);  // no project named: the editor page instead of a request
  ASSERT_EQ(ui.opened.size(), 2u);
  EXPECT_EQ(ui.opened[1], service->url() + "/editor");

  service->answer("/api/projects", {200, R"({"projects":[]})"});
  t.open_project();
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->title, "No Projects Available");
  EXPECT_TRUE(active_picker_presentations().empty());
}

TEST_F(PlayerShellTest, AccessRequestsFromTheIssueSheet) {
  PlayerShell& s = make({}, "tok");
  start(s);
  service->answer("/api/projects/request-access", {200, R"({"accepted":true,"message":"Owner notified"})"});
  const std::string denied = R"({"code":"project_access_denied","project":{"id":"p7","name":"Harbor"}})";
  s.present_native_connection_issue(nalvo::runtime::native_vesk_issue(denied, 403, false), nullptr);
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->title, "Harbor needs permission");
  ui.choose(0);  // Request Access
  ASSERT_TRUE(run_until_status("Owner notified"));
  ASSERT_TRUE(ui.attached.has_value());
  EXPECT_EQ(ui.attached->title, "Access request sent");
  const auto seen = service->seen();
  EXPECT_EQ(seen.back().path, "/api/projects/request-access");
  EXPECT_EQ(json::parse(seen.back().body), (json{{"projectId", "p7"}}));
  EXPECT_EQ(seen.back().authorization, "Bearer tok");
  ui.choose(0);

  // A request already pending: one button, which opens the editor page.
  const std::string pending =
      R"({"code":"project_access_denied","project":{"id":"p7","name":"Harbor","requestStatus":"pending"}})";
  s.present_native_connection_issue(nalvo::runtime::native_vesk_issue(pending, 403, false), nullptr);
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->buttons, (std::vector<std::string>{"Choose Another Project"}));
  ui.choose(0);
  EXPECT_EQ(ui.opened.back(), service->url() + "/editor");

  // A refused request becomes a new issue sheet.
  service->answer("/api/projects/request-access", {403, R"({"code":"project_access_denied"})"});
  s.present_native_connection_issue(nalvo::runtime::native_vesk_issue(denied, 403, false), nullptr);
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  ui.choose(0);
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->title, "You need access to this project");
}

TEST_F(PlayerShellTest, StateLinksCaptureCopyAndRestore) {
  PlayerShell& s = make({}, "tok");
  start(s);
  const size_t requests = service->seen().size();
  s.copy_state_link();  // no project yet
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->title, "Could Not Copy Deep State Link");
  EXPECT_EQ(ui.attached->message, "Ask the project owner for a new link, then try opening it again.");
  ui.choose(0);
  EXPECT_EQ(service->seen().size(), requests);

  s.connect_known_project_scope(
      [] {
        ClientTarget t;
        t.project_id = "demo";
        t.address = kRuntimeAddress;
        t.scene = "Scenes/Main.usda";
        t.workspace = "main";
        return t;
      }());
  const std::string hex(64, 'e');
  const std::string link = service->url() + "/p/demo/state/sha256:" + hex + "?inspect=/World/Ball";
  service->answer("/api/runtime-query", {200, json{{"accepted", true}, {"capsuleKey", "sha256:" + hex},
                                                   {"deepLink", link}, {"tick", 77}}.dump()});
  s.copy_state_link();
  ASSERT_TRUE(run_until_status("Exact runtime state link copied at tick 77"))
      << runtime.status() << " / " << (ui.attached ? ui.attached->message : "");
  EXPECT_EQ(ui.pasteboard, link);
  const json body = json::parse(service->seen().back().body);
  EXPECT_EQ(body["runtimeId"], s.config().client_id);
  EXPECT_EQ(body["projectId"], "demo");

  s.mark_issue();
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->title, "Runtime State Marked");
  ui.choose(0);

  service->answer("/api/runtime-query", {200, R"({"accepted":false,"message":"Runtime is busy"})"});
  s.copy_state_link();
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->message, "Runtime is busy");
  ui.choose(0);

  // Opening the state link resolves it, connects, and restores once the runtime is up.
  service->answer("/api/content/sha256/" + hex, {200, "capsule-bytes", "application/octet-stream"});
  s.handle_open_url(link);
  ASSERT_TRUE(run_until([&] { return runtime.connects.size() == 2; }));
  ASSERT_TRUE(s.pending_runtime_restore());
  EXPECT_EQ(s.pending_runtime_restore()->capsule_id, "sha256:" + hex);
  EXPECT_TRUE(runtime.controls.empty());
  s.on_connection_status(kRuntimeAddress, "Scenes/Main.usda", "main", "demo");
  ASSERT_TRUE(run_until_status("Captured runtime state restored and paused at tick 0")) << runtime.status();
  EXPECT_FALSE(s.pending_runtime_restore());
  EXPECT_EQ(std::string(runtime.restored.begin(), runtime.restored.end()), "capsule-bytes");
  EXPECT_EQ(runtime.controls, (std::vector<std::uint32_t>{ShellRuntime::restore, ShellRuntime::pause}));
  EXPECT_EQ(runtime.selections.back(), (std::vector<std::string>{"/World/Ball"}));

  runtime.restore_answer = {false, "runtime capsule belongs to a different project"};
  s.restore_runtime_repro(*parse_deep_link(link, service->url()));
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->title, "Could Not Open Captured State");
  EXPECT_EQ(ui.attached->message, "runtime capsule belongs to a different project");
}

TEST_F(PlayerShellTest, GameCommentsFreezeCaptureAskAndResume) {
  PlayerShell& s = make({}, "tok");
  start(s);
  ClientTarget t;
  t.project_id = "demo";
  t.address = kRuntimeAddress;
  t.scene = "Scenes/Main.usda";
  t.workspace = "main";
  s.connect_known_project_scope(t);
  s.add_comment();
  EXPECT_TRUE(runtime.comment_mode);
  const std::string key = "sha256:" + std::string(64, 'a');
  service->answer("/api/runtime-query", {200, json{{"accepted", true}, {"capsuleKey", key}, {"tick", 12}}.dump()});
  service->answer("/api/workspace-comments", {200, R"({"accepted":true})"});

  struct Case {
    const char* name;
    bool already_paused;
    int button;
    std::string text;
    std::string status;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"sent", false, 0, "Ball clips", "Comment added", true},
      {"empty text", false, 0, "", "Write a comment before sending", false},
      {"cancelled", false, 1, "x", "Comment canceled", false},
      {"already paused stays paused", true, 0, "Still", "Comment added", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.paused = c.already_paused;
    runtime.controls.clear();
    const size_t before = service->seen().size();
    CommentPlacement placement;
    placement.entity_path = c.already_paused ? "" : "/World/Ball";
    placement.entity_id = c.already_paused ? 0 : 42;
    placement.world_position = {1, 2, 3};
    s.on_comment_placement(placement);
    ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
    EXPECT_EQ(ui.attached->title, c.already_paused ? "Comment on This Game State" : "Comment on /World/Ball");
    EXPECT_EQ(ui.attached->message, "Vesk captured the exact game state at tick 12. Add a note for your team.");
    EXPECT_TRUE(runtime.paused);
    ui.choose(c.button, c.text);
    ASSERT_TRUE(run_until_status(c.status));
    EXPECT_EQ(runtime.paused, c.already_paused);
    const auto seen = service->seen();
    EXPECT_EQ(seen.size() - before, c.sent ? 2u : 1u);
    if (c.sent) {
      const json body = json::parse(seen.back().body);
      EXPECT_EQ(body["body"], c.text);
      EXPECT_EQ(body["anchorKind"], c.already_paused ? "world" : "entity");
      EXPECT_EQ(body["runtimeContext"]["capsuleKey"], key);
      EXPECT_EQ(body["spatialAnchor"].contains("entityId"), !c.already_paused);
      EXPECT_EQ(body["clientMutationId"].get<std::string>().rfind("linux-player:A1B2C3D4-0000-4000-8000-", 0), 0u);
    }
  }

  // A capture that is not accepted, or has no capsule key, resumes and reports.
  service->answer("/api/runtime-query", {200, R"({"accepted":true})"});
  runtime.paused = false;
  s.on_comment_placement(CommentPlacement{});
  ASSERT_TRUE(run_until([&] { return ui.attached.has_value(); }));
  EXPECT_EQ(ui.attached->title, "Could Not Capture Game State");
  EXPECT_EQ(ui.attached->message, "Vesk could not capture this runtime state.");
  EXPECT_FALSE(runtime.paused);
}

TEST_F(PlayerShellTest, MenuCommandsCheckTheirPreconditions) {
  PlayerShell& s = make();
  s.reset_state();  // renderer not ready: nothing
  EXPECT_EQ(runtime.resets, 0);
  start(s);
  s.reset_state();
  EXPECT_EQ(runtime.resets, 1);
  EXPECT_EQ(runtime.status(), "Player state reset");

  s.add_comment();
  ASSERT_TRUE(ui.attached.has_value());
  EXPECT_EQ(ui.attached->title, "Open a Vesk Project First");
  EXPECT_FALSE(runtime.comment_mode);
  ui.choose(0);
  s.copy_project_link();
  ASSERT_TRUE(ui.attached.has_value());
  EXPECT_EQ(ui.attached->message, "Open a hosted Vesk project first.");
  ui.choose(0);

  ui.pasteboard = "  vesk://" + kRuntimeAddress + "?s=a.usda\n";
  s.open_link();
  ASSERT_EQ(ui.modals.size(), 1u);
  EXPECT_EQ(ui.modals[0].text, ui.pasteboard);
  ui.modals[0].completion(0, ui.pasteboard);
  EXPECT_TRUE(s.pending_deep_link()) << "trimmed and taken; waits for a sign-in";
  ui.modals[0].completion(0, "nonsense");
  ASSERT_EQ(ui.modals.size(), 2u);
  EXPECT_EQ(ui.modals[1].title, "That Vesk Link Is Not Valid");

  s.check_for_updates([] { return false; });
  EXPECT_EQ(ui.beeps, 1);
  EXPECT_TRUE(s.begin_renderer_shutdown());
  EXPECT_FALSE(s.begin_renderer_shutdown()) << "only once";
}

// Open Link takes only a text that is a URL: one with a space or a stray percent sign is
// refused with its alert (and never pre-filled from the pasteboard), even though a link
// parser would read an address out of it.
TEST_F(PlayerShellTest, OpenLinkRefusesTextThatIsNotAUrl) {
  PlayerShell& s = make();
  start(s);
  const struct {
    std::string text;
    bool opens;
  } cases[] = {
      {"vesk://not a link at all", false},
      {"vesk://" + kRuntimeAddress + "?s=a b.usda", false},
      {"vesk://" + kRuntimeAddress + "?s=a%zz.usda", false},
      {"vesk://" + kRuntimeAddress + "?s=a%2", false},
      {"vesk://" + kRuntimeAddress + "?s=\"a\".usda", false},
      {"vesk://" + kRuntimeAddress + "?s=a\x01.usda", false},
      {"vesk://" + kRuntimeAddress + "?s=a%20b.usda", true},
      {"  vesk://" + kRuntimeAddress + "?s=a.usda\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ui.modals.clear();
    ui.pasteboard = c.text;
    s.open_link();
    ASSERT_EQ(ui.modals.size(), 1u);
    EXPECT_EQ(ui.modals[0].text.empty(), !c.opens) << "pre-filled from the pasteboard";
    ui.modals[0].completion(0, c.text);
    EXPECT_EQ(ui.modals.size(), c.opens ? 1u : 2u);
    if (!c.opens && ui.modals.size() == 2) {
      EXPECT_EQ(ui.modals[1].title, "That Vesk Link Is Not Valid");
    }
  }
}

TEST(BrowserTest, OnlyHttpsOrLoopbackHttpOpens) {
  for (const char* url : {"https://vesk.app/editor", "http://127.0.0.1:8080/auth", "http://localhost/x",
                          "HTTPS://Example.com"}) {
    EXPECT_TRUE(browser_may_open(url)) << url;
  }
  for (const char* url : {"http://vesk.app/editor", "file:///etc/passwd", "javascript:alert(1)", "vesk://x",
                          "https://", "https://a b", "--help", "http://127.evil.example/"}) {
    EXPECT_FALSE(browser_may_open(url)) << url;
  }
}

}  // namespace
}  // namespace nalvo::client
