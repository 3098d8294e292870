// The mixer on in-memory sources: spatial gain and pan, fades, loop crossfades, waiting on
// missing samples, the smooth stop and the soft limiter.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nalvo/audio/audio_mixer.h"

namespace nalvo::runtime {
namespace {

// A constant-valued source whose frames can be made unavailable.
class TestSource final : public AudioSampleSource {
 public:
  TestSource(std::uint64_t frames, std::uint32_t channels, float value = 0.5f) : frames_(frames), channels_(channels), value_(value) {}
  std::uint32_t audio_sample_rate() const override { return 48000; }
  std::uint32_t audio_channels() const override { return channels_; }
  std::uint64_t audio_frame_count() const override { return frames_; }
  bool audio_has_loop() const override { return loop_end > loop_start; }
  std::uint64_t audio_loop_start_frame() const override { return loop_start; }
  std::uint64_t audio_loop_end_frame() const override { return loop_end; }
  bool audio_sample_at(std::uint64_t frame, std::int32_t channel, float& out) const override {
    out = 0;
    if (frame >= frames_ || channel < 0 || static_cast<std::uint32_t>(channel) >= channels_) return false;
    if (frame >= available_from && frame < available_to) return false;
    // Frame number encoded in the value lets tests see where a voice reads.
    out = ramp ? static_cast<float>(frame) / static_cast<float>(frames_) : value_;
    return true;
  }
  std::uint64_t loop_start = 0, loop_end = 0;
  std::uint64_t available_from = 0, available_to = 0;  // [from, to) missing
  bool ramp = false;

