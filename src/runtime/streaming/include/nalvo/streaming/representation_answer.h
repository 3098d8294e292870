#pragma once

// The answer to the first request of a cooked fetch: either the payload itself or a JSON
// description of the content (still processing, rejected, or a selected representation with
// its content URL, resolved hash and the facts of a texture or sound). This reads the answer
// and decides what the fetch does next; it calls nothing and holds no state.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo::runtime {

enum class AssetFetchKind : std::uint32_t { Mesh = 0, Collision = 1, Sound = 2, Texture = 3, Font = 4 };

struct RepresentationSeekPoint {
  std::uint64_t byte_offset = 0;
  std::uint64_t granule_position = 0;
};

struct RepresentationAudioFacts {
  std::vector<RepresentationSeekPoint> seek_index;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint64_t frame_count = 0;
  std::uint32_t packet_duration_frames = 0;
  std::uint32_t pre_skip_frames = 0;
  std::uint32_t end_trim_frames = 0;
  std::uint32_t seek_preroll_frames = 0;
  bool has_loop = false;
  std::uint64_t loop_start_frame = 0;
  std::uint64_t loop_end_frame = 0;
};

struct RepresentationAnswer {
  bool processing = false;
  std::uint64_t retry_after_ms = 100;
  bool accepted = false;
  bool has_selected = false;
  std::string content_url;                  // from "selected" (not for fonts), else the top level
  std::optional<std::uint64_t> content_hash;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  std::string usage;  // "color" when the answer gives none
  bool final = false;
  std::string recipe_key;
  std::uint32_t maximum_dimension = 0;  // the larger of the texture's width and height
  std::optional<std::array<float, 4>> average_rgba;  // only with 4 finite entries within 0..1
  std::optional<RepresentationAudioFacts> audio;
  std::string seek_index_text;  // "offset:granule" pairs joined by ","
  std::uint64_t download_size = 0;
  std::string content_key;
};

// Whether an answer is a JSON description: its MIME type says so, or the request went to one
// of the description paths. Anything else is the payload itself.
bool representation_body_is_json(std::string_view mime_type, std::string_view request_url);

// The answer, or nothing when the body is not a JSON object.
std::optional<RepresentationAnswer> parse_representation_answer(std::span<const std::uint8_t> body, AssetFetchKind kind);

// The delay before the next poll of content still being processed: the base shifted left by
// the polls so far (at most 6 places), kept within 40 ms and 5 s.
std::uint64_t representation_poll_delay_ms(std::uint64_t retry_after_ms, unsigned polls_so_far);

// The answer is for the requested content: any content when the request asked for hash 0,
// else exactly that hash.
bool representation_hash_accepted(std::uint64_t requested_hash, const RepresentationAnswer& answer);

}  // namespace nalvo::runtime
