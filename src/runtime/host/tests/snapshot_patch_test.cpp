// Snapshots and live-edit patches through the host's byte entries: a chain of patches ends in
// exactly the world of the final snapshot, patches against another revision are refused
// without touching anything, and damaged bytes are refused with the reason in the status.

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "nalvo/payloads/component_payloads.h"
#include "renderer_state.h"

namespace nalvo::runtime::testing {
namespace {

using nalvo::test::asset_blob;
using nalvo::test::box_body_record;

// Drives the host with one hand-written chain of three patches and compares the bytes of the whole
// world, so a change that no single field check names still shows. The tests take start, patches
// and end from make_chain, which is built anew for each test. A snapshot has to be loaded first,
// because a patch is accepted against the revision the host currently knows. The refusal tests
// record the world's bytes before the bad input and compare them afterwards. The last test instead
// fills host and renderer state by hand and checks what a snapshot load clears and what it leaves.
WorldSettings dusk() {
  WorldSettings w = default_world_settings();
  w.background_color = {0.2f, 0.1f, 0.3f};
  w.shadows_enabled = false;
  return w;
}

// The asset id is made from the bare name and the prefix goes into the path alone: "rock" gives
// the id of "rock" and the path "meshes/rock".
ComponentRecord mesh_record(const std::string& asset) {
  MeshAsset mesh;
  mesh.asset_id = make_stable_asset_id(asset);
  mesh.asset_path = "meshes/" + asset;
  return record("MeshAsset", encode_mesh_asset_payload(mesh));
}

// The scene at revision 1 and the patches that take it to revision 4.
struct Chain {
  CookedSceneSnapshot start;
  // Order matters: each patch's base_revision is the revision the one before it produced, 1 to 2,
  // 2 to 3, 3 to 4.
  std::vector<LiveEditPatch> patches;
  CookedSceneSnapshot end;
};

// The end scene is written out by hand, not computed from the patches, so it checks them
// independently. Whoever changes a patch here must make the same change in the end scene.
Chain make_chain() {
  Chain chain;
  chain.start = SceneBuilder()
                    .revision(1)
                    .entity("A", std::nullopt,
                            {transform_record(0, 1, 0), render_shape_record(0, {1, 0, 0, 1}, {1, 1, 1}), box_body_record(0)})
                    .entity("B", std::nullopt, {transform_record(3, 0, 0), box_body_record(0)})
                    .entity("C", std::string("A"), {transform_record(0, 1, 0)})
                    .asset(asset_blob("rock", AssetKind::Mesh, 10))
                    .asset(asset_blob("paint", AssetKind::Material, 20))
                    .build();

  LiveEditPatch p1;
  p1.base_revision = 1;
  p1.revision = 2;
  // Replaces one component of A, moving it from (0, 1, 0) to (2, 1, -1). Its shape and body are
  // not in the patch and must survive, as the end scene lists them unchanged.
  p1.replace_components.push_back({id_of("A"), transform_record(2, 1, -1)});
  p1.delete_entities.push_back(id_of("C"));
  p1.replace_assets.push_back(asset_blob("rock", AssetKind::Mesh, 11));

  LiveEditPatch p2;
  p2.base_revision = 2;
  p2.revision = 3;
  CookedEntity d;
  d.entity_id = id_of("D");
  d.entity_path = "/World/D";
  d.components = {transform_record(-2, 0, 4), mesh_record("rock")};
  // D does not exist in the start scene, so this replacement has to act as an insertion.
  p2.replace_entities.push_back(d);
  // B loses its body but keeps its transform, so the entity itself stays in the end scene.
  p2.delete_components.push_back({id_of("B"), make_component_type_id("RigidBody")});
  p2.world_settings = dusk();
  p2.has_world_settings = true;

  LiveEditPatch p3;
  p3.base_revision = 3;
  p3.revision = 4;
  p3.delete_assets.push_back(make_stable_asset_id("paint"));
  // D arrived in the second patch without a RenderShape, so replacing a component here adds one.
  p3.replace_components.push_back({id_of("D"), render_shape_record(1, {0, 1, 0, 1}, {0.5f, 0.5f, 0.5f})});
  chain.patches = {p1, p2, p3};

  chain.end = SceneBuilder()
                  .revision(4)
                  .entity("A", std::nullopt,
                          {transform_record(2, 1, -1), render_shape_record(0, {1, 0, 0, 1}, {1, 1, 1}), box_body_record(0)})
                  .entity("B", std::nullopt, {transform_record(3, 0, 0)})
                  .entity("D", std::nullopt,
                          {transform_record(-2, 0, 4), mesh_record("rock"),
                           render_shape_record(1, {0, 1, 0, 1}, {0.5f, 0.5f, 0.5f})})
                  .asset(asset_blob("rock", AssetKind::Mesh, 11))
                  .build();
  chain.end.world_settings = dusk();
  return chain;
}

class SnapshotAndPatches : public HostTest {};

TEST_F(SnapshotAndPatches, ChainOfPatchesEndsInTheWorldOfTheFinalSnapshot) {
  const Chain chain = make_chain();
  ASSERT_TRUE(load(chain.end));
  const Bytes expected = world_bytes();

  // The expected bytes came from loading the end scene directly. A fresh state keeps that world
  // from leaking into the patched one, so the two results are reached independently.
  recreate_app_state();
  ASSERT_TRUE(load(chain.start));
  for (const LiveEditPatch& patch : chain.patches) ASSERT_TRUE(apply(patch)) << status();
  EXPECT_EQ(world_bytes(), expected);
  EXPECT_EQ(status(), "Connected");
  with_lock([](RuntimeAppState& s) {
    EXPECT_EQ(s.known_revision, 4u);
    EXPECT_EQ(s.view_revision, 4u);
    // The view follows the world: D is drawn, C is gone.
    EXPECT_TRUE(s.view.item_index.count(id_of("D")));
    EXPECT_FALSE(s.view.item_index.count(id_of("C")));
    return 0;
  });
  EXPECT_EQ(gizmo_commit_known_revision(), 4u);
}

TEST_F(SnapshotAndPatches, PatchesOutOfOrderAreRefusedAndTouchNothing) {
  const Chain chain = make_chain();
  ASSERT_TRUE(load(chain.start));
  ASSERT_TRUE(apply(chain.patches[0]));
  const Bytes at_revision_2 = world_bytes();

  struct Case {
    const char* name;
    LiveEditPatch patch;
  };
  LiveEditPatch replayed = chain.patches[0];  // already applied: base 1 is behind
  LiveEditPatch ahead = chain.patches[2];     // base 3: the patch before it is missing
  LiveEditPatch foreign = chain.patches[1];
  // The content is the patch that would fit next; with just the revision numbers changed, a
  // refusal can come from nothing but the base.
  foreign.base_revision = 7;
  foreign.revision = 8;
  for (const Case& c : {Case{"replayed", replayed}, Case{"ahead", ahead}, Case{"foreign base", foreign}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(apply(c.patch));
    EXPECT_EQ(status(), "Out of sync");
    EXPECT_EQ(world_bytes(), at_revision_2);
    with_lock([](RuntimeAppState& s) {
      EXPECT_EQ(s.known_revision, 2u);
      return 0;
    });
  }
  // The missing patch still brings the world back in step.
  ASSERT_TRUE(apply(chain.patches[1]));
  // This is the patch refused above as "ahead". With revision 3 reached, its base fits, so the
  // earlier refusal left no lasting mark.
  ASSERT_TRUE(apply(chain.patches[2]));
  EXPECT_EQ(status(), "Connected");
}

TEST_F(SnapshotAndPatches, DamagedBytesAreRefusedWithTheDecodersReason) {
  const Chain chain = make_chain();
  ASSERT_TRUE(load(chain.start));
  const Bytes before = world_bytes();
  const Bytes snapshot = encode_snapshot(chain.end);
  // Its base is the revision loaded above, so undamaged it would fit, and the damage alone
  // accounts for the refusal.
  const Bytes patch = encode_patch(chain.patches[0]);
  AuthoringPreviewPatch preview_patch;
  preview_patch.session_id = "s";
  preview_patch.replace_components.push_back({id_of("A"), transform_record(0, 2, 0)});
  const Bytes preview_bytes = encode_authoring_preview(preview_patch);

  struct Case {
    const char* name;
    Bytes bytes;
    // The three byte entries share this signature, which lets one loop run snapshot, patch and
    // preview cases.
    bool (*entry)(const std::uint8_t*, std::size_t);
    const char* status_prefix;
  };
  // Keeps the first n bytes; n must not exceed the size of b.
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  // Works on its own copy, so the encoded bytes stay intact for the other cases. Flipping all
  // eight bits guarantees a different first byte; b must not be empty.
  auto bad_magic = [](Bytes b) {
    b[0] ^= 0xFF;
    return b;
  };
  const std::vector<Case> cases = {
      {"snapshot cut after the header", cut(snapshot, 8), sokol_renderer_load_snapshot_bytes, "Snapshot decode failed: "},
      {"snapshot cut in the middle", cut(snapshot, snapshot.size() / 2), sokol_renderer_load_snapshot_bytes,
       "Snapshot decode failed: "},
      {"snapshot one byte short", cut(snapshot, snapshot.size() - 1), sokol_renderer_load_snapshot_bytes,
       "Snapshot decode failed: "},
      {"snapshot with a foreign magic", bad_magic(snapshot), sokol_renderer_load_snapshot_bytes,
       "Snapshot decode failed: "},
      {"patch cut in the middle", cut(patch, patch.size() / 2), sokol_renderer_apply_patch_bytes, "Patch decode failed: "},
      {"patch with a foreign magic", bad_magic(patch), sokol_renderer_apply_patch_bytes, "Patch decode failed: "},
      {"preview cut in the middle", cut(preview_bytes, preview_bytes.size() / 2),
       sokol_renderer_apply_authoring_preview_bytes, "Preview decode failed: "},
      {"preview with a foreign magic", bad_magic(preview_bytes), sokol_renderer_apply_authoring_preview_bytes,
       "Preview decode failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.entry(c.bytes.data(), c.bytes.size()));
    const std::string text = status();
    // Searching backwards from position 0 can match at the very start or not at all, so this is a
    // starts-with test.
    EXPECT_EQ(text.rfind(c.status_prefix, 0), 0u) << text;
    // The prefix alone is not enough: "Patch decode failed: " has 21 characters, so the status
    // needs at least 22.
    EXPECT_GT(text.size(), std::string(c.status_prefix).size()) << "the reason is missing";
    EXPECT_EQ(world_bytes(), before);
  }
  // Empty input is refused silently.
  sokol_renderer_set_connection_status("Connected");
  EXPECT_FALSE(sokol_renderer_load_snapshot_bytes(nullptr, 0));
  // The pointer is valid here, so the zero size alone must cause the refusal.
  EXPECT_FALSE(sokol_renderer_apply_patch_bytes(snapshot.data(), 0));
  // The loop left a decode failure in the status; setting it to "Connected" beforehand makes an
  // untouched status visible.
  EXPECT_EQ(status(), "Connected");
}

TEST_F(SnapshotAndPatches, UndecodableShapeOfABodyIsRefusedAndLaterPatchesStillApply) {
  const Chain chain = make_chain();
  ASSERT_TRUE(load(chain.start));
  const Bytes before = world_bytes();
  LiveEditPatch broken;
  broken.base_revision = 1;
  broken.revision = 2;
  // The revisions fit and the patch is otherwise well formed; the fault sits in the two-byte
  // payload of a component whose entity also has a body.
  broken.replace_components.push_back({id_of("A"), record("RenderShape", Bytes{1, 2})});
  EXPECT_FALSE(apply(broken));
  EXPECT_EQ(status().rfind("Patch decode failed: ", 0), 0u) << status();
  EXPECT_EQ(world_bytes(), before);
  // This patch also goes from revision 1 to 2, so it can apply only if the broken one did not
  // advance the known revision.
  EXPECT_TRUE(apply(chain.patches[0]));
}

TEST_F(SnapshotAndPatches, SnapshotResetsPreviewsDragAndOverridesButKeepsDimensions) {
  const Chain chain = make_chain();
  ASSERT_TRUE(load(chain.start));
  // Puts a non-default value into each of these fields, since a reset of something already empty
  // would prove nothing.
  with_lock([&](RuntimeAppState& s) {
    s.active_previews["x"] = ActivePreview{};
    s.held_preview_sessions.insert("x");
    s.preview_physics_suspensions["x"] = {id_of("A")};
    s.gizmo_drag_active = true;
    s.gizmo_drag_axis = 2;
    s.property_previews.render_shape_color_previews[id_of("A")] = {1, 1, 1, 1};
    s.property_previews.render_shape_dimensions_previews[id_of("A")] = {2, 2, 2};
    s.property_previews.light_range_previews[id_of("A")] = 3;
    s.property_previews.background_color_preview = std::array<float, 3>{1, 0, 0};
    s.deferred_active_drag_patches.push_back(chain.patches[0]);
    // The clock's epoch serves as a marker that a newly taken time will not equal.
    s.first_visual_request_at = std::chrono::steady_clock::time_point{};
    return 0;
  });
  nalvo::render::renderer_state().shadow_map_content_valid = true;
  // Any non-zero value would do; the load must bring it back to 0.
  nalvo::render::renderer_state().font_text_signature = 99;
  ASSERT_TRUE(load(chain.end));
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.active_previews.empty());
    EXPECT_TRUE(s.held_preview_sessions.empty());
    EXPECT_TRUE(s.preview_physics_suspensions.empty());
    EXPECT_TRUE(s.world.physics_suspended_entities().empty());
    EXPECT_FALSE(s.gizmo_drag_active);
    EXPECT_EQ(s.gizmo_drag_axis, -1);
    EXPECT_TRUE(s.deferred_active_drag_patches.empty());
    EXPECT_TRUE(s.property_previews.render_shape_color_previews.empty());
    EXPECT_FALSE(s.property_previews.background_color_preview);
    // One entry was seeded and one must remain. Light ranges survive the load as well as
    // dimensions, unlike the colour previews above.
    EXPECT_EQ(s.property_previews.render_shape_dimensions_previews.size(), 1u);
    EXPECT_EQ(s.property_previews.light_range_previews.size(), 1u);
    // The start-up milestone is taken afresh: unset, or set again by the meshes the load
    // started early.
    EXPECT_NE(s.first_visual_request_at, std::optional(std::chrono::steady_clock::time_point{}));
    EXPECT_EQ(s.known_revision, 4u);
    EXPECT_FALSE(s.awaiting_first_snapshot);
    EXPECT_FALSE(s.world.scene_establishing());
    EXPECT_TRUE(s.view_state_dirty);
    return 0;
  });
  EXPECT_FALSE(nalvo::render::renderer_state().shadow_map_content_valid);
  EXPECT_EQ(nalvo::render::renderer_state().font_text_signature, 0u);
}

}  // namespace
}  // namespace nalvo::runtime::testing
