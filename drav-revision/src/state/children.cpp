// Child listings in sibling order, the search of a child by name hash, a node's path, and
// the marks of a directory's direct children.
#include "drav_revision/state/children.h"

#include "drav_base/log/log.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::state {

using drav_base::Err;
using node::INVALID;

namespace {

// Gets a block with as little work as possible: a block already live in the state is returned
// without any load, otherwise the state loads it, with its name table when the caller will read
// names. An error from the load is passed on unchanged.
StateTask<BlockRef> load_block(State& state, const RepositoryRef& repository, std::uint32_t b, bool with_names) {
    // A live block whose name table is not yet deserialized counts as a miss when names are
    // wanted; returning it would leave the caller's later name lookup without a table.
    if (BlockRef live = state.live_block(b); live && (!with_names || live->is_nametable_deserialized())) co_return live;
    if (with_names) {
        auto loading = state.block_with_nametable(repository, b);
        co_return co_await std::move(loading);
    }
    auto loading = state.block(repository, b);
    co_return co_await std::move(loading);
}

}  // namespace

// ---- StateNodeChildrenIterator -----------------------------------------------------------

StateTask<StateNodeChildrenIterator> StateNodeChildrenIterator::make(std::shared_ptr<State> state,
                                                                     RepositoryRef repository, std::uint32_t directory) {
    auto starting = start(std::move(state), std::move(repository), directory, false);
    co_return co_await std::move(starting);
}

// Common setup for both iterators. It places the iterator on the first child and loads that
// child's block, but leaves the child's record to the first step. `with_names` is kept because
// every later block change must ask for the same kind of block.
StateTask<StateNodeChildrenIterator> StateNodeChildrenIterator::start(std::shared_ptr<State> state,
                                                                      RepositoryRef repository,
                                                                      std::uint32_t directory, bool with_names) {
    StateNodeChildrenIterator it;
    it.state_ = state;
    it.repository_ = repository;
    it.with_names_ = with_names;
    // An iterator with no current child is already at its end, so an INVALID directory gives an
    // empty listing and not an error.
    if (directory == INVALID) co_return it;
    auto reading = state->node(repository, directory);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    it.directory_ = directory;
    // The walk state begins at the directory and goes through each later step, so it has to live
    // as long as the iterator.
    it.walk_ = node::NodeWalk::start(directory);
    const std::uint32_t child = read.value().child;
    // No link to a first child: `current_` and `block_` stay unset and the first step reports the
    // end.
    if (!node::is_link_to_node(child)) co_return it;
    it.current_ = child;
    auto loading = load_block(*state, repository, node::block_of(child), with_names);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    it.block_ = std::move(loaded).value();
    it.block_index_ = node::block_of(child);
    co_return it;
}

// Reads the current child and moves on to its sibling. The caller must have set `current_` and
// made `block_` the block that holds it. On return `current_` already names the following child,
// or nothing after the last, while `block_` still holds the child just returned.
StateResult<std::pair<std::uint32_t, Node>> StateNodeChildrenIterator::read_current() {
    const std::uint32_t index = *current_;
    const Node record = block_->node(node::slot_of(index));
    // The link is checked before `current_` moves, so a record that fails the check is never
    // returned and its sibling link is never followed.
    if (auto walked = node::walk_step(record, index, directory_, walk_); !walked) return Err(std::move(walked).error());
    current_ = node::is_link_to_node(record.sibling) ? std::optional<std::uint32_t>(record.sibling) : std::nullopt;
    return std::pair{index, record};
}

// The step that never suspends. An empty outer optional means the needed block is not ready and
// `next` must be awaited; an empty inner optional means the listing has ended. In the first case
// the position is untouched, so `next` takes the very same step.
std::optional<StateResult<std::optional<std::pair<std::uint32_t, Node>>>> StateNodeChildrenIterator::next_ready() {
    using Out = std::optional<std::pair<std::uint32_t, Node>>;
    if (!current_) return StateResult<Out>(Out());
    const std::uint32_t b = node::block_of(*current_);
    // Siblings that share a block reuse the held reference; only a sibling in another block causes
    // a lookup.
    if (!block_ || block_index_ != b) {
        BlockRef live = state_->live_block(b);
        if (!live || (with_names_ && !live->is_nametable_deserialized())) return std::nullopt;
        block_ = std::move(live);
        block_index_ = b;
    }
    auto stepped = read_current();
    if (!stepped) return StateResult<Out>(Err(std::move(stepped).error()));
    return StateResult<Out>(Out(std::move(stepped).value()));
}

