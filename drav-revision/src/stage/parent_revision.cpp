// Settling merge results from one parent revision: each requested file that carries a merge
// result gets that revision's version (or is removed where the revision has none), is staged
// again from the disk with the resolution marks, and loses its conflict side files. Files are
// handled one after another; a directory the revision holds in place of a file is restored by
// a task of its own, and every task ends before the staged state is stored.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/merge/common_ancestor.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/realize/durable_tree.h"
#include "drav_revision/realize/leftovers.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/realize/realize_merge.h"
#include "drav_revision/stage/link_parent.h"
#include "drav_revision/stage/stage_parent.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/tracked_paths.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/directory.h"
#include "drav_revision/util/fs/file.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::stage {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr const char* kTarget = "drav_revision::stage";
constexpr const char* kBlock = "Failed deserializing state node block";
constexpr const char* kRevisionState = "Failed to deserialize revision state";
constexpr const char* kLinks = "Links not yet implemented, cannot perform actions in other repositories";

template <class T, class E>
StageResult<T> forward(drav_base::Result<T, E>&& result, std::string_view context) {
    return drav_error_set::forward<StageError>(std::move(result), context);
}

bool names_node(std::uint32_t index) { return index != 0 && index != node::INVALID; }

StageResult<std::filesystem::path> working_root(const RepositoryRef& repository) {
    instance::WorkingCopy* working_copy = repository->working_copy();
    if (!working_copy || !working_copy->root) {
        return Err(StageError(kinds::NotSupported{"repository context has no working-tree path"}));
    }
    return *working_copy->root;
}

bool same_repository(const state::NodeLink& link, const RepositoryRef& repository) {
    return link.repository.bytes == repository->id().bytes;
}

// The node at `path` of `state` (the root is node 0); a path the state does not hold is no
// node, and a lookup that fails otherwise is node 0 with the all-zero owner.
StageTask<state::NodeLink> look_up(const RepositoryRef& repository, const std::shared_ptr<State>& state,
                                   const RelativePath& path) {
    using Out = StageResult<state::NodeLink>;
    if (path.is_root()) co_return Out(state::NodeLink{0, drav_base::Partition(repository->id().bytes), state->revision()});
    auto finding = state->find_relative_node_link(repository, std::string(path.as_str()), 0);
    auto found = co_await std::move(finding);
    if (!found) {
        if (found.error().template get<kinds::NodeNotFound>()) co_return Out(state::NodeLink::invalid());
        co_return Out(state::NodeLink{0, {}, {}});
    }
    co_return Out(found.value());
}

// The node a lookup of a file found, or none (node 0, the root, is no file).
StageTask<std::optional<Node>> file_side_node(const RepositoryRef& repository, const std::shared_ptr<State>& state,
                                              const RelativePath& path) {
    using Out = StageResult<std::optional<Node>>;
    auto looking = look_up(repository, state, path);
    auto looked = co_await std::move(looking);
    if (!looked || !names_node(looked.value().node)) co_return Out(std::optional<Node>());
    auto reading = state->node(repository, looked.value().node);
    auto read = co_await std::move(reading);
    // A node that cannot be read counts as one without content.
    if (!read) co_return Out(std::optional<Node>(Node{}));
    co_return Out(std::optional<Node>(read.value()));
}

// The merge's node beside `node` under the same name, marked deleted, and its flags, where `node`
// is one a status scan added for a file the user wrote back in that name (never staged, so not
// the merge's; a later scan may have found it changed since): none where there is no such node.
StageTask<std::optional<std::pair<std::uint32_t, NodeFlags>>> merge_node_put_back(const RepositoryRef& repository,
                                                                                  const std::shared_ptr<State>& state,
                                                                                  std::uint32_t node, const Node& record) {
    using Found = std::optional<std::pair<std::uint32_t, NodeFlags>>;
    using Out = StageResult<Found>;
    const NodeFlags flags = record.node_flags();
    if (flags.intersects(NodeFlags::Staged) || !flags.contains(NodeFlags::Dirty)) co_return Out(Found());
    auto listing = state->node_children(repository, record.parent);
    auto listed = forward(co_await std::move(listing), kBlock);
    if (!listed) co_return Err(std::move(listed).error());
    for (const std::uint32_t child : listed.value()) {
        if (child == node) continue;
        auto reading = state->node(repository, child);
        auto read = forward(co_await std::move(reading), kBlock);
        if (!read) co_return Err(std::move(read).error());
        if (read.value().name_hash != record.name_hash || read.value().is_discarded()) continue;
        if (state::merge_addition_gone(read.value())) co_return Out(Found(std::pair(child, read.value().node_flags())));
    }
    co_return Out(Found());
}

// The node of `state` at `path` spelled as the path spells its name. A lookup finds a name in
// any letter case, and a merge in progress can hold two spellings of one name in a folder, one
// file deleted and another added in its name in another case: each is its own entry. Where the
// lookup lands on another spelling the node of the exact one is taken when the folder holds it,
// and the one found otherwise (a name the path gives in another case, or one renamed in case).
StageTask<state::NodeLink> look_up_spelled(const RepositoryRef& repository, const std::shared_ptr<State>& state,
                                           const RelativePath& path) {
    using Out = StageResult<state::NodeLink>;
    auto looking = look_up(repository, state, path);
    auto looked = co_await std::move(looking);
    if (!looked || !names_node(looked.value().node) || !same_repository(looked.value(), repository) ||
        looked.value().revision != state->revision()) {
        co_return looked;
    }
    const std::string_view name = path.name();
    auto naming = state->node_name_clone(repository, looked.value().node);
    auto named = co_await std::move(naming);
    if (!named || named.value() == name) co_return looked;
    auto reading = state->node(repository, looked.value().node);
    auto read = co_await std::move(reading);
    if (!read) co_return looked;
    auto listing = state->node_children(repository, read.value().parent);
    auto listed = co_await std::move(listing);
    if (!listed) co_return looked;
    for (std::uint32_t child : listed.value()) {
        if (child == looked.value().node) continue;
        auto naming_child = state->node_name_clone(repository, child);
        auto child_name = co_await std::move(naming_child);
        if (child_name && child_name.value() == name) {
            co_return Out(state::NodeLink{child, looked.value().repository, looked.value().revision});
        }
    }
    co_return looked;
}

// What one side holds at the path of a staged merge result: `file_side_node`, except that the
// side's node found only in another spelling of the name is the side's version of the staged
// entry of that spelling where the staged state holds one beside this path's, never this one's.
StageTask<std::optional<Node>> side_node_of_entry(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                                  const std::shared_ptr<State>& side, const RelativePath& path) {
    using Out = StageResult<std::optional<Node>>;
    auto looking = look_up_spelled(repository, side, path);
    auto looked = co_await std::move(looking);
    if (!looked || !names_node(looked.value().node)) co_return Out(std::optional<Node>());
    if (same_repository(looked.value(), repository) && looked.value().revision == side->revision()) {
        auto naming = side->node_name_clone(repository, looked.value().node);
        auto named = co_await std::move(naming);
        if (named && named.value() != path.name()) {
            const RelativePath spelled = RelativePath::parse(path.parent().value_or("")).join(named.value());
            auto finding = look_up_spelled(repository, staged, spelled);
            auto found = co_await std::move(finding);
            if (found && names_node(found.value().node) && same_repository(found.value(), repository)) {
                auto naming_staged = staged->node_name_clone(repository, found.value().node);
                auto staged_name = co_await std::move(naming_staged);
                if (staged_name && staged_name.value() == named.value()) co_return Out(std::optional<Node>());
            }
        }
    }
    auto reading = side->node(repository, looked.value().node);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(std::optional<Node>(Node{}));
    co_return Out(std::optional<Node>(read.value()));
}

StageTask<Node> read_node(const RepositoryRef& repository, const std::shared_ptr<State>& state, std::uint32_t index) {
    auto loading = state->block(repository, node::block_of(index));
    auto loaded = forward(co_await std::move(loading), kBlock);
    if (!loaded) co_return Err(std::move(loaded).error());
    co_return loaded.value()->node(node::slot_of(index));
}

// Whether one of `sides` holds a file or a link at `path`: the shape of a folder's conflict of
// its own.
StageTask<bool> holds_other_kind(const RepositoryRef& repository, std::vector<std::shared_ptr<State>> sides,
                                 RelativePath path) {
    for (const std::shared_ptr<State>& side : sides) {
        auto finding = file_side_node(repository, side, path);
        auto found = co_await std::move(finding);
        if (!found) co_return Err(std::move(found).error());
        if (found.value() && !found.value()->is_directory()) co_return true;
    }
    co_return false;
}

StageTask<std::shared_ptr<State>> open_state(const RepositoryRef& repository, const Hash& hash,
                                             std::string_view context) {
    auto opening = State::deserialize(repository, hash);
    co_return forward(co_await std::move(opening), context);
}

// The revision that supplies the content for `side`. "Self" is the side of the revision the
// working copy stands on (`standing`), the first parent of every merge but one: a merge of the
// server's head into the working copy's own branch puts the server's head first, so that the
// branch's history follows the server, and the working copy's revision second.
StageTask<Hash> chosen_revision(const RepositoryRef& repository, const State& staged, StageParentSide side,
                                const Hash& standing) {
    const bool own_second = staged.parent_self() != standing && staged.parent_other() == standing;
    if (side == StageParentSide::SelfParent) co_return own_second ? staged.parent_other() : staged.parent_self();
    if (side == StageParentSide::OtherParent) co_return own_second ? staged.parent_self() : staged.parent_other();
    Hash reverted;
    if (!staged.metadata_hash().is_zero()) {
        auto reading = metadata::Metadata::deserialize(repository, staged.metadata_hash());
        auto read = forward(co_await std::move(reading), kRevisionState);
        if (!read) co_return Err(std::move(read).error());
        if (auto from = read.value().get_hash("reverted-from")) reverted = from.value();
    }
    // Without the reverted revision the chosen side would be an empty tree, and resolving
    // would delete every requested file.
    if (reverted.is_zero()) {
        co_return Err(drav_error_set::forward_error<StageError>(
            StageError::internal("the revert in progress names no reverted revision"), kRevisionState));
    }
    auto opening = open_state(repository, reverted, kRevisionState);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Err(std::move(opened).error());
    co_return opened.value()->parent_self();
}

