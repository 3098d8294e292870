// The vesk-player program run as a user runs it: against the local demo service it draws the
// world the runtime stream sends and follows a second client's edits; invocations that must
// not connect (a token bound for a foreign host, a malformed link, bad option values) end
// with their message and exit status before anything connects; a link given to a second
// player reaches the running one.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_service.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/transport/grpc_client.h"

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch home for the players of one test: data folder (last target) and runtime folder
// (the link socket) of their own.
std::filesystem::path scratch_home(const char* name) {
  const std::filesystem::path home =
      std::filesystem::path(::testing::TempDir()) / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return home;
}

// The player program started with arguments and extra environment, its output in files.
class Player {
 public:
  Player(const std::filesystem::path& home, const std::string& name, const std::vector<std::string>& arguments,
         const std::vector<std::string>& extra_environment)
      : out_(home / (name + ".out")), err_(home / (name + ".err")) {
    std::vector<std::string> argv_text{VESK_PLAYER_PATH};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Headless, with the scratch home, and no token from the caller.
      for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "VESK_SESSION_TOKEN=", "ASAN_OPTIONS=", "HOME=",
                               "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS="}) {
        if (entry.rfind(drop, 0) == 0) goto skip;
      }
      env_text.push_back(entry);
    skip:;
    }
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    // The software GL driver keeps allocations alive until exit that the leak checker cannot unwind.
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    env_text.insert(env_text.end(), extra_environment.begin(), extra_environment.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Player() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  std::string out() const { return read_all(out_); }
  // Waits for the end, calling `meanwhile` until then.
  template <typename Meanwhile>
  Outcome wait(Meanwhile meanwhile) {
    while (running()) meanwhile();
    Outcome o;
    o.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    o.out = read_all(out_);
    o.err = read_all(err_);
    return o;
  }
  Outcome wait() {
    return wait([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  }
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int status_ = 0;
};

TEST(PlayerInvocation, RefusedBeforeConnecting) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int status;
    std::string message;
  };
  const std::filesystem::path home = scratch_home("refused");
  // Packages that cannot be opened, each for its own reason.
  const std::filesystem::path missing = home / "Missing.nalvoproject";
  const std::filesystem::path file = home / "File.nalvoproject";
  std::ofstream(file) << "{}";
  const std::filesystem::path empty = home / "Empty.nalvoproject";
  std::filesystem::create_directories(empty);
  const std::filesystem::path broken = home / "Broken.nalvoproject";
  std::filesystem::create_directories(broken);
  std::ofstream(broken / "project.json") << "{\"name\": \"Broken\", \"mainScene\": ";
  const std::filesystem::path typed = home / "Typed.nalvoproject";
  std::filesystem::create_directories(typed);
  std::ofstream(typed / "project.json") << "{\"mainScene\": 7}";
  const std::vector<Case> cases = {
      {{"vesk://127.0.0.1:70000?s=Scenes/Main.usda"}, {}, 2, "that link is not valid"},
      {{"--project", missing.string()}, {}, 1,
       "There is no project package at " + missing.string() + ": the path does not exist"},
      {{"--project", file.string()}, {}, 1, "a package is a folder, and this is a file"},
      {{"--project", empty.string()}, {}, 1, "is not a project package: it has no project.json"},
      {{"--project", broken.string()}, {}, 1,
       "The project file " + (broken / "project.json").string() + " is not valid JSON: parse error at line 1"},
      {{"--project", typed.string()}, {}, 1, "is broken: \"mainScene\" must be a string, not number"},
      {{"--address", "203.0.113.9:443", "--project-id", "demo"}, {"VESK_SESSION_TOKEN=secret-token"}, 1,
       "refusing to connect to 203.0.113.9:443"},
      {{"vesk://elsewhere.example:50051?p=demo"}, {"VESK_SESSION_TOKEN=secret-token"}, 1, "refusing to connect"},
      {{"vesk://"}, {}, 2, "that link is not valid"},
      {{"ftp://127.0.0.1/?p=demo"}, {}, 2, "that link is not valid"},
      {{"--address", "127.0.0.1:1", "--frames", "0"}, {}, 2, "--frames needs a number of frames"},
      {{"--address", "127.0.0.1:99999", "--project-id", "demo"}, {}, 2,
       "--address needs HOST:PORT (or a URL of the service), not \"127.0.0.1:99999\""},
      {{"--project-server-url", "file:///etc", "--project-id", "demo"}, {}, 2,
       "--project-server-url needs an http or https URL"},
      {{"--address", "127.0.0.1:1", "--local-mode", "--scene", "Scenes/Main.usda"}, {"VESK_PLAYER_RUN_SECONDS=soon"}, 1,
       "must be a number of seconds"},
      {{"--bogus"}, {}, 2, "vesk-player: unknown option \"--bogus\"\nusage: vesk-player"},
      {{"--frame", "3"}, {}, 2, "vesk-player: unknown option \"--frame\"\nusage: vesk-player"},
      {{"--scene"}, {}, 2, "vesk-player: --scene needs a value\nusage: vesk-player"},
      {{"--frames"}, {}, 2, "vesk-player: --frames needs a value\nusage: vesk-player"},
      {{"--png"}, {}, 2, "vesk-player: --png needs a value\nusage: vesk-player"},
      {{"--frames", "many"}, {}, 2, "--frames needs a number of frames, not \"many\"\nusage: vesk-player"},
  };
  for (const Case& c : cases) {
    const Outcome o = Player(home, "player", c.arguments, c.environment).wait();
    SCOPED_TRACE(c.arguments.front());
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // A command line the player refuses gets its usage error and nothing before it.
    if (c.status == 2 && c.message.rfind("vesk-player: ", 0) == 0) {
      EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << o.err;
    }
    EXPECT_EQ(o.out.find("Connecting to"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("secret-token"), std::string::npos) << "the token never reaches the output";
  }
  // The token kept from an earlier sign-in is just as bound to the service's hosts.
  std::filesystem::create_directories(home / ".local/share/Vesk Player");
  std::ofstream(home / ".local/share/Vesk Player/session-tokens") << "https://vesk.app\tkept-token\n";
  const Outcome kept = Player(home, "player", {"--address", "203.0.113.9:443", "--project-id", "demo"}, {}).wait();
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find("refusing to connect to 203.0.113.9:443"), std::string::npos) << kept.err;
}

