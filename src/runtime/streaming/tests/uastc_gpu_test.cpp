// The block formats UASTC textures are transcoded to, decoded by the GPU (Mesa's): BC7 from
// the UASTC fields, BC5 and BC4 from the decoded texels. Each must come within a stated
// distance (PSNR) of the reference encoder's own transcode of the same file, and of our exact
// RGBA decode.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "nalvo/streaming/texture_artifact.h"
#include "platform/headless_context.h"
#include "png_file.h"

namespace nalvo::runtime {
namespace {

const std::filesystem::path kFixtures = NALVO_UASTC_FIXTURES_DIR;

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Level 0 of a prepared texture as the GPU decodes it, RGBA8 rows top to bottom.
std::vector<std::uint8_t> gpu_decode(const PreparedTextureArtifact& p) {
  GLenum internal = 0;
  switch (p.format) {
    case TextureGpuFormat::Bc7Unorm: case TextureGpuFormat::Bc7Srgb: internal = GL_COMPRESSED_RGBA_BPTC_UNORM; break;
    case TextureGpuFormat::Bc5Unorm: internal = GL_COMPRESSED_RG_RGTC2; break;
    case TextureGpuFormat::Bc4Unorm: internal = GL_COMPRESSED_RED_RGTC1; break;
    default: ADD_FAILURE() << "not a block format: " << static_cast<int>(p.format); return {};
  }
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, internal, static_cast<GLsizei>(p.mips[0].width),
                         static_cast<GLsizei>(p.mips[0].height), 0, static_cast<GLsizei>(p.mips[0].size),
                         p.bytes.data() + p.mips[0].offset);
  std::vector<std::uint8_t> rgba(std::size_t{p.mips[0].width} * p.mips[0].height * 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glDeleteTextures(1, &texture);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  return rgba;
}

// PSNR in dB over the chosen channels (a mask, bit c for channel c); 99 when equal.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, unsigned channels) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (((channels >> (i % 4)) & 1u) == 0) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (n == 0 || sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

class UastcGpu : public ::testing::Test {
 protected:
  void SetUp() override { context_ = std::make_unique<HeadlessGlContext>(8, 8); }
  std::unique_ptr<HeadlessGlContext> context_;
};

// Where the target keeps the decoded channels: all four, red, red and green, red and alpha.
enum class Layout { Rgba, R, Rg, Ra };

std::vector<std::uint8_t> as_layout(const std::vector<std::uint8_t>& rgba, Layout layout) {
  if (layout == Layout::Rgba) return rgba;
  std::vector<std::uint8_t> out(rgba.size(), 0);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    out[i] = rgba[i];
    out[i + 1] = layout == Layout::Rg ? rgba[i + 1] : layout == Layout::Ra ? rgba[i + 3] : 0;
    out[i + 3] = 255;
  }
  return out;
}

struct Case {
  const char* fixture;
  TextureSemantic semantic;
  TextureGpuFormat format;
  Layout layout;
  const char* reference;        // the reference's transcode to the same target, decoded
  unsigned reference_channels;  // compared with it (bit c for channel c)
  double to_reference;          // least PSNR against it
  double to_decode;             // least PSNR against our RGBA decode, over the target's channels
};

// BC7 comes from the UASTC fields exactly as the reference transcodes them (the same blocks);
// BC5 and BC4 are our own encodings of the decoded texels. The reference's BC5 takes red and
// alpha whatever the file holds, so for an opaque normal map only red compares. The BC7 floor
// of 99 dB means the very same texels; the others sit 1 dB under what the fixtures give (the
// test prints them).
const Case kCases[] = {
    {"photo-level0", TextureSemantic::Color, TextureGpuFormat::Bc7Srgb, Layout::Rgba, "bc7", 0xF, 99, 46.5},
    {"photo-level1", TextureSemantic::Color, TextureGpuFormat::Bc7Srgb, Layout::Rgba, "bc7", 0xF, 99, 52},
    {"photo-level2", TextureSemantic::Color, TextureGpuFormat::Bc7Srgb, Layout::Rgba, "bc7", 0xF, 99, 52},
    {"photo-level3", TextureSemantic::Color, TextureGpuFormat::Bc7Srgb, Layout::Rgba, "bc7", 0xF, 99, 47.5},
    {"photo-level4", TextureSemantic::Color, TextureGpuFormat::Bc7Srgb, Layout::Rgba, "bc7", 0xF, 99, 47.5},
    {"mix-rdo", TextureSemantic::Color, TextureGpuFormat::Bc7Srgb, Layout::Rgba, "bc7", 0xF, 99, 53},
    {"mix-level4", TextureSemantic::Color, TextureGpuFormat::Bc7Srgb, Layout::Rgba, "bc7", 0xF, 99, 51},
    {"duo", TextureSemantic::Color, TextureGpuFormat::Bc7Srgb, Layout::Rgba, "bc7", 0xF, 99, 48},
    {"gray-linear", TextureSemantic::Emissive, TextureGpuFormat::Bc7Unorm, Layout::Rgba, "bc7", 0xF, 99, 42},
    {"normal-xy", TextureSemantic::Normal, TextureGpuFormat::Bc5Unorm, Layout::Ra, "bc5", 0x3, 52.5, 47},
    {"normal", TextureSemantic::Normal, TextureGpuFormat::Bc5Unorm, Layout::Rg, "bc5", 0x1, 51, 46},
    {"photo-level2", TextureSemantic::Normal, TextureGpuFormat::Bc5Unorm, Layout::Rg, "bc5", 0x1, 41, 36.4},
    {"gray-linear", TextureSemantic::Roughness, TextureGpuFormat::Bc4Unorm, Layout::R, "bc4", 0x1, 39.7, 33},
    {"mix-level4", TextureSemantic::Mask, TextureGpuFormat::Bc4Unorm, Layout::R, "bc4", 0x1, 45.7, 38.6},
};

unsigned layout_channels(Layout layout) { return layout == Layout::Rgba ? 0xF : layout == Layout::R ? 0x1 : 0x3; }

TEST_F(UastcGpu, BlockTargetsComeCloseToTheReferenceTranscodes) {
  TextureRuntimeCapabilities caps;
  caps.rgba8 = caps.bc7 = caps.bc5 = caps.bc4 = caps.basis_uastc_transcode = true;
  TextureRuntimeCapabilities rgba = caps;
  rgba.bc7 = rgba.bc5 = rgba.bc4 = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.fixture) + " as " + c.reference);
    const std::vector<std::uint8_t> file = read_file(kFixtures / (std::string(c.fixture) + ".ktx2"));
    TextureArtifactMetadata metadata;
    metadata.semantic = static_cast<std::uint32_t>(c.semantic);
    const PreparedTextureArtifact block = prepare_texture_artifact(file, metadata, caps);
    ASSERT_EQ(block.format, c.format);
    const PreparedTextureArtifact exact = prepare_texture_artifact(file, metadata, rgba);
    const std::vector<std::uint8_t> ours = gpu_decode(block);
    const test::RgbaImage reference = test::read_png(kFixtures / (std::string(c.fixture) + "." + c.reference + ".png"));
    const std::vector<std::uint8_t> decoded = as_layout(
        std::vector<std::uint8_t>(exact.bytes.begin(), exact.bytes.begin() + static_cast<std::ptrdiff_t>(exact.mips[0].size)), c.layout);
    const double to_reference = psnr(ours, reference.rgba, c.reference_channels);
    const double to_decode = psnr(ours, decoded, layout_channels(c.layout));
    std::printf("%-14s %-4s PSNR to the reference's transcode %.2f dB, to our decode %.2f dB (the reference's to our decode %.2f dB)\n",
                c.fixture, c.reference, to_reference, to_decode, psnr(reference.rgba, decoded, c.reference_channels));
    EXPECT_GE(to_reference, c.to_reference);
    EXPECT_GE(to_decode, c.to_decode);
  }
}

}  // namespace
}  // namespace nalvo::runtime
