#pragma once
// What a working copy's state holds below a path, and taking exactly that off the disk: the
// user's own entries beside it (untracked and ignored files, and the folders that still hold
// them) stay.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::state {

// One path of the state that a removal takes away: a file, a folder, or a linked folder (whose
// content the state does not hold).
struct TrackedPath {
    util::path::RelativePath path;
    enum class Kind { File, Folder, Linked } kind;
};

// Which entries a removal leaves as the user's: those a scan marked as added (`Scanned`, staged
// or not), or, beside a merge whose results are all staged, only those never staged
// (`NeverStaged`), or those and the files the user staged as added during the merge, which carry
// no mark of the merge's (`NotTheMerges`).
enum class UsersOwn { Scanned, NeverStaged, NotTheMerges };

// The paths node `index` of `state` holds at `path` and below, parents before their children.
// What `users_own` names the user's is not tracked, and left out.
StateTask<void> collect_tracked(RepositoryRef repository, std::shared_ptr<State> state, util::path::RelativePath path,
                                std::uint32_t index, std::vector<TrackedPath>& out,
                                UsersOwn users_own = UsersOwn::Scanned);

// Whether a node is the user's own entry rather than the state's, by the rule `users_own`.
bool is_users_own_node(const Node& record, UsersOwn users_own);

// Takes the tracked paths off the disk below `root`, children before their folders, and leaves
// what the user keeps there: a folder that still holds entries stays, and so do a folder where
// a file was tracked and a symbolic link where a folder was; nothing is reached through a link.
std::error_code remove_tracked_body(const std::filesystem::path& root, const std::vector<TrackedPath>& tracked);

}  // namespace drav_revision::state
