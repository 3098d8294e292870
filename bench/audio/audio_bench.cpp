// Opus decode speed beside opusdec on the same opusenc file in the same run (goal: at least
// 0.9 of opusdec's speed), and the mixer's cost for 64 voices in percent of one core at
// 48 kHz (goal: under 5 %).
//
// opusdec is timed as a whole process writing float PCM to /dev/null; the ratio printed is
// opusdec's time over ours, so above 1 means faster than opusdec.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

#include "../support/outcome.h"
#include "nalvo/audio/audio_mixer.h"
#include "nalvo/audio/ogg_opus_codec.h"
#include "nalvo/audio/streaming_audio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSeconds = 60;

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<float> music(std::uint64_t frames, std::uint32_t channels) {
  std::vector<float> pcm(frames * channels);
  for (std::uint64_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / 48000.0;
    for (std::uint32_t c = 0; c < channels; ++c) {
      double v = 0;
      for (int h = 1; h <= 5; ++h) v += std::sin(2 * std::numbers::pi * (110.0 * h * (c + 1) + 3 * std::sin(t)) * t) / h;
      pcm[f * channels + c] = static_cast<float>(0.2 * v);
    }
  }
  return pcm;
}

// A 60-second stereo file written by opusenc from a WAV of the same signal.
struct OpusencFile {
  fs::path folder;
  fs::path path;
  std::vector<std::uint8_t> bytes;
  OpusencFile() {
    std::string pattern = (fs::temp_directory_path() / "vesk-audio-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    folder = pattern;
    const std::vector<float> pcm = music(kSeconds * 48000, 2);
    std::vector<std::uint8_t> wav;
    auto put = [&](std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto data = static_cast<std::uint32_t>(pcm.size() * 2);
    wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
    put(36 + data, 4);
    wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4), put(1, 2), put(2, 2), put(48000, 4), put(48000 * 4, 4), put(4, 2), put(16, 2);
    wav.insert(wav.end(), {'d', 'a', 't', 'a'});
    put(data, 4);
    for (float s : pcm) put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767))), 2);
    std::ofstream(folder / "in.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                              static_cast<std::streamsize>(wav.size()));
    path = folder / "in.opus";
    if (run({"opusenc", "--quiet", "--bitrate", "128", (folder / "in.wav").string(), path.string()}) != 0) {
      throw std::runtime_error("opusenc failed");
    }
    fs::remove(folder / "in.wav");
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ~OpusencFile() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

OpusencFile& opus_file() {
  static OpusencFile file;
  return file;
}

double our_seconds = 0, opusdec_seconds = 0;

void print_decode_ratio() {
  if (our_seconds > 0 && opusdec_seconds > 0) {
    std::printf("Opus decode: ours %.1f ms, opusdec %.1f ms per 60 s stereo file; speed ratio ours/opusdec %.2fx (goal >= 0.9x)\n",
                our_seconds * 1000, opusdec_seconds * 1000, opusdec_seconds / our_seconds);
  }
}

void BM_OpusDecodeOurs(benchmark::State& state) {
  const auto& bytes = opus_file().bytes;
  double total = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto clip = nalvo::decode_ogg_opus(bytes);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!clip) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(clip);
    state.SetIterationTime(seconds);
    total += seconds;
  }
  our_seconds = total / static_cast<double>(state.iterations());
  state.counters["audio_seconds_per_second"] = kSeconds / our_seconds;
}
BENCHMARK(BM_OpusDecodeOurs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_OpusDecodeOpusdec(benchmark::State& state) {
  const std::string path = opus_file().path.string();
  double total = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    if (run({"opusdec", "--quiet", "--rate", "48000", "--float", path, "/dev/null"}) != 0) state.SkipWithError("opusdec failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  opusdec_seconds = total / static_cast<double>(state.iterations());
  state.counters["audio_seconds_per_second"] = kSeconds / opusdec_seconds;
  print_decode_ratio();
}
BENCHMARK(BM_OpusDecodeOpusdec)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// 64 stereo voices, half of them spatial and looping, mixed block by block as the producer
// does; the counter is the CPU share of one core that real-time playback would take.
void mix_64_voices(benchmark::State& state, const std::vector<std::shared_ptr<const nalvo::AudioSampleSource>>& sources) {
  using namespace nalvo::runtime;
  std::vector<AudioPlaybackVoice> voices(64);
  for (std::size_t v = 0; v < voices.size(); ++v) {
    voices[v].source = sources[v % sources.size()];
    voices[v].loop = true;
    voices[v].spatial = v % 2 == 1;
    voices[v].target_gain = 0.1f;
    voices[v].target_left = 0.3f;
    voices[v].target_right = 0.9f;
    voices[v].position = static_cast<double>(v * 333);
  }
  std::vector<float> block(1024 * 2);
  std::uint64_t frames = 0;
  double cpu = 0;
  for (auto _ : state) {
    const std::clock_t started = std::clock();
    std::fill(block.begin(), block.end(), 0.0f);
    begin_streaming_audio_realtime_read();
    for (AudioPlaybackVoice& voice : voices) mix_audio_voice(block, 2, 48000, voice);
    finalize_audio_mix(block);
    end_streaming_audio_realtime_read();
    cpu += static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    frames += 1024;
    benchmark::DoNotOptimize(block.data());
  }
  const double audio_seconds = static_cast<double>(frames) / 48000.0;
  state.counters["percent_of_one_core"] = 100.0 * cpu / audio_seconds;
}

void BM_Mixer64VoicesInMemory(benchmark::State& state) {
  auto clip = nalvo::decode_ogg_opus(opus_file().bytes);
  mix_64_voices(state, {clip});
}
BENCHMARK(BM_Mixer64VoicesInMemory)->Unit(benchmark::kMicrosecond);

// The same voices reading resident pages of streamed sources (the player's path).
void BM_Mixer64VoicesStreamed(benchmark::State& state) {
  using namespace nalvo::runtime;
  const auto& bytes = opus_file().bytes;
  nalvo::OggOpusInfo info;
  nalvo::inspect_ogg_opus(bytes, info);
  info.frame_count = std::min<std::uint64_t>(info.frame_count, 16384 * 8);  // pages that fit the budget
  std::vector<std::shared_ptr<const nalvo::AudioSampleSource>> sources;
  for (int s = 0; s < 4; ++s) {
    StreamingOggOpusArtifact artifact{info, bytes.size(), [&bytes](std::uint64_t offset, std::uint64_t length, AudioRangeCompletion done) {
                                        done(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                                                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)));
                                      },
                                      ""};
    auto source = make_streaming_ogg_opus_source("audio:bench-" + std::to_string(s), artifact);
    source->request_audio_frames(0, info.frame_count, true);
    sources.push_back(source);
  }
  // Wait until every page is resident.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (bool ready = false; !ready && Clock::now() < deadline;) {
    ready = true;
    for (const auto& source : sources) {
      source->request_audio_frames(0, info.frame_count, true);
      for (std::uint64_t f = 0; f < info.frame_count; f += 16384) {
        float value;
        ready = ready && source->audio_sample_at(f, 0, value);
      }
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  mix_64_voices(state, sources);
}
BENCHMARK(BM_Mixer64VoicesStreamed)->Unit(benchmark::kMicrosecond);

}  // namespace

// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
