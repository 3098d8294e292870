#include "nalvo/audio/audio_output.h"

#include <algorithm>
#include <charconv>

#include "nalvo/audio/streaming_audio.h"
#include "platform/audio.h"

namespace nalvo::runtime {

namespace {

constexpr int kRequestedSampleRate = 48000;
constexpr int kOutputChannels = 2;
constexpr std::uint32_t kMaxFetchFailures = 8;

void add_published(AudioOutputSnapshot& snapshot, const std::shared_ptr<OutputAudioVoice>& voice) {
  if (!voice || !voice->active.load(std::memory_order_acquire) || snapshot.voice_count >= kMaxPublishedVoices) return;
  snapshot.keep_alive[snapshot.voice_count] = voice;
  snapshot.voices[snapshot.voice_count].store(voice.get(), std::memory_order_relaxed);
  ++snapshot.voice_count;
}

// Pins the published snapshot with its reader count, re-checking the index; null after three
// tries that each saw the index move.
AudioOutputSnapshot* acquire_snapshot(AudioOutputState& state) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint32_t index = state.published_snapshot.load(std::memory_order_acquire);
    AudioOutputSnapshot& snapshot = state.snapshots[index % 3];
    snapshot.readers.fetch_add(1, std::memory_order_acq_rel);
    if (state.published_snapshot.load(std::memory_order_acquire) == index) return &snapshot;
    snapshot.readers.fetch_sub(1, std::memory_order_acq_rel);
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<OutputAudioVoice> make_output_audio_voice(std::uint64_t asset, std::uint64_t content_hash,
                                                          std::shared_ptr<const AudioSampleSource> source, float gain,
                                                          bool loop, bool spatial, float left, float right) {
  auto voice = std::make_shared<OutputAudioVoice>();
  voice->asset = asset;
  voice->content_hash = content_hash;
  voice->voice.source = std::move(source);
  voice->voice.target_gain = gain;
  voice->voice.target_left = left;
  voice->voice.target_right = right;
  voice->voice.spatial = spatial;
  voice->voice.loop = loop;
  voice->voice.gain = voice->voice.left = voice->voice.right = -1.0f;
  voice->pending_gain.store(gain);
  voice->pending_left.store(left);
  voice->pending_right.store(right);
  voice->pending_spatial.store(spatial);
  voice->pending_loop.store(loop);
  return voice;
}

void update_output_audio_voice(AudioOutputState& state, std::shared_ptr<OutputAudioVoice>& voice, std::uint64_t asset,
                               std::uint64_t content_hash, std::shared_ptr<const AudioSampleSource> source, float gain,
                               bool loop, bool spatial, float left, float right) {
  if (voice && voice->asset == asset && voice->voice.source == source) {
    voice->pending_gain.store(gain, std::memory_order_relaxed);
    voice->pending_loop.store(loop, std::memory_order_relaxed);
    voice->pending_spatial.store(spatial, std::memory_order_relaxed);
    voice->pending_left.store(left, std::memory_order_relaxed);
    voice->pending_right.store(right, std::memory_order_release);
    return;
  }
  if (voice) {
    voice->stop_requested.store(true, std::memory_order_release);
    state.retiring_voices.push_back(voice);
  }
  voice = make_output_audio_voice(asset, content_hash, std::move(source), gain, loop, spatial, left, right);
}

void publish_audio_output_snapshot(AudioOutputState& state) {
  const std::uint32_t published = state.published_snapshot.load(std::memory_order_acquire);
  std::uint32_t target = 3;
  for (std::uint32_t offset : {1u, 2u}) {
    const std::uint32_t candidate = (published + offset) % 3;
    if (state.snapshots[candidate].readers.load(std::memory_order_acquire) == 0) {
      target = candidate;
      break;
    }
  }
  if (target == 3) return;
  AudioOutputSnapshot& snapshot = state.snapshots[target];
  for (std::size_t k = 0; k < snapshot.voice_count; ++k) {
    snapshot.voices[k].store(nullptr, std::memory_order_relaxed);
    snapshot.keep_alive[k].reset();
  }
  snapshot.active = state.active;
  snapshot.sample_rate = state.output_sample_rate;
  snapshot.voice_count = 0;
  for (const auto& [entity, voice] : state.entity_voices) add_published(snapshot, voice);
  for (const auto& voice : state.one_shot_voices) add_published(snapshot, voice);
  for (const auto& [name, voice] : state.loop_voices) add_published(snapshot, voice);
  for (const auto& voice : state.retiring_voices) add_published(snapshot, voice);
  state.published_snapshot.store(target, std::memory_order_release);
}

void clear_audio_output(AudioOutputState& state) {
  state.active = false;
  state.entity_voices.clear();
  state.one_shot_voices.clear();
  state.loop_voices.clear();
  state.retiring_voices.clear();
  publish_audio_output_snapshot(state);
}

void retire_audio_output(AudioOutputState& state) {
  if (state.active) {
    auto retire = [&](const std::shared_ptr<OutputAudioVoice>& voice) {
      voice->stop_requested.store(true, std::memory_order_release);
      state.retiring_voices.push_back(voice);
    };
    for (const auto& [entity, voice] : state.entity_voices) retire(voice);
    for (const auto& voice : state.one_shot_voices) retire(voice);
    for (const auto& [name, voice] : state.loop_voices) retire(voice);
  } else {
    state.retiring_voices.clear();
  }
  state.entity_voices.clear();
  state.one_shot_voices.clear();
  state.loop_voices.clear();
  publish_audio_output_snapshot(state);
}

void native_audio_producer_main(AudioOutputState& state) {
  const int channels = std::max(saudio_channels(), 1);
  std::vector<float> buffer;
  buffer.reserve(static_cast<std::size_t>(channels) * kAudioBlockFrames);
  if (state.producer_stop.load(std::memory_order_acquire)) return;
  while (!state.producer_stop.load(std::memory_order_acquire)) {
    const int wanted = saudio_expect();
    if (wanted < 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const int frames = std::min(wanted, kAudioBlockFrames);
    buffer.assign(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels), 0.0f);
    if (AudioOutputSnapshot* snapshot = acquire_snapshot(state)) {
      std::uint64_t missing = 0, missing_startup = 0, missing_loop = 0;
      bool blocked = false;
      const bool registered = begin_streaming_audio_realtime_read();
      if (snapshot->active && registered) {
        for (std::size_t k = 0; k < snapshot->voice_count; ++k) {
          OutputAudioVoice* output = snapshot->voices[k].load(std::memory_order_acquire);
          if (output == nullptr || !output->active.load(std::memory_order_acquire)) continue;
          AudioPlaybackVoice& voice = output->voice;
          voice.target_gain = output->pending_gain.load(std::memory_order_relaxed);
          voice.target_left = output->pending_left.load(std::memory_order_relaxed);
          voice.target_right = output->pending_right.load(std::memory_order_acquire);
          voice.spatial = output->pending_spatial.load(std::memory_order_relaxed);
          voice.loop = output->pending_loop.load(std::memory_order_relaxed);
          if (output->stop_requested.load(std::memory_order_acquire) && !voice.stopping) stop_audio_voice_smoothly(voice);
          const AudioVoiceMixResult mixed = mix_audio_voice(buffer, channels, snapshot->sample_rate, voice);
          missing += mixed.missing_frames;
          missing_startup += mixed.missing_startup_frames;
          missing_loop += mixed.missing_loop_frames;
          if (!mixed.keep_playing) output->active.store(false, std::memory_order_release);
        }
        finalize_audio_mix(buffer);
      } else if (snapshot->active && snapshot->voice_count > 0) {
        blocked = true;
      }
      record_streaming_audio_mix_metrics(missing, missing_startup, missing_loop, blocked);
      end_streaming_audio_realtime_read();
      snapshot->readers.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (saudio_push(buffer.data(), frames) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void start_audio_output(AudioOutputState& state) {
  clear_audio_output(state);
  saudio_desc desc{};
  desc.sample_rate = kRequestedSampleRate;
  desc.num_channels = kOutputChannels;
  desc.buffer_frames = kAudioBlockFrames;
  saudio_setup(desc);
  state.device_set_up = true;
  const bool valid = saudio_isvalid();
  state.output_sample_rate = valid ? std::max(saudio_sample_rate(), 1) : kRequestedSampleRate;
  publish_audio_output_snapshot(state);
  if (valid && !state.producer.joinable()) {
    state.producer_stop.store(false, std::memory_order_release);
    state.producer = std::thread([&state] { native_audio_producer_main(state); });
  }
}

void stop_audio_output(AudioOutputState& state) {
  if (!state.device_set_up) return;
  state.producer_stop.store(true, std::memory_order_release);
  if (state.producer.joinable()) state.producer.join();
  clear_audio_output(state);
  saudio_shutdown();
  state.device_set_up = false;
}

std::vector<AudioArtifactSeekPoint> parse_audio_seek_index(std::string_view text) {
  std::vector<AudioArtifactSeekPoint> points;
  if (text.empty()) return points;
  if (text.back() == ',') text.remove_suffix(1);
  auto number = [](std::string_view digits, std::uint64_t& value) {
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return result.ec == std::errc{} && result.ptr == digits.data() + digits.size();
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view entry = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t colon = entry.find(':');
    AudioArtifactSeekPoint point;
    if (colon == std::string_view::npos || !number(entry.substr(0, colon), point.byte_offset) ||
        !number(entry.substr(colon + 1), point.granule_position)) {
      return {};
    }
    points.push_back(point);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return points;
}

void mark_audio_fetch_failed(std::unordered_map<std::uint64_t, AudioFetchFailure>& failures, std::uint64_t asset,
                             std::uint64_t content_hash, std::chrono::steady_clock::time_point now) {
  AudioFetchFailure& entry = failures[asset];
  if (entry.failures != 0 && entry.content_hash == content_hash) {
    entry.failures = std::min(entry.failures + 1, kMaxFetchFailures);
  } else {
    entry.content_hash = content_hash;
    entry.failures = 1;
  }
  entry.retry_at = now + std::chrono::milliseconds(100 << std::min<std::uint32_t>(entry.failures - 1, 5));
}

}  // namespace nalvo::runtime
