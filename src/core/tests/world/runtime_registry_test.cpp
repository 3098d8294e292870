#include "nalvo/world/runtime_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/ui_payloads.h"

namespace {

using nalvo::ComponentRecord;
using nalvo::make_component_type_id;
using nalvo::RuntimeRegistry;
using nalvo::StableEntityId;

const StableEntityId kA{100};
const StableEntityId kB{200};

ComponentRecord record(std::string_view type, nalvo::Bytes payload) {
  return ComponentRecord{make_component_type_id(type), std::move(payload)};
}

ComponentRecord transform_record(float x, float rz = 0.0f) {
  nalvo::Transform t;
  t.translation = {x, 2.0f, 3.0f};
  t.rotation_radians = {0.0f, 0.0f, rz};
  return record("Transform", nalvo::encode_transform_payload(t));
}

template <typename T>
bool has(const RuntimeRegistry& r, StableEntityId id) {
  return r.entt_registry().all_of<T>(*r.entt_entity(id));
}

TEST(RuntimeRegistry, EnsureEntityTwiceKeepsOneEntityWithItsStableId) {
  RuntimeRegistry r;
  r.ensure_entity(kA);
  const auto handle = r.entt_entity(kA);
  r.ensure_entity(kA);
  EXPECT_EQ(r.entt_entity(kA), handle);
  EXPECT_EQ(r.entt_registry().alive(), 1u);
  EXPECT_EQ(r.entt_registry().get<nalvo::StableIdComponent>(*handle).id, kA);
  ASSERT_NE(r.components(kA), nullptr);
  EXPECT_TRUE(r.components(kA)->empty());
}

TEST(RuntimeRegistry, DestroyedAndEnsuredAgainGetsNewHandle) {
  RuntimeRegistry r;
  r.set_component(kA, transform_record(1.0f));
  const auto old_handle = *r.entt_entity(kA);
  r.destroy_entity(kA);
  EXPECT_FALSE(r.contains(kA));
  EXPECT_EQ(r.components(kA), nullptr);
  r.ensure_entity(kA);
  EXPECT_NE(*r.entt_entity(kA), old_handle);
  EXPECT_FALSE(r.entt_registry().valid(old_handle));
  EXPECT_FALSE(r.transform(kA).has_value());  // nothing of the old entity survives
}

TEST(RuntimeRegistry, DestroyingParentLeavesChildLinkDangling) {
  RuntimeRegistry r;
  r.set_parent(kB, kA);
  r.ensure_entity(kA);
  r.destroy_entity(kA);
  EXPECT_FALSE(r.contains(kA));
  EXPECT_EQ(r.parent(kB), kA);
  r.set_parent(kB, std::nullopt);
  EXPECT_EQ(r.parent(kB), std::nullopt);
  EXPECT_EQ(r.parent(StableEntityId{999}), std::nullopt);
}

TEST(RuntimeRegistry, EntityIdsAreSortedAscendingUnsigned) {
  RuntimeRegistry r;
  for (std::uint64_t v : {50ull, 0xFFFFFFFFFFFFFFFFull, 3ull, 0x8000000000000000ull}) r.ensure_entity(StableEntityId{v});
  const std::vector<StableEntityId> ids = r.entity_ids();
  EXPECT_EQ(ids, (std::vector<StableEntityId>{{3}, {50}, {0x8000000000000000ull}, {0xFFFFFFFFFFFFFFFFull}}));
}

TEST(RuntimeRegistry, SharedPathResolvesToLaterAndDestroyingEitherUnmapsIt) {
  for (bool destroy_first : {true, false}) {
    RuntimeRegistry r;
    r.set_entity_path(kA, "/World/Same");
    r.set_entity_path(kB, "/World/Same");
    EXPECT_EQ(r.entity_id_for_path("/World/Same"), kB);
    EXPECT_EQ(r.entity_path(kA), "/World/Same");
    r.destroy_entity(destroy_first ? kA : kB);
    EXPECT_EQ(r.entity_id_for_path("/World/Same"), std::nullopt);
  }
}

TEST(RuntimeRegistry, EmptyPathRemovesBothDirections) {
  RuntimeRegistry r;
  r.set_entity_path(kA, "/World/A");
  r.set_entity_path(kA, "/World/A2");
  EXPECT_EQ(r.entity_id_for_path("/World/A"), std::nullopt);
  EXPECT_EQ(r.entity_id_for_path("/World/A2"), kA);
  r.set_entity_path(kA, "");
  EXPECT_EQ(r.entity_path(kA), std::nullopt);
  EXPECT_EQ(r.entity_id_for_path("/World/A2"), std::nullopt);
  r.set_entity_path(kB, "");
  EXPECT_TRUE(r.contains(kB));
  EXPECT_EQ(r.entity_path(kB), std::nullopt);
  EXPECT_EQ(r.entity_id_for_path("/world/a2"), std::nullopt);
}

TEST(RuntimeRegistry, EnabledStateFollowsTags) {
  RuntimeRegistry r;
  EXPECT_FALSE(r.locally_enabled(kA));
  EXPECT_FALSE(r.enabled_in_hierarchy(kA));
  r.ensure_entity(kA);
  EXPECT_TRUE(r.locally_enabled(kA));
  EXPECT_TRUE(r.enabled_in_hierarchy(kA));
  r.entt_registry().emplace<nalvo::RuntimeDisabledInHierarchy>(*r.entt_entity(kA));
  EXPECT_TRUE(r.locally_enabled(kA));
  EXPECT_FALSE(r.enabled_in_hierarchy(kA));
  r.entt_registry().emplace<nalvo::RuntimeDisabled>(*r.entt_entity(kA));
  EXPECT_FALSE(r.locally_enabled(kA));
}

TEST(RuntimeRegistry, SameTypeTwiceKeepsFirstPositionWithSecondPayload) {
  RuntimeRegistry r;
  r.set_component(kA, transform_record(1.0f));
  r.set_component(kA, record("Name", nalvo::encode_name_payload({"cube"})));
  r.set_component(kA, transform_record(7.0f));
  const auto* records = r.components(kA);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], transform_record(7.0f));
  EXPECT_EQ((*records)[1].type_id, make_component_type_id("Name"));
  EXPECT_EQ(r.transform(kA)->translation[0], 7.0f);
  EXPECT_EQ(r.name(kA), "cube");
}

