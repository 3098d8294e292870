#include "nalvo/audio/audio_mixer.h"

#include <algorithm>
#include <array>
#include <span>
#include <cmath>
#include <numbers>

namespace nalvo::runtime {

namespace {

constexpr double kSmoothingSeconds = 0.005;
constexpr double kFadeSeconds = 0.003;
constexpr double kLoopCrossfadeSeconds = 0.005;
constexpr double kLookAheadSeconds = 2.0;
constexpr float kKnee = 0.98f;
constexpr int kMaxChannels = 16;

float finite_or(float value, float fallback) { return std::isfinite(value) && value >= 0.0f ? value : fallback; }

// A run of source frames read with one call and served from memory, refilled where a read
// falls outside it; the mixer keeps one for the play position and one for the head of a loop
// crossfade, so that a block costs a few source calls instead of one per sample. A refill
// reads no more than the block is expected to need, so a voice does not copy frames it will
// not play.
class SourceWindow {
 public:
  static constexpr std::size_t kSamples = 4096;

  SourceWindow(const AudioSampleSource& source, std::uint32_t channels, std::uint64_t frame_count,
               std::uint64_t read_frames = kSamples)
      : source_(source), channels_(channels), frame_count_(frame_count),
        capacity_frames_(channels == 0 ? 0 : std::min<std::uint64_t>(kSamples / channels, std::max<std::uint64_t>(read_frames, 2))) {}
  SourceWindow(const SourceWindow&) = delete;
  SourceWindow& operator=(const SourceWindow&) = delete;

  float sample(std::uint64_t frame, std::uint32_t channel, bool& ok) {
    if (frame - first_ >= count_) refill(frame);
    if (frame - first_ >= count_) {
      ok = false;
      return 0.0f;
    }
    return samples_[(frame - first_) * channels_ + channel];
  }

  std::uint64_t first() const { return first_; }
  std::uint64_t end() const { return first_ + count_; }
  const float* data() const { return samples_.data(); }

 private:
  void refill(std::uint64_t frame) {
    first_ = frame;
    count_ = 0;
    if (frame >= frame_count_ || capacity_frames_ == 0) return;
    const std::uint64_t want = std::min<std::uint64_t>(capacity_frames_, frame_count_ - frame);
    count_ = source_.audio_read_frames(frame, want, std::span<float>(samples_.data(), want * channels_));
  }

