/*
 * Keeps a metadata record as one byte buffer in its stored form and searches and edits the entries
 * in place. After an 8-byte header each entry has three little-endian words (key length, value
 * length, type), then the key and value bytes. Typed setters encode their argument and go through
 * set; typed getters take the bytes from get and decode them. deserialize fills the buffer from
 * the content store by hash, and serialize writes it back and returns the hash. The senders at the
 * end walk a record and pass its entries on as events.
 */
#include "drav_revision/metadata/metadata.h"

#include <algorithm>
#include <cstring>

#include "drav_revision/immutable/read.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/util/encoding/display_text.h"

namespace drav_revision::metadata {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Result;
using drav_error_set::Location;
using drav_error_set::StringError;

namespace {

constexpr std::size_t header_size = 8;
// Within an entry the key length is at offset 0, the value length at 4 and the type at 8; the key
// starts at 12.
constexpr std::size_t entry_header_size = 12;
// Growth step of the blob once it holds data: appends rarely reallocate.
constexpr std::size_t growth_step = 4000;
constexpr std::size_t initial_reserve = 65536;

// The caller must know that four bytes are there. Each byte is cast before its shift, because a
// plain byte would become a signed int and 0x80 << 24 does not fit one.
std::uint32_t read_u32(const std::vector<std::uint8_t>& in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

// Overwrites four bytes that must already exist; append_u32 is the variant that grows the buffer.
void write_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t bytes[4];
    write_u32(bytes, v);
    out.insert(out.end(), bytes, bytes + 4);
}

// The default argument is evaluated where missing_key is called, so the error names the getter and
// not this helper.
MetadataError missing_key(std::source_location where = std::source_location::current()) {
    return MetadataError(kinds::FileNotFound{"metadata key"}, where);
}

// The offset of the first byte that is not valid UTF-8, for the decoding error's text.
std::size_t first_invalid_utf8(Bytes bytes) {
    // Steps one character at a time, widening the window from 1 to 4 bytes until it validates. For
    // 41 C3 A9 FF, `i` goes 0, 1, 3; no window from 3 on validates, so the answer is 3.
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t valid = 1;
        while (i + valid <= bytes.size() && !util::encoding::is_valid_utf8(bytes.subspan(i, valid)) && valid < 4)
            ++valid;
        // The window either ran past the end or reached four bytes, the longest UTF-8 character,
        // without validating.
        if (i + valid > bytes.size() || !util::encoding::is_valid_utf8(bytes.subspan(i, valid))) return i;
        i += valid;
    }
    return bytes.size();
}

MetadataError not_utf8(Bytes bytes, std::source_location where = std::source_location::current()) {
    StringError decoding{"invalid utf-8 sequence from index " + std::to_string(first_invalid_utf8(bytes))};
    return MetadataError::internal_with_context(std::move(decoding), "metadata type mismatch", where);
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>, MetadataError> fixed(Bytes value, std::source_location where) {
    // The exact length is required before the copy: a longer value would run past the array and a
    // shorter one would leave bytes unset.
    if (value.size() != N) return Err(type_mismatch(where));
    std::array<std::uint8_t, N> out;
    std::copy(value.begin(), value.end(), out.begin());
    return out;
}

}  // namespace

MetadataError type_mismatch(std::source_location where) {
    return MetadataError::internal("metadata type mismatch", where);
}

// Words 0, 7 and above read as binary, so an entry of unknown type can still be shown as raw
// bytes. The word in the buffer is not changed.
MetadataValueType value_type_from_word(std::uint32_t word) {
    if (word >= 1 && word <= 6) return static_cast<MetadataValueType>(word);
    return MetadataValueType::binary;
}

// Reserving leaves the buffer empty, and empty is what set and serialize take as a record without
// a header.
Metadata::Metadata() { blob_.reserve(initial_reserve); }

// Does not look at the bytes. Both deserialize functions run check_header before they call it.
Metadata Metadata::from_bytes(std::vector<std::uint8_t> bytes) {
    Metadata out;
    out.blob_ = std::move(bytes);
    return out;
}

Result<void, MetadataError> Metadata::check_header(Bytes buffer) {
    // An empty buffer is a valid record without entries; set writes the header when the first
    // entry arrives. A buffer of 1 to 7 bytes is an error.
    if (buffer.empty()) return {};
    if (buffer.size() >= header_size) {
        std::vector<std::uint8_t> head(buffer.begin(), buffer.begin() + header_size);
        if (read_u32(head, 0) == blob_magic && read_u32(head, 4) == blob_version) return {};
    }
    return Err(MetadataError::internal("bad metadata header"));
}

// The entry scan of get, set and remove_key: the first entry with exactly these key bytes.
// An entry whose header, key or value would reach past the end ends the scan as if nothing
// followed, so a damaged blob gives "missing key", never a read outside the blob.
bool Metadata::find(std::string_view key, Found& found) const {
    if (blob_.size() <= header_size) return false;
    std::size_t at = header_size;
    while (at < blob_.size()) {
        // Cannot wrap, since the loop condition keeps `at` below the size.
        if (blob_.size() - at < entry_header_size) return false;
        const std::uint32_t k = read_u32(blob_, at);
        const std::uint32_t v = read_u32(blob_, at + 4);
        // Summed in 64 bits so that damaged lengths near 2^32 fail the next test instead of
        // wrapping. With at = 8, k = 2 and v = 5 the entry ends at 27.
        const std::uint64_t end = static_cast<std::uint64_t>(at) + entry_header_size + k + v;
        if (end > blob_.size()) return false;
        if (k == key.size() && std::memcmp(blob_.data() + at + entry_header_size, key.data(), k) == 0) {
            // `at` is the offset of the entry's header, so the value starts at at + 12 + k. The
            // result is stale once the buffer is edited.
            found = Found{at, k, v};
            return true;
        }
        at = static_cast<std::size_t>(end);
    }
    return false;
}

// Later entries move up to close the gap. They must stay contiguous, as scans reach the next entry
// by adding up lengths.
void Metadata::cut(const Found& found) {
    const std::size_t size = entry_header_size + found.key_len + found.value_len;
    const auto first = blob_.begin() + static_cast<std::ptrdiff_t>(found.at);
    if (found.at + size >= blob_.size()) {
        blob_.erase(first, blob_.end());
    } else {
        blob_.erase(first, first + static_cast<std::ptrdiff_t>(size));
    }
}

// Returns a view into the buffer, not a copy: it holds until the record is changed or destroyed.
Result<Bytes, MetadataError> Metadata::get(std::string_view key) const {
    Found found{};
    if (!find(key, found)) return Err(missing_key());
    return Bytes(blob_.data() + found.at + entry_header_size + found.key_len, found.value_len);
}

Result<std::pair<Bytes, MetadataValueType>, MetadataError> Metadata::get_typed(std::string_view key) const {
    Found found{};
    if (!find(key, found)) return Err(missing_key());
    return std::pair<Bytes, MetadataValueType>(
        Bytes(blob_.data() + found.at + entry_header_size + found.key_len, found.value_len),
        value_type_from_word(read_u32(blob_, found.at + 8)));
}

// `value` must not be a view into this record, such as the result of get, because cutting or
// growing the buffer moves the bytes under it.
void Metadata::set(std::string_view key, Bytes value, MetadataValueType type) {
    if (blob_.empty()) {
        // Matters for a record made from an empty buffer by from_bytes, which has not kept the
        // constructor's reserve.
        if (blob_.capacity() < growth_step) blob_.reserve(growth_step);
        append_u32(blob_, blob_magic);
        append_u32(blob_, blob_version);
    }
    Found found{};
    if (blob_.size() > header_size && find(key, found)) {
        if (found.value_len == value.size()) {
            // Same length: rewritten in place, the entry keeps its position.
            write_u32(blob_.data() + found.at + 8, static_cast<std::uint32_t>(type));
            std::copy(value.begin(), value.end(), blob_.begin() + static_cast<std::ptrdiff_t>(found.at + entry_header_size + found.key_len));
            return;
        }
        // With a different length the old entry goes and the new one is appended, so its position
        // changes: giving `a` a longer value turns a, b, c into b, c, a.
        cut(found);
    }
    const std::size_t size = entry_header_size + key.size() + value.size();
    // Grows by at least one step: with capacity 4000, 3990 bytes used and a 30-byte entry, the new
    // capacity is at least 8000.
    if (blob_.capacity() - blob_.size() < size) blob_.reserve(blob_.capacity() + std::max(size, growth_step));
    // The three words must be in the order that find and walk read them.
    append_u32(blob_, static_cast<std::uint32_t>(key.size()));
    append_u32(blob_, static_cast<std::uint32_t>(value.size()));
    append_u32(blob_, static_cast<std::uint32_t>(type));
    blob_.insert(blob_.end(), key.begin(), key.end());
    blob_.insert(blob_.end(), value.begin(), value.end());
}

// Removes the first entry with this key. If a loaded blob repeats the key, the next one then
// becomes the one get returns.
bool Metadata::remove_key(std::string_view key) {
    Found found{};
    if (blob_.size() <= header_size || !find(key, found)) return false;
    cut(found);
    return true;
}

// Nothing is visited below 21 bytes (header, one entry header and one byte). An entry whose
// value would end past the blob stops the walk, and the walk also stops when the next key
// would start at or past the end, so a final entry with an empty key and an empty value is
// not visited (get still finds it).
void Metadata::walk(const std::function<void(Bytes, Bytes, MetadataValueType)>& visitor) const {
    if (blob_.size() < header_size + entry_header_size + 1) return;
    std::size_t at = header_size;
    // A tail too short for an entry header ends the walk without an error.
    while (at + entry_header_size <= blob_.size()) {
        const std::uint32_t k = read_u32(blob_, at);
        const std::uint32_t v = read_u32(blob_, at + 4);
        const std::uint64_t key_at = static_cast<std::uint64_t>(at) + entry_header_size;
        if (key_at >= blob_.size()) return;
        const std::uint64_t end = key_at + k + v;
        if (end > blob_.size()) return;
        // The visitor gets views into the buffer, so it must not change the record during the walk
        // and must copy what it wants to keep longer.
        visitor(Bytes(blob_.data() + key_at, k), Bytes(blob_.data() + key_at + k, v),
                value_type_from_word(read_u32(blob_, at + 8)));
        at = static_cast<std::size_t>(end);
    }
}

// A u64 arrives as decimal text and leaves as the 8 bytes that to_u64 reads. For the other types
// the bytes are copied without a check of their form.
Result<std::vector<std::uint8_t>, MetadataError> Metadata::decode_to_value(Bytes value, MetadataValueType type) {
    if (type != MetadataValueType::u64) return std::vector<std::uint8_t>(value.begin(), value.end());
    std::string_view text = text_of(value);
    // One leading plus is allowed: "+7" gives 7, a lone "+" fails the empty test, and "-1" fails
    // the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return Err(MetadataError::internal("invalid numeric value"));
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Err(MetadataError::internal("invalid numeric value"));
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the product cannot wrap. After 1844674407370955161 a digit
        // 5 passes and gives the largest 64-bit value, while a digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (number > (UINT64_MAX - digit) / 10) return Err(MetadataError::internal("invalid numeric value"));
        number = number * 10 + digit;
    }
    std::vector<std::uint8_t> out(8);
    // Low byte first: 258 becomes 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number >> (8 * i));
    return out;
}

