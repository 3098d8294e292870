// The player's frame on Mesa's software rasteriser: the demo scene (meshes, materials, shadows,
// ambient occlusion, bloom, UI text) rendered headless at 1280 × 720 for 300 frames at each
// quality level of the frame plan, and once with the adaptive plan. Each run reports the median
// and 95th-percentile frame time and the frames per second they allow; the adaptive run also
// reports the level it settled on. There is no installable program that renders this scene, so
// the figures stand alone; VESK_RENDER_BENCH_FRAMES changes the number of frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "demo_scene.h"
#include "nalvo/frame/scene_render.h"

namespace {

int bench_frames() {
  const char* value = std::getenv("VESK_RENDER_BENCH_FRAMES");
  return value != nullptr && *value != '\0' ? std::max(std::atoi(value), 1) : 300;
}

void run(benchmark::State& state, std::optional<uint32_t> level) {
  const nalvo::CookedSceneSnapshot scene = nalvo::frame::testing::demo_scene();
  nalvo::frame::SceneRenderOptions options;
  options.width = 1280;
  options.height = 720;
  options.frames = bench_frames();
  options.quality_level = level;
  for (auto _ : state) {
    nalvo::frame::SceneRenderReport report = nalvo::frame::render_scene(scene, options);
    if (!report.ok) {
      state.SkipWithError(report.error.c_str());
      return;
    }
    // The first frames build targets and upload meshes; the figures are of the frames after.
    std::vector<double> steady(report.frame_milliseconds.begin() + std::min<size_t>(10, report.frame_milliseconds.size()),
                               report.frame_milliseconds.end());
    const double median = nalvo::frame::percentile(steady, 0.5);
    const double p95 = nalvo::frame::percentile(steady, 0.95);
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = p95;
    state.counters["median_fps"] = median > 0 ? 1000.0 / median : 0;
    state.counters["final_level"] = report.final_quality_level;
    std::printf("%-9s 1280x720, %zu frames: median %.2f ms (%.1f fps), 95th percentile %.2f ms (%.1f fps), level %u\n",
                level ? ("level " + std::to_string(*level)).c_str() : "adaptive", steady.size(), median, 1000.0 / median,
                p95, 1000.0 / p95, report.final_quality_level);
    std::fflush(stdout);
  }
}

void BM_QualityLevel(benchmark::State& state) { run(state, static_cast<uint32_t>(state.range(0))); }
void BM_AdaptivePlan(benchmark::State& state) { run(state, std::nullopt); }

BENCHMARK(BM_QualityLevel)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdaptivePlan)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
