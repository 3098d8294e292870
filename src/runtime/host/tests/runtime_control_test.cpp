// Runtime control requests: every kind with its answer, the limits on queries and steps, the
// project and workspace checks of a restore, and failures turned into refused answers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host_fixture.h"
#include "nalvo/host/runtime_control.h"
#include "nalvo/state/runtime_capsule.h"

namespace nalvo::runtime::testing {
namespace {

SokolRuntimeControlRequest request(std::uint32_t kind) {
  SokolRuntimeControlRequest r;
  r.kind = kind;
  return r;
}

class RuntimeControl : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    SceneBuilder scene;
    scene.revision(7);
    for (int i = 0; i < 30; ++i) scene.entity("E" + std::to_string(i), std::nullopt, {transform_record(float(i), 0, 0)});
    ASSERT_TRUE(load(scene.build()));
    with_lock([](RuntimeAppState& s) {
      s.project_id = "proj";
      s.workspace = "";
      s.client_id = "player";
      return 0;
    });
  }
  static std::uint64_t tick() {
    return with_lock([](RuntimeAppState& s) { return s.world.simulation_tick(); });
  }
};

TEST_F(RuntimeControl, SchemaQueryPauseResumeAndUnknownKinds) {
  SokolRuntimeControlResponse schema = sokol_renderer_runtime_control(request(kRuntimeControlSchema));
  EXPECT_TRUE(schema.accepted);
  EXPECT_EQ(schema.message, "runtime schema");
  EXPECT_EQ(schema.json.rfind("{\"formatVersion\"", 0), 0u);
  EXPECT_EQ(schema.revision, 7u);

  SokolRuntimeControlRequest query = request(kRuntimeControlQuery);
  query.max_entities = 10;
  SokolRuntimeControlResponse answer = sokol_renderer_runtime_control(query);
  EXPECT_TRUE(answer.accepted);
  EXPECT_EQ(answer.message, "runtime query result was truncated");
  EXPECT_NE(answer.json.find("\"truncated\":true}"), std::string::npos);

  EXPECT_EQ(sokol_renderer_runtime_control(request(kRuntimeControlPause)).message, "runtime paused");
  EXPECT_TRUE(with_lock([](RuntimeAppState& s) { return s.runtime_paused && s.world.runtime_paused(); }));
  EXPECT_EQ(sokol_renderer_runtime_control(request(kRuntimeControlResume)).message, "runtime resumed");
  EXPECT_FALSE(with_lock([](RuntimeAppState& s) { return s.runtime_paused || s.world.runtime_paused(); }));

  for (std::uint32_t kind : {0u, 15u, 1000u}) {
    SokolRuntimeControlResponse refused = sokol_renderer_runtime_control(request(kind));
    EXPECT_FALSE(refused.accepted);
    EXPECT_TRUE(refused.message.empty());
    EXPECT_EQ(refused.revision, 7u) << "revision and tick are filled all the same";
  }
  EXPECT_EQ(sokol_renderer_runtime_control(request(kRuntimeControlCaptureFrame)).message,
            "rendered frame capture is currently available from web Sokol players");
}

TEST_F(RuntimeControl, StepsAreBoundedAndLeaveTheRuntimePaused) {
  struct Case {
    std::uint32_t count;
    double dt;
    std::uint64_t ticks;
  };
  for (const Case& c : {Case{0, 1.0 / 60, 1}, Case{3, 0.0, 3}, Case{1000, -1.0, 600},
                        Case{2, std::numeric_limits<double>::quiet_NaN(), 2},
                        Case{1, std::numeric_limits<double>::infinity(), 1}, Case{1, 1.0, 1}}) {
    const std::uint64_t before = tick();
    SokolRuntimeControlRequest step = request(kRuntimeControlStep);
    step.step_count = c.count;
    step.fixed_delta_seconds = c.dt;
    SokolRuntimeControlResponse answer = sokol_renderer_runtime_control(step);
    EXPECT_TRUE(answer.accepted);
    EXPECT_EQ(answer.message, "runtime stepped");
    EXPECT_EQ(tick() - before, c.ticks) << c.count;
    EXPECT_EQ(answer.tick, tick());
    EXPECT_TRUE(sokol_renderer_runtime_paused());
  }
}