void Metadata::set_address(std::string_view key, const drav_base::Address& value) {
    const auto bytes = value.to_bytes();
    set(key, bytes, MetadataValueType::address);
}
void Metadata::set_bool(std::string_view key, bool value) {
    // Writes 1 or 0, whereas to_bool takes each nonzero byte as true.
    const std::uint8_t byte = value ? 1 : 0;
    set(key, Bytes(&byte, 1), MetadataValueType::boolean);
}
void Metadata::set_context(std::string_view key, const drav_base::Context& value) {
    set(key, value.bytes, MetadataValueType::context);
}
void Metadata::set_hash(std::string_view key, const drav_base::Hash& value) {
    set(key, value.bytes, MetadataValueType::hash);
}
// Same low-byte-first form as decode_to_value, so a number set directly and one given as text are
// stored alike.
void Metadata::set_u64(std::string_view key, std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    set(key, bytes, MetadataValueType::u64);
}
void Metadata::set_string(std::string_view key, std::string_view value) {
    set(key, bytes_of(value), MetadataValueType::string);
}
void Metadata::set_binary(std::string_view key, Bytes value) { set(key, value, MetadataValueType::binary); }

// The text is a view into the record with the same lifetime as the result of get. A missing key
// and bytes that are not UTF-8 give different errors.
Result<std::string_view, MetadataError> Metadata::get_string(std::string_view key) const {
    auto value = get(key);
    if (!value) return Err(std::move(value).error());
    if (!util::encoding::is_valid_utf8(value.value())) return Err(not_utf8(value.value()));
    return text_of(value.value());
}
// This getter and the three after it go by the value's length and do not look at the stored type;
// a caller that needs the type uses get_typed.
Result<bool, MetadataError> Metadata::get_bool(std::string_view key) const {
    auto value = get(key);
    if (!value) return Err(std::move(value).error());
    return to_bool(value.value());
}
Result<std::uint64_t, MetadataError> Metadata::get_u64(std::string_view key) const {
    auto value = get(key);
    if (!value) return Err(std::move(value).error());
    return to_u64(value.value());
}
Result<drav_base::Hash, MetadataError> Metadata::get_hash(std::string_view key) const {
    auto value = get(key);
    if (!value) return Err(std::move(value).error());
    return to_hash(value.value());
}
Result<drav_base::Context, MetadataError> Metadata::get_context(std::string_view key) const {
    auto value = get(key);
    if (!value) return Err(std::move(value).error());
    return to_context(value.value());
}

