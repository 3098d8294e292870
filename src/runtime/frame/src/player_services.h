#pragma once

// The renderer's services for the player: its assets and audio (decode workers, the native
// content fetchers with the renderer's token and request scope, residency, the audio producer)
// and the live-update transport over gRPC, or none for a scene that is not streamed.

#include <string>
#include <thread>

#include "audio_voice_sync.h"
#include "frame_snapshot.h"
#include "nalvo/host/host_services.h"
#include "nalvo/host/native_fetchers.h"
#include "nalvo/host/renderer_hooks.h"
#include "nalvo/streaming/decode_workers.h"
#include "nalvo/transport/grpc_client.h"
#include "renderer_state.h"
#include "retained_meshes.h"
#include "texture_cache.h"

namespace nalvo::frame {

using nalvo::render::ResidencyTotals;

// The asset and audio side of the renderer's services: the decode workers, the native content
// fetchers when the run has a service to fetch from (their token and request scope follow the
// renderer's), and residency as what the renderer holds on the GPU. Meshes carried in the scene
// are decoded on the main thread; the audio producer mixes the output voices into the device.
class PlayerAssets final : public nalvo::render::RendererAssets, public nalvo::runtime::AssetStreamingService {
 public:
  void use_fetchers(nalvo::runtime::CookedAssetFetchers* fetchers) { fetchers_ = fetchers; }

  void set_native_asset_bearer_token(const std::string& token) override {
    if (fetchers_ != nullptr) fetchers_->set_bearer_token(token);
  }
  void set_native_asset_request_scope(const std::string& project, const std::string& scene, const std::string& workspace,
                                      const std::string& client_id) override {
    set_native_asset_request_scope(VeskRequestScope{project, scene, workspace, client_id});
  }
  void set_native_asset_request_scope(const VeskRequestScope& scope) override {
    if (fetchers_ != nullptr) fetchers_->set_request_scope(scope);
  }
  void retire_audio_output() override { nalvo::runtime::retire_audio_output(nalvo::render::audio_output().output); }
  void start_decode_workers(int) override {
    nalvo::runtime::decode_worker_pool().start();
    started_ = true;
  }
  void stop_decode_workers() override {
    nalvo::runtime::decode_worker_pool().stop();
    started_ = false;
  }
  bool decode_workers_started() const override { return started_; }
  void clear_audio_output() override { nalvo::render::audio_output().clear(); }
  void publish_audio_output_snapshot(int sample_rate) override {
    nalvo::runtime::AudioOutputState& out = nalvo::render::audio_output().output;
    out.output_sample_rate = sample_rate;
    nalvo::runtime::publish_audio_output_snapshot(out);
  }
  void start_audio_producer() override {
    nalvo::runtime::AudioOutputState& out = nalvo::render::audio_output().output;
    if (out.producer.joinable()) return;
    out.producer_stop.store(false, std::memory_order_release);
    out.producer = std::thread([&out] { nalvo::runtime::native_audio_producer_main(out); });
  }
  void stop_audio_producer() override {
    nalvo::runtime::AudioOutputState& out = nalvo::render::audio_output().output;
    out.producer_stop.store(true, std::memory_order_release);
    if (out.producer.joinable()) out.producer.join();
  }
  bool audio_producer_running() const override { return nalvo::render::audio_output().output.producer.joinable(); }
  void clear_asset_caches() override {
    forget_inline_meshes();
    // The renderer is going with its fetchers and decode workers. What its fetches would still
    // answer belongs to no renderer: closed now, they report nothing into the state the next
    // one starts from.
    if (fetchers_ != nullptr) fetchers_->close();
    // A request it left under way would never be answered, and a later renderer of the
    // process, shown the same assets, would wait on it for ever instead of asking again.
    nalvo::runtime::RuntimeAppState& s = nalvo::runtime::app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.assets = nalvo::runtime::AssetCaches{};
  }
  void clear_resource_tracking() override {}
  ResidencyTotals residency_totals_locked() override {
    ResidencyTotals t;
    t.gpu_bytes = nalvo::render::retained_meshes().gpu_bytes() + nalvo::render::renderer_textures().gpu_bytes();
    t.resident_count = nalvo::render::retained_meshes().records().size() + nalvo::render::renderer_textures().cache.size();
    return t;
  }

 private:
  nalvo::runtime::CookedAssetFetchers* fetchers_ = nullptr;
  bool started_ = false;
};

class NoTransport final : public nalvo::render::LiveUpdateTransport {
 public:
  void set_authorization_bearer_token(const std::string&) override {}
  void shutdown_live_update_client() override {}
};

class GrpcTransport final : public nalvo::render::LiveUpdateTransport {
 public:
  void set_authorization_bearer_token(const std::string& token) override {
    nalvo::transport::set_authorization_bearer_token(token);
  }
  void shutdown_live_update_client() override { nalvo::transport::shutdown_live_update_client(); }
};

}  // namespace nalvo::frame
