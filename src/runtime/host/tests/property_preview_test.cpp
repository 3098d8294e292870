// Property previews: the value parsers and how each component property stores, clamps and
// clears its override, and which overrides live edits and snapshots remove.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "host_fixture.h"
#include "property_preview_parsers.h"

namespace nalvo::runtime::testing {
namespace {

using Color = std::optional<std::array<float, 3>>;

// Three comma-separated numbers, each clamped to 0..1, so 1.5 becomes 1 and -3 becomes 0. Infinity
// clamps to 1, but NaN rejects the whole colour. Text after the third number is ignored, while a
// missing number or another separator yields nothing.
TEST(PropertyPreviewParsers, Colors) {
  struct Case {
    const char* text;
    Color expected;
  };
  const std::vector<Case> cases = {
      {" 0.2 , 1.5 ,-3", std::array<float, 3>{0.2f, 1, 0}},
      {"0.1,0.2,0.3 trailing words", std::array<float, 3>{0.1f, 0.2f, 0.3f}},
      {"0x1p-1, 1e-1, +0.25", std::array<float, 3>{0.5f, 0.1f, 0.25f}},
      {"1, inf, 2", std::array<float, 3>{1, 1, 1}},
      {"1, 2", std::nullopt},
      {"1; 2; 3", std::nullopt},
      {"", std::nullopt},
      {"nan, 0, 0", std::nullopt},
      {"a, b, c", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_color3(c.text), c.expected) << c.text;
}

// Unlike colours, vectors are not clamped, and infinity is refused along with NaN. A single number
// may have leading spaces and a trailing unit, so "  7.5kg" reads as 7.5. Switches ignore case and
// spaces, even inside the word, but need the whole word: "tru" is neither.
TEST(PropertyPreviewParsers, VectorsNumbersAndBools) {
  EXPECT_EQ(parse_preview_vec3("0, 2, 3"), (std::array<float, 3>{0, 2, 3}));
  EXPECT_EQ(parse_preview_vec3("-1.5,2,3"), (std::array<float, 3>{-1.5f, 2, 3}));
  EXPECT_FALSE(parse_preview_vec3("1, inf, 2"));
  EXPECT_FALSE(parse_preview_vec3("1, nan, 2"));
  EXPECT_EQ(parse_preview_float("  7.5kg"), 7.5f);
  EXPECT_FALSE(parse_preview_float("seven"));
  EXPECT_FALSE(parse_preview_float("inf"));
  for (const char* yes : {"1", "true", "T R U E", " Yes ", "ON"}) EXPECT_EQ(parse_preview_bool(yes), true) << yes;
  // An empty result equals neither true nor false, so this also tells a parsed "no" from text that
  // was not understood.
  for (const char* no : {"0", "FALSE", "no", "off"}) EXPECT_EQ(parse_preview_bool(no), false) << no;
  for (const char* neither : {"maybe", "", "tru"}) EXPECT_FALSE(parse_preview_bool(neither)) << neither;
}

TEST(PropertyPreviewParsers, NumbersIgnoreTheProcessLocale) {
  // A locale whose decimal separator is a comma would read "0.5" as 0 and split "0,5".
  const char* comma_locale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "nl_NL.UTF-8"}) {
    // setlocale returns null for a locale that is not installed and otherwise switches the process
    // at once, so the first hit is already active when the loop ends.
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      comma_locale = name;
      break;
    }
  }
  if (comma_locale == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  EXPECT_EQ(parse_preview_float("0.5"), 0.5f);
  EXPECT_EQ(parse_color3("0.5, 0.25, 1"), (std::array<float, 3>{0.5f, 0.25f, 1}));
  // The numeric locale belongs to the whole process and would carry over into later tests. The
  // checks above are EXPECT, not ASSERT, so this line is reached even when they fail.
  std::setlocale(LC_NUMERIC, "C");
}

// Every test starts with one entity, Box, at revision 1, the base that the first live edit has to
// name.
class PropertyPreview : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(load(SceneBuilder()
                         .revision(1)
                         .entity("Box", std::nullopt,
                                 {transform_record(0, 0, 0), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})})
                         .build()));
  }
  // Returns a copy taken under the lock, so each call shows the state at that moment and the
  // checks read no shared map unlocked.
  static PropertyPreviewOverrides overrides() {
    return with_lock([](RuntimeAppState& s) { return s.property_previews; });
  }
};

TEST_F(PropertyPreview, WorldSettingsParseClampOrDrop) {
  // World settings belong to no entity, so the path is empty. The last argument tells whether to
  // clear the override instead of setting it.
  sokol_renderer_property_preview("", "WorldSettings", "backgroundColor", "0.2, 1.5, -3", false);
  EXPECT_EQ(overrides().background_color_preview, (std::array<float, 3>{0.2f, 1, 0}));
  // The strength has an upper limit of 3, so 7 is stored as 3.
  sokol_renderer_property_preview("", "WorldSettings", "ambientOcclusionStrength", "7", false);
  EXPECT_EQ(overrides().ambient_occlusion_strength_preview, 3.0f);
  sokol_renderer_property_preview("", "WorldSettings", "ambientOcclusionStrength", "lots", false);
  EXPECT_EQ(overrides().ambient_occlusion_strength_preview, 3.0f) << "an unparsable strength keeps the override";
  sokol_renderer_property_preview("", "WorldSettings", "shadowsEnabled", "T R U E", false);
  EXPECT_EQ(overrides().shadows_enabled_preview, true);
  sokol_renderer_property_preview("", "WorldSettings", "shadowsEnabled", "perhaps", false);
  EXPECT_FALSE(overrides().shadows_enabled_preview) << "an unparsable switch removes the override";
  // The clear flag wins over the value: "1,1,1" would parse, yet the override is removed.
  sokol_renderer_property_preview("", "WorldSettings", "backgroundColor", "1,1,1", true);
  EXPECT_FALSE(overrides().background_color_preview);
}

