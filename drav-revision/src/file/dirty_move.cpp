// Dirty copy and dirty move: a copy or a move the caller made on disk recorded in the staged
// state, the copy as a new file node, the move as the same node under its new directory and
// name, so that the content travels with it.
#include "dirty_steps.h"
#include "drav_base/log/log.h"
#include "drav_storage/content_hash/hash.h"
#include "relink.h"
#include "staged_write_back.h"

namespace drav_revision::file::dirty {

using drav_base::Err;
using drav_base::Hash;

namespace {

// Shared refusal text for a source or a parent found in another repository, and for a destination
// directory that is itself a link node.
constexpr const char* kLinksNotYet = "Links not yet implemented, cannot perform actions in other repositories";

// What both operations start from. `current` and `staged` can be the same object, so the revision
// is kept here as a value of its own.
struct Loaded {
    std::shared_ptr<State> current;
    std::shared_ptr<State> staged;
    Hash current_revision;
};

// Turns a path as the user typed it into one relative to the repository root. A repository that
// gives no root path ends in InvalidArguments with that reason, and a path that cannot be
// converted ends in an error naming the text the user gave.
DirtyResult<RelativePath> convert(const RepositoryRef& repository, const std::string& user_path) {
    const auto root = repository->require_path();
    if (!root) return Err(DirtyError(kinds::InvalidArguments{root.error()}));
    auto relative = RelativePath::new_from_user_path(root.value(), std::filesystem::path(user_path));
    if (!relative) return Err(drav_error_set::forward_error<DirtyError>(std::move(relative).error(), "Invalid path " + user_path));
    return std::move(relative).value();
}

DirtyTask<Loaded> load(const RepositoryRef& repository) {
    auto loading = State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return DirtyResult<Loaded>(Err(drav_error_set::forward_error<DirtyError>(std::move(loaded).error(), "Failed to deserialize revision state")));
    Loaded out;
    out.current = loaded.value().current;
    // With nothing staged yet, the current state takes the place of the staged one. Both pointers
    // then name one State, and every edit made through `staged` shows in `current` too.
    out.staged = loaded.value().staged ? loaded.value().staged : out.current;
    // Read before the callers edit anything, because after an edit `current` may no longer be an
    // untouched state. The value goes to staged_write_back at the end.
    out.current_revision = out.current->revision();
    co_return DirtyResult<Loaded>(std::move(out));
}

// A node index only has meaning together with the repository whose state it was found in. Callers
// check this before they use the index on their own staged state.
bool own(const RepositoryRef& repository, const state::NodeLink& link) {
    return link.repository.bytes == repository->id().bytes;
}

// The destination directory's node: the root for a path directly below it.
DirtyTask<std::uint32_t> destination_parent(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                            const RelativePath& to) {
    using Out = DirtyResult<std::uint32_t>;
    // For a destination a/b/c.txt the text looked up is a/b. For c.txt there is no parent text,
    // and the answer is node 0, the root, without a lookup.
    const std::string_view parent = to.parent().value_or(std::string_view());
    if (parent.empty()) co_return Out(0u);
    auto finding = staged->find_node_link(repository, std::string(parent));
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(found).error(), "Destination parent not found")));
    // A lookup can succeed and still carry INVALID, so both outcomes are tested before the index
    // is used. The parent has to be in the state already; it is not created here.
    if (found.value().node == node::INVALID) co_return Out(Err(DirtyError::internal("Destination parent not found")));
    if (!own(repository, found.value())) co_return Out(Err(DirtyError::internal(kLinksNotYet)));
    // A path that ends on a link gives the link node itself, whose children are the linked
    // repository's: nothing of this state may be linked below it.
    auto reading = staged->node(repository, found.value().node);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(read).error(), "Failed deserializing state node block")));
    if (read.value().is_link()) co_return Out(Err(DirtyError::internal(kLinksNotYet)));
    co_return Out(found.value().node);
}

// Two children of one name would leave the second unreachable: a destination that names
// another node already is refused.
DirtyTask<void> refuse_taken_destination(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                         std::uint32_t parent, const RelativePath& to, std::uint32_t allowed) {
    using Out = DirtyResult<void>;
    // The lookup goes by the hash of the last path element among the children of `parent`. Only a
    // lookup that succeeds with a node other than `allowed` refuses the destination; an error
    // result lets the caller go on.
    auto looking = staged->find_subnode(repository, parent, drav_storage::hash::hash_string(to.name()));
    auto looked = co_await std::move(looking);
    // dirty_copy passes INVALID, so no existing node is exempt. dirty_move passes the index of the
    // node being moved, so meeting that node itself under the new name does not block the move.
    if (looked && looked.value() != allowed) {
        co_return Out(Err(DirtyError(kinds::InvalidArguments{"Destination " + std::string(to.as_str()) + " already exists"})));
    }
    co_return Out();
}

