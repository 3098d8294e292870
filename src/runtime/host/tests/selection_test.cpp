// Selection by path, the selection queries and what pick readbacks do: clicks and boxes change
// the selection, comment picks place comments, surface picks feed snapping.

#include <gtest/gtest.h>

#include <cmath>

#include "cpu_pick.h"
#include "host_fixture.h"
#include "nalvo/host/selection.h"
#include "selection_state.h"
#include "view_state.h"

namespace nalvo::runtime::testing {
namespace {

class Selection : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    install_host_services(HostServices{&live_updates, nullptr, nullptr, [this] { return std::exchange(readbacks, {}); }});
    ASSERT_TRUE(load(SceneBuilder()
                         .revision(1)
                         .entity("Car", std::nullopt, {transform_record(0, 0, 0), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})})
                         .entity("Car/Wheel", std::string("Car"),
                                 {transform_record(1, 0, 0), render_shape_record(1, {1, 1, 1, 1}, {1, 1, 1})})
                         .entity("Lamp", std::nullopt,
                                 {transform_record(5, 0, 0), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})})
                         .build()));
    with_lock([this](RuntimeAppState& s) {
      s.callbacks.on_selection_changed = [this](const std::vector<std::string>& paths) { reports.push_back(paths); };
      s.callbacks.on_runtime_comment_placement = [this](const SokolRuntimeCommentPlacement& p) { placements.push_back(p); };
      return 0;
    });
  }

  // Puts a pick of `kind` in flight with the view's items as candidates and answers it with
  // `tokens` (one pixel each, depth 0.5, normal up).
  std::uint64_t answer_pick(std::uint32_t kind, std::vector<float> tokens, bool additive = false,
                            std::uint64_t id = 0, float depth = 0.5f) {
    return with_lock([&](RuntimeAppState& s) {
      GpuPickInFlight pick;
      pick.request.request_id = id != 0 ? id : s.next_gpu_pick_request_id++;
      pick.request.kind = kind;
      pick.request.additive = additive;
      pick.request.camera.eye = {0, 5, 10};
      pick.request.camera.target = {0, 0, 0};
      pick.request.ray = ScreenRay{{0, 5, 10}, normalize(Vec3{0, -5, -10})};
      pick.request.pointer = {11, 22};
      for (const auto& item : s.view.items) pick.candidates.push_back(GpuPickTarget{StableEntityId{item.entity}, item.path});
      SokolGpuPickReadback readback;
      readback.request_id = pick.request.request_id;
      readback.valid = true;
      const auto up = octahedral({0, 1, 0});
      for (float token : tokens) readback.data.insert(readback.data.end(), {token, depth, up[0], up[1]});
      readback.width = static_cast<int>(tokens.size());
      readback.height = 1;
      if (kind == kPickClick || kind == kPickBox) s.pointer_pick_request_id = pick.request.request_id;
      s.gpu_picks_in_flight[pick.request.request_id] = pick;
      readbacks.push_back(readback);
      return pick.request.request_id;
    });
  }
  float token_of(const std::string& name) {
    return with_lock([&](RuntimeAppState& s) {
      return static_cast<float>(s.view.item_index.at(id_of(name)) + 1);
    });
  }
  std::vector<StableEntityId> selected() {
    return with_lock([](RuntimeAppState& s) { return s.selected_entity_ids; });
  }

  std::vector<SokolGpuPickReadback> readbacks;
  std::vector<std::vector<std::string>> reports;
  std::vector<SokolRuntimeCommentPlacement> placements;
};

TEST_F(Selection, PathsSelectWhenAllResolveAndWaitOtherwise) {
  sokol_renderer_set_selection_paths({"/World/Lamp", "", "/World/Car", "/World/Lamp"});
  EXPECT_EQ(selected(), (std::vector<StableEntityId>{id_of("Lamp"), id_of("Car")}));
  with_lock([](RuntimeAppState& s) {
    EXPECT_EQ(s.primary_selection_path, "/World/Lamp");
    EXPECT_EQ(s.primary_selected_id, id_of("Lamp"));
    return 0;
  });
  // Not yet in the scene: kept pending, the selection stays.
  sokol_renderer_set_selection_paths({"/World/Car", "/World/Later"});
  EXPECT_EQ(selected().size(), 2u);
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.pending_selection_paths.size(); }), 2u);
  LiveEditPatch add;
  add.base_revision = 1;
  add.revision = 2;
  CookedEntity later;
  later.entity_id = make_stable_entity_id("later");
  later.entity_path = "/World/Later";
  later.components = {transform_record(0, 0, 0), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})};
  add.replace_entities.push_back(later);
  ASSERT_TRUE(apply(add));  // the view refresh adopts the pending paths
  EXPECT_EQ(selected(), (std::vector<StableEntityId>{id_of("Car"), make_stable_entity_id("later")}));
  EXPECT_TRUE(reports.empty()) << "setting the selection reports nothing";
  sokol_renderer_set_selection_paths({});
  EXPECT_TRUE(selected().empty());
}

