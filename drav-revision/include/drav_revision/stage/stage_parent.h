#pragma once
// Settling the conflicts of a merge, cherry-pick or revert in progress by taking one parent
// revision's version: the requested merge results are written from that revision into the
// working directory (or removed where it has none), staged again with the resolution marks,
// and their conflict side files removed; a directory the revision holds is restored whole.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drav_revision/stage/stage.h"

namespace drav_revision::stage {

// Which revision supplies the content.
enum class StageParentSide : std::uint8_t {
    SelfParent = 0,      // the staged state's first parent ("mine")
    OtherParent = 1,     // the staged state's second parent ("theirs" of a merge or cherry-pick)
    RevertedParent = 2,  // the first parent of the revision being reverted ("theirs" of a revert)
};

// The word the log lines use for a side.
const char* side_word(StageParentSide side);

// Resolves `paths` (user paths: absolute, or relative to the working tree) from the revision
// `side` names, then stores the staged state and its anchor when anything was staged. A side's
// file that would take the place of a folder holding the user's own files refuses the call;
// `refused_untouched`, where given, is set when that refusal came before anything was written.
StageTask<void> stage_from_parent_revision(RepositoryRef repository, std::vector<std::string> paths,
                                           StageParentSide side, bool* refused_untouched = nullptr);

// Removes whatever is at `path` and stages its deletion.
StageTask<void> unlink_and_stage(RepositoryRef repository, std::shared_ptr<State> staged, RelativePath path,
                                 CountsRef counts, StageOptions options);

// Whether the entry at `path` of the working tree is the user's own rather than `state`'s: the
// state holds no node there, or one a scan only marked as added.
StageTask<bool> is_users_own(RepositoryRef repository, std::shared_ptr<State> state, RelativePath path);

// Restores the directory `path` (node `node` of `target`) to its content in `target` and
// stages every changed path again into `staged` (in memory; the caller stores it).
StageTask<void> stage_from_parent_state(RepositoryRef repository, std::shared_ptr<State> staged,
                                        std::shared_ptr<State> target, CountsRef counts, RelativePath path,
                                        std::uint32_t node, StageOptions options);

// The old places of this side's files that the merge's other side moved into `settled` (files
// settled by hand), where the conflict there held each move back, with this side's node at each:
// those still the common ancestor's file, untouched in the staged state and on disk, or already
// gone from the disk. Nothing is changed.
StageTask<std::vector<std::pair<RelativePath, node::Node>>> held_back_departures(RepositoryRef repository,
                                                                                std::shared_ptr<State> staged,
                                                                                std::vector<RelativePath> settled);

// Completes the held-back moves away from `departures` as taking the other side's version of the
// places they went to does: each old place removed from the disk and its deletion staged into
// `staged` (in memory; the caller makes the tree durable and stores it), with the folders it
// leaves empty. A removal found done already is staged all the same.
StageTask<void> complete_held_back_departures(RepositoryRef repository, std::shared_ptr<State> staged,
                                              std::vector<std::pair<RelativePath, node::Node>> departures);

}  // namespace drav_revision::stage
