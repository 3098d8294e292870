#pragma once
// The 96-byte index entry of the local immutable store and its 32-byte data part. Bucket files
// hold the raw little-endian images of these records.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "drav_base/types/hash.h"
#include "drav_storage/fragment.h"

namespace drav_storage::local {

// Flag bits the store itself interprets.
namespace flag {
inline constexpr std::uint32_t fragment_list = FLAG_FRAGMENTED;
inline constexpr std::uint32_t compression_bits = FLAG_COMPRESSION_BITS;
inline constexpr std::uint32_t obliterated = 0x100;
inline constexpr std::uint32_t on_remote = FLAG_REMOTE_HELD;
inline constexpr std::uint32_t local_payload = FLAG_PAYLOAD_LOCAL;
inline constexpr std::uint32_t needs_cleaning = 0x200000;
inline constexpr std::uint32_t payload_bits = 0x2303ff;
inline constexpr std::uint32_t entry_bits = 0x1c0000;
inline constexpr std::uint32_t cleaning_mask = 0x1f03ff;
}  // namespace flag

struct ImmutableData {
    std::uint32_t flags = 0;
    std::uint32_t size_payload = 0;
    std::uint64_t size_content = 0;
    std::uint32_t pack_offset = 0;
    std::uint32_t pack_file = 0;
    std::uint64_t last_access = 0;

    bool has_local_payload() const { return pack_file != 0; }

    // The access time, which reads update under a shared hold of the bucket.
    std::uint64_t load_last_access() const {
        return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(last_access)).load();
    }

    // Makes this entry share the payload of `source`: payload bits and location travel, the
    // entry bits and the content size stay.
    void assign_deduplicated_payload(const ImmutableData& source);

    friend bool operator==(const ImmutableData&, const ImmutableData&) = default;
};
static_assert(sizeof(ImmutableData) == 32);

struct ImmutableStoreEntry {
    std::array<std::uint8_t, 32> hash{};
    std::array<std::uint8_t, 16> context{};
    std::array<std::uint8_t, 16> partition{};
    ImmutableData data;

    drav_base::Address address() const {
        return drav_base::Address(drav_base::Hash(hash), drav_base::Context(context));
    }
};
static_assert(sizeof(ImmutableStoreEntry) == 96);
static_assert(offsetof(ImmutableStoreEntry, data) == 64);

// The legacy entry of bucket files of versions 1 to 3: the same without `last_access`.
inline constexpr std::size_t legacy_entry_size = 88;

inline ImmutableStoreEntry make_entry(const drav_base::Address& address, const drav_base::Context& partition,
                                      const ImmutableData& data) {
    ImmutableStoreEntry e;
    e.hash = address.hash.bytes;
    e.context = address.context.bytes;
    e.partition = partition.bytes;
    e.data = data;
    return e;
}

// Seconds since the Unix epoch, 0 when the clock is before it.
std::uint64_t now_seconds();

}  // namespace drav_storage::local
