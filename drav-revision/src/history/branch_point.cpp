#include "drav_revision/history/branch_point.h"

#include <algorithm>
#include <unordered_map>

#include "../revision/remote_revision.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/state/state.h"

namespace drav_revision::history {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using Out = drav_base::Result<BranchPoint, HistoryError>;

namespace {

constexpr int kStepsPerPass = 10;

struct Side {
    Hash cursor;
    std::vector<Hash> list;
    std::unordered_map<Hash, std::size_t> index;  // first position of each hash in `list`
    std::size_t pass_start = 0;
    bool active = true;

    void push(const Hash& hash) {
        index.emplace(hash, list.size());
        list.push_back(hash);
    }
    std::optional<std::size_t> find(const Hash& hash, std::size_t below) const {
        auto it = index.find(hash);
        if (it == index.end() || it->second >= below) return std::nullopt;
        return it->second;
    }
};

// Up to ten local steps; a state missing from the local store stops the side's local walk.
rt::Task<drav_base::Result<void, HistoryError>> walk_locally(repository::RepositoryRef repository, Side& side) {
    using R = drav_base::Result<void, HistoryError>;
    for (int step = 0; step < kStepsPerPass && side.active && !side.cursor.is_zero(); ++step) {
        side.push(side.cursor);
        if (!immutable::is_stored_local(*repository, drav_base::Address::zero_context_hash(side.cursor))) {
            side.active = false;
            break;
        }
        auto loading = state::State::deserialize(repository, side.cursor);
        auto loaded = co_await std::move(loading);
        if (!loaded) {
            const Hash at = side.cursor;
            co_return R(Err(drav_error_set::forward_error<HistoryError>(
                std::move(loaded).error(), "failed to deserialize state " + at.to_string())));
        }
        side.cursor = loaded.value()->parent_self();
    }
    co_return R();
}

// The rest of an inactive side's line from the remote's revision list: appended newest first,
// leaving out what the side already holds. The side asks once; afterwards it has nothing more.
rt::Task<void> walk_remotely(std::shared_ptr<drav_transport::traits::Revision> client, Side& side) {
    if (side.cursor.is_zero()) co_return;
    const Hash start = side.cursor;
    side.cursor = Hash();
    if (!client) co_return;
    auto listing = client->revision_list(drav_transport::types::RevisionListStart(start));
    auto listed = co_await std::move(listing);
    if (!listed) co_return;
    auto items = std::move(listed).value().items;
    std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.number > y.number; });
    for (const auto& item : items) {
        if (!side.index.contains(item.signature)) side.push(item.signature);
    }
}

}  // namespace

rt::Task<Out> find_branch_point(repository::RepositoryRef repository, Hash a, Hash b) {
    if (a.is_zero() && b.is_zero()) co_return Out(Err(HistoryError::internal("failed to find a branch point")));
    Side sides[2];
    sides[0].cursor = a;
    sides[1].cursor = b;
    std::shared_ptr<drav_transport::traits::Revision> client;
    bool asked_for_client = false;
    for (;;) {
        for (Side& side : sides) {
            side.pass_start = side.list.size();
            if (!side.active) continue;
            auto walking = walk_locally(repository, side);
            if (auto walked = co_await std::move(walking); !walked) co_return Out(Err(std::move(walked).error()));
        }
        if (!sides[0].active || !sides[1].active) {
            if (!asked_for_client) {
                asked_for_client = true;
                auto opening = revision::detail::revision_service(repository);
                client = co_await std::move(opening);
            }
            for (Side& side : sides) {
                if (side.active) continue;
                auto walking = walk_remotely(client, side);
                co_await std::move(walking);
            }
        }
        Side& sa = sides[0];
        Side& sb = sides[1];
        // A hash new to B found anywhere in A, then a hash new to A among B's earlier entries;
        // the lowest new index wins.
        for (std::size_t j = sb.pass_start; j < sb.list.size(); ++j) {
            if (auto k = sa.find(sb.list[j], sa.list.size())) {
                BranchPoint found{{sa.list.begin(), sa.list.begin() + *k}, sb.list[j], {sb.list.begin(), sb.list.begin() + j}};
                co_return Out(std::move(found));
            }
        }
        for (std::size_t i = sa.pass_start; i < sa.list.size(); ++i) {
            if (auto j = sb.find(sa.list[i], sb.pass_start)) {
                BranchPoint found{{sa.list.begin(), sa.list.begin() + i}, sa.list[i], {sb.list.begin(), sb.list.begin() + *j}};
                co_return Out(std::move(found));
            }
        }
        const bool a_done = sa.cursor.is_zero() || (!sa.active && sa.cursor.is_zero());
        const bool b_done = sb.cursor.is_zero() || (!sb.active && sb.cursor.is_zero());
        if (a_done && b_done) co_return Out(BranchPoint{std::move(sa.list), Hash(), std::move(sb.list)});
    }
}

}  // namespace drav_revision::history
