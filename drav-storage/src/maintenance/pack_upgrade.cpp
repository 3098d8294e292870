// Copying payloads out of the store-wide pack files of older stores into the group pack stores.
#include "drav_storage/maintenance/pack_upgrade.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "drav_storage/local/immutable_bucket.h"
#include "drav_storage/local/store_log.h"
#include "drav_storage/local/thread_spread.h"
#include "drav_storage/maintenance/fs_util.h"

namespace drav_storage::maintenance {

namespace fs = std::filesystem;
using namespace drav_storage::local;

namespace {

std::uint64_t size_or_zero(PackStore& pack_store) {
    auto size = pack_store.total_size();
    return size ? size.value() : 0;
}

// Converts one bucket; false when a payload could not be stored or the bucket file could not
// be written, in which case the bucket file on disk still names the old pack files.
bool convert_bucket(LocalImmutableStore& store, PackStore& old_store, std::uint8_t g, std::size_t b) {
    ImmutableStoreGroup& group = store.group(g);
    BucketSlot& slot = group.slot(b);
    {
        std::unique_lock<FairSharedMutex> held(slot.lock);
        ImmutableStoreBucket& bucket = slot.bucket;
        if (size_or_zero(group.pack_store) > 0 && !bucket.legacy) {
            immutable_store_debug("Ignore upgrade of packstore for bucket " + std::to_string(g) + " " + std::to_string(b) +
                      ", already upgraded");
            return true;
        }
        const std::vector<ImmutableStoreEntry> original = bucket.entries;
        const ImmutableStoreEntry* previous = nullptr;
        for (std::uint32_t position : bucket.index) {
            ImmutableStoreEntry& e = bucket.entries[position];
            if (e.data.pack_file == 0) continue;
            // Entries of equal hash are adjacent in index order and share one copy.
            if (previous && previous->hash == e.hash) {
                e.data.assign_deduplicated_payload(previous->data);
                continue;
            }
            previous = nullptr;
            auto payload = old_store.load(e.data.pack_file, e.data.pack_offset, e.data.size_payload);
            if (!payload) {
                // Bytes that cannot be read from the old files are lost either way.
                immutable_store_warn("Failed to read payload from old packstore in upgrade: Read from packstore failed: " +
                         payload.error().display());
                e.data.pack_file = 0;
                e.data.pack_offset = 0;
                continue;
            }
            auto location = group.pack_store.store(payload.value());
            if (!location) {
                // A full disk must not cost the payload: the bucket keeps its old locations and
                // stays in the old format, and the next opening converts it again.
                immutable_store_warn("Failed to write payload to group packstore in upgrade: " + location.error().display());
                bucket.entries = original;
                return false;
            }
            e.data.pack_file = location.value().pack_file;
            e.data.pack_offset = location.value().pack_offset;
            previous = &e;
        }
        group.dirty[b].store(1, std::memory_order_release);
    }
    std::shared_lock<FairSharedMutex> held(slot.lock);
    if (!group.dirty.set(b)) return true;
    // The copies are synced before the bucket file that names them replaces the old one.
    auto written = serialize_bucket(slot.bucket, group.disk.load().bucket_file_version(), *store.root(), g, static_cast<std::uint8_t>(b), true,
                                    group.dirty[b], [&] { return store.sync_pack_files(group); });
    return written.ok();
}

// The highest pack file id any loaded entry names: the old store-wide pack files that count.
std::uint32_t highest_pack_file_in_memory(LocalImmutableStore& store) {
    std::uint32_t highest = 0;
    for (unsigned g = 0; g < 256; ++g) {
        ImmutableStoreGroup& group = store.group(static_cast<std::uint8_t>(g));
        for (std::size_t b = 0; b < 256; ++b) {
            BucketSlot* slot = group.existing_slot(b);
            if (!slot) continue;
            std::shared_lock<FairSharedMutex> held(slot->lock);
            for (const auto& e : slot->bucket.entries) highest = std::max(highest, e.data.pack_file);
        }
    }
    return highest;
}

}  // namespace

Status<LocalImmutableStoreError> upgrade_older_pack_directory(LocalImmutableStore& store) {
    if (!store.root()) return {};
    const fs::path root = *store.root();
    const fs::path old_directory = root / "pack";
    struct stat st {};
    if (::stat(old_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if (auto loaded = store.deserialize_all_buckets(); !loaded) return loaded;

    const auto start = std::chrono::steady_clock::now();
    {
        PackStore old_store(root, 1);
        old_store.set_named_probe([&store] { return highest_pack_file_in_memory(store); });
        if (size_or_zero(old_store) == 0) {
            immutable_store_debug("Ignore upgrade of packstore, old packstore is empty");
            (void)fs_util::unlink_recursive(old_directory);
            return {};
        }
        immutable_store_warn("Upgrading old global packfiles to new group packfiles");
        bool complete = true;
        for (unsigned g = 0; g < 256; ++g) {
            ImmutableStoreGroup& group = store.group(static_cast<std::uint8_t>(g));
            const std::size_t count = group.fan_out.load(std::memory_order_acquire);
            std::atomic<bool> group_complete{true};
            spread_on_threads(count, 8, [&](std::size_t b) {
                if (!convert_bucket(store, old_store, static_cast<std::uint8_t>(g), b)) group_complete = false;
            });
            complete = complete && group_complete.load();
        }
        if (!complete) return Err{LocalImmutableStoreError::internal("Failed to upgrade old packstore")};
    }
    if (std::error_code ec = fs_util::unlink_recursive(old_directory)) {
        return Err{LocalImmutableStoreError::io(ec, "Failed to remove old packstore directory")};
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    immutable_store_warn(std::string("Packstore upgraded in ") + text + "s");
    return {};
}

}  // namespace drav_storage::maintenance
