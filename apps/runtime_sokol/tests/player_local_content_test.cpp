// The application in local mode (`--address HOST:PORT --local-mode`) against the demo service
// on this machine, on a virtual X server: the streamed world's content is asked of the service
// the player connected to, at the address it connected to, never of the hosted service, which
// has nothing of a project on this machine (a recording web server stands in for it).

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_package.h"
#include "isolated_home.h"
#include "demo_service.h"
#include "nalvo/client/service_settings.h"
#include "nalvo/client/startup_options.h"
#include "nalvo/host/runtime_app_state.h"
#include "shell_app.h"

namespace {

using Clock = std::chrono::steady_clock;

// A web server that answers nothing and remembers every path it was asked for.
class RecordingService {
 public:
  RecordingService() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_.push_back(request.path);
      response.status = 404;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingService() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

TEST(PlayerLocalContent, LocalModeAsksTheServiceItConnectedTo) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under a virtual X server";
  const std::filesystem::path home = vesk::test::make_isolated_home("player-local");

  RecordingService hosted;
  ::setenv("VESK_SERVICE_URL", hosted.url().c_str(), 1);
  ASSERT_EQ(nalvo::client::hosted_service_base_url(), hosted.url());
  // The demo's meshes and sound, which the player asks representations of.
  const nalvo::demo::DemoPackage written =
      nalvo::demo::write_demo_package(DEMO_DESCRIPTION, home / "Hello.nalvoproject");
  vesk::demo::DemoServiceConfig config = vesk::demo::demo_config_from_package(written.package.string());
  // The service's web side also has a port of its own, which the player is not told of.
  config.http_port = 0;
  vesk::demo::DemoService service(std::move(config));

  nalvo::client::StartupEnvironment environment;
  environment.hosted_server_url = nalvo::client::hosted_service_base_url();
  vesk::shell::ShellAppOptions options;
  options.startup = nalvo::client::read_startup(
      {"--address", service.grpc_address(), "--local-mode", "--scene", "Scenes/Main.usda"}, environment);
  ASSERT_TRUE(options.startup.local_development_mode);
  options.width = 640;
  options.height = 360;
  options.url_opener = [](const std::string&) {};
  bool arrived = false;
  Clock::time_point arrival;
  options.after_frame = [&](vesk::shell::ShellAppDriver& d) {
    if (!arrived) {
      nalvo::runtime::RuntimeAppState& s = nalvo::runtime::app_state();
      std::lock_guard<std::mutex> lock(s.mutex);
      if (!s.awaiting_first_snapshot && !s.view.items.empty()) {
        arrived = true;
        arrival = Clock::now();
      }
    }
    // The assets are asked for as soon as the scene is in: a few seconds cover the retries.
    if (arrived && Clock::now() - arrival > std::chrono::seconds(3)) d.quit();
  };
  options.seconds = 120;
  EXPECT_EQ(vesk::shell::run_player_shell(std::move(options)), 0);
  EXPECT_TRUE(arrived) << "the scene did not arrive from " << service.grpc_address();
  const std::vector<std::string> asked = hosted.paths();
  EXPECT_TRUE(asked.empty()) << asked.size() << " requests reached the hosted service, the first for "
                             << asked.front();
  const std::vector<std::string> served = service.web_requests();
  EXPECT_TRUE(std::any_of(served.begin(), served.end(),
                          [](const std::string& path) { return path == "/api/asset-representations"; }))
      << "the demo service's web side was asked " << served.size() << " paths; the player asked the address "
      << service.grpc_address() << " for none of its representations";
  // The meshes' payloads came from there too.
  EXPECT_TRUE(std::any_of(served.begin(), served.end(),
                          [](const std::string& path) { return path.starts_with("/api/content/sha256/"); }))
      << "no content was fetched from the demo service";
  std::filesystem::remove_all(home);
}

}  // namespace
