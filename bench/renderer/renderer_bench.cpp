// The player's frame on Mesa's software rasteriser: the test scene (meshes, materials, shadows,
// ambient occlusion, bloom, UI text) rendered headless at 1280 × 720 for 300 frames at each
// quality level of the frame plan, and once with the adaptive plan; then, in the same run, the
// bundled demo as the player opens it and a thousand boxes falling onto a ground, both lit by a
// shadow-casting sun and simulated, at the best level and with the adaptive plan. Each run
// reports the median and 95th-percentile frame time and the frames per second they allow, and
// the level it ended at; the demo is also drawn without its ambient occlusion, its shadows or
// both, which shows what each costs. Last, the demo and the thousand boxes are drawn with runs of
// primitives as instanced draws beside the same scene drawn one primitive at a time, alternating
// twice so a change of machine load falls on both; it prints both medians, their ratio and
// whether the instanced frame meets its goal (the demo 30 fps, the boxes 20 fps), then the CPU
// time a frame takes over all threads and on the rendering thread, which load changes least. There is no
// installable program that renders these scenes, so the figures stand alone;
// VESK_RENDER_BENCH_FRAMES changes the number of frames, and VESK_RENDER_BENCH_PNG names a folder
// for the last frame of each way of drawing in the comparison, to look at side by side.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "demo_scene.h"
#include "nalvo/frame/scene_render.h"
#include "nalvo/payloads/component_payloads.h"
#include "renderer_state.h"
#include "scene_description.h"

