// Output voices and their publication to the producer, the seek-index text, the fetch
// back-off, and the producer end to end through the audio device's disk driver.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "nalvo/audio/audio_output.h"

namespace nalvo::runtime {
namespace {

using namespace std::chrono_literals;

// Builds a mono clip, so the frame count is also the sample count. One value throughout lets a
// test recognise the clip in mixed output by value alone.
std::shared_ptr<DecodedAudioClip> constant_clip(std::uint64_t frames, float value) {
  auto clip = std::make_shared<DecodedAudioClip>();
  clip->channels = 1;
  clip->samples.assign(frames, value);
  return clip;
}

TEST(AudioSeekIndexText, ParsesOrRefusesAsAWhole) {
  struct Case {
    const char* text;
    std::vector<AudioArtifactSeekPoint> expected;
  };
  // One bad entry empties the whole result: "5:10x" gives nothing rather than {5, 10}. A single
  // trailing comma after an entry is accepted, a leading or doubled one is not. Leading zeros are
  // still read as decimal, and a number past 2^64 - 1 is refused instead of wrapping.
  const Case cases[] = {
      {"0:0,4096:48000", {{0, 0}, {4096, 48000}}},
      {"5:10,", {{5, 10}}},
      {"007:08", {{7, 8}}},
      {"", {}},
      {",5:10", {}},
      {"5:10,,6:11", {}},
      {"18446744073709551615:1", {{18446744073709551615ull, 1}}},
      {"18446744073709551616:1", {}},
      {"5:10x", {}},
      {"5", {}},
      {"-5:10", {}},
      {" 5:10", {}},
      {"5:", {}},
      {",", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_audio_seek_index(c.text), c.expected) << c.text;
}

TEST(AudioFetchBackoff, DoublesPerFailureOfOneContent) {
  std::unordered_map<std::uint64_t, AudioFetchFailure> failures;
  const auto now = std::chrono::steady_clock::now();
  // The wait is 100 ms doubled for each earlier failure of the same content, at most five times:
  // 100 * 32 = 3200 ms, first reached at the sixth failure and repeated from then on.
  const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 3200ms, 3200ms, 3200ms};
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    mark_audio_fetch_failed(failures, 7, 99, now);
    EXPECT_EQ(failures[7].retry_at - now, expected[k]) << k;
  }
  // Nine failures were marked, yet the count reads 8: it saturates, a little after the wait itself
  // has stopped growing.
  EXPECT_EQ(failures[7].failures, 8u);
  mark_audio_fetch_failed(failures, 7, 100, now);
  EXPECT_EQ(failures[7].failures, 1u) << "a new content hash starts again";
  EXPECT_EQ(failures[7].retry_at - now, 100ms);
}

TEST(AudioOutputVoices, UpdateKeepsOrReplacesTheVoice) {
  AudioOutputState state;
  auto source = constant_clip(480, 0.5f);
  auto other = constant_clip(480, 0.25f);
  std::shared_ptr<OutputAudioVoice> voice;
  // With an empty pointer the call creates the voice; the later calls find one there and must
  // decide whether it can stay.
  update_output_audio_voice(state, voice, 1, 11, source, 0.5f, false, false, 1, 1);
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->voice.gain, -1.0f) << "the first mix takes the targets without a ramp";
  const OutputAudioVoice* first = voice.get();
  // The same ids and clip keep the voice object, so playback does not restart. The new gain and
  // loop flag go into the pending atomics instead of a fresh voice.
  update_output_audio_voice(state, voice, 1, 11, source, 0.8f, true, true, 0.2f, 0.9f);
  EXPECT_EQ(voice.get(), first);
  EXPECT_EQ(voice->pending_gain.load(), 0.8f);
  EXPECT_TRUE(voice->pending_loop.load());
  EXPECT_TRUE(state.retiring_voices.empty());
  // A changed asset fades the old voice out while the new one starts.
  update_output_audio_voice(state, voice, 2, 12, other, 0.8f, false, false, 1, 1);
  EXPECT_NE(voice.get(), first);
  ASSERT_EQ(state.retiring_voices.size(), 1u);
  EXPECT_TRUE(state.retiring_voices[0]->stop_requested.load());
}

