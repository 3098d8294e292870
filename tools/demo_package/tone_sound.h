#pragma once

// A described sound: a sine tone with a short fade in and out, encoded as an Ogg Opus stream
// (48 kHz mono, 20 ms packets, OpusHead and OpusTags header packets) for a sound asset.

#include <cstdint>
#include <vector>

namespace nalvo::demo {

struct ToneDescription {
  double frequency_hz = 440.0;
  double seconds = 1.0;
  double amplitude = 0.5;  // 0 to 1
};

// Throws std::runtime_error for a tone outside 20 Hz to 20 kHz, a duration outside 0.02 s to
// 60 s or an amplitude outside 0 to 1, or when the encoder fails.
std::vector<std::uint8_t> encode_tone_ogg_opus(const ToneDescription& tone);

}  // namespace nalvo::demo
