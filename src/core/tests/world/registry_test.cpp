/*
 * Tests the entity registry: packed handles, component storage and views. A handle carries an
 * index and a version, so an index can be reused while old handles are still recognised as stale.
 * Components lie in dense arrays that stay compact by moving the last element into a freed slot,
 * and views walk the smallest of these arrays from its end. That pair of rules fixes the iteration
 * order and lets a loop remove the entity it is visiting, and several tests trace it element by
 * element.
 */
#include "nalvo/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nalvo::ecs::Entity;
using nalvo::ecs::exclude;
using nalvo::ecs::Registry;

struct Position {
  float x = 0;
};
struct Velocity {
  float v = 0;
};
struct Tag {};
struct Label {
  std::string text;
};

// Records the order in which a view of both types visits its entities, so that the tests can
// compare it with an exact expected sequence.
std::vector<Entity> view_order(Registry& r) {
  std::vector<Entity> out;
  r.view<Position, Velocity>().each([&](Entity e, Position&, Velocity&) { out.push_back(e); });
  return out;
}

TEST(EcsEntityHandle, IndexAndVersionArePackedTwentyAndTwelveBits) {
  const Entity e = nalvo::ecs::make_entity(0xABCDE, 0x123);
  // The version fills the upper 12 bits and the index the lower 20: 0x123 shifted left by 20 plus
  // 0xABCDE gives 0x123ABCDE.
  EXPECT_EQ(nalvo::ecs::to_integral(e), 0x123ABCDEu);
  EXPECT_EQ(nalvo::ecs::to_index(e), 0xABCDEu);
  EXPECT_EQ(nalvo::ecs::to_version(e), 0x123u);
  // Versions wrap but never reach the null entity's version.
  EXPECT_EQ(nalvo::ecs::next_version(0xFFE), 0u);
  EXPECT_EQ(nalvo::ecs::next_version(7), 8u);
}

TEST(EcsRegistry, RecycledIndexGetsNewVersionAndStaleHandleIsRejected) {
  Registry r;
  const Entity a = r.create();
  r.emplace<Position>(a, 1.0f);
  r.destroy(a);
  EXPECT_FALSE(r.valid(a));

  const Entity b = r.create();
  // The freed index is handed out again, and the version alone tells the two handles apart.
  EXPECT_EQ(nalvo::ecs::to_index(b), nalvo::ecs::to_index(a));
  EXPECT_NE(nalvo::ecs::to_version(b), nalvo::ecs::to_version(a));
  EXPECT_TRUE(r.valid(b));
  EXPECT_FALSE(r.valid(a));

  // The old handle reaches nothing of the new entity.
  EXPECT_FALSE(r.all_of<Position>(b));
  // A stale handle gives null from try_get, but the calls that need a live entity throw
  // invalid_argument. A different exception, out_of_range, stands for a live entity without the
  // component.
  EXPECT_EQ(r.try_get<Position>(a), nullptr);
  EXPECT_THROW(r.emplace<Position>(a, 2.0f), std::invalid_argument);
  EXPECT_THROW(r.get<Position>(a), std::invalid_argument);
  EXPECT_THROW(r.destroy(a), std::invalid_argument);
  EXPECT_THROW(r.remove<Position>(a), std::invalid_argument);
  EXPECT_FALSE(r.valid(nalvo::ecs::null_entity));
}

TEST(EcsRegistry, VersionsKeepChangingOverManyRecycles) {
  Registry r;
  Entity e = r.create();
  std::set<std::uint32_t> seen{nalvo::ecs::to_version(e)};
  // There are 0xFFF = 4095 usable versions, so 5000 recycles of one index pass the wrap from 0xFFE
  // to 0 and come back to versions used before. Consecutive handles must still differ at the wrap,
  // and none may equal the null entity.
  for (int i = 0; i < 5000; ++i) {
    r.destroy(e);
    const Entity next = r.create();
    EXPECT_EQ(nalvo::ecs::to_index(next), nalvo::ecs::to_index(e));
    EXPECT_NE(next, e);
    EXPECT_NE(next, nalvo::ecs::null_entity);
    e = next;
    seen.insert(nalvo::ecs::to_version(e));
  }
  EXPECT_EQ(seen.size(), 0xFFFu);  // every version but the reserved one was used
}

