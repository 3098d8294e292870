/*
 * Tests the runtime registry, which ties stable entity ids to handles of the underlying entity
 * registry and keeps, for each entity, its raw component records, a path and a parent. Setting a
 * record stores the bytes and builds typed components from them, often with extra runtime state
 * beside them, and the tests check which of that state survives edits, removals, clearing and
 * rebuilding. The path index and the rebuild are compared with a plain model and with
 * clear-and-build. Much of the state is reached through the inner registry, where the tests also
 * add components as a running system would.
 */
#include "nalvo/world/runtime_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <numbers>
#include <stdexcept>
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

// The id must belong to an existing entity, because the optional handle is dereferenced without a
// check.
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
  // The alive count shows that the second call did not create a hidden extra entity. A new entity
  // already has a record list, which is empty and not null.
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
  // For an entity that does not exist the record list is null; an existing entity without records
  // gives an empty list instead.
  EXPECT_EQ(r.components(kA), nullptr);
  r.ensure_entity(kA);
  EXPECT_NE(*r.entt_entity(kA), old_handle);
  EXPECT_FALSE(r.entt_registry().valid(old_handle));
  EXPECT_FALSE(r.transform(kA).has_value());  // nothing of the old entity survives
}

TEST(RuntimeRegistry, DestroyingParentLeavesChildLinkDangling) {
  RuntimeRegistry r;
  // The link is stored by stable id, so the parent need not exist yet. For the same reason it can
  // outlive the parent: nothing looks for children when A is destroyed.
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
  // The values 0x8000000000000000 and above would come first in a signed comparison, since they
  // would read as negative.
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
    // Taking over the path changes the lookup from path to entity, but A still reports its own
    // path. The two directions can therefore disagree while a path is shared.
    EXPECT_EQ(r.entity_path(kA), "/World/Same");
    // Destroying B removes the entity the lookup gave. Destroying A unmaps the path as well,
    // although the lookup gave B, and the path is not handed back to the other holder in either
    // case.
    r.destroy_entity(destroy_first ? kA : kB);
    EXPECT_EQ(r.entity_id_for_path("/World/Same"), std::nullopt);
  }
}

