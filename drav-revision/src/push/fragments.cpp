// Asking the server which fragments it lacks, in batches, and uploading those in their stored
// form. Both passes run one task per batch or fragment, bound the tasks not yet collected, and
// keep the first failure while every task already started runs to its end.
#include <algorithm>
#include <exception>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/push/push.h"
#include "drav_storage/fragment.h"
#include "drav_storage/read/load_fragment.h"

namespace drav_revision::branch::push {

namespace rt = drav_base::runtime;
using drav_base::Address;
using drav_base::Err;
using drav_base::Result;
using drav_error_set::Location;

namespace {

constexpr const char* kTarget = "drav_revision::branch::push";
constexpr std::size_t kDefaultBatch = 1000;
// The two task limits count spawned tasks that have not been joined, not addresses. With full
// batches of 1000, 1000 query tasks cover a million addresses.
constexpr std::size_t kQueryTasks = 1000;
constexpr std::size_t kUploadTasks = 10000;

using Addresses = std::vector<Address>;

// The batch travels with its reply because the reply is positional: byte i speaks for batch[i].
// Keeping it also lets a refused batch be queued again.
struct Answer {
    Addresses batch;
    drav_base::Result<drav_base::Bytes, drav_transport::ProtocolError> bytes;
};

// The batch is sorted and stripped of repeats before it is sent, and returned in that same form.
// Changing it after the query would break the match between bytes and addresses. A batch {B, A, A}
// goes out as {A, B} and needs a two-byte answer.
rt::Task<Answer> query_batch(std::shared_ptr<drav_transport::StorageSession> session, Addresses batch) {
    std::sort(batch.begin(), batch.end());
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
    auto asking = session->query(batch);
    auto answer = co_await std::move(asking);
    co_return Answer{std::move(batch), std::move(answer)};
}

// What one finished query task gives the pass: nothing, a batch to ask again, or the error.
void take_answer(rt::JoinHandle<Answer>& handle, Addresses& pending, Addresses& missing,
                 std::optional<PushError>& failure) {
    std::optional<Answer> answer;
    try {
        // Taken from the handle before the failure check, so an exception thrown by a task is
        // caught here even when the pass has already failed.
        answer.emplace(handle.get());
    } catch (const std::exception& e) {
        if (!failure) failure = PushError::internal_with_context(std::string(e.what()), "query task panicked");
        return;
    }
    // Once a failure is set, later answers are dropped, busy replies included, so pending does not
    // grow again.
    if (failure) return;
    if (!answer->bytes) {
        // A busy server is no failure. The addresses go back to pending, where push_query cuts
        // them into batches anew, perhaps with other neighbours.
        if (answer->bytes.error().template get<kinds::SlowDown>()) {
            pending.insert(pending.end(), answer->batch.begin(), answer->batch.end());
            return;
        }
        failure = drav_error_set::forward_error<PushError>(std::move(answer->bytes).error(),
                                                           "querying server for existing fragments");
        return;
    }
    const drav_base::Bytes& bytes = answer->bytes.value();
    // An answer of another length would leave some addresses unanswered, and a fragment taken
    // for present would never be sent while the branch moves on the server.
    if (bytes.size() != answer->batch.size()) {
        failure = PushError::internal("query: Server returned query payload of wrong size, expected " +
                                      std::to_string(answer->batch.size()) + " got " + std::to_string(bytes.size()));
        return;
    }
    // A nonzero byte marks a fragment the server lacks. For batch {A, B, C} and bytes 0, 1, 0 only
    // B joins missing.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes.data()[i] != 0) missing.push_back(answer->batch[i]);
}

// Loads the fragment, sends it, then marks and counts it. A failed load or send returns early, so
// pushed counts only fragments the remote accepted. The parameters are taken by value because the
// coroutine runs on after the call that created it.
rt::Task<Result<void, PushError>> upload_one(repository::RepositoryRef repository,
                                             std::shared_ptr<drav_storage::StorageSession> session, Address address,
                                             std::shared_ptr<UploadProgress> progress) {
    using Out = Result<void, PushError>;
    auto store = repository->immutable_store();
    auto loading = drav_storage::read::read_raw(store, repository->id(), address, drav_storage::StoreMatch::MatchFull);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        // The error is converted first so that its kind can be tested. Only a missing address or
        // payload leads to the second lookup; any other error ends the task.
        auto first = drav_error_set::forward_error<immutable::ImmutableError>(std::move(loaded).error(),
                                                                              "loading raw fragment from store");
        if (!first.get<kinds::AddressNotFound>() && !first.get<kinds::PayloadNotFound>())
            co_return Out(Err(drav_error_set::forward_error<PushError>(std::move(first), "loading fragment payload")));
        // A fragment stored only under another context of the same hash is sent as it is.
        auto again = drav_storage::read::read_raw(store, repository->id(), address, drav_storage::StoreMatch::MatchHash);
        loaded = co_await std::move(again);
        if (!loaded) {
            auto second = drav_error_set::forward_error<immutable::ImmutableError>(std::move(loaded).error(),
                                                                                   "loading raw fragment from store");
            co_return Out(Err(drav_error_set::forward_error<PushError>(std::move(second), "loading fragment payload")));
        }
    }
    // Copied out before the next line moves from the loaded pair.
    drav_storage::Fragment fragment = loaded.value().first;
    drav_storage::SharedBytes payload = std::move(loaded).value().second;
    const std::uint64_t size = payload.size();
    // Grows before the send, while bytes_pushed grows only after success. A 4096-byte payload that
    // fails to upload raises bytes_sent by 4096 and leaves bytes_pushed as it was.
    progress->bytes_sent.fetch_add(size);
    auto storing = immutable::store_raw_remote_retry(session, address, fragment, payload);
    auto stored = co_await std::move(storing);
    if (!stored) {
        // A lost connection keeps its own kind, so the caller can tell it from the internal error
        // that wraps the rest.
        if (stored.error().get<kinds::Disconnected>()) co_return Out(Err(PushError(kinds::Disconnected{})));
        co_return Out(Err(PushError::internal_with_context(std::move(stored).error(), "putting fragment to remote")));
    }
    progress->bytes_pushed.fetch_add(size);
    // The local entry is marked as held by the remote, as a fetched fragment is.
    drav_storage::Fragment marked = fragment;
    // The flag is set on a copy and only after the send succeeded; set earlier, it could record a
    // fragment as remote-held that never arrived. The result of the put is ignored, so a failure
    // to store the mark does not fail the upload.
    marked.flags |= drav_storage::FLAG_REMOTE_HELD;
    (void)store->put(repository->id(), address, marked, std::nullopt, false);
    progress->pushed.fetch_add(1);
    co_return Out();
}

// An exception from the task becomes a PushError here, so it cannot escape into the loop that
// still has other tasks to join.
void take_upload(rt::JoinHandle<Result<void, PushError>>& handle, std::optional<PushError>& failure) {
    try {
        Result<void, PushError> done = handle.get();
        if (!done && !failure) failure = std::move(done).error();
    } catch (const std::exception& e) {
        if (!failure) failure = PushError::internal_with_context(std::string(e.what()), "fragment task panicked");
    }
}

}  // namespace