// Does the same step as `next_ready`, but awaits the load of a block that is not live. If the load
// fails, `current_` and the held block stay as they were.
StateTask<std::optional<std::pair<std::uint32_t, Node>>> StateNodeChildrenIterator::next() {
    using Out = std::optional<std::pair<std::uint32_t, Node>>;
    if (!current_) co_return Out();
    const std::uint32_t b = node::block_of(*current_);
    if (!block_ || block_index_ != b) {
        auto loading = load_block(*state_, repository_, b, with_names_);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(std::move(loaded).error());
        block_ = std::move(loaded).value();
        block_index_ = b;
    }
    auto stepped = read_current();
    if (!stepped) co_return Err(std::move(stepped).error());
    co_return Out(std::move(stepped).value());
}

// ---- StateNodeChildrenWithNameIterator ---------------------------------------------------

StateTask<StateNodeChildrenWithNameIterator> StateNodeChildrenWithNameIterator::make(std::shared_ptr<State> state,
                                                                                     RepositoryRef repository,
                                                                                     std::uint32_t directory,
                                                                                     bool refuse_invalid_names) {
    // Names must be requested here, since each step below reads the child's name from the block
    // the inner iterator holds.
    auto starting = StateNodeChildrenIterator::start(std::move(state), std::move(repository), directory, true);
    auto started = co_await std::move(starting);
    if (!started) co_return Err(std::move(started).error());
    StateNodeChildrenWithNameIterator it;
    it.inner_ = std::move(started).value();
    it.refuse_invalid_names_ = refuse_invalid_names;
    co_return it;
}

StateTask<std::optional<std::tuple<std::uint32_t, Node, node::NodeNameLock>>> StateNodeChildrenWithNameIterator::next() {
    using Out = std::optional<std::tuple<std::uint32_t, Node, node::NodeNameLock>>;
    while (true) {
        // The ready step is tried first, and the awaited one only runs when a block has to be
        // loaded. Both give the same result type, so the checks below serve either path.
        auto stepped = inner_.next_ready();
        if (!stepped) {
            auto stepping = inner_.next();
            stepped = co_await std::move(stepping);
        }
        if (!*stepped) co_return Err(std::move(*stepped).error());
        if (!stepped->value()) co_return Out();
        const auto [index, record] = *stepped->value();
        // The inner iterator has already moved to the sibling, but it changes blocks only at its
        // next step, so `block_` is still the one this index belongs to.
        auto name = inner_.block_->node_name_ref(node::slot_of(index));
        if (name) co_return Out(std::in_place, index, record, std::move(name).value());
        if (refuse_invalid_names_) co_return Err(StateErrors(drav_base::error::InvalidArguments{name.error().message()}));
        // Skipping cannot loop on the same node, because the inner position advanced before the
        // name was read.
        DRAV_LOG_WARN("drav_revision::state",
                      "Skipping node " + std::to_string(index) + " with invalid name: " + name.error().message());
    }
}

// ---- search, paths and marks -------------------------------------------------------------

