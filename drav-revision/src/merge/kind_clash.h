#pragma once
// Paths where one side of a three-way comparison put a folder in place of a file, or a file in
// place of a folder, while the other side changed that path or something below it.
#include <vector>

#include "drav_revision/merge/diff3.h"

namespace drav_revision::merge {

// Whether both changes move a node away from one place, whatever the case of its name.
bool moved_from_one_place(const NodeChange& s, const NodeChange& t);
// Whether both changes move the base's node from one place to one other place, whatever the
// case of either name. Such a move is the target's already: the source's copy of it names the
// old path, where the target may have put a node of its own since (one node whatever its case),
// which a change written from the source's copy would move.
bool same_move(const NodeChange& s, const NodeChange& t);

// Whether any change puts a folder in place of a file or the reverse.
bool has_kind_changes(const std::vector<NodeChange>& changes);
// Whether the target adds (or moves) a file where the source adds (or moves) a folder, or the
// reverse.
bool adds_other_kinds(const std::vector<NodeChange>& sources, const std::vector<NodeChange>& targets);

// The path's node on a side that left the path itself alone: unchanged from the base, whose
// node `other` (the other side's change there) starts from, spelled as `state` spells it.
StateTask<NodeChange> unchanged_at(const RepositoryRef& repository, const std::shared_ptr<State>& state,
                                   const NodeChange& other);

// Makes each such path one conflict of the whole path: the changes at and below it, and the
// conflicts found there entry by entry, give way to a single pair at the path (source change
// first). Without it the entries of the folder would be written while the file still stood
// there, or the file while the folder did. Paths that end as a folder on both sides, that end
// as the same file on both, or that only one side touched, are left as they are. `sources`
// and `targets` are each side's changes, the target's before its narrowing to the source paths.
StateTask<void> pair_kind_clashes(RepositoryRef repository, std::shared_ptr<State> source,
                                  std::shared_ptr<State> target, const std::vector<NodeChange>& sources,
                                  const std::vector<NodeChange>& targets, DiffResult& result);

// Where the source writes below a path that the target holds as a file (a file the target moved
// or wrote there after taking the base's folder away), the folder cannot be written without
// losing that file: the path becomes one conflict of the whole path, the source's folder
// against the target's file, which the realization lays out with the file beside the path.
// The changes and conflicts at and below the path give way to it; what the target keeps
// elsewhere (a moved version of a conflicted file) stays where the target holds it.
StateTask<void> pair_files_in_the_way(RepositoryRef repository, std::shared_ptr<State> base,
                                      std::shared_ptr<State> source, std::shared_ptr<State> target,
                                      DiffResult& result);

// A file the source put in the name of a file it deleted, spelled in another case, in a folder
// of its own made anew in the name of the target's (so no rename of the deleted file), where
// the target kept the deleted file in a conflict of that deletion: names are one node whatever
// their case, so the new file takes the deletion's place in that conflict, as a file added
// there against the target's. Written on its own it would stand on the disk beside the
// target's file while the staged state holds one node in that name.
void meet_arrivals_at_conflicted_deletions(const std::shared_ptr<State>& source, DiffResult& result);

}  // namespace drav_revision::merge
