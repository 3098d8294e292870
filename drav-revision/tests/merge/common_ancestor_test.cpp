// The merge base over small revision graphs built in the memory store: first-parent histories
// compared newest first (a start revision that is itself the common one included), the given
// base as fallback, branch stacks choosing the walk starts, and the graph walk finding the
// newer base an earlier merge made.
#include <gtest/gtest.h>

#include "drav_revision/merge/common_ancestor.h"
#include "state_support.h"

namespace {

using namespace state_test;
namespace merge = drav_revision::merge;
using drav_revision::branch::StackEntry;

// Revision graphs: every revision gets a distinct metadata hash so that equal headers never
// collide.
class History {
 public:
  explicit History(RepositoryRef repository) : repository_(std::move(repository)) {}

  Hash commit(Hash parent, std::uint64_t number, Hash merged = Hash()) {
    auto run = [](RepositoryRef r, Hash parent, std::uint64_t number, Hash merged, std::uint8_t tag) -> rt::Task<Hash> {
      auto state = State::make();
      state->set_parent_self(parent);
      state->set_parent_other(merged);
      state->set_revision_number(number);
      Hash distinct;
      distinct.bytes.fill(tag);
      state->set_metadata_hash(distinct);
      auto storing = state->serialize(r);
      co_return ok(co_await std::move(storing));
    };
    return in_call(run(repository_, parent, number, merged, ++tag_));
  }

 private:
  RepositoryRef repository_;
  std::uint8_t tag_ = 0;
};

drav_base::Context branch_id(std::uint8_t b) { return id_of(b); }

TEST(CommonAncestor, FirstParentHistoriesMeetAtTheirNewestSharedRevision) {
  auto repository = std::make_shared<TestRepository>();
  History h(repository);
  const Hash r1 = h.commit(Hash(), 1);
  const Hash r2 = h.commit(r1, 2);
  const Hash r3 = h.commit(r2, 3);
  const Hash f3 = h.commit(r2, 3);
  const Hash f4 = h.commit(f3, 4);
  const Hash x1 = h.commit(Hash(), 1);  // an unrelated root
  const Hash x2 = h.commit(x1, 2);

  struct Case {
    const char* what;
    Hash source, target, given, expected;
  };
  const Case cases[] = {
      {"diverged branches", f4, r3, Hash(), r2},
      {"source is the common revision", r2, r3, Hash(), r2},
      {"target is the common revision", f4, r2, Hash(), r2},
      {"same revision", r3, r3, Hash(), r3},
      {"unrelated histories fall back to the given base", x2, r3, r1, r1},
  };
  for (const Case& c : cases) {
    auto found = in_call(merge::find_divergence_base(repository, c.source, c.target, c.given));
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found.value().base_revision, c.expected) << c.what;
  }
}

TEST(CommonAncestor, AGivenBaseThatCannotBeLoadedFails) {
  auto repository = std::make_shared<TestRepository>();
  History h(repository);
  const Hash r1 = h.commit(Hash(), 1);
  Hash missing;
  missing.bytes.fill(0xab);
  auto found = in_call(merge::find_divergence_base(repository, r1, r1, missing));
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message().find("Failed to deserialize base revision state"), std::string::npos);
}

TEST(CommonAncestor, BranchStacksChooseTheBase) {
  auto repository = std::make_shared<TestRepository>();
  History h(repository);
  const auto main_branch = branch_id(1), feature = branch_id(2), other = branch_id(3), lonely = branch_id(4);
  // main: r1 - r2 - r3 - m4 (merges f3); feature from r2: f3 - f5; other from r2: o3.
  const Hash r1 = h.commit(Hash(), 1);
  const Hash r2 = h.commit(r1, 2);
  const Hash r3 = h.commit(r2, 3);
  const Hash f3 = h.commit(r2, 3);
  const Hash f5 = h.commit(f3, 4);
  const Hash m4 = h.commit(r3, 4, f3);
  const Hash o3 = h.commit(r2, 3);

  const merge::BranchTip main_tip{main_branch, r3, {}};
  const merge::BranchTip main_merged{main_branch, m4, {}};
  const merge::BranchTip feature_tip{feature, f5, {StackEntry{r2, main_branch}}};
  const merge::BranchTip other_tip{other, o3, {StackEntry{r2, main_branch}}};
  const merge::BranchTip lonely_tip{lonely, r1, {StackEntry{r1, branch_id(9)}}};

  struct Case {
    const char* what;
    merge::BranchTip source, target;
    Hash expected;
  };
  const Case cases[] = {
      {"source branched off the target", feature_tip, main_tip, r2},
      {"target branched off the source", main_tip, feature_tip, r2},
      {"an earlier merge of the source into the target", feature_tip, main_merged, f3},
      {"siblings of one parent", feature_tip, other_tip, r2},
      {"no relation between the stacks", lonely_tip, feature_tip, Hash()},
      {"same branch", main_tip, merge::BranchTip{main_branch, r2, {}}, r2},
  };
  for (const Case& c : cases) {
    auto found = in_call(merge::resolve_diff3_base(repository, c.source, c.target));
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found.value(), c.expected) << c.what;
  }
}

TEST(CommonAncestor, GraphWalkEndsOnMissingStates) {
  auto repository = std::make_shared<TestRepository>();
  History h(repository);
  Hash missing;
  missing.bytes.fill(0xcd);
  const Hash dangling = h.commit(missing, 5);
  const Hash r1 = h.commit(Hash(), 1);
  EXPECT_EQ(in_call(merge::find_ancestor_revision(repository, dangling, r1, r1)), r1);
}

}  // namespace
