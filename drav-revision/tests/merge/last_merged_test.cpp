// Conflicts that earlier merges already settled: a small history whose file-history entries
// and delta blocks are written by hand, so that one side's last change of a path either did or
// did not reach the other side through a merge from its branch.
#include <gtest/gtest.h>

#include "drav_revision/merge/diff3.h"
#include "drav_revision/merge/last_merged.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/state/delta.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::change::FileAction;
using drav_revision::change::Flags;
namespace merge = drav_revision::merge;

// One revision holding the file "f": its content byte, number, parents, branch, whether it
// changed "f" itself (its delta block) and the file-history entry of "f" (last change on its
// own line, change merged in).
struct Revision {
  std::uint8_t content = 1;
  std::uint64_t number = 1;
  Hash parent;
  Hash merged;
  std::uint8_t branch = 0;
  bool changed_here = false;
  Hash history_own;
  Hash history_merged;
};

rt::Task<std::shared_ptr<State>> make_revision(RepositoryRef r, Revision wanted) {
  auto state = State::make();
  Node file = file_record("f", 10, wanted.content);
  const std::uint32_t node = co_await add(state, r, 0, "f", file);
  state->set_revision_number(wanted.number);
  state->set_parent_self(wanted.parent);
  state->set_parent_other(wanted.merged);
  {
    auto loading = state->block_file_metadata(r, node >> 9);
    auto block = ok(co_await std::move(loading));
    {
      auto writer = block->write();
      auto& entry = writer.data().entries[node & 0x1ff];
      entry.revision[0] = wanted.history_own;
      entry.revision[1] = wanted.history_merged;
      entry.node[0] = node;
      writer.set_modified();
    }
    state->block_file_metadata_modified(block, node >> 9);
  }
  if (wanted.changed_here) {
    const auto record = drav_revision::state::delta_record_for(node, NodeFlags::StagedModify);
    auto storing = put_object(r, bytes_of(record));
    ok(state->set_delta_block(co_await std::move(storing), 1));
  }
  drav_revision::metadata::Metadata metadata;
  metadata.set_branch(id_of(wanted.branch));
  auto storing_metadata = metadata.serialize(r);
  auto metadata_hash = co_await std::move(storing_metadata);
  if (!metadata_hash) throw std::runtime_error("metadata: " + metadata_hash.error().message());
  state->set_metadata_hash(metadata_hash.value());
  state->mark_dirty();
  auto serializing = state->serialize(r);
  ok(co_await std::move(serializing));
  co_return state;
}

struct Outcome {
  std::size_t conflicts = 0;
  std::vector<std::string> changes;  // "<action> <path> <flags>"
};

// base (1) -> source tip; base -> target tip, where the second side may merge the first.
Outcome diff_with_history(bool source_merged_into_target, bool target_merged_into_source, std::uint8_t merged_branch) {
  auto repository = std::make_shared<TestRepository>();
  auto run = [](RepositoryRef r, bool s_into_t, bool t_into_s, std::uint8_t merged_branch) -> rt::Task<merge::DiffResult> {
    constexpr std::uint8_t kSource = 1, kTarget = 2;
    auto base = co_await make_revision(r, Revision{1, 1, Hash(), Hash(), 9, true, Hash(), Hash()});
    // Each side's earlier revision that changed "f" on that side's branch. A side whose change
    // the other merged leaves "f" alone at its tip, so that its last change is the merged one.
    auto source_early = co_await make_revision(r, Revision{2, 2, base->revision(), Hash(), kSource, true, base->revision(), Hash()});
    auto target_early = co_await make_revision(r, Revision{3, 2, base->revision(), Hash(), kTarget, true, base->revision(), Hash()});
    Revision source_tip{2, 3, source_early->revision(), Hash(), kSource, !s_into_t, source_early->revision(), Hash()};
    Revision target_tip{3, 3, target_early->revision(), Hash(), kTarget, !t_into_s, target_early->revision(), Hash()};
    if (s_into_t) {
      target_tip.merged = source_early->revision();
      target_tip.history_merged = merged_branch == kSource ? source_early->revision() : target_early->revision();
    }
    if (t_into_s) {
      source_tip.merged = target_early->revision();
      source_tip.history_merged = target_early->revision();
    }
    auto source = co_await make_revision(r, source_tip);
    auto target = co_await make_revision(r, target_tip);
    merge::Diff3Options options;
    options.include_identical = true;
    auto comparing = merge::diff3_states(r, base, source, target, options);
    co_return ok(co_await std::move(comparing));
  };
  const auto result = in_call(run(repository, source_merged_into_target, target_merged_into_source, merged_branch));
  Outcome out{result.conflicts.size(), {}};
  for (const auto& c : result.changes)
    out.changes.push_back(std::string(drav_revision::change::to_string(c.action)) + " " +
                          std::string(c.path.as_str()) + " " + c.flags.to_string());
  return out;
}

TEST(LastMerged, ConflictsThatEarlierMergesSettled) {
  struct Case {
    const char* what;
    bool source_into_target, target_into_source;
    std::uint8_t merged_branch;
    std::size_t conflicts;
    std::vector<std::string> changes;
  };
  const Case cases[] = {
      {"no merges between the sides", false, false, 1, 1, {}},
      // The target merged the source's last change of "f" and then built on it.
      {"source change merged into the target", true, false, 1, 0, {}},
      // The merge the target made brought "f" from a revision of another branch.
      {"merge from another branch", true, false, 2, 1, {}},
      // The source merged the target's change: the source's version is carried from the
      // target's.
      {"target change merged into the source", false, true, 1, 0, {"Keep f Flags(Merge | Conflict)"}},
  };
  for (const Case& c : cases) {
    const Outcome out = diff_with_history(c.source_into_target, c.target_into_source, c.merged_branch);
    EXPECT_EQ(out.conflicts, c.conflicts) << c.what;
    EXPECT_EQ(out.changes, c.changes) << c.what;
  }
}

}  // namespace
