#pragma once
// How state code reads and writes its objects: the read options with fetched data kept
// locally, the write options every state object is stored with, and the list buffers of
// 32-byte block hashes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/state/repository.h"
#include "drav_revision/state/state_data.h"

namespace drav_revision::state::io {

// The repository's read options with remotely fetched data kept in the local store.
inline immutable::ReadOptions cached_read_options(const StateRepository& repository) {
    immutable::ReadOptions options = immutable::read_options_from_repository(repository);
    options.cache_local = true;
    return options;
}

// Every state object is stored in fixed 262,144-byte chunks with the object mark; the header
// also carries the root mark.
inline immutable::WriteOptions state_write_options(const StateRepository& repository, bool root) {
    immutable::WriteOptions options =
        drav_storage::WriteOptions::with_fixed_size_chunk(immutable::write_options_from_repository(repository), 262144);
    options.keep_local = true;
    options.header_bit17 = root;
    return options;
}

inline std::size_t list_entries(const std::vector<std::uint8_t>* list) { return list ? list->size() / 32 : 0; }

inline drav_base::Hash list_entry(const std::vector<std::uint8_t>& list, std::size_t index) {
    drav_base::Hash hash;
    std::memcpy(hash.bytes.data(), list.data() + index * 32, 32);
    return hash;
}

// `list` cut to whole entries and padded with zero hashes to `count` entries; a longer list is
// kept as it is.
inline std::shared_ptr<const std::vector<std::uint8_t>> pad_list(std::vector<std::uint8_t> list, std::size_t count) {
    list.resize(list.size() / 32 * 32);
    if (list.size() < count * 32) list.resize(count * 32, 0);
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(list));
}

// The list padded with zero hashes to `count` entries; a longer list is kept as it is.
inline std::shared_ptr<const std::vector<std::uint8_t>> padded_list(std::span<const std::uint8_t> bytes,
                                                                    std::size_t count) {
    const std::size_t whole = bytes.size() / 32 * 32;
    return pad_list(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole)), count);
}

// Where a block list of `size` bytes is decoded in place: into `list`, unless it is longer than
// any list can be.
inline auto list_placement(std::vector<std::uint8_t>& list) {
    return [&list](std::uint64_t size) -> std::span<std::uint8_t> {
        if (size > std::uint64_t{32} * MAX_BLOCK_COUNT) return {};
        list.resize(static_cast<std::size_t>(size));
        return {list.data(), list.size()};
    };
}

// The block list stored under `hash`, padded to `count` entries; decoded and checked straight
// into the list when the local store holds it.
inline drav_base::runtime::Task<
    drav_base::Result<std::shared_ptr<const std::vector<std::uint8_t>>, immutable::ImmutableError>>
read_list(RepositoryRef repository, drav_base::Hash hash, std::size_t count) {
    std::vector<std::uint8_t> list;
    const immutable::ReadOptions options = cached_read_options(*repository);
    auto reading = immutable::read_placed(options, std::move(repository),
                                          drav_base::Address::zero_context_hash(hash),
                                          list_placement(list));
    auto read = co_await std::move(reading);
    if (!read) co_return drav_base::Err(std::move(read).error());
    if (read.value()) co_return padded_list(read.value()->span(), count);
    co_return pad_list(std::move(list), count);
}

// The same list at once, on the caller's thread, when the local store holds it whole and it
// checks; null otherwise, and the caller reads it with `read_list`, which also reports why.
inline std::shared_ptr<const std::vector<std::uint8_t>> read_list_now(const StateRepository& repository,
                                                                      const drav_base::Hash& hash, std::size_t count) {
    std::vector<std::uint8_t> list;
    const bool placed = immutable::place_local_now(cached_read_options(repository), repository,
                                                   drav_base::Address::zero_context_hash(hash),
                                                   list_placement(list));
    if (!placed) return nullptr;
    return pad_list(std::move(list), count);
}

}  // namespace drav_revision::state::io
