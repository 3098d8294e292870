#include "nalvo/frame/player_renderer.h"

#include <algorithm>

#include "frame_driver.h"
#include "nalvo/frame/player_frame_stages.h"
#include "nalvo/host/recorder_trace.h"
#include "nalvo/host/renderer_control.h"
#include "player_services.h"

namespace nalvo::frame {

struct PlayerRenderer::State {
  PlayerAssets assets;
  GrpcTransport transport;
  nalvo::transport::GrpcLiveUpdateClient live_client;
  std::unique_ptr<nalvo::runtime::CookedAssetFetchers> fetchers;
  nalvo::runtime::RecorderTrace trace;
  PlayerFrameStages stages;
  bool started = false;
};

PlayerRenderer::PlayerRenderer() : state_(std::make_unique<State>()) {}

PlayerRenderer::~PlayerRenderer() { shutdown(); }

bool PlayerRenderer::started() const { return state_->started; }

void PlayerRenderer::start(PlayerRendererSettings settings, const sg_environment& environment, int width, int height) {
  State& s = *state_;
  nalvo::runtime::HostServices host;
  host.poll_gpu_pick_readbacks = poll_gpu_pick_readbacks;
  host.assets = &s.assets;
  host.trace = &s.trace;
  host.live_updates = &s.live_client;
  nalvo::runtime::SokolRendererCallbacks callbacks = std::move(settings.callbacks);
  std::function<std::string()> content = settings.content_address;
  if (!content) content = [address = settings.address] { return address; };
  s.fetchers = std::make_unique<nalvo::runtime::CookedAssetFetchers>(
      nalvo::runtime::HttpSession::shared(), nalvo::runtime::VeskClientContentCache::shared_instance(), content,
      nalvo::runtime::runtime_fetch_completions());
  s.assets.use_fetchers(s.fetchers.get());
  nalvo::runtime::install_native_fetchers(callbacks, *s.fetchers);
  nalvo::runtime::install_host_services(std::move(host));
  nalvo::render::install_renderer_services(
      {&nalvo::runtime::renderer_host(), &nalvo::runtime::renderer_world(), &s.assets, &s.trace, &s.transport});
  nalvo::render::install_renderer_stages(&s.stages);
  nalvo::render::SokolRendererConfig config;
  config.service_address = settings.address;
  config.project = settings.project_id;
  config.scene = settings.scene;
  config.workspace = settings.workspace;
  config.client_id = settings.client_id;
  config.bearer_token = settings.auth_token;
  config.tool_mode = settings.tool_mode;
  config.simulation_enabled = settings.simulation_enabled;
  config.connect_at_start = settings.connect_on_start;
  config.debug_overlay = settings.debug_overlay;
  config.live_edit = settings.authoring_previews;
  config.callbacks = std::move(callbacks);
  nalvo::render::sokol_renderer_init(config, environment, std::max(width, 1), std::max(height, 1));
  s.started = true;
}

void PlayerRenderer::draw(const sg_pass& pass, int width, int height, double seconds) {
  if (!state_->started) return;
  nalvo::render::sokol_renderer_draw_to_pass(pass, std::max(width, 1), std::max(height, 1),
                                             static_cast<float>(seconds));
}

void PlayerRenderer::shutdown() {
  if (!state_->started) return;
  state_->started = false;
  nalvo::render::sokol_renderer_shutdown();
  nalvo::render::install_renderer_stages(nullptr);
}

}  // namespace nalvo::frame