// The file of `state` whose id is `file_id`, with its index, or none. A file keeps its slot
// through moves and renames, so the slot it has elsewhere (`slot`) is tried before a walk of
// the whole tree.
StageTask<std::optional<std::pair<std::uint32_t, Node>>> file_with_id(const RepositoryRef& repository,
                                                                       const std::shared_ptr<State>& state,
                                                                       std::uint32_t slot,
                                                                       const drav_base::Context& file_id) {
    using Found = std::optional<std::pair<std::uint32_t, Node>>;
    auto same_file = [&](const Node& node) { return node.is_file() && !node.is_link() && node.address.context == file_id; };
    if (names_node(slot)) {
        auto reading = state->node(repository, slot);
        if (auto read = co_await std::move(reading); read && same_file(read.value())) {
            co_return Found(std::pair<std::uint32_t, Node>(slot, read.value()));
        }
    }
    std::vector<std::uint32_t> folders{0};
    while (!folders.empty()) {
        const std::uint32_t folder = folders.back();
        folders.pop_back();
        auto listing = state->node_children(repository, folder);
        auto listed = forward(co_await std::move(listing), kBlock);
        if (!listed) co_return Err(std::move(listed).error());
        for (std::uint32_t child : listed.value()) {
            auto reading = state->node(repository, child);
            auto read = forward(co_await std::move(reading), kBlock);
            if (!read) co_return Err(std::move(read).error());
            if (same_file(read.value())) co_return Found(std::pair<std::uint32_t, Node>(child, read.value()));
            if (!read.value().is_file() && !read.value().is_link()) folders.push_back(child);
        }
    }
    co_return Found();
}

// The chosen side's version of a conflicted file that side holds under another path that the
// merge result cannot hold: two moves of one file met, and the other place lies below a file
// of the result (a folder moved away and a file put in its place), so the conflict sits at
// the result's path. That version is what resolving to the side puts at the result's path;
// deleting there would leave the file nowhere. None when the side holds no such file.
StageTask<std::optional<std::pair<std::uint32_t, Node>>> moved_side_version(const RepositoryRef& repository,
                                                                             const std::shared_ptr<State>& staged,
                                                                             const std::shared_ptr<State>& side,
                                                                             std::uint32_t slot, const Node& record) {
    using Found = std::optional<std::pair<std::uint32_t, Node>>;
    if (!record.is_file() || record.is_link() || record.address.context.is_zero()) co_return Found();
    auto finding = file_with_id(repository, side, slot, record.address.context);
    auto found = co_await std::move(finding);
    if (!found || !found.value()) co_return Found();
    auto naming = side->node_path(repository, found.value()->first);
    auto named = co_await std::move(naming);
    if (!named) co_return Found();
    auto checking = fs::file_on_the_way(repository, staged, RelativePath::parse(named.value()));
    auto checked = co_await std::move(checking);
    if (!checked || !checked.value()) co_return Found();
    // Only a file the side moved since the common ancestor (a rename in case among such moves):
    // two moves of one file met. A file the side left where the ancestor had it, spelled as it
    // was (the other side moved it into a name in conflict and put a file on the way to its old
    // place), is no version of the side's at that name, which the side does not hold.
    auto searching = merge::find_ancestor_revision(repository, staged->parent_other(), staged->parent_self(), Hash());
    const Hash ancestor = co_await std::move(searching);
    if (!ancestor.is_zero()) {
        auto opening = State::deserialize(repository, ancestor);
        auto opened = co_await std::move(opening);
        if (opened) {
            auto in_base = file_with_id(repository, opened.value(), found.value()->first, record.address.context);
            auto based = co_await std::move(in_base);
            if (based && based.value()) {
                auto base_naming = opened.value()->node_path(repository, based.value()->first);
                auto base_named = co_await std::move(base_naming);
                if (base_named && base_named.value() == named.value()) co_return Found();
            }
        }
    }
    co_return found.value();
}

void send_ignored(const std::string& given, const std::string& why) {
    interface::send_path_ignored(given);
    DRAV_LOG_DEBUG(kTarget, why + given);
}

// A parent directory left with nothing but staged deletions is removed when it is empty on
// disk and its deletion staged; a directory that still holds entries (untracked or ignored
// files) stays, on disk and in the staged state.
StageTask<bool> remove_empty_parent(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                    const std::filesystem::path& root, const RelativePath& path,
                                    const CountsRef& counts, const StageOptions& options) {
    auto operation = fs::begin_working_copy_operation(repository);
    auto absolute = operation->absolute_path(path);
    if (!absolute) co_return false;
    // Through the file seam, as the tree's other writes go: its removal is then seen, and
    // faulted, in its place among them, before the sync of the tree that makes it durable.
    const int removed = drav_storage::local::file_io().rmdir(absolute.value().c_str());
    if (removed != 0 && removed != -ENOENT) co_return false;
    auto staging = stage_filesystem_path(root, repository, staged, path, counts, options);
    auto staged_path = co_await std::move(staging);
    if (!staged_path) co_return Err(std::move(staged_path).error());
    co_return true;
}

// Step 13.6.3: the parents of a deleted file, upward to the first one the target holds or
// that keeps other children.
StageTask<void> remove_emptied_parents(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                       const std::shared_ptr<State>& target, const std::filesystem::path& root,
                                       const RelativePath& file, const CountsRef& counts, const StageOptions& options,
                                       const char* word) {
    auto parent_of = [](const RelativePath& path) {
        const std::optional<std::string_view> text = path.parent();
        return text ? std::string(*text) : std::string();
    };
    std::string parent_text = parent_of(file);
    while (!parent_text.empty()) {
        const RelativePath parent = RelativePath::parse(parent_text);
        DRAV_LOG_DEBUG(kTarget, "Searching parent directory " + std::string(parent.as_str()) + " after staging a delete");
        auto in_target = look_up(repository, target, parent);
        auto target_link = co_await std::move(in_target);
        if (target_link && names_node(target_link.value().node)) {
            // A name is one node whatever its case: a file the target holds there in another
            // spelling is what takes the folder's place, not the folder, which goes.
            auto reading = read_node(repository, target, target_link.value().node);
            auto read = co_await std::move(reading);
            if (!read) co_return Err(std::move(read).error());
            if (!read.value().is_file() && !read.value().is_link()) break;
        }
        auto finding = staged->find_relative_node_link(repository, std::string(parent.as_str()), 0);
        auto found = forward(co_await std::move(finding), "Failed to find subnode");
        if (!found) co_return Err(std::move(found).error());
        auto listing = staged->node_children(repository, found.value().node);
        auto listed = forward(co_await std::move(listing), "Failed to find subnode");
        if (!listed) co_return Err(std::move(listed).error());
        // The user's own entries (never staged, at most marked by a scan) keep the folder only
        // while they are on disk: its removal below fails while it holds anything, and a record
        // of a file the user has since moved away would keep an empty folder standing beside
        // the side's entry in its name.
        std::size_t valid = 0;
        for (std::uint32_t child : listed.value()) {
            auto reading = staged->node(repository, child);
            auto read = co_await std::move(reading);
            if (read && !read.value().node_flags().contains(NodeFlags::StagedDelete) &&
                !state::is_users_own_node(read.value(), state::UsersOwn::NeverStaged))
                ++valid;
        }
        DRAV_LOG_DEBUG(kTarget, "Found " + std::to_string(valid) + " valid children in parent");
        if (valid != 0) break;
        DRAV_LOG_DEBUG(kTarget, "Stage " + std::string(parent.as_str()) + " from " + word + " deleted node");
        auto removing = remove_empty_parent(repository, staged, root, parent, counts, options);
        auto removed = co_await std::move(removing);
        if (!removed) co_return Err(std::move(removed).error());
        if (!removed.value()) break;
        parent_text = parent_of(parent);
    }
    co_return StageResult<void>();
}

// The side files of a restored path, removed one after the other; failures are ignored.
rt::Task<void> remove_side_files(fs::OperationRef operation, RelativePath path) {
    for (const char* suffix : {"~mine", "~theirs", "~base"}) {
        auto removing = operation->remove(RelativePath::parse(std::string(path.as_str()) + suffix));
        (void)co_await std::move(removing);
    }
}

// The file nodes of `state` at `index` and below it, with their indices: the node itself when
// it is a file, every file of the folder otherwise.
StageTask<std::vector<std::pair<std::uint32_t, Node>>> files_at_and_below(const RepositoryRef& repository,
                                                                          const std::shared_ptr<State>& state,
                                                                          std::uint32_t index) {
    using Files = std::vector<std::pair<std::uint32_t, Node>>;
    Files files;
    std::vector<std::uint32_t> pending{index};
    while (!pending.empty()) {
        const std::uint32_t at = pending.back();
        pending.pop_back();
        auto reading = read_node(repository, state, at);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(std::move(read).error());
        if (read.value().is_link()) continue;
        if (read.value().is_file()) {
            files.emplace_back(at, read.value());
            continue;
        }
        auto listing = state->node_children(repository, at);
        auto listed = forward(co_await std::move(listing), kBlock);
        if (!listed) co_return Err(std::move(listed).error());
        pending.insert(pending.end(), listed.value().begin(), listed.value().end());
    }
    co_return Files(std::move(files));
}

// A move that a conflict held back leaves the moved file at its old place on this side until
// the conflict is settled. Taking the mover's version of the place it moved to completes the
// move: the old place goes, unless this side made that file its own work since the common
// ancestor (edited, moved or made it anew there), staged another version there, or the user
// edited it on disk since the merge. Taking this side's version instead brings back an old
// place that an earlier taking of the other side removed.
class MovedSources {
public:
    MovedSources(RepositoryRef repository, std::shared_ptr<State> staged, std::shared_ptr<State> current,
                 fs::OperationRef operation)
        : repository_(std::move(repository)), staged_(std::move(staged)), current_(std::move(current)),
          operation_(std::move(operation)) {}