// The path index against a plain model of it through renames onto and off shared paths,
// destruction, rebuilding and moving the registry; read under the sanitizers, a lookup that
// reached text no longer held would fail here.
TEST(RuntimeRegistry, PathIndexFollowsRenamesDestructionAndMoves) {
  RuntimeRegistry r;
  // The model keeps the two directions apart, because entities may share a path: path_of has an
  // entry per entity, by_path the last one to take the path.
  std::map<std::string, StableEntityId> by_path;
  std::map<std::uint64_t, std::string> path_of;
  auto set_path = [&](std::uint64_t v, const std::string& path) {
    if (auto old = path_of.find(v); old != path_of.end()) {
      // The entry goes by its text, whoever holds it now. If entities 1 and 21 share a path and 21
      // has the lookup, renaming 1 still unmaps the path for both, which is how the registry is
      // expected to behave.
      by_path.erase(old->second);
      path_of.erase(old);
    }
    r.set_entity_path(StableEntityId{v}, path);
    // An empty path leaves the entity without one, and the model has already dropped the old entry
    // above.
    if (path.empty()) return;
    by_path[path] = StableEntityId{v};
    path_of[v] = path;
  };
  auto destroy = [&](std::uint64_t v) {
    if (auto old = path_of.find(v); old != path_of.end()) {
      by_path.erase(old->second);
      path_of.erase(old);
    }
    r.destroy_entity(StableEntityId{v});
  };
  // Takes the registry as a parameter so that the moved one can be checked too. It covers all 40
  // entities and all 30 paths the test uses, so leftovers show up as well as missing entries.
  auto expect_model = [&](const RuntimeRegistry& registry) {
    for (std::uint64_t v = 1; v <= 40; ++v) {
      const auto path = path_of.find(v);
      EXPECT_EQ(registry.entity_path(StableEntityId{v}),
                path == path_of.end() ? std::nullopt : std::optional<std::string>(path->second))
          << v;
    }
    for (int p = 0; p < 30; ++p) {
      // With paths this long the text usually lives on the heap and not inside the string object,
      // so a lookup key that pointed at freed text has a chance to be caught.
      const std::string path = "/World/Long/Enough/To/Leave/Small/Strings/" + std::to_string(p);
      const auto found = by_path.find(path);
      EXPECT_EQ(registry.entity_id_for_path(path),
                found == by_path.end() ? std::nullopt : std::optional<StableEntityId>(found->second))
          << path;
    }
  };
  auto path = [](int p) { return "/World/Long/Enough/To/Leave/Small/Strings/" + std::to_string(p); };

  // Entities 1 and 21 both get path 1, and 21 wins the lookup as the later one; 20 and 40 share
  // path 0 in the same way.
  for (std::uint64_t v = 1; v <= 40; ++v) set_path(v, path(int(v % 20)));  // two entities a path
  expect_model(r);
  // Moves every third entity to paths 20 to 29, some of which are again shared: 1 and 31 both go
  // to path 21. Entity 1 leaving path 1 also unmaps it for 21, which did not move.
  for (std::uint64_t v = 1; v <= 40; v += 3) set_path(v, path(20 + int(v % 10)));
  // For entity 22 this sets the path it already has. Entity 7 was moved to path 27 just before and
  // now returns to path 7.
  for (std::uint64_t v = 2; v <= 40; v += 5) set_path(v, path(int(v % 20)));  // same path again
  for (std::uint64_t v = 3; v <= 40; v += 7) set_path(v, "");
  expect_model(r);
  for (std::uint64_t v = 4; v <= 40; v += 4) destroy(v);
  expect_model(r);
  RuntimeRegistry moved(std::move(r));
  expect_model(moved);
  // The set_path helper writes to the registry that was moved from, so the model is updated by
  // hand here. That needs no removal of old entries, because these entities, 4, 12, 20, 28 and 36,
  // were all destroyed above.
  for (std::uint64_t v = 4; v <= 40; v += 8) {
    moved.set_entity_path(StableEntityId{v}, path(int(v % 30)));
    by_path[path(int(v % 30))] = StableEntityId{v};
    path_of[v] = path(int(v % 30));
  }
  expect_model(moved);
  moved.clear();
  by_path.clear();
  path_of.clear();
  expect_model(moved);
}