TEST(EcsRegistry, EmplaceReplacePatchRemoveGet) {
  Registry r;
  const Entity e = r.create();
  r.emplace<Label>(e, "one");
  // emplace insists that the component is absent and replace that it is present;
  // emplace_or_replace below accepts both. The failed emplace leaves "one" in place.
  EXPECT_THROW(r.emplace<Label>(e, "again"), std::logic_error);
  EXPECT_EQ(r.get<Label>(e).text, "one");

  r.replace<Label>(e, "two");
  EXPECT_EQ(r.get<Label>(e).text, "two");
  EXPECT_THROW(r.replace<Position>(e, 1.0f), std::out_of_range);

  int calls = 0;
  // The callbacks run in argument order on the same stored object, which is why the text ends as
  // "two!?" and not "two?!".
  r.patch<Label>(e, [&](Label& l) { l.text += "!"; ++calls; }, [&](Label& l) { l.text += "?"; ++calls; });
  EXPECT_EQ(r.get<Label>(e).text, "two!?");
  EXPECT_EQ(calls, 2);

  r.emplace_or_replace<Position>(e, 3.0f);
  r.emplace_or_replace<Position>(e, 4.0f);
  EXPECT_EQ(r.get<Position>(e).x, 4.0f);

  // The result counts what was actually removed. The entity has Position but not Velocity, so the
  // first call gives 1 and the second 0; a missing type is no error here.
  EXPECT_EQ((r.remove<Position, Velocity>(e)), 1u);
  EXPECT_EQ((r.remove<Position, Velocity>(e)), 0u);
  EXPECT_FALSE(r.all_of<Position>(e));
  EXPECT_TRUE(r.any_of<Label>(e));
  EXPECT_THROW(r.get<Position>(e), std::out_of_range);
  EXPECT_THROW(r.get<Velocity>(e), std::out_of_range);
}

TEST(EcsRegistry, SwapAndPopKeepsOtherComponentsAttachedToTheirEntities) {
  Registry r;
  std::vector<Entity> es;
  for (int i = 0; i < 6; ++i) {
    es.push_back(r.create());
    r.emplace<Label>(es.back(), std::to_string(i));
  }
  r.remove<Label>(es[1]);  // the last element moves into slot 1
  // Destroying an entity frees its slot by the same move. From 0,1,2,3,4,5 the removal of 1 gives
  // 0,5,2,3,4, and the destruction of 3 then gives 0,5,2,4.
  r.destroy(es[3]);
  for (int i : {0, 2, 4, 5}) EXPECT_EQ(r.get<Label>(es[i]).text, std::to_string(i));
  EXPECT_EQ(r.storage<Label>().size(), 4u);
  const auto& dense = r.storage<Label>().data();
  EXPECT_EQ(dense, (std::vector<Entity>{es[0], es[5], es[2], es[4]}));
}

TEST(EcsRegistry, ClearOfOneTypeRemovesItFromEveryEntityOnly) {
  Registry r;
  const Entity a = r.create();
  const Entity b = r.create();
  r.emplace<Position>(a);
  r.emplace<Position>(b);
  r.emplace<Velocity>(b);
  // Clearing one type strips the component but keeps the entities alive, as well as the Velocity
  // of b.
  r.clear<Position>();
  EXPECT_FALSE(r.any_of<Position>(a));
  EXPECT_FALSE(r.any_of<Position>(b));
  EXPECT_TRUE(r.all_of<Velocity>(b));
  EXPECT_TRUE(r.valid(a));
  // The storage is usable again afterwards.
  r.emplace<Position>(a, 2.0f);
  EXPECT_EQ(r.get<Position>(a).x, 2.0f);
}