    // The places of this side's files that `mover` holds at `path` or below it in other places
    // (its moves), each with this side's node there. The mover's own places are left out: a file
    // it holds there too was copied, not moved, and so is one whose move stays below `path`,
    // which the settling of `path` handles.
    StageTask<std::vector<std::pair<RelativePath, Node>>> left_places(const std::shared_ptr<State>& mover,
                                                                      const RelativePath& path) {
        using Places = std::vector<std::pair<RelativePath, Node>>;
        Places places;
        auto looking = look_up(repository_, mover, path);
        auto looked = co_await std::move(looking);
        if (!looked || !names_node(looked.value().node) || !same_repository(looked.value(), repository_)) {
            co_return Places();
        }
        auto listing = files_at_and_below(repository_, mover, looked.value().node);
        auto listed = co_await std::move(listing);
        if (!listed) co_return Err(std::move(listed).error());
        const std::string below = std::string(path.lowercase()) + "/";
        for (const auto& [index, arrived] : listed.value()) {
            if (arrived.address.context.is_zero()) continue;
            auto arriving = mover->node_path(repository_, index);
            auto arrived_at = forward(co_await std::move(arriving), kBlock);
            if (!arrived_at) co_return Err(std::move(arrived_at).error());
            // This side's file in the same place: no move (the common case, which needs no index).
            const RelativePath arrived_path = RelativePath::parse(arrived_at.value());
            auto in_current = file_side_node(repository_, current_, arrived_path);
            auto current_there = co_await std::move(in_current);
            if (!current_there) co_return Err(std::move(current_there).error());
            if (current_there.value() &&
                current_there.value()->address.context == arrived.address.context) {
                continue;
            }
            auto indexing = current_files();
            auto indexed = co_await std::move(indexing);
            if (!indexed) co_return Err(std::move(indexed).error());
            // This side may hold the file in more than one place (both sides' moves of it kept
            // by an earlier merge): the old place is the one the mover no longer holds.
            const auto [first, last] = indexed.value()->equal_range(arrived.address.context);
            for (auto found = first; found != last; ++found) {
                auto naming = current_->node_path(repository_, found->second.first);
                auto named = forward(co_await std::move(naming), kBlock);
                if (!named) co_return Err(std::move(named).error());
                const RelativePath left = RelativePath::parse(named.value());
                const std::string lower(left.lowercase());
                if (lower == path.lowercase() || lower.starts_with(below)) continue;
                if (arrived_path.lowercase() == lower) continue;
                auto in_mover = look_up(repository_, mover, left);
                auto mover_there = co_await std::move(in_mover);
                if (!mover_there) co_return Err(std::move(mover_there).error());
                if (mover_there.value().node != node::INVALID) continue;
                places.emplace_back(left, found->second.second);
            }
        }
        co_return Places(std::move(places));
    }

    // Whether the old place `left`, holding this side's `node`, is still the common ancestor's
    // file there, unchanged in the staged state and on disk, or already gone from the disk: the
    // user removed it, or this same call did before it was cut short, and made again it stages
    // the removal it made.
    StageTask<bool> untouched(const Hash& mover_revision, const RelativePath& left, const Node& node) {
        auto finding = base(mover_revision);
        auto found = co_await std::move(finding);
        if (!found) co_return Err(std::move(found).error());
        if (!found.value()) co_return false;
        auto in_base = file_side_node(repository_, found.value(), left);
        auto base_node = co_await std::move(in_base);
        if (!base_node) co_return Err(std::move(base_node).error());
        if (!base_node.value() || !same_version(*base_node.value(), node)) co_return false;
        auto in_staged = file_side_node(repository_, staged_, left);
        auto staged_node = co_await std::move(in_staged);
        if (!staged_node) co_return Err(std::move(staged_node).error());
        if (!staged_node.value() || !same_version(*staged_node.value(), node) ||
            staged_node.value()->node_flags().contains(NodeFlags::Staged)) {
            co_return false;
        }
        auto root = working_root(repository_);
        if (!root) co_return Err(std::move(root).error());
        if (drav_revision::util::fs::path_exists(left.to_absolute_path(root.value())) == false) co_return true;
        auto comparing = operation_->is_content_equal(repository_, left, node.address, node.size);
        co_return co_await std::move(comparing);
    }

    // Whether the staged state holds `left` as a deletion made by taking the other side.
    StageTask<bool> removed_by_other_side(const RelativePath& left) {
        auto in_staged = file_side_node(repository_, staged_, left);
        auto staged_node = co_await std::move(in_staged);
        if (!staged_node) co_return Err(std::move(staged_node).error());
        if (!staged_node.value()) co_return false;
        const NodeFlags flags = staged_node.value()->node_flags();
        co_return flags.contains(NodeFlags::StagedDelete) && flags.contains(NodeFlags::StagedMergeTheirs);
    }

    // Whether `left` is free for `node` to be written back there: the staged state holds no node
    // there, or only a deletion the merge staged, and the disk holds nothing there, or `node`'s
    // bytes already (a taking cut short wrote them): nothing of the user's. With `written_before`
    // (a taking cut short named `left` as one it writes), `node`'s bytes in part too: an empty
    // file, or one written in part, is what a cut leaves of a write not yet durable.
    StageTask<bool> open_for(const RelativePath& left, const Node& node, bool written_before = false) {
        auto in_staged = file_side_node(repository_, staged_, left);
        auto staged_node = co_await std::move(in_staged);
        if (!staged_node) co_return Err(std::move(staged_node).error());
        if (staged_node.value()) {
            const NodeFlags flags = staged_node.value()->node_flags();
            if (!flags.contains(NodeFlags::StagedDelete) || !flags.contains(NodeFlags::StagedMerge)) co_return false;
        }
        auto asking = operation_->file_info(left);
        auto info = co_await std::move(asking);
        if (!(info && info.value().exists)) co_return true;
        if (info.value().is_dir) co_return false;
        auto comparing = operation_->is_content_equal(repository_, left, node.address, node.size);
        const bool equal = co_await std::move(comparing);
        if (equal || !written_before) co_return equal;
        auto looking = fs::holds_own_leftover(repository_, operation_, left, {fs::PathVersion{node, std::nullopt}}, false);
        auto leftover = co_await std::move(looking);
        if (!leftover) co_return Err(drav_error_set::forward_error<StageError>(std::move(leftover).error(),
                                                                               "Unable to restore path to selected state"));
        co_return leftover.value();
    }

private:
    static bool same_version(const Node& a, const Node& b) {
        return a.address == b.address && a.size == b.size && (a.mode & 1) == (b.mode & 1);
    }

    using FilesById = std::unordered_multimap<drav_base::Context, std::pair<std::uint32_t, Node>>;

    // This side's files by the context of their address, which a file keeps through its edits
    // and moves (and its copies share); made once, when first needed.
    StageTask<const FilesById*> current_files() {
        using Out = StageResult<const FilesById*>;
        if (!current_files_) {
            auto listing = files_at_and_below(repository_, current_, 0);
            auto listed = co_await std::move(listing);
            if (!listed) co_return Err(std::move(listed).error());
            FilesById files;
            for (auto& [index, node] : listed.value())
                if (!node.address.context.is_zero()) files.emplace(node.address.context, std::pair(index, node));
            current_files_ = std::move(files);
        }
        co_return Out(&*current_files_);
    }

    // The common ancestor's state, or none when it cannot be found; looked up once.
    StageTask<std::shared_ptr<State>> base(const Hash& mover_revision) {
        using Out = StageResult<std::shared_ptr<State>>;
        if (!base_) {
            base_ = std::shared_ptr<State>();
            auto searching = merge::find_ancestor_revision(repository_, mover_revision, current_->revision(), Hash());
            const Hash found = co_await std::move(searching);
            if (!found.is_zero()) {
                auto opening = State::deserialize(repository_, found);
                auto opened = co_await std::move(opening);
                if (opened) base_ = opened.value();
            }
        }
        co_return Out(*base_);
    }

    RepositoryRef repository_;
    std::shared_ptr<State> staged_;
    std::shared_ptr<State> current_;
    fs::OperationRef operation_;
    std::optional<FilesById> current_files_;
    std::optional<std::shared_ptr<State>> base_;
};

// Gives the staged file at `path` the identity `id`. A file settled with one side's version is
// that side's own file: staged again over the node the merge had there (this side's, where both
// sides added a file of the name), it would keep that node's identity, and a later merge would
// meet it as a file made anew here rather than the one the chosen side has, missing a move of it
// there against a deletion here.
StageTask<void> take_identity(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                              const RelativePath& path, const drav_base::Context& id) {
    using Out = StageResult<void>;
    auto looking = look_up(repository, staged, path);
    auto looked = co_await std::move(looking);
    if (!looked) co_return Out(Err(std::move(looked).error()));
    if (!names_node(looked.value().node) || !same_repository(looked.value(), repository)) co_return Out();
    const std::uint32_t index = looked.value().node;
    auto loading = staged->block(repository, node::block_of(index));
    auto loaded = forward(co_await std::move(loading), kBlock);
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    bool changed = false, newly = false;
    {
        auto writer = loaded.value()->write();
        Node& slot = writer.node(node::slot_of(index));
        if (slot.is_file() && !slot.is_link() && slot.address.context != id) {
            slot.address.context = id;
            changed = true;
            newly = !writer.set_modified();
        }
    }
    if (!changed) co_return Out();
    if (newly) staged->block_modified(loaded.value(), node::block_of(index));
    staged->mark_dirty();
    co_return Out();
}

// Writes `node`, a side's version of a file, at its old place `left` and stages it there with
// its own identity and the settling's `marks`.
StageTask<void> give_file_back(const fs::OperationRef& operation, const RepositoryRef& repository,
                               const std::shared_ptr<State>& staged, const std::filesystem::path& root,
                               const RelativePath& left, const Node& node, NodeFlags marks, const CountsRef& counts) {
    StageOptions options;
    options.case_change = StageCaseChange::Keep;
    options.file_id = node.address.context;
    options.no_children = false;
    options.scan = true;
    options.node_flags = marks;
    auto writing = fs::realize_file(operation, repository, left, node, std::make_shared<fs::SyncProgress>());
    auto written = forward(co_await std::move(writing), "Unable to restore path to selected state");
    if (!written) co_return Err(std::move(written).error());
    auto staging = stage_filesystem_path(root, repository, staged, left, counts, options);
    if (auto staged_path = co_await std::move(staging); !staged_path) co_return Err(std::move(staged_path).error());
    co_return StageResult<void>();
}

// Completes the other side's move of this side's file away from `left` (holding `node`), which a
// conflict in the place it moved to held back: the old place goes from the disk and is staged
// deleted as the other side's settling (taking this side's version later brings it back), and
// so do the folders it leaves empty, up to one `mover` holds.
StageTask<void> take_old_place_away(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                    const std::shared_ptr<State>& mover, const std::filesystem::path& root,
                                    const RelativePath& left, const Node& node, const CountsRef& counts) {
    StageOptions options;
    options.case_change = StageCaseChange::Keep;
    options.file_id = node.address.context;
    options.no_children = false;
    options.scan = true;
    options.node_flags = NodeFlags::StagedDelete | NodeFlags::StagedMergeTheirs | NodeFlags::StagedMergeResolved;
    // Under the staged state's spelling, which the disk holds: the merge may have given a folder
    // above it the other side's case.
    RelativePath at = left;
    auto looking = look_up(repository, staged, left);
    auto looked = co_await std::move(looking);
    if (!looked) co_return Err(std::move(looked).error());
    if (names_node(looked.value().node)) {
        auto naming = staged->node_path(repository, looked.value().node);
        auto named = forward(co_await std::move(naming), kBlock);
        if (!named) co_return Err(std::move(named).error());
        if (named.value() != left.as_str()) at = RelativePath::parse(named.value());
    }
    auto unlinking = unlink_and_stage(repository, staged, at, counts, options);
    if (auto unlinked = co_await std::move(unlinking); !unlinked) co_return Err(std::move(unlinked).error());
    co_return co_await remove_emptied_parents(repository, staged, mover, root, at, counts, options,
                                              side_word(StageParentSide::OtherParent));
}

