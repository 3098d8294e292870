#include <fcntl.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <shared_mutex>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_storage/local/thread_spread.h"
#include "open_stores.h"

namespace drav_storage::local {
namespace fs = std::filesystem;

namespace {
// Syncs the store's folders, the index folder first; one that is not there yet (no group made)
// is no failure. `index_there` tells whether the index folder was synced.
Status<LocalMutableStoreError> sync_store_folders(const std::vector<fs::path>& folders, bool& index_there) {
    const std::vector<std::error_code> failures = sync_directories(folders);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const std::error_code& ec = failures[i];
        if (ec && ec != std::errc::no_such_file_or_directory)
            return Err{LocalMutableStoreError::io_at(ec, folders[i], "Failed to sync mutable store folders")};
    }
    index_there = !failures[0];
    return {};
}
}  // namespace

Status<StoreError> LocalMutableStore::flush(bool durable) { return flush(durable, {}); }

Status<StoreError> LocalMutableStore::flush(bool durable, const PublishGate& may_publish) {
    if (!root_) return {};
    // In a store not set up in full, the groups not set up have had nothing written (a write
    // sets up its group, see prepare_for_write) and are left as they lie on disk.
    const bool every_group = all_prepared_.load(std::memory_order_acquire);
    auto self = shared_from_this();
    std::vector<std::uint8_t> dirty_groups;
    for (unsigned g = 0; g < 256; ++g) {
        if (!every_group) {
            const MutableStoreGroup* existing = groups_.existing(static_cast<std::uint8_t>(g));
            if (existing == nullptr || !existing->prepared.load(std::memory_order_acquire)) continue;
        }
        // A durable flush also makes durable what earlier flushes and delayed writes left
        // unsynced, though nothing changed since.
        const MutableStoreGroup& group = this->group(g);
        // A group of a store with level files gets its own at the first flush even while it
        // holds nothing: without one, the next open reads the group at 256 buckets, and the
        // working files' records then spread over as many bucket files, each rewritten (and
        // synced) by every flush that touches it. (A group set up alone had its marker; one a
        // lookup set up is left as it lies.)
        // A group without a folder in a store of that layout holds nothing and needs no marker
        // until it is written.
        const bool level_missing = every_group && group.version == 3 &&
                                   group.level.load(std::memory_order_acquire) == 0 &&
                                   (group.on_disk_at_open || !markers_certain());
        const bool level_unsynced = durable && group.level_unsynced.load(std::memory_order_acquire);
        if (group.any_dirty() || (durable && group.any_unsynced()) || level_missing || level_unsynced) {
            dirty_groups.push_back(static_cast<std::uint8_t>(g));
        }
    }
    // The groups this store may have given a folder that no sync of the index folder names yet:
    // every write to a group without a folder at the opening, delayed or not, leaves it dirty or
    // unsynced, and so among these until a flush names its folder.
    std::vector<std::uint8_t> unnamed;
    for (std::uint8_t g : dirty_groups) {
        const MutableStoreGroup& group = this->group(g);
        if (!group.on_disk_at_open && !group.folder_named.load(std::memory_order_acquire)) unnamed.push_back(g);
    }
    // With no group folder of this flush to name, the folders' sync (the first since the
    // opening) waits for none of its writes: it runs beside them.
    const bool folders_beside = durable && unnamed.empty();
    // Every group is attempted and the first failure is the one reported.
    auto first = first_failure_on_threads<LocalMutableStoreError>(
        dirty_groups.size() + (folders_beside ? 1 : 0), 8, [&](std::size_t i) {
            return i == dirty_groups.size() ? sync_folders(false) : group_flush(dirty_groups[i], durable, may_publish);
        });
    if (first) return Err{StoreError::internal_with_context(first->traced(), "Failed to flush store to disk")};
    if (!unnamed.empty()) {
        // The group folders this flush made are named durably before it returns, durable or
        // not: it synced the bucket files in them and the folders themselves, and until their
        // names were synced a power cut would take each such folder away, and every record in
        // it (a working copy's anchors, a branch head).
        if (auto r = durable ? sync_folders(true) : name_group_folders(); !r) {
            return Err{StoreError::internal_with_context(r.error().traced(), "Failed to flush store to disk")};
        }
        for (std::uint8_t g : unnamed) this->group(g).folder_named.store(true, std::memory_order_release);
    }
    return {};
}

