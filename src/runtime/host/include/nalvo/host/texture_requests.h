#pragma once

// Texture demand and requests. Each frame every visible item demands its textures at the
// largest size the device and the memory cap allow (raises act at once, a lower demand must
// hold for 120 frames, textures unseen for 180 frames fall back to 64 pixels); each ask turns
// into at most one piece of work: nothing (good enough already, under way, backed off), a
// decode of the inline payload, a direct download of a ready listed representation, or a
// representation request to the service. At most 16 requests run at once; assets of the same
// content share one request; failures back off 100 ms doubling to 3.2 s. Everything here runs
// under the runtime state lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera_view.h"
#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

inline constexpr std::size_t kTextureRequestsInFlight = 16;

// Alpha modes a texture is requested with.
enum : std::uint32_t { kTextureAlphaOpaque = 0, kTextureAlphaStraight = 1, kTextureAlphaCoverage = 3 };

// "color", "normal", "roughness", "metallic", "scalar", "mask", "ui", "emissive", "hdr-color";
// unknown codes are colour.
std::string_view texture_artifact_semantic_name(std::uint32_t semantic);
// The formats a request offers: "rgba8" always, then each format the device samples.
std::string supported_texture_format_query(const TextureRuntimeCapabilities& capabilities);

// The representation request path of a texture at effective dimension `dimension`.
std::string texture_request_path(const RuntimeAppState& s, StableAssetId asset, std::uint64_t content_hash,
                                 std::uint32_t semantic, std::uint32_t alpha_mode, std::uint32_t dimension);

void request_texture_asset_locked(RuntimeAppState& s, StableAssetId asset, std::uint32_t semantic,
                                  std::uint32_t demanded, std::uint32_t alpha_mode);
void mark_texture_fetch_failed_locked(RuntimeAppState& s, const TextureKey& key, std::uint64_t content_hash);
// Ends every request of this content, semantic and recipe (empty for plain payloads): on
// success their back-off is forgotten, on failure each backs off; the decode identity ends.
void finish_texture_artifact_requests_locked(RuntimeAppState& s, std::uint64_t content_hash, std::uint32_t semantic,
                                             std::string_view recipe_key, bool success);
// The asset's content hash, or the one a fetch answer taught when the record has none; 0 when
// the world has no such texture.
std::uint64_t texture_content_hash_locked(const RuntimeAppState& s, StableAssetId asset, std::uint32_t semantic);

// The dimension demanded this frame of every visible texture.
std::uint32_t frame_texture_demand_locked(const RuntimeAppState& s, std::uint64_t frame);
// One visible texture's demand: hysteresis, the best cached tier, then the request.
void demand_texture_locked(RuntimeAppState& s, StableAssetId asset, std::uint32_t semantic, std::uint32_t alpha_mode,
                           std::uint32_t demanded, std::uint64_t frame);
// The textures of one render item, visited every fourth frame while the item is on screen.
void update_item_texture_demand_locked(RuntimeAppState& s, const nalvo::render::RenderItem& item,
                                       const CameraView& view, nalvo::render::ViewportSize viewport,
                                       std::uint64_t frame);
// Every 30th frame: textures unseen for 180 frames fall back to 64 pixels after 120 more.
void decay_idle_texture_demand_locked(RuntimeAppState& s, std::uint64_t frame);
// Memory pressure: the largest textures fall back to smaller kept tiers, and the demand of
// every asset showing them follows.
void downgrade_texture_tiers_under_pressure_locked(RuntimeAppState& s, std::uint64_t gpu_bytes, std::uint64_t frame);

// Textures the decode workers finished become the pending uploads of every request waiting
// for that content; failed decodes fail those requests into back-off, and each waiting asset's
// refusal is reported with the reason.
void collect_completed_texture_decodes_locked(RuntimeAppState& s, std::size_t max_items);

// Adds a line naming content the player could not use and why to the run's content refusals
// (once; a repeat is dropped) and writes it to standard error.
void report_content_refusal_locked(RuntimeAppState& s, const std::string& line);

// What the renderer's texture upload stage asks of the host; every call runs under the
// runtime state lock.
class HostTextureUploadServices final : public nalvo::render::TextureUploadServices {
 public:
  explicit HostTextureUploadServices(RuntimeAppState& s) : s_(s) {}
  std::optional<std::uint64_t> texture_asset_content_hash(std::uint64_t asset) override;
  void finish_texture_requests(std::uint64_t content_hash, std::uint32_t semantic, const std::string& recipe_key,
                               bool success) override;
  void recycle_texture_staging(std::vector<std::uint8_t>&& pixels) override;
  void request_texture(std::uint64_t asset, std::uint32_t semantic, std::uint32_t max_dimension) override;
  void clear_asset_payload(std::uint64_t asset, std::uint64_t content_hash) override;

 private:
  RuntimeAppState& s_;
};

// Forgets every request table entry of one asset (the asset was replaced or removed).
void erase_texture_requests_locked(RuntimeAppState& s, StableAssetId asset);

}  // namespace nalvo::runtime
