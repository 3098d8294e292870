/*
 * Stores single fragments, skipping those already held and letting one writer lead while others
 * with the same key follow. Input is validated first, then the work either goes to a tracker,
 * which lets the caller continue, or runs inline to its end. A leader holds an in-flight guard
 * whose destruction cancels the token its followers await. That token says only that the leader
 * has finished, so followers look in the store to learn whether it succeeded.
 */
#include "drav_storage/write/store_fragment.h"

#include <string>

#include "drav_storage/compression/compress.h"
#include "drav_storage/content_hash/hash.h"

namespace drav_storage {

namespace rt = drav_base::runtime;

namespace {

// The store holds this very fragment with its payload here or on the remote.
bool held_after_leader(ImmutableStore& store, const drav_base::Context& partition, const drav_base::Address& address,
                       QueryResult* out) {
    auto queried = store.query(partition, address, StoreMatch::MatchFull);
    // A failed query counts as not held, so the follower reports a leader failure rather than a
    // success it cannot prove.
    if (!queried) return false;
    const auto& [header, match] = queried.value();
    // Either flag is enough here, whatever the follower itself asked for; a full match with
    // neither flag does not count.
    if (match != StoreMatch::MatchFull || !(header.flags & (FLAG_REMOTE_HELD | FLAG_PAYLOAD_LOCAL))) return false;
    if (out) *out = queried.value();
    return true;
}

StorageError leader_failed(const drav_base::Address& address) {
    return StorageError::internal("leader upload failed for " + address.to_string());
}

// Returns without waiting for an upload. Unless the fragment was already stored, a success here
// means only that the work was registered with the tracker, and a later failure does not show in
// this result.
rt::Task<Result<WriteResult, StorageError>> store_fragment_dispatched(
    SharedBytes content, drav_base::Context partition, drav_base::Address address, Fragment fragment,
    MemoryPermit memory_permit, std::shared_ptr<ImmutableStore> store, std::shared_ptr<StorageSession> session,
    std::shared_ptr<WriteTracker> tracker, bool keep_local) {
    // The key is claimed before the store is queried, so another writer that claims the same key
    // cannot start between the query and the launch of the leader.
    auto acquired = try_acquire_in_flight(partition, address);
    if (auto* token = std::get_if<CancellationToken>(&acquired)) {
        // A follower uploads nothing, so it gives up its bytes and then its memory permit before
        // it starts to wait.
        content = SharedBytes();
        memory_permit.reset();
        tracker->register_follower(follower_future(store, partition, address, *token));
        co_return WriteResult{address, fragment};
    }
    auto& guard = std::get<StoreInFlightGuard>(acquired);
    QueryResult existing = query_match_full(*store, partition, address);
    // Returns the header found in the store, which may differ from the one passed in. The guard is
    // still inside acquired, so this return also frees the key and wakes any followers.
    if (already_stored(existing, keep_local, session != nullptr)) co_return WriteResult{address, existing.first};
    // The guard travels with the upload, so the key stays claimed after this function has
    // returned.
    tracker->spawn_leader(leader_body(std::move(store), std::move(session), partition, address, fragment,
                                      std::move(content), existing, keep_local, std::move(memory_permit),
                                      std::optional<StoreInFlightGuard>(std::move(guard))));
    co_return WriteResult{address, fragment};
}

// Waits for the upload, its own or that of another leader, so the result tells whether the
// fragment was stored.
rt::Task<Result<WriteResult, StorageError>> store_fragment_inline(
    SharedBytes content, drav_base::Context partition, drav_base::Address address, Fragment fragment,
    MemoryPermit memory_permit, std::shared_ptr<ImmutableStore> store, std::shared_ptr<StorageSession> session,
    bool keep_local) {
    QueryResult existing = query_match_full(*store, partition, address);
    if (already_stored(existing, keep_local, session != nullptr)) co_return WriteResult{address, existing.first};

    // Stays empty without a session: such writes neither claim the key nor wait for others.
    std::optional<StoreInFlightGuard> guard;
    if (session) {
        auto acquired = try_acquire_in_flight(partition, address);
        if (auto* token = std::get_if<CancellationToken>(&acquired)) {
            // token points into acquired, which stays alive in the coroutine frame across this
            // wait.
            co_await token->cancelled();
            memory_permit.reset();
            content = SharedBytes();
            // The other leader may have failed: only a record in the store proves the store.
            QueryResult recorded;
            if (!held_after_leader(*store, partition, address, &recorded)) co_return Err(leader_failed(address));
            co_return WriteResult{address, recorded.first};
        }
        // Moved out because acquired ends with this block; left there, the guard would release the
        // key before the upload starts.
        guard.emplace(std::move(std::get<StoreInFlightGuard>(acquired)));
    }
    co_return co_await leader_body(std::move(store), std::move(session), partition, address, fragment,
                                   std::move(content), existing, keep_local, std::move(memory_permit),
                                   std::move(guard));
}

}  // namespace

// Asks whether the record already meets this caller's needs. A full match held only on the remote
// satisfies a caller with a session and keep_local false, but not one with keep_local true. With
// neither demand, the full match alone is enough.
bool already_stored(const QueryResult& stored, bool keep_local, bool has_session) {
    const auto& [header, match] = stored;
    return match == StoreMatch::MatchFull && (!keep_local || (header.flags & FLAG_PAYLOAD_LOCAL)) &&
           (!has_session || (header.flags & FLAG_REMOTE_HELD));
}

// Once the checks pass, the content is not empty, has exactly size_payload bytes and is no larger
// than the threshold. Both storing paths receive it in that state.
rt::Task<Result<WriteResult, StorageError>> store_fragment(SharedBytes content, drav_base::Context partition,
                                                           drav_base::Address address, Fragment fragment,
                                                           MemoryPermit memory_permit,
                                                           std::shared_ptr<ImmutableStore> store,
                                                           std::shared_ptr<StorageSession> session,
                                                           std::shared_ptr<WriteTracker> tracker, bool keep_local) {
    if (address.hash.is_zero() || content.empty() || fragment.size_payload == 0)
        co_return Err(StorageError::internal("zero size or zero hash buffers can not be stored"));
    // A payload of exactly the threshold is accepted. This test precedes the length comparison, so
    // a header that claims too much is reported as Oversized even if the buffer is short.
    if (fragment.size_payload > FRAGMENT_SIZE_THRESHOLD)
        co_return Err(StorageError(drav_base::error::Oversized{
            "fragment size_payload " + std::to_string(fragment.size_payload) + " exceeds FRAGMENT_SIZE_THRESHOLD " +
            std::to_string(FRAGMENT_SIZE_THRESHOLD) + " on store_fragment"}));
    if (content.size() != fragment.size_payload)
        co_return Err(StorageError::internal("store_fragment buffer length mismatch: buffer " +
                                             std::to_string(content.size()) + " vs size_payload " +
                                             std::to_string(fragment.size_payload)));
    // The presence of a tracker selects the path: with one the upload is handed over, without one
    // it is awaited here.
    if (tracker)
        co_return co_await store_fragment_dispatched(std::move(content), partition, address, fragment,
                                                     std::move(memory_permit), std::move(store), std::move(session),
                                                     std::move(tracker), keep_local);
    co_return co_await store_fragment_inline(std::move(content), partition, address, fragment,
                                             std::move(memory_permit), std::move(store), std::move(session),
                                             keep_local);
}

// Takes the store and token by value and holds no payload, so a waiting follower keeps no fragment
// bytes in memory.
rt::Task<Status<StorageError>> follower_future(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                                               drav_base::Address address, CancellationToken token) {
    co_await token.cancelled();
    if (!held_after_leader(*store, partition, address, nullptr)) co_return Err(leader_failed(address));
    co_return Status<StorageError>{};
}

rt::Task<Result<WriteResult, StorageError>> hash_and_store(SharedBytes bytes, Fragment header,
                                                           drav_base::Context partition, drav_base::Context context,
                                                           std::shared_ptr<ImmutableStore> store,
                                                           std::shared_ptr<StorageSession> session,
                                                           std::shared_ptr<WriteTracker> tracker, bool keep_local,
                                                           bool hash_only) {
    drav_base::Address address(hash::hash_slice(bytes.span()), context);
    // Leaves before the permit and the checks in store_fragment, so the header comes back
    // unchecked and the store is not touched.
    if (hash_only) co_return WriteResult{address, header};
    // Acquired before any store work, and sized while bytes is still intact, since the call below
    // moves it away.
    auto permit = co_await concurrency::acquire_fragment_memory_permit(bytes.size());
    co_return co_await store_fragment(std::move(bytes), partition, address, header, std::move(permit),
                                      std::move(store), std::move(session), std::move(tracker), keep_local);
}

}  // namespace drav_storage
