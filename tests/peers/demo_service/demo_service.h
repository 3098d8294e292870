#pragma once

// A local stand-in for the online service, serving one project on loopback: the runtime
// update stream (a snapshot, then live edits), the authoring submits (component edits become
// live edits broadcast to every runtime stream, in order), the tool state stream and submits,
// runtime control and listing, and the web and content paths over HTTP (at the service
// address, as a player expects, and on a web port of their own). For tests it can drop
// streams, delay messages, and send damaged, oversized or out-of-order messages. Its web paths
// also sign the player in (the browser step answers at once), resolve project links, list
// projects and workspaces, capture the player's runtime state over its stream as exact-state
// links and take game comments.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nalvo/world/cooked_scene.h"

namespace vesk::demo {

struct DemoServiceConfig {
  std::string grpc_address = "127.0.0.1:0";  // port 0 picks a free one; the web paths answer there too
  int http_port = 0;                         // 0 picks a free one; -1 serves no HTTP
  std::string project_id = "demo";
  std::string project_name = "Demo";
  std::string scene_uri = "Scenes/Main.usda";
  nalvo::CookedSceneSnapshot snapshot;
  std::map<std::string, std::vector<std::uint8_t>> content;  // by content key ("sha256:...")
  std::string required_token;  // when set, calls without "Bearer <token>" are refused
  bool log_streams = false;     // print a line on standard output when a runtime stream opens and for every web request
};

// What the service does to the messages it sends next.
struct DemoFaults {
  std::uint32_t delay_ms = 0;          // before every message
  bool withhold_snapshot = false;      // streams open but never send their snapshot
  int damage_next = 0;                 // live edits sent as bytes that do not parse
  int skip_next = 0;                   // live edits whose base revision skips one
  int oversize_next = 0;               // live edits over the 128 MiB message limit
};

class DemoService {
 public:
  explicit DemoService(DemoServiceConfig config);
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  const std::string& grpc_address() const;  // "127.0.0.1:<port>"
  int http_port() const;
  // The paths asked of the web side, on either port, in the order answered.
  std::vector<std::string> web_requests() const;
  // The JSON bodies of the game comments posted to the web paths, in order.
  std::vector<std::string> comments() const;

  void set_faults(const DemoFaults& faults);
  // Ends every open runtime update and tool stream with UNAVAILABLE.
  void drop_streams();
  std::uint64_t revision() const;
  // Runtime update streams open now, and opened since the start.
  int open_runtime_streams() const;
  int runtime_streams_opened() const;
  // Blocks (until the timeout) until this many runtime update streams are open.
  bool wait_for_runtime_streams(int count, int timeout_ms) const;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The demo project package's scene and content, read from a package folder.
DemoServiceConfig demo_config_from_package(const std::string& package_path);

}  // namespace vesk::demo