 private:
  std::uint64_t frames_;
  std::uint32_t channels_;
  float value_;
};

AudioPlaybackVoice voice_on(std::shared_ptr<const AudioSampleSource> source, bool loop = false) {
  AudioPlaybackVoice voice;
  voice.source = std::move(source);
  voice.loop = loop;
  return voice;
}

TEST(AudioSpatialMix, PansAndAttenuatesByPosition) {
  struct Case {
    const char* name;
    std::array<float, 3> source, right;
    float min, max;
    float gain, left, right_gain;
  };
  const float c = std::sqrt(0.5f);
  const Case cases[] = {
      {"at the listener", {0, 0, 0}, {1, 0, 0}, 1, 50, 1, c, c},
      {"zero right vector", {3, 0, 0}, {0, 0, 0}, 5, 50, 1, c, c},
      {"straight right", {1, 0, 0}, {1, 0, 0}, 2, 10, 1, 0, 1},
      {"straight left", {-1, 0, 0}, {2, 0, 0}, 2, 10, 1, 1, 0},
      {"ahead", {0, 0, -4}, {1, 0, 0}, 5, 50, 1, c, c},
      {"half way", {0, 6, 0}, {1, 0, 0}, 2, 10, 0.5f, c, c},
      {"at max", {0, 10, 0}, {1, 0, 0}, 2, 10, 0, c, c},
      {"inside min", {0, 2, 0}, {1, 0, 0}, 2, 10, 1, c, c},
      {"max not above min", {0, 2.005f, 0}, {1, 0, 0}, 2, 1, 0.5f, c, c},
      {"non-finite distances", {0, 25.5f, 0}, {1, 0, 0}, std::numeric_limits<float>::quiet_NaN(),
       std::numeric_limits<float>::infinity(), 0.5f, c, c},
  };
  for (const Case& k : cases) {
    const AudioSpatialMix mix = calculate_audio_spatial_mix(k.source, {0, 0, 0}, k.right, k.min, k.max);
    EXPECT_NEAR(mix.gain, k.gain, 1e-4) << k.name;
    EXPECT_NEAR(mix.left, k.left, 1e-4) << k.name;
    EXPECT_NEAR(mix.right, k.right_gain, 1e-4) << k.name;
  }
}

TEST(AudioFinalMix, CleansAndBendsAboveTheKnee) {
  std::vector<float> samples{1.0f, -1.5f, 0.98f, -0.5f, -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), 100.0f};
  finalize_audio_mix(samples);
  EXPECT_NEAR(samples[0], 0.99f, 1e-6);
  EXPECT_NEAR(samples[1], -0.99926f, 1e-5);
  EXPECT_EQ(samples[2], 0.98f);
  EXPECT_EQ(samples[3], -0.5f);
  EXPECT_EQ(samples[4], 0.0f);
  EXPECT_EQ(samples[5], 0.0f);
  EXPECT_LT(samples[6], 1.0f);
  EXPECT_GT(samples[6], 0.999f);
}

TEST(AudioVoiceMix, DropsVoicesItCannotMix) {
  auto source = std::make_shared<TestSource>(1000, 1);
  struct Case {
    const char* name;
    std::size_t samples;
    int channels, rate;
    std::shared_ptr<const AudioSampleSource> source;
  };
  const Case cases[] = {
      {"3 samples for 2 channels", 3, 2, 48000, source},
      {"17 channels", 17, 17, 48000, source},
      {"no source", 4, 2, 48000, nullptr},
      {"empty source", 4, 2, 48000, std::make_shared<TestSource>(0, 1)},
      {"zero rate", 4, 2, 0, source},
  };
  for (const Case& c : cases) {
    std::vector<float> out(c.samples, 0.25f);
    AudioPlaybackVoice voice = voice_on(c.source);
    EXPECT_FALSE(mix_audio_voice(out, c.channels, c.rate, voice).keep_playing) << c.name;
    EXPECT_EQ(out, std::vector<float>(c.samples, 0.25f)) << c.name;
  }
}

TEST(AudioVoiceMix, FadesInAndAddsIntoTheBuffer) {
  auto source = std::make_shared<TestSource>(48000, 1, 0.5f);
  AudioPlaybackVoice voice = voice_on(source);
  std::vector<float> out(2 * 480, 0.1f);
  const AudioVoiceMixResult result = mix_audio_voice(out, 2, 48000, voice);
  EXPECT_TRUE(result.keep_playing);
  EXPECT_FLOAT_EQ(out[0], 0.1f) << "the first frame is at fade 0";
  // Half way through the 3 ms (144 frames) fade-in.
  EXPECT_NEAR(out[2 * 72], 0.1f + 0.25f, 1e-3);
  EXPECT_NEAR(out[2 * 300], 0.6f, 1e-6);
  EXPECT_EQ(out[2 * 300], out[2 * 300 + 1]) << "a mono source feeds both channels";
  EXPECT_DOUBLE_EQ(voice.position, 480.0);
}

TEST(AudioVoiceMix, OnceThroughEndsAtTheLoopEndWithAFade) {
  auto source = std::make_shared<TestSource>(48000, 1, 0.5f);
  source->loop_start = 1000;
  source->loop_end = 10000;
  AudioPlaybackVoice voice = voice_on(source);
  voice.position = 9000;
  voice.elapsed_seconds = 1;
  std::vector<float> out(2 * 2048, 0.0f);
  EXPECT_FALSE(mix_audio_voice(out, 2, 48000, voice).keep_playing);
  EXPECT_DOUBLE_EQ(voice.position, 10000.0);
  EXPECT_NEAR(out[2 * 500], 0.5f, 1e-6);
  EXPECT_NEAR(out[2 * 999], 0.5f / 144, 1e-4) << "one frame before the end of the 144-frame fade";
  EXPECT_EQ(out[2 * 1000], 0.0f);
}

TEST(AudioVoiceMix, LoopsWithACrossfade) {
  auto source = std::make_shared<TestSource>(48000, 2);
  source->ramp = true;
  source->loop_start = 10000;
  source->loop_end = 14800;  // a 4800-frame loop: crossfade min(1200, 240) = 240
  AudioPlaybackVoice voice = voice_on(source, true);
  voice.position = 14500;
  voice.elapsed_seconds = 1;
  std::vector<float> out(2 * 400, 0.0f);
  const AudioVoiceMixResult result = mix_audio_voice(out, 2, 48000, voice);
  EXPECT_TRUE(result.keep_playing);
  // 300 frames to the loop end, then 100 more from the loop start plus the crossfade.
  EXPECT_DOUBLE_EQ(voice.position, 10000.0 + 240.0 + 100.0);
  // Inside the crossfade zone the value moves from the end towards the head position.
  const float at_zone_start = out[2 * (14560 - 14500)];
  EXPECT_NEAR(at_zone_start, 14560.0f / 48000, 1e-5);
  const float half_way = out[2 * (14680 - 14500)];
  EXPECT_NEAR(half_way, (14680.0f + 10120.0f) / 2 / 48000, 1e-4);
}

TEST(AudioVoiceMix, WaitsSilentlyOnMissingSamples) {
  auto source = std::make_shared<TestSource>(48000, 1, 0.5f);
  source->available_from = 0;
  source->available_to = 48000;
  AudioPlaybackVoice voice = voice_on(source);
  std::vector<float> out(2 * 256, 0.0f);
  AudioVoiceMixResult result = mix_audio_voice(out, 2, 48000, voice);
  EXPECT_TRUE(result.keep_playing);
  EXPECT_EQ(result.missing_frames, 256u);
  EXPECT_EQ(result.missing_startup_frames, 256u);
  EXPECT_EQ(voice.position, 0.0);
  EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
  // Once the data arrives the voice starts where it waited, with its fade-in.
  source->available_to = 0;
  result = mix_audio_voice(out, 2, 48000, voice);
  EXPECT_EQ(result.missing_frames, 0u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[2 * 200], 0.5f, 1e-6);
}

TEST(AudioVoiceMix, StopsSmoothlyOnce) {
  auto source = std::make_shared<TestSource>(48000, 1, 0.5f);
  AudioPlaybackVoice voice = voice_on(source, true);
  voice.elapsed_seconds = 1;
  stop_audio_voice_smoothly(voice);
  std::vector<float> out(2 * 100, 0.0f);
  EXPECT_TRUE(mix_audio_voice(out, 2, 48000, voice).keep_playing);
  EXPECT_NEAR(voice.stop_remaining_seconds, 0.003 - 100.0 / 48000, 1e-9);
  stop_audio_voice_smoothly(voice);
  EXPECT_NEAR(voice.stop_remaining_seconds, 0.003 - 100.0 / 48000, 1e-9) << "a second stop does not restart the fade";
  std::vector<float> rest(2 * 100, 0.0f);
  EXPECT_FALSE(mix_audio_voice(rest, 2, 48000, voice).keep_playing);
  EXPECT_LT(rest[2 * 40], out[2 * 10]);
}

TEST(AudioVoiceMix, SpatialVoicesUseThePanGains) {
  auto source = std::make_shared<TestSource>(48000, 2, 0.5f);
  AudioPlaybackVoice voice = voice_on(source);
  voice.spatial = true;
  voice.elapsed_seconds = 1;
  voice.target_left = 0.0f;
  voice.target_right = 1.0f;
  voice.target_gain = 2.0f;
  std::vector<float> out(3 * 10, 0.0f);  // three output channels
  mix_audio_voice(out, 3, 48000, voice);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], 1.0f, 1e-6);
  EXPECT_NEAR(out[2], 0.5f, 1e-6) << "further channels get the mean of both pans";
}

