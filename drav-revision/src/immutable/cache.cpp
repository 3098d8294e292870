/*
 * Copies immutable objects from the remote into the repository's local store. cache() works in
 * passes: each asks the store in batches which addresses it lacks, fetches those through one
 * shared session, and lets Pass::handle queue a local record for each object that arrives. When
 * descending, handle also gathers the pieces named by fetched lists, and these form the next pass.
 * A failed connection or session ends the call with an error; later failures of single checks,
 * fetches or records are dropped and the rest goes on.
 */
#include "drav_revision/immutable/cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_storage/fragment/fragment_list.h"

namespace drav_revision::immutable {

namespace rt = drav_base::runtime;
using drav_base::Address;
using drav_storage::Fragment;
using drav_storage::SharedBytes;

namespace {

constexpr std::size_t kExistBatch = 100;
// The limit is tested after a spawn, so the 1001st get is started and then one is joined before
// another address is requested.
constexpr std::size_t kOutstanding = 1000;

using Presence = std::pair<std::vector<Address>, drav_base::Result<std::vector<drav_storage::StoreMatch>, drav_storage::StoreError>>;
using Fetched = drav_base::Result<std::pair<Fragment, SharedBytes>, drav_storage::ProtocolError>;

// Sorted, without duplicates, without a leading empty object.
void normalise(std::vector<Address>& addresses) {
    // unique removes equal neighbours only, so the sort has to come first; the zero-hash test
    // below also relies on the order, as it looks at the front alone.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (!addresses.empty() && addresses.front().hash.is_zero()) addresses.erase(addresses.begin());
}

rt::Task<Presence> check_presence(std::shared_ptr<drav_storage::ImmutableStore> store, drav_base::Context partition,
                                  std::vector<Address> chunk) {
    auto answers = store->exist_batch(partition, chunk, drav_storage::StoreMatch::MatchHash);
    // The chunk travels with its answers because the answers carry no address: answer i belongs to
    // chunk[i].
    co_return Presence{std::move(chunk), std::move(answers)};
}

rt::Task<std::pair<Address, Fetched>> fetch(std::shared_ptr<drav_storage::StorageSession> session, Address address) {
    auto getting = session->get(address);
    Fetched fetched = co_await std::move(getting);
    co_return std::pair<Address, Fetched>{address, std::move(fetched)};
}

rt::Task<void> record(std::shared_ptr<drav_storage::ImmutableStore> store, drav_base::Context partition, Address address,
                      Fragment fragment, SharedBytes payload) {
    // A record that cannot be made is fetched again by the read that needs it.
    (void)store->put(partition, address, fragment, std::move(payload), false);
    // The only coroutine keyword in the body: without it this would be an ordinary function that
    // returns no task.
    co_return;
}

// State of one pass. The spawned tasks work on copies and never touch it; only cache() and handle,
// which cache() calls directly, do, so next needs no lock.
struct Pass {
    std::shared_ptr<ContentRepository> repository;
    std::shared_ptr<drav_storage::StorageSession> session;
    bool descend = false;
    rt::JoinSet<std::pair<Address, Fetched>> gets;
    rt::JoinSet<void> puts;
    std::vector<Address> next;

