/*
 * Walks content addresses down through their fragment lists and returns the addresses reached, on
 * request without those the store flags as held remotely. collect_new_addresses runs one examine
 * task per address, and examine calls back into collect_new_addresses for the children of a
 * fragmented one, so the recursion ends at unfragmented content. The tasks return their own
 * vectors, which take appends in the awaiting coroutine, so results come in order of completion
 * and can hold duplicates. collect_diff_addresses is a separate, synchronous merge that keeps what
 * the second of two sorted lists has beyond the first.
 */
#include "drav_revision/state/collect_addresses.h"

#include <exception>
#include <optional>

#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/immutable/session.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/read/load_fragment.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Address;
using immutable::ImmutableError;

namespace {

// Bounds the tasks one call leaves running; a nested call for a fragment list has a window of its
// own.
constexpr std::size_t kWindow = 1000;

using Collected = drav_base::Result<std::vector<Address>, ImmutableError>;

struct TaskFailure {
    std::string text;
    std::string message() const { return text; }
};

rt::Task<std::vector<Address>> examine(Address address, std::shared_ptr<immutable::ContentRepository> repository,
                                       bool exclude_marked) {
    std::vector<Address> found;
    auto queried = repository->immutable_store()->query(repository->id(), address, drav_storage::StoreMatch::MatchFull);
    // An address the store cannot answer for counts as found and is not followed further.
    if (!queried) {
        found.push_back(address);
        co_return found;
    }
    const auto [header, match] = queried.value();
    if (header.flags & drav_storage::FLAG_FRAGMENTED) {
        auto loading = drav_storage::read::load_fragment(repository->immutable_store(), repository->id(), address,
                                                         immutable::read_options_from_repository(*repository),
                                                         immutable::resolve_session(repository));
        auto loaded = co_await std::move(loading);
        if (loaded) {
            // The view reads the bytes in place, so they are brought to 8-byte alignment first,
            // and list has to outlive view.
            const drav_storage::SharedBytes list = drav_base::typed_bytes::to_aligned(loaded.value().second, 8);
            const drav_storage::FragmentListView view(list.span());
            std::vector<Address> children;
            children.reserve(view.size());
            // The list supplies just hashes; the children take the context of the address that
            // holds them.
            for (std::size_t i = 0; i < view.size(); ++i) children.emplace_back(view.hash(i), address.context);
            auto expanding = collect_new_addresses(std::move(children), repository, exclude_marked);
            auto expanded = co_await std::move(expanding);
            if (expanded) found = std::move(expanded).value();
        }
    }
    const bool marked = match == drav_storage::StoreMatch::MatchFull && (header.flags & drav_storage::FLAG_REMOTE_HELD);
    if (!(exclude_marked && marked)) found.push_back(address);
    co_return found;
}

// Files one finished task; false when the runtime reports it as failed.
bool take(std::optional<rt::JoinHandle<std::vector<Address>>>& finished, std::vector<Address>& result,
          std::optional<ImmutableError>& failure) {
    try {
        std::vector<Address> found = finished->get();
        result.insert(result.end(), found.begin(), found.end());
        return true;
    } catch (const std::exception& e) {
        failure.emplace(ImmutableError::internal_with_context(TaskFailure{e.what()}, "Task failure"));
        return false;
    }
}

}  // namespace

// Both lists must be sorted ascending. One entry of old cancels one equal entry of added. With old
// {2,5} and added {1,2,7}: 1 is kept, 2 matches and both sides advance, 5 is below 7 and is the
// last of old, so the loop ends and the tail copy adds 7, giving {1,7}.
std::vector<Address> collect_diff_addresses(std::vector<Address> old, std::vector<Address> added) {
    std::vector<Address> result;
    result.reserve(added.size());
    // The loop reads old[k] before any bounds check, so an empty old has to leave here.
    if (old.empty()) return added;
    std::size_t j = 0;
    std::size_t k = 0;
    while (j < added.size()) {
        if (old[k] == added[j]) {
            ++j;
            if (k + 1 < old.size()) {
                ++k;
            } else {
                // j is already past the match, so the tail copy below does not bring it back.
                break;
            }
        } else if (old[k] < added[j]) {
            if (k + 1 < old.size()) {
                ++k;
            } else {
                break;
            }
        } else {
            result.push_back(added[j]);
            ++j;
        }
    }
    result.insert(result.end(), added.begin() + static_cast<long>(j), added.end());
    return result;
}

rt::Task<Collected> collect_new_addresses(std::vector<Address> addresses,
                                          std::shared_ptr<immutable::ContentRepository> repository, bool exclude_marked) {
    std::vector<Address> result;
    result.reserve(addresses.size());
    rt::JoinSet<std::vector<Address>> tasks;
    std::optional<ImmutableError> failure;
    for (const Address& address : addresses) {
        if (address.hash.is_zero()) continue;
        tasks.spawn(rt::ObservedTask<std::vector<Address>>(examine(address, repository, exclude_marked)));
        // Checked after the spawn: the 1001st task makes the loop wait until 1000 are left.
        while (tasks.size() > kWindow) {
            auto finished = co_await tasks.join_next();
            // A task that cannot be joined ends the call; dropping the set stops the rest.
            if (!take(finished, result, failure)) co_return drav_base::Err(std::move(*failure));
        }
    }
    while (auto finished = co_await tasks.join_next())
        if (!take(finished, result, failure)) co_return drav_base::Err(std::move(*failure));
    co_return result;
}

}  // namespace drav_revision::state
