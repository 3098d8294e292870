// The root of the merkle tree in the tree record: written by a commit after the rehash, read
// by the next commit to tell an unchanged tree.
#include <cstring>

#include "drav_revision/state/state.h"

namespace drav_revision::state {

using drav_base::Hash;

namespace {
constexpr std::size_t kRootSizeOffset = 24;
constexpr std::size_t kRootHashOffset = 32;
static_assert(offsetof(Tree, reserved0) == kRootSizeOffset && sizeof(Tree::reserved0) == 8 + Hash::kSize);
}  // namespace

std::uint64_t tree_root_size(const Tree& tree) {
    std::uint64_t size = 0;
    std::memcpy(&size, tree.reserved0, sizeof size);
    return size;
}

Hash tree_root_hash(const Tree& tree) {
    Hash hash;
    std::memcpy(hash.bytes.data(), tree.reserved0 + (kRootHashOffset - kRootSizeOffset), Hash::kSize);
    return hash;
}

void set_tree_root(Tree& tree, std::uint64_t size, const Hash& hash) {
    std::memcpy(tree.reserved0, &size, sizeof size);
    std::memcpy(tree.reserved0 + (kRootHashOffset - kRootSizeOffset), hash.bytes.data(), Hash::kSize);
}

StateTask<void> State::update_tree_root_hash(RepositoryRef repository) {
    BlockRef block = live_block(0);
    if (!block) co_return StateResult<void>{};
    auto reading = tree(std::move(repository));
    auto read = co_await std::move(reading);
    if (!read) co_return StateResult<void>(drav_base::Err(std::move(read).error()));
    std::uint64_t size = 0;
    Hash hash;
    {
        // The root node keeps its values too: comparisons of two states start at the roots.
        node::NodeBlockReader reader(*block);
        size = reader.node(0).size;
        hash = reader.node(0).address.hash;
    }
    bool changed = false;
    {
        std::unique_lock lock(inner_lock_);
        if (inner_.tree && (tree_root_size(*inner_.tree) != size || tree_root_hash(*inner_.tree) != hash)) {
            set_tree_root(*inner_.tree, size, hash);
            inner_.tree->flags |= TREE_MODIFIED;
            changed = true;
        }
    }
    if (changed) mark_dirty();
    co_return StateResult<void>{};
}

}  // namespace drav_revision::state
