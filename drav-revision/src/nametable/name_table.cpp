/*
 * Looks up names by 64-bit key in an open-addressed hash table. One buffer holds 16-byte slots of
 * key and offset; the other holds, at each offset, a 4-byte length followed by the text.
 * Construction brings the slot buffer to a known size, because a search starts at the key modulo
 * the slot count and a different count would start it in the wrong place.
 */
#include "drav_revision/nametable/name_table.h"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "drav_revision/util/encoding/display_text.h"

namespace drav_revision::nametable {

namespace {

// The table sizes old releases grew through; a stored entry buffer is one of them.
constexpr std::array<std::uint64_t, 8> kSlotCounts{3943, 33211, 210127, 548579, 1378673, 3222269, 8181421, 26196523};

std::uint64_t read_u64(const std::uint8_t* at) {
    std::uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

}  // namespace

// Picks the first size that holds all whole slots: 63088 bytes give 3943, while 63104 bytes, one
// slot more, give 33211. Lengths beyond the last size get the last one.
std::uint64_t NameTable::slot_count_for(std::uint64_t length) {
    for (const std::uint64_t p : kSlotCounts)
        if (length < (p + 1) * 16) return p;
    return kSlotCounts.back();
}

NameTable::NameTable()
    : entries_(drav_base::Bytes::from_vector(std::vector<std::uint8_t>(kSlotCounts.front() * 16, 0))) {}

NameTable::NameTable(drav_base::Bytes entries, drav_base::Bytes data) : data_(std::move(data)) {
    const std::uint64_t p = slot_count_for(entries.size());
    if (entries.size() / 16 == p) {
        // Kept as read; a trailing partial slot is ignored by the lookup.
        entries_ = std::move(entries);
    } else {
        std::vector<std::uint8_t> sized(p * 16, 0);
        if (!entries.empty())
            std::memcpy(sized.data(), entries.data(), std::min<std::uint64_t>(entries.size(), sized.size()));
        entries_ = drav_base::Bytes::from_vector(std::move(sized));
    }
}

std::uint64_t NameTable::slot_count() const {
    std::shared_lock lock(lock_);
    return entries_.size() / 16;
}

std::uint64_t NameTable::entry_bytes() const {
    std::shared_lock lock(lock_);
    return entries_.size();
}

// Probes slot by slot from key % p, wrapping once around at most. Key 0 marks a free slot and so
// can never be found. An empty string also stands for a bad offset, length or encoding.
std::string NameTable::load(std::uint64_t key) const {
    std::shared_lock lock(lock_);
    const std::uint64_t p = entries_.size() / 16;
    if (p == 0 || key == 0) return {};
    const std::uint8_t* slots = entries_.data();
    const std::uint64_t start = key % p;
    std::uint64_t i = start;
    do {
        const std::uint64_t slot_key = read_u64(slots + i * 16);
        if (slot_key == 0) return {};
        if (slot_key == key) {
            const std::uint64_t offset = read_u64(slots + i * 16 + 8);
            const std::uint64_t size = data_.size();
            // Testing size < 4 first keeps the subtraction from wrapping.
            if (size < 4 || offset > size - 4) return {};
            std::uint32_t length;
            std::memcpy(&length, data_.data() + offset, sizeof length);
            if (length > size - 4 - offset) return {};
            const std::span<const std::uint8_t> text = data_.span().subspan(offset + 4, length);
            if (!util::encoding::is_valid_utf8(text)) return {};
            return std::string(reinterpret_cast<const char*>(text.data()), text.size());
        }
        i = i + 1 == p ? 0 : i + 1;
    } while (i != start);
    return {};
}

}  // namespace drav_revision::nametable
