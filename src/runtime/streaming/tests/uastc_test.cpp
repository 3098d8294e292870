// UASTC textures against the reference encoder's own output: the fixtures in tests/uastc were
// made by it (make_fixtures.sh there gives the command behind each), together with its
// lossless decode of every level, which ours must match bit for bit. Then the choice of GPU
// format, and blocks a damaged file can hold.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include "ktx2_builder.h"
#include "nalvo/streaming/ktx2_container.h"
#include "nalvo/streaming/texture_artifact.h"
#include "nalvo/streaming/uastc_block.h"
#include "png_file.h"

namespace nalvo::runtime {
namespace {

const std::filesystem::path kFixtures = NALVO_UASTC_FIXTURES_DIR;

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TextureRuntimeCapabilities rgba_only() {
  TextureRuntimeCapabilities c;
  c.rgba8 = true;
  c.basis_uastc_transcode = true;
  return c;
}

TextureRuntimeCapabilities every_format() {
  TextureRuntimeCapabilities c = rgba_only();
  c.bc7 = c.bc5 = c.bc4 = c.astc_4x4 = c.etc2 = c.eac = true;
  return c;
}

TextureArtifactMetadata with_semantic(TextureSemantic semantic) {
  TextureArtifactMetadata m;
  m.semantic = static_cast<std::uint32_t>(semantic);
  return m;
}

// Level `level` of a prepared RGBA8 texture against the reference's decode of it.
void expect_level_matches(const PreparedTextureArtifact& p, std::size_t level, const std::filesystem::path& png) {
  const test::RgbaImage reference = test::read_png(png);
  const PreparedTextureMip& mip = p.mips.at(level);
  ASSERT_EQ(mip.width, reference.width) << png;
  ASSERT_EQ(mip.height, reference.height) << png;
  ASSERT_EQ(mip.size, reference.rgba.size()) << png;
  std::size_t differing = 0, first = 0;
  for (std::size_t i = 0; i < reference.rgba.size(); ++i) {
    if (p.bytes[mip.offset + i] != reference.rgba[i] && differing++ == 0) first = i / 4;
  }
  EXPECT_EQ(differing, 0u) << png << ": first differing texel (" << first % mip.width << ", " << first / mip.width << ")";
}

struct Fixture {
  const char* name;
  std::uint32_t levels;
  TextureGpuFormat format;  // sRGB unless the encoder was told the data is linear
};

const Fixture kAllFixtures[] = {
    {"photo-level0", 1, TextureGpuFormat::Rgba8Srgb},  {"photo-level1", 1, TextureGpuFormat::Rgba8Srgb},
    {"photo-level2", 1, TextureGpuFormat::Rgba8Srgb},  {"photo-level3", 1, TextureGpuFormat::Rgba8Srgb},
    {"photo-level4", 1, TextureGpuFormat::Rgba8Srgb},  {"mix-rdo", 1, TextureGpuFormat::Rgba8Srgb},
    {"mix-level4", 1, TextureGpuFormat::Rgba8Srgb},    {"duo", 1, TextureGpuFormat::Rgba8Srgb},
    {"alpha-mips", 5, TextureGpuFormat::Rgba8Srgb},    {"normal", 1, TextureGpuFormat::Rgba8Unorm},
    {"normal-xy", 1, TextureGpuFormat::Rgba8Unorm},
    {"gray-linear", 1, TextureGpuFormat::Rgba8Unorm},  {"one-texel", 1, TextureGpuFormat::Rgba8Srgb},
    {"five-by-three", 1, TextureGpuFormat::Rgba8Srgb},
};

TEST(UastcFixtures, EveryLevelDecodesAsTheReferenceDecodesIt) {
  for (const Fixture& f : kAllFixtures) {
    SCOPED_TRACE(f.name);
    const std::vector<std::uint8_t> file = read_file(kFixtures / (std::string(f.name) + ".ktx2"));
    const PreparedTextureArtifact p = prepare_texture_artifact(file, with_semantic(TextureSemantic::Color), rgba_only());
    EXPECT_EQ(p.format, f.format);
    ASSERT_EQ(p.mips.size(), f.levels);
    for (std::uint32_t level = 0; level < f.levels; ++level) {
      expect_level_matches(p, level, kFixtures / (std::string(f.name) + ".rgba." + std::to_string(level) + ".png"));
    }
  }
}

TEST(UastcFixtures, TheTargetFollowsTheSemanticAndTheDevice) {
  TextureRuntimeCapabilities no_bc7 = every_format();
  no_bc7.bc7 = false;
  TextureRuntimeCapabilities no_bc = every_format();
  no_bc.bc4 = no_bc.bc5 = no_bc.bc7 = false;
  struct Case {
    const char* fixture;
    TextureSemantic semantic;
    TextureRuntimeCapabilities caps;
    TextureGpuFormat format;
  };
  const Case cases[] = {
      {"photo-level2", TextureSemantic::Color, every_format(), TextureGpuFormat::Bc7Srgb},
      {"gray-linear", TextureSemantic::Emissive, every_format(), TextureGpuFormat::Bc7Unorm},
      {"photo-level2", TextureSemantic::Ui, no_bc7, TextureGpuFormat::Rgba8Srgb},
      {"normal", TextureSemantic::Normal, every_format(), TextureGpuFormat::Bc5Unorm},
      {"normal-xy", TextureSemantic::Normal, every_format(), TextureGpuFormat::Bc5Unorm},
      {"normal", TextureSemantic::Normal, no_bc, TextureGpuFormat::Rgba8Unorm},
      {"gray-linear", TextureSemantic::Roughness, every_format(), TextureGpuFormat::Bc4Unorm},
      {"gray-linear", TextureSemantic::Mask, every_format(), TextureGpuFormat::Bc4Unorm},
      // Not a multiple of 4 on either side: RGBA8 whatever block formats the device has.
      {"alpha-mips", TextureSemantic::Color, every_format(), TextureGpuFormat::Rgba8Srgb},
      {"five-by-three", TextureSemantic::Normal, every_format(), TextureGpuFormat::Rgba8Srgb},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> file = read_file(kFixtures / (std::string(c.fixture) + ".ktx2"));
    const PreparedTextureArtifact p = prepare_texture_artifact(file, with_semantic(c.semantic), c.caps);
    EXPECT_EQ(p.format, c.format) << c.fixture << " as semantic " << static_cast<int>(c.semantic);
    EXPECT_EQ(p.width, p.mips.at(0).width);
  }
}

TEST(UastcFixtures, RefusalsSayWhy) {
  const std::vector<std::uint8_t> photo = read_file(kFixtures / "photo-level2.ktx2");
  const std::vector<std::uint8_t> odd = read_file(kFixtures / "alpha-mips.ktx2");
  TextureRuntimeCapabilities no_rgba = every_format();
  no_rgba.rgba8 = false;
  TextureRuntimeCapabilities no_transcoder = every_format();
  no_transcoder.basis_uastc_transcode = false;
  test::Ktx2Layout etc1s;
  etc1s.vk_format = 0;
  etc1s.color_model = kKtx2ColorModelEtc1s;
  etc1s.supercompression = kKtx2SupercompressionBasisLz;
  etc1s.levels = {std::vector<std::uint8_t>(32, 1)};
  const std::vector<std::uint8_t> etc1s_file = test::build_ktx2(etc1s);
  EXPECT_EQ(error_of([&] { prepare_texture_artifact(odd, {}, no_rgba); }), "KTX2 GPU format is not supported by this runtime");
  EXPECT_EQ(error_of([&] { prepare_texture_artifact(photo, {}, no_transcoder); }),
            "runtime does not support Basis UASTC transcoding");
  EXPECT_EQ(error_of([&] { prepare_texture_artifact(etc1s_file, {}, every_format()); }),
            "transcode KTX2 Basis representation: BasisLZ/ETC1S textures are not supported, only UASTC");
}

// The UASTC blocks of a fixture's level 0.
std::vector<std::uint8_t> level0_blocks(const char* fixture) {
  const std::vector<std::uint8_t> file = read_file(kFixtures / (std::string(fixture) + ".ktx2"));
  const Ktx2Texture texture = read_ktx2_texture(file, 1u << 20);
  return {texture.image_data.begin(), texture.image_data.begin() + static_cast<std::ptrdiff_t>(texture.levels.at(0).size)};
}

void set_bits(std::uint8_t* block, std::uint32_t at, std::uint32_t count, std::uint32_t value) {
  for (std::uint32_t i = 0; i < count; ++i, ++at) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (at % 8));
    block[at / 8] = static_cast<std::uint8_t>(((value >> i) & 1u) ? block[at / 8] | bit : block[at / 8] & ~bit);
  }
}