// A source whose every sample tells its frame and channel, at any rate and channel count.
class LabelledSource final : public AudioSampleSource {
 public:
  LabelledSource(std::uint32_t rate, std::uint32_t channels) : rate_(rate), channels_(channels) {}
  std::uint32_t audio_sample_rate() const override { return rate_; }
  std::uint32_t audio_channels() const override { return channels_; }
  std::uint64_t audio_frame_count() const override { return 100000; }
  bool audio_has_loop() const override { return false; }
  std::uint64_t audio_loop_start_frame() const override { return 0; }
  std::uint64_t audio_loop_end_frame() const override { return 0; }
  bool audio_sample_at(std::uint64_t frame, std::int32_t channel, float& out) const override {
    out = 0;
    if (frame >= 100000 || channel < 0 || static_cast<std::uint32_t>(channel) >= channels_) return false;
    out = value(static_cast<double>(frame), static_cast<std::uint32_t>(channel));
    return true;
  }
  static float value(double frame, std::uint32_t channel) { return static_cast<float>(frame * 1e-4 + channel); }

 private:
  std::uint32_t rate_, channels_;
};

// Playing on, past the fades, every output channel carries its source channel (the last
// one for further outputs, the only one of a mono source) read between frames at the
// rate ratio, or for a spatial voice the mean of the source channels with the pan gains.
TEST(AudioVoiceMix, SteadyPlaybackReadsTheRightChannelAtTheRightPlace) {
  struct Case {
    std::uint32_t rate, source_channels;
    int channels;
    bool spatial;
  };
  const Case cases[] = {
      {48000, 1, 2, false}, {48000, 2, 2, false}, {44100, 2, 2, false}, {96000, 1, 1, false}, {22050, 3, 2, false},
      {48000, 2, 4, false}, {48000, 3, 4, false}, {32000, 2, 2, true},  {48000, 1, 1, true},  {48000, 3, 4, true},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.rate) + " Hz, " + std::to_string(c.source_channels) + " into " +
                             std::to_string(c.channels) + (c.spatial ? ", spatial" : "");
    AudioPlaybackVoice voice = voice_on(std::make_shared<LabelledSource>(c.rate, c.source_channels));
    voice.spatial = c.spatial;
    voice.elapsed_seconds = 1;
    voice.position = 1000.25;
    voice.gain = voice.target_gain = 0.5f;
    voice.left = voice.target_left = 0.25f;
    voice.right = voice.target_right = 0.75f;
    const std::size_t frames = 3000;
    std::vector<float> out(frames * static_cast<std::size_t>(c.channels), 0.0f);
    ASSERT_TRUE(mix_audio_voice(out, c.channels, 48000, voice).keep_playing) << name;
    const double step = c.rate / 48000.0;
    EXPECT_NEAR(voice.position, 1000.25 + step * frames, 1e-6) << name;
    for (std::size_t f = 0; f < frames; f += 7) {
      const double p = 1000.25 + step * static_cast<double>(f);
      const auto at = [&](std::uint32_t channel) {
        const double i0 = std::floor(p);
        const float a = LabelledSource::value(i0, channel), b = LabelledSource::value(i0 + 1, channel);
        return a + (b - a) * static_cast<float>(p - i0);
      };
      for (int i = 0; i < c.channels; ++i) {
        float expected = 0;
        if (c.spatial) {
          float mean = 0;
          for (std::uint32_t ch = 0; ch < c.source_channels; ++ch) mean += at(ch) / static_cast<float>(c.source_channels);
          const float pan = c.channels < 2 ? 1.0f : i == 0 ? 0.25f : i == 1 ? 0.75f : 0.5f;
          expected = 0.5f * mean * pan;
        } else {
          expected = 0.5f * at(std::min<std::uint32_t>(static_cast<std::uint32_t>(i), c.source_channels - 1));
        }
        ASSERT_NEAR(out[f * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(i)], expected, 2e-5)
            << name << ", frame " << f << ", channel " << i;
      }
    }
  }
}

}  // namespace
}  // namespace nalvo::runtime

