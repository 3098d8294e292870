// Megapixels a second of our UASTC decode to RGBA and of each transcode (BC7, BC5, BC4), on one
// thread, over a 2048 x 2048 texture and its 11 smaller mips, beside the reference encoder's own
// unpacking of the same file (`basisu -unpack FILE -no_ktx`, the whole process, which also
// writes its decodes as PNG files: a rough peer). The texture is encoded by the reference, from
// an image drawn here, when the run starts; speed_vs_reference is our rate over the reference's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "basisu_peer.h"
#include "nalvo/streaming/texture_artifact.h"
#include "png_file.h"

namespace {

namespace fs = std::filesystem;
using nalvo::TextureArtifactMetadata;
using nalvo::TextureRuntimeCapabilities;
using nalvo::runtime::TextureSemantic;


struct Texture {
  fs::path folder;
  std::vector<std::uint8_t> file;
  double megapixels = 0;  // all levels
  double reference_seconds = 0;
  std::string error;
  ~Texture() {
    if (!folder.empty()) fs::remove_all(folder);
  }
};

// Smooth colour with hard edges, noise and an alpha ramp, so the encoder uses many modes.
nalvo::runtime::test::RgbaImage draw(std::uint32_t side) {
  nalvo::runtime::test::RgbaImage image;
  image.width = image.height = side;
  image.rgba.resize(std::size_t{side} * side * 4);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = image.rgba.data() + (std::size_t{y} * side + x) * 4;
      const bool edge = ((x / 37) + (y / 23)) % 3 == 0;
      p[0] = static_cast<std::uint8_t>(127 + 120 * std::sin(x * 0.013 + y * 0.004) + (noise >> 29));
      p[1] = static_cast<std::uint8_t>(edge ? 240 - (y & 63) : 127 + 120 * std::sin(y * 0.011));
      p[2] = static_cast<std::uint8_t>(127 + 120 * std::cos((x + y) * 0.007));
      p[3] = static_cast<std::uint8_t>(((x / 64) % 4 == 0) ? (y & 255) : 255);
    }
  }
  return image;
}

const Texture& texture() {
  static const std::unique_ptr<Texture> t = [] {
    auto t = std::make_unique<Texture>();
    if (!fs::exists(VESK_BASISU_EXECUTABLE)) {
      t->error = "the reference encoder is not installed (scripts/deps.d/uastc-peer.sh)";
      return t;
    }
    std::string pattern = (fs::temp_directory_path() / "vesk-uastc-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      t->error = "no temporary folder";
      return t;
    }
    t->folder = pattern;
    nalvo::runtime::test::write_png(t->folder / "in.png", draw(2048));
    if (!nalvo::runtime::test::run_basisu({"-uastc", "-ktx2", "-mipmap", "-uastc_level", "1", "in.png", "-output_file", "t.ktx2"}, t->folder)) {
      t->error = "the reference encoder failed";
      return t;
    }
    std::ifstream in(t->folder / "t.ktx2", std::ios::binary);
    t->file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (std::uint32_t side = 2048; side >= 1; side /= 2) t->megapixels += double(side) * side / 1e6;
    const auto start = std::chrono::steady_clock::now();
    if (!nalvo::runtime::test::run_basisu({"-unpack", "t.ktx2", "-no_ktx"}, t->folder)) t->error = "the reference unpacker failed";
    t->reference_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
  }();
  return *t;
}

void transcode(benchmark::State& state, TextureSemantic semantic, bool blocks) {
  const Texture& t = texture();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  TextureRuntimeCapabilities caps;
  caps.rgba8 = caps.basis_uastc_transcode = true;
  caps.bc7 = caps.bc5 = caps.bc4 = blocks;
  TextureArtifactMetadata metadata;
  metadata.semantic = static_cast<std::uint32_t>(semantic);
  std::size_t levels = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const nalvo::runtime::PreparedTextureArtifact p = nalvo::runtime::prepare_texture_artifact(t.file, metadata, caps);
    levels = p.mips.size();
    benchmark::DoNotOptimize(p.bytes.data());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double ours = t.megapixels * static_cast<double>(state.iterations()) / seconds;
  const double reference = t.megapixels / t.reference_seconds;
  state.counters["levels"] = static_cast<double>(levels);
  state.counters["MP_per_s"] = ours;
  state.counters["reference_MP_per_s"] = reference;
  state.counters["speed_vs_reference"] = ours / reference;
}

void BM_UastcToRgba(benchmark::State& state) { transcode(state, TextureSemantic::Color, false); }
void BM_UastcToBc7(benchmark::State& state) { transcode(state, TextureSemantic::Color, true); }
void BM_UastcToBc5(benchmark::State& state) { transcode(state, TextureSemantic::Normal, true); }
void BM_UastcToBc4(benchmark::State& state) { transcode(state, TextureSemantic::Roughness, true); }

void BM_ReferenceUnpack(benchmark::State& state) {
  const Texture& t = texture();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(t.reference_seconds);
  state.counters["MP_per_s"] = t.megapixels / t.reference_seconds;
}

BENCHMARK(BM_UastcToRgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UastcToBc7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UastcToBc5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UastcToBc4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceUnpack)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