nalvo::CookedSceneSnapshot ball_scene() {
  nalvo::CookedSceneSnapshot s;
  s.revision = 5;
  nalvo::CookedEntity e;
  e.entity_path = "/World/Ball";
  e.entity_id = nalvo::make_stable_entity_id(e.entity_path);
  e.components.push_back({nalvo::make_component_type_id("Transform"), nalvo::encode_transform_payload(nalvo::Transform{})});
  s.entities.push_back(e);
  return s;
}

// A second client keeps moving the ball from the moment the player's stream opens until the
// player ends; the player reports the scene arriving and edits applied while it drew.
TEST(PlayerInvocation, FollowsTheServiceStreamAndItsLiveEdits) {
  vesk::demo::DemoServiceConfig config;
  config.snapshot = ball_scene();
  config.http_port = -1;
  config.required_token = "session-token";
  vesk::demo::DemoService service(std::move(config));
  const std::filesystem::path png =
      std::filesystem::path(::testing::TempDir()) / ("live-" + std::to_string(::getpid()) + ".png");
  const std::filesystem::path home = scratch_home("live");
  int accepted = 0;
  double x = 0;
  Player player(home, "player",
                {"--address", service.grpc_address(), "--local-mode", "--project-id", "demo", "--client-id",
                 "live-tester", "--frames", "40", "--png", png.string()},
                {"VESK_SESSION_TOKEN=session-token", "NALVO_RUNTIME_LOGS=1"});
  const Outcome o = player.wait([&] {
        if (service.open_runtime_streams() == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return;
        }
        nalvo::transport::ComponentEditOperation op;
        op.kind = 3;
        op.entity_path = "/World/Ball";
        op.component_type = "Transform";
        op.property_name = "translation";
        op.number_values = {x += 0.1, 0, 0};
        nalvo::transport::AuthoringScope scope;
        scope.auth_token = "session-token";
        if (nalvo::transport::submit_component_operations(service.grpc_address(), 0, {op}, "editor", "", scope).accepted) {
          ++accepted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      });
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Scene arrived over the runtime stream at revision"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("(Connected)"), std::string::npos) << o.out;
  const std::string::size_type at = o.out.find("Live edits applied while running: ");
  ASSERT_NE(at, std::string::npos) << o.out;
  const long applied = std::strtol(o.out.c_str() + at + 34, nullptr, 10);
  EXPECT_GT(applied, 0) << o.out;
  EXPECT_LE(applied, accepted);
  EXPECT_EQ(service.runtime_streams_opened(), 1) << "every edit followed on the one stream";
  // The runtime's log lines name the client the player is, on standard error.
  EXPECT_NE(o.err.find("Sokol renderer [live-tester] loaded snapshot revision "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Sokol renderer [live-tester] applied live edit revision "), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("]]"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find("Sokol renderer"), std::string::npos) << o.out;
  EXPECT_TRUE(std::filesystem::file_size(png) > 0);
  std::filesystem::remove(png);
  // The target is remembered for the next launch.
  const std::string last = read_all(home / ".local/share/Vesk Player/last-target");
  EXPECT_EQ(last, "2\n\"https://vesk.app\"\n\"demo\"\n\"Scenes/Main.usda\"\n\"main\"\n\"" + service.grpc_address() +
                      "\"\n");
}

// A player started with a link while another runs hands the link over and exits; the running
// player switches to the link's target (here another workspace, which opens a new stream).
TEST(PlayerInvocation, ALinkGivenToASecondPlayerReachesTheRunningOne) {
  vesk::demo::DemoServiceConfig config;
  config.snapshot = ball_scene();
  config.http_port = -1;
  vesk::demo::DemoService service(std::move(config));
  const std::filesystem::path home = scratch_home("forward");
  Player first(home, "first", {"--address", service.grpc_address(), "--local-mode", "--project-id", "demo", "--frames",
                               "1000000"},
               {});
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (first.running() && service.runtime_streams_opened() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(service.runtime_streams_opened(), 1) << first.out();
  ASSERT_TRUE(std::filesystem::exists(home / "run/vesk-player.socket"));

  const std::string link = "vesk://" + service.grpc_address() + "?p=demo&s=Scenes/Main.usda&w=feature";
  const Outcome second = Player(home, "second", {link}, {}).wait();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("Handed the link to the player that is already running"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("Connecting to"), std::string::npos) << "the second player opened nothing itself";

  while (first.running() && service.runtime_streams_opened() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(service.runtime_streams_opened(), 2);
  while (first.running() && first.out().find("Opening a link from another player") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(first.out().find("(workspace feature)"), std::string::npos) << first.out();
  first.stop();
  first.wait();
}

}  // namespace