  const AudioSampleSource& source_;
  std::uint32_t channels_;
  std::uint64_t frame_count_;
  std::uint64_t capacity_frames_;
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
  std::array<float, kSamples> samples_;
};

// Where a fractional position reads: the two frames around it and the weight of the second,
// worked out once per output frame and shared by every channel.
struct Tap {
  std::uint64_t i0 = 0;
  std::uint64_t i1 = 0;
  float f = 0.0f;
};

Tap tap_at(std::uint64_t frames, double position) {
  const double p = std::clamp(position, 0.0, static_cast<double>(frames - 1));
  const auto i0 = static_cast<std::uint64_t>(p);
  return {i0, std::min(frames - 1, i0 + 1), static_cast<float>(p - static_cast<double>(i0))};
}

// One source channel at a tap, linearly interpolated.
float interpolated_sample(SourceWindow& window, const Tap& t, std::uint32_t channel, bool& ok) {
  const float a = window.sample(t.i0, channel, ok);
  const float b = t.i1 != t.i0 ? window.sample(t.i1, channel, ok) : a;
  return a + (b - a) * t.f;
}

// The mean over channels; the channel count is read once per block by the mixer.
float mono_sample(SourceWindow& window, std::uint32_t channels, std::uint64_t frame_count, double position, bool& ok) {
  if (channels < 1 || frame_count == 0) {
    ok = false;
    return 0.0f;
  }
  const Tap t = tap_at(frame_count, position);
  float sum = 0.0f;
  for (std::uint32_t c = 0; c < channels; ++c) sum += interpolated_sample(window, t, c, ok);
  return sum / static_cast<float>(channels);
}

// The frames of a block where nothing but the smoothing changes from frame to frame: the
// voice is past its start fade, not stopping, not near its end or its loop crossfade, and the
// frames it reads are in the window. They make almost all of a voice's frames, so they run
// in a loop of their own that keeps the voice's values in registers, reads the window
// directly and has no per-sample branches; the arithmetic is the general path's, operation
// for operation, so the output is the same.
struct SteadyRun {
  // Fixed for the block.
  float* output = nullptr;
  std::size_t frames = 0;
  std::int32_t channels = 0;
  std::uint32_t source_channels = 0;
  std::uint64_t last_frame = 0;  // N - 1
  double last_position = 0.0;    // N - 1 as a position
  double loop_end = 0.0;         // le
  double crossfade_start = 0.0;  // le - X, where the crossfade begins; le without one
  double fade_frames = 0.0;      // the end fade's length in source frames
  bool end_fade = false;         // a voice that does not loop fades out before le
  double step = 0.0;
  double frame_seconds = 0.0;
  float k = 0.0f;
  float target_gain = 0.0f, target_left = 0.0f, target_right = 0.0f;
  // The voice, carried in registers.
  double position = 0.0;
  double elapsed = 0.0;
  float gain = 0.0f, left = 0.0f, right = 0.0f;
};

// Runs steady frames from `f` and returns the first frame it did not produce. kOut and kSrc
// fix the output and source channel counts where they are 2 or 1; 0 reads them from `r`.
template <bool kSpatial, int kOut, int kSrc>
[[gnu::always_inline]] inline std::size_t run_steady_frames(SteadyRun& r, const SourceWindow& window, std::size_t f) {
  const std::int32_t channels = kOut != 0 ? kOut : r.channels;
  const std::uint32_t source_channels = kSrc != 0 ? static_cast<std::uint32_t>(kSrc) : r.source_channels;
  const std::int32_t used =
      std::min<std::int32_t>(channels, static_cast<std::int32_t>(std::min<std::uint32_t>(source_channels, kMaxChannels)));
  const std::uint64_t first = window.first();
  const std::uint64_t end = window.end();
  const float* samples = window.data();
  double position = r.position;
  double elapsed = r.elapsed;
  float gain = r.gain, left = r.left, right = r.right;
  float* out = r.output + f * static_cast<std::size_t>(channels);
  for (; f < r.frames; ++f, out += channels) {
    const double p = position;
    if (!(p >= 0.0 && p <= r.last_position && p < r.crossfade_start)) break;
    if (r.end_fade && r.loop_end - p < r.fade_frames) break;
    const auto i0 = static_cast<std::uint64_t>(p);
    const std::uint64_t i1 = std::min(r.last_frame, i0 + 1);
    if (i0 < first || i1 >= end) break;
    const auto w = static_cast<float>(p - static_cast<double>(i0));
    const float* a = samples + (i0 - first) * source_channels;
    const float* b = samples + (i1 - first) * source_channels;
    gain += (r.target_gain - gain) * r.k;
    left += (r.target_left - left) * r.k;
    right += (r.target_right - right) * r.k;
    if constexpr (kSpatial) {
      float sum = 0.0f;
      for (std::uint32_t c = 0; c < source_channels; ++c) sum += a[c] + (b[c] - a[c]) * w;
      const float amplitude = sum / static_cast<float>(source_channels) * gain;
      if (channels < 2) {
        out[0] = std::fma(amplitude, 1.0f, out[0]);
      } else {
        out[0] = std::fma(amplitude, left, out[0]);
        out[1] = std::fma(amplitude, right, out[1]);
        const float middle = (left + right) * 0.5f;
        for (std::int32_t i = 2; i < channels; ++i) out[i] = std::fma(amplitude, middle, out[i]);
      }
    } else {
      std::array<float, kMaxChannels> values;
      for (std::int32_t c = 0; c < used; ++c) values[static_cast<std::size_t>(c)] = a[c] + (b[c] - a[c]) * w;
      for (std::int32_t i = 0; i < channels; ++i) {
        out[i] = std::fma(values[static_cast<std::size_t>(std::min(i, used - 1))], gain, out[i]);
      }
    }
    position += r.step;
    elapsed += r.frame_seconds;
  }
  r.position = position;
  r.elapsed = elapsed;
  r.gain = gain;
  r.left = left;
  r.right = right;
  return f;
}

template <bool kSpatial>
[[gnu::always_inline]] inline std::size_t run_steady(SteadyRun& r, const SourceWindow& window, std::size_t f) {
  const bool stereo_out = r.channels == 2;
  if (r.source_channels == 1) {
    return stereo_out ? run_steady_frames<kSpatial, 2, 1>(r, window, f) : run_steady_frames<kSpatial, 0, 1>(r, window, f);
  }
  if (r.source_channels == 2) {
    return stereo_out ? run_steady_frames<kSpatial, 2, 2>(r, window, f) : run_steady_frames<kSpatial, 0, 2>(r, window, f);
  }
  return run_steady_frames<kSpatial, 0, 0>(r, window, f);
}

std::size_t run_steady_portable(SteadyRun& r, const SourceWindow& window, std::size_t f, bool spatial) {
  return spatial ? run_steady<true>(r, window, f) : run_steady<false>(r, window, f);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loop built for processors with fused multiply-add, where std::fma is one
// instruction instead of a library call; the result is the same either way.
[[gnu::target("fma")]] std::size_t run_steady_fma(SteadyRun& r, const SourceWindow& window, std::size_t f, bool spatial) {
  return spatial ? run_steady<true>(r, window, f) : run_steady<false>(r, window, f);
}

// Asked once at load, so that the real-time thread never waits on a first-use guard.
const bool processor_has_fma = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") != 0;
}();
#endif

std::size_t run_steady_block(SteadyRun& r, const SourceWindow& window, std::size_t f, bool spatial) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (processor_has_fma) return run_steady_fma(r, window, f, spatial);
#endif
  return run_steady_portable(r, window, f, spatial);
}

}  // namespace

