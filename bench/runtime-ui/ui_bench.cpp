// A screen of 2,000 UI elements: a full layout pass, and routing a pointer over it.

#include <benchmark/benchmark.h>

#include <string>

#include "nalvo/ui/ui_system.h"

namespace {

using namespace nalvo;

// One canvas, 40 rows of 50 buttons with a label each: 2,000 interactive elements.
void build_screen(RuntimeRegistry& registry) {
  auto& reg = registry.entt_registry();
  // Creates an entity whose id derives from its name, so names must be unique on the screen.
  // Returns both the stable id, for parenting children, and the ECS entity, for attaching
  // components; a null parent makes a root.
  auto add = [&](const std::string& name, std::optional<StableEntityId> parent) {
    const StableEntityId id = make_stable_entity_id(name);
    registry.ensure_entity(id);
    registry.set_parent(id, parent);
    return std::make_pair(id, *registry.entt_entity(id));
  };
  auto [canvas, canvas_entity] = add("canvas", std::nullopt);
  reg.emplace<UiCanvas>(canvas_entity, UiCanvas{1920, 1080, 0.5f, false, true, false, false, 0});
  for (int r = 0; r < 40; ++r) {
    auto [row, row_entity] = add("row" + std::to_string(r), canvas);
    UiLayout row_layout;
    row_layout.direction = UiDirection::Row;
    // 40 rows of 27 pixels add up to 1080, the canvas height.
    row_layout.height = {27, UiLengthUnit::Pixels};
    row_layout.spacing = 2;
    row_layout.order = r;
    reg.emplace<UiLayout>(row_entity, row_layout);
    for (int c = 0; c < 50; ++c) {
      // The dash keeps row and column apart: without it, row 1 column 11 and row 11 column 1 would
      // both be "b111" and share one id.
      auto [button, e] = add("b" + std::to_string(r) + "-" + std::to_string(c), row);
      UiLayout layout;
      layout.grow = 1;
      layout.order = c;
      reg.emplace<UiLayout>(e, layout);
      reg.emplace<UiVisual>(e, UiVisual{});
      UiText text;
      text.text = "B" + std::to_string(c);
      text.font_size = 12;
      reg.emplace<UiText>(e, text);
      UiInteraction interaction;
      interaction.action = "press";
      reg.emplace<UiInteraction>(e, interaction);
      reg.emplace<RuntimeUiInteraction>(e);
    }
  }
}

void BM_UiPrepare2000(benchmark::State& state) {
  RuntimeRegistry registry;
  build_screen(registry);
  UiSystem ui;
  for (auto _ : state) {
    // Nothing in the registry changes between iterations, so the layout is invalidated each time
    // to have prepare do the full pass again.
    ui.invalidate();
    ui.prepare(registry, 1920, 1080, {0, 0, 0, 0});
  }
  state.counters["elements"] = double(ui.interactive_entities().size());
}
BENCHMARK(BM_UiPrepare2000)->Unit(benchmark::kMicrosecond);

void BM_UiRoute2000(benchmark::State& state) {
  RuntimeRegistry registry;
  build_screen(registry);
  UiSystem ui;
  // Laid out once before the loop, which keeps layout out of the routing time.
  ui.prepare(registry, 1920, 1080, {0, 0, 0, 0});
  float x = 0;
  for (auto _ : state) {
    // Sweeps along one horizontal line in steps of 7: 7, 14, up to 1904, then back to 0, so x
    // stays inside the 1920 width.
    x = x > 1900 ? 0 : x + 7;
    ui.pointer_move(registry, x, 500, 0);
    ui.pointer_down(registry, x, 500, 0);
    ui.pointer_up(registry, x, 500, 0);
  }
  // Actions are taken once after the loop, so collecting them is not timed.
  benchmark::DoNotOptimize(ui.take_actions());
}
BENCHMARK(BM_UiRoute2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
