#pragma once
// Link pins as merges see them: the link at a path with its linked repository and entry, moving
// a link to another pinned revision (its directory on disk and its staged node), whether a link
// takes part in a merge of a branch, and whether two pins of a link differ in content.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/node/node.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/state/links.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::link {

// A link node of a state with what it points at.
struct ResolvedLink {
  repository::RepositoryRef linked;  // the linked repository's context
  std::uint32_t node = 0;            // the link node in the state
  node::Node record;                 // that node's record
  state::LinkReference entry;        // its entry of the state's link list
};

// The link whose node sits at `path` of `state`. InvalidPath when nothing is there (or the path
// leads into a linked repository), NotALink for another kind of node, LinkNotFound when the
// state's link list holds no entry for the node.
LinkTask<ResolvedLink> resolve_link_at_path(repository::RepositoryRef repository, std::shared_ptr<state::State> state,
                                            std::string path);

// Moves the link `link` (its node record in `staged`) at `link_path` from `old_revision` to
// `new_revision` of the linked repository: the link's directory on disk follows, then the link
// node is staged in `staged` with the new pin and the link list entry takes `new_branch`.
// The staged link node's index. InvalidPath, before anything on disk is touched, when the
// link's target directory is missing from the new revision. Without `move_directory` only the
// staged node and entry change (a record made before the directory is written).
LinkTask<std::uint32_t> stage_link_pin(repository::RepositoryRef linked, repository::RepositoryRef repository,
                                       std::shared_ptr<state::State> staged, node::Node link,
                                       util::path::RelativePath link_path, drav_base::Hash old_revision,
                                       drav_base::Hash new_revision, drav_base::Context new_branch,
                                       fs::ProgressRef progress = nullptr, bool move_directory = true);

// The working-tree paths of the link's directory that moving the link as `stage_link_pin` does
// (from `old_revision` to `new_revision`) would write or delete, and that hold the version of
// neither revision there: what the user put there since. A path that holds either revision's
// file, or nothing, is the move's own to write, as a move cut short leaves each of its paths.
// `settled`: paths of the linked repository the caller decides on itself, left out.
LinkTask<std::vector<std::string>> users_work_in_link_directory(repository::RepositoryRef linked,
                                                                repository::RepositoryRef repository, node::Node link,
                                                                util::path::RelativePath link_path,
                                                                drav_base::Hash old_revision,
                                                                drav_base::Hash new_revision,
                                                                std::set<std::string> settled = {});

// The working-tree paths of the link's directory, once moved from `old_revision` to
// `new_revision`, where the move left a file that no longer holds its bytes (edited or taken
// away since): what a commit of the move must not take from the disk.
LinkTask<std::vector<std::string>> changed_since_link_directory_moved(repository::RepositoryRef linked,
                                                                      repository::RepositoryRef repository,
                                                                      node::Node link,
                                                                      util::path::RelativePath link_path,
                                                                      drav_base::Hash old_revision,
                                                                      drav_base::Hash new_revision);

// The two sides of a link's merge that `merged`, the link's staged state, records: mine, the
// link's revision the merge started from, and theirs. Its parents give them in that order,
// except for a merge of the server's head into the link's own branch, as a sync makes, which
// stores the server's head first: `started_from`, the pin the merge recorded for the link
// (none when it recorded none), tells the two apart.
struct LinkMergeSides {
  drav_base::Hash mine;
  drav_base::Hash theirs;
};
LinkMergeSides link_merge_sides(const state::State& merged, const std::optional<drav_base::Hash>& started_from);

// Whether a link takes part in a merge of `branch`.
enum class LinkMergeEligibility : std::uint8_t { Eligible = 0, Inaccessible = 1, AutoFollowDisabled = 2 };
// A link that does not follow merges answers AutoFollowDisabled without any lookup; one whose
// server cannot be reached or does not know `branch`, Inaccessible.
drav_base::runtime::Task<LinkMergeEligibility> check_link_merge_eligible(repository::RepositoryRef linked,
                                                                         state::LinkReference entry,
                                                                         drav_base::Context branch);

struct LinkPin {
  drav_base::Context branch;
  drav_base::Hash revision;
};
// Whether the three-way comparison of the two pins in the linked repository finds a change or
// a conflict. A comparison that fails counts as a difference (and is logged).
drav_base::runtime::Task<bool> link_has_content_divergence(repository::RepositoryRef linked, LinkPin source,
                                                           LinkPin current);

}  // namespace drav_revision::link