// The merge's other side, whose moves a settling by hand completes: its revision's state, and the
// current revision's, read once for all the settled paths.
struct OtherSideStates {
    Hash revision;
    std::shared_ptr<State> mover;
    Hash current;
};

StageTask<OtherSideStates> other_side_states(const RepositoryRef& repository, const State& staged) {
    using Out = StageResult<OtherSideStates>;
    instance::WorkingCopy* working_copy = repository->working_copy();
    if (!working_copy) co_return Out(Err(StageError(kinds::NotSupported{"repository context has no working-tree path"})));
    auto loading_current = anchor::load_current_anchor(*working_copy);
    auto current_anchor = forward(co_await std::move(loading_current), "Failed to deserialize current revision anchor");
    if (!current_anchor) co_return Out(Err(std::move(current_anchor).error()));
    auto choosing = chosen_revision(repository, staged, StageParentSide::OtherParent, current_anchor.value().state);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return Out(Err(std::move(chosen).error()));
    auto opening_mover = open_state(repository, chosen.value(), kRevisionState);
    auto mover = co_await std::move(opening_mover);
    if (!mover) co_return Out(Err(std::move(mover).error()));
    co_return Out(OtherSideStates{chosen.value(), std::move(mover).value(), current_anchor.value().state});
}

// Whether a child of the staged folder `folder` carries a staged or dirty mark, and which.
StageTask<NodeFlags> marks_below(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                 std::uint32_t folder, const Node& record) {
    NodeFlags found;
    node::NodeWalk walk = node::NodeWalk::start(folder);
    for (std::uint32_t child = record.child; node::is_link_to_node(child);) {
        auto reading = read_node(repository, staged, child);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(std::move(read).error());
        found |= read.value().node_flags() & (NodeFlags::Staged | NodeFlags::Dirty);
        if (auto step = node::walk_step(read.value(), child, folder, walk); !step) {
            co_return Err(drav_error_set::forward_error<StageError>(std::move(step).error(),
                                                                    "Invalid node hierarchy in staged folder walk"));
        }
        child = read.value().sibling;
    }
    co_return found;
}

// Gives the staged node at `path`, which taking the other side's version removed and taking this
// side's version has just staged again, the marks this side's revision has there, as the merge
// left it: staged again under the marks of the side taken it would read as a change of its own,
// listed by status and settled as a conflict, where the commit changes nothing. A folder keeps the
// staged or dirty mark a child of its still needs; a node whose version differs from this side's
// keeps its marks.
StageTask<void> give_back_this_sides_marks(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                           const std::shared_ptr<State>& current, const RelativePath& path) {
    using Out = StageResult<void>;
    auto in_current = file_side_node(repository, current, path);
    auto current_node = co_await std::move(in_current);
    if (!current_node) co_return Out(Err(std::move(current_node).error()));
    if (!current_node.value()) co_return Out();
    auto looking = look_up(repository, staged, path);
    auto looked = co_await std::move(looking);
    if (!looked) co_return Out(Err(std::move(looked).error()));
    if (!names_node(looked.value().node) || !same_repository(looked.value(), repository)) co_return Out();
    const std::uint32_t index = looked.value().node;
    auto reading = read_node(repository, staged, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(std::move(read).error()));
    const Node& mine = *current_node.value();
    const std::uint16_t kind_bits = NodeFlags::File.bits() | NodeFlags::Link.bits();
    if ((read.value().flags & kind_bits) != (mine.flags & kind_bits)) co_return Out();
    NodeFlags marks = mine.node_flags() - NodeFlags::StagedBits;
    if (read.value().is_file() || read.value().is_link()) {
        if (!(read.value().address == mine.address) || read.value().size != mine.size ||
            (read.value().mode & 1) != (mine.mode & 1)) {
            co_return Out();
        }
    } else {
        auto walking = marks_below(repository, staged, index, read.value());
        auto below = co_await std::move(walking);
        if (!below) co_return Out(Err(std::move(below).error()));
        marks |= below.value();
    }
    auto loading = staged->block(repository, node::block_of(index));
    auto loaded = forward(co_await std::move(loading), kBlock);
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    bool newly = false;
    {
        auto writer = loaded.value()->write();
        Node& slot = writer.node(node::slot_of(index));
        if (slot.flags == marks.bits()) co_return Out();
        slot.flags = marks.bits();
        newly = !writer.set_modified();
    }
    if (newly) staged->block_modified(loaded.value(), node::block_of(index));
    staged->mark_dirty();
    co_return Out();
}

// Whether the staged state holds `path` as the merge staged it (its merge marks on the node), or
// in another repository; false where the user staged it themselves.
StageTask<bool> staged_as_merge_result(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                       const RelativePath& path) {
    auto finding = staged->find_relative_node_link(repository, std::string(path.as_str()), 0);
    auto found = co_await std::move(finding);
    if (!found) {
        if (found.error().template get<kinds::NodeNotFound>()) co_return false;
        co_return Err(drav_error_set::forward_error<StageError>(std::move(found).error(), "Failed to find subnode"));
    }
    if (!names_node(found.value().node) || found.value().repository.bytes != repository->id().bytes) co_return true;
    auto reading = staged->node(repository, found.value().node);
    auto read = forward(co_await std::move(reading), kBlock);
    if (!read) co_return Err(std::move(read).error());
    co_return read.value().node_flags().contains(NodeFlags::StagedMerge);
}

// The user's own files at and below the folder `path` on disk, repository-relative: the staged
// state holds no node for them, one a scan only marked as added or one the user staged, and
// none of `sides` (the revisions of the merge, whose files a conflict lays out unstaged) holds
// one there. Conflict side files and temporary names, the merge's own, are not the user's.
StageTask<std::vector<std::string>> users_own_files_below(const RepositoryRef& repository,
                                                          const std::shared_ptr<State>& staged,
                                                          const std::vector<std::shared_ptr<State>>& sides,
                                                          const std::filesystem::path& root, const RelativePath& path) {
    std::error_code error;
    const std::vector<std::string> found = files_on_disk_below(root, path.as_str(), error);
    if (error) {
        co_return Err(StageError::internal("Failed to list " + path.to_absolute_path(root).string() + ": " +
                                           error.message()));
    }
    std::vector<std::string> out;
    for (const std::string& listed : found) {
        const RelativePath entry = RelativePath::parse(listed);
        // No node, a scan's record or the user's own stage during the merge: the merge's
        // results alone carry its marks.
        auto marking = staged_as_merge_result(repository, staged, entry);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Err(std::move(marked).error());
        if (marked.value()) continue;
        bool a_sides = false;
        for (const std::shared_ptr<State>& side : sides) {
            auto looking = look_up(repository, side, entry);
            auto looked = co_await std::move(looking);
            if (!looked) co_return Err(std::move(looked).error());
            if (names_node(looked.value().node)) a_sides = true;
        }
        if (!a_sides) out.emplace_back(entry.as_str());
    }
    co_return out;
}

// Fails, naming them, when the folder that this side's (or the other side's) file at `path`
// would take the place of holds the user's own files.
StageTask<void> refuse_over_users_files(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                        const std::vector<std::shared_ptr<State>>& sides,
                                        const std::filesystem::path& root, const RelativePath& path,
                                        const RelativePath& folder, StageParentSide side) {
    auto seeking = users_own_files_below(repository, staged, sides, root, folder);
    auto sought = co_await std::move(seeking);
    if (!sought) co_return Err(std::move(sought).error());
    if (sought.value().empty()) co_return StageResult<void>();
    std::string named;
    for (const std::string& own : sought.value()) named += (named.empty() ? "" : ", ") + own;
    co_return Err(StageError(kinds::InvalidArguments{
        std::string(side == StageParentSide::SelfParent ? "taking this" : "taking the other") + " side's file at " +
        std::string(path.as_str()) + " would remove the folder " + std::string(folder.as_str()) +
        ", which holds files of yours that neither side has (" + named + "): move them away, then take the side again"}));
}

// Whether the folder at `path` holds no entry at all; false where it cannot be read.
bool folder_is_empty(const std::filesystem::path& root, const RelativePath& path) {
    std::error_code error;
    return std::filesystem::is_empty(path.to_absolute_path(root), error) && !error;
}

// A folder on disk at `path` spelled in another letter case, when its parent holds one.
std::optional<RelativePath> folder_spelled_otherwise(const std::filesystem::path& root, const RelativePath& path) {
    const std::filesystem::path parent = path.to_absolute_path(root).parent_path();
    for (const std::string& name : util::fs::other_spellings_in(parent, path.name())) {
        std::error_code error;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(parent / name, error))) continue;
        const std::optional<std::string_view> above = path.parent();
        return RelativePath::parse(above && !above->empty() ? std::string(*above) + "/" + name : name);
    }
    return std::nullopt;
}

// What taking a path off the disk left: nothing, or the folder with the user's own entries, and
// the tracked paths below the path it removed.
struct TakenOff {
    bool gone = true;
    std::vector<RelativePath> removed;
};

