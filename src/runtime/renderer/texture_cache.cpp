#include "texture_cache.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "frame_timing.h"
#include "renderer_state.h"

namespace nalvo::render {
namespace {

// The view goes first because it refers to the image. Clearing the handles keeps the passed entry
// from naming destroyed objects; copies held elsewhere are not cleared.
void destroy_entry(TextureGpuEntry& e) {
  sg_destroy_view(e.view);
  sg_destroy_image(e.image);
  e.view = {};
  e.image = {};
}

// Indexes into MaterialTextures::views, so the values must match the order in which that array is
// filled.
enum MaterialView { kWhite = 0, kLoadingGray = 1, kTransparent = 2, kFlatNormal = 3, kBlack = 4 };

// Logs the first bind of an (asset, semantic) pair once per process.
void log_first_bind(const char* kind, uint64_t asset, uint32_t semantic, const std::string& detail) {
  static std::mutex mutex;
  static std::unordered_set<uint64_t> direct, mapped;
  std::lock_guard<std::mutex> lock(mutex);
  std::unordered_set<uint64_t>& seen = std::string(kind) == "first-bind" ? direct : mapped;
  // The semantic sits in the top byte to keep one asset's semantics apart: asset 5 with semantic 2
  // becomes 0x0200000000000005.
  if (!seen.insert(asset ^ (static_cast<uint64_t>(semantic) << 56)).second) return;
  std::fprintf(stderr, "[gpu-texture] %s asset=%llu %s\n", kind, static_cast<unsigned long long>(asset), detail.c_str());
}

}  // namespace

std::optional<sg_pixel_format> texture_pixel_format(uint32_t code) {
  // The order is the contract with the decoder's format codes; code 3, for instance, gives
  // formats[2], BC7_RGBA. Inserting an entry in the middle would shift every later code.
  static const sg_pixel_format formats[] = {
      SG_PIXELFORMAT_RGBA8,        SG_PIXELFORMAT_SRGB8A8,      SG_PIXELFORMAT_BC7_RGBA,      SG_PIXELFORMAT_BC7_SRGBA,
      SG_PIXELFORMAT_BC5_RG,       SG_PIXELFORMAT_BC4_R,        SG_PIXELFORMAT_ETC2_RGBA8,    SG_PIXELFORMAT_ETC2_SRGB8A8,
      SG_PIXELFORMAT_EAC_R11,      SG_PIXELFORMAT_EAC_RG11,     SG_PIXELFORMAT_ASTC_4x4_RGBA, SG_PIXELFORMAT_ASTC_4x4_SRGBA,
  };
  // Zero is DecodedTexture's default code, so a decode that never set its format is turned away
  // here, before code - 1 could wrap.
  if (code < 1 || code > 12) return std::nullopt;
  return formats[code - 1];
}

RendererTextures& renderer_textures() {
  static RendererTextures textures;
  return textures;
}

TextureUploadOutcome RendererTextures::upload(const DecodedTexture& t, uint64_t asset, uint64_t content_hash,
                                              uint32_t semantic, uint64_t frame) {
  std::optional<sg_pixel_format> format = texture_pixel_format(t.format_code);
  bool sampleable = format && sg_query_pixelformat(*format).sample;
  // Content hash 0 is refused because lookups use key 0 to mean "not resolved yet". The limit of
  // 16 mips keeps the loop below inside mip_levels.
  if (content_hash == 0 || t.width == 0 || t.height == 0 || t.mips.empty() || t.pixels.empty() || !format ||
      t.mips.size() > 16 || !sampleable) {
    if (runtime_logs_enabled()) {
      std::fprintf(stderr,
                   "[gpu-texture] upload rejected asset=%llu hash=%llu size=%ux%u mips=%zu bytes=%zu format=%u sample=%d\n",
                   static_cast<unsigned long long>(asset), static_cast<unsigned long long>(content_hash), t.width,
                   t.height, t.mips.size(), t.pixels.size(),
                   t.format_code, sampleable ? 1 : 0);
    }
    return TextureUploadOutcome::Rejected;
  }
  uint64_t bytes = 0;
  sg_image_desc d{};
  for (size_t level = 0; level < t.mips.size(); ++level) {
    auto [offset, size] = t.mips[level];
    // Testing the offset first means the subtraction cannot wrap. With 100 bytes of pixels, offset
    // 90 and size 20 fail, since only 10 bytes remain. No GPU object exists yet, so returning
    // leaks nothing.
    if (offset > t.pixels.size() || size > t.pixels.size() - offset) return TextureUploadOutcome::BadMipRange;
    // Points into the caller's pixels without copying, so they must stay alive and unmoved until
    // sg_make_image has run.
    d.data.mip_levels[level] = {t.pixels.data() + offset, static_cast<size_t>(size)};
    bytes += size;
  }
  d.width = static_cast<int>(t.width);
  d.height = static_cast<int>(t.height);
  d.num_mipmaps = static_cast<int>(t.mips.size());
  d.pixel_format = *format;
  d.label = "vesk-derived-material-texture";
  TextureGpuEntry entry;
  entry.content_hash = content_hash;
  entry.width = t.width;
  entry.height = t.height;
  entry.bytes = bytes;
  entry.last_used_frame = frame;
  entry.image = sg_make_image(d);
  if (entry.image.id != 0) {
    sg_view_desc v{};
    v.texture.image = entry.image;
    v.label = "vesk-cooked-material-texture-view";
    entry.view = sg_make_view(v);
  }
  if (entry.image.id == 0 || entry.view.id == 0) {
    if (runtime_logs_enabled()) {
      std::fprintf(stderr, "[gpu-texture] image creation failed asset=%llu hash=%llu size=%ux%u mips=%zu bytes=%zu\n",
                   static_cast<unsigned long long>(asset), static_cast<unsigned long long>(content_hash), t.width,
                   t.height, t.mips.size(), t.pixels.size());
    }
    // Also reached when the image was made but its view was not, so the image has to be released
    // here.
    destroy_entry(entry);
    return TextureUploadOutcome::ImageFailed;
  }

  const TextureCacheKey key{content_hash, semantic};
  auto cached = cache.find(key);
  if (cached == cache.end()) {
    cache.emplace(key, entry);
    return TextureUploadOutcome::Uploaded;
  }
  std::vector<TextureGpuEntry>& tiers = fallback_tiers[key];
  // Sizes are compared by their longer side alone, so 1024x512 and 1024x1024 count as the same
  // size and the newer one replaces the older.
  if (entry.larger_side() >= cached->second.larger_side()) {
    if (entry.larger_side() == cached->second.larger_side()) {
      retire(cached->second, frame);
    } else {
      // The old entry must be copied out before the assignment below overwrites it, or its handles
      // would be lost.
      tiers.push_back(cached->second);
    }
    cached->second = entry;
    std::sort(tiers.begin(), tiers.end(),
              [](const TextureGpuEntry& a, const TextureGpuEntry& b) { return a.larger_side() < b.larger_side(); });
    // With 512 and 1024 in the tiers and 2048 cached, an upload of 4096 makes the tiers 512, 1024,
    // 2048; the smallest is then retired and two remain. The ascending sort is what puts it at the
    // front.
    while (tiers.size() >= 3) {
      retire(tiers.front(), frame);
      tiers.erase(tiers.begin());
    }
  } else {
    bool same_size = std::any_of(tiers.begin(), tiers.end(),
                                 [&](const TextureGpuEntry& e) { return e.larger_side() == entry.larger_side(); });
    if (same_size) {
      // The tier already held wins and the new image is queued for destruction, yet the caller
      // still gets Uploaded.
      retire(entry, frame);
    } else {
      tiers.push_back(entry);
    }
  }
  // The operator[] above creates an empty list for a key that had none, and a same-size
  // replacement can leave it empty. The tiers reference is dead after this erase.
  if (tiers.empty()) fallback_tiers.erase(key);
  return TextureUploadOutcome::Uploaded;
}

void RendererTextures::destroy_retired(uint64_t frame) {
  // Checking only the front relies on frames passed to retire never going backwards. An entry
  // retired at frame 10 is stamped 13 and survives calls for frames 11 and 12.
  while (!retired.empty() && retired.front().second <= frame) {
    destroy_entry(retired.front().first);
    retired.pop_front();
  }
}

// Destroys at once, ignoring the frames stamped on retired entries, and leaves the maps empty so
// that uploads can start afresh.
void RendererTextures::release_all() {
  for (auto& [key, entry] : cache) destroy_entry(entry);
  for (auto& [key, tiers] : fallback_tiers)
    for (TextureGpuEntry& e : tiers) destroy_entry(e);
  for (auto& [entry, frame] : retired) destroy_entry(entry);
  cache.clear();
  fallback_tiers.clear();
  retired.clear();
  average_keys_by_request.clear();
  average_fallbacks.clear();
  request_content_keys.clear();
}

// Retired images are left out of the sum, although they exist until destroy_retired gets to them.
uint64_t RendererTextures::gpu_bytes() const {
  uint64_t total = 0;
  for (const auto& [key, entry] : cache) total += entry.bytes;
  for (const auto& [key, tiers] : fallback_tiers)
    for (const TextureGpuEntry& e : tiers) total += e.bytes;
  return total;
}

sg_view RendererTextures::material_texture_view(uint64_t asset, uint64_t content_key, TextureArtifactSemantic semantic,
                                                sg_view fallback, uint64_t frame) {
  if (asset == 0) return fallback;
  const uint32_t sem = static_cast<uint32_t>(semantic);
  if (content_key == 0) {
    auto resolved = request_content_keys.find({asset, sem});
    if (resolved != request_content_keys.end()) content_key = resolved->second;
  }
  if (auto found = cache.find({content_key, sem}); found != cache.end()) {
    found->second.last_used_frame = frame;
    if (runtime_logs_enabled()) {
      log_first_bind("first-bind", asset, sem,
                     "hash=" + std::to_string(content_key) + " semantic=" + std::to_string(sem) +
                         " view=" + std::to_string(found->second.view.id));
    }
    return found->second.view;
  }
  // The recorded key may name different content from the one asked for, which is why the log
  // prints both the expected and the resident hash.
  if (auto mapped = average_keys_by_request.find({asset, sem}); mapped != average_keys_by_request.end()) {
    if (auto found = cache.find(mapped->second); found != cache.end()) {
      found->second.last_used_frame = frame;
      if (runtime_logs_enabled()) {
        log_first_bind("first-bind-mapped", asset, sem,
                       "expectedHash=" + std::to_string(content_key) + " residentHash=" +
                           std::to_string(mapped->second.content_key) + " semantic=" + std::to_string(sem) +
                           " view=" + std::to_string(found->second.view.id));
      }
      return found->second.view;
    }
  }
  return fallback;
}

// An empty result has two meanings: the exact texture is already uploaded, or no average is known
// for it. Callers cannot tell these apart from the result alone.
std::optional<std::array<float, 4>> RendererTextures::average_while_loading(uint64_t asset, uint64_t content_key,
                                                                           TextureArtifactSemantic semantic) const {
  const uint32_t sem = static_cast<uint32_t>(semantic);
  if (content_key == 0) {
    auto resolved = request_content_keys.find({asset, sem});
    if (resolved != request_content_keys.end()) content_key = resolved->second;
  }
  if (cache.count({content_key, sem}) != 0) return std::nullopt;  // uploaded: no stand-in
  auto mapped = average_keys_by_request.find({asset, sem});
  if (mapped == average_keys_by_request.end()) return std::nullopt;
  auto average = average_fallbacks.find(mapped->second);
  if (average == average_fallbacks.end()) return std::nullopt;
  return average->second;
}

std::optional<std::array<float, 4>> texture_average_while_loading(uint64_t asset, uint64_t content_key,
                                                                  TextureArtifactSemantic semantic) {
  return renderer_textures().average_while_loading(asset, content_key, semantic);
}

namespace {

// Samplers for the material slots: the one-texel sampler where every image the sampler reads is
// a fallback texel, else the material sampler. The layer images share sampler slot 2.
void choose_material_samplers(sg_bindings& b, const MaterialTextures& fallback) {
  // Compares the views already placed in the bindings with the fallback texels, so the view slots
  // must be filled before samplers are chosen.
  auto single_texel = [&](int view_slot) {
    for (const sg_view& v : fallback.views) {
      if (v.id == b.views[view_slot].id) return true;
    }
    return false;
  };
  const bool plain_available = fallback.single_texel_sampler.id != 0;
  for (int slot : {3, 4, 5, 6, 8}) {
    b.samplers[slot] = plain_available && single_texel(slot) ? fallback.single_texel_sampler : fallback.sampler;
  }
  // One real texture among these seven slots is enough to give them all the material sampler.
  bool slot_two_plain = plain_available;
  for (int slot : {2, 9, 10, 11, 12, 13, 14}) slot_two_plain = slot_two_plain && single_texel(slot);
  b.samplers[2] = slot_two_plain ? fallback.single_texel_sampler : fallback.sampler;
}

}  // namespace

void bind_material_textures(sg_bindings& b, const RenderMaterial* material) {
  RendererState& s = renderer_state();
  const MaterialTextures& fallback = s.material_textures;
  const uint64_t frame = s.renderer_frame_index;
  RendererTextures& textures = renderer_textures();
  if (material == nullptr) {
    const int views[] = {kWhite, kFlatNormal, kWhite, kWhite, kBlack, kWhite};
    const int slots[] = {2, 3, 4, 5, 6, 8};
    // The two arrays run in parallel: i = 1 puts the flat normal in slot 3, and i = 4 puts black
    // in slot 6.
    for (int i = 0; i < 6; ++i) b.views[slots[i]] = fallback.views[views[i]];
    for (int slot : {9, 11, 12, 14}) b.views[slot] = fallback.views[kWhite];
    for (int slot : {10, 13}) b.views[slot] = fallback.views[kFlatNormal];
    choose_material_samplers(b, fallback);
    return;
  }
  const RenderMaterial& m = *material;
  auto slot_view = [&](int slot, sg_view fallback_view) {
    const size_t i = static_cast<size_t>(slot);
    return textures.material_texture_view(m.textures[i], m.texture_keys[i], material_slot_semantic(slot, m.mappings[i]),
                                          fallback_view, frame);
  };
  sg_view base_fallback = fallback.views[kWhite];
  if (m.alpha_mode == 1) {
    base_fallback = fallback.views[kTransparent];
  } else if (m.textures[kBaseColorSlot] != 0 &&
             !textures.average_while_loading(m.textures[kBaseColorSlot], m.texture_keys[kBaseColorSlot],
                                             TextureArtifactSemantic::Color)) {
    base_fallback = fallback.views[kLoadingGray];
  }
  b.views[2] = slot_view(kBaseColorSlot, base_fallback);
  b.views[3] = slot_view(kNormalSlot, fallback.views[kFlatNormal]);
  b.views[4] = slot_view(kRoughnessSlot, fallback.views[kWhite]);
  b.views[5] = slot_view(kMetallicSlot, fallback.views[kWhite]);
  b.views[6] = slot_view(kEmissiveSlot, fallback.views[kBlack]);
  b.views[8] = slot_view(kOcclusionSlot, fallback.views[kWhite]);
  for (int layer = 0; layer < 2; ++layer) {
    const RenderMaterialLayer& l = m.layers[layer];
    // Layer 0 fills slots 9 to 11 and layer 1 fills 12 to 14, each as base colour, normal, mask.
    const int base = 9 + layer * 3;
    b.views[base] = textures.material_texture_view(l.base_color_texture, l.base_color_key, TextureArtifactSemantic::Color,
                                                   fallback.views[kWhite], frame);
    b.views[base + 1] = textures.material_texture_view(l.normal_texture, l.normal_key, TextureArtifactSemantic::Normal,
                                                       fallback.views[kFlatNormal], frame);
    b.views[base + 2] = textures.material_texture_view(l.mask_texture, l.mask_key, TextureArtifactSemantic::Mask,
                                                       fallback.views[kWhite], frame);
  }
  choose_material_samplers(b, fallback);
}

}  // namespace nalvo::render