namespace nalvo::runtime {
namespace {

// A clip read only through single samples, so the mixer's block reads take the generic path.
class SampleBySample final : public AudioSampleSource {
 public:
  explicit SampleBySample(std::shared_ptr<const DecodedAudioClip> clip) : clip_(std::move(clip)) {}
  std::uint32_t audio_sample_rate() const override { return clip_->audio_sample_rate(); }
  std::uint32_t audio_channels() const override { return clip_->audio_channels(); }
  std::uint64_t audio_frame_count() const override { return clip_->audio_frame_count(); }
  bool audio_has_loop() const override { return clip_->audio_has_loop(); }
  std::uint64_t audio_loop_start_frame() const override { return clip_->audio_loop_start_frame(); }
  std::uint64_t audio_loop_end_frame() const override { return clip_->audio_loop_end_frame(); }
  bool audio_sample_at(std::uint64_t frame, std::int32_t channel, float& out) const override {
    return clip_->audio_sample_at(frame, channel, out);
  }

 private:
  std::shared_ptr<const DecodedAudioClip> clip_;
};

// Block reads of a clip give exactly what reading every sample gives, across loop wraps and
// crossfades, for mono and stereo, spatial or not.
TEST(AudioVoiceMix, BlockReadsMatchSampleReads) {
  for (std::uint32_t channels : {1u, 2u}) {
    for (bool spatial : {false, true}) {
      auto clip = std::make_shared<DecodedAudioClip>();
      clip->channels = channels;
      for (std::uint32_t i = 0; i < 3000 * channels; ++i) clip->samples.push_back(std::sin(static_cast<float>(i) * 0.01f));
      clip->has_loop = true;
      clip->loop_start_frame = 500;
      clip->loop_end_frame = 2500;
      AudioPlaybackVoice a = voice_on(clip, true);
      AudioPlaybackVoice b = voice_on(std::make_shared<SampleBySample>(clip), true);
      for (AudioPlaybackVoice* v : {&a, &b}) {
        v->spatial = spatial;
        v->target_gain = 0.8f;
        v->target_left = 0.6f;
        v->target_right = 0.8f;
      }
      for (int block = 0; block < 20; ++block) {
        std::vector<float> out_a(480 * 2, 0.0f), out_b(480 * 2, 0.0f);
        mix_audio_voice(out_a, 2, 48000, a);
        mix_audio_voice(out_b, 2, 48000, b);
        ASSERT_EQ(out_a, out_b) << "channels " << channels << " spatial " << spatial << " block " << block;
      }
      EXPECT_EQ(a.position, b.position);
    }
  }
}

}  // namespace
}  // namespace nalvo::runtime
