#include "nalvo/streaming/texture_artifact.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "ktx2_builder.h"
#include "nalvo/streaming/ktx2_container.h"

namespace nalvo::runtime {
namespace {

using test::build_ktx2;
using test::Ktx2Layout;
using test::rgba_levels;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TextureRuntimeCapabilities all_formats() {
  TextureRuntimeCapabilities c;
  c.rgba8 = c.astc_4x4 = c.astc_6x6 = c.bc7 = c.bc5 = c.bc4 = c.etc2 = c.eac = true;
  return c;
}

TEST(TextureArtifact, Ktx2LevelsReadWithEverySupercompression) {
  for (std::uint32_t scheme : {kKtx2SupercompressionNone, kKtx2SupercompressionZstd, kKtx2SupercompressionZlib}) {
    SCOPED_TRACE(scheme);
    Ktx2Layout layout;
    layout.vk_format = 43;
    layout.width = 16;
    layout.height = 4;
    layout.supercompression = scheme;
    layout.levels = rgba_levels(16, 4, 5);
    const PreparedTextureArtifact p = prepare_texture_artifact(build_ktx2(layout), {}, all_formats());
    EXPECT_EQ(p.format, TextureGpuFormat::Rgba8Srgb);
    EXPECT_EQ(p.width, 16u);
    ASSERT_EQ(p.mips.size(), 5u);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{{16, 4}, {8, 2}, {4, 1}, {2, 1}, {1, 1}};
    for (std::size_t l = 0; l < 5; ++l) {
      EXPECT_EQ(p.mips[l].width, sizes[l].first);
      EXPECT_EQ(p.mips[l].height, sizes[l].second);
      const std::vector<std::uint8_t> got(p.bytes.begin() + static_cast<std::ptrdiff_t>(p.mips[l].offset),
                                          p.bytes.begin() + static_cast<std::ptrdiff_t>(p.mips[l].offset + p.mips[l].size));
      EXPECT_EQ(got, layout.levels[l]) << "level " << l;
    }
  }
}

TEST(TextureArtifact, Ktx2RefusalsNameTheFault) {
  const auto base = [] {
    Ktx2Layout s;
    s.levels = rgba_levels(8, 8, 4);
    return s;
  };
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> make;
    TextureRuntimeCapabilities caps;
    const char* message;
  };
  TextureRuntimeCapabilities no_rgba = all_formats();
  no_rgba.rgba8 = false;
  TextureRuntimeCapabilities small = all_formats();
  small.max_dimension_2d = 4;
  TextureRuntimeCapabilities few_mips = all_formats();
  few_mips.max_mip_count = 2;
  TextureRuntimeCapabilities basis = all_formats();
  basis.basis_uastc_transcode = true;
  const std::vector<Case> cases{
      {"empty", [] { return std::vector<std::uint8_t>{}; }, all_formats(), "KTX2 artifact is empty"},
      {"not ktx2", [] { return std::vector<std::uint8_t>(100, 7); }, all_formats(), "parse KTX2 artifact: not a KTX2 file"},
      {"cube", [&] { Ktx2Layout s = base(); s.face_count = 6; return build_ktx2(s); }, all_formats(),
       "KTX2 artifact is not a supported 2D texture"},
      {"array", [&] { Ktx2Layout s = base(); s.layer_count = 3; return build_ktx2(s); }, all_formats(),
       "KTX2 artifact is not a supported 2D texture"},
      {"too wide", [&] { return build_ktx2(base()); }, small, "KTX2 artifact exceeds runtime texture limits"},
      {"too many mips", [&] { return build_ktx2(base()); }, few_mips, "KTX2 artifact exceeds runtime texture limits"},
      {"basis", [&] { Ktx2Layout s = base(); s.vk_format = 0; s.color_model = kKtx2ColorModelUastc; return build_ktx2(s); },
       all_formats(), "runtime does not support Basis UASTC transcoding"},
      {"undefined format", [&] { Ktx2Layout s = base(); s.vk_format = 0; return build_ktx2(s); }, basis,
       "KTX2 GPU format is not supported by this runtime"},
      {"format off", [&] { return build_ktx2(base()); }, no_rgba, "KTX2 GPU format is not supported by this runtime"},
      {"unknown format", [&] { Ktx2Layout s = base(); s.vk_format = 100; return build_ktx2(s); }, all_formats(),
       "KTX2 GPU format is not supported by this runtime"},
      {"truncated", [&] { auto b = build_ktx2(base()); b.resize(b.size() - 10); return b; }, all_formats(),
       "parse KTX2 artifact: file data is inconsistent with the KTX2 format"},
      {"wrong level size", [&] { Ktx2Layout s = base(); s.levels[1].pop_back(); return build_ktx2(s); }, all_formats(),
       "parse KTX2 artifact: decompressed byte count does not match the expected level size"},
      {"zstd damaged", [&] { Ktx2Layout s = base(); s.supercompression = kKtx2SupercompressionZstd;
                             auto b = build_ktx2(s);
                             // Level 0's frame cut short by one byte.
                             std::uint64_t length = 0;
                             std::memcpy(&length, b.data() + 88, 8);
                             test::set64(b, 88, length - 1);
                             return b; }, all_formats(),
       "parse KTX2 artifact: Zstandard level data is damaged"},
      {"zlib damaged", [&] { Ktx2Layout s = base(); s.supercompression = kKtx2SupercompressionZlib;
                             auto b = build_ktx2(s); b[b.size() - 2] ^= 0xFF; return b; }, all_formats(),
       "parse KTX2 artifact: zlib level data is damaged"},
      // Level data stored raw but labelled as Zstandard: the frame check refuses it.
      {"wrong supercompression", [&] { auto b = build_ktx2(base()); b[44] = 2; return b; }, all_formats(),
       "parse KTX2 artifact: decompressed byte count does not match the expected level size"},
      {"unknown supercompression", [&] { auto b = build_ktx2(base()); b[44] = 9; return b; }, all_formats(),
       "parse KTX2 artifact: unsupported supercompression scheme"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = c.make();
    EXPECT_EQ(error_of([&] { prepare_texture_artifact(bytes, {}, c.caps); }), c.message) << c.name;
  }
}

TextureArtifactMetadata bc7_metadata() {
  TextureArtifactMetadata m;
  m.pixel_format = 4;  // ktx2-bc7
  m.color_space = 1;
  m.semantic = 0;
  m.range_addressable = true;
  // 20x12: levels 20x12 (5x3 blocks), 10x6 (3x2), 5x3 (2x1), 2x1, 1x1.
  const std::vector<std::array<std::uint32_t, 2>> sizes{{20, 12}, {10, 6}, {5, 3}, {2, 1}, {1, 1}};
  std::uint64_t offset = 0;
  for (std::uint32_t l = 0; l < sizes.size(); ++l) {
    const std::uint64_t size = ((sizes[l][0] + 3) / 4) * ((sizes[l][1] + 3) / 4) * 16;
    m.levels.push_back({l, sizes[l][0], sizes[l][1], offset, size, size});
    offset += size;
  }
  return m;
}

std::vector<TextureArtifactRange> ranges_of(const TextureArtifactMetadata& m, std::vector<std::uint32_t> levels) {
  std::vector<TextureArtifactRange> out;
  for (std::uint32_t l : levels) out.push_back({l, std::vector<std::uint8_t>(m.levels[l].byte_size, static_cast<std::uint8_t>(l + 1))});
  return out;
}

TEST(TextureArtifact, FragmentsCarryARunOfLevels) {
  const TextureArtifactMetadata m = bc7_metadata();
  // Given out of order, written by level.
  const std::vector<std::uint8_t> fragment = encode_texture_artifact_fragment(m, ranges_of(m, {3, 2, 4}));
  EXPECT_TRUE(is_texture_artifact_fragment(fragment));
  const PreparedTextureArtifact p = prepare_texture_artifact(fragment, m, all_formats());
  EXPECT_EQ(p.format, TextureGpuFormat::Bc7Srgb);
  EXPECT_EQ(p.width, 5u);
  EXPECT_EQ(p.height, 3u);
  ASSERT_EQ(p.mips.size(), 3u);
  EXPECT_EQ(p.mips[0].size, 32u);  // ceil(5/4) x ceil(3/4) x 16
  EXPECT_EQ(p.mips[1].width, 2u);
  EXPECT_EQ(p.mips[1].height, 1u);
  EXPECT_EQ(p.bytes[0], 3);
  EXPECT_EQ(p.bytes[p.mips[2].offset], 5);

  // Not consecutive: the reader refuses what the writer let through.
  const std::vector<std::uint8_t> gap = encode_texture_artifact_fragment(m, ranges_of(m, {1, 3}));
  EXPECT_EQ(error_of([&] { prepare_texture_artifact(gap, m, all_formats()); }), "texture fragment level is invalid");

  std::vector<std::uint8_t> trailing = fragment;
  trailing.push_back(0);
  EXPECT_EQ(error_of([&] { prepare_texture_artifact(trailing, m, all_formats()); }), "texture fragment contains trailing bytes");
  std::vector<std::uint8_t> cut(fragment.begin(), fragment.end() - 1);
  EXPECT_EQ(error_of([&] { prepare_texture_artifact(cut, m, all_formats()); }), "texture fragment is truncated");
  std::vector<std::uint8_t> header_cut(fragment.begin(), fragment.begin() + 22);
  EXPECT_EQ(error_of([&] { prepare_texture_artifact(header_cut, m, all_formats()); }), "texture fragment is truncated");
  std::vector<std::uint8_t> v2(fragment.begin(), fragment.begin() + 8);
  v2[4] = 2;
  EXPECT_EQ(error_of([&] { prepare_texture_artifact(v2, m, all_formats()); }), "invalid texture artifact fragment");
  std::vector<std::uint8_t> no_levels(fragment.begin(), fragment.begin() + 32);
  no_levels[28] = 0;
  EXPECT_EQ(error_of([&] { prepare_texture_artifact(no_levels, m, all_formats()); }),
            "texture fragment dimensions exceed runtime limits");
  TextureRuntimeCapabilities no_bc7 = all_formats();
  no_bc7.bc7 = false;
  EXPECT_EQ(error_of([&] { prepare_texture_artifact(fragment, m, no_bc7); }), "texture fragment GPU format is unsupported");

  // Writer refusals.
  TextureArtifactMetadata compressed = m;
  compressed.supercompression_scheme = 2;
  EXPECT_EQ(error_of([&] { encode_texture_artifact_fragment(compressed, ranges_of(m, {0})); }),
            "texture artifact does not support native range fragments");
  auto wrong = ranges_of(m, {0});
  wrong[0].bytes.pop_back();
  EXPECT_EQ(error_of([&] { encode_texture_artifact_fragment(m, wrong); }), "texture artifact range does not match manifest");
}

TEST(TextureArtifact, FragmentLevelSizesFollowTheBlockShape) {
  // An ASTC 6x6 level of 7x7 texels is 2x2 blocks of 16 bytes.
  TextureArtifactMetadata m;
  m.pixel_format = 3;
  m.range_addressable = true;
  m.levels = {{0, 7, 7, 0, 64, 64}};
  const PreparedTextureArtifact p =
      prepare_texture_artifact(encode_texture_artifact_fragment(m, ranges_of(m, {0})), m, all_formats());
  EXPECT_EQ(p.format, TextureGpuFormat::Astc6x6Unorm);
  EXPECT_EQ(p.mips[0].size, 64u);
  // EAC picks two channels for normals.
  m.pixel_format = 8;
  m.semantic = 1;
  m.levels = {{0, 4, 4, 0, 16, 16}};
  EXPECT_EQ(prepare_texture_artifact(encode_texture_artifact_fragment(m, ranges_of(m, {0})), m, all_formats()).format,
            TextureGpuFormat::EacRg11Unorm);
}

TEST(TextureArtifact, LegacyImagesMoveTheirPixels) {
  TextureImage image;
  image.width = image.height = 4;
  image.mip_count = 3;
  image.pixels.assign(84, 9);  // 64 + 16 + 4
  const PreparedTextureArtifact p = prepare_legacy_texture_artifact(image);
  EXPECT_EQ(p.format, TextureGpuFormat::Rgba8Srgb);
  ASSERT_EQ(p.mips.size(), 3u);
  EXPECT_EQ(p.mips[2].offset, 80u);
  image.pixels.push_back(0);
  EXPECT_EQ(error_of([&] { prepare_legacy_texture_artifact(image); }), "legacy texture payload has trailing bytes");
  image.pixels.resize(83);
  EXPECT_EQ(error_of([&] { prepare_legacy_texture_artifact(image); }), "legacy texture mip exceeds payload bytes");
  image.pixels.clear();
  EXPECT_EQ(error_of([&] { prepare_legacy_texture_artifact(image); }), "legacy texture payload is empty");
}

// A few hundred bytes must not make the reader allocate the gigabytes their header names: each
// level is a Zstandard frame header declaring the level's full size and no data behind it.
TEST(TextureArtifact, ZstdLevelsThatCannotHoldTheirSizeAreRefusedBeforeAllocating) {
  constexpr std::uint32_t kSide = 16384;
  constexpr std::uint32_t kLevels = 15;
  std::vector<std::uint64_t> sizes;
  for (std::uint32_t l = 0, side = kSide; l < kLevels; ++l, side = side > 1 ? side / 2 : 1) {
    sizes.push_back(std::uint64_t{side} * side * 4);
  }
  Ktx2Layout layout;
  layout.width = kSide;
  layout.height = kSide;
  for (std::uint64_t size : sizes) {
    // Magic, a single-segment frame with an 8-byte content size, then one byte of a block header.
    std::vector<std::uint8_t> frame{0x28, 0xB5, 0x2F, 0xFD, 0xE0};
    for (int k = 0; k < 8; ++k) frame.push_back(static_cast<std::uint8_t>(size >> (8 * k)));
    frame.push_back(0);
    layout.levels.push_back(frame);
  }
  std::vector<std::uint8_t> bytes = build_ktx2(layout);
  bytes[44] = static_cast<std::uint8_t>(kKtx2SupercompressionZstd);
  for (std::uint32_t l = 0; l < kLevels; ++l) test::set64(bytes, 80 + 24 * l + 16, sizes[l]);
  ASSERT_LT(bytes.size(), 1024u);
  EXPECT_EQ(error_of([&] { read_ktx2_texture(bytes, std::uint64_t{1} << 32); }),
            "decompressed byte count does not match the expected level size");
}

TEST(TextureArtifact, DimensionRules) {
  struct Case {
    TextureQualityDemand demand;
    std::uint32_t maximum;
    std::uint32_t expected;
  };
  const std::vector<Case> cases{
      {{200, 1, false, false}, 4096, 1024},  // 270
      {{200, 1, false, true}, 4096, 256},
      {{200, 1, false, false}, 0, 64},
      {{200, 8, false, false}, 4096, 1024},  // the scale counts as 2: 540
      {{400, 8, false, false}, 4096, 4096},  // 1080
      {{40, 1, true, false}, 4096, 256},     // 80
      {{0, 1, false, false}, 4096, 64},
  };
  for (const Case& c : cases) EXPECT_EQ(select_texture_maximum_dimension(c.demand, c.maximum), c.expected) << c.demand.screen_pixels;

  struct Satisfaction {
    std::uint32_t demand, delivered, native;
    bool satisfied;
  };
  for (Satisfaction c : {Satisfaction{512, 512, 0, true}, Satisfaction{512, 256, 0, false},
                         Satisfaction{512, 256, 256, true}, Satisfaction{512, 300, 300, true}, Satisfaction{0, 1, 0, true},
                         Satisfaction{512, 128, 256, false}}) {
    EXPECT_EQ(texture_artifact_satisfies_demand(c.demand, c.delivered, c.native), c.satisfied)
        << c.demand << " " << c.delivered << " " << c.native;
  }
  EXPECT_EQ(update_texture_native_maximum_dimension(0, 1024, 700, true), 700u);
  EXPECT_EQ(update_texture_native_maximum_dimension(0, 1024, 700, false), 0u) << "only a final tier tells";
  EXPECT_EQ(update_texture_native_maximum_dimension(900, 1024, 700, true), 900u) << "never shrinks";
  EXPECT_EQ(update_texture_native_maximum_dimension(0, 256, 256, true), 0u) << "the requested size itself says nothing";
  EXPECT_FALSE(texture_gpu_format_compatible(TextureGpuFormat::None, all_formats()));
  EXPECT_FALSE(texture_gpu_format_compatible(static_cast<TextureGpuFormat>(15), all_formats()));
}

}  // namespace
}  // namespace nalvo::runtime