TEST(RuntimeRegistry, UnknownTypeIsStoredOnlyAndRemovable) {
  RuntimeRegistry r;
  r.set_component(kA, record("NotAComponent", {1, 2, 3}));
  ASSERT_EQ(r.components(kA)->size(), 1u);
  r.remove_component(kA, make_component_type_id("NotAComponent"));
  EXPECT_TRUE(r.components(kA)->empty());
}

// A payload that fails to decode leaves the record stored and removes the type's
// components, including those an earlier good record had built.
TEST(RuntimeRegistry, UndecodablePayloadKeepsRecordAndRemovesComponents) {
  RuntimeRegistry r;
  r.set_component(kA, transform_record(1.0f));
  const auto e = *r.entt_entity(kA);
  r.entt_registry().emplace<nalvo::RuntimeSpinMotion>(e);
  const ComponentRecord broken = record("Transform", {0, 0, 0, 0, 0});  // short of 36 bytes
  r.set_component(kA, broken);
  ASSERT_EQ(r.components(kA)->size(), 1u);
  EXPECT_EQ((*r.components(kA))[0], broken);
  EXPECT_FALSE(has<nalvo::Transform>(r, kA));
  EXPECT_FALSE(has<nalvo::BaseTransform>(r, kA));
  EXPECT_FALSE(has<nalvo::RuntimeTransform>(r, kA));
  EXPECT_FALSE(has<nalvo::BaseRuntimeTransform>(r, kA));
  EXPECT_FALSE(has<nalvo::RuntimeSpinMotion>(r, kA));
  // The getter's fallback meets the same record and answers absent instead of throwing.
  EXPECT_EQ(r.transform(kA), std::nullopt);

  // A UI payload with a bad header behaves the same.
  r.set_component(kA, record("UiInteraction", nalvo::encode_ui_interaction_payload({})));
  EXPECT_TRUE(has<nalvo::RuntimeUiInteraction>(r, kA));
  r.set_component(kA, record("UiInteraction", {'X', 'X', 'X', 'X'}));
  EXPECT_FALSE(has<nalvo::UiInteraction>(r, kA));
  EXPECT_FALSE(has<nalvo::RuntimeUiInteraction>(r, kA));
}

