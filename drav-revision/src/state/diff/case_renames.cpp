// Renames of letter case that the walk of two states cannot see: a folder's hash is made from
// its entries' name hashes, which are those of the lower-cased names, so a folder whose only
// change is the case of a name below it keeps its hash, and the walk does not enter it. Such
// a rename rewrites the node's block: the blocks that differ between the two states are read,
// and each node whose spelling differs from the other state's node of that name in the same
// folder (the node at the same index, or, in states whose nodes were numbered apart, the
// child of that name of the folder at the same path) is reported as a move wherever the walk
// passed it by.
#include <algorithm>
#include <unordered_map>

#include "drav_revision/state/diff/diff.h"

namespace drav_revision::state {

using drav_base::Err;
using node::INVALID;

namespace {

bool real(std::uint32_t index) { return index != 0 && index != INVALID; }

// Whether the walk stepped over the node's place: some folder above it is unchanged between
// the two states, and unmarked on the arriving side, so the walk did not list its children.
// The two sides' folders are followed up each state's own parents, from `from_parent` and
// `to_parent`: states whose nodes were numbered apart (folders that reached one side through
// a merge) hold one folder at different indices. The walk lists the children of every folder
// down to `start_depth` components (where it began); only folders deeper than that can be
// passed by.
StateTask<bool> passed_by(const NodeChangeState& from, const NodeChangeState& to, std::uint32_t from_parent,
                          std::uint32_t to_parent, std::size_t parent_depth, std::size_t start_depth,
                          std::uint16_t filter_flags) {
    const std::uint16_t marks = NodeFlags::Staged.bits() | NodeFlags::StagedMerge.bits() |
                                ((filter_flags & kStagedChangesOnly) ? 0 : NodeFlags::Dirty.bits());
    std::uint32_t from_above = from_parent;
    for (std::uint32_t above = to_parent; real(above) && real(from_above) && parent_depth > start_depth;
         --parent_depth) {
        if (node::block_of(from_above) >= from.state->block_count()) co_return false;
        auto reading_from = from.state->node(from.repository, from_above);
        auto from_record = co_await std::move(reading_from);
        if (!from_record) co_return Err(std::move(from_record).error());
        auto reading_to = to.state->node(to.repository, above);
        auto to_record = co_await std::move(reading_to);
        if (!to_record) co_return Err(std::move(to_record).error());
        const Node& f = from_record.value();
        const Node& t = to_record.value();
        // Two folders numbered apart are walked whatever their content, and the walk finds the
        // renames in them itself; a link's folder and a walk of staged changes only are not.
        const bool made_apart = from_above != above && !t.is_link() && (filter_flags & kStagedChangesOnly) == 0;
        if (f.address == t.address && f.mode == t.mode && (t.flags & marks) == 0 && !made_apart) co_return true;
        from_above = f.parent;
        above = t.parent;
    }
    co_return false;
}

std::size_t depth_of(std::string_view path) {
    return path.empty() ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

bool at_or_below(const RelativePath& path, const std::optional<RelativePath>& root) {
    if (!root || root->is_root()) return true;
    const std::string_view p = path.lowercase();
    const std::string_view r = root->lowercase();
    return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

// The departing side's folder at the path of the arriving side's folder `to_folder`, and
// whether the walk passed that folder by (see `passed_by`).
struct FolderAcross {
    std::uint32_t from = INVALID;
    bool passed = false;
};

StateTask<FolderAcross> folder_across(const NodeChangeState& from, const NodeChangeState& to, std::uint32_t to_folder,
                                      std::size_t start_depth, std::uint16_t filter_flags) {
    auto placing = to.state->node_path(to.repository, to_folder);
    auto placed = co_await std::move(placing);
    if (!placed) co_return FolderAcross{};
    auto looking = from.state->find_node_link(from.repository, placed.value());
    auto looked = co_await std::move(looking);
    if (!looked) {
        if (looked.error().template get<drav_base::error::NodeNotFound>()) co_return FolderAcross{};
        co_return Err(std::move(looked).error());
    }
    const NodeLink& link = looked.value();
    // A folder reached through a link lies in another state: not this comparison's.
    if (!real(link.node) || link.repository.bytes != from.repository->id().bytes ||
        link.revision != from.state->revision())
        co_return FolderAcross{};
    auto asking = passed_by(from, to, link.node, to_folder, depth_of(placed.value()), start_depth, filter_flags);
    auto passed = co_await std::move(asking);
    if (!passed) co_return Err(std::move(passed).error());
    co_return FolderAcross{link.node, passed.value()};
}

}  // namespace

StateTask<void> report_case_renames(const NodeChangeState& from, const NodeChangeState& to,
                                    const std::optional<RelativePath>& path, ChangeSink& sink,
                                    std::uint16_t filter_flags) {
    if (!from.state || !to.state || from.state == to.state) co_return StateResult<void>{};
    if (from.repository->id() != to.repository->id()) co_return StateResult<void>{};
    // Every block of the arriving side: a name it holds in a slot the other side does not have
    // is looked for by name there.
    const std::uint64_t from_blocks = from.state->block_count();
    const std::uint64_t blocks = to.state->block_count();
    std::unordered_map<std::uint32_t, FolderAcross> folders;  // by the arriving side's index
    // By the arriving side's index of a folder: whether the departing side's node of that number
    // is the folder of the same path.
    std::unordered_map<std::uint32_t, bool> one_folder;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const bool from_has = b < from_blocks;
        const drav_base::Hash from_hash = from_has ? from.state->stored_block_hash_now(*from.repository, b) : drav_base::Hash();
        const drav_base::Hash to_hash = to.state->stored_block_hash_now(*to.repository, b);
        const auto changed_in_memory = [b](const std::shared_ptr<State>& state) {
            const BlockRef live = state->live_block(b);
            return live && (live->read().header().flags & node::block_flags::Modified) != 0;
        };
        if (!from_hash.is_zero() && from_hash == to_hash && !changed_in_memory(from.state) &&
            !changed_in_memory(to.state))
            continue;
        BlockRef from_block;
        if (from_has) {
            auto loading_from = from.state->block_with_nametable(from.repository, b);
            auto loaded_from = co_await std::move(loading_from);
            if (!loaded_from) co_return Err(std::move(loaded_from).error());
            from_block = std::move(loaded_from).value();
        }
        auto loading_to = to.state->block_with_nametable(to.repository, b);
        auto to_block = co_await std::move(loading_to);
        if (!to_block) co_return Err(std::move(to_block).error());
        const std::uint32_t from_slots = from_block ? from_block->read().header().slot_count : 0;
        const std::uint32_t slots = to_block.value()->read().header().slot_count;
        for (std::uint32_t slot = 0; slot < slots; ++slot) {
            const std::uint32_t index = b * node::NODES_PER_BLOCK + slot;
            if (index == 0) continue;
            Node f = slot < from_slots ? from_block->node(slot) : Node{};
            const Node t = to_block.value()->node(slot);
            if (t.name_hash == 0) continue;
            auto to_name = to_block.value()->node_name_clone(slot);
            if (!to_name) continue;
            // The node the other state has under the same folder by that name: at this index when
            // the node kept it, else, in states whose nodes were numbered apart (a name, or a
            // folder above it, that reached one side through a merge), the child of that name of
            // the folder at the same path there. A node of that name that the departing side gave
            // up at this index (a folder replaced by a file of its name, or the reverse) is not
            // it: that side's live node of the name is elsewhere in the folder.
            std::uint32_t from_index = index;
            std::optional<std::string> from_name;
            bool at_this_index = slot < from_slots && f.name_hash == t.name_hash && f.parent == t.parent &&
                                 !f.is_discarded() && !marked_deleted(f);
            if (at_this_index) {
                auto named = from_block->node_name_clone(slot);
                if (named) from_name = std::move(named).value();
            }
            // In states numbered apart, one number can be two folders' nodes: the node at this
            // index under a parent of the same number may be another file of a name of the same
            // hash, in either spelling (the same spelling too, while the file of this path there
            // spells it otherwise). Only where that parent is one folder, at one path in both
            // states, is it this node; elsewhere, the node is looked for at the path, as for any
            // node numbered apart.
            if (at_this_index) {
                auto known = one_folder.find(t.parent);
                if (known == one_folder.end()) {
                    bool one = true;
                    auto naming_from = from.state->node_path(from.repository, t.parent);
                    auto from_text = co_await std::move(naming_from);
                    auto naming_to = to.state->node_path(to.repository, t.parent);
                    auto to_text = co_await std::move(naming_to);
                    if (from_text && to_text) {
                        auto from_at = RelativePath::new_from_initial_path(from_text.value());
                        auto to_at = RelativePath::new_from_initial_path(to_text.value());
                        one = !(from_at && to_at && from_at.value().lowercase() != to_at.value().lowercase());
                    }
                    known = one_folder.emplace(t.parent, one).first;
                }
                if (!known->second) {
                    at_this_index = false;
                    from_name.reset();
                }
            }
            if (!at_this_index) {
                if (!real(t.parent)) continue;
                // Looked for only where the walk passed the folder by, which few nodes are.
                auto placing = to.state->node_path(to.repository, index);
                auto placed = co_await std::move(placing);
                if (!placed) continue;
                auto at = RelativePath::new_from_initial_path(placed.value());
                if (!at || !at_or_below(at.value(), path)) continue;
                auto across = folders.find(t.parent);
                if (across == folders.end()) {
                    auto looking = folder_across(from, to, t.parent, path ? depth_of(path->as_str()) : 0, filter_flags);
                    auto looked = co_await std::move(looking);
                    if (!looked) co_return Err(std::move(looked).error());
                    across = folders.emplace(t.parent, looked.value()).first;
                }
                if (!across->second.passed) continue;
                auto finding = from.state->find_subnode(from.repository, across->second.from, t.name_hash);
                auto found = co_await std::move(finding);
                if (!found) {
                    if (found.error().template get<drav_base::error::NodeNotFound>()) continue;
                    co_return Err(std::move(found).error());
                }
                from_index = found.value();
                auto reading = from.state->node(from.repository, from_index);
                auto read = co_await std::move(reading);
                if (!read) co_return Err(std::move(read).error());
                f = read.value();
                auto naming = from.state->node_name_clone(from.repository, from_index);
                auto named = co_await std::move(naming);
                if (!named) co_return Err(std::move(named).error());
                from_name = std::move(named).value();
            }
            // A staged node is renamed as any other (a merge's folder that took the other side's
            // spelling is one); only a freed slot or a node marked deleted is no rename.
            if (f.is_discarded() || t.is_discarded() || marked_deleted(f) || marked_deleted(t)) continue;
            if ((f.flags & (NodeFlags::File | NodeFlags::Link).bits()) != (t.flags & (NodeFlags::File | NodeFlags::Link).bits()))
                continue;
            if (!from_name || from_name.value() == to_name.value()) continue;
            auto naming_from = from.state->node_path(from.repository, from_index);
            auto from_text = co_await std::move(naming_from);
            auto naming_to = to.state->node_path(to.repository, index);
            auto to_text = co_await std::move(naming_to);
            if (!from_text || !to_text) continue;
            auto from_path = RelativePath::new_from_initial_path(from_text.value());
            auto to_path = RelativePath::new_from_initial_path(to_text.value());
            if (!from_path || !to_path || from_path.value().lowercase() != to_path.value().lowercase()) continue;
            if (!at_or_below(to_path.value(), path)) continue;
            if (to.repository->filter()->emit_excludes(to_path.value(), !t.is_file() && !t.is_link(), filter_flags))
                continue;
            const std::size_t start_depth = path ? depth_of(path->as_str()) : 0;
            auto asking = passed_by(from, to, f.parent, t.parent, depth_of(to_path.value().as_str()) - 1, start_depth,
                                    filter_flags);
            auto passed = co_await std::move(asking);
            if (!passed) co_return Err(std::move(passed).error());
            if (!passed.value()) continue;
            NodeChangeState from_side = NodeChangeState::of(from.repository, from.state, from_index, f);
            NodeChangeState to_side = NodeChangeState::of(to.repository, to.state, index, t);
            auto adding = add_change(sink, std::move(from_side), std::move(to_side), std::move(to_path).value(),
                                     std::move(from_path).value(), FileAction::Move, filter_flags);
            auto added = co_await std::move(adding);
            if (!added) co_return Err(std::move(added).error());
        }
    }
    co_return StateResult<void>{};
}

}  // namespace drav_revision::state
