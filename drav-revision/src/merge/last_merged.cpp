/*
 * Decides whether the last change one side of a merge made to a path has already reached the other
 * side, by comparing two revision numbers. is_last_change_merged takes the newest revision that
 * changed the path on this side and the newest revision of this side's branch that the other
 * side's file history records as merged in; the change counts as merged when the second number is
 * not below the first. Both searches start from the side's own state: a node that still exists is
 * followed through its file history entries, a removed one by walking first parents back to where
 * its path was last held. One HistoryStates can serve all these walks as a cache, and a null one
 * makes each walk load directly.
 */
#include "drav_revision/merge/last_merged.h"

#include <string>

#include "drav_base/log/log.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/state/delta.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::merge {

namespace {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using state::StateResult;

constexpr const char* kTarget = "drav_revision::revision";

// Both 0 and INVALID mean that there is no node, so a change carrying either is handled as a
// removal by the two searches below.
bool has_node(std::uint32_t node) { return node != 0 && node != node::INVALID; }

std::string number_text(std::uint64_t n) { return std::to_string(n); }

// Drops the error and gives null, for callers that can go on without the state:
// find_last_modified_revision falls back to the side's head, and the merge walk skips a merge
// parent or ends its search. Use the loaders directly where a failure has to reach the caller.
rt::Task<std::shared_ptr<State>> try_load(state::RepositoryRef repository, Hash revision, HistoryStatesRef states) {
  if (states) {
    auto loading = states->load(std::move(repository), revision);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return nullptr;
    co_return loaded.value();
  }
  auto loading = State::deserialize(repository, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return nullptr;
  co_return loaded.value();
}

// The entry of the node's file history, when its block loads.
rt::Task<std::optional<state::NodeFileMetadata>> history_entry(state::RepositoryRef repository,
                                                               std::shared_ptr<State> state, std::uint32_t node,
                                                               HistoryStatesRef states) {
  // A node number splits into a block index and a slot in that block: with N nodes per block, node
  // N + 3 is slot 3 of block 1. The division here and the remainder below have to use the same
  // constant.
  const std::size_t block_index = node / node::NODES_PER_BLOCK;
  auto loading = states ? states->metadata_block(repository, state, block_index)
                        : state->block_file_metadata(repository, block_index);
  auto block = co_await std::move(loading);
  // A failed load and an empty block reference look the same to the caller: no entry.
  if (!block || !block.value()) co_return std::nullopt;
  co_return block.value()->node(node % node::NODES_PER_BLOCK);
}

// Walks first parents back from `start` to the newest state that still holds `path`; gives
// that state's node and the state after it (the later one). Nothing when the walk reaches
// the base's revision number first.
struct Holding {
  // When the starting state itself holds the path, this is the starting state. Otherwise it is the
  // oldest state seen on the walk that no longer has the path, which makes it the revision that
  // removed it.
  std::shared_ptr<State> later;
  std::uint32_t node = node::INVALID;
};

StateTask<std::optional<Holding>> walk_back_to_path(state::RepositoryRef repository, std::shared_ptr<State> start,
                                                    const std::string& path, std::uint64_t base_number,
                                                    bool stop_below_base, HistoryStatesRef states) {
  using Out = StateResult<std::optional<Holding>>;
  // `later` trails `current` by one step. With the path gone in revisions 10 and 9 but held in 8,
  // a walk from 10 finds the node in 8 while `later` is 9, the revision of the removal.
  std::shared_ptr<State> later = start;
  std::shared_ptr<State> current = start;
  for (;;) {
    // The flag decides whether a state older than the base may be looked at. With base 5 and a
    // walk that steps from 7 to 4, true ends here before the lookup in 4, while false looks in 4
    // and only then ends at the check after the lookup. A state numbered exactly 5 is looked at
    // either way.
    if (stop_below_base && current->revision_number() < base_number) co_return Out(std::nullopt);
    auto finding = current->find_node_link(repository, path);
    auto found = co_await std::move(finding);
    // A failed lookup counts as the path not being held and the walk goes on, whereas a parent
    // that fails to load further down ends the walk with an error.
    if (found && has_node(found.value().node)) co_return Out(Holding{later, found.value().node});
    if (!stop_below_base && current->revision_number() <= base_number) co_return Out(std::nullopt);
    // The start of history holds nothing older to look at.
    if (current->parent_self() == Hash()) co_return Out(std::nullopt);
    // Has to be set before `current` moves on, or the pair returned on a hit would name the
    // holding state twice and lose the revision of the removal.
    later = current;
    auto loading = states ? states->load(repository, current->parent_self())
                          : State::deserialize(repository, current->parent_self());
    auto parent = co_await std::move(loading);
    if (!parent) co_return Err(std::move(parent).error());
    current = parent.value();
  }
}

// The path a change that removed its node walks history by: where that node stood before it
// went. A deletion met by the other side's move of the node is reported at the move's new path,
// which this side never held, so its own history is looked up at the node's earlier path.
StateTask<std::string> removed_path(const NodeChange& change) {
  using Out = StateResult<std::string>;
  std::string path(change.path.as_str());
  // Without an earlier node to ask, the reported path is the only one known. The same path is used
  // below when the earlier state gives an empty name for the node.
  if (!change.from.holds_node() || !change.from.state) co_return Out(std::move(path));
  auto naming = change.from.state->node_path(change.from.repository, change.from.node);
  auto named = co_await std::move(naming);
  if (!named) co_return Err(std::move(named).error());
  if (named.value().empty()) co_return Out(std::move(path));
  co_return Out(std::move(named).value());
}

// The revision that put the node at `path`, for a node whose path changed without a change of
// its own (a folder above it moved or renamed in case): back along first parents from `start`,
// the oldest state of an unbroken run that holds the node at that path. Nothing when the run
// reaches below the base's revision number.
StateTask<std::optional<RevisionPoint>> path_taken_at(state::RepositoryRef repository, std::shared_ptr<State> start,
                                                      const std::string& path, std::uint32_t node,
                                                      std::uint64_t base_number, HistoryStatesRef states) {
  using Out = StateResult<std::optional<RevisionPoint>>;
  // The caller passes a state that holds the node at `path`; that is not checked here. If 12 and
  // 11 hold it there and 10 does not, the walk returns 11, the first revision of the run.
  std::shared_ptr<State> current = start;
  for (;;) {
    // The first state of history has no parent to compare with, so a run that reaches it began
    // there.
    if (current->parent_self() == Hash()) co_return Out(RevisionPoint{current->revision(), current->revision_number()});
    auto loading = states ? states->load(repository, current->parent_self())
                          : State::deserialize(repository, current->parent_self());
    auto parent = co_await std::move(loading);
    if (!parent) co_return Err(std::move(parent).error());
    // Checked before the parent's content is looked at, so a run that is still unbroken at the
    // base gives nothing: the path was not taken since the base. A parent with the base's own
    // number is still compared.
    if (parent.value()->revision_number() < base_number) co_return Out(std::nullopt);
    // Names are found whatever their case, so the spelling the parent holds decides.
    auto finding = parent.value()->find_node_link(repository, path);
    auto found = co_await std::move(finding);
    // Finding some node at the path is not enough: another node may have stood there earlier, and
    // that ends the run just as an empty path or a failed lookup does.
    bool held = found && found.value().node == node;
    if (held) {
      // If the parent spells the path "Art/a.txt" and the run has "art/a.txt", the lookup finds
      // the same node, but the spellings differ, so the revision in `current` made the rename and
      // is returned.
      auto spelling = parent.value()->node_path(repository, node);
      auto spelled = co_await std::move(spelling);
      held = spelled && spelled.value() == path;
    }
    if (!held) co_return Out(RevisionPoint{current->revision(), current->revision_number()});
    current = parent.value();
  }
}

}  // namespace

// Gives one shared state per repository object and revision. Failed loads are not kept, so a later
// call tries again.
StateTask<std::shared_ptr<State>> HistoryStates::load(state::RepositoryRef repository, Hash revision) {
  using Out = StateResult<std::shared_ptr<State>>;
  const std::pair<const void*, Hash> key{repository.get(), revision};
  {
    // The lock covers only the map lookup and is released before the load is awaited. Holding it
    // across the await would block other walks for the whole load, and a coroutine may resume on
    // another thread than the one that took the mutex.
    std::lock_guard lock(mu_);
    if (auto found = states_.find(key); found != states_.end()) co_return Out(found->second);
  }
  // Two walks that miss at once both load; the first one kept is the one every later walk gets.
  auto loading = State::deserialize(repository, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Err(std::move(loaded).error());
  std::lock_guard lock(mu_);
  co_return Out(states_.try_emplace(key, loaded.value()).first->second);
}

StateTask<state::MetadataBlockRef> HistoryStates::metadata_block(state::RepositoryRef repository,
                                                                 std::shared_ptr<State> state,
                                                                 std::size_t block_index) {
  using Out = StateResult<state::MetadataBlockRef>;
  // The key holds only the state's address. The entry stores the state next to its block, so the
  // address cannot pass to another state while the entry exists and bring up the wrong block.
  const std::pair<const State*, std::size_t> key{state.get(), block_index};
  {
    std::lock_guard lock(mu_);
    if (auto found = blocks_.find(key); found != blocks_.end()) co_return Out(found->second.second);
  }
  // A block that fails to load is not kept; two walks that miss at once both ask the state,
  // which gives both the block it holds alive.
  auto loading = state->block_file_metadata(repository, block_index);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Err(std::move(loaded).error());
  // An empty block reference is handed back but not kept, so the next call asks the state again.
  if (!loaded.value()) co_return Out(loaded.value());
  std::lock_guard lock(mu_);
  co_return Out(blocks_.try_emplace(key, std::move(state), loaded.value()).first->second.second);
}

// Gives a default Context both when the state has no metadata and when its metadata names no
// branch; only metadata that fails to load is an error. The merge walk compares the result with
// the branch it looks for.
StateTask<drav_base::Context> revision_branch(state::RepositoryRef repository, std::shared_ptr<State> state) {
  using Out = StateResult<drav_base::Context>;
  const Hash hash = state->metadata_hash();
  if (hash == Hash()) co_return Out(drav_base::Context());
  auto loading = metadata::Metadata::deserialize(repository, hash);
  auto record = co_await std::move(loading);
  if (!record)
    co_return Err(state::StateErrors::internal("Failed to load revision metadata: " + record.error().message()));
  auto branch = record.value().get_branch();
  co_return Out(branch ? branch.value() : drav_base::Context());
}

StateTask<RevisionPoint> find_last_modified_revision(NodeChange this_change, std::shared_ptr<State> base,
                                                     HistoryStatesRef states) {
  using Out = StateResult<RevisionPoint>;
  const std::string path(this_change.path.as_str());
  DRAV_LOG_DEBUG(kTarget, path + " find last modified source revision");
  const change::NodeChangeState& to = this_change.to;
  if (has_node(to.node)) {
    // The side's head is the answer when its delta names the node, and also the fallback when the
    // file history or the state it points to cannot be loaded.
    RevisionPoint head{to.state->revision(), to.state->revision_number()};
    auto loading_delta = to.state->delta_block(to.repository);
    auto delta = co_await std::move(loading_delta);
    // A delta that fails to load is no error here: the search goes on with the file history as if
    // the head had not touched the node.
    if (delta) {
      for (const state::DeltaRecord& record : state::delta_records(delta.value().span())) {
        if (record.node == to.node) {
          DRAV_LOG_DEBUG(kTarget, path + " found last modified revision " + head.revision.to_string() + " -> " +
                                      number_text(head.number) + " (HEAD)");
          co_return Out(head);
        }
      }
    }
    DRAV_LOG_DEBUG(kTarget, path + " not modified in HEAD, walk file history");
    const auto entry = co_await history_entry(to.repository, to.state, to.node, states);
    if (!entry) {
      DRAV_LOG_WARN(kTarget, "Failed to deserialize file metadata block when searching history for " + path);
      co_return Out(head);
    }
    DRAV_LOG_DEBUG(kTarget, path + " node history " + entry->to_string());
    // The first revision of the history entry is taken as the node's last own change. Its state is
    // loaded because the entry gives just the hash, while the later comparison needs the revision
    // number.
    std::shared_ptr<State> modified = co_await try_load(to.repository, entry->revision[0], states);
    if (!modified) {
      DRAV_LOG_WARN(kTarget, "Failed to deserialize last modified state when searching history for " + path);
      co_return Out(head);
    }
    RevisionPoint point{modified->revision(), modified->revision_number()};
    // The node's own history does not see a move that came with a folder above it: the
    // revision that gave it its present path changed it too. The path is read as this side
    // spells it: a move met at the other side's node of that name is reported in the other
    // side's spelling, which can be the old one, where this side renamed a folder above in case.
    if (this_change.action == FileAction::Move && this_change.from_path) {
      std::string spelled = path;
      auto naming = to.state->node_path(to.repository, to.node);
      auto named = co_await std::move(naming);
      // This side's spelling is taken only when it differs from the reported path in case alone;
      // for a different path, or when the name cannot be read, the reported one stays.
      if (named && util::path::to_lowercase(named.value()) == util::path::to_lowercase(path))
        spelled = std::move(named).value();
      // Compared with case in mind: coming from "Art/a.txt" to "art/a.txt" is a change of path and
      // is looked up, while an identical spelling means that this side did not move the node.
      if (this_change.from_path->as_str() != spelled) {
        auto looking = path_taken_at(to.repository, to.state, spelled, to.node, base->revision_number(), states);
        auto taken = co_await std::move(looking);
        if (!taken) co_return Err(std::move(taken).error());
        // The newer of the two changes wins. With the node's own change in revision 7, a folder
        // move in 9 gives 9, and one in 6 leaves 7. Nothing from path_taken_at also leaves the
        // node's own change in place.
        if (taken.value() && taken.value()->number > point.number) {
          point = *taken.value();
          DRAV_LOG_DEBUG(kTarget, path + " moved with a folder above it in revision " + point.revision.to_string() +
                                      " -> " + number_text(point.number));
        }
      }
    }
    DRAV_LOG_DEBUG(kTarget, path + " found last modified revision " + point.revision.to_string() + " -> " +
                                number_text(point.number));
    co_return Out(point);
  }

  DRAV_LOG_DEBUG(kTarget, "Find last modified revision without to state, iterate revisions");
  // From here on the node is gone on this side, so there is no file history to read and the
  // removal is searched by path.
  auto locating = removed_path(this_change);
  auto removed = co_await std::move(locating);
  if (!removed) co_return Err(std::move(removed).error());
  // Passing true keeps the walk from looking below the base: a path last held only in older states
  // is reported at the base itself.
  auto walking = walk_back_to_path(this_change.from.repository, to.state, removed.value(), base->revision_number(),
                                   true, states);
  auto held = co_await std::move(walking);
  if (!held) co_return Err(std::move(held).error());
  if (!held.value()) {
    DRAV_LOG_DEBUG(kTarget, "Did not find node " + path + " last modified, using branch point revision " +
                                base->revision().to_string() + " - " + number_text(base->revision_number()));
    // Unlike the merge search, this one has to give a revision, and the base is the oldest point
    // that matters for the comparison.
    co_return Out(RevisionPoint{base->revision(), base->revision_number()});
  }
  const auto& later = held.value()->later;
  DRAV_LOG_DEBUG(kTarget, "Last modified " + path + " in parent revision " + later->revision().to_string() + " - " +
                              number_text(later->revision_number()));
  co_return Out(RevisionPoint{later->revision(), later->revision_number()});
}

// Gives a revision of `this_branch`, the one that was merged in, and not the revision of the other
// side that did the merging. Nothing means that no such merge was found above the base or that the
// history could not be read. `other_branch` appears only in the log text.
StateTask<std::optional<RevisionPoint>> find_last_merged_revision(NodeChange other_change,
                                                                  drav_base::Context this_branch,
                                                                  drav_base::Context other_branch,
                                                                  std::shared_ptr<State> base,
                                                                  HistoryStatesRef states) {
  using Out = StateResult<std::optional<RevisionPoint>>;
  const std::string path(other_change.path.as_str());
  const std::uint64_t base_number = base->revision_number();
  state::RepositoryRef repository = other_change.to.repository;
  std::shared_ptr<State> current = other_change.to.state;
  std::uint32_t node = other_change.to.node;
  if (!has_node(node)) {
    DRAV_LOG_DEBUG(kTarget, "Find last merged revision without to state, iterate revisions");
    auto locating = removed_path(other_change);
    auto removed = co_await std::move(locating);
    if (!removed) co_return Err(std::move(removed).error());
    // Passing false lets the walk look once into a state at or below the base before it gives up,
    // so a path removed right after the base is still found.
    auto walking = walk_back_to_path(repository, current, removed.value(), base_number, false, states);
    auto held = co_await std::move(walking);
    if (!held) co_return Err(std::move(held).error());
    if (!held.value()) {
      DRAV_LOG_DEBUG(kTarget, "Did not find node " + path + " last modified, no merged revision");
      co_return Out(std::nullopt);
    }
    current = held.value()->later;
    node = held.value()->node;
  }

  // Only states newer than the base are examined, since a merge recorded at the base or earlier is
  // already part of what both sides started from. The node number stays the same for the whole
  // walk; only the state changes.
  while (current && current->revision_number() > base_number && node != node::INVALID) {
    const auto entry = co_await history_entry(repository, current, node, states);
    if (!entry) {
      DRAV_LOG_WARN(kTarget, "Failed to deserialize file metadata block when walking source branch file history");
      co_return Out(std::nullopt);
    }
    // A second revision in the entry marks a merge, and its branch decides whether it counts.
    // Merges from other branches are passed over, and so are those whose state or metadata cannot
    // be read: these only log a warning and the walk goes on.
    if (entry->revision[1] != Hash()) {
      DRAV_LOG_DEBUG(kTarget, path + " branch " + other_branch.to_string() + " revision " +
                                  current->revision().to_string() + " node " + std::to_string(node) +
                                  " history is a merge, " + entry->to_string() + " check if other parent " +
                                  entry->revision[1].to_string() + " is from branch " + this_branch.to_string());
      std::shared_ptr<State> merged = co_await try_load(repository, entry->revision[1], states);
      if (!merged) {
        DRAV_LOG_WARN(kTarget, "Failed to deserialize other parent state " + entry->revision[1].to_string());
      } else {
        auto reading = revision_branch(repository, merged);
        auto branch = co_await std::move(reading);
        if (!branch) {
          DRAV_LOG_WARN(kTarget, "Failed to deserialize other parent state metadata");
        } else if (branch.value() == this_branch) {
          DRAV_LOG_DEBUG(kTarget, path + " revision merged from branch " + this_branch.to_string() + " revision " +
                                      merged->revision().to_string() + " -> " +
                                      number_text(merged->revision_number()));
          // If revision 12 of the other side merged revision 9 of this branch, 9 is returned,
          // which can be compared directly with the number from find_last_modified_revision.
          co_return Out(RevisionPoint{merged->revision(), merged->revision_number()});
        } else {
          DRAV_LOG_DEBUG(kTarget, path + " revision " + merged->revision().to_string() + " -> " +
                                      number_text(merged->revision_number()) + " is NOT a merge from branch " +
                                      this_branch.to_string());
        }
      }
    } else {
      DRAV_LOG_DEBUG(kTarget, path + " revision " + number_text(current->revision_number()) + " node history " +
                                  entry->to_string() + " is not a merge, continue search in branch node history " +
                                  entry->revision[0].to_string());
    }
    // Follows the file's own history and not the first parents, so revisions that did not touch
    // the node are skipped. A state that fails to load here ends the search, as there is nothing
    // further to follow.
    std::shared_ptr<State> previous = co_await try_load(repository, entry->revision[0], states);
    if (!previous) {
      DRAV_LOG_WARN(kTarget, "Failed to deserialize state when walking source branch file history");
      co_return Out(std::nullopt);
    }
    // A state with the base's own number passes this check and is then stopped by the loop
    // condition, so both lead to no merged revision.
    if (previous->revision_number() < base_number) {
      DRAV_LOG_DEBUG(kTarget, path + " stop iterating revisions, reached revision " +
                                  number_text(previous->revision_number()) + " < branch point modified revision " +
                                  number_text(base_number));
      co_return Out(std::nullopt);
    }
    DRAV_LOG_DEBUG(kTarget, path + " step to revision " + number_text(previous->revision_number()) + " -> " +
                                previous->revision().to_string());
    // History that does not move to an older revision (an entry naming its own state) would
    // never end the walk.
    if (previous->revision_number() >= current->revision_number()) co_return Out(std::nullopt);
    current = previous;
  }
  co_return Out(std::nullopt);
}

// An error from either search is passed on and is never turned into a verdict. As in the merge
// search, `other_branch` serves only the log.
StateTask<bool> is_last_change_merged(drav_base::Context this_branch, drav_base::Context other_branch,
                                      std::shared_ptr<State> base, NodeChange this_change, NodeChange other_change,
                                      HistoryStatesRef states) {
  using Out = StateResult<bool>;
  const std::string path(this_change.path.as_str());
  // Asks about this side's change, while the second search asks about the other side's. Swapping
  // the two changes would compare revisions of the wrong branches.
  auto finding_modified = find_last_modified_revision(this_change, base, states);
  auto modified = co_await std::move(finding_modified);
  if (!modified) co_return Err(std::move(modified).error());
  DRAV_LOG_DEBUG(kTarget, path + " last modified source " + this_branch.to_string() + " revision " +
                              modified.value().revision.to_string() + " -> " + number_text(modified.value().number));
  DRAV_LOG_DEBUG(kTarget, path + " find last merged source " + this_branch.to_string() + " -> target " +
                              other_branch.to_string() + " revision");
  // Last use of the other change and of the cache, so both can be moved; the first search has
  // finished with the cache by now and its loaded states serve this one.
  auto finding_merged =
      find_last_merged_revision(std::move(other_change), this_branch, other_branch, base, std::move(states));
  auto merged = co_await std::move(finding_merged);
  if (!merged) co_return Err(std::move(merged).error());
  // No recorded merge means that the change still has to be merged, whatever revision it was made
  // in.
  if (!merged.value()) {
    DRAV_LOG_DEBUG(kTarget, "Final change merge check for " + path + " is UNMERGED - no merged revision found");
    co_return Out(false);
  }
  const RevisionPoint& m = *merged.value();
  DRAV_LOG_DEBUG(kTarget, path + " last merged from source " + this_branch.to_string() + " into target " +
                              other_branch.to_string() + " revision " + m.revision.to_string() + " -> " +
                              number_text(m.number));
  // Equal numbers count as merged, because the merge then took in the very revision that made the
  // change. With the last change in 9, a merge of 9 or 11 covers it, while a merge of 8 came too
  // early and leaves it unmerged.
  if (m.number >= modified.value().number) {
    DRAV_LOG_DEBUG(kTarget, "Final change check for " + path + " is MERGED - last source merged revision " +
                                number_text(m.number) + ", last source modified revision " +
                                number_text(modified.value().number));
    co_return Out(true);
  }
  DRAV_LOG_DEBUG(kTarget, "Final change merge check for " + path + " is UNMERGED - last source merged revision " +
                              number_text(m.number) + ", last source modified revision " +
                              number_text(modified.value().number));
  co_return Out(false);
}

}  // namespace drav_revision::merge