TEST(RuntimeRegistry, TransformBuildsFourComponentsAndKeepsMotions) {
  RuntimeRegistry r;
  r.set_component(kA, transform_record(1.0f, std::numbers::pi_v<float> / 2));
  const auto e = *r.entt_entity(kA);
  auto& reg = r.entt_registry();
  EXPECT_EQ(reg.get<nalvo::BaseTransform>(e).translation[0], 1.0f);
  const nalvo::RuntimeTransform rt = reg.get<nalvo::RuntimeTransform>(e);
  EXPECT_NEAR(rt.rotation[0], std::cos(std::numbers::pi_v<float> / 4), 1e-6);
  EXPECT_NEAR(rt.rotation[3], std::sin(std::numbers::pi_v<float> / 4), 1e-6);
  EXPECT_EQ(rt.rotation[1], 0.0f);
  EXPECT_EQ(static_cast<nalvo::RuntimeTransform>(reg.get<nalvo::BaseRuntimeTransform>(e)), rt);

  reg.get<nalvo::RuntimeTransform>(e).translation[0] = 50.0f;
  reg.emplace<nalvo::RuntimePulseMotion>(e);
  r.set_component(kA, transform_record(2.0f));
  EXPECT_EQ(reg.get<nalvo::RuntimeTransform>(e).translation[0], 2.0f);  // live pose replaced
  EXPECT_EQ(reg.get<nalvo::RuntimeTransform>(e).rotation, (std::array<float, 4>{1, 0, 0, 0}));
  EXPECT_TRUE(reg.all_of<nalvo::RuntimePulseMotion>(e));                // motions left in place
}

TEST(RuntimeRegistry, SpecialRulesKeepRuntimeState) {
  RuntimeRegistry r;
  r.set_component(kA, record("KeyboardMove2D", nalvo::encode_keyboard_move2d_payload({2.0f, {}})));
  const auto e = *r.entt_entity(kA);
  auto& reg = r.entt_registry();
  reg.get<nalvo::KeyboardMove2D>(e).runtime_offset = {4.0f, 5.0f};
  r.set_component(kA, record("KeyboardMove2D", nalvo::encode_keyboard_move2d_payload({3.0f, {}})));
  EXPECT_EQ(reg.get<nalvo::KeyboardMove2D>(e).speed, 3.0f);
  EXPECT_EQ(reg.get<nalvo::KeyboardMove2D>(e).runtime_offset, (std::array<float, 2>{4.0f, 5.0f}));

  r.set_component(kA, record("UiInteraction", nalvo::encode_ui_interaction_payload({})));
  reg.get<nalvo::RuntimeUiInteraction>(e).hovered = true;
  nalvo::UiInteraction edited;
  edited.action = "jump";
  r.set_component(kA, record("UiInteraction", nalvo::encode_ui_interaction_payload(edited)));
  EXPECT_EQ(reg.get<nalvo::UiInteraction>(e).action, "jump");
  EXPECT_TRUE(reg.get<nalvo::RuntimeUiInteraction>(e).hovered);

  nalvo::AudioSource quiet;
  quiet.autoplay = false;
  quiet.playing = true;
  r.set_component(kA, record("AudioSource", nalvo::encode_audio_source_payload(quiet)));
  EXPECT_FALSE(reg.get<nalvo::AudioSource>(e).playing);
}

