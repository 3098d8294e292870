#pragma once

// Where the native content fetchers hand their answers back, from their own threads. Ids and
// content hashes arrive as decimal text (null counts as 0); a failed fetch passes no bytes.
// Each entry point takes the runtime state lock itself.

#include <cstddef>
#include <cstdint>

namespace nalvo::runtime {

// A mesh's physics collision artifact arrived, or its fetch failed.
void sokol_renderer_complete_collision_artifact_fetch(const char* asset_id, const char* content_hash,
                                                      const std::uint8_t* bytes, std::size_t length);

// A texture representation's metadata, noted before its download: 0 nothing noted (not awaited,
// or an average colour outside 0 to 1), 1 noted, 2 the resident texture is already good enough
// and the request is finished.
int sokol_renderer_note_texture_artifact_metadata(const char* asset_id, const char* content_hash, const char* usage,
                                                  float red, float green, float blue, float alpha,
                                                  std::uint32_t maximum_dimension, bool final);
// Whether a texture artifact must be downloaded: 0 yes, 1 another fetch or decode already
// brings it, 2 the resident texture is good enough.
int sokol_renderer_coalesce_texture_artifact_fetch(const char* asset_id, const char* content_hash, const char* usage,
                                                   const char* recipe_key);
// A texture artifact's bytes, queued for decoding; no bytes report a failure.
void sokol_renderer_complete_texture_artifact_fetch(const char* asset_id, const char* content_hash, const char* usage,
                                                    const char* recipe_key, bool final, const void* bytes,
                                                    std::size_t size);
// A plain cooked texture blob (always the colour usage); no bytes report a failure.
void sokol_renderer_complete_texture_blob_fetch(const char* asset_id, const char* content_hash,
                                                std::uint64_t uncompressed_size, const void* bytes, std::size_t size);

// A font's cooked blob, handed to the text renderer; no bytes report a failure, after which the
// font is not asked for again while its content stays the same.
void sokol_renderer_complete_font_blob_fetch(const char* asset_id, const char* content_hash,
                                             std::uint64_t uncompressed_size, const void* bytes, std::size_t size);
// The built-in interface font needs nothing at run time: its bytes are ignored.
void sokol_renderer_complete_builtin_ui_font_fetch(const void* bytes, std::size_t size);

}  // namespace nalvo::runtime
