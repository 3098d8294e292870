#pragma once
// `Metadata`: the library's typed key-value record, which is nothing but its stored blob.
//
//   offset 0  u32 magic 0x6d657461 ("atem" as bytes), offset 4  u32 version 1,
//   then entries back to back: u32 key length K, u32 value length V, u32 type code,
//   K key bytes, V value bytes (all little-endian; no count, no padding, no terminator).
//
// An empty blob (zero bytes) is a valid record without entries. Lookups scan the entries,
// updates edit the bytes in place, and storing writes the bytes unchanged into the immutable
// store, where the record is addressed by the hash of exactly these bytes; so the byte layout
// produced by a sequence of edits is part of the stored format, not an implementation detail.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/immutable/content_repository.h"
#include "drav_revision/metadata/errors.h"
#include "drav_revision/metadata/blob.h"
#include "drav_storage/write/write_tracker.h"

namespace drav_revision::metadata {

// A stored record may not be larger than this; larger values belong in blobs of their own.
inline constexpr std::size_t max_stored_size = 1048576;

// The stored type codes. No other code is written; a stored word outside 1 to 6 reads as
// binary.
enum class MetadataValueType : std::uint32_t {
    address = 1,
    boolean = 2,
    context = 3,
    hash = 4,
    u64 = 5,
    string = 6,
    binary = 255,
};

MetadataValueType value_type_from_word(std::uint32_t word);

using Bytes = std::span<const std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view text_of(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class Metadata {
public:
    // Empty, with room reserved so that a record filled key by key rarely reallocates.
    Metadata();
    // The bytes taken as they are; nothing is checked (see check_header).
    static Metadata from_bytes(std::vector<std::uint8_t> bytes);

    // Empty, or at least 8 bytes starting with the magic and version 1; otherwise the
    // internal error "bad metadata header". Nothing beyond the header is checked.
    static drav_base::Result<void, MetadataError> check_header(Bytes buffer);

    // The value bytes (a view into the blob), or FileNotFound "metadata key".
    drav_base::Result<Bytes, MetadataError> get(std::string_view key) const;
    drav_base::Result<std::pair<Bytes, MetadataValueType>, MetadataError> get_typed(std::string_view key) const;

    // Replaces a value of the same length in place; a value of another length moves the
    // entry to the end. Never fails.
    void set(std::string_view key, Bytes value, MetadataValueType type);
    // True when an entry was removed; the header stays.
    bool remove_key(std::string_view key);

    // Every entry in stored order (see the stored-format notes in the implementation for
    // which damaged or degenerate entries are left out).
    void walk(const std::function<void(Bytes key, Bytes value, MetadataValueType type)>& visitor) const;

    // A caller's value as stored bytes: for u64 the decimal text (optional "+", digits only,
    // at most 2^64-1) becomes 8 little-endian bytes, else the internal error "invalid
    // numeric value"; every other type is taken unchanged.
    static drav_base::Result<std::vector<std::uint8_t>, MetadataError> decode_to_value(Bytes value,
                                                                                      MetadataValueType type);

    void set_address(std::string_view key, const drav_base::Address& value);
    void set_bool(std::string_view key, bool value);
    void set_context(std::string_view key, const drav_base::Context& value);
    void set_hash(std::string_view key, const drav_base::Hash& value);
    void set_u64(std::string_view key, std::uint64_t value);
    void set_string(std::string_view key, std::string_view value);
    void set_binary(std::string_view key, Bytes value);
    void set_branch(const drav_base::Context& branch) { set_context("branch", branch); }

    // Typed getters look only at the value's length (and UTF-8 for strings), never at the
    // stored type word; a value that does not fit is "metadata type mismatch".
    drav_base::Result<Bytes, MetadataError> get_binary(std::string_view key) const { return get(key); }
    drav_base::Result<std::string_view, MetadataError> get_string(std::string_view key) const;
    drav_base::Result<bool, MetadataError> get_bool(std::string_view key) const;
    drav_base::Result<std::uint64_t, MetadataError> get_u64(std::string_view key) const;
    drav_base::Result<drav_base::Hash, MetadataError> get_hash(std::string_view key) const;
    drav_base::Result<drav_base::Context, MetadataError> get_context(std::string_view key) const;
    drav_base::Result<drav_base::Context, MetadataError> get_branch() const { return get_context("branch"); }
    drav_base::Result<std::uint64_t, MetadataError> get_timestamp() const { return get_u64("timestamp"); }

    static drav_base::Result<drav_base::Address, MetadataError> to_address(Bytes value);
    static drav_base::Result<bool, MetadataError> to_bool(Bytes value);
    static drav_base::Result<drav_base::Context, MetadataError> to_context(Bytes value);
    static drav_base::Result<drav_base::Hash, MetadataError> to_hash(Bytes value);
    static drav_base::Result<std::uint64_t, MetadataError> to_u64(Bytes value);

    const std::vector<std::uint8_t>& bytes() const { return blob_; }
    bool empty() const { return blob_.empty(); }

    // The record stored under `hash` (with the zero context) in the repository's immutable
    // store; larger than max_stored_size fails in the store with Oversized.
    static drav_base::runtime::Task<drav_base::Result<Metadata, MetadataError>> deserialize(
        std::shared_ptr<immutable::ContentRepository> repository, drav_base::Hash hash);
    // The same at once, on the caller's thread, when the local store holds the record whole and
    // its copy checks; none otherwise, and the caller reads it with `deserialize`, which also
    // fetches it or reports why it cannot be read.
    static std::optional<drav_base::Result<Metadata, MetadataError>> deserialize_now(
        const immutable::ContentRepository& repository, const drav_base::Hash& hash);
    // Stores the blob and gives its hash; an empty record is the zero hash and writes nothing.
    drav_base::runtime::Task<drav_base::Result<drav_base::Hash, MetadataError>> serialize(
        std::shared_ptr<immutable::ContentRepository> repository) const;
    drav_base::runtime::Task<drav_base::Result<drav_base::Hash, MetadataError>> serialize_with_tracker(
        std::shared_ptr<immutable::ContentRepository> repository,
        std::shared_ptr<drav_storage::WriteTracker> tracker) const;

private:
    struct Found {
        std::size_t at;  // the entry's header
        std::uint32_t key_len;
        std::uint32_t value_len;
    };
    bool find(std::string_view key, Found& found) const;
    void cut(const Found& found);

    std::vector<std::uint8_t> blob_;
};

// "metadata type mismatch", the error of a value that does not fit the type asked for.
MetadataError type_mismatch(std::source_location where = std::source_location::current());

}  // namespace drav_revision::metadata

namespace drav_revision::metadata {

// `event::metadata::send` and `send_keyed`: the record's entries (all, or those whose key is
// exactly `key`) as metadata events of the running call, in stored order; entries that make
// no event (binary, a key or value that does not convert) are skipped.
void send_entries(const Metadata& record);
void send_entries_keyed(const Metadata& record, std::string_view key);

}  // namespace drav_revision::metadata