struct Damage {
  const char* what;
  const char* fixture;
  std::uint32_t mode;  // of the block damaged
  std::uint32_t at, count, value;
};

// Fields a damaged or hostile file can set out of range, at their place in each mode's layout.
const Damage kDamages[] = {
    {"reserved mode", "photo-level2", 4, 0, 7, 0x45},
    {"two-subset pattern past its table", "photo-level3", 2, 20, 5, 30},
    {"two-subset pattern at the field's end", "photo-level3", 2, 20, 5, 31},
    {"three-subset pattern past its table", "photo-level3", 3, 20, 4, 11},
    {"mode 7 pattern past its table", "photo-level3", 7, 20, 5, 19},
    {"luminance-alpha pattern past its table", "gray-linear", 16, 29, 5, 30},
    {"EAC multiplier of zero", "alpha-mips", 9, 24, 4, 0},
};

TEST(UastcBlocks, DamagedFieldsDecodeToTheErrorColour) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    const std::vector<std::uint8_t> blocks = level0_blocks(d.fixture);
    const std::uint8_t* found = nullptr;
    for (std::size_t i = 0; i < blocks.size() && found == nullptr; i += kUastcBlockBytes) {
      UastcBlock u;
      if (unpack_uastc_block(blocks.data() + i, u) && u.mode == d.mode) found = blocks.data() + i;
    }
    ASSERT_NE(found, nullptr) << "the fixture has no block of mode " << d.mode;
    std::uint8_t block[kUastcBlockBytes];
    std::memcpy(block, found, sizeof block);
    set_bits(block, d.at, d.count, d.value);
    std::uint8_t rgba[64];
    EXPECT_FALSE(decode_uastc_block(block, rgba));
    for (int t = 0; t < 16; ++t) EXPECT_EQ(0, std::memcmp(rgba + 4 * t, kUastcErrorColor.data(), 4)) << "texel " << t;
    std::uint8_t bc7[16];
    EXPECT_FALSE(transcode_uastc_block_to_bc7(block, bc7));
  }
}

TEST(UastcBlocks, ATextureWithADamagedBlockStillPreparesAndShowsIt) {
  std::vector<std::uint8_t> file = read_file(kFixtures / "photo-level2.ktx2");  // stored without supercompression
  std::uint64_t level_offset = 0;
  std::memcpy(&level_offset, file.data() + 80, 8);
  // Block (1, 2) of the 8 x 8 becomes a reserved mode.
  std::uint8_t* block = file.data() + level_offset + (2 * 8 + 1) * kUastcBlockBytes;
  set_bits(block, 0, 7, 0x45);
  const PreparedTextureArtifact p = prepare_texture_artifact(file, with_semantic(TextureSemantic::Color), rgba_only());
  const test::RgbaImage reference = test::read_png(kFixtures / "photo-level2.rgba.0.png");
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const std::size_t at = (std::size_t{y} * 32 + x) * 4;
      const bool damaged = x / 4 == 1 && y / 4 == 2;
      EXPECT_EQ(0, std::memcmp(p.bytes.data() + at, damaged ? kUastcErrorColor.data() : reference.rgba.data() + at, 4))
          << "texel (" << x << ", " << y << ")";
    }
  }
}

}  // namespace
}  // namespace nalvo::runtime
