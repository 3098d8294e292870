// The font fetcher's answers: a downloaded cooked font blob becomes the font's payload for the
// text renderer, which decodes and uploads it on its next rebuild. The bytes are copied before
// the runtime state lock is taken.

#include "nalvo/host/asset_fetch_completions.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/trace/performance_trace.h"
#include "renderer_state.h"
#include "representation_requests.h"

namespace nalvo::runtime {

void sokol_renderer_complete_font_blob_fetch(const char* asset_id, const char* content_hash,
                                             std::uint64_t uncompressed_size, const void* bytes, std::size_t size) {
  const std::uint64_t asset = parse_decimal_id(asset_id), hash = parse_decimal_id(content_hash);
  PerformanceTraceRecorder& trace = performance_trace_recorder();
  trace.flow_end("assets", "Font fetch", asset);
  trace.counter("assets", "Font fetch bytes", static_cast<double>(bytes != nullptr ? size : 0));
  std::vector<std::uint8_t> payload = copy_fetched_bytes(static_cast<const std::uint8_t*>(bytes), size);

  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  AssetCaches& a = s.assets;
  const StableAssetId id{asset};
  auto flight = a.font_fetches_in_flight.find(id);
  if (flight == a.font_fetches_in_flight.end()) return;
  // An answer for other content than the fetch asked for belongs to another fetch.
  if (flight->second != 0 && flight->second != hash) return;
  a.font_fetches_in_flight.erase(flight);
  const CookedAssetBlob* blob = s.world.asset(id);
  const bool usable = blob != nullptr && blob->kind == AssetKind::Font &&
                      (blob->content_hash == 0 || blob->content_hash == hash) && asset != 0 && hash != 0 &&
                      uncompressed_size != 0 && !payload.empty();
  if (!usable) {
    a.failed_font_hashes[id] = hash;
    return;
  }
  CookedAssetBlob record = *blob;
  record.content_hash = hash;
  record.uncompressed_size = uncompressed_size;
  record.compressed_size = payload.size();
  record.compressed_payload = std::move(payload);
  if (!s.world.set_asset_content_metadata(id, hash, uncompressed_size, record.compressed_size)) {
    a.failed_font_hashes[id] = hash;
    return;
  }
  a.failed_font_hashes.erase(id);
  a.downloaded_font_blobs[id] = std::move(record);
  nalvo::render::renderer_state().font_text_signature = 0;
  s.view_state_dirty = true;
}

void sokol_renderer_complete_builtin_ui_font_fetch(const void*, std::size_t) {}

}  // namespace nalvo::runtime
