#include "drav_revision/state/stored_whole.h"

#include "drav_revision/immutable/read.h"
#include "drav_storage/local/immutable_entry.h"

namespace drav_revision::state {

using drav_base::Address;
using drav_base::Hash;

namespace {

// The store's answer for an object it does not know is an empty entry that matched nothing.
bool known(const RepositoryRef& repository, const Address& address) {
    auto found = repository->immutable_store()->query(repository->id(), address, drav_storage::StoreMatch::MatchHash);
    return found && found.value().second != drav_storage::StoreMatch::MatchNone &&
           (found.value().first.flags & drav_storage::local::flag::obliterated) == 0;
}

}  // namespace

StateTask<bool> is_stored_whole(RepositoryRef repository, Hash hash) {
    if (hash.is_zero()) co_return true;
    if (!known(repository, Address::zero_context_hash(hash))) co_return false;
    auto loading = State::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return drav_base::Err(std::move(loaded).error());
    co_return true;
}

}  // namespace drav_revision::state
