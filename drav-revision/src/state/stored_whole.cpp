#include "drav_revision/state/stored_whole.h"

#include "drav_revision/immutable/read.h"
#include "drav_revision/state/collect_fragments.h"
#include "drav_storage/local/immutable_entry.h"

namespace drav_revision::state {

using drav_base::Address;
using drav_base::Hash;

namespace {

// An object counts when the store has an entry for it: one that was pushed and is kept only by
// the remote, or named by a clone, is fetched when it is read. An object the store does not
// know, or has obliterated, is missing.
bool stored(const RepositoryRef& repository, const Address& address) {
    if (address.hash.is_zero()) return true;
    auto found = repository->immutable_store()->query(repository->id(), address, drav_storage::StoreMatch::MatchHash);
    return found && found.value().second != drav_storage::StoreMatch::MatchNone &&
           (found.value().first.flags & drav_storage::local::flag::obliterated) == 0;
}

bool all_stored(const RepositoryRef& repository, const std::vector<Address>& addresses) {
    for (const Address& address : addresses) {
        if (!stored(repository, address)) return false;
    }
    return true;
}

}  // namespace

StateTask<bool> is_stored_whole(RepositoryRef repository, Hash hash) {
    if (hash.is_zero()) co_return true;
    if (!stored(repository, Address::zero_context_hash(hash))) co_return false;
    auto loading = State::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return drav_base::Err(std::move(loaded).error());
    const std::shared_ptr<State> state = loaded.value();
    if (!stored(repository, Address::zero_context_hash(state->header().tree_hash))) co_return false;
    auto listing = collect_state_fragments(repository, state);
    auto records = co_await std::move(listing);
    if (!records) co_return drav_base::Err(std::move(records).error());
    if (!all_stored(repository, records.value())) co_return false;
    auto blocks_listing = collect_node_blocks(repository, state);
    auto blocks = co_await std::move(blocks_listing);
    if (!blocks) co_return drav_base::Err(std::move(blocks).error());
    if (!all_stored(repository, blocks.value())) co_return false;
    auto names_listing = collect_name_fragments(blocks.value(), repository);
    auto names = co_await std::move(names_listing);
    if (!names) co_return drav_base::Err(std::move(names).error());
    if (!all_stored(repository, names.value())) co_return false;
    auto metadata_listing = collect_file_metadata_blocks(repository, state);
    auto metadata = co_await std::move(metadata_listing);
    if (!metadata) co_return drav_base::Err(std::move(metadata).error());
    co_return all_stored(repository, metadata.value());
}

}  // namespace drav_revision::state
