// The game UI for the renderer: the UI system's draw commands turned into screen items when
// its revision changes, their images resolved to uploaded textures every frame, and the text
// batches rebuilt when a text, a font or the viewport changed.
#include <unordered_set>

#include "frame_snapshot.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/host/texture_requests.h"
#include "nalvo/payloads/cooked_font_payload.h"
#include "nalvo/payloads/ui_payloads.h"
#include "nalvo/trace/performance_trace.h"
#include "renderer_state.h"
#include "text_rendering.h"
#include "texture_cache.h"
#include "ui_screen_items.h"

namespace nalvo::frame {

using nalvo::render::FontGpuEntry;
using nalvo::render::FontKey;
using nalvo::render::UiScreenRenderItem;

namespace {

// Multiplies channel by channel, alpha included, so a tint of 1 leaves a channel alone: 0.8 times
// 0.5 gives 0.4.
std::array<float, 4> times(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  return {a[0] * b[0], a[1] * b[1], a[2] * b[2], a[3] * b[3]};
}

// Copies what the renderer needs out of one draw command. The texture view, size and tint are not
// set here: they can change while the command stays the same, so prepare_ui_screen_items_locked
// fills them in every frame.
UiScreenRenderItem screen_item(const RuntimeAppState& s, const UiDrawCommand& c) {
  UiScreenRenderItem item;
  item.kind = static_cast<uint8_t>(c.kind);
  item.id = c.entity.value;
  item.x = c.layout.rect.x;
  item.y = c.layout.rect.y;
  item.width = c.layout.rect.width;
  item.height = c.layout.rect.height;
  item.clip_x = c.layout.clip_rect.x;
  item.clip_y = c.layout.clip_rect.y;
  item.clip_width = c.layout.clip_rect.width;
  item.clip_height = c.layout.clip_rect.height;
  item.visible = c.layout.visible;
  item.color = c.color;
  // Pressed wins over hovered, and the two tints are never multiplied together.
  if (c.pressed) {
    item.color = times(item.color, c.pressed_tint);
  } else if (c.hovered) {
    item.color = times(item.color, c.hover_tint);
  }
  item.border_color = c.border_color;
  item.border_width = c.border_width;
  item.corner_radius = c.corner_radius;
  item.image_fit = static_cast<int32_t>(c.fit_mode);
  item.texture_asset = c.asset_id.value;
  item.text = c.text;
  // The layout's scale is folded into the font size here: size 16 at scale 1.5 becomes 24.
  item.font_size = c.font_size * c.layout.scale;
  item.horizontal_alignment = c.horizontal_alignment;
  item.vertical_alignment = c.vertical_alignment;
  item.wrap = c.wrap;
  // The font comes from the entity's UiText component, not from the draw command. An entity
  // without one keeps the item's default font.
  if (const UiText* text = s.world.registry().try_get<UiText>(c.entity)) item.font = text->font_asset_id.value;
  return item;
}

// Gives the text signature a value that follows the font's content, so new content under the same
// asset id changes the signature. No font, an unknown asset and an asset of another kind all count
// as the built-in font.
uint64_t font_content_hash_locked(const RuntimeAppState& s, uint64_t font) {
  if (font == 0) return nalvo::render::kBuiltinFontId;
  const CookedAssetBlob* blob = s.world.asset(StableAssetId{font});
  if (blob == nullptr || blob->kind != AssetKind::Font) return nalvo::render::kBuiltinFontId;
  return blob->content_hash;
}

// Asks the font fetcher for a font's cooked blob, once per content; without a fetcher the font
// cannot come and counts as failed.
void request_font_locked(RuntimeAppState& s, const CookedAssetBlob& blob) {
  nalvo::runtime::AssetCaches& a = s.assets;
  const StableAssetId id = blob.asset_id;
  // Keyed by asset alone, so a font has one fetch under way at a time, whatever content it was
  // asked for.
  if (a.font_fetches_in_flight.contains(id)) return;
  // A failure blocks only the content it was recorded for; a new hash is asked for again.
  if (auto failed = a.failed_font_hashes.find(id); failed != a.failed_font_hashes.end() && failed->second == blob.content_hash) {
    return;
  }
  if (!a.fetchers.font) {
    a.failed_font_hashes[id] = blob.content_hash;
    return;
  }
  // Marked before the fetcher is called, so later calls for this font return at the top while the
  // mark stands.
  a.font_fetches_in_flight[id] = blob.content_hash;
  std::string path = "/api/font-blob?assetId=" + std::to_string(id.value);
  if (blob.content_hash != 0) path += "&contentHash=" + std::to_string(blob.content_hash);
  if (!s.workspace.empty()) path += "&workspace=" + s.workspace;
  nalvo::runtime::performance_trace_recorder().flow_begin("assets", "Font fetch", id.value);
  a.fetchers.font(id.value, blob.content_hash, path);
}

// The largest payload a cooked font can have: its atlas, glyphs and kerning pairs at their
// limits. A font that says it inflates past that is not inflated: a few kilobytes of zeros can
// stand for a gigabyte, which the frame that first shows the text would take and inflate.
constexpr std::uint64_t kMaxCookedFontBytes =
    4 + 4 + 8 + 6 * 4 + 4 + std::uint64_t{kCookedFontMaxGlyphs} * 40 + 4 + std::uint64_t{kCookedFontMaxKerningPairs} * 12 +
    4 + std::uint64_t{kCookedFontMaxAtlasSide} * kCookedFontMaxAtlasSide;

// Finds the GPU font for one text item: first the font cache, then a downloaded blob, then the
// payload the scene carries, and failing those a fetch. Whenever no font results, the text gets
// the built-in one, so callers need not wait.
FontGpuEntry* choose_font_locked(RuntimeAppState& s, const UiScreenRenderItem& item, uint64_t frame) {
  if (item.font != 0) {
    const CookedAssetBlob* blob = s.world.asset(StableAssetId{item.font});
    if (blob != nullptr && blob->kind == AssetKind::Font && blob->content_hash != 0) {
      const StableAssetId id = blob->asset_id;
      const uint64_t hash = blob->content_hash;
      // The key holds the content hash and not the asset id, so two assets with the same content
      // share one GPU font.
      const FontKey key{7, hash, 0};
      auto& cache = nalvo::render::font_text().cache;
      if (auto found = cache.find(key); found != cache.end()) return &found->second;
      auto& downloaded = s.assets.downloaded_font_blobs;
      auto fetched = downloaded.find(id);
      // A download for content the scene no longer names is dropped, not shown.
      if (fetched != downloaded.end() && fetched->second.content_hash != hash) {
        downloaded.erase(fetched);
        fetched = downloaded.end();
      }
      auto failed = s.assets.failed_font_hashes.find(id);
      // An earlier failure rules out the scene's own payload but not a download, which is tried
      // whenever one with the right hash is present.
      const bool failed_before = failed != s.assets.failed_font_hashes.end() && failed->second == hash;
      if (fetched != downloaded.end() || (!blob->compressed_payload.empty() && !failed_before)) {
        // The source is an object of its own, so the download's entry can be erased before
        // decoding. Each download is thus used once, whether it succeeds or not.
        const CookedAssetBlob source = fetched != downloaded.end() ? std::move(fetched->second) : *blob;
        if (fetched != downloaded.end()) downloaded.erase(fetched);
        std::string refusal;
        if (source.uncompressed_size > kMaxCookedFontBytes) {
          refusal = "it says it is " + std::to_string(source.uncompressed_size) + " bytes, more than the " +
                    std::to_string(kMaxCookedFontBytes) + " the largest cooked font may be";
        } else {
          // A damaged payload throws while it is inflated or decoded. Catching it here turns it
          // into a refusal message and lets the frame go on with the built-in font.
          try {
            std::vector<uint8_t> payload = decompress_cooked_asset_payload(source);
            CookedFont font = decode_cooked_font_payload(ByteSpan(payload.data(), payload.size()));
            if (FontGpuEntry* e = nalvo::render::upload_font(key, std::move(font), "vesk-cooked-sdf-font",
                                                             "vesk-cooked-sdf-font-view", frame)) {
              // Clearing the failure lets the same content be decoded again if it later leaves the
              // cache.
              s.assets.failed_font_hashes.erase(id);
              // The GPU holds it now; a fetcher can bring the payload again when it is needed.
              if (s.assets.fetchers.font) s.world.clear_asset_payload(id, hash);
              return e;
            }
          } catch (const std::exception& error) {
            refusal = error.what();
          }
        }
        // Told once for this content (it is not tried again), and the text is drawn in the
        // built-in font meanwhile.
        if (!refusal.empty()) {
          const std::string name = !blob->name.empty() ? blob->name : blob->source_uri;
          nalvo::runtime::report_content_refusal_locked(
              s, "font \"" + name + "\" (asset " + std::to_string(id.value) + "): " + refusal);
        }
        // Also reached when the upload returned null without a message; that case is recorded but
        // not reported.
        s.assets.failed_font_hashes[id] = hash;
      } else {
        // Also reached when the scene's payload failed before; the request then returns at once on
        // the recorded failure.
        request_font_locked(s, *blob);
      }
    }
  }
  return nalvo::render::builtin_font_entry(frame);
}

}  // namespace

// Runs in a fixed order: items are rebuilt first, then their textures resolved, then the text
// signature is taken over the current items.
void prepare_ui_screen_items_locked(RuntimeAppState& s, nalvo::render::FrameRecords& frame) {
  nalvo::render::UiScreenItems& ui = nalvo::render::ui_screen_items();
  nalvo::render::RendererState& r = nalvo::render::renderer_state();
  // With the free camera on in tool mode no UI is prepared. Items and generation stay as they
  // were, so a revision missed meanwhile is picked up on return.
  ui.prepared = !(s.tool_mode && s.free_camera_enabled);
  if (!ui.prepared) return;
  const UiSystem& system = s.world.ui_system();
  if (system.revision() != ui.generation) {
    ui.items.clear();
    for (const UiDrawCommand& c : system.draw_commands()) ui.items.push_back(screen_item(s, c));
    ui.generation = system.revision();
  }
  nalvo::render::RendererTextures& textures = nalvo::render::renderer_textures();
  for (UiScreenRenderItem& item : ui.items) {
    // Items outlive the frame, so last frame's result is reset first; otherwise a view whose
    // texture has left the cache would remain.
    item.texture_view = {};
    item.texture_size = {1, 1};
    item.tint = {1, 1, 1, 1};
    if (item.kind != 1 || item.texture_asset == 0) continue;
    const CookedAssetBlob* blob = s.world.asset(StableAssetId{item.texture_asset});
    // A missing blob gives key 0; the null check below keeps that from matching a cache entry.
    const uint64_t key = blob != nullptr ? blob->content_hash : 0;
    auto found = textures.cache.find({key, static_cast<uint32_t>(nalvo::render::TextureArtifactSemantic::Ui)});
    if (blob != nullptr && found != textures.cache.end()) {
      item.texture_view = found->second.view;
      item.texture_size = {static_cast<float>(found->second.width), static_cast<float>(found->second.height)};
      // Stamped on every frame the image is resolved, even when the items were not rebuilt.
      found->second.last_used_frame = r.renderer_frame_index;
    } else if (auto average = textures.average_while_loading(item.texture_asset, key, nalvo::render::TextureArtifactSemantic::Ui)) {
      // Until the image is uploaded, its average colour tints the first material view, and the
      // size stays 1 by 1.
      item.texture_view = r.material_textures.views[0];
      item.tint = *average;
    }
  }
  const uint64_t signature = nalvo::render::font_text_signature_of(
      ui.items, frame.width, frame.height, [&](uint64_t font) { return font_content_hash_locked(s, font); });
  // Fonts are chosen, and so decoded or requested, only inside this rebuild; a frame with an
  // unchanged signature does none of that work.
  if (signature != r.font_text_signature) {
    r.font_text_signature = signature;
    nalvo::render::rebuild_font_text_batches(
        ui.items, frame.width, frame.height,
        [&](const UiScreenRenderItem& item) { return choose_font_locked(s, item, r.renderer_frame_index); },
        r.renderer_frame_index);
  }
}

}  // namespace nalvo::frame