Result<drav_base::Address, MetadataError> Metadata::to_address(Bytes value) {
    if (value.size() != drav_base::Address::kSize) return Err(type_mismatch());
    return drav_base::Address::from_bytes(value);
}
Result<bool, MetadataError> Metadata::to_bool(Bytes value) {
    if (value.size() != 1) return Err(type_mismatch());
    return value[0] != 0;
}
Result<drav_base::Context, MetadataError> Metadata::to_context(Bytes value) {
    auto bytes = fixed<16>(value, std::source_location::current());
    if (!bytes) return Err(std::move(bytes).error());
    return drav_base::Context(bytes.value());
}
Result<drav_base::Hash, MetadataError> Metadata::to_hash(Bytes value) {
    auto bytes = fixed<32>(value, std::source_location::current());
    if (!bytes) return Err(std::move(bytes).error());
    return drav_base::Hash(bytes.value());
}
Result<std::uint64_t, MetadataError> Metadata::to_u64(Bytes value) {
    if (value.size() != 8) return Err(type_mismatch());
    std::uint64_t out = 0;
    // Starts at the highest byte, so the first stored byte ends up lowest: 02 01 and six zeros
    // give 258.
    for (int i = 7; i >= 0; --i) out = (out << 8) | value[static_cast<std::size_t>(i)];
    return out;
}

