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
#include <fstream>
#include <thread>
#include <vector>

#include "platform/audio.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = 1024;

std::atomic<long> frames_generated{0};

float tone(long frame, int channel) {
  // 440 Hz on the left, 660 Hz at half volume on the right.
  double t = static_cast<double>(frame) / kRate;
  return channel == 0 ? static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * t))
                      : static_cast<float>(0.25 * std::sin(2.0 * M_PI * 660.0 * t));
}

void stream(float* buffer, int num_frames, int num_channels) {
  long start = frames_generated.load();
  for (int f = 0; f < num_frames; ++f)
    for (int c = 0; c < num_channels; ++c) buffer[f * num_channels + c] = tone(start + f, c);
  frames_generated += num_frames;
}

TEST(AudioDisk, ToneReachesTheDiskDriverUnchanged) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("platform-audio-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "out.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "1", 1);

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

  std::vector<char> bytes;
  {
    std::ifstream again(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>());
  }
  size_t frames_written = bytes.size() / (sizeof(float) * kChannels);
  ASSERT_GE(frames_written, static_cast<size_t>(4 * kFrames));
  std::vector<float> written(frames_written * kChannels);
  std::memcpy(written.data(), bytes.data(), written.size() * sizeof(float));
  for (size_t f = 0; f < frames_written; ++f) {
    for (int c = 0; c < kChannels; ++c) {
      ASSERT_EQ(written[f * kChannels + c], tone(static_cast<long>(f), c)) << "frame " << f << " channel " << c;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