// Takes the path the staged state holds as node `index` off the disk: a file or a link as it
// stands, a folder with what the state holds in it. The user's own files there (never staged,
// only marked by a scan, or staged by the user as added during the merge) belong to neither side
// of the merge and stay, with the folders that hold them.
StageTask<TakenOff> take_off_all_but_the_users(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                               const std::filesystem::path& root, const RelativePath& path,
                                               std::uint32_t index) {
    auto reading = read_node(repository, staged, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    if (read.value().is_file() || read.value().is_link()) {
        auto operation = fs::begin_working_copy_operation(repository);
        auto removing = operation->remove_recursive(path);
        auto removed = forward(co_await std::move(removing), "Unable to restore path to selected state");
        if (!removed) co_return Err(std::move(removed).error());
        co_return TakenOff{};
    }
    std::vector<state::TrackedPath> tracked;
    auto collecting = state::collect_tracked(repository, staged, path, index, tracked, state::UsersOwn::NotTheMerges);
    if (auto collected = forward(co_await std::move(collecting), kBlock); !collected) co_return Err(std::move(collected).error());
    TakenOff out;
    for (const state::TrackedPath& entry : tracked) {
        if (entry.path.as_str() != path.as_str()) out.removed.push_back(entry.path);
    }
    auto removing = util::fs::on_blocking_pool<std::error_code>(
        [root, tracked = std::move(tracked)] { return state::remove_tracked_body(root, tracked); },
        std::make_error_code(std::errc::io_error));
    if (const std::error_code error = co_await std::move(removing)) {
        co_return Err(StageError::internal_with_context(drav_error_set::StringError{error.message()},
                                                        "Unable to restore path to selected state"));
    }
    struct stat metadata {};
    const std::filesystem::path absolute = path.to_absolute_path(root);
    out.gone = drav_storage::local::path_status(absolute.c_str(), &metadata, false) != 0;
    co_return out;
}

// A folder the side taken lacks, left on disk for the user's own entries in it: as a folder
// above a deleted file that still holds entries, it stays in the staged state, settled with the
// side's marks, and what the state held in it is staged as deleted.
StageTask<void> settle_folder_left_for_the_user(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                                const std::filesystem::path& root, std::uint32_t index,
                                                const std::vector<RelativePath>& removed, const CountsRef& counts,
                                                const StageOptions& options) {
    for (const RelativePath& below : removed) {
        // A folder below that holds the user's entries too stays as it stands.
        struct stat metadata {};
        if (drav_storage::local::path_status(below.to_absolute_path(root).c_str(), &metadata, false) == 0) continue;
        auto staging = stage_filesystem_path(root, repository, staged, below, counts, options);
        if (auto staged_below = co_await std::move(staging); !staged_below) co_return Err(std::move(staged_below).error());
    }
    constexpr std::uint16_t kActionBits = 0x3E0;
    const NodeFlags marks(static_cast<std::uint16_t>(options.node_flags.bits() & ~kActionBits));
    auto marking = staged->node_mark(repository, index, marks, true);
    auto marked = forward(co_await std::move(marking), "Failed to mark node as staged");
    if (!marked) co_return Err(std::move(marked).error());
    // Counted, so that the settled marks are stored even where everything below was staged as
    // deleted already.
    counts->add(StageCounts::directories_modified);
    counts->add(StageCounts::directories_visited);
    co_return StageResult<void>();
}

// Where the entry the staged state holds at `path` (node `index`, `record`) is a settled conflict
// of the whole path staged as deleted, and its folder holds the name in another spelling as a
// live entry of the other kind, settled with it: the path of that entry. Taking a side
// there wrote that side's entry under its own spelling of the name; taking a side for the name
// again settles both, the one the merge had there and the one the first taking wrote.
StageTask<std::optional<RelativePath>> respelled_by_a_taking(const RepositoryRef& repository,
                                                             const std::shared_ptr<State>& staged, std::uint32_t index,
                                                             const Node& record, const RelativePath& path) {
    using Out = StageResult<std::optional<RelativePath>>;
    const NodeFlags marks = record.node_flags();
    if (path.is_root() || !marks.contains(NodeFlags::StagedDelete) || !marks.contains(NodeFlags::StagedMergeResolved)) {
        co_return Out(std::nullopt);
    }
    const bool is_file = record.is_file() || record.is_link();
    const std::string wanted = util::path::to_lowercase(std::string(path.name()));
    const std::optional<std::string_view> above = path.parent();
    const std::string prefix = above && !above->empty() ? std::string(*above) + "/" : std::string();
    auto listing = staged->node_children(repository, record.parent);
    auto listed = forward(co_await std::move(listing), kBlock);
    if (!listed) co_return Out(Err(std::move(listed).error()));
    for (const std::uint32_t child : listed.value()) {
        if (child == index) continue;
        auto naming = staged->node_name_clone(repository, child);
        auto named = forward(co_await std::move(naming), kBlock);
        if (!named) co_return Out(Err(std::move(named).error()));
        if (named.value() == path.name() || util::path::to_lowercase(named.value()) != wanted) continue;
        auto reading = read_node(repository, staged, child);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(std::move(read).error()));
        const NodeFlags other = read.value().node_flags();
        if (other.contains(NodeFlags::StagedDelete) || !other.contains(NodeFlags::StagedMergeResolved)) continue;
        if ((read.value().is_file() || read.value().is_link()) == is_file) continue;
        co_return Out(RelativePath::parse(prefix + named.value()));
    }
    co_return Out(std::nullopt);
}

// Where the chosen side holds the other kind of entry than the staged state at `path` (a file
// against a folder, one conflict of the whole path) and spells its name in another letter case,
// the path under the side's spelling: taking the side takes its entry as it is there, the name
// included, where the merge laid it down under the staged spelling, the one the conflict goes
// by. The path itself otherwise, and where the disk holds an entry under each spelling, which
// one name cannot stand for.
StageTask<RelativePath> whole_path_as_side_spells_it(const RepositoryRef& repository,
                                                     const std::shared_ptr<State>& side, std::uint32_t index,
                                                     const Node& side_node, const Node& staged_node,
                                                     const std::filesystem::path& root, const RelativePath& path) {
    const auto is_file = [](const Node& record) { return record.is_file() || record.is_link(); };
    if (path.is_root() || is_file(side_node) == is_file(staged_node)) co_return path;
    auto naming = side->node_name_clone(repository, index);
    auto named = forward(co_await std::move(naming), kBlock);
    if (!named) co_return Err(std::move(named).error());
    const std::string& name = named.value();
    if (name == path.name() || util::path::to_lowercase(name) != util::path::to_lowercase(std::string(path.name()))) {
        co_return path;
    }
    const std::optional<std::string_view> above = path.parent();
    const RelativePath spelled = RelativePath::parse(above && !above->empty() ? std::string(*above) + "/" + name : name);
    struct stat at_path {}, at_spelled {};
    const bool path_there =
        drav_storage::local::path_status(path.to_absolute_path(root).c_str(), &at_path, false) == 0;
    const bool spelled_there =
        drav_storage::local::path_status(spelled.to_absolute_path(root).c_str(), &at_spelled, false) == 0;
    // A volume that ignores letter case finds one entry under both.
    if (path_there && spelled_there && (at_path.st_ino != at_spelled.st_ino || at_path.st_dev != at_spelled.st_dev)) {
        co_return path;
    }
    co_return spelled;
}

// The entry on disk that stands for the chosen side's version of the name at `path`, which is
// taken at `taken_at` (the side's spelling of it): the one under that spelling; else the one
// under the staged spelling, brought to the side's when it is of the kind the side has there
// (the side's folder the merge laid down, the user's own files in it going along); else, of the
// other kind, the one at `respelled`, which an earlier taking of the other side wrote under its
// own spelling of the name (`respelled_by_a_taking`) and this one clears. `taken_at` where the
// disk holds none of them.
StageTask<RelativePath> entry_standing_for(const std::filesystem::path& root, const RelativePath& path,
                                           const RelativePath& taken_at, const std::optional<RelativePath>& respelled,
                                           bool folder_wanted) {
    struct stat metadata {};
    const auto there = [&](const RelativePath& at) {
        return drav_storage::local::path_status(at.to_absolute_path(root).c_str(), &metadata, false) == 0;
    };
    if (there(taken_at)) co_return taken_at;
    if (taken_at.as_str() != path.as_str() && there(path)) {
        if (S_ISDIR(metadata.st_mode) != folder_wanted) co_return path;
        auto renaming =
            util::fs::unify_name_case_rename_message(path.to_absolute_path(root), taken_at.to_absolute_path(root));
        auto renamed = co_await std::move(renaming);
        if (!renamed) {
            co_return Err(StageError::internal_with_context(drav_error_set::StringError{renamed.error()},
                                                            "Unable to restore path to selected state"));
        }
        co_return taken_at;
    }
    if (respelled && there(*respelled) && S_ISDIR(metadata.st_mode) != folder_wanted) co_return *respelled;
    co_return taken_at;
}

}  // namespace

const char* side_word(StageParentSide side) { return side == StageParentSide::SelfParent ? "self" : "other"; }

StageTask<void> unlink_and_stage(RepositoryRef repository, std::shared_ptr<State> staged, RelativePath path,
                                 CountsRef counts, StageOptions options) {
    auto root = working_root(repository);
    if (!root) co_return Err(std::move(root).error());
    auto looking = look_up(repository, staged, path);
    auto looked = co_await std::move(looking);
    if (!looked) co_return Err(std::move(looked).error());
    if (names_node(looked.value().node)) {
        auto removing = take_off_all_but_the_users(repository, staged, root.value(), path, looked.value().node);
        auto removed = co_await std::move(removing);
        if (!removed) co_return Err(std::move(removed).error());
        if (!removed.value().gone) {
            auto settling = settle_folder_left_for_the_user(repository, staged, root.value(), looked.value().node,
                                                            removed.value().removed, counts, options);
            co_return co_await std::move(settling);
        }
    }
    auto staging = stage_filesystem_path(root.value(), repository, staged, path, counts, options);
    auto staged_path = co_await std::move(staging);
    if (!staged_path) co_return Err(std::move(staged_path).error());
    co_return StageResult<void>();
}

