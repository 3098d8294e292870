// Verification of every stored payload against the address it is stored under.
#include <algorithm>
#include <shared_mutex>
#include <string>
#include <vector>

#include "drav_storage/compression/compress.h"
#include "drav_storage/local/immutable_bucket.h"
#include "drav_storage/local/store_log.h"
#include "drav_storage/maintenance/store_maintenance.h"

namespace drav_storage::maintenance {

using drav_base::Hash;
using namespace drav_storage::local;

namespace {

struct Failure {
    std::array<std::uint8_t, 32> hash;
    std::uint64_t group;
    std::uint64_t bucket;
    ImmutableData data;
};

std::string debug_form(const ImmutableData& d) {
    return "ImmutableData { flags: " + std::to_string(d.flags) + ", size_payload: " + std::to_string(d.size_payload) +
           ", size_content: " + std::to_string(d.size_content) + ", pack_offset: " + std::to_string(d.pack_offset) +
           ", pack_file: " + std::to_string(d.pack_file) + ", last_access: " + std::to_string(d.last_access) + " }";
}

std::string first_bytes(std::span<const std::uint8_t> bytes) {
    std::string text = "[";
    const std::size_t n = std::min<std::size_t>(bytes.size(), 64);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) text += ", ";
        text += std::to_string(bytes[i]);
    }
    return text + "]";
}

// "group {} bucket {} payload size {} content size {} packfile {} offset {} size {}"
std::string location_text(std::uint64_t g, std::uint64_t b, const ImmutableData& d) {
    return "group " + std::to_string(g) + " bucket " + std::to_string(b) + " payload size " +
           std::to_string(d.size_payload) + " content size " + std::to_string(d.size_content) + " packfile " +
           std::to_string(d.pack_file) + " offset " + std::to_string(d.pack_offset) + " size " +
           std::to_string(d.size_payload);
}

// Whether the payload of `e` holds the content its address names.
bool payload_verifies(PackStore& pack_store, std::uint64_t g, std::uint64_t b, const ImmutableStoreEntry& e) {
    const ImmutableData& d = e.data;
    auto payload = pack_store.load(d.pack_file, d.pack_offset, d.size_payload);
    if (!payload) {
        immutable_store_warn("Failed to load data for verification: packfile " + std::to_string(d.pack_file) + " offset " +
                 std::to_string(d.pack_offset) + " payload size " + std::to_string(d.size_payload));
        return false;
    }
    std::span<const std::uint8_t> bytes = payload.value().span();
    if ((d.flags & 0xFE) == 0) {
        if (Hash::hash_buffer(bytes).bytes == e.hash) return true;
        immutable_store_warn("Raw data failed hash validation: " + location_text(g, b, d));
        immutable_store_warn("First 64 bytes " + first_bytes(bytes));
        return false;
    }
    Fragment fragment{d.flags, d.size_payload, d.size_content};
    auto decoded = decompress(fragment, bytes);
    if (!decoded) {
        immutable_store_warn("Failed decompress payload data: " + location_text(g, b, d) + ": " + decoded.error().message());
        immutable_store_warn("First 64 bytes " + first_bytes(bytes));
        return false;
    }
    const ByteBuffer& content = decoded.value().second;
    if (content.size() != d.size_content) {
        immutable_store_warn("Decompressed data failed data size validation: " + location_text(g, b, d) + " decompressed size " +
                 std::to_string(content.size()));
        return false;
    }
    if (Hash::hash_buffer(content).bytes == e.hash) return true;
    immutable_store_warn("Decompressed data failed hash validation: " + location_text(g, b, d));
    return false;
}

bool same_failure(const ImmutableStoreEntry& e, const Failure& f) {
    return e.hash == f.hash && e.data.pack_file == f.data.pack_file && e.data.pack_offset == f.data.pack_offset;
}

}  // namespace

Status<StoreError> StoreMaintenance::verify(bool heal) {
    LocalImmutableStore& store = *store_;
    if (heal) {
        if (auto r = store.prepare_to_write(); !r) {
            return Err{StoreError::internal_with_context(std::move(r).error().traced(), "Failed to verify the store")};
        }
    }
    (void)store.deserialize_all_buckets();  // what cannot be loaded is passed over
    std::uint32_t total = 0, verified = 0;
    std::vector<Failure> failures;
    for (unsigned g = 0; g < 256; ++g) {
        ImmutableStoreGroup& group = store.group(static_cast<std::uint8_t>(g));
        const std::uint64_t count = group.fan_out.load(std::memory_order_acquire);
        for (std::size_t b = 0; b < count; ++b) {
            BucketSlot& slot = group.slot(b);
            std::shared_lock<FairSharedMutex> held(slot.lock);
            for (const auto& e : slot.bucket.entries) {
                ++total;
                if (e.data.pack_file == 0) continue;
                if (payload_verifies(group.pack_store, g, b, e)) {
                    ++verified;
                } else {
                    failures.push_back({e.hash, g, b, e.data});
                }
            }
        }
    }
    immutable_store_debug("Verified " + std::to_string(verified) + " fragments with payloads of " + std::to_string(total) +
              " total fragments");
    if (!failures.empty()) {
        immutable_store_debug(std::to_string(failures.size()) + " invalid fragments");
        for (const Failure& f : failures) {
            ImmutableStoreGroup& group = store.group(static_cast<std::uint8_t>(f.group));
            const std::uint64_t count = group.fan_out.load(std::memory_order_acquire);
            const std::uint64_t f_end = static_cast<std::uint64_t>(f.data.pack_offset) + f.data.size_payload;
            for (std::size_t b = 0; b < count; ++b) {
                BucketSlot& slot = group.slot(b);
                std::shared_lock<FairSharedMutex> held(slot.lock);
                const auto& entries = slot.bucket.entries;
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    const ImmutableStoreEntry& e = entries[i];
                    if (b == f.bucket && same_failure(e, f)) continue;
                    if (e.data.pack_file != f.data.pack_file) continue;
                    const std::uint64_t e_end = static_cast<std::uint64_t>(e.data.pack_offset) + e.data.size_payload;
                    if (e.data.pack_offset < f_end && f.data.pack_offset < e_end) {
                        immutable_store_warn("Data overlap, failing data " + debug_form(f.data) + " overlaps with data " +
                                 debug_form(e.data) + " in group " + std::to_string(f.group) + " bucket " +
                                 std::to_string(b) + " entry " + std::to_string(i));
                    }
                }
            }
            if (!heal) continue;
            BucketSlot& slot = group.slot(f.bucket);
            std::unique_lock<FairSharedMutex> held(slot.lock);
            remove_entries_if(slot.bucket, [&](const ImmutableStoreEntry& e) { return same_failure(e, f); });
            group.dirty[f.bucket].store(1, std::memory_order_release);
        }
    }
    if (heal) {
        (void)store.flush(false);
        immutable_store_debug("Store healing complete");
    }
    immutable_store_debug("Store verification complete");
    return {};
}

}  // namespace drav_storage::maintenance
