// Plays a generated tone through SDL2's disk driver and reads the samples back from the file
// the driver wrote: the stream callback's samples must reach the device unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = 1024;

std::atomic<long> frames_generated{0};

float tone(long frame, int channel) {
  // 440 Hz on the left, 660 Hz at half volume on the right; the phase offset makes the first
  // frame non-zero so that it can be told from the silence a device plays before it starts.
  double t = static_cast<double>(frame) / kRate;
  return channel == 0 ? static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * t + 0.5))
                      : static_cast<float>(0.25 * std::sin(2.0 * M_PI * 660.0 * t + 0.5));
}

void stream(float* buffer, int num_frames, int num_channels) {
  long start = frames_generated.load();
  for (int f = 0; f < num_frames; ++f)
    for (int c = 0; c < num_channels; ++c) buffer[f * num_channels + c] = tone(start + f, c);
  frames_generated += num_frames;
}

std::filesystem::path fresh_dir() {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("platform-audio-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir;
}

void use_disk_driver(const std::filesystem::path& file) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "1", 1);
}

class TempDir {
 public:
  TempDir() : path_(fresh_dir()) {}
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Index of the first sample of the first frame that is not silence.
size_t first_sound(const std::vector<float>& samples) {
  size_t start = 0;
  while (start + 1 < samples.size() && samples[start] == 0.0f && samples[start + 1] == 0.0f) start += kChannels;
  return start;
}

std::vector<float> read_samples(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

TEST(AudioDisk, ToneReachesTheDiskDriverUnchanged) {
  TempDir dir;
  std::filesystem::path file = dir.path() / "out.raw";
  use_disk_driver(file);

  saudio_desc desc{};
  desc.sample_rate = kRate;
  desc.num_channels = kChannels;
  desc.buffer_frames = kFrames;
  desc.stream_cb = stream;
  saudio_setup(desc);
  ASSERT_TRUE(saudio_isvalid());
  EXPECT_EQ(saudio_sample_rate(), kRate);
  EXPECT_EQ(saudio_channels(), kChannels);
  EXPECT_EQ(saudio_buffer_frames(), kFrames);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (frames_generated.load() < 8 * kFrames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  saudio_shutdown();
  ASSERT_GE(frames_generated.load(), 8 * kFrames);

  std::vector<float> written = read_samples(file);
  size_t start = first_sound(written);
  // The driver keeps writing silence while the device is still paused, one whole buffer at a
  // time (more of them on a busy machine); the tone must start on a buffer boundary.
  EXPECT_EQ(start % static_cast<size_t>(kFrames * kChannels), 0u) << "silence before the start is whole buffers";
  size_t frames_written = (written.size() - start) / kChannels;
  ASSERT_GE(frames_written, static_cast<size_t>(4 * kFrames));
  // What follows the last frame the stream made is the driver's silence while the device
  // closes (a whole buffer of it on a busy machine), not part of the tone.
  const size_t frames_made = std::min(frames_written, static_cast<size_t>(frames_generated.load()));
  for (size_t f = 0; f < frames_made; ++f) {
    for (int c = 0; c < kChannels; ++c) {
      ASSERT_EQ(written[start + f * kChannels + c], tone(static_cast<long>(f), c)) << "frame " << f << " channel " << c;
    }
  }
}

TEST(AudioDisk, PushedFramesPlayInOrderThenSilence) {
  TempDir dir;
  std::filesystem::path file = dir.path() / "push.raw";
  use_disk_driver(file);
  saudio_desc desc{};
  desc.sample_rate = kRate;
  desc.num_channels = kChannels;
  desc.buffer_frames = kFrames;
  desc.packet_frames = 256;
  desc.num_packets = 16;  // room for 4096 frames
  saudio_setup(desc);
  ASSERT_TRUE(saudio_isvalid());
  std::vector<float> tone_frames(3000 * kChannels);
  for (int f = 0; f < 3000; ++f)
    for (int c = 0; c < kChannels; ++c) tone_frames[f * kChannels + c] = tone(f, c);
  int pushed = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pushed < 3000 && std::chrono::steady_clock::now() < deadline) {
    int n = std::min(saudio_expect(), 3000 - pushed);
    if (n > 0) pushed += saudio_push(&tone_frames[pushed * kChannels], n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(pushed, 3000);
  // Let the device drain what was pushed and play some silence after it.
  while (saudio_expect() < 4096 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  saudio_shutdown();
  std::vector<float> written = read_samples(file);
  ASSERT_GE(written.size(), static_cast<size_t>(3000 * kChannels));
  size_t start = first_sound(written);
  ASSERT_LE(start + 3000 * kChannels, written.size());
  for (int i = 0; i < 3000 * kChannels; ++i) ASSERT_EQ(written[start + i], tone_frames[i]) << i;
  for (size_t i = start + 3000 * kChannels; i < written.size(); ++i) ASSERT_EQ(written[i], 0.0f) << "silence after";
}

}  // namespace

namespace {

std::vector<std::pair<std::uint32_t, std::string>> logged;

void record_log(const char*, std::uint32_t level, std::uint32_t, const char* message, std::uint32_t, const char*,
                void*) {
  logged.emplace_back(level, message != nullptr ? message : "");
}

}  // namespace

// Without a device the output says so once, a warning that sound is off with SDL's reason,
// and nothing else reaches the terminal: ALSA's own account of its failed search (nine lines
// on a machine without a card) stays out of it.
TEST(PlatformAudio, WithoutADeviceSoundIsOffInOneLine) {
  for (const char* driver : {"no-such-driver", "alsa"}) {
    SCOPED_TRACE(driver);
    setenv("SDL_AUDIODRIVER", driver, 1);
    logged.clear();
    saudio_desc desc{};
    desc.sample_rate = kRate;
    desc.num_channels = kChannels;
    desc.logger.func = record_log;
    ::testing::internal::CaptureStderr();
    saudio_setup(desc);
    const bool opened = saudio_isvalid();
    saudio_shutdown();
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    if (opened) GTEST_SKIP() << "this machine has a sound device";
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, 2u) << "a warning";
    EXPECT_EQ(logged[0].second.rfind("sound is off: ", 0), 0u) << logged[0].second;
    EXPECT_EQ(terminal, "");
  }
}