TEST_F(Selection, ClickResults) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // selected paths before the click
    std::string clicked;              // empty: nothing under the pointer
    bool additive;
    std::vector<std::string> after;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"plain click", {"/World/Lamp"}, "Car", false, {"/World/Car"}, true},
      {"additive click adds in front", {"/World/Lamp"}, "Car", true, {"/World/Car", "/World/Lamp"}, true},
      {"additive click on a selected one removes it", {"/World/Lamp", "/World/Car"}, "Lamp", true, {"/World/Car"}, true},
      {"additive click on the only one empties", {"/World/Lamp"}, "Lamp", true, {}, true},
      {"plain click on nothing clears", {"/World/Lamp"}, "", false, {}, true},
      {"additive click on nothing keeps", {"/World/Lamp"}, "", true, {"/World/Lamp"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sokol_renderer_set_selection_paths(c.before);
    reports.clear();
    answer_pick(kPickClick, {c.clicked.empty() ? 0.0f : token_of(c.clicked)}, c.additive);
    process_gpu_pick_readbacks();
    EXPECT_EQ(with_lock([](RuntimeAppState& s) { return selected_entity_paths_locked(s); }), c.after);
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported && !reports.empty()) {
      EXPECT_EQ(reports.front(), c.after);
    }
    with_lock([&](RuntimeAppState& s) {
      if (c.after.empty()) {
        EXPECT_FALSE(s.primary_selected_id);
      } else {
        EXPECT_EQ(s.primary_selection_path, c.after.front());
      }
      EXPECT_EQ(s.pointer_pick_request_id, 0u);
      return 0;
    });
  }
}

TEST_F(Selection, ResultsOfOtherOrExpiredPicksChangeNothing) {
  sokol_renderer_set_selection_paths({"/World/Lamp"});
  const std::uint64_t id = answer_pick(kPickClick, {token_of("Car")});
  with_lock([](RuntimeAppState& s) {
    s.pointer_pick_request_id = 0;  // the gesture became a box drag
    return 0;
  });
  process_gpu_pick_readbacks();
  EXPECT_EQ(selected(), std::vector<StableEntityId>{id_of("Lamp")});
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(with_lock([&](RuntimeAppState& s) { return s.gpu_picks_in_flight.count(id); }), 0u);

  // A pick submitted more than two seconds ago without an answer expires.
  with_lock([](RuntimeAppState& s) {
    GpuPickInFlight stale;
    stale.request.request_id = 77;
    stale.submitted_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(2100);
    s.gpu_picks_in_flight[77] = stale;
    s.pointer_pick_request_id = 77;
    s.pointer_pick_released = true;
    return 0;
  });
  process_gpu_pick_readbacks();
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.gpu_picks_in_flight.empty());
    EXPECT_EQ(s.pointer_pick_request_id, 0u);
    EXPECT_FALSE(s.pointer_pick_released);
    return 0;
  });
}

TEST_F(Selection, InstanceablePrimIsSelectedForItsParts) {
  sokol_renderer_set_instanced_prim_paths({"/World/Car", ""});
  answer_pick(kPickClick, {token_of("Car/Wheel")});
  process_gpu_pick_readbacks();
  EXPECT_EQ(selected(), std::vector<StableEntityId>{id_of("Car")});
  sokol_renderer_set_instanced_prim_paths({});
  answer_pick(kPickClick, {token_of("Car/Wheel")});
  process_gpu_pick_readbacks();
  EXPECT_EQ(selected(), std::vector<StableEntityId>{id_of("Car/Wheel")});
}