TEST_F(RuntimeControl, CaptureAndRestoreWithProjectAndWorkspaceChecks) {
  SokolRuntimeControlResponse captured = sokol_renderer_runtime_control(request(kRuntimeControlCapture));
  ASSERT_TRUE(captured.accepted);
  EXPECT_EQ(captured.message.rfind("sha256:", 0), 0u);
  const RuntimeCapsule capsule = decode_runtime_capsule(captured.capsule);
  EXPECT_EQ(capsule.project_id, "proj");
  EXPECT_EQ(capsule.runtime_id, "player");
  EXPECT_EQ(capsule.format_version, 3u);

  auto restore_with = [&](const std::string& project, const std::string& workspace) {
    RuntimeCapsule changed = capsule;
    changed.project_id = project;
    changed.workspace = workspace;
    SokolRuntimeControlRequest r = request(kRuntimeControlRestore);
    r.capsule = encode_runtime_capsule(changed);
    return sokol_renderer_runtime_control(r);
  };
  EXPECT_EQ(restore_with("other", "").message, "runtime capsule belongs to a different project");
  EXPECT_EQ(restore_with("proj", "feature").message, "runtime capsule belongs to a different workspace");
  EXPECT_EQ(restore_with("", "main").message, "runtime state restored") << "main and an empty workspace are the same";
  EXPECT_TRUE(restore_with("proj", "").accepted);
  with_lock([](RuntimeAppState& s) {
    s.project_id = "";
    return 0;
  });
  EXPECT_TRUE(restore_with("someone", "").accepted) << "a host without a project takes any";

  SokolRuntimeControlRequest empty = request(kRuntimeControlRestore);
  EXPECT_EQ(sokol_renderer_runtime_control(empty).message, "restore requires a runtime capsule");
  SokolRuntimeControlRequest garbage = request(kRuntimeControlRestore);
  garbage.capsule = {1, 2, 3, 4};
  const SokolRuntimeControlResponse failed = sokol_renderer_runtime_control(garbage);
  EXPECT_FALSE(failed.accepted);
  EXPECT_EQ(failed.message.rfind("runtime control failed: ", 0), 0u) << failed.message;
  EXPECT_EQ(failed.revision, 0u);
}

TEST_F(RuntimeControl, RecordedStatesAndObservationModes) {
  SokolRuntimeControlRequest none = request(kRuntimeControlStateAtTick);
  none.tick = 100;
  EXPECT_EQ(sokol_renderer_runtime_control(none).message, "no recorded runtime checkpoint exists at or before that tick");
  SokolRuntimeControlRequest bad = request(kRuntimeControlSetObservationMode);
  bad.observation_mode = 3;
  EXPECT_EQ(sokol_renderer_runtime_control(bad).message, "invalid runtime observation mode");
  SokolRuntimeControlRequest record = request(kRuntimeControlSetObservationMode);
  record.observation_mode = 2;
  EXPECT_EQ(sokol_renderer_runtime_control(record).message, "runtime observation mode updated");
  SokolRuntimeControlRequest step = request(kRuntimeControlStep);
  step.step_count = 5;
  sokol_renderer_runtime_control(step);
  SokolRuntimeControlRequest at = request(kRuntimeControlStateAtTick);
  at.tick = 3;
  const SokolRuntimeControlResponse recorded = sokol_renderer_runtime_control(at);
  EXPECT_TRUE(recorded.accepted);
  EXPECT_FALSE(recorded.capsule.empty());
  EXPECT_LE(decode_runtime_capsule(recorded.capsule).state.tick, 3u);
}

TEST_F(RuntimeControl, ProfileRequestsWithoutACapture) {
  const SokolRuntimeControlResponse mark = sokol_renderer_runtime_control(request(kRuntimeControlProfileMark));
  EXPECT_FALSE(mark.accepted);
  EXPECT_EQ(mark.message, "no Vesk performance capture is active");
  EXPECT_EQ(mark.revision, 0u);
  EXPECT_EQ(mark.tick, 0u);
  const SokolRuntimeControlResponse stop = sokol_renderer_runtime_control(request(kRuntimeControlProfileStop));
  EXPECT_FALSE(stop.accepted);
  EXPECT_EQ(stop.revision, 7u);
}

}  // namespace
}  // namespace nalvo::runtime::testing