// Rebuilding reuses the storage of the entities that come back, yet gives exactly what
// clearing and building again gives: the same handles, records, paths and components, and
// nothing left of entities that did not come back or of what the earlier build held.
TEST(RuntimeRegistry, RebuildGivesWhatClearAndBuildGive) {
  // Fills twelve entities with a path, a transform, a name and a chain of parents, so that each
  // kind of state has something that could leak into the next build.
  auto populate = [](RuntimeRegistry& r) {
    for (std::uint64_t v = 1; v <= 12; ++v) {
      const StableEntityId id{v};
      r.set_entity_path(id, "/World/Before/Entity/Number/" + std::to_string(v));
      r.set_component(id, transform_record(float(v)));
      r.set_component(id, record("Name", nalvo::encode_name_payload(nalvo::Name{"before" + std::to_string(v)})));
      if (v > 1) r.set_parent(id, StableEntityId{v - 1});
    }
  };
  // Half of the entities come back, in another order, with fewer records and other paths;
  // two are new; one comes twice, the second time replacing the first.
  auto build = [](RuntimeRegistry& r) {
    for (std::uint64_t v : {11ull, 3ull, 7ull, 40ull, 1ull, 5ull, 41ull, 9ull, 3ull}) {
      const StableEntityId id{v};
      // Destroying first makes each entry start empty, so the second 3 in the list replaces the
      // first instead of adding to it. For ids that are not present, such as 40 on the first pass,
      // the call does nothing harmful.
      r.destroy_entity(id);
      // Entity 9 comes back without a path, so its earlier one would show here if reused storage
      // were not emptied.
      if (v != 9) r.set_entity_path(id, "/World/After/" + std::to_string(v));
      r.set_component(id, transform_record(float(v) * 2.0f));
      // Entity 1 is the parent of the other odd ones, yet 11, 3 and 7 are linked to it before it
      // is built. The links hold ids, so this order works; 40, 41's even neighbour, stays a root.
      if (v % 2 == 1 && v != 1) r.set_parent(id, StableEntityId{1});
    }
  };
  // Compares everything visible from outside for ids 1 to 41, which covers both the old and the
  // new entities. A failed ASSERT leaves just this lambda, and the test goes on.
  auto expect_same = [](const RuntimeRegistry& a, const RuntimeRegistry& b) {
    ASSERT_EQ(a.entity_ids(), b.entity_ids());
    EXPECT_EQ(a.entt_registry().alive(), b.entt_registry().alive());
    for (std::uint64_t v = 1; v <= 41; ++v) {
      const StableEntityId id{v};
      // Handles are compared across two registries, so both must have given out the same index and
      // version. Rebuilding may not save work by handing out handles in a different order.
      EXPECT_EQ(a.entt_entity(id), b.entt_entity(id)) << v;
      EXPECT_EQ(a.entity_path(id), b.entity_path(id)) << v;
      // No path from the first filling may resolve any more, even for entities that came back
      // under the same id.
      EXPECT_EQ(a.entity_id_for_path("/World/Before/Entity/Number/" + std::to_string(v)), std::nullopt) << v;
      EXPECT_EQ(a.entity_id_for_path("/World/After/" + std::to_string(v)),
                b.entity_id_for_path("/World/After/" + std::to_string(v)))
          << v;
      EXPECT_EQ(a.parent(id), b.parent(id)) << v;
      EXPECT_EQ(a.name(id), b.name(id)) << v;
      const auto* ra = a.components(id);
      const auto* rb = b.components(id);
      // Both lists must be absent or both present before they are dereferenced; the ASSERT stops
      // the comparison otherwise.
      ASSERT_EQ(ra == nullptr, rb == nullptr) << v;
      if (ra != nullptr) {
        EXPECT_EQ(*ra, *rb) << v;
      }
      const auto ta = a.runtime_transform(id);
      const auto tb = b.runtime_transform(id);
      ASSERT_EQ(ta.has_value(), tb.has_value()) << v;
      if (ta) {
        EXPECT_EQ(ta->translation, tb->translation) << v;
      }
    }
  };

  RuntimeRegistry cleared;
  RuntimeRegistry rebuilt;
  populate(cleared);
  populate(rebuilt);
  for (int round = 0; round < 2; ++round) {  // the second round rebuilds over a rebuild
    cleared.clear();
    build(cleared);
    // The callback fills the same registry that is being rebuilt, while the other registry takes
    // the plain route of clear and then build.
    rebuilt.rebuild([&] { build(rebuilt); });
    expect_same(rebuilt, cleared);
  }
  EXPECT_FALSE(rebuilt.contains(StableEntityId{2}));
  EXPECT_EQ(rebuilt.name(StableEntityId{3}), std::nullopt);  // its record did not come back

  // A build that throws leaves what it built so far, and nothing retired comes back later.
  populate(cleared);
  populate(rebuilt);
  // Builds a single entity and then fails, which leaves the other old entities waiting to come
  // back when the exception is thrown.
  auto partial = [](RuntimeRegistry& r) {
    r.set_component(StableEntityId{4}, transform_record(4.0f));
    throw std::runtime_error("stopped");
  };
  cleared.clear();
  EXPECT_THROW(partial(cleared), std::runtime_error);
  // The exception passes through rebuild to the caller. Afterwards the registry holds entity 4
  // alone, just as the cleared one does.
  EXPECT_THROW(rebuilt.rebuild([&] { partial(rebuilt); }), std::runtime_error);
  expect_same(rebuilt, cleared);
  // Entity 6 was in the old content and was not rebuilt. Creating it now must give a blank entity,
  // with none of its former path or records.
  rebuilt.ensure_entity(StableEntityId{6});
  EXPECT_EQ(rebuilt.entity_path(StableEntityId{6}), std::nullopt);
  ASSERT_NE(rebuilt.components(StableEntityId{6}), nullptr);
  EXPECT_TRUE(rebuilt.components(StableEntityId{6})->empty());
}