StateTask<std::uint32_t> State::find_subnode(RepositoryRef repository, std::uint32_t parent, std::uint64_t name_hash) {
    // Walks the sibling chain from the parent's first child and compares name hashes, so no name
    // table is needed. The first child with the hash wins, and the cost grows with the number of
    // children before it.
    auto loading = load_block(*this, repository, node::block_of(parent), false);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    BlockRef held = std::move(loaded).value();
    std::uint32_t held_index = node::block_of(parent);
    const Node record = held->node(node::slot_of(parent));
    // A parent that is not a directory gives the same error as a directory without a match, so
    // callers cannot tell the two apart.
    if (!record.is_directory()) co_return Err(StateErrors(drav_base::error::NodeNotFound{}));
    node::NodeWalk walk = node::NodeWalk::start(parent);
    std::uint32_t k = record.child;
    while (node::is_link_to_node(k)) {
        // A live block is taken directly. `held_index` changes only on success, so the second test
        // below is true just when this lookup found nothing and a load must be awaited.
        if (node::block_of(k) != held_index) {
            if (BlockRef live = live_block(node::block_of(k))) {
                held = std::move(live);
                held_index = node::block_of(k);
            }
        }
        if (node::block_of(k) != held_index) {
            auto child_loading = load_block(*this, repository, node::block_of(k), false);
            auto child_loaded = co_await std::move(child_loading);
            if (!child_loaded) co_return Err(std::move(child_loaded).error());
            held = std::move(child_loaded).value();
            held_index = node::block_of(k);
        }
        const Node child = held->node(node::slot_of(k));
        // The link is checked before the hash, so a child that fails the check is reported as an
        // error even if its hash would match.
        if (auto step = node::walk_step(child, k, parent, walk); !step) co_return Err(std::move(step).error());
        if (child.name_hash == name_hash) co_return k;
        k = child.sibling;
    }
    co_return Err(StateErrors(drav_base::error::NodeNotFound{}));
}

// Works in two passes: the climb collects indices from the node up to, but not including, the
// root, then names are joined in reverse. For node 9 inside node 4 under the root, the chain is 9,
// 4 and the path takes the name of 4 first. The root itself gives an empty path.
StateTask<std::string> State::node_path(RepositoryRef repository, std::uint32_t index) {
    if (index == 0) co_return std::string();
    // The ancestors up to the root, guarded against a circle of parent links: Brent's
    // detection stops a climb that comes back to a node it passed.
    std::vector<std::uint32_t> chain;
    std::optional<std::uint32_t> tortoise;
    std::uint64_t steps = 0;
    std::uint64_t power = 1;
    std::uint32_t i = index;
    while (i != 0 && i != INVALID) {
        // Take parent links 5 to 7 and 7 back to 5, starting at 5. The saved node becomes 7 on the
        // second turn, 5 is passed again, and the next arrival at 7 matches: the error carries 7,
        // the last chained node 5, and 7.
        if (tortoise == i)
            co_return Err(StateErrors(drav_base::error::InvalidNodeHierarchy{i, chain.empty() ? i : chain.back(), i}));
        // The saved node moves after 1, 3, 7 steps and so on, so the gap eventually exceeds the
        // length of any circle. The comparison above must come first, or a node just saved would
        // match itself.
        if (steps == power) {
            tortoise = i;
            power *= 2;
            steps = 0;
        }
        ++steps;
        chain.push_back(i);
        // Only the parent link is needed during the climb, so a live block will do here even
        // without its name table.
        BlockRef block = live_block(node::block_of(i));
        if (!block) {
            auto loading = load_block(*this, repository, node::block_of(i), false);
            auto loaded = co_await std::move(loading);
            if (!loaded) co_return Err(std::move(loaded).error());
            block = std::move(loaded).value();
        }
        i = block->node(node::slot_of(i)).parent;
    }
    util::path::RelativePathBuf path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        BlockRef block = live_block(node::block_of(*it));
        // A block used in the climb may lack its name table, so it is looked up again and loaded
        // with names if needed.
        if (!block || !block->is_nametable_deserialized()) {
            auto loading = block_with_nametable(repository, node::block_of(*it));
            auto loaded = co_await std::move(loading);
            if (!loaded) co_return Err(std::move(loaded).error());
            block = std::move(loaded).value();
        }
        // One unreadable name fails the whole path; no partial path is returned.
        auto name = drav_error_set::internal<StateErrors>(block->node_name_ref(node::slot_of(*it)), "Node name");
        if (!name) co_return Err(std::move(name).error());
        path.push(name.value().str());
    }
    co_return path.as_str();
}

