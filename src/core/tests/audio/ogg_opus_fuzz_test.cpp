// Bounded random mutation of Ogg Opus streams: the sniffer, inspect, the whole decode, range
// and page-slice decoding must return (never crash, which the sanitizers watch, never throw)
// and must not ask for memory far beyond what the stream's packets decode to. Half of the
// mutations get their page checksums repaired so that they reach the packet parsers.
//
// CI runs a short pass; NALVO_FUZZ_ITERATIONS raises the number of mutations per corpus file
// for a longer run by hand. NALVO_FUZZ_WRITE_CORPUS=1 rewrites the seed streams into the
// corpus folder (commit the files).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "allocation_probe.h"
#include "fuzz_mutation.h"
#include "nalvo/audio/ogg_opus_codec.h"
#include "ogg_stream_builder.h"

namespace nalvo {
namespace {

namespace fs = std::filesystem;

constexpr int kDefaultIterationsPerFile = 300;
// A few seconds of stereo float at most, whatever a damaged header or granule declares.
constexpr std::size_t kAllocationLimit = std::size_t{256} << 20;

int iterations_per_file() {
  const char* value = std::getenv("NALVO_FUZZ_ITERATIONS");
  if (value == nullptr || *value == '\0') return kDefaultIterationsPerFile;
  return std::max(1, std::atoi(value));
}

std::vector<std::pair<std::string, test::Bytes>> seed_streams() {
  std::vector<std::pair<std::string, test::Bytes>> seeds;
  for (std::uint32_t channels : {1u, 2u}) {
    DecodedAudioClip clip;
    clip.channels = channels;
    clip.samples = test::test_tone(9000, channels);
    OggOpusEncodeSettings settings;
    settings.bitrate_per_channel = 24000;
    settings.has_loop = channels == 2;
    settings.loop_start_frame = 10;
    settings.loop_end_frame = 8000;
    seeds.emplace_back(channels == 1 ? "mono.opus" : "stereo-loop.opus", encode_ogg_opus(clip, settings));
  }
  seeds.emplace_back("mixed-durations.opus",
                     test::build_ogg_stream({{test::opus_head_packet(2, 100), 0},
                                             {test::opus_tags_packet("v", {"LOOPSTART=1", "LOOPEND=900"}), 0},
                                             {test::opus_audio_packet(2, 480), 480},
                                             {test::opus_audio_packet(2, 960), 1440}}));
  return seeds;
}

std::vector<test::Bytes> corpus() {
  const fs::path dir = NALVO_OGG_CORPUS_DIR;
  const char* write = std::getenv("NALVO_FUZZ_WRITE_CORPUS");
  if (write != nullptr && std::string(write) == "1") {
    fs::create_directories(dir);
    for (const auto& [name, bytes] : seed_streams()) {
      std::ofstream out(dir / name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
  std::vector<test::Bytes> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

void exercise(const test::Bytes& bytes, const OggOpusInfo& seed_info) {
  (void)is_ogg_opus(bytes);
  OggOpusInfo info;
  std::string error;
  const bool inspected = inspect_ogg_opus(bytes, info, &error);
  const auto clip = decode_ogg_opus(bytes, nullptr, &error);
  if (clip) {
    EXPECT_TRUE(inspected);
    EXPECT_EQ(clip->samples.size(), info.frame_count * info.channels);
  }
  const OggOpusInfo& range_info = inspected ? info : seed_info;
  for (std::uint64_t first : {std::uint64_t{0}, range_info.frame_count / 2}) {
    const std::vector<float> range = decode_ogg_opus_range(bytes, range_info, first, 2000, &error);
    EXPECT_LE(range.size(), 2000u * 2);
  }
  (void)decode_ogg_opus_page_slice(bytes, range_info, 0, 0, 500, &error);
}

TEST(OggOpusFuzz, DamagedStreamsAreRefusedWithinBoundedMemory) {
  const std::vector<test::Bytes> files = corpus();
  ASSERT_FALSE(files.empty()) << "the committed corpus is missing";
  std::mt19937 rng(20240611);
  const int iterations = iterations_per_file();
  for (const test::Bytes& seed : files) {
    OggOpusInfo seed_info;
    ASSERT_TRUE(inspect_ogg_opus(seed, seed_info)) << "a corpus file no longer inspects";
    for (int i = 0; i < iterations; ++i) {
      test::Bytes bytes = test::mutate(seed, rng);
      if (i % 2 == 0) test::fix_ogg_checksums(bytes);
      test::AllocationProbe probe;
      exercise(bytes, seed_info);
      probe.stop();
      ASSERT_LE(probe.largest(), kAllocationLimit) << "iteration " << i;
    }
  }
}

}  // namespace
}  // namespace nalvo