TEST(RuntimeRegistry, EmptyPathRemovesBothDirections) {
  RuntimeRegistry r;
  r.set_entity_path(kA, "/World/A");
  r.set_entity_path(kA, "/World/A2");
  // A rename takes the old path out of the index, so an entity is found under its latest path
  // alone.
  EXPECT_EQ(r.entity_id_for_path("/World/A"), std::nullopt);
  EXPECT_EQ(r.entity_id_for_path("/World/A2"), kA);
  r.set_entity_path(kA, "");
  EXPECT_EQ(r.entity_path(kA), std::nullopt);
  EXPECT_EQ(r.entity_id_for_path("/World/A2"), std::nullopt);
  // Setting an empty path on an unknown id still creates the entity, just without a path.
  r.set_entity_path(kB, "");
  EXPECT_TRUE(r.contains(kB));
  EXPECT_EQ(r.entity_path(kB), std::nullopt);
  EXPECT_EQ(r.entity_id_for_path("/world/a2"), std::nullopt);
}

TEST(RuntimeRegistry, EnabledStateFollowsTags) {
  RuntimeRegistry r;
  // An entity that does not exist counts as disabled in both senses, while a new one without tags
  // counts as enabled.
  EXPECT_FALSE(r.locally_enabled(kA));
  EXPECT_FALSE(r.enabled_in_hierarchy(kA));
  r.ensure_entity(kA);
  EXPECT_TRUE(r.locally_enabled(kA));
  EXPECT_TRUE(r.enabled_in_hierarchy(kA));
  // The two tags answer different questions: this one switches off the state in the hierarchy and
  // leaves the local state enabled.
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
  // The second Transform overwrites the first record in its slot, so the list stays Transform,
  // Name with two entries. The built component follows the new payload.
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
  // No typed component belongs to this name, but the record is kept with its bytes and can be
  // removed by its type id like others.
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
  // Added by hand to show that a failed decode also takes away motion state. A good replacement
  // would leave motions in place, as a later test shows.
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
  // The rotation becomes a quaternion with the scalar first. A turn of pi/2 about z uses the half
  // angle pi/4, so w = cos(pi/4) and z = sin(pi/4), both about 0.707, with x and y at 0.
  const nalvo::RuntimeTransform rt = reg.get<nalvo::RuntimeTransform>(e);
  EXPECT_NEAR(rt.rotation[0], std::cos(std::numbers::pi_v<float> / 4), 1e-6);
  EXPECT_NEAR(rt.rotation[3], std::sin(std::numbers::pi_v<float> / 4), 1e-6);
  EXPECT_EQ(rt.rotation[1], 0.0f);
  EXPECT_EQ(static_cast<nalvo::RuntimeTransform>(reg.get<nalvo::BaseRuntimeTransform>(e)), rt);

  // Stands for a pose changed at run time. Setting the record again must reset it to the edited x
  // = 2 and not leave it at 50.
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
  // The offset is built up at run time and is not part of the edit, so a new speed must not throw
  // it away: the speed goes from 2 to 3 and the offset stays at 4, 5.
  reg.get<nalvo::KeyboardMove2D>(e).runtime_offset = {4.0f, 5.0f};
  r.set_component(kA, record("KeyboardMove2D", nalvo::encode_keyboard_move2d_payload({3.0f, {}})));
  EXPECT_EQ(reg.get<nalvo::KeyboardMove2D>(e).speed, 3.0f);
  EXPECT_EQ(reg.get<nalvo::KeyboardMove2D>(e).runtime_offset, (std::array<float, 2>{4.0f, 5.0f}));

  r.set_component(kA, record("UiInteraction", nalvo::encode_ui_interaction_payload({})));
  // Hover state belongs to the running interface. Editing the action text must not reset it,
  // unlike the undecodable record, which removes it.
  reg.get<nalvo::RuntimeUiInteraction>(e).hovered = true;
  nalvo::UiInteraction edited;
  edited.action = "jump";
  r.set_component(kA, record("UiInteraction", nalvo::encode_ui_interaction_payload(edited)));
  EXPECT_EQ(reg.get<nalvo::UiInteraction>(e).action, "jump");
  EXPECT_TRUE(reg.get<nalvo::RuntimeUiInteraction>(e).hovered);

  nalvo::AudioSource quiet;
  quiet.autoplay = false;
  // Playing is set here although autoplay is off. The component built from the record does not
  // start as playing.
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
  // These three are not built from the records; they are state of the kind that belongs to a type
  // and must go with it. The layout goes with UiCanvas, the tween and the follow target with
  // Transform.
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
  // Removing from an unknown id must not create the entity as a side effect, which setting a
  // component would do.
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
  // Empties the record list but keeps the entity, its handle and its path. The parent link is
  // dropped, and so are the transform and the lifetime.
  r.clear_components(kA);
  EXPECT_TRUE(r.components(kA)->empty());
  EXPECT_EQ(r.entt_entity(kA), e);
  EXPECT_EQ(r.entity_path(kA), "/A");
  EXPECT_EQ(r.parent(kA), std::nullopt);
  EXPECT_FALSE((reg.any_of<nalvo::Transform, nalvo::RuntimeTransform, nalvo::RuntimeLifetime>(e)));
  // Camera stays as a component although its record is gone, and the physics control stays too;
  // callers cannot assume that an empty record list means no typed components.
  EXPECT_TRUE((reg.all_of<nalvo::StableIdComponent, nalvo::Camera, nalvo::RuntimePhysicsControl>(e)));
}