StageTask<void> stage_from_parent_revision(RepositoryRef repository, std::vector<std::string> paths,
                                           StageParentSide side, bool* refused_untouched) {
    using Out = StageResult<void>;
    const char* word = side_word(side);
    {
        DravFileStageStartEventData start{};
        start.paths = paths.size();
        interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_START, start));
    }
    instance::WorkingCopy* working_copy = repository->working_copy();
    if (!working_copy) co_return Out(Err(StageError(kinds::NotSupported{"repository context has no working-tree path"})));

    // 2-4. The staged state, or the current one when nothing is staged.
    auto loading_current = anchor::load_current_anchor(*working_copy);
    auto current_anchor = forward(co_await std::move(loading_current), "Failed to deserialize current revision anchor");
    if (!current_anchor) co_return Out(Err(std::move(current_anchor).error()));
    Hash staged_hash = current_anchor.value().state;
    {
        auto loading_staged = anchor::load_staged_revision(*working_copy);
        auto staged_anchor = co_await std::move(loading_staged);
        if (staged_anchor && staged_anchor.value() && !staged_anchor.value()->is_zero()) staged_hash = *staged_anchor.value();
    }
    auto opening_staged = open_state(repository, staged_hash, kRevisionState);
    auto opened_staged = co_await std::move(opening_staged);
    if (!opened_staged) co_return Out(Err(std::move(opened_staged).error()));
    const std::shared_ptr<State> staged = opened_staged.value();
    if (!staged->is_merge_or_cherry_pick_or_revert()) co_return Out(Err(StageError::internal("No merge in progress")));

    // 6. Paths inside linked repositories are settled in those repositories.
    std::vector<std::string> own_paths, link_paths;
    for (const std::string& given : paths) {
        auto root = working_root(repository);
        if (!root) co_return Out(Err(std::move(root).error()));
        auto converted = RelativePath::new_from_user_path(root.value(), std::filesystem::path(given));
        if (!converted) {
            own_paths.push_back(given);
            continue;
        }
        auto looking = look_up(repository, staged, converted.value());
        auto looked = co_await std::move(looking);
        if (!looked) co_return Out(Err(std::move(looked).error()));
        if (looked.value().node == node::INVALID || same_repository(looked.value(), repository)) {
            own_paths.push_back(given);
        } else {
            link_paths.push_back(given);
        }
    }
    // 7. Paths inside links are settled in their linked repositories first.
    const bool links_settled = !link_paths.empty();
    if (!link_paths.empty()) {
        auto settling = stage_link_paths_from_parent_revision(repository, staged, std::move(link_paths), side);
        auto settled = co_await std::move(settling);
        if (!settled) co_return Out(Err(std::move(settled).error()));
    }
    if (own_paths.empty()) co_return Out();

    // 9-10. The chosen revision's state and the current state.
    auto choosing = chosen_revision(repository, *staged, side, current_anchor.value().state);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return Out(Err(std::move(chosen).error()));
    auto opening_target = open_state(repository, chosen.value(), kRevisionState);
    auto opened_target = co_await std::move(opening_target);
    if (!opened_target) co_return Out(Err(std::move(opened_target).error()));
    const std::shared_ptr<State> target = opened_target.value();
    auto opening_current = open_state(repository, current_anchor.value().state, kRevisionState);
    auto opened_current = co_await std::move(opening_current);
    if (!opened_current) co_return Out(Err(std::move(opened_current).error()));
    const std::shared_ptr<State> current = opened_current.value();

    auto counts = std::make_shared<StageCounts>();

    // 12. The merge results the paths name.
    std::vector<RelativePath> merge_files;
    for (const std::string& given : own_paths) {
        auto root = working_root(repository);
        if (!root) co_return Out(Err(std::move(root).error()));
        auto converted = RelativePath::new_from_user_path(root.value(), std::filesystem::path(given));
        if (!converted) {
            send_ignored(given, "Ignoring invalid path: ");
            continue;
        }
        RelativePath path = converted.value();
        DRAV_LOG_DEBUG(kTarget, "User path [" + given + "] transformed to relative path [" + std::string(path.as_str()) +
                                    "] in repository " + root.value().string());
        auto looking = look_up_spelled(repository, staged, path);
        auto looked = co_await std::move(looking);
        if (!looked) co_return Out(Err(std::move(looked).error()));
        if (looked.value().node == node::INVALID) {
            send_ignored(given, "Ignoring invalid path, does not exist in staged state: ");
            continue;
        }
        if (!same_repository(looked.value(), repository)) co_return Out(Err(StageError::internal(kLinks)));
        // A name typed in another letter case names the same entry, which the working tree, its
        // side files and both sides hold as the staged state spells it: taken under the typed
        // spelling, the side's version would be written beside the conflicted file (a second
        // folder where a folder's case differs) and the conflicted bytes staged as that side's.
        if (names_node(looked.value().node)) {
            auto pathing = staged->node_path(repository, looked.value().node);
            auto stored = forward(co_await std::move(pathing), kBlock);
            if (!stored) co_return Out(Err(std::move(stored).error()));
            if (stored.value() != path.as_str()) path = RelativePath::parse(stored.value());
        }
        auto reading = read_node(repository, staged, looked.value().node);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(std::move(read).error()));
        const Node& record = read.value();
        if (record.is_link()) co_return Out(Err(StageError::internal(kLinks)));
        {
            auto seeking = respelled_by_a_taking(repository, staged, looked.value().node, record, path);
            auto respelled = co_await std::move(seeking);
            if (!respelled) co_return Out(Err(std::move(respelled).error()));
            if (respelled.value()) {
                merge_files.push_back(path);
                merge_files.push_back(*respelled.value());
                continue;
            }
        }
        if (record.is_file()) {
            if (!record.node_flags().contains(NodeFlags::StagedMerge)) {
                send_ignored(given, "Ignoring invalid path, node is not a staged merge: ");
                continue;
            }
            merge_files.push_back(path);
            continue;
        }
        // A folder in conflict of its own (the other side has a file at its path) is settled
        // as a whole, named or met below the folder named (the whole working copy too). A
        // folder whose conflict is settled may only carry the mark of a settled conflict below
        // it: taking a side again settles that one file by file, as the first time did, and
        // the files the merge settled itself keep what it left there.
        std::vector<RelativePath> settled_folders;
        if (record.node_flags().contains(NodeFlags::StagedMergeConflict)) {
            if (!record.node_flags().contains(NodeFlags::StagedMergeResolved)) {
                merge_files.push_back(path);
                continue;
            }
            settled_folders.push_back(path);
        } else {
            // A folder the merge laid cleanly where a side has a file (the file staged as
            // deleted beside it under the same name) is one entry of the name: taken whole,
            // named as it is over the whole copy, and the files below after it.
            if (!path.is_root()) {
                auto asking = holds_other_kind(repository, {current, target}, path);
                auto other_kind = co_await std::move(asking);
                if (!other_kind) co_return Out(Err(std::move(other_kind).error()));
                if (other_kind.value()) merge_files.push_back(path);
            }
            auto collecting =
                collect_staged_merge_files(repository, staged, looked.value().node, path, true, &settled_folders);
            auto collected = co_await std::move(collecting);
            if (!collected) co_return Out(Err(std::move(collected).error()));
            for (RelativePath& file : collected.value()) merge_files.push_back(std::move(file));
        }
        for (std::size_t next = 0; next < settled_folders.size(); ++next) {
            const RelativePath folder = settled_folders[next];
            auto asking = holds_other_kind(repository, {current, target}, folder);
            auto own = co_await std::move(asking);
            if (!own) co_return Out(Err(std::move(own).error()));
            if (own.value()) {
                merge_files.push_back(folder);
                continue;
            }
            auto finding = look_up(repository, staged, folder);
            auto found = co_await std::move(finding);
            if (!found) co_return Out(Err(std::move(found).error()));
            if (found.value().node == node::INVALID || (found.value().node == 0 && !folder.is_root())) continue;
            auto collecting =
                collect_staged_merge_files_below(repository, staged, found.value().node, folder, true, &settled_folders);
            auto collected = co_await std::move(collecting);
            if (!collected) co_return Out(Err(std::move(collected).error()));
            for (RelativePath& file : collected.value()) merge_files.push_back(std::move(file));
        }
    }

    // A path met twice (a file of one side and the folder of the other under one name, both
    // settled) is settled once: a folder's restoration runs beside the rest, and a second one
    // of the same folder would withdraw the marks the first has just staged, leaving files
    // staged with no content unmarked for the commit.
    {
        std::unordered_set<std::string> seen;
        std::erase_if(merge_files, [&](const RelativePath& path) { return !seen.emplace(path.as_str()).second; });
    }

    auto root_found = working_root(repository);
    if (!root_found) co_return Out(Err(std::move(root_found).error()));
    const std::filesystem::path root = root_found.value();
    auto operation = fs::begin_working_copy_operation(repository);
    std::vector<std::shared_ptr<State>> sides;  // the merge's revisions, read once a folder stands in a file's way
    const auto read_sides = [&]() -> StageTask<void> {
        if (!sides.empty()) co_return StageResult<void>();
        sides = {target, current};
        if (side == StageParentSide::SelfParent) {
            auto reading_other = other_side_states(repository, *staged);
            auto other = co_await std::move(reading_other);
            if (!other) co_return Err(std::move(other).error());
            sides.push_back(other.value().mover);
        }
        co_return StageResult<void>();
    };
    // Before anything is written: a side's file that would take the place of a folder holding
    // the user's own files refuses the call, which then leaves the merge as it found it. The
    // settling below checks again where what it wrote first put a folder in a file's way.
    for (const RelativePath& path : merge_files) {
        auto finding = look_up_spelled(repository, target, path);
        auto found = co_await std::move(finding);
        if (!found) co_return Out(Err(std::move(found).error()));
        if (!names_node(found.value().node) || !same_repository(found.value(), repository)) continue;
        auto reading = read_node(repository, target, found.value().node);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(std::move(read).error()));
        if (!read.value().is_file() && !read.value().is_link()) continue;
        auto asking = operation->file_info(path);
        auto info = co_await std::move(asking);
        std::optional<RelativePath> folder;
        if (info && info.value().exists && info.value().is_dir) folder = path;
        else if (!(info && info.value().exists)) folder = folder_spelled_otherwise(root, path);
        if (!folder) continue;
        auto reading_sides = read_sides();
        if (auto ready = co_await std::move(reading_sides); !ready) co_return Out(Err(std::move(ready).error()));
        auto refusing = refuse_over_users_files(repository, staged, sides, root, path, *folder, side);
        if (auto clear = co_await std::move(refusing); !clear) {
            if (refused_untouched && !links_settled) *refused_untouched = true;
            co_return Out(Err(std::move(clear).error()));
        }
    }

    // 13. Each merge result from the chosen revision, in order.
    std::vector<RelativePath> settled;  // paths given a version of the chosen side
    std::vector<RelativePath> left_folders;  // folders the side taken lacks
    const auto is_left_folder = [&](const RelativePath& path) {
        return std::any_of(left_folders.begin(), left_folders.end(),
                           [&](const RelativePath& folder) { return folder.as_str() == path.as_str(); });
    };
    for (const RelativePath& path : merge_files) {
        auto looking = look_up_spelled(repository, staged, path);
        auto looked = co_await std::move(looking);
        if (!looked) co_return Out(Err(std::move(looked).error()));
        if (!names_node(looked.value().node)) continue;
        auto reading = read_node(repository, staged, looked.value().node);
        auto staged_read = co_await std::move(reading);
        if (!staged_read) co_return Out(Err(std::move(staged_read).error()));
        const NodeFlags staged_flags = staged_read.value().node_flags();
        // A file of the merge's that the user deleted and wrote back, which a status scan then
        // recorded as a new file of the user's beside the merge's node, marked deleted: the side
        // taken is the merge's there as much as at the merge's own node, and its marks tell the
        // merge's work from the user's to whatever reads the name next (the abort above all).
        NodeFlags merge_flags = staged_flags;
        std::optional<std::uint32_t> put_back;  // the merge's own node of the name, beside the user's
        if (!staged_flags.contains(NodeFlags::StagedMerge)) {
            auto seeking = merge_node_put_back(repository, staged, looked.value().node, staged_read.value());
            auto sought = co_await std::move(seeking);
            if (!sought) co_return Out(Err(std::move(sought).error()));
            if (sought.value()) {
                put_back = sought.value()->first;
                merge_flags = sought.value()->second;
            }
        }

        NodeFlags resolution;
        if (merge_flags.contains(NodeFlags::StagedMerge)) {
            resolution = side == StageParentSide::SelfParent ? NodeFlags::StagedMergeMine : NodeFlags::StagedMergeTheirs;
        }
        NodeFlags resolved;
        if (merge_flags.contains(NodeFlags::StagedMergeConflict)) resolved = NodeFlags::StagedMergeResolved;

        auto in_target = side_node_of_entry(repository, staged, target, path);
        auto target_side = co_await std::move(in_target);
        if (!target_side) co_return Out(Err(std::move(target_side).error()));
        // The chosen side's node where it holds this file under a path the result cannot hold.
        std::optional<std::uint32_t> moved_target;
        if (!target_side.value() && staged_flags.contains(NodeFlags::StagedMergeConflict)) {
            auto seeking = moved_side_version(repository, staged, target, looked.value().node, staged_read.value());
            auto sought = co_await std::move(seeking);
            if (sought && sought.value()) {
                moved_target = sought.value()->first;
                target_side.value() = sought.value()->second;
            }
        }
        auto in_current = side_node_of_entry(repository, staged, current, path);
        auto current_side = co_await std::move(in_current);
        if (!current_side) co_return Out(Err(std::move(current_side).error()));
        NodeFlags action;
        if (!target_side.value() && current_side.value()) action = NodeFlags::StagedDelete;
        else if (target_side.value() && !current_side.value()) action = NodeFlags::StagedAdd;
        else if (target_side.value() && current_side.value() &&
                 !(target_side.value()->address == current_side.value()->address)) action = NodeFlags::StagedModify;
        StageOptions options;
        options.case_change = StageCaseChange::Keep;
        options.node_flags = action | resolution | resolved;
        options.file_id = staged_read.value().address.context;
        options.no_children = false;
        options.scan = true;
        if (put_back) {
            // The merge's node of the name goes as the side taken settles it, as where the user had
            // not written the file back: the user's node in its name is staged below.
            auto deleting = stage_delete(repository, staged, counts, *put_back, resolution | resolved);
            auto deleted = co_await std::move(deleting);
            if (!deleted) co_return Out(Err(std::move(deleted).error()));
        }
        DRAV_LOG_DEBUG(kTarget, "Stage " + std::string(path.as_str()) + " to " + word + " parent revision, node flags " +
                                    options.node_flags.to_string() + ", merge action: " + action.to_string());

        const std::filesystem::path working_path = path.to_absolute_path(root);
        const bool had_side_files = fs::exist_merge_mine_theirs_base(working_path);

        if (!target_side.value()) {
            DRAV_LOG_DEBUG(kTarget, "Stage " + std::string(path.as_str()) + " from " + word + " deleted node");
            auto folding = look_up(repository, staged, path);
            auto folded = co_await std::move(folding);
            if (!folded) co_return Out(Err(std::move(folded).error()));
            if (folded.value().node != looked.value().node) {
                // A stage of the path by its name would reach the other spelling's entry
                // first: this entry's deletion is staged on its own node.
                auto removing = take_off_all_but_the_users(repository, staged, root, path, looked.value().node);
                auto removed = co_await std::move(removing);
                if (!removed) co_return Out(Err(std::move(removed).error()));
                if (removed.value().gone) {
                    auto deleting = stage_delete(repository, staged, counts, looked.value().node, options.node_flags);
                    auto deleted = co_await std::move(deleting);
                    if (!deleted) co_return Out(Err(std::move(deleted).error()));
                } else {
                    auto settling = settle_folder_left_for_the_user(repository, staged, root, looked.value().node,
                                                                    removed.value().removed, counts, options);
                    auto settled_folder = co_await std::move(settling);
                    if (!settled_folder) co_return Out(Err(std::move(settled_folder).error()));
                }
            } else {
                auto unlinking = unlink_and_stage(repository, staged, path, counts, options);
                auto unlinked = co_await std::move(unlinking);
                if (!unlinked) co_return Out(Err(std::move(unlinked).error()));
            }
            // Side files would keep the emptied parent folders from going.
            if (had_side_files) {
                auto removing = remove_side_files(operation, path);
                co_await std::move(removing);
            }
            auto climbing = remove_emptied_parents(repository, staged, target, root, path, counts, options, word);
            auto climbed = co_await std::move(climbing);
            if (!climbed) co_return Out(Err(std::move(climbed).error()));
        } else {
            auto finding = look_up_spelled(repository, target, path);
            auto found = co_await std::move(finding);
            if (!found) co_return Out(Err(std::move(found).error()));
            if (moved_target) found.value() = state::NodeLink{*moved_target, drav_base::Partition(repository->id().bytes), target->revision()};
            if (!same_repository(found.value(), repository)) co_return Out(Err(StageError::internal(kLinks)));
            auto reading_target = read_node(repository, target, found.value().node);
            auto target_node = co_await std::move(reading_target);
            if (!target_node) co_return Out(Err(std::move(target_node).error()));
            DRAV_LOG_DEBUG(kTarget, "Stage " + std::string(path.as_str()) + " from " + word + " node " +
                                        target_node.value().to_string());
            const bool file_wanted = target_node.value().is_file() || target_node.value().is_link();
            // The side's entry is written under its own spelling of the name, where the merge
            // laid it down under the staged one.
            RelativePath taken_at = path;
            if (!moved_target) {
                auto spelling = whole_path_as_side_spells_it(repository, target, found.value().node, target_node.value(),
                                                             staged_read.value(), root, path);
                auto spelled = co_await std::move(spelling);
                if (!spelled) co_return Out(Err(std::move(spelled).error()));
                taken_at = std::move(spelled).value();
            }
            auto seeking_respelled =
                respelled_by_a_taking(repository, staged, looked.value().node, staged_read.value(), path);
            auto respelled = co_await std::move(seeking_respelled);
            if (!respelled) co_return Out(Err(std::move(respelled).error()));
            auto finding_entry = entry_standing_for(root, path, taken_at, respelled.value(), !file_wanted);
            auto standing_found = co_await std::move(finding_entry);
            if (!standing_found) co_return Out(Err(std::move(standing_found).error()));
            const RelativePath standing = std::move(standing_found).value();
            // What stands at the path now gives way when the chosen side has the other kind
            // there: a folder for a file, a file for a folder.
            {
                auto asking = operation->file_info(standing);
                auto info = co_await std::move(asking);
                const bool in_the_way = info && info.value().exists && (file_wanted ? info.value().is_dir : !info.value().is_dir);
                // The folder the file would take the place of, also under another spelling of
                // its name (one name whatever its case: the file cannot stand beside it).
                std::optional<RelativePath> folder;
                if (file_wanted && in_the_way) folder = standing;
                if (file_wanted && !(info && info.value().exists)) folder = folder_spelled_otherwise(root, standing);
                // A folder holding the user's own files never gives way: they would go with it.
                if (folder) {
                    auto reading_sides = read_sides();
                    if (auto ready = co_await std::move(reading_sides); !ready) co_return Out(Err(std::move(ready).error()));
                    auto refusing = refuse_over_users_files(repository, staged, sides, root, taken_at, *folder, side);
                    if (auto clear = co_await std::move(refusing); !clear) co_return Out(Err(std::move(clear).error()));
                }
                if (in_the_way) {
                    auto clearing = operation->remove_recursive(standing);
                    auto cleared = forward(co_await std::move(clearing), "Unable to restore path to selected state");
                    if (!cleared) co_return Out(Err(std::move(cleared).error()));
                } else if (folder && folder_is_empty(root, *folder)) {
                    // An empty folder the other side made in the file's name under another
                    // spelling holds nothing of anyone's: left standing, the file written beside
                    // it would leave the name in two spellings. One holding files stays, as the
                    // other side's files in it do.
                    auto clearing = operation->remove_recursive(*folder);
                    auto cleared = forward(co_await std::move(clearing), "Unable to restore path to selected state");
                    if (!cleared) co_return Out(Err(std::move(cleared).error()));
                }
            }
            if (target_node.value().is_file() && !target_node.value().is_link()) {
                auto writing = fs::realize_file(operation, repository, taken_at, target_node.value(),
                                                std::make_shared<fs::SyncProgress>());
                auto written = forward(co_await std::move(writing), "Unable to restore path to selected state");
                if (!written) co_return Out(Err(std::move(written).error()));
                drav_base::Context chosen_id = target_node.value().address.context;
                // Where this side holds a folder at the path, a file of this side's that the
                // other side moved there keeps the settling's identity: staged with its own, it
                // would read as moved back out of that name, and an abort of the merge would
                // carry the folder along to the file's old place.
                if (!chosen_id.is_zero() && !(staged_read.value().is_file() || staged_read.value().is_link())) {
                    auto seeking = file_with_id(repository, current, found.value().node, chosen_id);
                    auto sought = co_await std::move(seeking);
                    if (!sought) co_return Out(Err(std::move(sought).error()));
                    if (sought.value()) chosen_id = drav_base::Context{};
                }
                if (!chosen_id.is_zero()) options.file_id = chosen_id;
                auto staging = stage_filesystem_path(root, repository, staged, taken_at, counts, options);
                auto staged_path = co_await std::move(staging);
                if (!staged_path) co_return Out(Err(std::move(staged_path).error()));
                if (!chosen_id.is_zero()) {
                    auto taking = take_identity(repository, staged, taken_at, chosen_id);
                    if (auto taken = co_await std::move(taking); !taken) co_return Out(Err(std::move(taken).error()));
                }
            } else {
                // One restoration at a time, in the order of the list: a folder's restoration
                // withdraws and stages again the marks of all it holds, and one running beside
                // the settling of a path in it (or of the same folder met again) could read
                // those marks half withdrawn and leave a file staged without its content.
                auto restoring = stage_from_parent_state(repository, staged, target, counts, taken_at,
                                                         found.value().node, options);
                if (auto restored = co_await std::move(restoring); !restored) co_return Out(Err(std::move(restored).error()));
            }
        }
        // The side files of a settled conflict go, whichever way it was settled.
        if (had_side_files) {
            auto removing = remove_side_files(operation, path);
            co_await std::move(removing);
        }
        if (target_side.value() && !moved_target) settled.push_back(path);
        // A folder the chosen side lacks: files the other side moved into it from elsewhere go
        // with it, and the chosen side has them at their old places, which they take again.
        if (!target_side.value() && staged_read.value().is_directory()) {
            if (side == StageParentSide::SelfParent) settled.push_back(path);
            left_folders.push_back(path);
        }
    }

    // The old places of files the other side moved into the settled paths, where a conflict
    // held the moves back: gone with the other side's version, back with this side's.
    if (!settled.empty() && side != StageParentSide::RevertedParent) {
        std::shared_ptr<State> mover = target;
        Hash mover_revision = chosen.value();
        if (side == StageParentSide::SelfParent) {
            auto choosing_other = chosen_revision(repository, *staged, StageParentSide::OtherParent,
                                                  current_anchor.value().state);
            auto other = co_await std::move(choosing_other);
            if (!other) co_return Out(Err(std::move(other).error()));
            auto opening_other = open_state(repository, other.value(), kRevisionState);
            auto opened_other = co_await std::move(opening_other);
            if (!opened_other) co_return Out(Err(std::move(opened_other).error()));
            mover = opened_other.value();
            mover_revision = other.value();
        }
        MovedSources sources(repository, staged, current, operation);
        for (const RelativePath& path : settled) {
            auto finding = sources.left_places(mover, path);
            auto found = co_await std::move(finding);
            if (!found) co_return Out(Err(std::move(found).error()));
            for (const auto& [left, node] : found.value()) {
                if (side == StageParentSide::OtherParent) {
                    auto checking = sources.untouched(mover_revision, left, node);
                    auto checked = co_await std::move(checking);
                    if (!checked) co_return Out(Err(std::move(checked).error()));
                    if (!checked.value()) continue;
                    DRAV_LOG_DEBUG(kTarget, "Stage " + std::string(left.as_str()) + ", moved to " +
                                                std::string(path.as_str()) + " on the other side, as deleted");
                    auto leaving = take_old_place_away(repository, staged, target, root, left, node, counts);
                    if (auto left_behind = co_await std::move(leaving); !left_behind)
                        co_return Out(Err(std::move(left_behind).error()));
                } else {
                    auto checking = sources.removed_by_other_side(left);
                    auto checked = co_await std::move(checking);
                    if (!checked) co_return Out(Err(std::move(checked).error()));
                    if (!checked.value()) {
                        // Moved by the other side into a folder this side lacks, which the
                        // merge made: the old place is open since the merge.
                        if (!is_left_folder(path)) continue;
                        auto asking = sources.open_for(left, node);
                        auto bare = co_await std::move(asking);
                        if (!bare) co_return Out(Err(std::move(bare).error()));
                        if (!bare.value()) continue;
                    }
                    // The folders the old place's removal emptied went with it: they come back too.
                    std::vector<RelativePath> given_back{left};
                    for (std::optional<std::string_view> above = left.parent(); above && !above->empty();
                         above = given_back.back().parent()) {
                        const RelativePath folder = RelativePath::parse(std::string(*above));
                        auto asking = sources.removed_by_other_side(folder);
                        auto removed = co_await std::move(asking);
                        if (!removed) co_return Out(Err(std::move(removed).error()));
                        if (!removed.value()) break;
                        given_back.push_back(folder);
                    }
                    DRAV_LOG_DEBUG(kTarget, "Stage " + std::string(left.as_str()) + ", moved to " +
                                                std::string(path.as_str()) + " on the other side, as this side has it");
                    auto giving_file = give_file_back(operation, repository, staged, root, left, node,
                                                      NodeFlags::StagedMergeMine | NodeFlags::StagedMergeResolved, counts);
                    if (auto given = co_await std::move(giving_file); !given) co_return Out(Err(std::move(given).error()));
                    for (const RelativePath& back : given_back) {
                        auto giving = give_back_this_sides_marks(repository, staged, current, back);
                        if (auto given = co_await std::move(giving); !given) co_return Out(Err(std::move(given).error()));
                    }
                }
            }
        }
    }

    // This side's files moved into a folder the other side taken lacks, which that side holds
    // where they were before: written there again with that side's version, or the merge would
    // commit them nowhere. Neither the staged state nor this side's revision holds them there
    // until the state below is stored: the resolve's record names them before the first is
    // written, so that an abort after a cut takes away what it finds of them. (This side's
    // files given back above are this side's revision's, which an abort writes back anyway.)
    if (!left_folders.empty() && side == StageParentSide::OtherParent) {
        MovedSources theirs_places(repository, staged, target, operation);
        auto context = std::dynamic_pointer_cast<repository::RepositoryContext>(repository);
        const bool dry_run = interface::execution_context()->options().realize_flag != 0;
        // What the same taking cut short named as written back.
        std::vector<std::string> written_before;
        if (context && !dry_run) {
            auto recalling = merge::load_merge_realization(context);
            if (std::optional<merge::MergeRealization> standing = co_await std::move(recalling);
                standing && standing->taking != merge::TakenSide::None)
                written_before = std::move(standing->given_back);
        }
        std::vector<std::pair<RelativePath, Node>> giving_back;
        std::unordered_set<std::string> giving_back_lowered;  // one file per name, whatever its case
        for (const RelativePath& path : left_folders) {
            auto finding = theirs_places.left_places(current, path);
            auto found = co_await std::move(finding);
            if (!found) co_return Out(Err(std::move(found).error()));
            for (const auto& [left, node] : found.value()) {
                const bool named = std::find(written_before.begin(), written_before.end(), left.as_str()) !=
                                   written_before.end();
                auto asking = theirs_places.open_for(left, node, named);
                auto bare = co_await std::move(asking);
                if (!bare) co_return Out(Err(std::move(bare).error()));
                if (!bare.value()) continue;
                if (!giving_back_lowered.emplace(left.lowercase()).second) continue;
                DRAV_LOG_DEBUG(kTarget, "Stage " + std::string(left.as_str()) + ", moved to " + std::string(path.as_str()) +
                                            " on this side, as the other side has it");
                giving_back.emplace_back(left, node);
            }
        }
        if (!giving_back.empty() && context && !dry_run) {
            std::vector<std::string> named;
            for (const auto& [left, node] : giving_back) named.emplace_back(left.as_str());
            auto recording = merge::record_resolve_giving_back(std::move(context), std::move(named));
            if (auto recorded = co_await std::move(recording); !recorded) {
                co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(recorded).error(),
                                                                            "Unable to restore path to selected state")));
            }
        }
        for (const auto& [left, node] : giving_back) {
            auto giving = give_file_back(operation, repository, staged, root, left, node,
                                         NodeFlags::StagedMergeTheirs | NodeFlags::StagedMergeResolved, counts);
            if (auto given = co_await std::move(giving); !given) co_return Out(Err(std::move(given).error()));
        }
    }

    // 16-18. The counts, then the staged state when anything was staged.
    const DravFileStageCountData counted = counts->event_data();
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_END, counted));
    if (counted.total == 0) co_return Out();
    // The state about to be stored marks these paths settled with the chosen side, and a commit
    // takes a settled file as the working tree holds it: what was written here must be on the
    // disk for good first, or a power cut leaves the conflict's old bytes (its markers) under
    // a mark that says they are the chosen side's.
    auto keeping = fs::make_working_tree_durable(repository);
    auto kept = forward(co_await std::move(keeping), "Unable to restore path to selected state");
    if (!kept) co_return Out(Err(std::move(kept).error()));
    auto storing = staged->serialize(repository);
    auto stored = forward(co_await std::move(storing), "Failed to serialize staged revision state");
    if (!stored) co_return Out(Err(std::move(stored).error()));
    auto anchoring = anchor::store_staged_anchor(*working_copy, stored.value());
    auto anchored = forward(co_await std::move(anchoring), "Failed to serialize staged anchor");
    if (!anchored) co_return Out(Err(std::move(anchored).error()));
    DravFileStageStateEventData done{};
    const drav_base::Context id = repository->id();
    std::copy(id.bytes.begin(), id.bytes.end(), done.repository);
    std::copy(stored.value().bytes.begin(), stored.value().bytes.end(), done.staged);
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_STATE, done));
    co_return Out();
}

