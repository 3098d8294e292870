/*
 * Carries metadata from a source state to a target state during a merge. For each changed path the
 * node is looked up in both states, and the metadata reference in the source's block is written
 * over the one in the target's block, with the loaded blocks shared between paths. Paths run one
 * after another or as concurrent tasks. The revision's own metadata hash follows only when no path
 * failed. Two helpers stand apart: one reads the kind of merge from a state's header, the other
 * filters a change list by revision.
 */
#include "drav_revision/merge/merge_metadata.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/node/node.h"

namespace drav_revision::merge {

namespace {

namespace rt = drav_base::runtime;
using drav_base::Err;
using state::StateErrors;
using state::StateResult;

constexpr const char* kTarget = "drav_revision::branch::merge";

// A failed lookup, node 0 and INVALID all give nullopt, so the callers skip such a path as missing
// rather than fail.
rt::Task<std::optional<std::uint32_t>> node_of(RepositoryRef repository, std::shared_ptr<State> state,
                                               std::string path) {
  auto finding = state->find_node_link(repository, std::move(path));
  auto found = co_await std::move(finding);
  if (!found || found.value().node == 0 || found.value().node == node::INVALID) co_return std::nullopt;
  co_return found.value().node;
}

// The file-metadata blocks one merge of metadata reads, held until it ends by all of its
// tasks: a state keeps a block only while someone holds it, and many paths of a change list
// share a block, so each block is loaded (read, decompressed, checked) about once instead of
// once per path. Tasks that load one block at the same time get the same block from the state.
struct HeldBlocks {
  std::mutex mu;
  // Keyed by block index, with one map per state because the same index names different blocks in
  // the two; mu guards both.
  std::map<std::size_t, state::MetadataBlockRef> source, target;
};

StateTask<state::MetadataBlockRef> held_block(RepositoryRef repository, const std::shared_ptr<State>& state,
                                              HeldBlocks& held, std::map<std::size_t, state::MetadataBlockRef>& blocks,
                                              std::size_t index) {
  state::MetadataBlockRef found;
  {
    std::lock_guard lock(held.mu);
    if (auto it = blocks.find(index); it != blocks.end()) found = it->second;
  }
  // The lock is not held across the load, since a suspended coroutine must not keep a mutex. Two
  // tasks may therefore both miss and load; the later emplace leaves the first entry in place.
  if (found) co_return found;
  auto loading = state->block_file_metadata(repository, index);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Err(std::move(loaded).error());
  std::lock_guard lock(held.mu);
  blocks.emplace(index, loaded.value());
  found = loaded.value();
  co_return found;
}

StateTask<void> merge_file_metadata_held(RepositoryRef repository, std::shared_ptr<State> source,
                                         std::shared_ptr<State> target, NodeChange change,
                                         std::shared_ptr<HeldBlocks> shared) {
  HeldBlocks& held = *shared;
  using Out = StateResult<void>;
  const std::string path(change.path.as_str());
  const auto source_node = co_await node_of(repository, source, path);
  if (!source_node) {
    DRAV_LOG_DEBUG(kTarget, "Merge metadata skipped due to missing 'source' node for " + path);
    co_return Out();
  }
  // A node index splits into a block number and one of 512 entries: node 1300 is in block 2 (1300
  // >> 9) at entry 276 (1300 & 0x1ff).
  auto loading_source = held_block(repository, source, held, held.source, *source_node >> 9);
  auto source_block = co_await std::move(loading_source);
  if (!source_block)
    co_return Err(StateErrors::internal("deserializing metadata block: " + source_block.error().message()));
  drav_base::Hash reference;
  {
    // The reference is copied out in a scope of its own, so the reader is gone before the
    // coroutine suspends again and before the target's writer is taken.
    const auto reader = source_block.value()->read();
    reference = reader.data().entries[*source_node & 0x1ff].metadata;
  }
  const auto target_node = co_await node_of(repository, target, path);
  if (!target_node) {
    DRAV_LOG_DEBUG(kTarget, "Merge metadata skipped due to missing 'staged' node for " + path);
    co_return Out();
  }
  auto loading_target = held_block(repository, target, held, held.target, *target_node >> 9);
  auto target_block = co_await std::move(loading_target);
  if (!target_block)
    co_return Err(StateErrors::internal("deserializing staged metadata block: " + target_block.error().message()));
  bool was_marked = false;
  {
    auto writer = target_block.value()->write();
    writer.data().entries[*target_node & 0x1ff].metadata = reference;
    // Tells whether the block was marked already. Of three files in one block, the first to write
    // registers the block and marks the state dirty; the other two only change their entries.
    was_marked = writer.set_modified();
  }
  if (!was_marked) {
    target->block_file_metadata_modified(target_block.value(), *target_node >> 9);
    target->mark_dirty();
  }
  co_return Out();
}

}  // namespace

MergeType get_merge_type(const State& state) {
  const state::StateData header = state.header();
  if (header.flags & state::state_flags::CherryPick) return MergeType::CherryPick;
  if (header.flags & state::state_flags::Revert) return MergeType::Revert;
  if (header.flags & state::state_flags::Merge) return MergeType::Merge;
  // With none of the three flags set, a recorded link merge still counts as a merge in progress.
  if (header.link_merge_hash != drav_base::Hash()) return MergeType::Merge;
  return MergeType::None;
}

StateTask<void> merge_file_metadata(RepositoryRef repository, std::shared_ptr<State> source,
                                    std::shared_ptr<State> target, NodeChange change) {
  auto merging = merge_file_metadata_held(std::move(repository), std::move(source), std::move(target),
                                          std::move(change), std::make_shared<HeldBlocks>());
  co_return co_await std::move(merging);
}

void merge_revision_metadata(const State& source, State& target) {
  const drav_base::Hash hash = source.metadata_hash();
  if (hash != drav_base::Hash()) DRAV_LOG_DEBUG(kTarget, "Merged revision metadata");
  // Copied even when zero, so a source without revision metadata clears the target's.
  target.set_metadata_hash(hash);
  target.mark_dirty();
}

StateTask<void> merge_metadata(RepositoryRef repository, std::vector<NodeChange> changes,
                               std::shared_ptr<State> source, std::shared_ptr<State> target, PathOrder order) {
  // Every path is tried even after a failure; the first failure wins (in tasks, the first in
  // the order the tasks end).
  auto held = std::make_shared<HeldBlocks>();
  std::optional<StateErrors> failure;
  if (order == PathOrder::one_after_another) {
    for (NodeChange& change : changes) {
      auto merging = merge_file_metadata_held(repository, source, target, std::move(change), held);
      auto merged = co_await std::move(merging);
      if (!merged && !failure) failure.emplace(std::move(merged).error());
    }
  } else {
    rt::JoinSet<StateResult<void>> tasks;
    for (NodeChange& change : changes) {
      tasks.spawn(rt::ObservedTask<StateResult<void>>(
          merge_file_metadata_held(repository, source, target, std::move(change), held)));
    }
    // Drains the set even after a failure, so no task is still writing to the target when the call
    // returns. An exception from a task becomes an error like the others.
    while (auto finished = co_await tasks.join_next()) {
      std::optional<StateResult<void>> merged;
      try {
        merged.emplace(finished->get());
      } catch (const std::exception& e) {
        if (!failure)
          failure.emplace(StateErrors::internal_with_context(drav_error_set::StringError{e.what()}, "task failure"));
        continue;
      }
      if (!*merged && !failure) failure.emplace(std::move(*merged).error());
    }
  }
  // The target may by now hold the references of the paths that succeeded; its revision metadata
  // is still untouched.
  if (failure) co_return Err(std::move(*failure));
  merge_revision_metadata(*source, *target);
  co_return StateResult<void>();
}

// Leaves out the changes whose new side already belongs to the target revision, so the target's
// own metadata stays for them. A change without a new state is kept, and so is the order.
std::vector<NodeChange> changes_taking_source_metadata(const std::vector<NodeChange>& changes,
                                                       const drav_base::Hash& target_revision) {
  std::vector<NodeChange> taken;
  for (const NodeChange& change : changes)
    if (!change.to.state || change.to.state->revision() != target_revision) taken.push_back(change);
  return taken;
}

}  // namespace drav_revision::merge
