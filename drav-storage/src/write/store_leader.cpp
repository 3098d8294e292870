/*
 * Carries out one fragment write: it reuses a local payload already held under the same hash or
 * compresses the new one, uploads it if there is a session and no remote copy yet, then records
 * the header in the local store. leader_body drives these steps and passes one fragment and
 * content pair through them, so what is uploaded is also what is recorded. remote_put_retry and
 * write_raw wrap the two puts in the same kind of loop, which repeats only on SlowDown.
 * query_match_full yields the QueryResult form that leader_body takes as its existing record.
 */
#include "drav_storage/write/store_leader.h"

#include "drav_storage/compression/pool.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/limits/retry.h"

namespace drav_storage {

namespace rt = drav_base::runtime;

// A failed query looks the same as an absent record: the error is dropped and the answer is
// MatchNone.
QueryResult query_match_full(ImmutableStore& store, const drav_base::Context& partition,
                             const drav_base::Address& address) {
    auto result = store.query(partition, address, StoreMatch::MatchFull);
    if (!result) return {Fragment{}, StoreMatch::MatchNone};
    return std::move(result).value();
}

rt::Task<Result<WriteResult, StorageError>> leader_body(std::shared_ptr<ImmutableStore> store,
                                                        std::shared_ptr<StorageSession> session,
                                                        drav_base::Context partition, drav_base::Address address,
                                                        Fragment fragment, SharedBytes content, QueryResult existing,
                                                        bool keep_local, MemoryPermit memory_permit,
                                                        std::optional<StoreInFlightGuard> guard) {
    const auto& [existing_header, existing_match] = existing;
    // Any match with a local payload is worth reading back, since only the bytes matter here. The
    // remote flag counts only on a full match.
    bool have_local = existing_match != StoreMatch::MatchNone && (existing_header.flags & FLAG_PAYLOAD_LOCAL);
    const bool remote_done = existing_match == StoreMatch::MatchFull && (existing_header.flags & FLAG_REMOTE_HELD);

    // A record of the same hash that keeps its payload saves a compression, once its bytes
    // are proven to be this content.
    if (have_local) {
        auto stored = store->get(partition, address, StoreMatch::MatchHash);
        // Cleared until the bytes are proven: a failed get, a failed hash or a different hash each
        // leave it false, and the new content goes on to compression.
        have_local = false;
        if (stored) {
            auto& [stored_header, stored_payload] = stored.value();
            auto stored_hash = hash::hash_fragment(stored_header, stored_payload.span());
            if (stored_hash && stored_hash.value() == address.hash) {
                // Header and payload are replaced together, because the flags and size_payload
                // describe how these very bytes are encoded.
                fragment = stored_header;
                content = std::move(stored_payload);
                have_local = true;
            }
        }
    }

    const std::uint32_t mode = compression_mode();
    if (!have_local && mode != ModeNone) {
        auto compressed = co_await pool::compress_async(fragment, content, mode);
        // A refused or unprofitable compression leaves the fragment raw.
        if (compressed) std::tie(fragment, content) = std::move(compressed).value();
    }

    std::optional<SharedBytes> local_payload;
    // Each branch sets or clears FLAG_REMOTE_HELD itself, since a header taken from a stored
    // record brings its own value of that bit.
    if (remote_done) {
        fragment.flags |= FLAG_REMOTE_HELD;
        if (keep_local) local_payload = content;
    } else if (!session) {
        fragment.flags &= REMOTE_CLEAR_MASK;
        local_payload = content;
    } else {
        auto uploaded = co_await remote_put_retry(session, address, fragment, content);
        if (uploaded) {
            fragment.flags |= FLAG_REMOTE_HELD;
            if (keep_local) local_payload = content;
        } else {
            // A failed upload never fails the write: the fragment stays local for a later push.
            fragment.flags &= REMOTE_CLEAR_MASK;
            local_payload = content;
        }
    }

    auto recorded = co_await write_raw(store, partition, address, fragment, std::move(local_payload));

    // The record is complete before the entry ends, so woken waiters find it.
    memory_permit.reset();
    // Released here and not with the coroutine frame, and before the error check, so a failed
    // record lets go of them as well.
    guard.reset();
    session.reset();
    content = SharedBytes();
    if (!recorded) co_return Err(std::move(recorded).error());
    co_return WriteResult{address, fragment};
}

rt::Task<Status<StorageError>> remote_put_retry(std::shared_ptr<StorageSession> session, drav_base::Address address,
                                                Fragment fragment, SharedBytes payload) {
    Retry retry = store_retry();
    while (true) {
        auto put = co_await session->put(address, fragment, payload);
        if (put) co_return Status<StorageError>{};
        ProtocolError error = std::move(put).error();
        if (error.get<drav_base::error::SlowDown>()) {
            // A false wait means no further attempt is allowed, and the caller then gets SlowDown.
            // Other errors return at once.
            if (co_await retry.wait()) continue;
            co_return Err(StorageError(drav_base::error::SlowDown{}));
        }
        co_return Err(protocol_error_to_storage(std::move(error), address));
    }
}

rt::Task<Status<StorageError>> write_raw(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                                         drav_base::Address address, Fragment fragment,
                                         std::optional<SharedBytes> payload) {
    Retry retry = store_retry();
    while (true) {
        // The payload is passed without a move, so that the next round of the loop still has it.
        auto put = store->put(partition, address, fragment, payload, false);
        if (put) co_return Status<StorageError>{};
        if (put.error().kind() == StoreError::Kind::SlowDown) {
            if (co_await retry.wait()) continue;
            co_return Err(StorageError(drav_base::error::SlowDown{}));
        }
        co_return Err(store_error_to_storage(put.error(), address, "store put failed"));
    }
}

}  // namespace drav_storage