namespace {

int bench_frames() {
  const char* value = std::getenv("VESK_RENDER_BENCH_FRAMES");
  return value != nullptr && *value != '\0' ? std::max(std::atoi(value), 1) : 300;
}

nalvo::ComponentRecord record(const char* type, nalvo::Bytes payload) {
  return {nalvo::make_component_type_id(type), std::move(payload)};
}

nalvo::CookedEntity entity(const std::string& path, std::vector<nalvo::ComponentRecord> components) {
  nalvo::CookedEntity e;
  e.entity_id = nalvo::make_stable_entity_id(path);
  e.entity_path = path;
  e.components = std::move(components);
  return e;
}

nalvo::Transform at(std::array<float, 3> t, std::array<float, 3> r = {0, 0, 0}) {
  nalvo::Transform x;
  x.translation = t;
  x.rotation_radians = r;
  return x;
}

// Boxes of half a unit in a 10 × 10 grid of columns over a 24-unit ground, each a dynamic body,
// dropped from staggered heights so they are still falling and tumbling through the run.
nalvo::CookedSceneSnapshot falling_boxes(int count) {
  nalvo::CookedSceneSnapshot s;
  s.revision = 1;
  s.world_settings.background_color = {0.05f, 0.07f, 0.1f};
  s.world_settings.ambient_color = {0.2f, 0.2f, 0.22f};
  s.world_settings.ambient_occlusion_enabled = true;
  s.world_settings.ambient_occlusion_strength = 1.2f;
  s.world_settings.shadows_enabled = true;
  nalvo::Camera camera;
  camera.fov_degrees = 60;
  camera.near_clip = 0.1f;
  camera.far_clip = 200;
  camera.primary = true;
  nalvo::Light sun;
  sun.kind = 1;
  sun.color = {1, 0.96f, 0.9f};
  sun.intensity = 2;
  sun.casts_shadows = true;
  s.entities.push_back(
      entity("/World/Camera", {record("Transform", nalvo::encode_transform_payload(at({0, 9, 22}, {-0.4f, 0, 0}))),
                               record("Camera", nalvo::encode_camera_payload(camera))}));
  s.entities.push_back(
      entity("/World/Sun", {record("Transform", nalvo::encode_transform_payload(at({0, 0, 0}, {-0.6f, 1.0f, 0}))),
                            record("Light", nalvo::encode_light_payload(sun))}));
  const nalvo::RenderShape ground{0, {0.35f, 0.4f, 0.35f, 1}, {24, 1, 24}};
  const nalvo::RigidBody ground_body{0, 1, 0, 0.8f, 0, 0, {24, 1, 24}};
  s.entities.push_back(entity("/World/Ground", {record("Transform", nalvo::encode_transform_payload(at({0, -0.5f, 0}))),
                                                record("RenderShape", nalvo::encode_render_shape_payload(ground)),
                                                record("RigidBody", nalvo::encode_rigid_body_payload(ground_body))}));
  const nalvo::RigidBody box_body{1, 1, 1, 0.6f, 0.1f, 1, {0.5f, 0.5f, 0.5f}};
  for (int i = 0; i < count; ++i) {
    const float x = static_cast<float>(i % 10) - 4.5f, z = static_cast<float>((i / 10) % 10) - 4.5f;
    const float y = 1.0f + 0.75f * static_cast<float>(i / 100) + 0.05f * static_cast<float>(i % 7);
    const nalvo::RenderShape box{
        0,
        {0.3f + 0.07f * static_cast<float>(i % 10), 0.5f, 0.9f - 0.07f * static_cast<float>(i % 10), 1},
        {0.5f, 0.5f, 0.5f}};
    s.entities.push_back(entity(
        "/World/Box" + std::to_string(i),
        {record("Transform", nalvo::encode_transform_payload(at(
                                 {x, y, z}, {0.3f * static_cast<float>(i % 5), 0.2f * static_cast<float>(i % 3), 0}))),
         record("RenderShape", nalvo::encode_render_shape_payload(box)),
         record("RigidBody", nalvo::encode_rigid_body_payload(box_body))}));
  }
  return s;
}

void run_scene(benchmark::State& state, const char* name, const nalvo::CookedSceneSnapshot& scene,
               std::optional<uint32_t> level) {
  nalvo::frame::SceneRenderOptions options;
  options.width = 1280;
  options.height = 720;
  options.frames = bench_frames();
  options.quality_level = level;
  setenv("SDL_AUDIODRIVER", "dummy", 0);  // the frame alone, not a sound device
  for (auto _ : state) {
    nalvo::frame::SceneRenderReport report = nalvo::frame::render_scene(scene, options);
    if (!report.ok) {
      state.SkipWithError(report.error.c_str());
      return;
    }
    // The first frames build targets and upload meshes; the figures are of the frames after.
    std::vector<double> steady(
        report.frame_milliseconds.begin() + std::min<size_t>(10, report.frame_milliseconds.size()),
        report.frame_milliseconds.end());
    const double median = nalvo::frame::percentile(steady, 0.5);
    const double p95 = nalvo::frame::percentile(steady, 0.95);
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = p95;
    state.counters["median_fps"] = median > 0 ? 1000.0 / median : 0;
    state.counters["final_level"] = report.final_quality_level;
    std::printf(
        "%-16s %-9s 1280x720, %zu frames: median %.2f ms (%.1f fps), 95th percentile %.2f ms (%.1f fps), level %u\n",
        name, level ? ("level " + std::to_string(*level)).c_str() : "adaptive", steady.size(), median, 1000.0 / median,
        p95, 1000.0 / p95, report.final_quality_level);
    std::fflush(stdout);
  }
}

std::optional<uint32_t> level_of(const benchmark::State& state) {
  if (state.range(0) < 0) return std::nullopt;
  return static_cast<uint32_t>(state.range(0));
}

void BM_QualityLevel(benchmark::State& state) {
  run_scene(state, "test scene", nalvo::frame::testing::demo_scene(), static_cast<uint32_t>(state.range(0)));
}
void BM_AdaptivePlan(benchmark::State& state) {
  run_scene(state, "test scene", nalvo::frame::testing::demo_scene(), std::nullopt);
}
// Range -1 is the adaptive plan.
void BM_BundledDemo(benchmark::State& state) {
  run_scene(state, "bundled demo", nalvo::demo::read_scene_description(DEMO_DESCRIPTION).snapshot, level_of(state));
}
// Where the demo's frame goes: at the best level with ambient occlusion, shadows or both left out.
void BM_BundledDemoWithout(benchmark::State& state) {
  nalvo::CookedSceneSnapshot scene = nalvo::demo::read_scene_description(DEMO_DESCRIPTION).snapshot;
  const bool no_occlusion = (state.range(0) & 1) != 0, no_shadows = (state.range(0) & 2) != 0;
  scene.world_settings.ambient_occlusion_enabled = !no_occlusion;
  scene.world_settings.shadows_enabled = !no_shadows;
  const char* name = no_occlusion && no_shadows ? "demo, no AO/sh" : no_occlusion ? "demo, no AO" : "demo, no shadow";
  run_scene(state, name, scene, 0);
}
void BM_ThousandBoxes(benchmark::State& state) {
  run_scene(state, "1,000 boxes", falling_boxes(1000), level_of(state));
}

double cpu_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One run of `scene` with instanced drawing on or off: the wall time of its steady frames and the
// CPU time they took, over all threads (the rasteriser's included) and on the rendering thread
// alone. The CPU time is what a loaded machine changes least.
struct SteadyRun {
  std::vector<double> frames;
  double cpu_ms = 0, render_thread_cpu_ms = 0;
  int cpu_frames = 0;
};

std::optional<SteadyRun> steady_frames(const nalvo::CookedSceneSnapshot& scene, std::optional<uint32_t> level,
                                       bool instanced, int frames, const std::string& png_path, std::string& error) {
  nalvo::frame::SceneRenderOptions options;
  options.png_path = png_path;
  options.width = 1280;
  options.height = 720;
  options.frames = frames;
  options.quality_level = level;
  SteadyRun run;
  int frame = 0;
  double process_start = 0, thread_start = 0;
  options.before_frame = [&] {
    nalvo::render::renderer_state().instancing.enabled = instanced;
    const double process = cpu_ms(CLOCK_PROCESS_CPUTIME_ID), thread = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    if (frame == 10) {
      process_start = process;
      thread_start = thread;
    } else if (frame > 10) {
      run.cpu_ms = process - process_start;
      run.render_thread_cpu_ms = thread - thread_start;
      run.cpu_frames = frame - 10;
    }
    ++frame;
  };
  nalvo::frame::SceneRenderReport report = nalvo::frame::render_scene(scene, options);
  if (!report.ok) {
    error = report.error;
    return std::nullopt;
  }
  run.frames.assign(report.frame_milliseconds.begin() + std::min<size_t>(10, report.frame_milliseconds.size()),
                    report.frame_milliseconds.end());
  return run;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

void run_instancing_comparison(benchmark::State& state, const char* name, const char* slug,
                               const nalvo::CookedSceneSnapshot& scene, double goal_ms) {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  const std::optional<uint32_t> level = level_of(state);
  const int frames = std::max(bench_frames() / 2, 12);
  for (auto _ : state) {
    SteadyRun single, instanced;
    std::string error;
    for (int round = 0; round < 2; ++round) {
      for (bool on : {false, true}) {
        std::string png;
        if (const char* folder = std::getenv("VESK_RENDER_BENCH_PNG"); folder != nullptr && *folder != '\0' && round == 0) {
          png = std::string(folder) + "/" + slug + "-" + (level ? "level" + std::to_string(*level) : "adaptive") +
                (on ? "-instanced" : "-single") + ".png";
        }
        std::optional<SteadyRun> steady = steady_frames(scene, level, on, frames, png, error);
        if (!steady) {
          state.SkipWithError(error.c_str());
          return;
        }
        SteadyRun& into = on ? instanced : single;
        into.frames.insert(into.frames.end(), steady->frames.begin(), steady->frames.end());
        into.cpu_ms += steady->cpu_ms;
        into.render_thread_cpu_ms += steady->render_thread_cpu_ms;
        into.cpu_frames += steady->cpu_frames;
      }
    }
    const double single_ms = nalvo::frame::percentile(single.frames, 0.5);
    const double instanced_ms = nalvo::frame::percentile(instanced.frames, 0.5);
    auto per_frame = [](double total, int count) { return count > 0 ? total / count : 0.0; };
    const double single_cpu = per_frame(single.cpu_ms, single.cpu_frames);
    const double instanced_cpu = per_frame(instanced.cpu_ms, instanced.cpu_frames);
    state.counters["single_median_ms"] = single_ms;
    state.counters["instanced_median_ms"] = instanced_ms;
    state.counters["ratio"] = single_ms > 0 ? instanced_ms / single_ms : 0;
    state.counters["single_cpu_ms"] = single_cpu;
    state.counters["instanced_cpu_ms"] = instanced_cpu;
    const std::string level_text = level ? "level " + std::to_string(*level) : "adaptive";
    const char* level_name = level_text.c_str();
    std::printf(
        "%-16s %-9s 1280x720, %zu + %zu frames: one draw per item %.2f ms (%.1f fps), instanced %.2f ms (%.1f fps), "
        "ratio %.2f; goal %.0f ms: %s (load average %s)\n",
        name, level_name, single.frames.size(), instanced.frames.size(), single_ms, 1000.0 / single_ms, instanced_ms,
        1000.0 / instanced_ms, instanced_ms / single_ms, goal_ms, instanced_ms <= goal_ms ? "met" : "not met",
        load_average().c_str());
    std::printf(
        "%-16s %-9s CPU a frame, all threads (rendering thread): one draw per item %.1f ms (%.1f), instanced %.1f ms "
        "(%.1f), ratio %.2f\n",
        name, level_name, single_cpu, per_frame(single.render_thread_cpu_ms, single.cpu_frames), instanced_cpu,
        per_frame(instanced.render_thread_cpu_ms, instanced.cpu_frames), single_cpu > 0 ? instanced_cpu / single_cpu : 0);
    std::fflush(stdout);
  }
}

void BM_DemoInstancing(benchmark::State& state) {
  run_instancing_comparison(state, "bundled demo", "demo", nalvo::demo::read_scene_description(DEMO_DESCRIPTION).snapshot,
                            1000.0 / 30.0);
}
void BM_ThousandBoxesInstancing(benchmark::State& state) {
  run_instancing_comparison(state, "1,000 boxes", "boxes", falling_boxes(1000), 1000.0 / 20.0);
}

BENCHMARK(BM_QualityLevel)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdaptivePlan)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BundledDemo)->Arg(0)->Arg(-1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BundledDemoWithout)->DenseRange(1, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandBoxes)->Arg(0)->Arg(-1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoInstancing)->Arg(0)->Arg(-1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandBoxesInstancing)->Arg(0)->Arg(-1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