namespace {

immutable::ReadOptions record_read_options(const immutable::ContentRepository& repository) {
    immutable::ReadOptions options = immutable::read_options_from_repository(repository);
    // The same limit that serialize_with_tracker applies before writing, so a record that could be
    // written is not too large to read.
    options.max_size = max_stored_size;
    // Records fetched from the remote are kept locally whatever the repository's cache
    // setting: they are small and read again by every metadata operation.
    options.cache_local = true;
    return options;
}

// Where a record of `size` bytes is decoded in place: into `blob`, unless it is too large.
auto placement_in(std::vector<std::uint8_t>& blob) {
    // Captures the buffer by reference, so `blob` must stay alive until the read is over. In
    // deserialize it is a coroutine local and so lasts across the wait.
    return [&blob](std::uint64_t size) -> std::span<std::uint8_t> {
        if (size > max_stored_size) return {};
        // The resize comes before data() is taken, because it can move the buffer.
        blob.resize(static_cast<std::size_t>(size));
        return {blob.data(), blob.size()};
    };
}

}  // namespace

rt::Task<Result<Metadata, MetadataError>> Metadata::deserialize(std::shared_ptr<immutable::ContentRepository> repository,
                                                                drav_base::Hash hash) {
    using Out = Result<Metadata, MetadataError>;
    // Built before `repository` is moved into the read below, since it needs the repository's
    // settings.
    const immutable::ReadOptions options = record_read_options(*repository);
    // Decoded and checked straight into the record's buffer when the local store holds it.
    std::vector<std::uint8_t> blob;
    auto reading = immutable::read_placed(options, std::move(repository), drav_base::Address{hash, drav_base::Context{}},
                                          placement_in(blob));
    auto read = co_await std::move(reading);
    if (!read) {
        co_return Out(Err(drav_error_set::forward_error<MetadataError>(
            std::move(read).error(), Location::at(std::source_location::current(), "reading metadata"))));
    }
    // A non-null result brings its own bytes, which replace whatever the buffer holds. Otherwise
    // the content was already placed in `blob` during the read.
    if (read.value()) {
        const drav_storage::SharedBytes& bytes = *read.value();
        blob.assign(bytes.data(), bytes.data() + bytes.size());
    }
    auto header = check_header(blob);
    if (!header) co_return Out(Err(std::move(header).error()));
    co_return from_bytes(std::move(blob));
}