// Marks everything below `directory`, depth first, each child before its own children; the
// directory itself is marked by the caller. The first error ends the whole recursion, and
// dirty_move then returns before it writes the state back.
DirtyTask<void> mark_children_dirty_moved(RepositoryRef repository, std::shared_ptr<State> staged,
                                          std::uint32_t directory, NodeFlags flags) {
    using Out = DirtyResult<void>;
    auto listing = staged->node_children(repository, directory);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(listed).error(), "Failed to mark children as dirty moved")));
    for (std::uint32_t child : listed.value()) {
        auto reading = staged->node(repository, child);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(read).error(), "Failed to mark children as dirty moved")));
        // With `flags` DirtyMove, a child that is already DirtyAdd is marked DirtyAdd again and
        // its sibling without that mark gets DirtyMove. The choice is made anew for each node,
        // since the recursion hands down `flags` and not `mark`.
        const NodeFlags mark = read.value().node_flags().contains(NodeFlags::DirtyAdd) ? NodeFlags::DirtyAdd : flags;
        auto marking = staged->node_mark_dirty(repository, child, mark, false);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(marked).error(), "Failed to mark children as dirty moved")));
        if (read.value().is_directory()) {
            auto recursing = mark_children_dirty_moved(repository, staged, child, flags);
            auto recursed = co_await std::move(recursing);
            if (!recursed) co_return Out(Err(std::move(recursed).error()));
        }
    }
    co_return Out();
}

}  // namespace

// Looks up the source only to prove that it exists in this repository, then adds one node for the
// destination. The checks on both paths come before node_add, so a refused copy leaves the staged
// state as it was loaded.
DirtyTask<void> dirty_copy(RepositoryRef repository, std::string from_user_path, std::string to_user_path) {
    using Out = DirtyResult<void>;
    auto from = convert(repository, from_user_path);
    if (!from) co_return Out(Err(std::move(from).error()));
    auto to = convert(repository, to_user_path);
    if (!to) co_return Out(Err(std::move(to).error()));
    auto loading = load(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    const std::shared_ptr<State> staged = loaded.value().staged;
    const std::string source_text = "\"" + std::string(from.value().as_str()) + "\"";
    auto finding = staged->find_node_link(repository, std::string(from.value().as_str()));
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(found).error(), "Source path " + source_text + " does not exist")));
    // The root can be found but cannot be copied, so it is refused with the same text as a path
    // that is not there.
    if (found.value().node == node::INVALID || from.value().is_root()) {
        co_return Out(Err(DirtyError::internal("Source path " + source_text + " does not exist")));
    }
    if (!own(repository, found.value())) co_return Out(Err(DirtyError::internal(kLinksNotYet)));
    auto parenting = destination_parent(repository, staged, to.value());
    auto parent = co_await std::move(parenting);
    if (!parent) co_return Out(Err(std::move(parent).error()));
    // INVALID as the allowed index means that any node already holding the name stops the copy.
    auto refusing = refuse_taken_destination(repository, staged, parent.value(), to.value(), node::INVALID);
    auto refused = co_await std::move(refusing);
    if (!refused) co_return Out(Err(std::move(refused).error()));
    // Value initialization gives the fields not set below their default values instead of leftover
    // memory.
    Node record{};
    record.flags = (NodeFlags::DirtyCopy | NodeFlags::File).bits();
    const std::string name(to.value().name());
    // This has to be the same hash that refuse_taken_destination looks names up by, or a later
    // check would not see this node as holding its name.
    record.name_hash = drav_storage::hash::hash_string(name);
    auto adding = staged->node_add(repository, parent.value(), name, record);
    auto added = co_await std::move(adding);
    if (!added) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(added).error(), "Failed to add copy destination node")));
    // The new node brings its own mark in `record.flags`. The directory that gained it is marked
    // by this separate call.
    auto marking = staged->node_mark_dirty(repository, parent.value(), NodeFlags::Dirty, false);
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(marked).error(), "Failed to propagate dirty to destination parent")));
    // Every error return above comes before this call, so a copy that fails part way does not
    // write the staged state back.
    auto writing = staged_write_back<DirtyError>(repository, staged, loaded.value().current_revision,
                                                 AnchorWrite::unless_current);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(std::move(written).error()));
    co_return Out();
}

