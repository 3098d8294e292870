/*
 * Exercises the coordinator that moves the client from one target to another. begin hands out a
 * plan with a generation number, and accept or fail must present that number; when writes are
 * outstanding, writes_flushed has to come between. Later switches, cancels and resets raise the
 * counter, which is how answers to an overtaken switch are told apart and refused.
 */
#include "nalvo/client/switch_coordinator.h"

#include <gtest/gtest.h>

#include <limits>

namespace nalvo::client {
namespace {

ClientTarget project(const std::string& id, const std::string& scene = "S.usda") {
  ClientTarget t;
  t.project_id = id;
  t.scene = scene;
  return t;
}

TEST(SwitchCoordinator, GenerationsAndOvertakenSwitches) {
  SwitchCoordinator c(project("a"));
  EXPECT_EQ(c.active_target().workspace, "main");
  const auto first = c.begin(project("b"), false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  // This switch overtakes the first before it is answered, so both answers for the first are
  // refused and the second stays pending.
  const auto second = c.begin(project("c"), false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(c.accept(first->generation, {}));
  EXPECT_FALSE(c.fail(first->generation));
  ClientTarget resolved;
  // The resolved target carries just a name; the project id has to survive from the requested one.
  resolved.project_name = "Resolved";
  EXPECT_TRUE(c.accept(second->generation, resolved));
  EXPECT_EQ(c.active_target().project_id, "c");
  EXPECT_EQ(c.active_target().project_name, "Resolved");
  // An accepted switch is no longer in flight, yet its generation still owns the active target.
  EXPECT_FALSE(c.is_current(second->generation));
  EXPECT_TRUE(c.owns_generation(second->generation));

  ClientTarget workspace_only;
  workspace_only.workspace = "w";
  EXPECT_FALSE(c.begin(workspace_only, false));
  EXPECT_EQ(c.generation(), 2u);

  // Asking for the active scope again starts no switch but drops the pending one. The counter goes
  // from 2 to 3 for d and to 4 for the drop.
  const auto pending = c.begin(project("d"), false);
  EXPECT_FALSE(c.begin(project("c"), false)) << "the active scope again";
  EXPECT_FALSE(c.accept(pending->generation, {}));
  EXPECT_FALSE(c.pending());
  EXPECT_EQ(c.generation(), 4u);
  // The counter was at 1 for the first switch, so 0 belongs to none and each call must refuse it.
  for (std::uint64_t g : {std::uint64_t{0}}) {
    EXPECT_FALSE(c.is_current(g));
    EXPECT_FALSE(c.owns_generation(g));
    EXPECT_FALSE(c.writes_flushed(g));
    EXPECT_FALSE(c.accept(g, {}));
    EXPECT_FALSE(c.fail(g));
  }
}

TEST(SwitchCoordinator, WaitsForWritesAndMergesResolvedTarget) {
  SwitchCoordinator c(project("a"));
  ClientTarget next = project("a", "Other.usda");
  next.selection_paths = {"/World/A"};
  next.tick = 4;
  next.pause_on_open = true;
  const auto plan = c.begin(next, true);
  ASSERT_TRUE(plan);
  // Until the writes are flushed the old scene stays visible and accept is refused. The flush
  // counts once; a second report for the same generation returns false.
  EXPECT_EQ(plan->phase, SwitchPhase::awaiting_writes);
  EXPECT_FALSE(c.preserves_presented_content(plan->generation)) << "another scene";
  EXPECT_EQ(c.visible_target().scene, "S.usda");
  EXPECT_FALSE(c.accept(plan->generation, {}));
  EXPECT_TRUE(c.writes_flushed(plan->generation));
  EXPECT_FALSE(c.writes_flushed(plan->generation));
  EXPECT_EQ(c.visible_target().scene, "Other.usda");
  // The answer names just an endpoint, so selection, tick and pause must carry over from the
  // request.
  ClientTarget resolved;
  resolved.port = 9;
  resolved.host = "h";
  EXPECT_TRUE(c.accept(plan->generation, resolved));
  EXPECT_EQ(c.active_target().selection_paths, std::vector<std::string>{"/World/A"});
  EXPECT_EQ(c.active_target().tick, 4u);
  EXPECT_TRUE(c.active_target().pause_on_open);
  EXPECT_EQ(c.active_target().port, 9);

  ClientTarget same_scope = project("a", "Other.usda");
  // With project and scene unchanged, a new workspace lets the presented content stay, until the
  // switch fails.
  same_scope.workspace = "feature";
  const auto kept = c.begin(same_scope, false);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(c.preserves_presented_content(kept->generation));
  EXPECT_TRUE(c.fail(kept->generation));
  EXPECT_FALSE(c.preserves_presented_content(kept->generation));
}

TEST(SwitchCoordinator, CounterNeverReturnsToZero) {
  SwitchCoordinator c(project("a"));
  // A cancel with nothing pending still raises the counter, and so does the reset below.
  c.cancel();
  EXPECT_EQ(c.generation(), 1u);
  for (int i = 0; i < 3; ++i) c.cancel();
  EXPECT_EQ(c.generation(), 4u);
  c.reset_active(project("z"));
  EXPECT_EQ(c.active_target().project_id, "z");
  EXPECT_EQ(c.generation(), 5u);
}

}  // namespace
}  // namespace nalvo::client
