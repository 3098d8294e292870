#include "lookup_walk.h"

#include <algorithm>
#include <cctype>

#include "drav_base/log/log.h"
#include "drav_revision/branch/records.h"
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
        if (at < number) co_return std::nullopt;
        current = loaded.value()->parent_self();
    }
    co_return std::nullopt;
}

rt::Task<std::optional<Hash>> revision_by_string(std::optional<std::uint32_t> search_limit,
                                                 repository::RepositoryRef repository, std::string text,
                                                 drav_base::Context branch) {
    if (text.empty() || text.size() > 64) co_return std::nullopt;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (branch.is_zero()) co_return std::nullopt;
    Hash start;
    auto asking = remote_latest(repository, branch);
    if (auto remote = co_await std::move(asking)) start = *remote;
    if (start.is_zero()) {
        auto loading = branch::load_latest(repository, branch);
        if (auto local = co_await std::move(loading)) start = local.value();
    }
    std::uint64_t examined = 0;
    for (Hash current = start; !current.is_zero();) {
        if (search_limit && examined >= *search_limit) {
            DRAV_LOG_DEBUG("drav_revision::find", "search limit reached");
            co_return std::nullopt;
        }
        ++examined;
        if (current.to_string().starts_with(text)) co_return current;
        auto loading = state::State::deserialize(repository, current);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return std::nullopt;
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
    auto it = std::lower_bound(items.begin(), items.end(), number,
                               [](const auto& item, std::uint64_t wanted) { return item.number < wanted; });
    if (it == items.end() || it->number != number) co_return std::nullopt;
    co_return it->signature;
}

}  // namespace drav_revision::revision::detail
