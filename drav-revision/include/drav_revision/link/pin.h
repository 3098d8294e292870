#pragma once
// Link pins: resolving a pin text in the linked repository, finding the link at a path,
// rewriting a pin in a state, changing a state's link list, and bringing a link's directory
// on disk from one pinned revision to another.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/change/node_change.h"
#include "drav_revision/link/errors.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::link {

template <class T>
using LinkResult = drav_base::Result<T, LinkError>;
template <class T>
using LinkTask = drav_base::runtime::Task<LinkResult<T>>;

inline constexpr std::uint32_t kDisableAutoFollow = 1;

// The revision a pin text names in the linked repository and the branch its metadata records.
LinkTask<std::pair<drav_base::Hash, drav_base::Context>> resolve_pin(repository::RepositoryRef linked,
                                                                     std::string pin);

// The linked repository's context, opened from the parent's.
drav_base::runtime::Task<repository::RepositoryRef> open_linked(const repository::RepositoryRef &repository,
                                                               drav_base::Context id);

// Writes the new revision into the link node's address and its entry of the link list (the
// entry's flags stay). LinkNotFound when no entry has the id and node.
drav_base::runtime::Task<drav_base::Result<void, state::StateErrors>> update_link_pin_by_node(
    std::shared_ptr<state::State> state, state::RepositoryRef repository, std::uint32_t node,
    drav_base::Context id, drav_base::Hash revision, drav_base::Context branch);

// Appends an entry to the state's link list. Every link to one repository within a state pins
// the same revision: another signature for the same id is "Link divergence".
drav_base::runtime::Task<drav_base::Result<void, state::StateErrors>> link_add(
    std::shared_ptr<state::State> state, repository::RepositoryRef repository, state::LinkReference entry);
// Drops the entry (id, node) from the state's link list; LinkNotFound when there is none.
drav_base::runtime::Task<drav_base::Result<void, state::StateErrors>> link_remove(
    std::shared_ptr<state::State> state, repository::RepositoryRef repository, drav_base::Context id,
    std::uint32_t node);

// Rewrites change paths from below `source` (a path of the linked repository, empty for its
// root) to below `target` (the link path). A path outside `source` is an internal error
// "change path outside link target".
LinkResult<std::vector<change::NodeChange>> remap_changes(std::vector<change::NodeChange> changes,
                                                          std::string_view source, const util::path::RelativePath &target);

// Brings the link directory at `link_path` from the old pinned revision (zero: an empty
// directory) to the new one. `target_node` is the link's source directory node in the old
// revision, or in the new one when the old revision is zero.
LinkTask<void> realize_link_pin_change(repository::RepositoryRef repository, repository::RepositoryRef linked,
                                       drav_base::Hash old_revision, drav_base::Hash new_revision,
                                       util::path::RelativePath link_path, std::uint32_t target_node,
                                       fs::ProgressRef progress = nullptr);

// Fills the directory of a link that a realized change adds: the link node's source directory
// at its pinned revision, written below `path`.
fs::SyncTask<void> realize_added_link(state::RepositoryRef repository, util::path::RelativePath path, node::Node node,
                                      fs::ProgressRef progress);

// Refuses a linked revision that, through its own links (followed at their pins, to any
// depth), leads back to `home` or into a circle: such a tree would never end on disk.
LinkTask<void> check_no_cycle(repository::RepositoryRef repository, drav_base::Context home,
                              drav_base::Context linked_id, drav_base::Hash revision);

// The working copy's staged state after a change to it: re-parented on the current revision,
// stored, and recorded as the staged anchor.
LinkTask<void> store_staged(repository::RepositoryRef repository, const state::CurrentAndStaged &states,
                            const std::shared_ptr<state::State> &staged);

// The default branch of the linked repository, from its metadata.
LinkTask<drav_base::Context> default_branch_of(repository::RepositoryRef linked);

// Creates `branch` (the working copy's current branch id, named as there) on the server of
// the linked repository, from the latest revision of its default branch; gives that revision.
LinkTask<drav_base::Hash> create_branch(repository::RepositoryRef repository, repository::RepositoryRef linked,
                                        repository::ConnectionRef remote, drav_base::Context branch);

// A new branch carried into the linked repositories of `state`: every link that follows
// branches gets a branch of the new id on its server, from its pinned revision; a link pinned
// to a branch of its own is re-pinned to the new branch and the change recorded as a new
// revision of the new branch, whose hash is returned (`latest` when nothing changed).
LinkTask<drav_base::Hash> create_linked_branches(repository::RepositoryRef repository,
                                                 std::shared_ptr<state::State> state, std::string name,
                                                 std::string category, drav_base::Context new_branch,
                                                 drav_base::Context current_branch, drav_base::Hash latest);

// Sends kind 118.
void send_link_change(std::string_view path, const drav_base::Context &repository, const drav_base::Context &branch,
                      const drav_base::Hash &revision, std::uint32_t change);

}  // namespace drav_revision::link