// New groups are rare, so this costs a flush that is not durable one sync of the index folder
// now and then; the store's own folder, which names the index folder, only while that may be
// new (a later durable flush syncs both anyway).
Status<LocalMutableStoreError> LocalMutableStore::name_group_folders() {
    std::lock_guard<std::mutex> guard(folders_mutex_);
    std::vector<fs::path> folders{format_group_path(*root_, 0).parent_path()};
    if (!index_named_) folders.push_back(*root_);
    bool index_there = false;
    if (auto r = sync_store_folders(folders, index_there); !r) return r;
    if (index_there) index_named_ = true;
    return {};
}

// The index folder and the store's own, which name the group folders a write may have made
// (every write syncs its group folder itself): once since the opening (a folder another process
// made may not be named durably yet, and what this process reads there must not vanish after a
// call that relied on it returned), again after any failed sync of them, and after a write that
// may have made a group folder. A write to a group whose folder was there at the opening makes
// none: the first sync named it.
Status<LocalMutableStoreError> LocalMutableStore::sync_folders(bool new_folders) {
    std::lock_guard<std::mutex> guard(folders_mutex_);
    if (!new_folders && folders_synced_) return {};
    folders_synced_ = false;
    bool index_there = false;
    if (auto r = sync_store_folders({format_group_path(*root_, 0).parent_path(), *root_}, index_there); !r) return r;
    folders_synced_ = true;
    // A sync of the store's folder names the index folder only once it is there.
    if (index_there) index_named_ = true;
    return {};
}

Status<LocalMutableStoreError> LocalMutableStore::group_flush(std::uint8_t g, bool durable,
                                                              const PublishGate& may_publish) {
    MutableStoreGroup& group = this->group(g);
    std::lock_guard<std::mutex> flushing(group.flush_lock);
    note_group_written(this, g);

    std::uint64_t fan_out = group.fan_out.load(std::memory_order_acquire);
    if (fan_out < 256) {
        std::uint64_t largest = 0;
        for (std::size_t b = 0; b < fan_out; ++b) {
            MutableBucketSlot* slot = group.existing_slot(b);
            if (!slot || !group.dirty.set(b)) continue;
            std::shared_lock<FairSharedMutex> held(slot->lock);
            largest = std::max<std::uint64_t>(largest, slot->bucket.entries.size());
        }
        if (largest > group.bucket_capacity) {
            std::uint64_t target = grown_bucket_count(fan_out, largest, group.bucket_capacity);
            if (target > fan_out) {
                if (auto r = grow(g, fan_out, target); !r) return r;
            }
        }
    }

    fan_out = group.fan_out.load(std::memory_order_acquire);
    // A group written for the first time since it had no folder has no bucket file an old count
    // could name: its folder and marker are made first, the marker durably, and its buckets are
    // then written under their final names as any group's are (the flush syncs the index folder
    // that names the new folder).
    if (group.version == 3 && group.level.load(std::memory_order_acquire) == 0 && !group.on_disk_at_open) {
        const fs::path group_dir = format_group_path(*root_, g);
        std::error_code ec;
        if (!fs::exists(group_dir, ec) && !ec) {
            create_group_directory(group_dir, ec);
            if (ec) return Err{LocalMutableStoreError::io(ec, "Failed to create group directory")};
            if (auto r = write_level_marker(group_dir, static_cast<std::uint32_t>(fan_out), true); !r) {
                return Err{LocalMutableStoreError::wrap(TracedError(r.error(), {}), "Failed to write level marker")};
            }
            group.level.store(fan_out, std::memory_order_release);
            group.level_unsynced.store(false, std::memory_order_release);
        }
    }
    if (group.version != 3 || fan_out == group.level.load(std::memory_order_acquire)) {
        std::optional<LocalMutableStoreError> first;
        std::vector<std::size_t> renamed;
        for (std::size_t b = 0; b < fan_out; ++b) {
            if (!group.existing_slot(b)) continue;
            const bool unsynced = durable && group.unsynced.set(b);
            if (!group.dirty.set(b) && !unsynced) continue;
            auto r = serialize(g, b, durable, DirectorySync::by_caller, may_publish);
            if (!r) {
                if (!first) first = std::move(r).error();
            } else if (r.value()) {
                renamed.push_back(b);
            }
        }
        // One directory sync makes every bucket rename of the group durable, in every flush (a
        // later process knows nothing of a rename left unsynced); a failed sync leaves them all
        // to be written again.
        if (!renamed.empty()) {
            if (std::error_code ec = sync_directory(format_group_path(*root_, g))) {
                for (std::size_t b : renamed) group.dirty[b].store(1, std::memory_order_release);
                if (!first)
                    first = LocalMutableStoreError::io_at(ec, format_group_path(*root_, g),
                                                          "Failed to flush and sync mutable index directory");
            } else if (durable) {
                for (std::size_t b : renamed) group.unsynced[b].store(0, std::memory_order_release);
            }
        }
        if (durable && group.level_unsynced.load(std::memory_order_acquire) && !first) {
            if (auto r = sync_in_place(format_group_path(*root_, g) / "level", "Failed to sync level marker"); !r) {
                first = std::move(r).error();
            } else {
                group.level_unsynced.store(false, std::memory_order_release);
            }
        }
        if (first) return Err{std::move(*first)};
        return {};
    }
    return fan_out_commit(g, durable, may_publish);
}

