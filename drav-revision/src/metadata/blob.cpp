/*
 * Keeps typed key/value entries in a list and converts the list to and from one flat byte string.
 * The setters turn their argument into bytes and go through set, which replaces an entry whose key
 * is already there. The typed getters go through find and answer nothing unless the stored type
 * and the length or text fit. The byte form is magic and version, then for each entry its key
 * length, value length and type, followed by the key and value bytes. parse appends entries
 * without going through set, so a parsed list can hold a key twice.
 */
#include "drav_revision/metadata/blob.h"

#include <algorithm>

#include "drav_revision/util/encoding/display_text.h"

namespace drav_revision::metadata {

namespace {

// Low byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no bounds check, so the caller must know that four bytes are there from `at` on.
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
    return v;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void MetadataBlob::set(std::string_view key, BlobType type, std::span<const std::uint8_t> value) {
    // An existing key keeps its place, so replacing a value does not change the order serialize
    // writes.
    for (BlobEntry& entry : entries_) {
        if (entry.key == key) {
            entry.type = type;
            entry.value.assign(value.begin(), value.end());
            return;
        }
    }
    entries_.push_back(BlobEntry{std::string(key), type, std::vector<std::uint8_t>(value.begin(), value.end())});
}

void MetadataBlob::set_string(std::string_view key, std::string_view value) {
    set(key, BlobType::string, bytes_of(value));
}

void MetadataBlob::set_context(std::string_view key, const drav_base::Context& value) {
    set(key, BlobType::context, value.bytes);
}

void MetadataBlob::set_u64(std::string_view key, std::uint64_t value) {
    std::uint8_t number[8];
    for (int i = 0; i < 8; ++i) number[i] = static_cast<std::uint8_t>(value >> (8 * i));
    set(key, BlobType::u64, number);
}

// With no entries the result is still the 8 header bytes, which parse accepts.
std::vector<std::uint8_t> MetadataBlob::serialize() const {
    std::vector<std::uint8_t> out;
    put_u32(out, blob_magic);
    put_u32(out, blob_version);
    for (const BlobEntry& entry : entries_) {
        put_u32(out, static_cast<std::uint32_t>(entry.key.size()));
        put_u32(out, static_cast<std::uint32_t>(entry.value.size()));
        put_u32(out, static_cast<std::uint32_t>(entry.type));
        out.insert(out.end(), entry.key.begin(), entry.key.end());
        out.insert(out.end(), entry.value.begin(), entry.value.end());
    }
    return out;
}

std::optional<MetadataBlob> MetadataBlob::parse(std::span<const std::uint8_t> bytes) {
    // The size test must come first, because get_u32 reads without checking.
    if (bytes.size() < 8 || get_u32(bytes, 0) != blob_magic || get_u32(bytes, 4) != blob_version) return std::nullopt;
    MetadataBlob blob;
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        // Held in 64 bits so that two lengths near 2^32 do not wrap in the sum below.
        const std::uint64_t k = get_u32(bytes, at), v = get_u32(bytes, at + 4);
        const std::uint32_t type = get_u32(bytes, at + 8);
        // An entry cut short ends the loop, not the parse: the entries before it are returned.
        // With at = 8, k = 2 and v = 5 the blob must have at least 27 bytes.
        if (at + 12 + k + v > bytes.size()) break;
        const auto key = bytes.subspan(at + 12, k);
        const auto value = bytes.subspan(at + 12 + k, v);
        blob.entries_.push_back(BlobEntry{std::string(key.begin(), key.end()), static_cast<BlobType>(type),
                                          std::vector<std::uint8_t>(value.begin(), value.end())});
        at += 12 + k + v;
    }
    return blob;
}

bool MetadataBlob::remove(std::string_view key) {
    const auto before = entries_.size();
    // Drops each entry with this key, including repeats that came from parse.
    std::erase_if(entries_, [&](const BlobEntry& e) { return e.key == key; });
    return entries_.size() != before;
}

// The first match wins. The pointer refers into entries_ and may dangle once the list is changed.
const BlobEntry* MetadataBlob::find(std::string_view key) const {
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const BlobEntry& e) { return e.key == key; });
    return found == entries_.end() ? nullptr : &*found;
}

std::optional<std::string> MetadataBlob::get_string(std::string_view key) const {
    const BlobEntry* entry = find(key);
    if (!entry || entry->type != BlobType::string || !util::encoding::is_valid_utf8(entry->value)) return std::nullopt;
    return std::string(entry->value.begin(), entry->value.end());
}

std::optional<drav_base::Context> MetadataBlob::get_context(std::string_view key) const {
    const BlobEntry* entry = find(key);
    // The length is checked before the copy, which writes as many bytes as the value holds.
    if (!entry || entry->type != BlobType::context || entry->value.size() != 16) return std::nullopt;
    drav_base::Context context;
    std::copy(entry->value.begin(), entry->value.end(), context.bytes.begin());
    return context;
}

std::optional<std::uint64_t> MetadataBlob::get_u64(std::string_view key) const {
    const BlobEntry* entry = find(key);
    if (!entry || entry->type != BlobType::u64 || entry->value.size() != 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | entry->value[static_cast<std::size_t>(i)];
    return v;
}

}  // namespace drav_revision::metadata
