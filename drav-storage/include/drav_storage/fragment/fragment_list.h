#pragma once
// Fragment lists: the content of a fragment whose list bit is set, 40-byte entries (a
// child's 32-byte hash, then the little-endian u64 offset of its first byte in the whole
// object), in content order. A list longer than one fragment is cut into pieces of 6553
// entries, named by a list one level up, until the top list fits.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "drav_base/runtime/task.h"
#include "drav_storage/limits/options.h"
#include "drav_storage/write/store_leader.h"

namespace drav_storage {

inline constexpr std::size_t FRAGMENT_LIST_ENTRY_SIZE = 40;
// The longest multiple of 40 not above one fragment: 6553 entries.
inline constexpr std::size_t FRAGMENT_LIST_PIECE_SIZE = 262120;

struct FragmentListEntry {
    drav_base::Hash hash;
    std::uint64_t offset_content = 0;

    void write_to(std::uint8_t* out) const {
        std::memcpy(out, hash.bytes.data(), 32);
        for (int i = 0; i < 8; ++i) out[32 + i] = static_cast<std::uint8_t>(offset_content >> (8 * i));
    }
    static FragmentListEntry read_from(const std::uint8_t* in) {
        FragmentListEntry entry;
        std::memcpy(entry.hash.bytes.data(), in, 32);
        for (int i = 0; i < 8; ++i) entry.offset_content |= std::uint64_t{in[32 + i]} << (8 * i);
        return entry;
    }
};

// The entries of a loaded list, read in place: as many as whole 40-byte records fit; trailing
// bytes that do not fill an entry are ignored.
class FragmentListView {
public:
    explicit FragmentListView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size() / FRAGMENT_LIST_ENTRY_SIZE; }
    bool empty() const { return size() == 0; }
    FragmentListEntry entry(std::size_t k) const {
        return FragmentListEntry::read_from(bytes_.data() + k * FRAGMENT_LIST_ENTRY_SIZE);
    }
    std::uint64_t offset(std::size_t k) const {
        const std::uint8_t* at = bytes_.data() + k * FRAGMENT_LIST_ENTRY_SIZE + 32;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value |= std::uint64_t{at[i]} << (8 * i);
        return value;
    }
    drav_base::Hash hash(std::size_t k) const {
        drav_base::Hash out;
        std::memcpy(out.bytes.data(), bytes_.data() + k * FRAGMENT_LIST_ENTRY_SIZE, 32);
        return out;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// Stores the list (nested when it is longer than one fragment) and gives the address and
// header of the top list, the object's address. Nothing is stored in hash-only mode.
drav_base::runtime::Task<Result<WriteResult, StorageError>> write_fragmentlist(
    std::shared_ptr<ImmutableStore> store, drav_base::Context partition, drav_base::Context context, SharedBytes list,
    std::uint64_t covered, WriteOptions options, bool hash_only, std::shared_ptr<StorageSession> session,
    std::shared_ptr<WriteTracker> tracker);

}  // namespace drav_storage