TEST(EcsRegistry, ClearDestroysEveryEntityAndInvalidatesHandles) {
  Registry r;
  const Entity a = r.create();
  r.emplace<Position>(a);
  r.clear();
  EXPECT_FALSE(r.valid(a));
  EXPECT_EQ(r.alive(), 0u);
  const Entity b = r.create();
  // Clearing the registry does not start the handles over: a new entity differs from the one held
  // before, so an old handle cannot come to mean a new entity.
  EXPECT_NE(a, b);
  EXPECT_FALSE(r.all_of<Position>(b));
}

TEST(EcsView, ExcludeListLeavesOutEntitiesWithExcludedTypes) {
  Registry r;
  const Entity plain = r.create();
  const Entity tagged = r.create();
  const Entity no_velocity = r.create();
  for (Entity e : {plain, tagged, no_velocity}) r.emplace<Position>(e);
  r.emplace<Velocity>(plain);
  r.emplace<Velocity>(tagged);
  r.emplace<Tag>(tagged);

  std::vector<Entity> seen;
  // One entity is left out for each reason: tagged has the excluded type, and no_velocity lacks a
  // required one.
  for (Entity e : r.view<Position, Velocity>(exclude<Tag>)) seen.push_back(e);
  EXPECT_EQ(seen, std::vector<Entity>{plain});

  auto v = r.view<Position>(exclude<Tag, Velocity>);
  EXPECT_TRUE(v.contains(no_velocity));
  EXPECT_FALSE(v.contains(plain));
  EXPECT_FALSE(v.contains(tagged));

  // An excluded type that was never stored excludes nothing.
  struct NeverStored {};
  EXPECT_EQ(std::distance(r.view<Position>(exclude<NeverStored>).begin(), r.view<Position>(exclude<NeverStored>).end()), 3);
}

TEST(EcsView, ConstRegistryViewOfUnstoredTypeIsEmpty) {
  Registry r;
  r.emplace<Position>(r.create());
  const Registry& cr = r;
  int n = 0;
  // Label was never stored, and a const registry must still answer with an empty view. The
  // callback may also leave out the entity parameter, as here.
  cr.view<Position, Label>().each([&](const Position&, const Label&) { ++n; });
  EXPECT_EQ(n, 0);
  cr.view<Position>().each([&](Entity, const Position&) { ++n; });
  EXPECT_EQ(n, 1);
}

// The smallest storage leads and its dense array is walked from the end to the start.
// The order after interleaved inserts and removals follows from swap-and-pop.
TEST(EcsView, OrderFollowsSmallestStorageWalkedBackwards) {
  Registry r;
  std::vector<Entity> e;
  for (int i = 0; i < 6; ++i) e.push_back(r.create());
  for (int i = 0; i < 6; ++i) r.emplace<Position>(e[i]);
  // Velocity is smaller: inserted in the order 4, 1, 5, 0.
  for (int i : {4, 1, 5, 0}) r.emplace<Velocity>(e[i]);
  // Four Velocity entries against six Position entries, so Velocity leads. Its array 4, 1, 5, 0
  // read from the end gives 0, 5, 1, 4.
  EXPECT_EQ(view_order(r), (std::vector<Entity>{e[0], e[5], e[1], e[4]}));

  // Removing 1 moves the last (0) into its slot: dense = 4, 0, 5.
  r.remove<Velocity>(e[1]);
  r.emplace<Velocity>(e[2]);  // dense = 4, 0, 5, 2
  EXPECT_EQ(view_order(r), (std::vector<Entity>{e[2], e[5], e[0], e[4]}));

  // Make Position the smaller storage: it leads, and its own order decides.
  for (int i : {0, 1, 3}) r.remove<Position>(e[i]);  // Position dense: 0..5 -> 5,4,2 after swaps
  // Step by step, removing 0 gives 5,1,2,3,4, removing 1 gives 5,4,2,3, and removing 3 drops the
  // last entry. Position now has three entries against four in Velocity.
  EXPECT_EQ(r.storage<Position>().data(), (std::vector<Entity>{e[5], e[4], e[2]}));
  EXPECT_EQ(view_order(r), (std::vector<Entity>{e[2], e[4], e[5]}));
}

