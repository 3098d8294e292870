// Bringing the local immutable store's index to disk: the store-wide flush, group growth, the
// crash-ordered commit of a new bucket count, and the delayed background write of a group.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <iterator>
#include <shared_mutex>

#include <xxhash.h>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/store_log.h"
#include "drav_storage/local/thread_spread.h"

namespace drav_storage::local {
namespace fs = std::filesystem;

Status<StoreError> LocalImmutableStore::flush(bool durable) {
    if (auto r = flush_all(durable); !r) {
        return Err{StoreError::internal_with_context(std::move(r).error().traced(), "Failed to flush store to disk")};
    }
    return {};
}

namespace {

// Left in the store's folder by a process that closed the store with everything it holds
// durable; its absence says nothing.
constexpr const char* kDurableMarker = "durable";
// Left instead by a process that closed the store with writes not yet synced: the groups they
// went to, so that the next process syncs those groups alone. Its absence says nothing either.
// A magic word, a version word, a bit per group and a checksum of all that, little-endian. The
// list is trusted only whole: one that is cut short, fails its checksum or is of the first
// version (which had none) is taken for no list, and the next process syncs the whole store.
constexpr const char* kUnsyncedGroupsList = "unsynced";
constexpr std::uint32_t kUnsyncedGroupsMagic = 0x534e5544;  // "DUNS"
constexpr std::uint32_t kUnsyncedGroupsVersion = 2;
constexpr std::size_t kUnsyncedGroupsChecked = 8 + 32;
constexpr std::size_t kUnsyncedGroupsSize = kUnsyncedGroupsChecked + 8;

std::uint64_t unsynced_groups_checksum(const std::uint8_t* bytes) { return XXH3_64bits(bytes, kUnsyncedGroupsChecked); }

std::array<std::uint8_t, kUnsyncedGroupsSize> encode_unsynced_groups(const std::bitset<256>& groups) {
    std::array<std::uint8_t, kUnsyncedGroupsSize> bytes{};
    for (unsigned i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(kUnsyncedGroupsMagic >> (8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(kUnsyncedGroupsVersion >> (8 * i));
    }
    for (unsigned g = 0; g < 256; ++g) {
        if (groups[g]) bytes[8 + g / 8] |= static_cast<std::uint8_t>(1u << (g % 8));
    }
    const std::uint64_t checksum = unsynced_groups_checksum(bytes.data());
    for (unsigned i = 0; i < 8; ++i) bytes[kUnsyncedGroupsChecked + i] = static_cast<std::uint8_t>(checksum >> (8 * i));
    return bytes;
}

// The list the last close left, or nothing when there is none or it cannot be trusted whole
// (then every group counts as unsynced, as without a list).
std::optional<std::bitset<256>> read_unsynced_groups(const fs::path& path) {
    std::error_code ec;
    File file = File::open(path, O_RDONLY | O_CLOEXEC, 0, ec);
    std::uint64_t size = 0;
    if (ec || file.size_by_seek(size) || size != kUnsyncedGroupsSize) return std::nullopt;
    std::array<std::uint8_t, kUnsyncedGroupsSize> bytes{};
    if (file.pread_exact(bytes.data(), bytes.size(), 0)) return std::nullopt;
    const auto header = encode_unsynced_groups({});
    if (!std::equal(bytes.begin(), bytes.begin() + 8, header.begin())) return std::nullopt;
    std::uint64_t checksum = 0;
    for (unsigned i = 0; i < 8; ++i) checksum |= std::uint64_t{bytes[kUnsyncedGroupsChecked + i]} << (8 * i);
    if (checksum != unsynced_groups_checksum(bytes.data())) return std::nullopt;
    std::bitset<256> groups;
    for (unsigned g = 0; g < 256; ++g) groups[g] = (bytes[8 + g / 8] >> (g % 8)) & 1u;
    return groups;
}

// The regular files and the folders below `root` (the folders with `root` itself, each level
// after the one it lies in). The folders are listed a level at a time, the folders of one level
// on several threads: a store holds some hundreds of them, and a walk that listed one after
// another waited for each listing in turn.
struct StoreEntries {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
};

Status<std::error_code> store_entries(const fs::path& root, StoreEntries& out) {
    constexpr std::size_t kListingThreads = 16;
    out.folders.push_back(root);
    std::vector<fs::path> level{root};
    while (!level.empty()) {
        std::vector<std::vector<fs::path>> files(level.size()), folders(level.size());
        std::vector<std::error_code> failures(level.size());
        spread_on_threads(level.size(), kListingThreads, [&](std::size_t i) {
            std::error_code& listing = failures[i];
            for (fs::directory_iterator it(level[i], listing), end; !listing && it != end; it.increment(listing)) {
                std::error_code typing;
                const fs::file_type type = it->symlink_status(typing).type();
                if (typing) continue;
                if (type == fs::file_type::regular) files[i].push_back(it->path());
                if (type == fs::file_type::directory) folders[i].push_back(it->path());
            }
        });
        std::vector<fs::path> next;
        for (std::size_t i = 0; i < level.size(); ++i) {
            if (failures[i]) return Err{failures[i]};
            std::move(files[i].begin(), files[i].end(), std::back_inserter(out.files));
            out.folders.insert(out.folders.end(), folders[i].begin(), folders[i].end());
            std::move(folders[i].begin(), folders[i].end(), std::back_inserter(next));
        }
        level = std::move(next);
    }
    return {};
}

// Syncs each path on several threads; a path gone since it was listed (a temporary file
// renamed, a pack compacted away) was this process's own write, or is no longer part of the
// store.
Status<LocalImmutableStoreError> sync_each(const std::vector<fs::path>& paths, const char* failed) {
    auto failure = first_failure_on_threads<LocalImmutableStoreError>(
        paths.size(), 16, [&](std::size_t i) -> Status<LocalImmutableStoreError> {
            std::error_code opening;
            File file = File::open(paths[i], O_RDONLY | O_CLOEXEC, 0, opening);
            if (opening == std::errc::no_such_file_or_directory) return {};
            if (opening) return Err{LocalImmutableStoreError::io(opening, failed)};
            if (std::error_code syncing = file.sync()) return Err{LocalImmutableStoreError::io(syncing, failed)};
            return {};
        });
    if (failure) return Err{std::move(*failure)};
    return {};
}

}  // namespace

// Files an earlier process wrote without a durable flush may still be only in the page cache:
// a put of content already stored returns at once, so the first durable flush must not
// acknowledge it before those files are synced too. The files of the groups the last close
// listed as unsynced are synced, with the store's index folder and its own folder (which name
// new groups); without a list, every file and folder of the store. Only the store's files are
// synced: a sync of the whole file system would also wait for everything else being written on
// it (the working files, other programs' data), which on a busy disk takes seconds. Nothing is
// synced when the opening found the marker of a clean close (see take_durable_marker).
Status<LocalImmutableStoreError> LocalImmutableStore::sync_earlier_writes() {
    std::lock_guard<std::mutex> guard(earlier_writes_mutex_);
    if (earlier_writes_synced_) return {};
    constexpr const char* kFailed = "Failed to sync store files written before this process";
    StoreEntries entries;
    if (earlier_unsynced_groups_) {
        entries.folders = {*root_, *root_ / "index"};
        for (unsigned g = 0; g < 256; ++g) {
            if (!(*earlier_unsynced_groups_)[g]) continue;
            const fs::path group_dir = format_group_path(*root_, static_cast<std::uint8_t>(g));
            auto listed = store_entries(group_dir, entries);
            // A group whose folder is gone holds nothing to sync.
            if (!listed && listed.error() == std::errc::no_such_file_or_directory) continue;
            if (!listed) return Err{LocalImmutableStoreError::io(listed.error(), kFailed)};
        }
    } else if (auto listed = store_entries(*root_, entries); !listed) {
        return Err{LocalImmutableStoreError::io(listed.error(), kFailed)};
    }
    // What a name publishes is durable before the name: the pack files first, then the index
    // files that name their payloads, then the folders that name those files, each level of
    // folders before the one above it.
    std::vector<fs::path> payloads, indexes;
    for (fs::path& file : entries.files) {
        (file.parent_path().filename() == "pack" ? payloads : indexes).push_back(std::move(file));
    }
    if (auto r = sync_each(payloads, kFailed); !r) return r;
    if (auto r = sync_each(indexes, kFailed); !r) return r;
    std::vector<std::vector<fs::path>> levels;
    for (fs::path& folder : entries.folders) {
        const std::size_t depth = static_cast<std::size_t>(std::distance(folder.begin(), folder.end()));
        if (levels.size() <= depth) levels.resize(depth + 1);
        levels[depth].push_back(std::move(folder));
    }
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        if (auto r = sync_each(*level, kFailed); !r) return r;
    }
    earlier_writes_synced_ = true;
    return {};
}

// The store lock keeps every other process out while this one has the store open, so the marker
// of the last clean close, or its list of unsynced groups, vouches for every file found here.
// The opening only reads them: a call that only reads changes nothing on disk, and what they
// vouch for stays as it was while nothing is written.
void LocalImmutableStore::read_durable_marker() {
    const std::optional<std::bitset<256>> listed = read_unsynced_groups(*root_ / kUnsyncedGroupsList);
    // A marker that cannot be looked at vouches for nothing.
    std::error_code ec;
    const bool marked = fs::exists(*root_ / kDurableMarker, ec);
    std::lock_guard<std::mutex> guard(earlier_writes_mutex_);
    if (listed) {
        // A list says more than a marker beside it could: its groups are synced.
        earlier_unsynced_groups_ = listed;
    } else if (marked) {
        earlier_writes_synced_ = true;
        vouched_at_opening_ = true;
    }
}

// Both are removed before this process writes anything: a process that ends without closing the
// store (killed, or lost with the machine) once it has written leaves neither behind, and the
// next one syncs the whole store again. A removal that does not survive a crash loses nothing
// either: after a restart nothing waits in the page cache, and the files hold what reached the
// disk, which no sync can add to.
Status<LocalImmutableStoreError> LocalImmutableStore::prepare_to_write() {
    if (!root_ || marker_taken_.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> guard(marker_mutex_);
    if (marker_taken_.load(std::memory_order_acquire)) return {};
    for (const char* name : {kUnsyncedGroupsList, kDurableMarker}) {
        const std::error_code removed = remove_file(*root_ / name);
        if (removed && removed != std::errc::no_such_file_or_directory) {
            // A marker that stays while this process writes would vouch for what it leaves unsynced.
            return Err{LocalImmutableStoreError::io(removed, "Failed to remove the store's durability marker")};
        }
    }
    marker_taken_.store(true, std::memory_order_release);
    return {};
}

// At the close: the marker is left when everything in the store is durable, that is, what
// earlier processes wrote has been synced (or was vouched for at the opening) and nothing this
// process wrote waits for a sync; otherwise the list of the groups that hold what waits, when
// those are known. Neither is synced: without them the next process syncs the whole store once
// more, slower but never less safe, and they are only ever on disk after what they vouch for.
void LocalImmutableStore::leave_durable_marker() {
    if (!root_) return;
    if (!marker_taken_.load(std::memory_order_acquire)) {
        // A store nothing was written to is left as the opening found it, marker and all,
        // unless this process synced what an earlier one left unsynced: then a marker spares
        // the next process that sync again, and takes the place of what the opening found.
        bool synced_here;
        {
            std::lock_guard<std::mutex> guard(earlier_writes_mutex_);
            synced_here = earlier_writes_synced_ && !vouched_at_opening_;
        }
        if (!synced_here || !prepare_to_write()) return;
    }
    if (unmarked_writes_.load(std::memory_order_acquire)) return;
    // A group folder whose name was never synced: only a sync of the whole store vouches for it.
    if (index_unsynced_.load(std::memory_order_acquire)) return;
    std::bitset<256> unsynced;
    {
        std::lock_guard<std::mutex> guard(earlier_writes_mutex_);
        if (!earlier_writes_synced_) {
            if (!earlier_unsynced_groups_) return;
            unsynced = *earlier_unsynced_groups_;
        }
    }
    for (unsigned g = 0; g < 256; ++g) {
        ImmutableStoreGroup* group = existing_group(static_cast<std::uint8_t>(g));
        if (!group) continue;
        const bool waits = group->any_dirty() || group->disk.load().marker_unsynced() ||
                           !group->pack_store.all_synced() || group->unsynced.any();
        if (waits) unsynced[g] = true;
    }
    std::error_code ec;
    if (unsynced.none()) {
        File marker = File::open(*root_ / kDurableMarker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, ec);
        if (!ec) ec = marker.close();
    } else {
        const auto bytes = encode_unsynced_groups(unsynced);
        File list = File::open(*root_ / kUnsyncedGroupsList, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, ec);
        if (!ec) ec = list.write_all(bytes.data(), bytes.size());
        if (!ec) ec = list.close();
        // A list cut short reads as none, so the next process syncs the whole store either way;
        // one that could not be written whole (the disk is full) is not left lying there.
        if (ec) (void)remove_file(*root_ / kUnsyncedGroupsList);
    }
    if (ec) store_log(LogLevel::Debug, immutable_store_log_target, "Durability marker not left: " + ec.message());
}

Status<LocalImmutableStoreError> LocalImmutableStore::flush_all(bool durable) {
    if (!root_) return {};
    // Groups not set up have had nothing written (a write sets up its group, see
    // prepare_for_write) and are left as they lie on disk.
    const bool every_group = all_prepared_.load(std::memory_order_acquire);
    auto needs_flush = [durable, every_group](const ImmutableStoreGroup& group) {
        if (group.any_dirty()) return true;
        const GroupDiskState::Value disk = group.disk.load();
        // An unmarked group gets its level file at the first flush even while it holds nothing:
        // without one, the next open reads the group at 256 buckets, and from then on a few
        // hundred entries are spread over as many files, each rewritten (and synced) by every
        // flush that touches it. (A group set up alone had its marker, or had no folder: a group
        // without one holds nothing and needs no marker until it is written.)
        if (every_group && disk.state == GroupDisk::unmarked) return true;
        if (!durable) return false;
        if (disk.marker_unsynced()) return true;
        return group.unsynced.any();
    };
    auto set_up = [&](std::uint8_t g) {
        if (every_group) return true;
        const ImmutableStoreGroup* existing = existing_group(g);
        return existing != nullptr && existing->disk.load().set_up();
    };
    if (!every_group) {
        // Only lookups have used the store, unless a write set up its group or a set-up group has
        // something to write: no put was acknowledged that the earlier processes' files would
        // have to back.
        bool touched = written_alone_.load(std::memory_order_acquire);
        for (unsigned g = 0; g < 256 && !touched; ++g) {
            if (set_up(static_cast<std::uint8_t>(g))) touched = needs_flush(*existing_group(static_cast<std::uint8_t>(g)));
        }
        if (!touched) return {};
    }
    if (durable) {
        if (auto r = sync_earlier_writes(); !r) return r;
    }
    std::vector<std::uint8_t> selected;
    for (int g = 0; g < 256; ++g) {
        if (!set_up(static_cast<std::uint8_t>(g))) continue;
        ImmutableStoreGroup& group = this->group(g);
        bool needed = needs_flush(group);
        if (!needed) {
            // A flush or delayed write of the group may be running: it has cleared dirty flags
            // but not finished (or may still fail and set them again). Its end decides.
            std::lock_guard<std::mutex> settled(group.flush_lock);
            needed = needs_flush(group);
        }
        if (needed) selected.push_back(static_cast<std::uint8_t>(g));
    }
    if (selected.empty()) return durable ? sync_index_folders() : Status<LocalImmutableStoreError>{};
    // Syncs change no file; writing a group does.
    if (auto r = prepare_to_write(); !r) return r;

    auto first_failure = first_failure_on_threads<LocalImmutableStoreError>(
        selected.size(), 32, [&](std::size_t i) { return group_flush(selected[i], durable); });
    if (first_failure) return Err{std::move(*first_failure)};
    if (durable) return sync_index_folders();
    return {};
}

// A group folder made by a level commit is named in the index folder, and the index folder,
// when this process made it, in the store's own: both are synced before a durable flush returns
// (a failed sync leaves them to the next one).
Status<LocalImmutableStoreError> LocalImmutableStore::sync_index_folders() {
    if (!index_unsynced_.exchange(false, std::memory_order_acq_rel)) return {};
    std::vector<fs::path> folders = {*root_ / "index"};
    if (!index_existed_) folders.push_back(*root_);
    for (const std::error_code& ec : sync_directories(folders)) {
        if (ec) {
            index_unsynced_.store(true, std::memory_order_release);
            return Err{LocalImmutableStoreError::io(ec, "Failed to sync the store's index folder")};
        }
    }
    return {};
}

Status<LocalImmutableStoreError> LocalImmutableStore::group_flush(std::uint8_t g, bool durable) {
    ImmutableStoreGroup& group = this->group(g);
    std::lock_guard<std::mutex> group_lock(group.flush_lock);
    const std::uint64_t n = group.fan_out.load(std::memory_order_acquire);

    std::optional<LocalImmutableStoreError> split_failure;
    if (n < 256) {
        std::uint64_t largest = 0;
        // A bucket the background write took since the last durable flush counts as changed:
        // otherwise a group whose buckets are written in the background would not grow.
        for (std::uint64_t b = 0; b < n; ++b) {
            if (!group.dirty.set(b) && !group.unsynced.set(b)) {
                continue;
            }
            BucketSlot& slot = group.slot(b);
            std::shared_lock<FairSharedMutex> held(slot.lock);
            largest = std::max<std::uint64_t>(largest, slot.bucket.entries.size());
        }
        if (largest > group.bucket_capacity) {
            std::uint64_t m = grown_bucket_count(n, largest, group.bucket_capacity);
            if (m > n) {
                if (auto r = split_group(g, n, m); !r) {
                    split_failure = std::move(r).error();
                } else {
                    group.disk.grown();
                }
            }
        }
    }
    // What the flush writes follows from where the group stands on disk (group_disk.h).
    // An absent group, written for the first time, has no bucket file an old count could name
    // (its folder, when there is one, is the one its first put made for the pack files): its
    // folder and marker are made first, the marker durably, and its buckets are then written
    // under their final names as any group's are. A crash leaves the group without a folder, or
    // with its marker and what of its buckets reached the disk. One whose folder holds more than
    // the pack files (what a first write cut short left) commits its level as an unmarked one.
    // An unmarked or split group commits its level before any bucket file is written.
    const GroupDiskState::Value disk = group.disk.load();
    const bool first_write = disk.state == GroupDisk::absent && group_folder_holds_no_index(g);
    const bool level_change = disk.awaits_level_commit() && !first_write;

    // Payloads reach stable storage before any index entry that names them. A durable flush
    // syncs them while it makes the marker and writes and syncs the group's bucket files under
    // their temporary names, and the first rename waits for that sync: the waits for the disk
    // overlap instead of following each other.
    Beside<Status<LocalImmutableStoreError>> packs;
    if (durable) {
        if (split_failure || level_change) {
            if (auto r = sync_pack_files(group); !r) return r;
        } else if (!group.pack_store.all_synced()) {
            packs = Beside<Status<LocalImmutableStoreError>>::start([this, &group] { return sync_pack_files(group); });
        }
    }
    if (split_failure) return Err{std::move(*split_failure)};
    if (level_change) return commit_level(g, durable);
    if (first_write) {
        if (auto r = make_group_folder(g); !r) return r;
    }

    std::optional<LocalImmutableStoreError> pack_failure;
    auto packs_synced = [&]() -> Status<LocalImmutableStoreError> {
        if (packs.valid()) {
            if (auto r = packs.get(); !r) pack_failure = std::move(r).error();
        }
        if (pack_failure) return Err{*pack_failure};
        return {};
    };
    // Puts that ran since the pack files were synced may have added entries whose payloads are
    // not yet synced; each bucket file syncs them again before it replaces the old file.
    const BeforePublish before_publish = [&]() -> Status<LocalImmutableStoreError> {
        if (auto r = packs_synced(); !r) return r;
        return sync_pack_files(group);
    };
    std::optional<LocalImmutableStoreError> first_failure;
    std::vector<std::uint64_t> renamed;
    const std::uint64_t fan_out = group.fan_out.load();
    for (std::uint64_t b = 0; b < fan_out; ++b) {
        BucketSlot* slot = group.existing_slot(b);
        if (!slot) continue;
        const bool unsynced = durable && group.unsynced.set(b);
        if (!group.dirty.set(b) && !unsynced) continue;
        std::shared_lock<FairSharedMutex> held(slot->lock);
        if (unsynced && slot->bucket.entries.empty() && !group.dirty.set(b)) {
            // What an earlier write without a sync left for an empty bucket (the bare header of a
            // level commit, or the removal of its file) is made durable where it lies.
            if (auto r = sync_bucket_file(g, static_cast<std::uint8_t>(b)); !r) {
                if (!first_failure) first_failure = std::move(r).error();
            } else {
                group.unsynced[b].store(0, std::memory_order_release);
            }
            continue;
        }
        // A bucket written without a sync is written again, durably this time.
        if (unsynced) group.dirty[b].store(1, std::memory_order_release);
        auto r = serialize_bucket(slot->bucket, disk.bucket_file_version(), *root_, g, static_cast<std::uint8_t>(b), durable,
                                  group.dirty[b], before_publish, DirectorySync::by_caller);
        if (!r) {
            if (!first_failure) first_failure = std::move(r).error();
            continue;
        }
        if (durable) {
            renamed.push_back(b);
        } else {
            group.unsynced[b].store(1, std::memory_order_release);
        }
    }
    // One directory sync makes every bucket rename of the group durable; a bucket counts as
    // synced only after it, and a failed sync leaves them all to be written again.
    if (!renamed.empty()) {
        if (std::error_code ec = sync_directory(format_group_path(*root_, g))) {
            for (std::uint64_t b : renamed) group.dirty[b].store(1, std::memory_order_release);
            if (!first_failure) first_failure = LocalImmutableStoreError::io(ec, "Failed to flush and sync immutable index directory");
        } else {
            for (std::uint64_t b : renamed) group.unsynced[b].store(0, std::memory_order_release);
        }
    }
    if (durable && group.disk.load().marker_unsynced()) {
        if (auto r = sync_level_marker(g); !r && !first_failure) first_failure = std::move(r).error();
    }
    // A durable flush that published no bucket still returns only once the payloads are synced.
    if (auto r = packs_synced(); !r && !first_failure) first_failure = std::move(r).error();
    if (first_failure) return Err{std::move(*first_failure)};
    return {};
}

Status<LocalImmutableStoreError> LocalImmutableStore::split_group(std::uint8_t g, std::uint64_t n, std::uint64_t m) {
    ImmutableStoreGroup& group = this->group(g);
    std::vector<BucketSlot*> slots;
    slots.reserve(m);
    for (std::uint64_t b = 0; b < m; ++b) {
        BucketSlot& slot = group.slot(b);
        slot.lock.lock();
        slots.push_back(&slot);
    }
    auto unlock_all = [&] {
        for (auto it = slots.rbegin(); it != slots.rend(); ++it) (*it)->lock.unlock();
    };
    if (root_) {
        for (std::uint64_t b = 0; b < n; ++b) {
            if (slots[b]->bucket.loaded) continue;
            auto r = deserialize_bucket(slots[b]->bucket, *root_, g, static_cast<std::uint8_t>(b), group.dirty);
            if (!r) {
                unlock_all();
                return Err{std::move(r).error()};
            }
        }
    }
    std::vector<std::vector<ImmutableStoreEntry>> lists(m);
    for (std::uint64_t b = 0; b < n; ++b) {
        ImmutableStoreBucket& bucket = slots[b]->bucket;
        for (const ImmutableStoreEntry& e : bucket.entries) lists[route_bucket(e.hash[1], m)].push_back(e);
        bucket.entries.clear();
        bucket.index.clear();
    }
    for (std::uint64_t b = 0; b < m; ++b) {
        ImmutableStoreBucket& bucket = slots[b]->bucket;
        for (const ImmutableStoreEntry& e : lists[b]) insert_sorted(bucket, e);
        // The split's result is the truth for these buckets; their files are older.
        bucket.loaded = true;
        group.dirty[b].store(1, std::memory_order_release);
    }
    group.fan_out.store(m, std::memory_order_release);
    unlock_all();
    return {};
}

Status<LocalImmutableStoreError> LocalImmutableStore::make_group_folder(std::uint8_t g) {
    ImmutableStoreGroup& group = this->group(g);
    const fs::path dir = format_group_path(*root_, g);
    const std::uint64_t m = group.fan_out.load();
    // A folder the group's first put made for its pack files is named by the pack store's
    // sync of its folders; one made here, by the index folder's sync.
    const bool folder_missing = group_folder_missing(g);
    std::error_code ec;
    create_group_directory(dir, ec);
    if (ec) return Err{LocalImmutableStoreError::io(ec, "Failed to create group directory")};
    if (folder_missing) index_unsynced_.store(true, std::memory_order_release);
    // Synced also in a flush that is not durable: the marker must name the count before any
    // bucket file can.
    if (auto r = write_level_marker(dir, static_cast<std::uint32_t>(m), true); !r) {
        return Err{LocalImmutableStoreError::wrap(TracedError(std::move(r).error(), ErrorTrace()), "Failed to write level marker")};
    }
    group.disk.level_committed(static_cast<std::uint32_t>(m), true);
    return {};
}

Status<LocalImmutableStoreError> LocalImmutableStore::commit_level(std::uint8_t g, bool durable) {
    ImmutableStoreGroup& group = this->group(g);
    const fs::path dir = format_group_path(*root_, g);
    const GroupDiskState::Value disk = group.disk.load();
    const std::uint64_t old_level = disk.level;
    const std::uint64_t m = group.fan_out.load();

    // Whatever step fails, every bucket of the new count that holds entries is written again by
    // the next commit before "level" names the new count.
    auto fail = [&](LocalImmutableStoreError error) -> Status<LocalImmutableStoreError> {
        for (std::uint64_t b = 0; b < m; ++b) {
            BucketSlot* slot = group.existing_slot(b);
            if (!slot) continue;
            std::shared_lock<FairSharedMutex> held(slot->lock);
            if (!slot->bucket.entries.empty()) group.dirty[b].store(1, std::memory_order_release);
        }
        return Err{std::move(error)};
    };

    std::error_code ec;
    // The commit that makes a group's folder leaves its name to be synced by the flush.
    const bool folder_missing = disk.state == GroupDisk::absent && group_folder_missing(g);
    create_group_directory(dir, ec);
    if (ec) return fail(LocalImmutableStoreError::io(ec, "Failed to create group directory for fan-out commit"));
    if (folder_missing) index_unsynced_.store(true, std::memory_order_release);

    const BeforePublish before_publish = [&] { return sync_pack_files(group); };
    std::vector<std::uint64_t> written;
    std::optional<LocalImmutableStoreError> first_failure;
    for (std::uint64_t b = 0; b < m; ++b) {
        const auto bb = static_cast<std::uint8_t>(b);
        if (b < old_level || group.dirty.set(b)) {
            BucketSlot& slot = group.slot(b);
            std::shared_lock<FairSharedMutex> held(slot.lock);
            auto r = serialize_bucket_to_new(slot.bucket, disk.bucket_file_version(), *root_, g, bb, durable, b < old_level,
                                             group.dirty[b], before_publish);
            if (!r) {
                if (!first_failure) first_failure = std::move(r).error();
                continue;
            }
            if (r.value()) {
                written.push_back(b);
                continue;
            }
        }
        // A ".new" file left by an earlier attempt must not be renamed into place by recovery.
        std::error_code stale = remove_file(with_suffix(format_bucket_path(*root_, g, bb), ".new"));
        if (stale && stale != std::errc::no_such_file_or_directory && !first_failure) {
            first_failure = LocalImmutableStoreError::io(stale, "Failed to remove stale .new bucket file during fan-out commit");
        }
    }
    if (first_failure) return fail(std::move(*first_failure));

    if (written.empty()) {
        if (auto r = write_level_marker(dir, static_cast<std::uint32_t>(m), durable); !r) {
            return fail(LocalImmutableStoreError::wrap(TracedError(std::move(r).error(), ErrorTrace()),
                                                       "Failed to write level marker for empty group"));
        }
        group.disk.level_committed(static_cast<std::uint32_t>(m), durable);
        return {};
    }
    if (auto r = write_level_pending(dir, static_cast<std::uint32_t>(m), durable); !r) {
        return fail(LocalImmutableStoreError::wrap(TracedError(std::move(r).error(), ErrorTrace()),
                                                   "Failed to write level.pending"));
    }
    for (std::uint64_t b : written) {
        fs::path target = format_bucket_path(*root_, g, static_cast<std::uint8_t>(b));
        if (auto rename_ec = rename_path(with_suffix(target, ".new"), target); rename_ec && !first_failure) {
            first_failure = LocalImmutableStoreError::io(rename_ec, "Failed to rename .new bucket file during fan-out commit");
        }
    }
    if (first_failure) return fail(std::move(*first_failure));
    if (durable) {
        if (auto sync_ec = sync_directory(dir)) {
            return fail(LocalImmutableStoreError::io(sync_ec, "Failed to sync group directory for fan-out commit"));
        }
    }
    if (auto r = write_level_marker(dir, static_cast<std::uint32_t>(m), durable); !r) {
        return fail(LocalImmutableStoreError::wrap(TracedError(std::move(r).error(), ErrorTrace()), "Failed to write level marker"));
    }
    if (auto r = delete_level_pending(dir); !r) {
        return fail(LocalImmutableStoreError::wrap(TracedError(std::move(r).error(), ErrorTrace()), "Failed to delete level.pending"));
    }
    group.disk.level_committed(static_cast<std::uint32_t>(m), durable);
    for (std::uint64_t b : written) group.unsynced[b].store(durable ? 0 : 1, std::memory_order_release);
    return {};
}

Status<LocalImmutableStoreError> LocalImmutableStore::sync_pack_files(ImmutableStoreGroup& group) {
    if (auto r = group.pack_store.flush_all(true); !r) {
        return Err{LocalImmutableStoreError::wrap(std::move(r).error().traced(), "Failed to sync pack files")};
    }
    return {};
}

Status<LocalImmutableStoreError> LocalImmutableStore::sync_bucket_file(std::uint8_t g, std::uint8_t b) {
    const fs::path path = format_bucket_path(*root_, g, b);
    std::error_code ec;
    File file = File::open(path, O_RDONLY, 0, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        // A removal is durable once the directory is; a group never written has none.
        ec = sync_directory(path.parent_path());
        if (ec == std::errc::no_such_file_or_directory) return {};
    } else if (!ec) {
        ec = file.sync();
        if (!ec) ec = sync_directory(path.parent_path());
    }
    if (ec) return Err{LocalImmutableStoreError::io(ec, "Failed to serialize storage bucket")};
    return {};
}

Status<LocalImmutableStoreError> LocalImmutableStore::sync_level_marker(std::uint8_t g) {
    ImmutableStoreGroup& group = this->group(g);
    const fs::path dir = format_group_path(*root_, g);
    std::error_code ec;
    File marker = File::open(dir / "level", O_RDONLY, 0, ec);
    if (!ec) ec = marker.sync();
    if (!ec) ec = sync_directory(dir);
    if (ec) return Err{LocalImmutableStoreError::io(ec, "Failed to sync level marker")};
    group.disk.marker_synced();
    return {};
}

void LocalImmutableStore::schedule_delayed_write(std::uint8_t g) {
    // One pending write per group covers every dirty bucket of it.
    if (delayed_writes_) delayed_writes_->ask(g, weak_from_this());
}

void LocalImmutableStore::write_group_delayed(std::uint8_t g) {
    ImmutableStoreGroup& group = this->group(g);
    std::lock_guard<std::mutex> group_lock(group.flush_lock);
    // Until the group's level is committed, bucket files under their final names would be read
    // at the old count after a crash; the next flush commits the level and writes them.
    const GroupDiskState::Value disk = group.disk.load();
    if (!disk.buckets_in_place()) return;
    for (std::size_t b = 0; b < 256; ++b) {
        if (!group.dirty.set(b)) continue;
        BucketSlot* slot = group.existing_slot(b);
        if (!slot) continue;
        std::shared_lock<FairSharedMutex> held(slot->lock);
        // A failed write sets the dirty flag again, so the next flush retries it. The payloads
        // the bucket names reach the disk before it does.
        const BeforePublish before_publish = [&] { return sync_pack_files(group); };
        if (serialize_bucket(slot->bucket, disk.bucket_file_version(), *root_, g, static_cast<std::uint8_t>(b), false, group.dirty[b],
                             before_publish)) {
            group.unsynced[b].store(1, std::memory_order_release);
        }
    }
}

}  // namespace drav_storage::local
