#pragma once

// Hand-made Ogg Opus streams for the codec tests: header packets with chosen fields, audio
// packets of chosen durations, each packet on its own page with a chosen granule position,
// and a test tone. The shape of a stream that no encoder would write is the point of most of
// these helpers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nalvo::test {

using Bytes = std::vector<std::uint8_t>;

struct OggTestPacket {
  Bytes data;
  std::int64_t granule = 0;
};

// Every packet on a page of its own; the last page carries the end-of-stream flag when
// `end_of_stream` is set.
Bytes build_ogg_stream(const std::vector<OggTestPacket>& packets, bool end_of_stream = true,
                       std::uint32_t serial = 0x12345678);

Bytes opus_head_packet(std::uint8_t channels, std::uint16_t pre_skip, std::uint8_t version = 1,
                       std::uint8_t mapping_family = 0);
Bytes opus_tags_packet(const std::string& vendor, const std::vector<std::string>& comments);

// One Opus packet of `frames` (480 or 960) frames of a quiet tone, from a fresh encoder.
Bytes opus_audio_packet(std::uint8_t channels, int frames);

// A stereo or mono tone with a different pitch per channel and a slow sweep, so that frames
// are told apart by their values.
std::vector<float> test_tone(std::uint64_t frames, std::uint32_t channels, double seconds_offset = 0.0);

// The shift of `range` against `reference` frames [first - 4, first + 4] with the least squared
// difference: 0 when the range starts on frame `first`.
int best_alignment(const std::vector<float>& range, const std::vector<float>& reference, std::uint64_t first,
                   std::uint32_t channels);

// Recomputes the checksum of every whole page that begins with "OggS", so that a mutated
// stream reaches the packet parsers instead of stopping at the page check.
void fix_ogg_checksums(Bytes& bytes);

}  // namespace nalvo::test