// A reference model checks the order on random interleavings.
TEST(EcsView, OrderMatchesModelOnRandomInterleavings) {
  // The fixed seed makes each run take the same steps, so a failing round can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 20; ++round) {
    Registry r;
    std::vector<Entity> pos_model;
    std::vector<Entity> vel_model;
    // Does to a plain vector what the storage does on removal: the last entity overwrites the
    // removed one. An entity that is not in the list changes nothing, which matches removing an
    // absent component.
    auto model_remove = [](std::vector<Entity>& d, Entity x) {
      auto it = std::find(d.begin(), d.end(), x);
      if (it == d.end()) return;
      *it = d.back();
      d.pop_back();
    };
    std::vector<Entity> live;
    for (int step = 0; step < 300; ++step) {
      const int op = static_cast<int>(rng() % 5);
      if (op == 0 || live.empty()) {
        live.push_back(r.create());
      } else {
        const Entity x = live[rng() % live.size()];
        // emplace throws if the component exists, so the add operations check first. When the
        // check fails, the step does nothing to either the registry or the model.
        if (op == 1 && !r.all_of<Position>(x)) {
          r.emplace<Position>(x);
          pos_model.push_back(x);
        } else if (op == 2 && !r.all_of<Velocity>(x)) {
          r.emplace<Velocity>(x);
          vel_model.push_back(x);
        } else if (op == 3) {
          r.remove<Position>(x);
          model_remove(pos_model, x);
        } else if (op == 4) {
          r.destroy(x);
          model_remove(pos_model, x);
          model_remove(vel_model, x);
          // The handle is stale from here on and has to leave the list, or a later step could pick
          // it and make the registry throw.
          live.erase(std::find(live.begin(), live.end(), x));
        }
      }
    }
    // On equal sizes Position leads, as the first type named in the view. Using <= here would
    // predict the wrong order in such a round.
    const std::vector<Entity>& lead = vel_model.size() < pos_model.size() ? vel_model : pos_model;
    const std::vector<Entity>& other = &lead == &vel_model ? pos_model : vel_model;
    std::vector<Entity> expected;
    for (auto it = lead.rbegin(); it != lead.rend(); ++it) {
      if (std::find(other.begin(), other.end(), *it) != other.end()) expected.push_back(*it);
    }
    EXPECT_EQ(view_order(r), expected) << "round " << round;
  }
}

TEST(EcsView, RemovingOrDestroyingTheVisitedEntityDuringIterationIsSafe) {
  Registry r;
  std::vector<Entity> e;
  for (int i = 0; i < 10; ++i) {
    e.push_back(r.create());
    r.emplace<Position>(e.back(), static_cast<float>(i));
    r.emplace<Velocity>(e.back());
  }
  std::vector<float> visited;
  // The walk runs from the end, so the entity moved into the slot of a removed one was already
  // visited. Nothing is skipped or seen twice as long as the loop removes the entity it stands on.
  r.view<Position, Velocity>().each([&](Entity x, Position& p, Velocity&) {
    visited.push_back(p.x);
    if (static_cast<int>(p.x) % 2 == 0) {
      r.remove<Velocity>(x);
    } else if (static_cast<int>(p.x) % 3 == 0) {
      r.destroy(x);
    }
  });
  std::sort(visited.begin(), visited.end());
  EXPECT_EQ(visited, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // each exactly once
  std::vector<float> left;
  for (Entity x : r.view<Position, Velocity>()) left.push_back(r.get<Position>(x).x);
  std::sort(left.begin(), left.end());
  // The even values lose Velocity; of the odd ones, 3 and 9 are divisible by three and are
  // destroyed. That leaves 1, 5 and 7 with both components.
  EXPECT_EQ(left, (std::vector<float>{1, 5, 7}));

  // The same holds through the range form.
  for (Entity x : r.view<Position>()) r.remove<Position>(x);
  EXPECT_TRUE(r.storage<Position>().empty());
}

}  // namespace