TEST(AudioOutputVoices, RetireFadesWhileActiveAndDropsOtherwise) {
  for (bool active : {true, false}) {
    AudioOutputState state;
    state.active = active;
    auto source = constant_clip(480, 0.5f);
    state.entity_voices[1] = make_output_audio_voice(1, 0, source, 1, false, false, 1, 1);
    state.one_shot_voices.push_back(make_output_audio_voice(1, 0, source, 1, false, false, 1, 1));
    state.loop_voices["wind"] = make_output_audio_voice(1, 0, source, 1, true, false, 1, 1);
    // Retiring also publishes: no publish call stands between here and the snapshot check. With an
    // active output the three voices move to the retiring list and stay published, since a fade
    // has to be mixed to be heard.
    retire_audio_output(state);
    EXPECT_TRUE(state.entity_voices.empty() && state.one_shot_voices.empty() && state.loop_voices.empty());
    EXPECT_EQ(state.retiring_voices.size(), active ? 3u : 0u);
    const AudioOutputSnapshot& published = state.snapshots[state.published_snapshot.load()];
    EXPECT_EQ(published.voice_count, active ? 3u : 0u);
    EXPECT_EQ(published.active, active);
  }
}

TEST(AudioOutputVoices, PublishesIntoAFreeSnapshotOnly) {
  AudioOutputState state;
  state.active = true;
  auto source = constant_clip(480, 0.5f);
  for (std::uint64_t e = 0; e < 300; ++e) state.entity_voices[e] = make_output_audio_voice(e, 0, source, 1, false, false, 1, 1);
  state.entity_voices[5]->active = false;
  publish_audio_output_snapshot(state);
  const std::uint32_t first = state.published_snapshot.load();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(state.snapshots[first].voice_count, 256u) << "at most 256 voices are published";
  // A producer pinning the other two snapshots keeps the publication where it is.
  state.snapshots[2].readers = 1;
  state.snapshots[0].readers = 1;
  // A nonzero reader count marks a snapshot as in use. Slot 1 is the published one and slots 0 and
  // 2 are pinned, so there is nowhere to write and the index stays at 1.
  publish_audio_output_snapshot(state);
  EXPECT_EQ(state.published_snapshot.load(), first);
  state.snapshots[2].readers = 0;
  // Slot 0 is still pinned and slot 1 is current, which leaves slot 2 as the place to write.
  publish_audio_output_snapshot(state);
  EXPECT_EQ(state.published_snapshot.load(), 2u);
  state.snapshots[0].readers = 0;
}

// The producer mixes a published voice into the device; SDL's disk driver writes what it
// plays to a file.
TEST(AudioOutputProducer, PlaysPublishedVoicesUntilTheyEnd) {
  // The process id keeps test processes running side by side from writing to the same file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vesk-audio-output-" + std::to_string(getpid()) + ".raw");
  // SDL reads these variables when its audio starts, so they must be set before
  // start_audio_output.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "1", 1);
  AudioOutputState state;
  start_audio_output(state);
  ASSERT_TRUE(state.device_set_up);
  ASSERT_TRUE(state.producer.joinable()) << "the disk device did not come up";
  EXPECT_EQ(state.output_sample_rate, 48000);
  state.active = true;
  // 4800 frames at 48000 Hz last 100 ms. The test keeps its own reference, so the voice can still
  // be polled after the output lets go of it.
  auto voice = make_output_audio_voice(1, 0, constant_clip(4800, 0.5f), 1, false, false, 1, 1);
  state.one_shot_voices.push_back(voice);
  publish_audio_output_snapshot(state);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (voice->active.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(voice->active.load()) << "a 100 ms sound ends";
  // A voice can end before its last mixed samples are written, so the device gets a moment more
  // before it is stopped and the file is read.
  std::this_thread::sleep_for(50ms);
  stop_audio_output(state);
  EXPECT_FALSE(state.device_set_up);

  std::ifstream in(file, std::ios::binary);
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  // Counts samples at the full level; silence and fade ramps miss the tolerance. With 144 frames
  // of fade at each end, the count lies between 2 * (4800 - 288) = 9024 and 2 * 4800 = 9600.
  std::size_t full = 0;
  for (float s : samples) full += std::abs(s - 0.5f) < 1e-6f;
  // Both channels of all but the fades of the 4800 frames.
  EXPECT_GE(full, 2u * (4800 - 2 * 144));
  EXPECT_LE(full, 2u * 4800);
}

}  // namespace
}  // namespace nalvo::runtime
