#include "drav_revision/merge/common_ancestor.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "drav_base/log/log.h"

namespace drav_revision::merge {

namespace {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using state::State;
using state::StateErrors;
using state::StateResult;

constexpr const char* kTarget = "drav_revision::branch";

struct HistorySide {
  std::vector<Hash> list;
  bool finished = false;
};

rt::Task<std::shared_ptr<State>> try_load(RepositoryRef repository, Hash revision) {
  auto loading = State::deserialize(repository, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return nullptr;
  co_return loaded.value();
}

rt::Task<std::vector<Hash>> load_batch(const HistoryBatchLoader& batches, Hash start) {
  if (!batches) co_return std::vector<Hash>{};
  auto loading = batches(start);
  co_return co_await std::move(loading);
}

// The first-parent history from `start` without a server: the start itself, then at most
// kLocalHistoryWalkLength parents, ending at the given base, a missing parent, or a revision no
// newer than the base.
rt::Task<void> walk_locally(RepositoryRef repository, Hash start, Hash given_base, std::uint64_t base_number,
                            HistorySide& side) {
  if (start == Hash()) co_return;
  side.list.push_back(start);
  std::shared_ptr<State> current = co_await try_load(repository, start);
  if (!current) co_return;
  std::size_t added = 0;
  while (!side.finished && added < kLocalHistoryWalkLength) {
    const Hash parent = current->parent_self();
    if (parent == Hash() || parent == given_base) break;
    side.list.push_back(parent);
    ++added;
    std::shared_ptr<State> loaded = co_await try_load(repository, parent);
    if (!loaded) {
      side.finished = true;
      break;
    }
    if (loaded->revision_number() <= base_number) side.finished = true;
    current = std::move(loaded);
  }
}

// Extends a side by one batch from its oldest entry; true when the side is finished.
rt::Task<bool> load_additional_history(RepositoryRef repository, const HistoryBatchLoader& batches,
                                       std::vector<Hash>& list, Hash default_start, std::uint64_t lowest_number) {
  const Hash start = list.empty() ? default_start : list.back();
  std::vector<Hash> batch = co_await load_batch(batches, start);
  if (batch.empty()) co_return true;
  std::shared_ptr<State> last = co_await try_load(repository, batch.back());
  if (!last || last->revision_number() < lowest_number) co_return true;
  list.insert(list.end(), batch.begin(), batch.end());
  co_return false;
}

std::optional<RevisionDivergence> compare_histories(HistorySide& source, HistorySide& target, Hash given_base) {
  for (std::size_t i = 0; i < source.list.size(); ++i) {
    const Hash& s = source.list[i];
    for (std::size_t j = 0; j < target.list.size(); ++j) {
      const Hash& t = target.list[j];
      if (t == s) return RevisionDivergence{s, i, j};
      if (t == given_base || t == Hash()) {
        target.finished = true;
        break;
      }
    }
    if (s == given_base || s == Hash()) {
      source.finished = true;
      break;
    }
    if (source.finished && target.finished) break;
  }
  return std::nullopt;
}

// What the graph walk shares between its lines.
struct AncestorSearch {
  RepositoryRef repository;
  Hash stop;
  // Per revision: seen from the source side, seen from the target side.
  std::unordered_map<Hash, std::pair<bool, bool>> visited;
  std::uint64_t best_number = 0;
  Hash best;
};

// Walks the lines of one side backwards from `start`, merge parents becoming lines of their
// own. A line ends at a revision its side has seen, at a revision both sides reached (a
// common ancestor), at a revision no newer than the best one found, at the stop revision, or
// where history ends.
rt::Task<void> walk_side(AncestorSearch& search, Hash start, bool is_target) {
  std::vector<Hash> lines{start};
  while (!lines.empty()) {
    Hash current = lines.back();
    lines.pop_back();
    while (current != Hash()) {
      std::shared_ptr<State> state = co_await try_load(search.repository, current);
      if (!state) {
        DRAV_LOG_WARN(kTarget, "Could not deserialize state for " + current.to_string() + " - aborting walk");
        break;
      }
      auto [entry, inserted] = search.visited.try_emplace(current, !is_target, is_target);
      bool common = false;
      if (!inserted) {
        bool& mine = is_target ? entry->second.second : entry->second.first;
        const bool other = is_target ? entry->second.first : entry->second.second;
        if (mine) break;
        mine = true;
        common = other;
      }
      const std::uint64_t number = state->revision_number();
      if (common) {
        if (search.best == Hash() || search.best_number < number) {
          search.best_number = number;
          search.best = current;
        }
        break;
      }
      if (search.best != Hash() && search.best_number >= number) break;
      if (current == search.stop) break;
      if (state->parent_other() != Hash()) lines.push_back(state->parent_other());
      current = state->parent_self();
    }
  }
}

}  // namespace

StateTask<RevisionDivergence> find_divergence_base(RepositoryRef repository, Hash source, Hash target,
                                                   Hash given_base, HistoryBatchLoader batches) {
  DRAV_LOG_DEBUG(kTarget, "Find base revision from " + source.to_string() + " and " + target.to_string() +
                              " with given base " + given_base.to_string());
  auto loading_base = State::deserialize(repository, given_base);
  auto base_state = co_await std::move(loading_base);
  if (!base_state)
    co_return Err(StateErrors::internal("Failed to deserialize base revision state: " + base_state.error().message()));
  const std::uint64_t base_number = base_state.value()->revision_number();

  HistorySide sides[2];
  const Hash starts[2] = {source, target};
  for (int k = 0; k < 2; ++k) {
    DRAV_LOG_DEBUG(kTarget, "Batch fetch history from " + starts[k].to_string());
    sides[k].list = co_await load_batch(batches, starts[k]);
    if (sides[k].list.empty()) {
      if (k == 1) DRAV_LOG_DEBUG(kTarget, "Found no revision from target, local walk");
      co_await walk_locally(repository, starts[k], given_base, base_number, sides[k]);
    }
  }
  HistorySide& src = sides[0];
  HistorySide& tgt = sides[1];
  for (;;) {
    if (auto found = compare_histories(src, tgt, given_base)) {
      DRAV_LOG_DEBUG(kTarget, "Found base revision " + found->base_revision.to_string() + " (" +
                                  std::to_string(found->self_distance) + ", " + std::to_string(found->other_distance) +
                                  ")");
      co_return *found;
    }
    if (src.finished && tgt.finished) {
      DRAV_LOG_DEBUG(kTarget, "Both history lines reached base revision or revision number");
      co_return RevisionDivergence{given_base, src.list.size(), tgt.list.size()};
    }
    if ((src.list.size() < kMaxHistoryDepth && !src.finished) || (tgt.list.size() < kMaxHistoryDepth && !tgt.finished)) {
      if (!src.finished)
        src.finished = co_await load_additional_history(repository, batches, src.list, given_base, base_number);
      if (!tgt.finished)
        tgt.finished = co_await load_additional_history(repository, batches, tgt.list, given_base, base_number);
      continue;
    }
    DRAV_LOG_WARN(kTarget, "Reached maximum history depth of " + std::to_string(kMaxHistoryDepth) +
                               " without finding common base revision, fall back to common branch point " +
                               given_base.to_string());
    co_return RevisionDivergence{given_base, 0, 0};
  }
}

rt::Task<Hash> find_ancestor_revision(RepositoryRef repository, Hash source, Hash target, Hash starting_base) {
  AncestorSearch search{repository, starting_base, {}, 0, starting_base};
  if (std::shared_ptr<State> base = co_await try_load(repository, starting_base)) search.best_number = base->revision_number();
  DRAV_LOG_DEBUG(kTarget, "Walking backwards on source branch from " + source.to_string());
  co_await walk_side(search, source, false);
  DRAV_LOG_DEBUG(kTarget, "Walking backwards on target branch from " + target.to_string());
  co_await walk_side(search, target, true);
  DRAV_LOG_DEBUG(kTarget, "Revision " + search.best.to_string() + " -> " + std::to_string(search.best_number) +
                              " found as common ancestor");
  co_return search.best;
}

StateTask<Hash> resolve_diff3_base(RepositoryRef repository, BranchTip source, BranchTip target,
                                   HistoryBatchLoader batches) {
  auto first_point = [](const branch::Stack& stack) { return stack.empty() ? Hash() : stack.front().branch_point; };
  if (source.branch == target.branch) {
    auto finding = find_divergence_base(repository, source.revision, target.revision, first_point(source.stack),
                                        batches);
    auto found = co_await std::move(finding);
    if (!found) co_return Err(std::move(found).error());
    co_return found.value().base_revision;
  }

  Hash first, second, given_base;
  const auto from_target = std::find_if(source.stack.begin(), source.stack.end(),
                                        [&](const branch::StackEntry& e) { return e.parent == target.branch; });
  if (from_target != source.stack.end()) {
    // The source was branched off the target.
    first = from_target->branch_point;
    second = target.revision;
    given_base = first_point(target.stack);
  } else {
    for (std::size_t t = 0; t < target.stack.size(); ++t) {
      const branch::StackEntry& entry = target.stack[t];
      if (entry.parent == source.branch) {
        // The target was branched off the source.
        first = source.revision;
        second = entry.branch_point;
        given_base = first_point(source.stack);
        break;
      }
      const auto common = std::find_if(source.stack.begin(), source.stack.end(),
                                       [&](const branch::StackEntry& e) { return e.parent == entry.parent; });
      if (common == source.stack.end()) continue;
      // Both were branched off a common parent.
      first = common->branch_point;
      second = entry.branch_point;
      const std::size_t s = static_cast<std::size_t>(common - source.stack.begin());
      if (s + 1 < source.stack.size() && t + 1 < target.stack.size()) {
        const Hash source_next = source.stack[s + 1].branch_point;
        const Hash target_next = target.stack[t + 1].branch_point;
        if (source_next == target_next) {
          given_base = source_next;
        } else {
          std::shared_ptr<State> a = co_await try_load(repository, source_next);
          std::shared_ptr<State> b = co_await try_load(repository, target_next);
          if (!a || !b) given_base = source_next;
          else given_base = a->revision_number() < b->revision_number() ? source_next : target_next;
        }
      }
      break;
    }
  }
  if (first == Hash()) co_return Hash();

  Hash starting_base = first;
  if (first != second) {
    auto finding = find_divergence_base(repository, first, second, given_base, batches);
    auto found = co_await std::move(finding);
    if (!found) co_return Err(std::move(found).error());
    starting_base = found.value().base_revision;
  }
  const Hash refined = co_await find_ancestor_revision(repository, source.revision, target.revision, starting_base);
  DRAV_LOG_DEBUG(kTarget, "Found new base revision from previous merges from source branch, using branch point " +
                              refined.to_string());
  co_return refined;
}

}  // namespace drav_revision::merge
