/*
 * Edits metadata records in memory and finds the addresses a serialized one refers to. The address
 * walk reads the raw bytes by itself, without building a record, while key removal works on a
 * parsed record and leaves storing the result to the caller. File reading hands back an error text
 * instead of throwing, so a task can pass it on as its result.
 */
#include "record_edit.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace drav_revision::metadata::edit {

namespace {
std::uint32_t read_u32(Bytes in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}
}  // namespace

// The header is not checked: a record fetched from anywhere is walked as it lies, and an
// entry whose key and value would end past the blob stops the walk.
std::vector<drav_base::Address> collect_addresses(Bytes blob, const drav_base::Hash& hash) {
    std::vector<drav_base::Address> out{drav_base::Address{hash, drav_base::Context{}}};
    if (blob.size() <= 20) return out;
    std::size_t at = 8;
    while (at + 12 <= blob.size()) {
        // The lengths are widened to 64 bits so that the sum below cannot wrap. A 3-byte key with
        // a 48-byte address in a 71-byte blob gives key_at 20, the address at 23 and the next
        // entry at 71, which ends the walk.
        const std::uint64_t k = read_u32(blob, at), v = read_u32(blob, at + 4);
        const std::uint32_t type = read_u32(blob, at + 8);
        const std::uint64_t key_at = at + 12;
        if (key_at >= blob.size() || key_at + k + v > blob.size()) break;
        if (type == static_cast<std::uint32_t>(MetadataValueType::address) && v == drav_base::Address::kSize) {
            out.push_back(drav_base::Address::from_bytes(blob.subspan(static_cast<std::size_t>(key_at + k), 48)));
        }
        at = static_cast<std::size_t>(key_at + k + v);
    }
    return out;
}

void remove_keys(Metadata& record, const std::vector<std::string>& keys, bool (*is_built_in)(std::string_view)) {
    if (!keys.empty()) {
        for (const std::string& key : keys) record.remove_key(key);
        return;
    }
    // Keys are copied out first and removed after the walk, so the record does not change while it
    // is being walked.
    std::vector<std::string> doomed;
    record.walk([&](Bytes key, Bytes, MetadataValueType) {
        const std::string_view text = text_of(key);
        if (util::encoding::is_valid_utf8(key) && !is_built_in(text)) doomed.emplace_back(text);
    });
    for (const std::string& key : doomed) record.remove_key(key);
}

drav_base::Result<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return drav_base::Err(path.string() + ": " + std::strerror(errno));
    std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return drav_base::Err(path.string() + ": read failed");
    return out;
}

}  // namespace drav_revision::metadata::edit
