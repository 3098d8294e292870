// Decoded textures on their way to the GPU. Completed decodes become the pending upload of their
// request (a newer result replaces an older one); each frame at most 8 of them, and at most
// 8 MiB of pixels (one larger texture alone), are turned into images in the tier cache. A
// request whose uploaded size does not yet meet its demand, or that is not the best tier the
// service offers, is asked again after 75 ms, doubling up to 4.8 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "texture_cache.h"

namespace nalvo::render {

// A finished texture decode as the decode workers hand it over.
struct CompletedTextureDecode {
  TextureRequestKey request;
  uint64_t content_hash = 0;
  std::string content_key;
  bool final_tier = false;  // the best tier the service offers
  std::optional<DecodedTexture> texture;
};

struct TextureRetryState {
  uint32_t attempts = 0;  // at most 16
  std::chrono::steady_clock::time_point due{};
};

// The request tables the upload stage keeps in step; they live in the runtime state and are
// touched only under its lock.
struct TextureUploadTables {
  std::unordered_map<TextureRequestKey, CompletedTextureDecode, TextureKeyHash> pending_uploads;
  std::unordered_map<TextureRequestKey, uint64_t, TextureKeyHash> request_hashes;
  std::unordered_map<TextureRequestKey, std::string, TextureKeyHash> request_content_keys;
  std::unordered_map<TextureRequestKey, bool, TextureKeyHash> in_flight;
  std::unordered_map<TextureRequestKey, TextureRetryState, TextureKeyHash> retries;
  // What each request asked for: the demanded and the desired (larger side) dimension.
  std::unordered_map<TextureRequestKey, uint32_t, TextureKeyHash> recorded_demand;
  std::unordered_map<TextureRequestKey, uint32_t, TextureKeyHash> desired_dimension;
  // The largest size the service has for a request's texture, learnt from final uploads, with
  // the content hash it was learnt for.
  std::unordered_map<TextureRequestKey, std::pair<uint64_t, uint32_t>, TextureKeyHash> native_maximum;
  bool drop_cpu_payload_after_upload = false;
};

// What the stage needs of the world and the texture streaming.
class TextureUploadServices {
 public:
  virtual ~TextureUploadServices() = default;
  // The world's texture asset: nothing when there is none (or it is not a texture), else its
  // content hash (0 when the blob names none).
  virtual std::optional<uint64_t> texture_asset_content_hash(uint64_t asset) = 0;
  virtual void finish_texture_requests(uint64_t content_hash, uint32_t semantic, const std::string& content_key,
                                       bool success) = 0;
  virtual void recycle_texture_staging(std::vector<uint8_t>&& pixels) = 0;
  virtual void request_texture(uint64_t asset, uint32_t semantic, uint32_t max_dimension) = 0;
  virtual void clear_asset_payload(uint64_t asset, uint64_t content_key) = 0;
};

// The delay before a request is asked again after `attempts` unsatisfied uploads:
// 75 ms × 2^min(attempts, 6).
std::chrono::milliseconds texture_retry_delay(uint32_t attempts);


// One completed decode: dropped (its requests failed) when the world no longer has that
// texture, has another version of it, or nothing was decoded; else it becomes the pending
// upload of its request.
void accept_completed_texture_decode(TextureUploadTables& tables, TextureUploadServices& services,
                                     CompletedTextureDecode decode);

// Asks again for every request whose retry is due (at 64 pixels; the demand stage raises it).
void reissue_due_texture_requests(TextureUploadTables& tables, TextureUploadServices& services,
                                  std::chrono::steady_clock::time_point now);

struct TextureUploadFrameResult {
  uint32_t uploaded = 0;
  uint32_t failed = 0;
  uint64_t pixel_bytes = 0;
};

// Uploads pending textures within the frame's budget.
TextureUploadFrameResult upload_pending_textures(TextureUploadTables& tables, RendererTextures& textures,
                                                 TextureUploadServices& services, uint64_t frame,
                                                 std::chrono::steady_clock::time_point now);

}  // namespace nalvo::render
