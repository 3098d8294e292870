// Render materials from the world's material assets: each decoded once per content hash into
// the runtime state's material cache, then flattened into the render-side record with the
// property-preview overrides shown by the tools.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "frame_snapshot.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/payloads/material_payload.h"

namespace nalvo::frame {

using nalvo::render::RenderItem;
using nalvo::render::RenderMaterial;

namespace {

constexpr std::uint64_t kMaxMaterialBytes = 1u << 20;

const Material* material_for_asset_locked(RuntimeAppState& s, StableAssetId asset) {
  auto& cache = s.assets.material_cache;
  const CookedAssetBlob* blob = s.world.asset(asset);
  if (blob == nullptr || blob->kind != AssetKind::Material) {
    cache.erase(asset);
    return nullptr;
  }
  if (auto found = cache.find(asset); found != cache.end() && found->second.content_hash == blob->content_hash) {
    return &found->second.material;
  }
  // Assets of the same content share one decode.
  if (blob->content_hash != 0) {
    for (const auto& [other, entry] : cache) {
      if (other != asset && entry.content_hash == blob->content_hash) {
        nalvo::runtime::MaterialCacheEntry copy = entry;
        return &(cache[asset] = std::move(copy)).material;
      }
    }
  }
  // Content found unusable once is told once and not inflated again at every look-up.
  static std::set<std::pair<std::uint64_t, std::uint64_t>> refused;  // under the state lock
  if (refused.contains({asset.value, blob->content_hash})) {
    cache.erase(asset);
    return nullptr;
  }
  std::string error;
  // A material is a few colours and names: one that says it inflates past a megabyte is not
  // inflated (a few hundred kilobytes of zeros can stand for gigabytes).
  if (blob->uncompressed_size > kMaxMaterialBytes) {
    error = "it says it is " + std::to_string(blob->uncompressed_size) + " bytes, more than the 1 MiB a material may be";
  } else {
    try {
      std::vector<uint8_t> payload = decompress_cooked_asset_payload(*blob);
      nalvo::runtime::MaterialCacheEntry entry{blob->content_hash,
                                               decode_material_payload(ByteSpan(payload.data(), payload.size()))};
      return &(cache[asset] = std::move(entry)).material;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  refused.insert({asset.value, blob->content_hash});
  std::fprintf(stderr, "The material \"%s\" in the scene cannot be used: %s\n",
               (blob->name.empty() ? blob->source_uri : blob->name).c_str(), error.c_str());
  cache.erase(asset);
  return nullptr;
}

}  // namespace

std::optional<RenderMaterial> render_material_for_asset_locked(RuntimeAppState& s, StableAssetId asset,
                                                               const std::string& override_key) {
  if (asset.value == 0) return std::nullopt;
  const Material* material = material_for_asset_locked(s, asset);
  if (material == nullptr) return std::nullopt;
  RenderMaterial r = nalvo::render::render_material_from_material(*material);
  r.asset = asset.value;
  const CookedAssetBlob* blob = s.world.asset(asset);
  r.content_key = blob != nullptr ? blob->content_hash : 0;
  const std::string& key = override_key.empty() ? material->name : override_key;
  const nalvo::runtime::PropertyPreviewOverrides& o = s.property_previews;
  if (auto c = o.material_base_color_previews.find(key); c != o.material_base_color_previews.end()) {
    r.base_color = {c->second[0], c->second[1], c->second[2], r.base_color[3]};
  }
  if (auto m = o.material_metallic_previews.find(key); m != o.material_metallic_previews.end()) {
    r.metallic = std::clamp(m->second, 0.0f, 1.0f);
  }
  if (auto g = o.material_roughness_previews.find(key); g != o.material_roughness_previews.end()) {
    r.roughness = std::clamp(g->second, 0.04f, 1.0f);
  }
  for (size_t slot = 0; slot < 6; ++slot) {
    if (r.textures[slot] == 0) continue;
    const CookedAssetBlob* texture = s.world.asset(StableAssetId{r.textures[slot]});
    r.texture_keys[slot] = texture != nullptr && texture->kind == AssetKind::Texture ? texture->content_hash : 0;
  }
  return r;
}

void apply_render_materials_locked(RuntimeAppState& s, std::vector<RenderItem>& items) {
  const RuntimeRegistry& registry = s.world.registry();
  for (RenderItem& item : items) {
    if (item.entity == 0) continue;
    std::optional<MaterialBinding> binding = registry.material_binding(StableEntityId{item.entity});
    if (!binding) continue;
    item.has_material_binding = true;
    item.material_asset = binding->material_id.value;
    std::optional<RenderMaterial> material = render_material_for_asset_locked(s, binding->material_id, binding->material_path);
    if (!material) continue;
    item.material_generation = material->content_key;
    item.material = *material;
    // An entity's own colour override wins over the material's colour.
    const auto& overrides = s.property_previews.render_shape_color_previews;
    if (overrides.find(StableEntityId{item.entity}) == overrides.end()) item.base_color = material->base_color;
  }
}

}  // namespace nalvo::frame
