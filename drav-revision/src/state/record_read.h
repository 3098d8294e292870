#pragma once
// Reading one fixed-size stored record (header, tree, name-table record): the object must be
// exactly the record's size; a longer one fails as oversized, a shorter one as internal.
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "drav_revision/immutable/read.h"

namespace drav_revision::state::io {

// Where a stored record is decoded in place: into `record`, when the object is exactly its size.
template <class Record>
    requires std::is_trivially_copyable_v<Record>
auto placement_of(Record& record) {
    return [&record](std::uint64_t size) -> std::span<std::uint8_t> {
        if (size != sizeof(Record)) return {};
        return {reinterpret_cast<std::uint8_t*>(&record), sizeof(Record)};
    };
}

template <class Record>
    requires std::is_trivially_copyable_v<Record>
drav_base::runtime::Task<drav_base::Result<Record, immutable::ImmutableError>> read_record(
    immutable::ReadOptions options, std::shared_ptr<immutable::ContentRepository> repository,
    drav_base::Hash hash) {
    options.max_size = sizeof(Record);
    // Decoded and checked straight into the record when the local store holds it.
    Record record;
    auto reading = immutable::read_placed(options, std::move(repository), drav_base::Address::zero_context_hash(hash),
                                          placement_of(record));
    auto read = co_await std::move(reading);
    if (!read) co_return drav_base::Err(std::move(read).error());
    if (!read.value()) co_return record;
    const drav_base::Bytes& bytes = *read.value();
    if (bytes.size() != sizeof(Record))
        co_return drav_base::Err(immutable::ImmutableError::internal("unexpected size: slice " +
                                                                     std::to_string(sizeof(Record)) + " vs content " +
                                                                     std::to_string(bytes.size())));
    std::memcpy(static_cast<void*>(&record), bytes.data(), sizeof(Record));
    co_return record;
}

// The record at once when the local store holds it whole and it checks, on the caller's
// thread; none otherwise, and the caller reads it with `read_record`, which also reports why.
template <class Record>
    requires std::is_trivially_copyable_v<Record>
std::optional<Record> read_record_now(immutable::ReadOptions options, const immutable::ContentRepository& repository,
                                      drav_base::Hash hash) {
    options.max_size = sizeof(Record);
    Record record;
    const bool placed = immutable::place_local_now(options, repository, drav_base::Address::zero_context_hash(hash),
                                                   placement_of(record));
    if (!placed) return std::nullopt;
    return record;
}

}  // namespace drav_revision::state::io