// Works in rounds: cut pending into batches, spawn a task for each, join them all, and go round
// again if busy replies refilled pending. The result is sorted and free of duplicates.
PushTask<Addresses> push_query(std::optional<std::uint64_t> batch_limit,
                               std::shared_ptr<drav_transport::StorageSession> session, Addresses addresses) {
    using Out = Result<Addresses, PushError>;
    if (addresses.empty()) co_return Out(std::move(addresses));
    const std::size_t asked = addresses.size();
    // An absent limit and a limit of 0 both select the default. A batch size of 0 would take
    // nothing off pending, and the spawning loop would not end.
    const std::size_t batch_size = batch_limit && *batch_limit != 0 ? static_cast<std::size_t>(*batch_limit) : kDefaultBatch;
    Addresses pending = std::move(addresses);
    Addresses missing;
    std::optional<PushError> failure;
    // Declared outside the loop so that one retry object serves all rounds.
    drav_storage::Retry retry{100, 10000, 0, 10, 0.1f};
    for (;;) {
        rt::JoinSet<Answer> tasks;
        while (!pending.empty() && !failure) {
            // Batches are cut from the tail, so shrinking pending moves no elements. 2500
            // addresses at the default size give batches of 1000, 1000 and 500.
            const std::size_t take = std::min(batch_size, pending.size());
            Addresses batch(pending.end() - static_cast<std::ptrdiff_t>(take), pending.end());
            pending.resize(pending.size() - take);
            tasks.spawn(rt::ObservedTask<Answer>(query_batch(session, std::move(batch))));
            // Joining can refill pending or set failure, which is why the enclosing loop tests
            // both before each batch.
            while (!failure && tasks.size() > kQueryTasks) {
                auto next = co_await tasks.join_next();
                if (next) take_answer(*next, pending, missing, failure);
            }
        }
        while (auto next = co_await tasks.join_next()) take_answer(*next, pending, missing, failure);
        if (failure) co_return Out(Err(std::move(*failure)));
        if (pending.empty()) break;
        // Batches the server was too busy for are asked again after a back-off.
        auto waiting = retry.wait();
        // When the back-off gives up, the query fails as a whole; a partial list would hide
        // fragments that were never answered for.
        if (!co_await std::move(waiting)) {
            co_return Out(Err(PushError::internal("Failed to query server for existing fragments")));
        }
    }
    // Repeats are removed only within a batch. An address listed twice in the input can land in
    // two batches and be reported missing by both.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    DRAV_LOG_DEBUG(kTarget, "Queried " + std::to_string(asked) + " fragments, " + std::to_string(missing.size()) +
                                " missing");
    co_return Out(std::move(missing));
}

PushTask<void> push_fragments(repository::RepositoryRef repository,
                              std::shared_ptr<drav_storage::StorageSession> session, Addresses missing,
                              std::shared_ptr<UploadProgress> progress) {
    using Out = Result<void, PushError>;
    if (missing.empty()) co_return Out();
    // Stored before the first spawn, so a reader never sees uploads counted against a total not
    // yet set.
    progress->total.store(missing.size());
    std::optional<PushError> failure;
    rt::JoinSet<Result<void, PushError>> tasks;
    for (const Address& address : missing) {
        // Stops new uploads only; those already spawned are still joined below.
        if (failure) break;
        // A zero hash names no fragment. It remains part of total, so pushed can end below that
        // number.
        if (address.hash.is_zero()) continue;
        tasks.spawn(rt::ObservedTask<Result<void, PushError>>(upload_one(repository, session, address, progress)));
        // After the 10001st spawn one upload is joined before another starts, which limits the
        // payloads held in memory.
        while (tasks.size() > kUploadTasks) {
            auto next = co_await tasks.join_next();
            if (next) take_upload(*next, failure);
        }
    }
    while (auto next = co_await tasks.join_next()) take_upload(*next, failure);
    if (failure) co_return Out(Err(std::move(*failure)));
    DRAV_LOG_DEBUG(kTarget, "Pushed " + std::to_string(missing.size()) + " fragments");
    co_return Out();
}

}  // namespace drav_revision::branch::push