// Has three outcomes: no value when the record could not be placed from the local store, an error
// when it was placed but its header is bad, and otherwise the record. It does not wait, so a
// caller can try it before deserialize.
std::optional<Result<Metadata, MetadataError>> Metadata::deserialize_now(const immutable::ContentRepository& repository,
                                                                         const drav_base::Hash& hash) {
    using Out = Result<Metadata, MetadataError>;
    std::vector<std::uint8_t> blob;
    if (!immutable::place_local_now(record_read_options(repository), repository,
                                    drav_base::Address{hash, drav_base::Context{}}, placement_in(blob)))
        return std::nullopt;
    auto header = check_header(blob);
    if (!header) return Out(Err(std::move(header).error()));
    return Out(from_bytes(std::move(blob)));
}

rt::Task<Result<drav_base::Hash, MetadataError>> Metadata::serialize(
    std::shared_ptr<immutable::ContentRepository> repository) const {
    return serialize_with_tracker(std::move(repository), nullptr);
}

rt::Task<Result<drav_base::Hash, MetadataError>> Metadata::serialize_with_tracker(
    std::shared_ptr<immutable::ContentRepository> repository, std::shared_ptr<drav_storage::WriteTracker> tracker) const {
    using Out = Result<drav_base::Hash, MetadataError>;
    // A record that was never given a header is not written and gets the default hash. Removing
    // the last entry leaves the 8-byte header, so such a record is still written.
    if (blob_.empty()) co_return drav_base::Hash{};
    if (blob_.size() > max_stored_size) {
        co_return Out(Err(MetadataError(kinds::Oversized{
            "metadata size " + std::to_string(blob_.size()) + " exceeds " + std::to_string(max_stored_size) +
            " byte limit; store large values as separate blobs and reference them via hash"})));
    }
    immutable::WriteOptions options = immutable::write_options_from_repository(*repository);
    // Fragments of a record carry the keep-local mark, so that a record fetched back from the
    // remote stays in the local store.
    options.keep_local = true;
    // The write gets its own copy, so the wait below does not depend on blob_ staying unchanged.
    auto content = drav_storage::SharedBytes::copy_of(Bytes(blob_.data(), blob_.size()));
    // The context is the default one, which deserialize also uses to build the address it looks
    // up.
    auto writing = immutable::write_with_tracker(std::move(repository), std::move(content), drav_base::Context{}, options,
                                                 std::move(tracker));
    auto written = co_await std::move(writing);
    if (!written) {
        co_return Out(Err(drav_error_set::forward_error<MetadataError>(
            std::move(written).error(), Location::at(std::source_location::current(), "writing metadata"))));
    }
    co_return written.value().first.hash;
}

}  // namespace drav_revision::metadata

#include "drav_revision/interface/event_send.h"

namespace drav_revision::metadata {

namespace {
// The views point into `record`, which must stay alive and unchanged while they are in use.
std::vector<interface::MetadataEntryView> entry_views(const Metadata& record) {
    std::vector<interface::MetadataEntryView> views;
    record.walk([&](Bytes key, Bytes value, MetadataValueType type) {
        // A string that is not UTF-8 makes no event (the event would show it as empty text).
        if (type == MetadataValueType::string && !util::encoding::is_valid_utf8(value)) return;
        views.push_back(interface::MetadataEntryView{
            key, value, static_cast<std::uint8_t>(static_cast<std::uint32_t>(type) & 0xFF)});
    });
    return views;
}
}  // namespace

void send_entries(const Metadata& record) { interface::send_metadata(entry_views(record)); }

// Passes all views on together with the key; nothing is filtered here, and a key the record lacks
// is not an error at this point.
void send_entries_keyed(const Metadata& record, std::string_view key) {
    interface::send_metadata_keyed(entry_views(record), key);
}

}  // namespace drav_revision::metadata
