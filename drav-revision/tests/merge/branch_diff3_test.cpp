// Two branch revisions compared three ways: the base found from the branch stacks, conflicting
// text edits settled by the text merge when asked, and branches without a common base compared
// against an empty state.
#include <gtest/gtest.h>

#include <map>

#include "drav_revision/merge/branch_diff3.h"
#include "drav_test/temp_dir.h"
#include "state_support.h"

namespace {

using namespace state_test;
namespace merge = drav_revision::merge;
using drav_revision::branch::Stack;
using drav_revision::branch::StackEntry;
using drav_revision::change::Flags;

using Files = std::map<std::string, std::string>;

rt::Task<Hash> revision(RepositoryRef r, Files files, std::uint64_t number, Hash parent) {
  auto state = State::make();
  for (const auto& [name, text] : files) {
    Node record = file_record(name, text.size());
    auto storing = put_object(r, std::vector<std::uint8_t>(text.begin(), text.end()));
    record.address = drav_base::Address(co_await std::move(storing), drav_base::Context());
    co_await add(state, r, 0, name, record);
  }
  state->set_revision_number(number);
  state->set_parent_self(parent);
  auto storing = state->serialize(r);
  co_return ok(co_await std::move(storing));
}

struct Outcome {
  std::size_t changes = 0;
  std::size_t automerged = 0;
  std::size_t conflicts = 0;
};

Outcome diff(bool related, bool auto_resolve) {
  auto repository = std::make_shared<TestRepository>();
  auto run = [](RepositoryRef r, bool related, bool auto_resolve) -> rt::Task<Outcome> {
    const auto main_branch = id_of(1), feature = id_of(2);
    Files base_files = {{"f.txt", "a\nb\nc\nd\n"}};
    Files main_files = {{"f.txt", "A\nb\nc\nd\n"}};
    Files feature_files = {{"f.txt", "a\nb\nc\nD\n"}, {"new.txt", "n\n"}};
    const Hash r1 = co_await revision(r, base_files, 1, Hash());
    const Hash r2 = co_await revision(r, main_files, 2, r1);
    const Hash f2 = co_await revision(r, feature_files, 2, r1);
    std::map<drav_base::Context, Stack> stacks;
    if (related) stacks[feature] = Stack{StackEntry{r1, main_branch}};
    merge::StackLoader loader = [stacks](drav_base::Context branch, bool) -> rt::Task<Stack> {
      auto it = stacks.find(branch);
      co_return it == stacks.end() ? Stack{} : it->second;
    };
    merge::Diff3Options options;
    options.include_identical = true;
    auto comparing = merge::diff3_branches(r, {feature, f2}, {main_branch, r2}, options, auto_resolve, loader);
    auto compared = co_await std::move(comparing);
    if (!compared) throw std::runtime_error(compared.error().message());
    Outcome out;
    out.changes = compared.value().changes.size();
    out.conflicts = compared.value().conflicts.size();
    for (const auto& c : compared.value().changes)
      if (c.flags.contains(Flags::ConflictAutomerged)) ++out.automerged;
    co_return out;
  };
  return in_call(run(repository, related, auto_resolve));
}

class BranchDiff3Test : public ::testing::Test {
 protected:
  drav_test::TempDir scratch{"branch-diff3"};
  std::optional<std::string> previous_tmpdir =
      std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
  void SetUp() override { ::setenv("TMPDIR", scratch.path().c_str(), 1); }
  void TearDown() override {
    if (previous_tmpdir) ::setenv("TMPDIR", previous_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

TEST_F(BranchDiff3Test, BaseFromTheStacksAndTextConflictsSettled) {
  struct Case {
    const char* what;
    bool related, auto_resolve;
    Outcome expected;
  };
  const Case cases[] = {
      // Base r1: "f.txt" edited on both sides (different lines), "new.txt" added on the source.
      {"conflict kept", true, false, {1, 0, 1}},
      {"conflict settled by the text merge", true, true, {2, 1, 0}},
      // No common base: both files count as added on both sides against an empty state; the
      // additions of "f.txt" differ and cannot be merged without a base.
      {"no common base", false, true, {1, 0, 1}},
  };
  for (const Case& c : cases) {
    const Outcome out = diff(c.related, c.auto_resolve);
    EXPECT_EQ(out.changes, c.expected.changes) << c.what;
    EXPECT_EQ(out.automerged, c.expected.automerged) << c.what;
    EXPECT_EQ(out.conflicts, c.expected.conflicts) << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