// The variant of `node_path` that never suspends. Whatever stands in the way, be it a block not at
// hand, a circle or an unreadable name, gives an empty optional, and the caller has to await
// `node_path` for the path or the precise error.
std::optional<std::string> State::node_path_now(const StateRepository& repository, std::uint32_t index) {
    if (index == 0) return std::string();
    // As `node_path`: a climb that comes back to a node it passed is left to it to report.
    std::vector<std::pair<std::uint32_t, BlockRef>> chain;
    std::optional<std::uint32_t> tortoise;
    std::uint64_t steps = 0;
    std::uint64_t power = 1;
    std::uint32_t i = index;
    while (i != 0 && i != INVALID) {
        if (tortoise == i) return std::nullopt;
        if (steps == power) {
            tortoise = i;
            power *= 2;
            steps = 0;
        }
        ++steps;
        // Blocks are requested with names during the climb and kept in the chain, so the second
        // loop needs no further lookup that could fail.
        BlockRef block = block_with_nametable_now(repository, node::block_of(i));
        if (!block) return std::nullopt;
        // The parent is read before the block reference is moved into the chain; after the move
        // `block` can no longer be used.
        const std::uint32_t parent = block->node(node::slot_of(i)).parent;
        chain.emplace_back(i, std::move(block));
        i = parent;
    }
    util::path::RelativePathBuf path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto name = it->second->node_name_ref(node::slot_of(it->first));
        if (!name) return std::nullopt;
        path.push(name.value().str());
    }
    return std::string(path.as_str());
}

namespace {

// Tells whether a direct child has `bit` set, stopping at the first that does. The node's own
// flags and deeper descendants are not looked at, and a node without children gives false. Failed
// reads are reported as internal errors.
StateTask<bool> has_children_with(State& state, RepositoryRef repository, std::uint32_t index, std::uint16_t bit) {
    auto reading = state.node(repository, index);
    auto read = drav_error_set::internal<StateErrors>(co_await std::move(reading), "Node not found");
    if (!read) co_return Err(std::move(read).error());
    if (read.value().is_link()) {
        // The children of a link live in the linked state: their records are read there.
        auto collecting = state.collect_children_unsorted(repository, index, true, true);
        auto collected = drav_error_set::internal<StateErrors>(co_await std::move(collecting), "Node not found");
        if (!collected) co_return Err(std::move(collected).error());
        const StateChildrenNodes& children = collected.value();
        for (const NamedNode& child : children.children) {
            // These indices belong to the state and repository returned with the collection.
            // Looking them up in `state` would read unrelated nodes.
            std::optional<Node> record = children.state->node_if_loaded(child.index);
            if (!record) {
                auto child_reading = children.state->node(children.repository, child.index);
                auto child_read =
                    drav_error_set::internal<StateErrors>(co_await std::move(child_reading), "Node not found");
                if (!child_read) co_return Err(std::move(child_read).error());
                record = child_read.value();
            }
            if (record->flags & bit) co_return true;
        }
        co_return false;
    }
    auto listing = state.node_children(repository, index);
    auto listed = drav_error_set::internal<StateErrors>(co_await std::move(listing), "Node not found");
    if (!listed) co_return Err(std::move(listed).error());
    for (const std::uint32_t child : listed.value()) {
        // A record already loaded is used as it is; only a missing one costs an awaited read.
        std::optional<Node> record = state.node_if_loaded(child);
        if (!record) {
            auto child_reading = state.node(repository, child);
            auto child_read = drav_error_set::internal<StateErrors>(co_await std::move(child_reading), "Node not found");
            if (!child_read) co_return Err(std::move(child_read).error());
            record = child_read.value();
        }
        // The test is on the raw mask: with a bit of value 4, flags 6 match and flags 3 do not.
        if (record->flags & bit) co_return true;
    }
    co_return false;
}

}  // namespace

// Answers from the flags of the direct children alone, so a change deeper down shows here only if
// the child above it carries the mark too.
StateTask<bool> State::node_has_dirty_children(RepositoryRef repository, std::uint32_t index) {
    auto checking = has_children_with(*this, std::move(repository), index, NodeFlags::Dirty.bits());
    co_return co_await std::move(checking);
}

// The same check with the staged bit; for a link, the marks are those recorded in the linked
// state.
StateTask<bool> State::node_has_staged_children(RepositoryRef repository, std::uint32_t index) {
    auto checking = has_children_with(*this, std::move(repository), index, NodeFlags::Staged.bits());
    co_return co_await std::move(checking);
}

}  // namespace drav_revision::state
