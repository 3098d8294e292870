/*
 * Checks the description, renders the sine into a mono float clip under a linear gain ramp at both
 * ends, then hands the clip to the encoder and turns an empty result into an exception.
 */
#include "tone_sound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>

#include "nalvo/audio/ogg_opus_codec.h"

namespace nalvo::demo {

std::vector<std::uint8_t> encode_tone_ogg_opus(const ToneDescription& tone) {
  // Each range test is negated as a whole so that NaN, which fails both comparisons, is rejected
  // too.
  if (!(tone.frequency_hz >= 20.0 && tone.frequency_hz <= 20000.0)) throw std::runtime_error("tone frequency must be 20 to 20000 Hz");
  if (!(tone.seconds >= 0.02 && tone.seconds <= 60.0)) throw std::runtime_error("tone duration must be 0.02 to 60 seconds");
  if (!(tone.amplitude >= 0.0 && tone.amplitude <= 1.0)) throw std::runtime_error("tone amplitude must be 0 to 1");

  constexpr int sample_rate = 48000;
  const auto frames = static_cast<std::int64_t>(std::llround(tone.seconds * sample_rate));
  // The quarter cap keeps the ramps apart in short tones: 0.02 s gives 960 frames and a fade of
  // 240, not 480. The minimum duration also keeps this divisor above zero.
  const std::int64_t fade = std::min<std::int64_t>(frames / 4, sample_rate / 100);  // 10 ms against clicks
  DecodedAudioClip clip;
  clip.channels = 1;
  clip.samples.resize(static_cast<std::size_t>(frames));
  for (std::int64_t i = 0; i < frames; ++i) {
    double gain = tone.amplitude;
    if (i < fade) gain *= static_cast<double>(i) / static_cast<double>(fade);
    // The last sample gets 1/fade of the gain, whereas the first is exactly zero.
    if (frames - i < fade) gain *= static_cast<double>(frames - i) / static_cast<double>(fade);
    clip.samples[static_cast<std::size_t>(i)] =
        static_cast<float>(gain * std::sin(2.0 * std::numbers::pi * tone.frequency_hz * static_cast<double>(i) / sample_rate));
  }
  OggOpusEncodeSettings settings;
  settings.bitrate_per_channel = 48000;
  std::string error;
  std::vector<std::uint8_t> bytes = encode_ogg_opus(clip, settings, nullptr, &error);
  if (bytes.empty()) throw std::runtime_error("could not encode the tone: " + error);
  return bytes;
}

}  // namespace nalvo::demo
