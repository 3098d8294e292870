// Prefetching the records at the root of a state into the local store.
#include <mutex>

#include "drav_revision/immutable/cache.h"
#include "drav_revision/state/state.h"

namespace drav_revision::state {

using drav_base::Address;

StateTask<void> State::cache_fragments(RepositoryRef repository) {
    auto reading = tree(repository);
    auto read = co_await std::move(reading);
    if (!read) co_return drav_base::Err(std::move(read).error());
    const Tree& tree = read.value();
    std::vector<Address> addresses{Address::zero_context_hash(tree.node_block_list_hash),
                                   Address::zero_context_hash(tree.file_metadata_block_list_hash),
                                   Address::zero_context_hash(tree.delta_block_hash)};
    {
        std::shared_lock lock(header_lock_);
        addresses.push_back(Address::zero_context_hash(header_.metadata_hash));
        addresses.push_back(Address::zero_context_hash(header_.link_list_hash));
    }
    // Records that stay missing here are fetched when they are read.
    auto caching = immutable::cache(std::move(repository), std::move(addresses), true);
    (void)co_await std::move(caching);
    co_return StateResult<void>{};
}

}  // namespace drav_revision::state