Status<LocalMutableStoreError> LocalMutableStore::grow(std::uint8_t g, std::uint64_t from, std::uint64_t to) {
    MutableStoreGroup& group = this->group(g);
    std::vector<MutableBucketSlot*> held;
    held.reserve(to);
    auto release = [&] {
        for (auto* slot : held) slot->lock.unlock();
    };
    for (std::size_t b = 0; b < to; ++b) {
        MutableBucketSlot& slot = group.slot(b);
        slot.lock.lock();
        held.push_back(&slot);
    }
    for (std::size_t b = 0; b < to; ++b) {
        if (b >= from) {
            // Beyond the old bucket count no record can live yet: nothing on disk belongs here.
            held[b]->bucket.loaded = true;
            continue;
        }
        if (auto r = deserialize(*held[b], g, b); !r) {
            release();
            return r;
        }
    }
    std::vector<std::vector<MutableStoreEntry>> lists(to);
    for (std::size_t b = 0; b < to; ++b) {
        MutableStoreBucket& bucket = held[b]->bucket;
        for (std::size_t i = 0; i < bucket.entries.size(); ++i) {
            const MutableStoreEntry& e = bucket.entries[i];
            lists[route_bucket(e.key[1], to)].push_back(e);
        }
        bucket.entries.clear();
        bucket.index.clear();
        bucket.prefixes.clear();
    }
    for (std::size_t j = 0; j < to; ++j) {
        MutableStoreBucket& bucket = held[j]->bucket;
        for (const auto& e : lists[j]) insert_entry(bucket, e);
        if (!lists[j].empty()) {
            group.dirty[j].store(1, std::memory_order_release);
            bucket.loaded = true;
        }
    }
    group.fan_out.store(to, std::memory_order_release);
    release();
    return {};
}

Result<bool, LocalMutableStoreError> LocalMutableStore::serialize(std::uint8_t g, std::size_t b, bool durable,
                                                                  DirectorySync directory_sync,
                                                                  const PublishGate& may_publish) {
    MutableStoreGroup& group = this->group(g);
    MutableBucketSlot* slot = group.existing_slot(b);
    if (!slot) return false;
    std::shared_lock<FairSharedMutex> held(slot->lock);
    MutableStoreBucket& bucket = slot->bucket;
    const fs::path path = format_bucket_path(*root_, g, static_cast<std::uint8_t>(b));
    std::lock_guard<std::mutex> io(bucket.io_lock);
    if (bucket.entries.size() == 0) {
        // Only a fan-out commit writes an empty bucket (a bare header); a durable flush syncs
        // what it left unsynced where it lies.
        if (!durable || !group.unsynced.set(b)) return false;
        if (auto r = sync_in_place(path, "syncing mutable store bucket to disk"); !r) return Err{std::move(r).error()};
        group.unsynced[b].store(0, std::memory_order_release);
        return false;
    }
    // A durable flush writes again what was written without a sync since the last one.
    const bool unsynced = durable && group.unsynced.set(b);
    if (group.dirty[b].exchange(0, std::memory_order_acq_rel) == 0 && !unsynced) return false;
    // A write without a sync is marked before its file changes: a durable flush chooses its
    // groups before taking their flush locks, so one that starts while a delayed write runs
    // must already see the mark, then wait for the lock and sync what was written.
    if (!durable) group.unsynced[b].store(1, std::memory_order_release);
    auto r = serialize_mutable_files(bucket, group.version, path, directory_sync, group.dirty[b], may_publish);
    if (!r) return Err{std::move(r).error()};
    return true;
}

