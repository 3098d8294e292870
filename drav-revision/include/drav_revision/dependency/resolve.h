#pragma once
// The transitive closure of files over one key's tables, read in parallel: one task per
// accepted node, a visited set that stops cycles, an optional tag filter and depth limit.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "drav_revision/dependency/table.h"

namespace drav_revision::dependency {

struct ClosureRequest {
  repository::RepositoryRef repository;
  StateRef state;
  std::vector<std::uint32_t> seeds;
  std::string key;
  std::vector<std::string> tags;  // empty: every entry
  std::uint32_t depth_limit = 0;  // 0: no limit
  bool report = false;            // send a kind 136 event per followed entry
};

// Every node reached from the seeds (the seeds only when reached again). The first failure of
// any task is returned after every started task has finished.
DependencyTask<std::unordered_set<std::uint32_t>> transitive_closure(ClosureRequest request);

// Refuses a pair that would close a cycle: a file on itself, or a dependency from which the
// source is reached through the "dependencies" tables. `pending` holds the pairs of the same
// request checked before, which count as stored.
DependencyTask<void> check_cycle(repository::RepositoryRef repository, StateRef state, std::uint32_t source,
                                 std::uint32_t dependency,
                                 const std::vector<std::pair<std::uint32_t, std::uint32_t>> &pending);

}  // namespace drav_revision::dependency