TEST_F(PropertyPreview, EntityAndMaterialOverrides) {
  // A shape's dimensions are raised to at least 0.001, whereas the collider below keeps its 0.
  sokol_renderer_property_preview("/World/Box", "RenderShape", "dimensions", "0, 2, 3", false);
  EXPECT_EQ(overrides().render_shape_dimensions_previews.at(id_of("Box")), (std::array<float, 3>{0.001f, 2, 3}));
  sokol_renderer_property_preview("/World/Box", "RigidBody", "colliderDimensions", "0, 2, 3", false);
  EXPECT_EQ(overrides().collider_dimensions_previews.at(id_of("Box")), (std::array<float, 3>{0, 2, 3}));
  // Colour goes through the same clamping as the parser, so infinity ends as 1. The stored
  // override has four components, the last one being 1.
  sokol_renderer_property_preview("/World/Box", "RenderShape", "color", "1, inf, 2", false);
  EXPECT_EQ(overrides().render_shape_color_previews.at(id_of("Box")), (std::array<float, 4>{1, 1, 1, 1}));
  sokol_renderer_property_preview("/World/Box", "Light", "range", "0", false);
  EXPECT_EQ(overrides().light_range_previews.at(id_of("Box")), 0.001f);
  // Material overrides are keyed by path rather than by entity id, and this one is kept although
  // the scene holds no such material. Roughness 0 is raised to 0.04.
  sokol_renderer_property_preview("/Looks/Red", "Material", "roughness", "0", false);
  EXPECT_EQ(overrides().material_roughness_previews.at("/Looks/Red"), 0.04f);
  // The view shows the override at once.
  with_lock([](RuntimeAppState& s) {
    // item_index turns an entity id into a position in items. Reading the item shows that the
    // overrides reached the view without a reload or a live edit.
    const auto& item = s.view.items[s.view.item_index.at(id_of("Box"))];
    EXPECT_EQ(item.dimensions.x, 0.001f);
    EXPECT_EQ(item.base_color[1], 1.0f);
    return 0;
  });
  // An unknown entity or property changes nothing.
  sokol_renderer_property_preview("/World/Nothing", "RenderShape", "color", "0,0,0", false);
  sokol_renderer_property_preview("/World/Box", "RenderShape", "shininess", "1", false);
  // Still one entry, the one for Box: the unknown entity has added none.
  EXPECT_EQ(overrides().render_shape_color_previews.size(), 1u);
  sokol_renderer_property_preview("/World/Box", "RenderShape", "color", "", true);
  EXPECT_TRUE(overrides().render_shape_color_previews.empty());
}

TEST_F(PropertyPreview, LiveEditsRemoveTheOverridesOfWhatTheyTouch) {
  // One override of each kind, shape, light, material and world, so every patch below can be
  // checked for what it removes and what it leaves.
  sokol_renderer_property_preview("/World/Box", "RenderShape", "color", "1,0,0", false);
  sokol_renderer_property_preview("/World/Box", "Light", "intensity", "3", false);
  sokol_renderer_property_preview("/Looks/Red", "Material", "metallic", "0.5", false);
  sokol_renderer_property_preview("", "WorldSettings", "ambientColor", "0,0,1", false);

  // A texture replaced: nothing cleared.
  LiveEditPatch texture;
  // Each patch builds on the revision the one before it produced: 1 to 2, 2 to 3, 3 to 4.
  texture.base_revision = 1;
  texture.revision = 2;
  texture.replace_assets.push_back(nalvo::test::asset_blob("wood", AssetKind::Texture, 3));
  ASSERT_TRUE(apply(texture));
  EXPECT_EQ(overrides().material_metallic_previews.size(), 1u);
  EXPECT_EQ(overrides().render_shape_color_previews.size(), 1u);

  // The box's render shape replaced: its shape overrides go, its light overrides stay.
  LiveEditPatch shape;
  shape.base_revision = 2;
  shape.revision = 3;
  shape.replace_components.push_back({id_of("Box"), render_shape_record(1, {0, 0, 1, 1}, {1, 1, 1})});
  ASSERT_TRUE(apply(shape));
  EXPECT_TRUE(overrides().render_shape_color_previews.empty());
  EXPECT_EQ(overrides().light_intensity_previews.size(), 1u);

  // Any asset deleted: material overrides go; world settings in a patch: those go.
  LiveEditPatch gone;
  gone.base_revision = 3;
  gone.revision = 4;
  // The deleted asset is the texture added by the first patch, not the material, and the material
  // overrides are dropped all the same.
  gone.delete_assets.push_back(make_stable_asset_id("wood"));
  gone.world_settings = default_world_settings();
  // The flag is set along with the settings to mark the patch as carrying them.
  gone.has_world_settings = true;
  ASSERT_TRUE(apply(gone));
  EXPECT_TRUE(overrides().material_metallic_previews.empty());
  EXPECT_FALSE(overrides().ambient_color_preview);
  // The light override outlives all three patches, since none of them touches a light.
  EXPECT_EQ(overrides().light_intensity_previews.size(), 1u);
}

}  // namespace
}  // namespace nalvo::runtime::testing