TEST_F(Selection, BoxPicksSelectEveryEntityInTheRegion) {
  sokol_renderer_set_selection_paths({"/World/Car"});
  answer_pick(kPickBox, {token_of("Lamp"), token_of("Lamp"), 0, token_of("Car/Wheel"), 99, NAN}, false);
  process_gpu_pick_readbacks();
  std::vector<StableEntityId> picked = selected();
  std::sort(picked.begin(), picked.end());
  std::vector<StableEntityId> expected{id_of("Lamp"), id_of("Car/Wheel")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(picked, expected);
  ASSERT_EQ(reports.size(), 1u);

  // Over nothing: a plain box empties, an additive one keeps and still reports.
  answer_pick(kPickBox, {0, 0}, true);
  process_gpu_pick_readbacks();
  EXPECT_EQ(selected().size(), 2u);
  EXPECT_EQ(reports.size(), 2u);
  answer_pick(kPickBox, {0, 0}, false);
  process_gpu_pick_readbacks();
  EXPECT_TRUE(selected().empty());
  EXPECT_EQ(reports.back(), std::vector<std::string>{});
}

TEST_F(Selection, CommentPicksPlaceOnTheSurfaceOrAPlane) {
  // A hit at depth 0 (the near plane) still counts, and the local point is in the parent's
  // space.
  answer_pick(kPickComment, {token_of("Car/Wheel")}, false, 0, 0.0f);
  process_gpu_pick_readbacks();
  ASSERT_EQ(placements.size(), 1u);
  EXPECT_TRUE(placements[0].valid);
  EXPECT_EQ(placements[0].entity_path, "/World/Car/Wheel");
  EXPECT_EQ(placements[0].entity_id, id_of("Car/Wheel"));
  EXPECT_NEAR(placements[0].surface_normal.y, 1.0f, 1e-5f);
  EXPECT_NEAR(placements[0].local_position.x, placements[0].world_position.x, 1e-5f);  // parent at the origin

  // Nothing under the pointer: the ground plane along the ray.
  answer_pick(kPickComment, {0});
  process_gpu_pick_readbacks();
  ASSERT_EQ(placements.size(), 2u);
  EXPECT_TRUE(placements[1].valid);
  EXPECT_TRUE(placements[1].entity_path.empty());
  EXPECT_NEAR(placements[1].world_position.y, 0.0f, 1e-4f);
  EXPECT_NEAR(placements[1].world_position.z, 0.0f, 1e-4f);

  // A ray parallel to the ground and to the camera plane places nothing.
  const std::uint64_t id = answer_pick(kPickComment, {0});
  with_lock([&](RuntimeAppState& s) {
    GpuPickRequest& r = s.gpu_picks_in_flight[id].request;
    r.ray = ScreenRay{{0, 1, 0}, {1, 0, 0}};
    r.camera.eye = {0, 1, 0};
    r.camera.target = {0, 1, -1};
    return 0;
  });
  process_gpu_pick_readbacks();
  EXPECT_EQ(placements.size(), 2u);
}

TEST_F(Selection, SurfacePicksFeedSnappingOnlyForTheNewestRequest) {
  with_lock([](RuntimeAppState& s) {
    s.surface_snap_pick_id = 500;
    s.surface_snap_pick_pending = true;
    return 0;
  });
  answer_pick(kPickSurface, {token_of("Lamp")}, false, 499);
  process_gpu_pick_readbacks();
  with_lock([](RuntimeAppState& s) {
    EXPECT_FALSE(s.surface_snap_pick_pending);
    EXPECT_FALSE(s.surface_snap_hit.valid);
    return 0;
  });
  answer_pick(kPickSurface, {token_of("Lamp")}, false, 500, 0.25f);
  process_gpu_pick_readbacks();
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.surface_snap_hit.valid);
    EXPECT_NEAR(s.surface_snap_hit.normal.y, 1.0f, 1e-5f);
    EXPECT_EQ(s.surface_snap_hit.pointer.x, 11.0f);
    return 0;
  });
  // A depth of 1 (nothing drawn) falls back to the ground under the ray.
  with_lock([](RuntimeAppState& s) {
    s.surface_snap_pick_id = 501;
    return 0;
  });
  answer_pick(kPickSurface, {token_of("Lamp")}, false, 501, 1.0f);
  process_gpu_pick_readbacks();
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.surface_snap_hit.valid);
    EXPECT_NEAR(s.surface_snap_hit.position.y, 0.0f, 1e-4f);
    return 0;
  });
}

