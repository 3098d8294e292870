#pragma once

// The renderer as the player's shell drives it: started once the window and GPU exist, with the
// shell's configuration and callbacks (connection failures and status, scene requests, comment
// placements), the native content fetchers over the service's content paths and the gRPC
// live-update transport; then one frame at a time into the kit's pass; shut down once.

#include <functional>
#include <memory>
#include <string>

#include "nalvo/host/host_callbacks.h"
#include "platform/gfx.h"

namespace nalvo::frame {

struct PlayerRendererSettings {
  std::string address;
  std::string project_id;
  std::string scene;
  std::string workspace;
  std::string client_id;
  std::string auth_token;
  bool tool_mode = false;
  bool simulation_enabled = true;
  bool connect_on_start = false;
  bool debug_overlay = false;
  bool authoring_previews = true;
  // The service whose content paths the fetchers use, asked at every fetch.
  std::function<std::string()> content_address;
  // The shell's callbacks; the content fetchers are filled in here.
  nalvo::runtime::SokolRendererCallbacks callbacks;
};

class PlayerRenderer {
 public:
  PlayerRenderer();
  ~PlayerRenderer();
  PlayerRenderer(const PlayerRenderer&) = delete;
  PlayerRenderer& operator=(const PlayerRenderer&) = delete;

  void start(PlayerRendererSettings settings, const sg_environment& environment, int width, int height);
  void draw(const sg_pass& pass, int width, int height, double seconds);
  void shutdown();
  bool started() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nalvo::frame
