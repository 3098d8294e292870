// Instance ids, their file and their keys.
#include "drav_revision/instance/instance_id.h"

#include <chrono>
#include <random>

#include "drav_base/types/hex.h"
#include "drav_base/types/thread_random.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/file.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/file_io.h"

namespace drav_revision::instance {

namespace fs = std::filesystem;

namespace {

// The result refers to the text and does not own it, so the text must stay alive until hashing is
// done. The key functions below therefore hold the id's text in a local.
drav_storage::hash::Bytes text_bytes(std::string_view text) {
    return drav_storage::hash::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

InstanceId InstanceId::generate() {
    std::mt19937_64& rng = drav_base::thread_random_engine();
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    InstanceId id;
    // Most significant byte first, so ids from different milliseconds sort by time. The value
    // 0x0123456789AB is stored as 01 23 45 67 89 AB.
    for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    const std::uint64_t a = rng(), b = rng();
    // Bytes 6 to 13 use the eight bytes of a once each, and bytes 14 and 15 take the top two of b.
    for (int i = 6; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>((i < 14 ? a : b) >> (8 * (i % 8)));
    // Done after the random fill, which would overwrite these bits. The lower four bits stay
    // random.
    id.bytes[6] = static_cast<std::uint8_t>(0x70 | (id.bytes[6] & 0x0F));  // version 7
    id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));  // RFC 9562 variant
    return id;
}

drav_base::Result<InstanceId, std::error_code> InstanceId::read_from_file(const fs::path& path) {
    InstanceId id;
    // The error code goes out unchanged, because settle_now must tell a missing file from other
    // failures.
    if (std::error_code error = util::fs::read_file_prefix(path, id.bytes)) return drav_base::Err(error);
    return id;
}

drav_base::runtime::Task<std::error_code> InstanceId::write_to_file(fs::path path) const {
    // Not a coroutine itself: the bytes are copied now, so the task does not refer to this id.
    return util::fs::on_blocking_pool(
        [path = std::move(path), bytes = bytes] { return drav_storage::local::replace_file(path, bytes, true); },
        std::make_error_code(std::errc::io_error));
}

std::string InstanceId::to_string() const { return drav_base::hex_encode(bytes); }

bool InstanceId::is_zero() const {
    // The zero id stands for "no id": settle_now replaces it and list_now leaves out records that
    // carry it.
    for (std::uint8_t b : bytes) {
        if (b) return false;
    }
    return true;
}

// The id is hashed as its hex text, not as raw bytes. Changing the text, the fixed name or their
// order would put existing registrations out of reach.
TypedKey instance_key(std::string_view ns, const InstanceId& id) {
    const std::string text = id.to_string();
    return TypedKey{
        drav_storage::hash::hash_function_arg(text_bytes(ns), text_bytes("instance-metadata"), text_bytes(text)),
        instance_key_kind};
}

// The name takes the place of the fixed text in instance_key, so one instance has a separate key
// for each anchor name.
TypedKey anchor_key(std::string_view ns, std::string_view name, const InstanceId& id) {
    const std::string text = id.to_string();
    return TypedKey{drav_storage::hash::hash_function_arg(text_bytes(ns), text_bytes(name), text_bytes(text)),
                    anchor_key_kind};
}

}  // namespace drav_revision::instance