TEST_F(Selection, DepthAndNormalDecoding) {
  CameraView perspective;
  perspective.near = 0.1f;
  perspective.far = 100.0f;
  EXPECT_NEAR(pick_distance_from_depth(perspective, 0.0f), 0.1f, 1e-6f);
  EXPECT_NEAR(pick_distance_from_depth(perspective, depth_buffer_value(perspective, 7.5f)), 7.5f, 1e-3f);
  CameraView ortho = perspective;
  ortho.orthographic = true;
  EXPECT_NEAR(pick_distance_from_depth(ortho, 0.5f), 0.1f + 0.5f * 99.9f, 1e-4f);
  EXPECT_FALSE(pick_depth_counts(1.0f));
  EXPECT_FALSE(pick_depth_counts(-0.1f));
  EXPECT_FALSE(pick_depth_counts(NAN));
  EXPECT_TRUE(pick_depth_counts(0.0f));
  for (Vec3 n : {Vec3{0, 1, 0}, Vec3{0, 0, -1}, normalize(Vec3{1, -2, -3}), normalize(Vec3{-1, 0.5f, -0.2f})}) {
    const auto e = octahedral(n);
    const Vec3 d = decode_octahedral_normal(e[0], e[1]);
    EXPECT_NEAR(d.x, n.x, 1e-5f);
    EXPECT_NEAR(d.y, n.y, 1e-5f);
    EXPECT_NEAR(d.z, n.z, 1e-5f);
  }
}

TEST_F(Selection, RemoteSelectionsAndCommentAnchorsAreBounded) {
  std::vector<SokolRemoteSelection> remote;
  for (int i = 0; i < 10; ++i) remote.push_back({"/World/E" + std::to_string(i), {float(i), 0, 0, 1}});
  remote.push_back({"/World/E0", {0, 0, 0, 1}});  // same colour and path again
  remote.push_back({"/World/F", {1, 0, 0, 1}});
  sokol_renderer_set_remote_selections(remote);
  with_lock([](RuntimeAppState& s) {
    EXPECT_EQ(s.remote_selection_groups.size(), 8u);
    EXPECT_EQ(s.remote_selection_groups[0].entity_paths, std::vector<std::string>{"/World/E0"});
    EXPECT_EQ(s.remote_selection_groups[1].entity_paths, (std::vector<std::string>{"/World/E1", "/World/F"}));
    return 0;
  });
  std::vector<SokolReviewCommentAnchor> anchors{{"/World/A", -3, true}, {"/World/A", 5, false}};
  for (int i = 0; i < 70; ++i) anchors.push_back({"/World/N" + std::to_string(i), i, false});
  with_lock([](RuntimeAppState& s) {
    s.review_comment_markers_reported_at = std::chrono::steady_clock::now();
    return 0;
  });
  sokol_renderer_set_review_comment_anchors(anchors);
  with_lock([](RuntimeAppState& s) {
    EXPECT_EQ(s.review_comment_anchors.size(), 64u);
    EXPECT_EQ(s.review_comment_anchors[0].count, 0);
    EXPECT_TRUE(s.review_comment_anchors[0].active);
    EXPECT_EQ(s.review_comment_markers_reported_at, SteadyTime{});
    return 0;
  });
}

TEST_F(Selection, TopLevelSelectionLeavesOutSelectedDescendants) {
  sokol_renderer_set_selection_paths({"/World/Car/Wheel", "/World/Car", "/World/Lamp"});
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return top_level_selected_transform_ids_locked(s); }),
            (std::vector<StableEntityId>{id_of("Car"), id_of("Lamp")}));
}

TEST_F(Selection, ToolModeSelectsTheFirstItemWhenNothingIsSelected) {
  sokol_renderer_set_selection_paths({});
  with_lock([](RuntimeAppState& s) {
    s.tool_mode = true;
    refresh_view_state_locked(s);
    EXPECT_TRUE(s.primary_selected_id.has_value());
    EXPECT_EQ(s.primary_selection_path, s.view.items.front().path);
    return 0;
  });
}

}  // namespace
}  // namespace nalvo::runtime::testing