StageTask<std::vector<std::pair<RelativePath, Node>>> held_back_departures(RepositoryRef repository,
                                                                          std::shared_ptr<State> staged,
                                                                          std::vector<RelativePath> settled) {
    using Out = StageResult<std::vector<std::pair<RelativePath, Node>>>;
    std::vector<std::pair<RelativePath, Node>> departures;
    if (settled.empty()) co_return Out(std::move(departures));
    auto reading = other_side_states(repository, *staged);
    auto other = co_await std::move(reading);
    if (!other) co_return Out(Err(std::move(other).error()));
    auto opening_current = open_state(repository, other.value().current, kRevisionState);
    auto current = co_await std::move(opening_current);
    if (!current) co_return Out(Err(std::move(current).error()));
    MovedSources sources(repository, staged, current.value(), fs::begin_working_copy_operation(repository));
    for (const RelativePath& path : settled) {
        auto finding = sources.left_places(other.value().mover, path);
        auto found = co_await std::move(finding);
        if (!found) co_return Out(Err(std::move(found).error()));
        for (auto& [left, node] : found.value()) {
            const bool known = std::any_of(departures.begin(), departures.end(), [&](const auto& departure) {
                return departure.first.lowercase() == left.lowercase();
            });
            if (known) continue;
            auto checking = sources.untouched(other.value().revision, left, node);
            auto checked = co_await std::move(checking);
            if (!checked) co_return Out(Err(std::move(checked).error()));
            if (!checked.value()) continue;
            DRAV_LOG_DEBUG(kTarget, "Stage " + std::string(left.as_str()) + ", moved to " + std::string(path.as_str()) +
                                        " on the other side, as deleted with its settling");
            departures.emplace_back(std::move(left), node);
        }
    }
    co_return Out(std::move(departures));
}

StageTask<void> complete_held_back_departures(RepositoryRef repository, std::shared_ptr<State> staged,
                                              std::vector<std::pair<RelativePath, Node>> departures) {
    using Out = StageResult<void>;
    if (departures.empty()) co_return Out();
    auto reading = other_side_states(repository, *staged);
    auto other = co_await std::move(reading);
    if (!other) co_return Out(Err(std::move(other).error()));
    auto root = working_root(repository);
    if (!root) co_return Out(Err(std::move(root).error()));
    auto counts = std::make_shared<StageCounts>();
    for (const auto& [left, node] : departures) {
        auto leaving = take_old_place_away(repository, staged, other.value().mover, root.value(), left, node, counts);
        if (auto left_behind = co_await std::move(leaving); !left_behind) co_return Out(Err(std::move(left_behind).error()));
    }
    co_return Out();
}

}  // namespace drav_revision::stage
