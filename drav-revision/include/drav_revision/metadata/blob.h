#pragma once
// The stored form of a metadata blob: u32 magic "meta" and u32 version 1, then entries of key
// length, value length and value type (u32 each), key bytes and value bytes, all
// little-endian. Repository metadata and instance registrations are such blobs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/types/hash.h"

namespace drav_revision::metadata {

inline constexpr std::uint32_t blob_magic = 0x6d657461;
inline constexpr std::uint32_t blob_version = 1;

enum class BlobType : std::uint32_t { address = 1, boolean = 2, context = 3, hash = 4, u64 = 5, string = 6 };

struct BlobEntry {
    std::string key;
    BlobType type;
    std::vector<std::uint8_t> value;
};

// Entries in the order they were set; a key set again replaces its earlier value in place.
class MetadataBlob {
public:
    void set_string(std::string_view key, std::string_view value);
    void set_context(std::string_view key, const drav_base::Context& value);
    void set_u64(std::string_view key, std::uint64_t value);

    // Any value type, as stored (types this blob does not name included); replaces in place.
    void set_typed(std::string_view key, BlobType type, std::span<const std::uint8_t> value) { set(key, type, value); }
    // Whether the key was there.
    bool remove(std::string_view key);
    // The key's entry of whatever type; null when missing.
    const BlobEntry* entry(std::string_view key) const { return find(key); }
    std::vector<std::uint8_t> serialize() const;
    // None when the header is not that of a metadata blob. Entries whose lengths run past
    // the end end the walk.
    static std::optional<MetadataBlob> parse(std::span<const std::uint8_t> bytes);

    // The typed value of a key; none when the key is missing or its value has another type or
    // width (a string that is not UTF-8 among them).
    std::optional<std::string> get_string(std::string_view key) const;
    std::optional<drav_base::Context> get_context(std::string_view key) const;
    std::optional<std::uint64_t> get_u64(std::string_view key) const;

    const std::vector<BlobEntry>& entries() const { return entries_; }

private:
    void set(std::string_view key, BlobType type, std::span<const std::uint8_t> value);
    const BlobEntry* find(std::string_view key) const;
    std::vector<BlobEntry> entries_;
};

}  // namespace drav_revision::metadata
