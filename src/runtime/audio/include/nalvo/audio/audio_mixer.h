#pragma once

// Mixing playing voices into one interleaved float buffer for the audio device: distance gain
// and equal-power pan for spatial sources, smoothed gain and pan changes, 3 ms fades at the
// start, the end and on a stop, loop crossfades, and a soft limiter. Voices read samples
// through AudioSampleSource; where a streamed page is missing the voice waits, silent, at its
// position. Nothing here locks or allocates.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "nalvo/audio/ogg_opus_codec.h"

namespace nalvo::runtime {

// Owned by an output voice and written only by the producer thread.
struct AudioPlaybackVoice {
  std::shared_ptr<const AudioSampleSource> source;
  double position = 0.0;         // read position in source frames
  double elapsed_seconds = 0.0;  // output time produced so far
  float target_gain = 1.0f;      // clamped to [0, 16] when used
  float gain = -1.0f;            // smoothed; negative takes the target at once
  float target_left = 1.0f, target_right = 1.0f;
  float left = -1.0f, right = -1.0f;
  bool spatial = false;  // mono point source with the pan gains
  bool loop = false;
  bool stopping = false;
  double stop_remaining_seconds = 0.0;
};

struct AudioSpatialMix {
  float gain = 1.0f;
  float left = 0.70710678f;
  float right = 0.70710678f;
};

struct AudioVoiceMixResult {
  bool keep_playing = false;
  std::uint64_t missing_frames = 0;
  std::uint64_t missing_startup_frames = 0;
  std::uint64_t missing_loop_frames = 0;
};

AudioSpatialMix calculate_audio_spatial_mix(const std::array<float, 3>& source_position,
                                            const std::array<float, 3>& listener_position,
                                            const std::array<float, 3>& listener_right, float min_distance,
                                            float max_distance);

// Adds the voice into `output` (interleaved, `channels` per frame, at `sample_rate`).
AudioVoiceMixResult mix_audio_voice(std::span<float> output, std::int32_t channels, std::int32_t sample_rate,
                                    AudioPlaybackVoice& voice);

// Replaces non-finite samples by 0 and bends everything above 0.98 of full scale smoothly
// towards 1.0 without reaching it.
void finalize_audio_mix(std::span<float> output);

// Starts a 3 ms fade-out; a second call does not restart it.
void stop_audio_voice_smoothly(AudioPlaybackVoice& voice);

// The mean over channels at a fractional frame position, linearly interpolated; `ok` is
// cleared when any read fails.
float interpolated_mono_sample(const AudioSampleSource& source, std::uint64_t frame_count, double position, bool& ok);

}  // namespace nalvo::runtime
