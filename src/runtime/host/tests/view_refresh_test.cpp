// A live edit re-extracts only the entities it names and what hangs below them; whatever the
// edit, the view it leaves must be the one a full extraction of the world gives.

#include <gtest/gtest.h>

#include <sstream>

#include "host_fixture.h"
#include "nalvo/payloads/component_payloads.h"
#include "view_state.h"

namespace nalvo::runtime::testing {
namespace {

using nalvo::test::box_body_record;

ComponentRecord light_record(float intensity) {
  return record("Light", encode_light_payload(Light{0, {1, 0.5f, 0.25f}, intensity, 6, true}));
}

// Parent P with child C and grandchild G, a sibling S, a light L and a bare entity E.
CookedSceneSnapshot scene() {
  return SceneBuilder()
      .revision(1)
      .entity("P", std::nullopt, {transform_record(1, 0, 0), render_shape_record(0, {1, 0, 0, 1}, {1, 1, 1})})
      .entity("C", std::string("P"), {transform_record(0, 2, 0), render_shape_record(1, {0, 1, 0, 1}, {1, 2, 1})})
      .entity("G", std::string("C"),
              {transform_record(0, 0, 3), render_shape_record(2, {0, 0, 1, 1}, {1, 1, 1}), box_body_record(0)})
      .entity("S", std::nullopt, {transform_record(-4, 0, 0), render_shape_record(0, {1, 1, 0, 1}, {2, 2, 2})})
      .entity("L", std::nullopt, {transform_record(0, 5, 0), light_record(2)})
      .entity("E", std::nullopt, {transform_record(0, 0, -5)})
      .build();
}

std::string vec(const render::Vec3& v) {
  std::ostringstream out;
  out << v.x << ',' << v.y << ',' << v.z;
  return out.str();
}

std::string quat(const render::Quat& q) {
  std::ostringstream out;
  out << q.w << ',' << q.x << ',' << q.y << ',' << q.z;
  return out.str();
}

// Everything a frame reads from the view, one line per item, in view order.
std::string describe(const ViewState& view) {
  std::ostringstream out;
  for (const render::RenderItem& i : view.items) {
    out << "item " << i.path << ' ' << i.name << " shape " << i.shape_kind << " at " << vec(i.position) << " turn "
        << quat(i.rotation) << " scale " << vec(i.scale) << " size " << vec(i.dimensions) << " local "
        << vec(i.local_position) << " authored " << vec(i.authored_position) << " color " << i.base_color[0] << ','
        << i.base_color[1] << ',' << i.base_color[2] << " body " << i.has_rigid_body << ' ' << i.collider_kind << ' '
        << vec(i.collider_dimensions) << '\n';
  }
  for (const render::LightItem& l : view.lights) {
    out << "light " << l.path << " at " << vec(l.position) << " intensity " << l.intensity << " range " << l.range
        << '\n';
  }
  for (const render::CameraItem& c : view.cameras) out << "camera " << c.path << " at " << vec(c.position) << '\n';
  for (const auto& [id, index] : view.item_index) out << "index " << id.value << ' ' << index << '\n';
  out << "status " << view.status_text << '\n';
  return out.str();
}

class ViewRefresh : public HostTest {};

TEST_F(ViewRefresh, PatchedViewMatchesAFullExtraction) {
  struct Case {
    const char* name;
    std::function<void(LiveEditPatch&)> edit;
  };
  auto entity = [](const std::string& name, std::optional<std::string> parent, std::vector<ComponentRecord> parts) {
    CookedEntity e;
    e.entity_id = id_of(name);
    e.entity_path = "/World/" + name;
    if (parent) e.parent_id = id_of(*parent);
    e.components = std::move(parts);
    return e;
  };
  const std::vector<Case> cases = {
      {"parent moved, its subtree follows",
       [](LiveEditPatch& p) { p.replace_components.push_back({id_of("P"), transform_record(5, 1, 0)}); }},
      {"leaf recolored",
       [](LiveEditPatch& p) {
         p.replace_components.push_back({id_of("S"), render_shape_record(3, {0.5f, 0.5f, 0.5f, 1}, {1, 3, 1})});
       }},
      {"light brightened",
       [](LiveEditPatch& p) { p.replace_components.push_back({id_of("L"), light_record(9)}); }},
      {"child re-parented",
       [&](LiveEditPatch& p) {
         p.replace_entities.push_back(entity("C", std::string("S"), {transform_record(0, 2, 0),
                                                                     render_shape_record(1, {0, 1, 0, 1}, {1, 2, 1})}));
       }},
      {"shape removed, the entity stops being drawn",
       [](LiveEditPatch& p) { p.delete_components.push_back({id_of("C"), make_component_type_id("RenderShape")}); }},
      {"bare entity starts being drawn",
       [](LiveEditPatch& p) {
         p.replace_components.push_back({id_of("E"), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})});
       }},
      {"entity added under the child",
       [&](LiveEditPatch& p) {
         p.replace_entities.push_back(
             entity("N", std::string("C"), {transform_record(1, 1, 1), render_shape_record(0, {1, 0, 1, 1}, {1, 1, 1})}));
       }},
      {"entity deleted",
       [](LiveEditPatch& p) { p.delete_entities.push_back(id_of("S")); }},
      {"body added to a parent whose child has one",
       [](LiveEditPatch& p) { p.replace_components.push_back({id_of("P"), box_body_record(0, {2, 2, 2})}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recreate_app_state();
    ASSERT_TRUE(load(scene()));
    with_lock([](RuntimeAppState& s) {
      refresh_view_state_locked(s);
      s.view_state_dirty = false;
      return 0;
    });
    LiveEditPatch patch;
    patch.base_revision = 1;
    patch.revision = 2;
    c.edit(patch);
    ASSERT_TRUE(apply(patch)) << status();
    with_lock([](RuntimeAppState& s) {
      const std::string patched = describe(s.view);
      refresh_view_state_locked(s);
      EXPECT_EQ(patched, describe(s.view));
      EXPECT_EQ(s.view_revision, 2u);
      return 0;
    });
  }
}

TEST_F(ViewRefresh, PropertyPreviewOfAParentMatchesAFullExtraction) {
  ASSERT_TRUE(load(scene()));
  with_lock([](RuntimeAppState& s) {
    refresh_view_state_locked(s);
    return 0;
  });
  sokol_renderer_property_preview("/World/C", "RenderShape", "color", "0.25, 0.5, 0.75", false);
  sokol_renderer_property_preview("/World/C", "RenderShape", "dimensions", "2, 3, 4", false);
  with_lock([](RuntimeAppState& s) {
    const std::string previewed = describe(s.view);
    EXPECT_NE(previewed.find("color 0.25,0.5,0.75"), std::string::npos) << previewed;
    refresh_view_state_locked(s);
    EXPECT_EQ(previewed, describe(s.view));
    return 0;
  });
}

}  // namespace
}  // namespace nalvo::runtime::testing
