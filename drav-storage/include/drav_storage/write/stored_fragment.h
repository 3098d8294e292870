#pragma once
// What a chunk or list-piece store task reports, and how its failures are collected.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "drav_base/runtime/join_set.h"
#include "drav_base/types/hash.h"
#include "drav_storage/errors/storage_error.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/result.h"
#include "drav_storage/write/store_leader.h"

namespace drav_storage {

struct StoredFragment {
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
    drav_base::Address address;
};

using StoredFragmentResult = Result<StoredFragment, StorageError>;

// Hashes one chunk or list piece into its address under `context` and, unless only the hash
// is wanted, stores it with a fragment memory permit held; reports where its entry goes.
drav_base::runtime::Task<StoredFragmentResult> hash_and_store_fragment(
    SharedBytes bytes, std::uint64_t index, std::uint64_t offset, Fragment header, drav_base::Context partition,
    drav_base::Context context, std::shared_ptr<ImmutableStore> store, std::shared_ptr<StorageSession> session,
    std::shared_ptr<WriteTracker> tracker, bool keep_local, bool hash_only);

// Collects every task of the set in the order they finish: each success writes its entry
// at its own index of `entries`; the first failure is kept, later ones are dropped.
inline drav_base::runtime::Task<std::optional<StorageError>> collect_stored_fragments(
    drav_base::runtime::JoinSet<StoredFragmentResult>& set, std::uint8_t* entries) {
    std::optional<StorageError> failure;
    while (true) {
        auto finished = co_await set.join_next();
        if (!finished) break;
        try {
            StoredFragmentResult result = finished->get();
            if (result) {
                const StoredFragment& piece = result.value();
                FragmentListEntry{piece.address.hash, piece.offset}.write_to(entries +
                                                                             piece.index * FRAGMENT_LIST_ENTRY_SIZE);
            } else if (!failure) {
                failure.emplace(std::move(result).error());
            }
        } catch (const std::exception& e) {
            if (!failure)
                failure.emplace(
                    StorageError::internal_with_context(drav_error_set::StringError{e.what()}, "task failure"));
        }
    }
    co_return failure;
}

}  // namespace drav_storage