AudioSpatialMix calculate_audio_spatial_mix(const std::array<float, 3>& source_position,
                                            const std::array<float, 3>& listener_position,
                                            const std::array<float, 3>& listener_right, float min_distance,
                                            float max_distance) {
  const float dx = source_position[0] - listener_position[0];
  const float dy = source_position[1] - listener_position[1];
  const float dz = source_position[2] - listener_position[2];
  const float distance = std::sqrt(std::max(dx * dx + dy * dy + dz * dz, 0.0f));
  const float right_length = std::sqrt(listener_right[0] * listener_right[0] + listener_right[1] * listener_right[1] +
                                       listener_right[2] * listener_right[2]);
  float angle = std::numbers::pi_v<float> / 4.0f;
  if (distance > 0.0001f && right_length > 0.0001f) {
    const float dot = dx * listener_right[0] + dy * listener_right[1] + dz * listener_right[2];
    const float u = std::clamp(dot / (distance * right_length), -1.0f, 1.0f);
    angle = (u + 1.0f) * std::numbers::pi_v<float> / 4.0f;
  }
  if (!std::isfinite(min_distance)) min_distance = 1.0f;
  min_distance = std::max(min_distance, 0.01f);
  if (!std::isfinite(max_distance)) max_distance = 50.0f;
  const float range = std::max(max_distance, min_distance + 0.01f) - min_distance;
  const float t = std::clamp((distance - min_distance) / range, 0.0f, 1.0f);
  AudioSpatialMix mix;
  mix.gain = 1.0f - t * t * (3.0f - 2.0f * t);
  mix.left = std::cos(angle);
  mix.right = std::sin(angle);
  return mix;
}

float interpolated_mono_sample(const AudioSampleSource& source, std::uint64_t frame_count, double position, bool& ok) {
  const std::uint32_t channels = source.audio_channels();
  SourceWindow window(source, channels, frame_count);
  return mono_sample(window, channels, frame_count, position, ok);
}