    void handle(std::optional<rt::JoinHandle<std::pair<Address, Fetched>>>& finished) {
        std::optional<std::pair<Address, Fetched>> got;
        try {
            got.emplace(finished->get());
        } catch (const std::exception&) {
            // One lost fetch does not end the pass; the address stays unrecorded and its pieces
            // unvisited.
            return;
        }
        if (!got->second) return;
        auto [fragment, payload] = std::move(got->second).value();
        if (descend && (fragment.flags & drav_storage::FLAG_FRAGMENTED)) {
            const SharedBytes aligned = drav_base::typed_bytes::to_aligned(payload, 8);
            const drav_storage::FragmentListView view(aligned.span());
            // Pieces inherit the context of the list that names them: a list of three hashes adds
            // three addresses to next.
            for (std::size_t i = 0; i < view.size(); ++i) next.emplace_back(view.hash(i), got->first.context);
        }
        // The payload is moved away here, so the list has to be read before this point.
        puts.spawn(rt::ObservedTask<void>(
            record(repository->immutable_store(), repository->id(), got->first, fragment, std::move(payload))));
    }
};

}  // namespace

rt::Task<drav_base::Result<std::uint64_t, ImmutableError>> cache(std::shared_ptr<ContentRepository> repository,
                                                                 std::vector<Address> addresses, bool descend) {
    auto connecting = repository->remote();
    auto remote = drav_error_set::forward<ImmutableError>(co_await std::move(connecting), "connecting to remote for cache");
    if (!remote) co_return drav_base::Err(std::move(remote).error());
    std::string client_id(interface::execution_context()->client_id_text());
    auto opening = remote.value()->session(client_id, repository->id());
    auto session = drav_error_set::forward<ImmutableError>(co_await std::move(opening),
                                                           "connecting to remote storage for cache");
    if (!session) co_return drav_base::Err(std::move(session).error());

    normalise(addresses);
    std::vector<Address> pending = std::move(addresses);
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    std::uint64_t fetched = 0;
    // A list already in the store is not fetched, so its pieces are not walked. Without descend,
    // next stays empty and one pass is all.
    while (!pending.empty()) {
        total += pending.size();
        Pass pass{repository, session.value(), descend, {}, {}, {}};
        rt::JoinSet<Presence> checks;
        // Cuts batches from the back: 250 addresses give [150, 250), [50, 150) and [0, 50). Each
        // task owns a copy of its slice, so replacing pending later does not affect it.
        for (std::size_t end = pending.size(); end > 0;) {
            const std::size_t begin = end > kExistBatch ? end - kExistBatch : 0;
            checks.spawn(rt::ObservedTask<Presence>(check_presence(
                repository->immutable_store(), repository->id(),
                std::vector<Address>(pending.begin() + static_cast<long>(begin), pending.begin() + static_cast<long>(end)))));
            end = begin;
        }
        std::uint64_t requested = 0;
        while (auto checked = co_await checks.join_next()) {
            std::optional<Presence> presence;
            try {
                presence.emplace(checked->get());
            } catch (const std::exception&) {
                continue;
            }
            const auto& [chunk, answers] = *presence;
            // A failed answer or one of the wrong length skips the whole chunk, which keeps index
            // i valid for both vectors below.
            if (!answers || answers.value().size() != chunk.size()) continue;
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                if (answers.value()[i] != drav_storage::StoreMatch::MatchNone) continue;
                ++requested;
                pass.gets.spawn(rt::ObservedTask<std::pair<Address, Fetched>>(fetch(pass.session, chunk[i])));
                // Gets and puts stay at about a thousand outstanding each.
                while (pass.gets.size() > kOutstanding) {
                    auto finished = co_await pass.gets.join_next();
                    pass.handle(finished);
                }
                // Awaited in place: a helper task finishing at once on every address would
                // nest one resumption per address.
                while (pass.puts.size() > kOutstanding) (void)co_await pass.puts.join_next();
            }
        }
        // Gets are emptied before puts because handle starts puts, and before next is taken
        // because handle fills it.
        while (auto finished = co_await pass.gets.join_next()) {
            pass.handle(finished);
            while (pass.puts.size() > kOutstanding) (void)co_await pass.puts.join_next();
        }
        while (auto done = co_await pass.puts.join_next()) (void)done;
        // Counts requests issued, whether or not the fetch succeeded.
        fetched += requested;
        pending = std::move(pass.next);
        // Two lists can name the same piece. Duplicates are removed within a pass only; an address
        // seen in an earlier pass is checked against the store again.
        normalise(pending);
    }
    if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        DRAV_LOG_DEBUG("drav_revision::immutable", "Cached " + std::to_string(fetched) + " / " + std::to_string(total) +
                                                       " immutable fragments from remote in " + seconds + "s");
    }
    co_return fetched;
}

}  // namespace drav_revision::immutable
