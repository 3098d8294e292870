#pragma once
// Walks that change files inside links: entering a link through the call's tracker so every
// task shares one linked state, noting a change of a linked state, and at the end of the call
// writing each changed linked state again and re-pinning its link ("rehash").
#include <cstdint>
#include <memory>
#include <utility>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/link/tracker.h"
#include "drav_revision/node/node.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::link {

using TrackedState = std::pair<state::RepositoryRef, std::shared_ptr<state::State>>;

// The linked repository and state below the link node `index` (record `link`) of a state of
// `repository`, at `path`. With a tracker, a link into a repository already tracked continues on the tracked
// state, and the link is registered; without one, the pinned state is loaded.
state::StateTask<TrackedState> enter_link(const LinkTrackerRef& tracker, state::RepositoryRef repository,
                                          std::uint32_t index, node::Node link, util::path::RelativePath path);

// Enters the link that holds `path` (a path of the working copy that lies in `linked`): the
// nearest link node above it that points into `linked`.
state::StateTask<TrackedState> enter_link_above(const LinkTrackerRef& tracker, state::RepositoryRef repository,
                                                std::shared_ptr<state::State> state, util::path::RelativePath path,
                                                drav_base::Context linked);

// Marks the links into `repository` when a walk changed its state.
void note_change(const LinkTrackerRef& tracker, const state::RepositoryRef& repository,
                 const std::shared_ptr<state::State>& state);

// Writes the changed linked state of `link` as a staged state of the linked repository and
// pins the link node in `parent` to it; gives the new state's hash. The state's parent is
// the committed revision it was loaded at, or, for a state staged before, the parent it has.
state::StateTask<drav_base::Hash> reserialize_tracked_link(state::RepositoryRef parent_repository,
                                                           std::shared_ptr<state::State> parent,
                                                           const LinkContext& link);

// Rehashes every marked link of the call, the deepest first, so that a link inside a linked
// repository is pinned before the state holding it is written. Each re-pinned link node of
// `staged` (the working copy's staged state) is marked staged.
state::StateTask<void> process_link_updates(state::RepositoryRef repository, std::shared_ptr<state::State> staged,
                                            const LinkTrackerRef& tracker);

}  // namespace drav_revision::link