// Keeps the node and its index and changes only where it hangs and, if needed, its name. The order
// matters: all checks first, then relink_node, then the marks, then the write back. A refusal by
// one of the checks therefore finds the tree still unchanged.
DirtyTask<void> dirty_move(RepositoryRef repository, std::string from_user_path, std::string to_user_path) {
    using Out = DirtyResult<void>;
    auto from = convert(repository, from_user_path);
    if (!from) co_return Out(Err(std::move(from).error()));
    auto to = convert(repository, to_user_path);
    if (!to) co_return Out(Err(std::move(to).error()));
    // The converted paths are compared, so two spellings that convert to the same relative path
    // are refused as well.
    if (from.value().as_str() == to.value().as_str()) co_return Out(Err(DirtyError::internal("Cannot move a path to itself")));
    auto loading = load(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    const std::shared_ptr<State> staged = loaded.value().staged;
    const std::string source_text = "\"" + std::string(from.value().as_str()) + "\"";
    auto finding = staged->find_node_link(repository, std::string(from.value().as_str()));
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(found).error(), "Path " + source_text + " does not exist")));
    if (found.value().node == node::INVALID || from.value().is_root()) {
        co_return Out(Err(DirtyError::internal("Path " + source_text + " does not exist")));
    }
    if (!own(repository, found.value())) co_return Out(Err(DirtyError::internal(kLinksNotYet)));
    const std::uint32_t index = found.value().node;
    auto reading = staged->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(read).error(), "Failed deserializing state node block")));
    // A copy from before the relinking. Further down `moved.parent` still has to name the old
    // directory, which a fresh read of the node after relink_node would no longer give.
    const Node moved = read.value();
    auto parenting = destination_parent(repository, staged, to.value());
    auto parent = co_await std::move(parenting);
    if (!parent) co_return Out(Err(std::move(parent).error()));
    const std::uint32_t new_parent = parent.value();
    // The node's own index is allowed, so the lookup may meet the node that is about to move.
    auto refusing = refuse_taken_destination(repository, staged, new_parent, to.value(), index);
    auto refused = co_await std::move(refusing);
    if (!refused) co_return Out(Err(std::move(refused).error()));
    // Asks whether the node lies on the way from the new parent up to the root. Moving a to a/b/c
    // has a/b as its new parent, which is below a; linking a there would make a ring cut off from
    // the root. This must be settled before relink_node runs.
    auto climbing = is_ancestor_or_self<DirtyError>(repository, staged, index, new_parent,
                                                    "Failed deserializing state node block");
    auto climbed = co_await std::move(climbing);
    if (!climbed) co_return Out(Err(std::move(climbed).error()));
    if (climbed.value()) co_return Out(Err(DirtyError::internal("Cannot move a directory into itself")));
    std::optional<std::string> new_name;
    // An unset name means that the name stays. Moving a/x.txt to b/x.txt leaves it unset, while
    // a/x.txt to a/y.txt sets it to y.txt.
    if (to.value().name() != from.value().name()) new_name = std::string(to.value().name());
    auto relinking = relink_node<DirtyError>(repository, staged, index, moved, new_parent, new_name,
                                             RelinkTexts{"Failed deserializing state node block",
                                                         "Invalid node hierarchy in dirty unlink walk",
                                                         "Failed deserializing name table", "Failed to store node name",
                                                         false});
    auto relinked = co_await std::move(relinking);
    if (!relinked) co_return Out(Err(std::move(relinked).error()));
    // An addition that was never committed stays an addition at its new place.
    const NodeFlags mark = moved.node_flags().contains(NodeFlags::DirtyAdd) ? NodeFlags::DirtyAdd : NodeFlags::DirtyMove;
    auto marking = staged->node_mark_dirty(repository, index, mark, true);
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(marked).error(), "Failed to mark node as dirty move")));
    // The children hang on the same node and need no relinking, only marks. Below an added
    // directory `mark` is DirtyAdd and goes to every node; below another one it is DirtyMove,
    // except for nodes that are additions themselves.
    if (moved.is_directory()) {
        auto children = mark_children_dirty_moved(repository, staged, index, mark);
        auto done = co_await std::move(children);
        if (!done) co_return Out(Err(std::move(done).error()));
    }
    // By now the node hangs under its new parent, so the directory it left needs a mark of its
    // own. A rename within one directory has the same parent on both sides and skips this.
    if (moved.parent != new_parent) {
        auto propagating = staged->node_mark_dirty(repository, moved.parent, NodeFlags::Dirty, false);
        auto propagated = co_await std::move(propagating);
        if (!propagated) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(propagated).error(), "Failed to propagate dirty to source parent")));
    }
    auto writing = staged_write_back<DirtyError>(repository, staged, loaded.value().current_revision,
                                                 AnchorWrite::unless_current);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(std::move(written).error()));
    co_return Out();
}

}  // namespace drav_revision::file::dirty