Status<LocalMutableStoreError> LocalMutableStore::sync_in_place(const fs::path& path, const char* context) {
    std::error_code ec;
    File file = File::open(path, O_RDONLY, 0, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (!ec) ec = file.sync();
    if (!ec) ec = sync_directory(path.parent_path());
    if (ec) return Err{LocalMutableStoreError::io(ec, context)};
    return {};
}

Status<LocalMutableStoreError> LocalMutableStore::serialize_to_new(std::uint8_t g, std::size_t b) {
    MutableStoreGroup& group = this->group(g);
    MutableBucketSlot& slot = group.slot(b);
    std::shared_lock<FairSharedMutex> held(slot.lock);
    MutableStoreBucket& bucket = slot.bucket;
    std::lock_guard<std::mutex> io(bucket.io_lock);
    group.dirty[b].exchange(0, std::memory_order_acq_rel);
    const fs::path target = with_suffix(format_bucket_path(*root_, g, static_cast<std::uint8_t>(b)), ".new");
    // The commit writes "level.pending" durably after its ".new" files, and that sync of the
    // same directory makes their names durable too.
    return serialize_mutable_files(bucket, group.version, target, DirectorySync::by_caller, group.dirty[b]);
}

Status<LocalMutableStoreError> LocalMutableStore::fan_out_commit(std::uint8_t g, bool durable,
                                                                 const PublishGate& may_publish) {
    MutableStoreGroup& group = this->group(g);
    const std::uint64_t fan_out = group.fan_out.load(std::memory_order_acquire);
    const std::uint64_t level = group.level.load(std::memory_order_acquire);
    fs::path group_dir = format_group_path(*root_, g);
    std::error_code ec;
    create_group_directory(group_dir, ec);
    if (ec) return Err{LocalMutableStoreError::io(ec, "Failed to create group directory for fan-out commit")};

    std::vector<std::size_t> written;
    std::optional<LocalMutableStoreError> first;
    for (std::size_t i = 0; i < fan_out; ++i) {
        if (!(i < level || group.dirty.set(i))) continue;
        MutableBucketSlot& slot = group.slot(i);
        if (i < level) {
            // An empty ".new" file replaces the old bucket file: the bucket must be in memory.
            std::unique_lock<FairSharedMutex> held(slot.lock);
            if (auto r = deserialize(slot, g, i); !r) {
                if (!first) first = std::move(r).error();
                continue;
            }
        } else {
            std::shared_lock<FairSharedMutex> held(slot.lock);
            if (slot.bucket.entries.size() == 0) continue;
        }
        auto r = serialize_to_new(g, i);
        if (!r) {
            if (!first) first = std::move(r).error();
            continue;
        }
        written.push_back(i);
    }
    if (first) {
        // Whatever was not committed must be written by the next flush's commit.
        for (std::size_t i : written) group.dirty[i].store(1, std::memory_order_release);
        return Err{std::move(*first)};
    }
    auto restore_dirty = [&] {
        for (std::size_t i : written) group.dirty[i].store(1, std::memory_order_release);
    };
    if (written.empty()) {
        if (auto r = write_level_marker(group_dir, static_cast<std::uint32_t>(fan_out), true); !r) {
            return Err{LocalMutableStoreError::wrap(TracedError(r.error(), {}),
                                                    "Failed to write level marker for empty group")};
        }
    } else {
        // "level.pending" lets recovery rename the ".new" files into place: it publishes them.
        if (may_publish && !may_publish()) {
            restore_dirty();
            return Err{LocalMutableStoreError::message(kUnpublishedBucket)};
        }
        if (auto r = write_level_pending(group_dir, static_cast<std::uint32_t>(fan_out), true); !r) {
            restore_dirty();
            return Err{LocalMutableStoreError::wrap(TracedError(r.error(), {}), "Failed to write level.pending")};
        }
        std::optional<LocalMutableStoreError> rename_error;
        for (std::size_t i : written) {
            fs::path target = format_bucket_path(*root_, g, static_cast<std::uint8_t>(i));
            if (auto e = rename_path(with_suffix(target, ".new"), target); e && !rename_error) {
                rename_error = LocalMutableStoreError::io(e, "Failed to rename .new bucket file during fan-out commit");
            }
        }
        if (rename_error) {
            restore_dirty();
            return Err{std::move(*rename_error)};
        }
        // Synced in every flush: a later process knows nothing of a rename left unsynced.
        if (auto e = sync_directory(group_dir)) {
            restore_dirty();
            return Err{LocalMutableStoreError::io_at(e, group_dir, "Failed to rename .new bucket file during fan-out commit")};
        }
        if (auto r = write_level_marker(group_dir, static_cast<std::uint32_t>(fan_out), true); !r) {
            restore_dirty();
            return Err{LocalMutableStoreError::wrap(TracedError(r.error(), {}), "Failed to write level marker")};
        }
        if (auto r = delete_level_pending(group_dir); !r) {
            restore_dirty();
            return Err{LocalMutableStoreError::wrap(TracedError(r.error(), {}), "Failed to delete level.pending")};
        }
    }
    group.level.store(fan_out, std::memory_order_release);
    // Written without a sync: the next durable flush writes the buckets again and syncs the
    // marker.
    for (std::size_t i : written) group.unsynced[i].store(durable ? 0 : 1, std::memory_order_release);
    group.level_unsynced.store(!durable, std::memory_order_release);
    return {};
}

KeyValueStream LocalMutableStore::list(const drav_base::Context& filter, std::uint8_t kind) {
    KeyValueStream stream;
    if (kind == 0) return stream;
    auto self = shared_from_this();
    KeyValueSender sender = stream.sender();
    stream.own_producer([self, sender = std::move(sender), filter = filter.bytes, kind]() mutable {
        if (self->root_) self->load_every_bucket_ahead();
        for (unsigned g = 0; g < 256; ++g) {
            self->list_group(static_cast<std::uint8_t>(g), filter, kind, sender);
            if (!sender.send_possible()) return;
        }
    });
    return stream;
}

// A listing visits every group, and a group read from disk waits for its marker and bucket
// files: the groups not read yet are read on a few threads first, so that those waits overlap
// (one after another they were most of a call that lists a key kind once, such as a switch
// looking for the working copies on its branch). A failure is left to the listing, which meets
// it again and reports it.
void LocalMutableStore::load_every_bucket_ahead() {
    constexpr std::size_t kLoadingThreads = 8;
    spread_on_threads(256, kLoadingThreads, [this](std::size_t i) {
        const auto g = static_cast<std::uint8_t>(i);
        if (!prepare_group(g)) return;
        MutableStoreGroup& group = this->group(g);
        const std::uint64_t fan_out = group.fan_out.load(std::memory_order_acquire);
        for (std::size_t b = 0; b < fan_out; ++b) {
            MutableBucketSlot& slot = group.slot(b);
            std::lock_guard<FairSharedMutex> writing(slot.lock);
            if (!slot.bucket.loaded) (void)deserialize(slot, g, b);
        }
    });
}

void LocalMutableStore::list_group(std::uint8_t g, const std::array<std::uint8_t, 16>& filter, std::uint8_t kind,
                                   KeyValueSender& sender) {
    MutableStoreGroup& group = this->group(g);
    if (auto prepared = prepare_group(g); !prepared) {
        sender.send(Err{StoreError::internal_with_context(prepared.error().traced(),
                                                          "Failed to deserialize mutable store bucket")});
        return;
    }
    const std::uint64_t fan_out = group.fan_out.load(std::memory_order_acquire);
    const bool any_context = std::all_of(filter.begin(), filter.end(), [](std::uint8_t b) { return b == 0; });
    for (std::size_t b = 0; b < fan_out; ++b) {
        MutableBucketSlot& slot = group.slot(b);
        slot.lock.lock_shared();
        if (!slot.bucket.loaded && root_) {
            slot.lock.unlock_shared();
            slot.lock.lock();
            auto loaded = deserialize(slot, g, b);
            slot.lock.unlock();
            if (!loaded) {
                sender.send(Err{StoreError::internal_with_context(loaded.error().traced(),
                                                                  "Failed to deserialize mutable store bucket")});
                return;
            }
            slot.lock.lock_shared();
        }
        std::shared_lock<FairSharedMutex> held(slot.lock, std::adopt_lock);
        const MutableStoreBucket& bucket = slot.bucket;
        // Records of one kind with the same second key byte lie next to each other in key
        // order: find the first by a halving search, then walk the run.
        const std::size_t span = 256 / std::max<std::uint64_t>(fan_out, 1);
        for (std::size_t v = b * span; v < (b + 1) * span && v < 256; ++v) {
            auto before = [&](std::size_t pos) {
                const auto& k = bucket.entries[bucket.index[pos]].key;
                return k[1] < v || (k[1] == v && k[2] < kind);
            };
            std::size_t lo = 0, hi = bucket.index.size();
            while (lo < hi) {
                std::size_t mid = (lo + hi) / 2;
                if (before(mid)) lo = mid + 1;
                else hi = mid;
            }
            for (std::size_t pos = lo; pos < bucket.index.size(); ++pos) {
                const MutableStoreEntry& e = bucket.entries[bucket.index[pos]];
                if (e.key[1] != v || e.key[2] != kind) break;
                if (!any_context && e.context != filter) continue;
                if (!sender.send(KeyValuePair{drav_base::Hash(e.key), drav_base::Hash(e.value)})) return;
            }
        }
    }
}

}  // namespace drav_storage::local