TEST(RuntimeRegistry, RemoveComponentRemovesTheTypesStructures) {
  RuntimeRegistry r;
  r.set_component(kA, transform_record(1.0f));
  r.set_component(kA, record("UiCanvas", nalvo::encode_ui_canvas_payload({})));
  const auto e = *r.entt_entity(kA);
  auto& reg = r.entt_registry();
  reg.emplace<nalvo::UiComputedLayout>(e);
  reg.emplace<nalvo::RuntimeTransformTween>(e);
  reg.emplace<nalvo::RuntimeFollowTarget>(e);

  r.remove_component(kA, make_component_type_id("UiCanvas"));
  EXPECT_FALSE(reg.all_of<nalvo::UiCanvas>(e));
  EXPECT_FALSE(reg.all_of<nalvo::UiComputedLayout>(e));

  r.remove_component(kA, make_component_type_id("Transform"));
  EXPECT_FALSE((reg.any_of<nalvo::Transform, nalvo::BaseTransform, nalvo::RuntimeTransform,
                           nalvo::BaseRuntimeTransform, nalvo::RuntimeTransformTween, nalvo::RuntimeFollowTarget>(e)));
  EXPECT_TRUE(r.components(kA)->empty());

  // Also without a stored record, the type's structures go.
  reg.emplace<nalvo::Light>(e);
  r.remove_component(kA, make_component_type_id("Light"));
  EXPECT_FALSE(reg.all_of<nalvo::Light>(e));
  r.remove_component(StableEntityId{12345}, make_component_type_id("Light"));  // unknown: ignored
  EXPECT_FALSE(r.contains(StableEntityId{12345}));
}

TEST(RuntimeRegistry, ClearComponentsKeepsIdentityAndListedState) {
  RuntimeRegistry r;
  r.set_entity_path(kA, "/A");
  r.set_parent(kA, kB);
  r.set_component(kA, transform_record(1.0f));
  r.set_component(kA, record("Camera", nalvo::encode_camera_payload({60.0f, 0.1f, 100.0f, true})));
  const auto e = *r.entt_entity(kA);
  auto& reg = r.entt_registry();
  reg.emplace<nalvo::RuntimePhysicsControl>(e);
  reg.emplace<nalvo::RuntimeLifetime>(e);
  r.clear_components(kA);
  EXPECT_TRUE(r.components(kA)->empty());
  EXPECT_EQ(r.entt_entity(kA), e);
  EXPECT_EQ(r.entity_path(kA), "/A");
  EXPECT_EQ(r.parent(kA), std::nullopt);
  EXPECT_FALSE((reg.any_of<nalvo::Transform, nalvo::RuntimeTransform, nalvo::RuntimeLifetime>(e)));
  EXPECT_TRUE((reg.all_of<nalvo::StableIdComponent, nalvo::Camera, nalvo::RuntimePhysicsControl>(e)));
}

TEST(RuntimeRegistry, TypedGettersFallBackToStoredRecord) {
  RuntimeRegistry r;
  nalvo::Light light;
  light.kind = 1;
  light.intensity = 3.0f;
  r.set_component(kA, record("Light", nalvo::encode_light_payload(light)));
  r.entt_registry().remove<nalvo::Light>(*r.entt_entity(kA));  // a system dropped it
  ASSERT_TRUE(r.light(kA).has_value());
  EXPECT_EQ(r.light(kA)->intensity, 3.0f);
  EXPECT_EQ(r.camera(kA), std::nullopt);
  EXPECT_EQ(r.runtime_transform(kA), std::nullopt);
  EXPECT_EQ(r.light(StableEntityId{7}), std::nullopt);
}

TEST(RuntimeRegistry, ClearEmptiesEverything) {
  RuntimeRegistry r;
  r.set_entity_path(kA, "/A");
  r.set_component(kB, transform_record(1.0f));
  r.clear();
  EXPECT_TRUE(r.entity_ids().empty());
  EXPECT_EQ(r.entity_id_for_path("/A"), std::nullopt);
  EXPECT_EQ(r.entt_registry().alive(), 0u);
  EXPECT_EQ(r.components(kB), nullptr);
}

}  // namespace
