#include "nalvo/host/texture_requests.h"

#include <algorithm>
#include <cstdio>

#include "nalvo/host/asset_fetch_completions.h"
#include "nalvo/streaming/decode_workers.h"
#include "nalvo/streaming/texture_artifact.h"
#include "nalvo/trace/performance_trace.h"
#include "renderer_state.h"
#include "representation_requests.h"
#include "texture_cache.h"

namespace nalvo::runtime {
namespace {

using nalvo::render::TextureCacheKey;
using nalvo::render::TextureDemandState;

constexpr std::uint32_t kDemandHoldFrames = 120;
constexpr std::uint32_t kIdleFrames = 180;
constexpr std::uint32_t kIdleDimension = 64;

std::uint32_t device_max_dimension(const RuntimeAppState& s) {
  return s.assets.representation_context.texture.max_dimension_2d;
}

void end_request_locked(AssetCaches& a, const TextureKey& key) {
  a.texture_requests_in_flight.erase(key);
  a.texture_request_recipe_keys.erase(key);
  a.texture_request_dimensions.erase(key);
}

bool average_in_range(const std::array<float, 4>& c) {
  return std::all_of(c.begin(), c.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
}

void request_texture_bytes_locked(RuntimeAppState& s, const CookedAssetBlob& blob, const TextureKey& key,
                                  std::uint64_t hash, std::uint32_t dimension, std::uint32_t alpha_mode) {
  AssetCaches& a = s.assets;
  bool final = false;
  if (auto ready = ready_runtime_representation_locked(s, blob, texture_artifact_semantic_name(key.semantic), dimension,
                                                       alpha_mode, &final)) {
    const auto* metadata = std::get_if<TextureArtifactMetadata>(&ready->metadata);
    if (metadata != nullptr && metadata->average_rgba && average_in_range(*metadata->average_rgba)) {
      nalvo::render::RendererTextures& textures = nalvo::render::renderer_textures();
      const TextureCacheKey cache{hash, key.semantic};
      textures.average_keys_by_request[key] = cache;
      textures.average_fallbacks[cache] = *metadata->average_rgba;
    }
    const std::uint32_t side = metadata != nullptr ? std::max(metadata->width, metadata->height) : 0;
    if (side >= dimension) {
      const bool started = fetch_runtime_representation_bytes_locked(
          s, *ready,
          [asset = key.asset, hash, semantic = key.semantic, recipe = ready->recipe_key, final](std::vector<std::uint8_t> bytes) {
            const std::string id = std::to_string(asset), hash_text = std::to_string(hash);
            sokol_renderer_complete_texture_artifact_fetch(id.c_str(), hash_text.c_str(),
                                                           std::string(texture_artifact_semantic_name(semantic)).c_str(),
                                                           recipe.c_str(), final, bytes.data(), bytes.size());
          });
      if (started) return;
    }
  }
  const std::string path = texture_request_path(s, StableAssetId{key.asset}, hash, key.semantic, alpha_mode, dimension);
  if (a.fetchers.texture) {
    performance_trace_recorder().flow_begin("assets", "Texture fetch", key.asset);
    a.fetchers.texture(key.asset, hash, path);
    return;
  }
  end_request_locked(a, key);
  mark_texture_fetch_failed_locked(s, key, hash);
}

}  // namespace

std::string_view texture_artifact_semantic_name(std::uint32_t semantic) {
  static constexpr std::string_view kNames[] = {"color", "normal", "roughness", "metallic", "scalar",
                                                "mask",  "ui",     "emissive",  "hdr-color"};
  return semantic < std::size(kNames) ? kNames[semantic] : kNames[0];
}

std::string supported_texture_format_query(const TextureRuntimeCapabilities& c) {
  std::string query = "rgba8";
  const std::pair<bool, const char*> formats[] = {{c.astc_4x4, "astc-4x4"}, {c.astc_6x6, "astc-6x6"},
                                                  {c.bc7, "bc7"},           {c.bc5, "bc5"},
                                                  {c.bc4, "bc4"},           {c.etc2, "etc2"},
                                                  {c.eac, "eac"},           {c.basis_uastc_transcode, "uastc-transcode"}};
  for (const auto& [supported, name] : formats) {
    if (supported) (query += ',') += name;
  }
  return query;
}

std::string texture_request_path(const RuntimeAppState& s, StableAssetId asset, std::uint64_t content_hash,
                                 std::uint32_t semantic, std::uint32_t alpha_mode, std::uint32_t dimension) {
  const ReadyRepresentationContext& context = s.assets.representation_context;
  std::string path = "/api/asset-representations?assetKind=texture&assetId=" + std::to_string(asset.value);
  if (content_hash != 0) path += "&contentHash=" + std::to_string(content_hash);
  path += "&usage=";
  path += texture_artifact_semantic_name(semantic);
  path += alpha_mode == kTextureAlphaCoverage   ? "&alphaMode=coverage"
          : alpha_mode == kTextureAlphaStraight ? "&alphaMode=straight"
                                                : "&alphaMode=opaque";
  path += "&graphicsApi=";
  path += graphics_api_name(context.graphics_api);
  path += "&textureFormats=" + supported_texture_format_query(context.texture);
  path += "&maximumTextureDimension=" + std::to_string(context.texture.max_dimension_2d);
  path += "&maximumDimension=" + std::to_string(dimension);
  path += "&maximumMipCount=" + std::to_string(context.texture.max_mip_count);
  if (!context.session_id.empty()) path += "&sessionId=" + context.session_id;
  if (!s.workspace.empty()) path += "&workspace=" + s.workspace;
  return path;
}

std::uint64_t texture_content_hash_locked(const RuntimeAppState& s, StableAssetId asset, std::uint32_t semantic) {
  const CookedAssetBlob* blob = s.world.asset(asset);
  if (blob == nullptr || blob->kind != AssetKind::Texture) return 0;
  if (blob->content_hash != 0) return blob->content_hash;
  const auto& learned = s.assets.texture_uploads.request_hashes;
  auto found = learned.find(TextureKey{asset.value, semantic});
  return found == learned.end() ? 0 : found->second;
}

void request_texture_asset_locked(RuntimeAppState& s, StableAssetId asset, std::uint32_t semantic,
                                  std::uint32_t demanded, std::uint32_t alpha_mode) {
  if (asset.value == 0) return;
  const CookedAssetBlob* blob = s.world.asset(asset);
  if (blob == nullptr || blob->kind != AssetKind::Texture) return;
  AssetCaches& a = s.assets;
  const TextureKey key{asset.value, semantic};
  const std::uint64_t hash = texture_content_hash_locked(s, asset, semantic);
  const auto now = std::chrono::steady_clock::now();

  // Coverage wins over every other alpha mode; otherwise the first mode asked for stays.
  std::uint32_t& stored_alpha = a.texture_request_alpha_modes[key];
  const bool raised_to_coverage = alpha_mode == kTextureAlphaCoverage && stored_alpha != kTextureAlphaCoverage;
  if (stored_alpha == kTextureAlphaOpaque || raised_to_coverage) stored_alpha = alpha_mode;
  const std::uint32_t alpha = stored_alpha;

  const std::uint32_t held = demanded == 0 ? 1 : std::min(demanded, std::max(device_max_dimension(s), 1u));
  TextureDemandState& demand = a.texture_demand_states[key];
  demand.current = std::max(demand.current, held);
  const std::uint32_t wanted = demand.current;

  std::uint32_t native = 0;
  if (auto n = a.texture_uploads.native_maximum.find(key); n != a.texture_uploads.native_maximum.end()) {
    if (n->second.first == hash) {
      native = n->second.second;
    } else {
      a.texture_uploads.native_maximum.erase(n);
    }
  }
  const std::uint32_t dimension = effective_texture_maximum_dimension(wanted, native);

  bool resident = false;
  if (hash != 0) {
    nalvo::render::RendererTextures& textures = nalvo::render::renderer_textures();
    const TextureCacheKey cache{hash, semantic};
    nalvo::render::activate_cached_texture_tier(textures, cache, dimension, false,
                                                nalvo::render::renderer_state().renderer_frame_index);
    if (auto gpu = textures.cache.find(cache); gpu != textures.cache.end()) {
      if (!raised_to_coverage && gpu->second.larger_side() >= dimension) return;
      // Resident but too small: ask for a larger one once the upgrade retry time has come.
      auto& retries = a.texture_uploads.retries;
      if (auto retry = retries.find(key); retry != retries.end() && now < retry->second.due) return;
      resident = true;
    }
  }
  if (auto pending = a.texture_uploads.pending_uploads.find(key);
      pending != a.texture_uploads.pending_uploads.end() && pending->second.content_hash == hash) {
    return;
  }
  if (auto flight = a.texture_requests_in_flight.find(key);
      flight != a.texture_requests_in_flight.end() && flight->second == hash) {
    return;
  }
  if (hash != 0) {
    // Another asset of the same content already brings it at least this large.
    for (const auto& [other, other_hash] : a.texture_requests_in_flight) {
      if (other.asset == key.asset || other.semantic != semantic || other_hash != hash) continue;
      auto other_alpha = a.texture_request_alpha_modes.find(other);
      if ((other_alpha == a.texture_request_alpha_modes.end() ? 0 : other_alpha->second) != alpha) continue;
      auto other_demand = a.texture_demand_states.find(other);
      if (other_demand != a.texture_demand_states.end() && other_demand->second.current >= dimension) return;
    }
  }
  // A back-off that ran out stays until a success, so that the next failure of the same
  // content waits twice as long; one for other content no longer applies.
  if (auto failure = a.texture_fetch_failures.find(key); failure != a.texture_fetch_failures.end()) {
    if (failure->second.content_hash != hash) {
      a.texture_fetch_failures.erase(failure);
    } else if (now < failure->second.retry_after) {
      return;
    }
  }
  if (a.texture_requests_in_flight.size() >= kTextureRequestsInFlight) return;

  a.texture_requests_in_flight[key] = hash;
  a.texture_request_dimensions[key] = dimension;
  a.texture_uploads.desired_dimension[key] = dimension;
  a.texture_uploads.recorded_demand[key] = wanted;

  if (!blob->compressed_payload.empty() && !resident) {
    // Without a fetcher the inline payload is the best this texture will get.
    const bool final = !a.fetchers.texture;
    if (decode_worker_pool().enqueue_texture_decode_work(*blob, semantic, final) == TextureEnqueueOutcome::Refused) {
      end_request_locked(a, key);
      mark_texture_fetch_failed_locked(s, key, hash);
    }
    return;
  }
  request_texture_bytes_locked(s, *blob, key, hash, dimension, alpha);
}

void mark_texture_fetch_failed_locked(RuntimeAppState& s, const TextureKey& key, std::uint64_t content_hash) {
  TextureFetchFailure& failure = s.assets.texture_fetch_failures[key];
  if (failure.content_hash == content_hash && failure.attempts != 0) {
    failure.attempts = std::min(failure.attempts + 1, 8u);
  } else {
    failure.content_hash = content_hash;
    failure.attempts = 1;
  }
  failure.retry_after =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(100u << std::min(failure.attempts - 1, 5u));
}

void finish_texture_artifact_requests_locked(RuntimeAppState& s, std::uint64_t content_hash, std::uint32_t semantic,
                                             std::string_view recipe_key, bool success) {
  AssetCaches& a = s.assets;
  std::vector<TextureKey> finished;
  for (const auto& [key, hash] : a.texture_requests_in_flight) {
    if (key.semantic != semantic || hash != content_hash) continue;
    auto recipe = a.texture_request_recipe_keys.find(key);
    const std::string_view recorded = recipe == a.texture_request_recipe_keys.end() ? std::string_view{} : recipe->second;
    if (recorded == recipe_key) finished.push_back(key);
  }
  for (const TextureKey& key : finished) {
    end_request_locked(a, key);
    if (success) {
      a.texture_fetch_failures.erase(key);
    } else {
      mark_texture_fetch_failed_locked(s, key, content_hash);
    }
  }
  decode_worker_pool().finish_texture_identity(TextureDecodeIdentity{content_hash, semantic, std::string(recipe_key)});
}

std::uint32_t frame_texture_demand_locked(const RuntimeAppState& s, std::uint64_t frame) {
  return nalvo::render::demanded_texture_dimension(device_max_dimension(s), s.assets.texture_pressure_cap, frame);
}

void demand_texture_locked(RuntimeAppState& s, StableAssetId asset, std::uint32_t semantic, std::uint32_t alpha_mode,
                           std::uint32_t demanded, std::uint64_t frame) {
  if (asset.value == 0) return;
  const TextureKey key{asset.value, semantic};
  TextureDemandState& state = s.assets.texture_demand_states[key];
  nalvo::render::update_texture_demand(state, demanded, frame);
  if (const std::uint64_t hash = texture_content_hash_locked(s, asset, semantic); hash != 0) {
    nalvo::render::activate_cached_texture_tier(nalvo::render::renderer_textures(), TextureCacheKey{hash, semantic},
                                                state.current, true, frame);
  }
  request_texture_asset_locked(s, asset, semantic, state.current, alpha_mode);
}

void update_item_texture_demand_locked(RuntimeAppState& s, const nalvo::render::RenderItem& item,
                                       const CameraView& view, nalvo::render::ViewportSize viewport,
                                       std::uint64_t frame) {
  using nalvo::render::TextureArtifactSemantic;
  const nalvo::render::RenderMaterial& m = item.material;
  const bool any_texture = std::any_of(m.textures.begin(), m.textures.end(), [](std::uint64_t t) { return t != 0; }) ||
                           std::any_of(std::begin(m.layers), std::end(m.layers), [](const auto& layer) {
                             return layer.opacity > 0.0f &&
                                    (layer.base_color_texture != 0 || layer.normal_texture != 0 || layer.mask_texture != 0);
                           });
  if (!any_texture || !nalvo::render::texture_demand_visit_due(item.entity, frame)) return;
  const std::optional<nalvo::render::ScreenRect> rect = nalvo::render::item_screen_rect(item, view, viewport);
  if (!rect || rect->max_x < 0 || rect->max_y < 0 || rect->min_x > static_cast<float>(viewport.width) ||
      rect->min_y > static_cast<float>(viewport.height)) {
    return;
  }
  const std::uint32_t demanded = frame_texture_demand_locked(s, frame);
  const auto code = [](TextureArtifactSemantic semantic) { return static_cast<std::uint32_t>(semantic); };
  for (int slot = 0; slot < 6; ++slot) {
    if (m.textures[slot] == 0) continue;
    const TextureArtifactSemantic semantic = nalvo::render::material_slot_semantic(slot, m.mappings[slot]);
    const std::uint32_t alpha =
        slot == nalvo::render::kBaseColorSlot ? nalvo::render::texture_alpha_mode_for_material(m.alpha_mode) : 0;
    demand_texture_locked(s, StableAssetId{m.textures[slot]}, code(semantic), alpha, demanded, frame);
  }
  for (const nalvo::render::RenderMaterialLayer& layer : m.layers) {
    if (layer.opacity <= 0.0f) continue;
    demand_texture_locked(s, StableAssetId{layer.base_color_texture}, code(TextureArtifactSemantic::Color), 0, demanded,
                          frame);
    demand_texture_locked(s, StableAssetId{layer.normal_texture}, code(TextureArtifactSemantic::Normal), 0, demanded,
                          frame);
    demand_texture_locked(s, StableAssetId{layer.mask_texture}, code(TextureArtifactSemantic::Mask), 0, demanded, frame);
  }
}

void decay_idle_texture_demand_locked(RuntimeAppState& s, std::uint64_t frame) {
  if (frame % 30 != 0) return;
  for (auto& [key, state] : s.assets.texture_demand_states) {
    if (frame <= state.last_seen + kIdleFrames || state.current <= kIdleDimension) continue;
    if (state.pending != kIdleDimension) {
      state.pending = kIdleDimension;
      state.pending_since = frame;
    } else if (frame - state.pending_since >= kDemandHoldFrames) {
      state.current = kIdleDimension;
      if (const std::uint64_t hash = texture_content_hash_locked(s, StableAssetId{key.asset}, key.semantic); hash != 0) {
        nalvo::render::activate_cached_texture_tier(nalvo::render::renderer_textures(), TextureCacheKey{hash, key.semantic},
                                                    kIdleDimension, true, frame);
      }
    }
  }
}

void downgrade_texture_tiers_under_pressure_locked(RuntimeAppState& s, std::uint64_t gpu_bytes, std::uint64_t frame) {
  const std::vector<nalvo::render::TextureDowngrade> downgraded = nalvo::render::downgrade_texture_tiers_under_pressure(
      nalvo::render::renderer_textures(), s.assets.texture_pressure_cap, gpu_bytes, device_max_dimension(s), frame);
  if (downgraded.empty()) return;
  const std::vector<StableAssetId> textures = s.world.asset_ids(AssetKind::Texture);
  for (const nalvo::render::TextureDowngrade& d : downgraded) {
    for (StableAssetId asset : textures) {
      const CookedAssetBlob* blob = s.world.asset(asset);
      if (blob == nullptr || blob->content_hash != d.key.content_key) continue;
      s.assets.texture_demand_states[TextureKey{asset.value, d.key.semantic}].current = d.dimension;
    }
  }
}

void report_content_refusal_locked(RuntimeAppState& s, const std::string& line) {
  std::vector<std::string>& refusals = s.assets.content_refusals;
  if (std::find(refusals.begin(), refusals.end(), line) != refusals.end()) return;
  refusals.push_back(line);
  std::fprintf(stderr, "vesk-player: content refused: %s\n", line.c_str());
}

void collect_completed_texture_decodes_locked(RuntimeAppState& s, std::size_t max_items) {
  AssetCaches& a = s.assets;
  HostTextureUploadServices services(s);
  for (CompletedTextureDecodeWorkItem& done : decode_worker_pool().take_completed_texture_work(max_items)) {
    std::vector<TextureKey> waiting;
    for (const auto& [key, hash] : a.texture_requests_in_flight) {
      if (key.semantic != done.semantic || hash != done.content_hash) continue;
      auto recipe = a.texture_request_recipe_keys.find(key);
      if ((recipe == a.texture_request_recipe_keys.end() ? std::string() : recipe->second) == done.recipe_key) {
        waiting.push_back(key);
      }
    }
    if (!done.texture || done.texture->damaged_blocks != 0) {
      // A texture its bytes cannot give, or give only in part, is told once, by the asset's name
      // and the reason.
      const std::string reason =
          done.texture ? std::to_string(done.texture->damaged_blocks) + " damaged blocks show the error colour"
                       : done.error.empty() ? std::string("it could not be prepared") : done.error;
      for (const TextureKey& key : waiting) {
        const CookedAssetBlob* blob = s.world.asset(StableAssetId{key.asset});
        const std::string name = blob == nullptr ? std::string() : !blob->name.empty() ? blob->name : blob->source_uri;
        report_content_refusal_locked(s, "texture \"" + name + "\" (asset " + std::to_string(key.asset) + ", " +
                                             std::string(texture_artifact_semantic_name(key.semantic)) + "): " + reason);
      }
    }
    if (waiting.empty()) {
      decode_worker_pool().finish_texture_identity({done.content_hash, done.semantic, done.recipe_key});
      if (done.texture) decode_worker_pool().recycle_texture_staging(std::move(done.texture->bytes));
      continue;
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      nalvo::render::CompletedTextureDecode decode;
      decode.request = waiting[i];
      decode.content_hash = done.content_hash;
      decode.content_key = done.recipe_key;
      decode.final_tier = done.final;
      if (done.texture) {
        nalvo::render::DecodedTexture& texture = decode.texture.emplace();
        texture.width = done.texture->width;
        texture.height = done.texture->height;
        texture.format_code = static_cast<std::uint32_t>(done.texture->format);
        texture.pixels = i + 1 == waiting.size() ? std::move(done.texture->bytes) : done.texture->bytes;
        for (const PreparedTextureMip& mip : done.texture->mips) texture.mips.emplace_back(mip.offset, mip.size);
      }
      nalvo::render::accept_completed_texture_decode(a.texture_uploads, services, std::move(decode));
    }
  }
}

std::optional<std::uint64_t> HostTextureUploadServices::texture_asset_content_hash(std::uint64_t asset) {
  const CookedAssetBlob* blob = s_.world.asset(StableAssetId{asset});
  if (blob == nullptr || blob->kind != AssetKind::Texture) return std::nullopt;
  return blob->content_hash;
}

void HostTextureUploadServices::finish_texture_requests(std::uint64_t content_hash, std::uint32_t semantic,
                                                        const std::string& recipe_key, bool success) {
  finish_texture_artifact_requests_locked(s_, content_hash, semantic, recipe_key, success);
}

void HostTextureUploadServices::recycle_texture_staging(std::vector<std::uint8_t>&& pixels) {
  decode_worker_pool().recycle_texture_staging(std::move(pixels));
}

void HostTextureUploadServices::request_texture(std::uint64_t asset, std::uint32_t semantic,
                                                std::uint32_t max_dimension) {
  auto alpha = s_.assets.texture_request_alpha_modes.find(TextureKey{asset, semantic});
  request_texture_asset_locked(s_, StableAssetId{asset}, semantic, max_dimension,
                               alpha == s_.assets.texture_request_alpha_modes.end() ? 0 : alpha->second);
}

void HostTextureUploadServices::clear_asset_payload(std::uint64_t asset, std::uint64_t content_hash) {
  s_.world.clear_asset_payload(StableAssetId{asset}, content_hash);
}

void erase_texture_requests_locked(RuntimeAppState& s, StableAssetId asset) {
  AssetCaches& a = s.assets;
  const auto of_asset = [&](const auto& entry) { return entry.first.asset == asset.value; };
  std::erase_if(a.texture_requests_in_flight, of_asset);
  std::erase_if(a.texture_request_recipe_keys, of_asset);
  std::erase_if(a.texture_request_dimensions, of_asset);
  std::erase_if(a.texture_demand_states, of_asset);
  std::erase_if(a.texture_request_alpha_modes, of_asset);
  std::erase_if(a.texture_fetch_failures, of_asset);
  std::erase_if(a.texture_uploads.native_maximum, of_asset);
  std::erase_if(a.texture_uploads.request_hashes, of_asset);
  std::erase_if(a.texture_uploads.retries, of_asset);
  std::erase_if(a.texture_uploads.desired_dimension, of_asset);
  std::erase_if(a.texture_uploads.recorded_demand, of_asset);
}

}  // namespace nalvo::runtime
