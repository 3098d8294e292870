/*
 * Finds a revision's hash from its number, either by loading states one by one back through first
 * parents or by asking the remote for its list. Both report a failure as no result, so a caller
 * can go on to its next source.
 */
#include "lookup_walk.h"

#include <algorithm>

#include "drav_revision/state/state.h"
#include "remote_revision.h"

namespace drav_revision::revision::detail {

namespace rt = drav_base::runtime;
using drav_base::Hash;

rt::Task<std::optional<Hash>> revision_by_number(repository::RepositoryRef repository, Hash start, std::uint64_t number) {
    Hash current = start;
    while (!current.is_zero()) {
        auto loading = state::State::deserialize(repository, current);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return std::nullopt;
        const std::uint64_t at = loaded.value()->revision_number();
        if (at == number) co_return current;
        // Relies on numbers falling on the way back: looking for 7, a walk that meets 10, 8 and 6
        // stops at 6.
        if (at < number) co_return std::nullopt;
        current = loaded.value()->parent_self();
    }
    co_return std::nullopt;
}

rt::Task<std::optional<Hash>> remote_revision_by_number(repository::RepositoryRef repository, drav_base::Context branch,
                                                        std::uint64_t number) {
    auto opening = revision_service(repository);
    auto client = co_await std::move(opening);
    if (!client) co_return std::nullopt;
    auto listing = client->revision_list(
        drav_transport::types::RevisionListStart(drav_transport::types::RevisionListNumber{branch, number}));
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::nullopt;
    const auto& items = listed.value().items;
    // The binary search needs the list in ascending order. For 7 in 5, 6, 8 it lands on 8, so the
    // equality test below must stay.
    auto it = std::lower_bound(items.begin(), items.end(), number,
                               [](const auto& item, std::uint64_t wanted) { return item.number < wanted; });
    if (it == items.end() || it->number != number) co_return std::nullopt;
    co_return it->signature;
}

}  // namespace drav_revision::revision::detail
