// Restoring a world from capsule bytes the way the runtime world does it: the capsule and
// every entity's runtime components are decoded and checked before anything changes, so a
// damaged capsule leaves the world exactly as it was.

#include <gtest/gtest.h>

#include "nalvo/state/runtime_capsule.h"
#include "nalvo/state/runtime_component_state.h"
#include "state_fixtures.h"

namespace nalvo {
namespace {

// The smallest stand-in for the runtime world's capture and restore of runtime components.
class FakeWorld {
 public:
  RuntimeRegistry registry;

  RuntimeCapsule capture() const {
    RuntimeCapsule capsule;
    for (const StableEntityId id : registry.entity_ids()) {
      RuntimeEntityState entity;
      entity.id = id;
      entity.parent = registry.parent(id);
      entity.path = registry.entity_path(id).value_or("");
      // A null pointer means there are no authored records to copy, and the entity's list stays
      // empty.
      if (const auto* records = registry.components(id)) entity.authored_components = *records;
      entity.components = capture_runtime_components(registry, id);
      capsule.state.entities.push_back(std::move(entity));
    }
    return capsule;
  }

  // Works in two passes: decoding throws on bad input while the results are still local, and the
  // registry is touched only once the last entity has decoded. Merging the loops would let
  // entities 1 and 2 change before damage in entity 3 was noticed.
  void restore(ByteSpan bytes) {
    const RuntimeCapsule capsule = decode_runtime_capsule(bytes);
    std::vector<std::pair<StableEntityId, DecodedRuntimeComponents>> decoded;
    for (const RuntimeEntityState& entity : capsule.state.entities) {
      decoded.emplace_back(entity.id, decode_runtime_components(entity.components));
    }
    // Applies runtime components only. Parents, paths and authored records in the capsule are not
    // written back, which suits these tests because they leave those untouched after saving.
    for (const auto& [id, components] : decoded) apply_runtime_components(registry, id, components);
  }
};

class WorldRestoreTest : public ::testing::Test {
 protected:
  // Entity 1 gets every runtime component, 2 gets none and 3 only a lifetime. The later changes
  // thus make the restore remove components from 2 and reset values on 1 and 3, where lifetimes go
  // from 12.5 and 4 to 99.
  void SetUp() override {
    for (std::uint64_t id = 1; id <= 3; ++id) {
      world.registry.ensure_entity(StableEntityId{id});
      world.registry.set_entity_path(StableEntityId{id}, "/World/E" + std::to_string(id));
    }
    test::add_every_runtime_component(world.registry, StableEntityId{1});
    world.registry.entt_registry().emplace<RuntimeLifetime>(*world.registry.entt_entity(StableEntityId{3}), 4.0f);
    // Must come before the changes below, or there would be nothing to restore.
    saved = world.capture();
    // Move the world on: the restore has something to undo.
    for (std::uint64_t id = 1; id <= 3; ++id) {
      world.registry.entt_registry().emplace_or_replace<RuntimeTag>(*world.registry.entt_entity(StableEntityId{id}));
      world.registry.entt_registry().emplace_or_replace<RuntimeLifetime>(
          *world.registry.entt_entity(StableEntityId{id}), 99.0f);
    }
    moved_on = encode_runtime_capsule(world.capture());
  }

  FakeWorld world;
  RuntimeCapsule saved;
  // The encoded world after the changes, used as the reference for failed restores.
  Bytes moved_on;
};

TEST_F(WorldRestoreTest, GoodCapsuleBringsTheSavedStateBack) {
  world.restore(encode_runtime_capsule(saved));
  EXPECT_EQ(encode_runtime_capsule(world.capture()), encode_runtime_capsule(saved));
}

TEST_F(WorldRestoreTest, DamageInTheLastEntityFailsAndChangesNothing) {
  // Damages a copy, so each case starts from the intact capsule. Entity 3 is last and holds only
  // RuntimeLifetime, the name expected in the trailing-bytes message.
  auto damaged = [&](auto&& damage) {
    RuntimeCapsule capsule = saved;
    damage(capsule.state.entities.back().components);
    return encode_runtime_capsule(capsule);
  };
  Bytes trailing_capsule = encode_runtime_capsule(saved);
  trailing_capsule.push_back(0);
  Bytes bad_version_capsule = encode_runtime_capsule(saved);
  // Overwrites a byte of the encoded version, as the expected message shows; this and the extra
  // byte above target the capsule's own framing, not a component.
  bad_version_capsule[8] = 4;
  const struct {
    const char* label;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"bad version", damaged([](auto& c) { c.push_back({"RuntimeTag", 2, {}}); }),
       "unsupported runtime component version for RuntimeTag: 2"},
      {"unknown type", damaged([](auto& c) { c.push_back({"RuntimeJump", 1, {}}); }),
       "unknown runtime component in capsule: RuntimeJump"},
      {"short bytes", damaged([](auto& c) { c.back().bytes.pop_back(); }), "cooked binary read exceeded buffer"},
      {"trailing bytes", damaged([](auto& c) { c.back().bytes.push_back(0); }),
       "runtime component has trailing data: RuntimeLifetime"},
      {"trailing capsule data", trailing_capsule, "runtime capsule has trailing data"},
      {"capsule version", bad_version_capsule, "unsupported Vesk runtime capsule version"},
  };
  for (const auto& c : cases) {
    try {
      world.restore(c.bytes);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.label;
    }
    // Compared with the changed world, not the saved one: a partial restore would bring entity 1's
    // lifetime back to 12.5 and fail here.
    EXPECT_EQ(encode_runtime_capsule(world.capture()), moved_on) << c.label;
  }
}

}  // namespace
}  // namespace nalvo
