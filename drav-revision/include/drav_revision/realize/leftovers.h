#pragma once
// What an operation stopped part way (its process killed, the power cut) may have left in the
// working tree: at a path it was writing, the bytes of either version it moves between, an
// empty file, or a file written in part (a prefix of one version, or one with stretches still
// zero). Its ways out, finishing it and undoing it, take such a file as their own; any other
// bytes there are the user's, made since, and are kept.
#include <optional>
#include <string>
#include <vector>

#include "drav_revision/realize/realize.h"

namespace drav_revision::fs {

// One version a path may hold: a stored file (its node), or bytes worked out in memory.
struct PathVersion {
    std::optional<Node> node;
    std::optional<std::string> bytes;
};

// Whether the entry at `path` is one the operation may have left: nothing, a folder where a
// version is a folder (`folder_expected`), or a regular file holding one of `versions` whole
// or in part.
SyncTask<bool> holds_own_leftover(RepositoryRef repository, OperationRef operation, RelativePath path,
                                  std::vector<PathVersion> versions, bool folder_expected);

// Whether the entry at `path` is a regular file holding one of `versions` whole: what a rename
// or a write of the operation put there, and nothing less.
SyncTask<bool> holds_whole_version(RepositoryRef repository, OperationRef operation, RelativePath path,
                                   std::vector<PathVersion> versions);

// Of `changes`, between the two states an interrupted move was bringing the tree between, the
// ones whose paths hold that move's own leftovers, in path order. The others are left out, their
// paths kept as the user has them, each named in a warning.
SyncTask<std::shared_ptr<const std::vector<NodeChange>>> changes_over_own_leftovers(
    std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository, OperationRef operation);

// Of `changes`, the ones whose paths hold what the move over them cannot have left (neither
// side's bytes, whole or in part): the user's work, made since it stopped, which its ways out
// keep. In path order.
SyncTask<std::shared_ptr<const std::vector<NodeChange>>> changes_holding_neither_side(
    std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository, OperationRef operation);

// Whether every path of `changes` holds one side of its change: the old side the change moves
// from (`new_side` false) or the new side it moves to. A side holds its file whole, with its mode;
// a folder where it has a folder; nothing where it has nothing (for a move, nothing at the other
// side's place). For the old side, true says a move over `changes` stopped before it changed any
// of them; for the new side, after it changed them all. An entry that cannot be read counts as
// holding neither.
SyncTask<bool> holds_every_side(std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository,
                                OperationRef operation, bool new_side);

// `changes` with the moves of files an interrupted move left with the user's bytes (neither
// side's, whole or in part) at one of their two places, which its ways out keep as they are:
// a rename would take them along, or leave the move's own file behind. Where the user's file
// stands at the new place, the file still leaves its old place when that holds the move's own
// leftover (the move becomes that deletion); where it stands at the old place, and with
// `write_beside`, the file is written at its new place instead of renamed there (an addition).
// Each path kept is named in a warning.
SyncTask<std::shared_ptr<const std::vector<NodeChange>>> moves_beside_the_users_files(
    std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository, OperationRef operation,
    bool write_beside);

// Of `changes`, the ones still to write: a change that adds or changes a file whose path holds
// the new version whole, with its mode, already is left out, and so is the deletion at that
// name of what the file replaces (a folder, whose place the file has taken). The way out of an
// interrupted move meets such files where the move wrote them before it stopped, or where the
// way back finds the old files untouched: writing them again gains nothing, and fails for no
// reason where their folder no longer takes writes.
SyncTask<std::shared_ptr<const std::vector<NodeChange>>> changes_not_yet_in_place(
    std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository, OperationRef operation);

}  // namespace drav_revision::fs