TEST(RuntimeRegistry, TypedGettersFallBackToStoredRecord) {
  RuntimeRegistry r;
  nalvo::Light light;
  light.kind = 1;
  light.intensity = 3.0f;
  r.set_component(kA, record("Light", nalvo::encode_light_payload(light)));
  // With the component gone but the record still stored, the getter decodes the record, so the
  // intensity of 3 is still found.
  r.entt_registry().remove<nalvo::Light>(*r.entt_entity(kA));  // a system dropped it
  ASSERT_TRUE(r.light(kA).has_value());
  EXPECT_EQ(r.light(kA)->intensity, 3.0f);
  EXPECT_EQ(r.camera(kA), std::nullopt);
  // No Transform record was set, so there is neither a component nor anything to fall back to, and
  // the answer is absent.
  EXPECT_EQ(r.runtime_transform(kA), std::nullopt);
  EXPECT_EQ(r.light(StableEntityId{7}), std::nullopt);
}

TEST(RuntimeRegistry, ClearEmptiesEverything) {
  RuntimeRegistry r;
  r.set_entity_path(kA, "/A");
  r.set_component(kB, transform_record(1.0f));
  // One entity has a path and the other a component, so the check covers the id list, the path
  // index, the inner registry and the records.
  r.clear();
  EXPECT_TRUE(r.entity_ids().empty());
  EXPECT_EQ(r.entity_id_for_path("/A"), std::nullopt);
  EXPECT_EQ(r.entt_registry().alive(), 0u);
  EXPECT_EQ(r.components(kB), nullptr);
}

}  // namespace
