#pragma once
// The base of a three-way merge: the newest revision both histories share. The branch stacks
// (where each branch was made, from which parent) give two walk starts and a fallback base;
// both first-parent histories are then compared newest first, and last the whole revision
// graph of both sides, merge parents included, is walked for a newer common revision that
// earlier merges between the branches made.
#include <cstdint>
#include <functional>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/state/state.h"

namespace drav_revision::merge {

using state::RepositoryRef;
using state::StateTask;

struct RevisionDivergence {
  drav_base::Hash base_revision;
  std::uint64_t self_distance = 0;   // position of the base in the source-side history
  std::uint64_t other_distance = 0;  // position in the target-side history
};

// A batch of history from the server, newest first, beginning with the start revision itself;
// empty when the server has none (or there is no server).
using HistoryBatchLoader = std::function<drav_base::runtime::Task<std::vector<drav_base::Hash>>(drav_base::Hash)>;

inline constexpr std::size_t kLocalHistoryWalkLength = 100;
inline constexpr std::size_t kMaxHistoryDepth = 500;

// Compares the first-parent histories of `source` and `target`; falls back to `given_base`
// when both reach it (or its revision number) or the histories run deeper than
// kMaxHistoryDepth. Fails only when the given base's state cannot be loaded.
StateTask<RevisionDivergence> find_divergence_base(RepositoryRef repository, drav_base::Hash source,
                                                   drav_base::Hash target, drav_base::Hash given_base,
                                                   HistoryBatchLoader batches = {});

// The newest revision reachable from both sides (merge parents included) that is newer than
// `starting_base`; `starting_base` when there is none. Never fails.
drav_base::runtime::Task<drav_base::Hash> find_ancestor_revision(RepositoryRef repository, drav_base::Hash source,
                                                                  drav_base::Hash target,
                                                                  drav_base::Hash starting_base);

struct BranchTip {
  drav_base::Context branch;
  drav_base::Hash revision;
  branch::Stack stack;  // empty when the branch's metadata could not be read
};

// The merge base of two branch tips from their stacks (zero: no common base).
StateTask<drav_base::Hash> resolve_diff3_base(RepositoryRef repository, BranchTip source,
                                              BranchTip target, HistoryBatchLoader batches = {});

}  // namespace drav_revision::merge