AudioVoiceMixResult mix_audio_voice(std::span<float> output, std::int32_t channels, std::int32_t sample_rate,
                                    AudioPlaybackVoice& voice) {
  AudioVoiceMixResult result;
  const AudioSampleSource* source = voice.source.get();
  if (source == nullptr || sample_rate < 1 || output.empty() || channels < 1 || channels > kMaxChannels ||
      output.size() % static_cast<std::size_t>(channels) != 0) {
    return result;
  }
  const std::uint64_t n = source->audio_frame_count();
  const std::uint32_t source_channels = source->audio_channels();
  const std::uint32_t source_rate = source->audio_sample_rate();
  if (n == 0 || source_channels < 1 || source_rate < 1) return result;
  const std::size_t frames = output.size() / static_cast<std::size_t>(channels);
  const auto rate_r = static_cast<double>(source_rate);

  // Prepare the targets and the smoothing.
  const float target_gain = std::clamp(finite_or(voice.target_gain, 0.0f), 0.0f, 16.0f);
  if (!(voice.gain >= 0.0f) || !std::isfinite(voice.gain)) voice.gain = target_gain;
  const double step = rate_r / sample_rate;
  const float target_left = std::clamp(finite_or(voice.target_left, 0.0f), 0.0f, 1.0f);
  const float target_right = std::clamp(finite_or(voice.target_right, 0.0f), 0.0f, 1.0f);
  if (!(voice.left >= 0.0f) || !std::isfinite(voice.left)) voice.left = target_left;
  if (!(voice.right >= 0.0f) || !std::isfinite(voice.right)) voice.right = target_right;
  const auto k = static_cast<float>(1.0 - std::exp(-1.0 / (sample_rate * kSmoothingSeconds)));

  // Loop geometry; a voice that does not loop ends at `le` too.
  std::uint64_t ls = 0, le = n;
  if (source->audio_has_loop()) {
    ls = std::min(n - 1, source->audio_loop_start_frame());
    le = std::min(n, source->audio_loop_end_frame());
    if (le <= ls) le = ls + 1;
  }
  const std::uint64_t loop_length = le - ls;
  std::uint64_t crossfade = 0;
  if (voice.loop) {
    const auto q = std::min<std::uint64_t>(n / 4, static_cast<std::uint64_t>(std::ceil(rate_r * kLoopCrossfadeSeconds)));
    crossfade = std::min(loop_length / 4, q);
  }
  const auto lsd = static_cast<double>(ls), led = static_cast<double>(le), xd = static_cast<double>(crossfade);

  // Announce what will be read, so that streamed pages arrive before they are needed.
  const std::uint64_t p0 = std::min<std::uint64_t>(n - 1, static_cast<std::uint64_t>(std::floor(std::max(voice.position, 0.0))));
  const auto need = static_cast<std::uint64_t>(std::ceil(step * static_cast<double>(frames))) + 2;
  const std::uint64_t ahead = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(kLookAheadSeconds * rate_r)), need);
  const std::uint64_t remaining = le > p0 ? le - p0 : 0;
  source->request_audio_frames(p0, need, true);
  source->request_audio_frames(p0, std::min(remaining, ahead), false);
  if (voice.loop) {
    if (ahead > remaining) source->request_audio_frames(ls, std::min(loop_length, ahead - remaining), false);
    source->request_audio_frames(ls, std::max(crossfade + 2, need), false);
  }

  SourceWindow window(*source, source_channels, n, need);
  SourceWindow head_window(*source, source_channels, n, need);
  result.keep_playing = true;
  const double frame_seconds = 1.0 / sample_rate;
  const double fade_frames_rate = rate_r * kFadeSeconds;
  // Reciprocals, so that the per-frame ramps multiply instead of divide.
  const double inverse_fade_seconds = 1.0 / kFadeSeconds;
  const double inverse_fade_frames = 1.0 / fade_frames_rate;
  SteadyRun run;
  run.output = output.data();
  run.frames = frames;
  run.channels = channels;
  run.source_channels = source_channels;
  run.last_frame = n - 1;
  run.last_position = static_cast<double>(n - 1);
  run.loop_end = led;
  run.crossfade_start = crossfade > 0 ? led - xd : led;
  run.fade_frames = fade_frames_rate;
  run.end_fade = !voice.loop;
  run.step = step;
  run.frame_seconds = frame_seconds;
  run.k = k;
  run.target_gain = target_gain;
  run.target_left = target_left;
  run.target_right = target_right;
  for (std::size_t f = 0; f < frames; ++f) {
    // Steady frames first; whatever stops them (a fade, the loop end, a window refill, a
    // missing page) is one frame of the general path below.
    if (!voice.stopping && voice.elapsed_seconds >= kFadeSeconds) {
      run.position = voice.position;
      run.elapsed = voice.elapsed_seconds;
      run.gain = voice.gain;
      run.left = voice.left;
      run.right = voice.right;
      f = run_steady_block(run, window, f, voice.spatial);
      voice.position = run.position;
      voice.elapsed_seconds = run.elapsed;
      voice.gain = run.gain;
      voice.left = run.left;
      voice.right = run.right;
      if (f == frames) break;
    }
    if (voice.position >= led) {
      if (!voice.loop) {
        voice.position = led;
        result.keep_playing = false;
        return result;
      }
      voice.position = lsd + xd + std::fmod(voice.position - led, static_cast<double>(loop_length - crossfade));
    }
    voice.gain += (target_gain - voice.gain) * k;
    voice.left += (target_left - voice.left) * k;
    voice.right += (target_right - voice.right) * k;

    // Each ramp is 1 outside its few milliseconds, where no multiplication is needed.
    double fade = voice.elapsed_seconds >= kFadeSeconds ? 1.0 : std::clamp(voice.elapsed_seconds * inverse_fade_seconds, 0.0, 1.0);
    if (!voice.loop && led - voice.position < fade_frames_rate) {
      fade *= std::clamp((led - voice.position) * inverse_fade_frames, 0.0, 1.0);
    }
    if (voice.stopping) fade *= std::clamp(voice.stop_remaining_seconds * inverse_fade_seconds, 0.0, 1.0);
    const auto s = static_cast<float>(fade);

    const bool in_crossfade = crossfade > 0 && voice.position >= led - xd;
    const double head = voice.position - (led - xd) + lsd;
    const auto weight = in_crossfade ? static_cast<float>(std::clamp((voice.position - (led - xd)) / xd, 0.0, 1.0)) : 0.0f;
    bool ok = true;
    float* frame_out = output.data() + f * static_cast<std::size_t>(channels);
    if (voice.spatial) {
      float v = mono_sample(window, source_channels, n, voice.position, ok);
      if (in_crossfade) v += (mono_sample(head_window, source_channels, n, head, ok) - v) * weight;
      if (ok) {
        const float amplitude = v * (s * voice.gain);
        for (std::int32_t i = 0; i < channels; ++i) {
          const float m = channels < 2 ? 1.0f : i == 0 ? voice.left : i == 1 ? voice.right : (voice.left + voice.right) * 0.5f;
          frame_out[i] = std::fma(amplitude, m, frame_out[i]);
        }
      }
    } else {
      // Output channel i plays source channel min(i, source channels - 1); a mono source
      // feeds every output channel.
      const std::int32_t used = std::min<std::int32_t>(channels, static_cast<std::int32_t>(std::min<std::uint32_t>(source_channels, kMaxChannels)));
      std::array<float, kMaxChannels> values;
      const Tap tap = tap_at(n, voice.position);
      const Tap head_tap = in_crossfade ? tap_at(n, head) : tap;
      for (std::int32_t c = 0; c < used; ++c) {
        const auto channel = static_cast<std::uint32_t>(c);
        float v = interpolated_sample(window, tap, channel, ok);
        if (in_crossfade) v += (interpolated_sample(head_window, head_tap, channel, ok) - v) * weight;
        values[static_cast<std::size_t>(c)] = v;
      }
      if (ok) {
        const float scale = voice.gain * s;
        for (std::int32_t i = 0; i < channels; ++i) {
          frame_out[i] = std::fma(values[static_cast<std::size_t>(std::min(i, used - 1))], scale, frame_out[i]);
        }
      }
    }

    if (!ok) {
      ++result.missing_frames;
      if (voice.elapsed_seconds <= 0.0) ++result.missing_startup_frames;
      if (voice.loop && in_crossfade) ++result.missing_loop_frames;
    } else {
      voice.position += step;
      voice.elapsed_seconds += frame_seconds;
    }
    if (voice.stopping) {
      voice.stop_remaining_seconds -= frame_seconds;
      if (voice.stop_remaining_seconds <= 0.0) {
        voice.stop_remaining_seconds = 0.0;
        result.keep_playing = false;
        return result;
      }
    }
  }
  return result;
}

void finalize_audio_mix(std::span<float> output) {
  const float headroom = 1.0f - kKnee;
  for (float& x : output) {
    if (!std::isfinite(x)) {
      x = 0.0f;
      continue;
    }
    const float magnitude = std::abs(x);
    if (magnitude <= kKnee) continue;
    const float bent = kKnee + headroom * (1.0f - 1.0f / ((magnitude - kKnee) / headroom + 1.0f));
    x = std::copysign(bent, x);
  }
}

void stop_audio_voice_smoothly(AudioPlaybackVoice& voice) {
  if (voice.stopping) return;
  voice.stopping = true;
  voice.stop_remaining_seconds = kFadeSeconds;
}

}  // namespace nalvo::runtime
