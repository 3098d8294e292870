// Bounded random mutation of KTX2 containers (raw, Zstandard and zlib levels, GPU formats and
// UASTC, the latter prepared for each transcode target in turn) and texture fragments: preparation must return or throw std::runtime_error (never crash, which the
// sanitizers watch), and must not ask for memory far beyond what its input can describe.
//
// CI runs a short pass; NALVO_FUZZ_ITERATIONS raises the number of mutations per corpus file
// for a longer run by hand. NALVO_FUZZ_WRITE_CORPUS=1 writes the seeds into the corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <cstring>

#include "allocation_probe.h"
#include "fuzz_mutation.h"
#include "ktx2_builder.h"
#include "nalvo/streaming/texture_artifact.h"
#include "nalvo/streaming/uastc_block.h"

namespace nalvo::runtime {
namespace {

int iterations_per_file() {
  const char* value = std::getenv("NALVO_FUZZ_ITERATIONS");
  if (value == nullptr || *value == '\0') return 3000;
  return std::max(1, std::atoi(value));
}

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint32_t scheme : {kKtx2SupercompressionNone, kKtx2SupercompressionZstd, kKtx2SupercompressionZlib}) {
    test::Ktx2Layout layout;
    layout.width = 16;
    layout.height = 8;
    layout.supercompression = scheme;
    layout.levels = test::rgba_levels(16, 8, 5);
    out.push_back(test::build_ktx2(layout));
  }
  test::Ktx2Layout bc7;
  bc7.vk_format = 145;
  bc7.width = bc7.height = 8;
  bc7.levels = {std::vector<std::uint8_t>(64, 3), std::vector<std::uint8_t>(16, 4)};
  out.push_back(test::build_ktx2(bc7));
  TextureArtifactMetadata m;
  m.pixel_format = 4;
  m.range_addressable = true;
  m.levels = {{0, 8, 8, 0, 64, 64}, {1, 4, 4, 64, 16, 16}, {2, 2, 2, 80, 16, 16}};
  const std::vector<TextureArtifactRange> ranges{{0, std::vector<std::uint8_t>(64, 1)}, {1, std::vector<std::uint8_t>(16, 2)},
                                                 {2, std::vector<std::uint8_t>(16, 3)}};
  out.push_back(encode_texture_artifact_fragment(m, ranges));
  return out;
}

TEST(TextureArtifactFuzz, PreparationOnlyThrowsItsOwnErrors) {
  const std::filesystem::path folder = std::filesystem::path(NALVO_STREAMING_CORPUS_DIR) / "texture-artifact";
  if (const char* write = std::getenv("NALVO_FUZZ_WRITE_CORPUS"); write != nullptr && std::string(write) == "1") {
    std::filesystem::create_directories(folder);
    int n = 0;
    for (const auto& seed : seeds()) {
      std::ofstream(folder / ("seed-" + std::to_string(n++) + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
  }
  std::vector<std::vector<std::uint8_t>> corpus;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(corpus.empty());

  TextureRuntimeCapabilities caps;
  caps.rgba8 = caps.bc7 = caps.bc5 = caps.bc4 = caps.basis_uastc_transcode = true;
  std::mt19937 rng(4242);
  int rejected = 0, accepted = 0;
  for (const auto& file : corpus) {
    EXPECT_NO_THROW(prepare_texture_artifact(file, {}, caps)) << "a corpus file no longer prepares";
    for (int i = 0; i < iterations_per_file(); ++i) {
      const std::vector<std::uint8_t> input = nalvo::test::mutate(file, rng);
      TextureArtifactMetadata metadata;
      metadata.semantic = static_cast<std::uint32_t>(i % 9);
      nalvo::test::AllocationProbe probe;
      try {
        prepare_texture_artifact(input, metadata, caps);
        ++accepted;
      } catch (const std::runtime_error&) {
        ++rejected;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
      }
      probe.stop();
      // zlib levels may expand about a thousandfold; Zstandard ones only to their declared size.
      EXPECT_LE(probe.largest(), 1100 * input.size() + (1u << 16)) << "input of " << input.size();
    }
  }
  EXPECT_GT(rejected, 0);
  EXPECT_GT(accepted, 0);
}

// Blocks of every mode (the corpus holds one of each) with bits flipped and bytes changed, and
// wholly random ones, each in a buffer of exactly its size: decode and BC7 transcode agree on
// validity, an invalid block shows the error colour, and nothing reads past the 16 bytes.
TEST(UastcBlockFuzz, ArbitraryBlocksStayInsideThemselves) {
  const std::filesystem::path folder = std::filesystem::path(NALVO_STREAMING_CORPUS_DIR) / "uastc-block";
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(seeds.empty());
  std::mt19937 rng(87);
  const auto check = [](const std::vector<std::uint8_t>& bytes) {
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kUastcBlockBytes]);
    std::memcpy(block.get(), bytes.data(), kUastcBlockBytes);
    std::uint8_t rgba[64], bc7[16];
    const bool decoded = decode_uastc_block(block.get(), rgba);
    EXPECT_EQ(decoded, transcode_uastc_block_to_bc7(block.get(), bc7));
    for (int t = 0; !decoded && t < 16; ++t) EXPECT_EQ(0, std::memcmp(rgba + 4 * t, kUastcErrorColor.data(), 4));
    return decoded;
  };
  int valid = 0, invalid = 0;
  for (const auto& seed : seeds) {
    ASSERT_EQ(seed.size(), kUastcBlockBytes);
    EXPECT_TRUE(check(seed)) << "a corpus block no longer decodes";
    for (int i = 0; i < iterations_per_file(); ++i) {
      std::vector<std::uint8_t> block = seed;
      for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
        if (rng() % 2) {
          block[rng() % kUastcBlockBytes] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        } else {
          block[rng() % kUastcBlockBytes] = static_cast<std::uint8_t>(rng());
        }
      }
      (check(block) ? valid : invalid)++;
    }
  }
  for (int i = 0; i < 10 * iterations_per_file(); ++i) {
    std::vector<std::uint8_t> block(kUastcBlockBytes);
    for (std::uint8_t& b : block) b = static_cast<std::uint8_t>(rng());
    (check(block) ? valid : invalid)++;
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

}  // namespace
}  // namespace nalvo::runtime
