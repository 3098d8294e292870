#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <vector>
#include <map>
#include <unordered_map>
#include <algorithm>
#include <bitset>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_storage/local/store_log.h"
#include "drav_storage/local/thread_spread.h"
#include "open_stores.h"

namespace drav_storage::local {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view mutable_log_target = "drav_storage::local::mutable_store";

// Threads that look at the groups' folders when a store opens.
constexpr std::size_t kOpeningThreads = 8;

// Groups of at most this many buckets have their bucket files looked for one by one: listing
// the folder (an open, a stat, two reads, a close) costs more than the few opens it can spare,
// and a small store's groups hold one bucket each.
constexpr std::uint64_t kUnlistedFanOut = 8;

// The version file is rewritten under a temporary name and renamed into place, so that a
// crash never leaves a short file that a later open would read as the oldest layout.
std::error_code write_version_file(const fs::path& root, std::uint32_t version) {
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8),
                             static_cast<std::uint8_t>(version >> 16), static_cast<std::uint8_t>(version >> 24)};
    return replace_file(root / "version", bytes, false);
}

std::optional<std::uint32_t> read_version_file(const fs::path& root, bool& opened) {
    std::error_code ec;
    File file = File::open(root / "version", O_RDONLY, 0, ec);
    opened = !ec;
    if (ec) return std::nullopt;
    std::uint8_t bytes[4];
    if (file.read_exact(bytes, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}


}  // namespace

const char* to_string(MutableStoreVersion version) {
    switch (version) {
        case MutableStoreVersion::Initial: return "Initial";
        case MutableStoreVersion::TypedItems: return "TypedItems";
        case MutableStoreVersion::LazyFanOut: return "LazyFanOut";
    }
    return "Initial";
}

MutableStoreGroup::MutableStoreGroup(std::uint64_t fan_out_, std::uint64_t level_, std::uint64_t bucket_capacity_,
                                     std::uint32_t version_)
    : fan_out(fan_out_), bucket_capacity(bucket_capacity_), level(level_), version(version_) {}

bool MutableStoreGroup::any_dirty() const { return dirty.any(); }

bool MutableStoreGroup::any_unsynced() const {
    return level_unsynced.load(std::memory_order_acquire) || unsynced.any();
}

namespace {

// The store objects of the process, one per folder. A store keeps what it read of its folder
// (loaded buckets, which bucket files there were, level markers) for its whole life and is the
// only writer of the folder while it lives (it holds the folder's lock), so a second object of
// the same folder would read records the first has not written yet as missing, or wait for
// the first to go. Every opening of a folder therefore shares the live object, whatever its
// other arguments say; an opening that finds one being opened or being closed waits for that
// to end.
struct OpenStore {
    std::weak_ptr<LocalMutableStore> store;
    const LocalMutableStore* object = nullptr;  // the store this entry stands for, once made
    bool opening = true;
};

// What a folder entry looked like: a change of the entries inside a folder (a file written
// under a temporary name and renamed into place, a file or folder made or removed) changes its
// modification and status-change times.
struct FolderStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FolderStamp&) const = default;
};

// A group's entry in the level record: its folder as it was and the level marker it held.
struct LevelRecordEntry {
    FolderStamp stamp;
    std::uint32_t marker = 0;
    bool operator==(const LevelRecordEntry&) const = default;
};

// Which bucket files each group's folder holds, listed when a bucket of the group is first
// loaded rather than when the store opens: most calls load the buckets of a few groups only.
// The listing then says for every bucket not loaded yet what one taken at the opening would:
// the store is its folder's only writer (it holds the folder's lock) and writes only buckets
// it has loaded, so the file of a bucket it has not loaded is as it was when it opened.
struct BucketListing {
    std::filesystem::path root;
    std::array<std::once_flag, 256> listed;
    // Groups whose entry was settled when the group was set up (a path there that is no folder),
    // or taken over from a store of the folder that closed.
    std::array<bool, 256> known{};
    std::array<std::bitset<256>, 256> present;
    // Groups whose folder has been listed.
    std::array<std::atomic<bool>, 256> filled{};
    // Each group's folder as its set-up found it (none: there was none; `stamped` once looked
    // at). The store holds the folder's lock from its opening to its closing, so no other
    // writer changes the folder meanwhile: it is what the closing would find, until the store
    // writes into it itself (`written`).
    std::array<std::optional<FolderStamp>, 256> at_setup;
    std::array<bool, 256> stamped{};
    std::array<std::atomic<bool>, 256> written{};
    // The groups' levels as the last store of the folder to record them left them (the level
    // record), read at the opening; a group whose folder still has the recorded stamp is set up
    // from it.
    std::array<std::optional<LevelRecordEntry>, 256> recorded;
    // Set before the store's first write into a group folder, which removes the record first
    // (once, every other write waiting for that).
    std::once_flag record_drop;
    std::atomic<bool> record_dropped{false};
};

// The stamp of `name` in the folder `dirfd` (or of the path itself with AT_FDCWD); none when it
// is not there or cannot be looked at.
std::optional<FolderStamp> folder_stamp(int dirfd, const char* name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderStamp{st.st_dev, st.st_ino, st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec * 1'000'000'000ll + st.st_ctim.tv_nsec};
}

std::int64_t wall_clock_ns() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1'000'000'000ll + now.tv_nsec;
}

// A folder's times come from a clock that advances in ticks of a few milliseconds at most: a
// folder whose last change lies this long before a look is known to show any later change in
// its times. One changed more lately than that may change again within the same tick, and is
// read afresh.
constexpr std::int64_t kSettledFolderNs = 200'000'000;

// The level record: for each settled group folder a store knew at its closing (one that wrote,
// or one that only read and found the record out of date), the folder's stamp and its level
// marker, so that a later opening in another process sets the group up from one look at the
// folder instead of reading its pending-change and level files. It only ever stands in for
// those two reads: every file in a group's folder is written under a temporary name and renamed
// into place (or removed) while the store's lock is held, and each such change gives the folder
// new times; every store removes the record before it first writes into a group folder, and
// writes it only at its closing; and only folders that had settled are recorded (see
// kSettledFolderNs). So while the record is there, a folder whose stamp is the recorded one
// holds the recorded marker and no pending change. The record is a cache: a missing, short or
// damaged one (a crash while it was written: it is written without a sync) is passed over, its
// checksum telling a damaged one. It lives in a folder of its own: a write in the store's folder
// would give that folder new times, and a later store of this process would then not take over
// what this one read (see ClosedStore).
constexpr char kLevelRecordFolder[] = "cache";
constexpr char kLevelRecordName[] = "levels";
constexpr std::uint32_t kLevelRecordMagic = 0x52564c44;  // "DLVR"
constexpr std::uint32_t kLevelRecordVersion = 1;
constexpr std::size_t kLevelRecordHeader = 12;
constexpr std::size_t kLevelRecordEntry = 40;
constexpr std::size_t kLevelRecordMax = kLevelRecordHeader + 256 * kLevelRecordEntry + 8;

std::uint64_t level_record_checksum(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (std::size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

template <typename T>
T take(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

std::array<std::optional<LevelRecordEntry>, 256> read_level_record(const fs::path& root) {
    std::array<std::optional<LevelRecordEntry>, 256> entries;
    std::error_code ec;
    File file = File::open(root / kLevelRecordFolder / kLevelRecordName, O_RDONLY, 0, ec);
    if (ec) return entries;
    std::array<std::uint8_t, kLevelRecordMax + 1> bytes;
    const ssize_t got = file_io().read(file.fd(), bytes.data(), bytes.size());
    if (got < static_cast<ssize_t>(kLevelRecordHeader + 8)) return entries;
    const std::size_t n = static_cast<std::size_t>(got);
    const std::uint32_t count = take<std::uint32_t>(bytes.data() + 8);
    if (take<std::uint32_t>(bytes.data()) != kLevelRecordMagic ||
        take<std::uint32_t>(bytes.data() + 4) != kLevelRecordVersion || count > 256 ||
        n != kLevelRecordHeader + count * kLevelRecordEntry + 8 ||
        take<std::uint64_t>(bytes.data() + n - 8) != level_record_checksum(bytes.data(), n - 8))
        return entries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* at = bytes.data() + kLevelRecordHeader + i * kLevelRecordEntry;
        LevelRecordEntry entry;
        entry.marker = take<std::uint32_t>(at + 4);
        entry.stamp.device = static_cast<dev_t>(take<std::uint64_t>(at + 8));
        entry.stamp.inode = static_cast<ino_t>(take<std::uint64_t>(at + 16));
        entry.stamp.modified_ns = take<std::int64_t>(at + 24);
        entry.stamp.changed_ns = take<std::int64_t>(at + 32);
        if (!is_valid_bucket_count(entry.marker)) continue;
        entries[at[0]] = entry;
    }
    return entries;
}

// `make_folder`: make the record's folder when it is missing (a writer, whose own writes change
// the store's folder anyway); a store that only read writes a record only into a folder there.
void write_level_record(const fs::path& root, const std::array<std::optional<LevelRecordEntry>, 256>& entries,
                        bool make_folder) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kLevelRecordMax);
    std::uint32_t count = 0;
    for (const auto& entry : entries) count += entry ? 1 : 0;
    put(bytes, kLevelRecordMagic);
    put(bytes, kLevelRecordVersion);
    put(bytes, count);
    for (unsigned g = 0; g < 256; ++g) {
        if (!entries[g]) continue;
        const LevelRecordEntry& entry = *entries[g];
        put(bytes, static_cast<std::uint32_t>(g));
        put(bytes, entry.marker);
        put(bytes, static_cast<std::uint64_t>(entry.stamp.device));
        put(bytes, static_cast<std::uint64_t>(entry.stamp.inode));
        put(bytes, entry.stamp.modified_ns);
        put(bytes, entry.stamp.changed_ns);
    }
    put(bytes, level_record_checksum(bytes.data(), bytes.size()));
    const fs::path target = root / kLevelRecordFolder / kLevelRecordName;
    const fs::path temp = with_suffix(target, ".tmp");
    std::error_code ec;
    {
        File file = File::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666, ec);
        if (ec == std::errc::no_such_file_or_directory && make_folder) {
            std::error_code made;
            fs::create_directory(target.parent_path(), made);
            file = File::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666, ec);
        }
        if (!ec) ec = file.write_all(bytes.data(), bytes.size());
        if (!ec) ec = file.close();
    }
    if (!ec) ec = rename_path(temp, target);
    if (ec) (void)remove_file(temp);
}

// What a store that closed had read of its folder, for the next opening of the same folder in
// this process. Each call on a repository opens its store afresh, and would otherwise read
// every group's level markers and bucket files again, though nothing changed them. The store
// writes every file under a temporary name and renames it into place, and only while it holds
// the folder's lock, so a group whose folder looks as it did when the last store closed (and
// had settled by then) holds what that store had read of it; the rest is read again.
struct ClosedStore {
    std::unique_ptr<LocalMutableStore> store;  // with the folder's lock released
    std::int64_t closed_ns = 0;
    std::optional<FolderStamp> root_stamp;
    std::optional<FolderStamp> index_stamp;
    std::array<bool, 256> kept{};
    // The group's folder when it had one at the closing.
    std::array<std::optional<FolderStamp>, 256> group_stamp;
    std::array<bool, 256> listed{};
    std::array<std::bitset<256>, 256> present;
};

// Whether a folder stamped at a store's closing had settled by then.
bool settled_at_close(const ClosedStore& closed, const std::optional<FolderStamp>& then) {
    return then && then->changed_ns < closed.closed_ns - kSettledFolderNs &&
           then->modified_ns < closed.closed_ns - kSettledFolderNs;
}

struct OpenStores {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, OpenStore> by_folder;
    std::unordered_map<const LocalMutableStore*, std::shared_ptr<BucketListing>> listings;
    // The last store that closed, with its folder's key: one, so that what a process keeps
    // of closed stores stays as small as the largest store it had open.
    std::string closed_key;
    std::unique_ptr<ClosedStore> closed;
    // The closed store each open one takes its groups over from, a group at its first use.
    std::unordered_map<const LocalMutableStore*, std::shared_ptr<ClosedStore>> taking_over;
};

// Made on first use and never torn down: stores may still close while the process exits.
OpenStores& open_stores() {
    static auto* stores = new OpenStores;
    return *stores;
}

// The folder as one text for every spelling of it ("a/./b", a link to it).
std::string folder_key(const fs::path& root) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(root, ec);
    return (ec ? root.lexically_normal() : canonical).string();
}

// The buckets whose files a group's folder holds ("index_" and two lowercase hex digits). A folder
// that cannot be listed counts as holding every bucket, so that reading them reports the fault.
std::bitset<256> bucket_files(const fs::path& group_dir) {
    std::bitset<256> present;
    std::error_code ec;
    fs::directory_iterator it(group_dir, ec);
    if (ec) return present.set();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != 8 || name.compare(0, 6, "index_") != 0) continue;
        if (const int b = hex_pair(name[6], name[7]); b >= 0) present.set(static_cast<std::size_t>(b));
    }
    if (ec) return present.set();
    return present;
}

}  // namespace

namespace {

// Records that group g's path is there but is no folder: its buckets are read, and report what
// is wrong with it.
void record_unlisted_group(const LocalMutableStore* store, std::uint8_t g) {
    OpenStores& stores = open_stores();
    std::lock_guard<std::mutex> guard(stores.mu);
    auto found = stores.listings.find(store);
    if (found == stores.listings.end()) return;
    found->second->known[g] = true;
    found->second->present[g].set();
}

// Records group g's folder as its set-up found it: looked at in the index folder `index_fd`,
// or none (-1: the group has no folder).
void record_setup_stamp(const LocalMutableStore* store, std::uint8_t g, int index_fd) {
    std::optional<FolderStamp> stamp;
    if (index_fd >= 0) {
        const GroupFolderName name = group_folder_name(static_cast<std::uint8_t>(g));
        stamp = folder_stamp(index_fd, name.c_str());
    }
    OpenStores& stores = open_stores();
    std::lock_guard<std::mutex> guard(stores.mu);
    auto found = stores.listings.find(store);
    if (found == stores.listings.end()) return;
    found->second->at_setup[g] = stamp;
    found->second->stamped[g] = true;
}

// Removes the level record before a write into a group folder. A folder recorded less than a
// tick of the clock before now may take its next change with the same times, and a record
// whose removal a crash undid would then stand for the changed folder: the removal of such a
// record is made durable first, and where that fails the write waits until the recorded times
// lie a tick behind, so that its change gives the folder new ones. A record of folders that
// had all settled needs neither: any change now gives them times it does not hold.
void drop_level_record(const fs::path& root, const std::array<std::optional<LevelRecordEntry>, 256>& recorded) {
    const fs::path record = root / kLevelRecordFolder / kLevelRecordName;
    const std::error_code removed = remove_file(record);
    if (removed == std::errc::no_such_file_or_directory) return;
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    for (const auto& entry : recorded) {
        if (entry) latest = std::max({latest, entry->stamp.modified_ns, entry->stamp.changed_ns});
    }
    const std::int64_t settled_at = latest + kSettledFolderNs;
    if (latest == std::numeric_limits<std::int64_t>::min() || wall_clock_ns() > settled_at) return;
    if (!removed && !sync_directory(record.parent_path())) return;
    const std::int64_t left = settled_at - wall_clock_ns();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left + 1));
}

}  // namespace

void note_group_written(const LocalMutableStore* store, std::uint8_t g) {
    std::shared_ptr<BucketListing> listing;
    {
        OpenStores& stores = open_stores();
        std::lock_guard<std::mutex> guard(stores.mu);
        if (auto found = stores.listings.find(store); found != stores.listings.end()) listing = found->second;
    }
    if (!listing) return;
    listing->written[g].store(true, std::memory_order_release);
    // The level record goes before the first file of a group changes: a writer stopped before
    // its closing then leaves none, and the folders' stamps never have to tell its changes
    // apart from those the record saw.
    std::call_once(listing->record_drop, [&] {
        if (!listing->root.empty()) drop_level_record(listing->root, listing->recorded);
        listing->record_dropped.store(true, std::memory_order_release);
    });
}

bool takes_over_closed(const LocalMutableStore* store) {
    OpenStores& stores = open_stores();
    std::lock_guard<std::mutex> guard(stores.mu);
    return stores.taking_over.find(store) != stores.taking_over.end();
}

bool bucket_file_at_open(const LocalMutableStore* store, std::uint8_t g, std::size_t b, std::uint64_t fan_out) {
    if (fan_out <= kUnlistedFanOut) return true;
    std::shared_ptr<BucketListing> listing;
    {
        OpenStores& stores = open_stores();
        std::lock_guard<std::mutex> guard(stores.mu);
        auto found = stores.listings.find(store);
        if (found == stores.listings.end()) return true;
        listing = found->second;
    }
    std::call_once(listing->listed[g], [&] {
        if (!listing->known[g]) listing->present[g] = bucket_files(format_group_path(listing->root, g));
        listing->filled[g].store(true, std::memory_order_release);
    });
    return listing->present[g].test(b);
}

Result<std::shared_ptr<LocalMutableStore>, LocalMutableStoreError> LocalMutableStore::open(
    const std::optional<fs::path>& directory, std::uint64_t flush_delay_secs, std::uint64_t initial_fan_out,
    std::uint64_t bucket_capacity, bool lazy_group_setup, bool lazy_write_setup) {
    // A store that closes keeps what it read of the groups it holds on disk, unwritten since,
    // with the stamps of their folders; its folder's lock is released.
    const auto keep_closed = [](LocalMutableStore* gone,
                                const std::shared_ptr<BucketListing>& listing) -> std::unique_ptr<ClosedStore> {
        if (!gone->root_ || gone->index_folder_.fd() < 0 || gone->delayed_writes_ || !gone->lock_) return nullptr;
        auto closed = std::make_unique<ClosedStore>();
        closed->closed_ns = wall_clock_ns();
        closed->root_stamp = folder_stamp(AT_FDCWD, gone->root_->c_str());
        closed->index_stamp = folder_stamp(gone->index_folder_.fd(), ".");
        if (!closed->root_stamp || !closed->index_stamp) return nullptr;
        bool any = false;
        for (unsigned g = 0; g < 256; ++g) {
            const MutableStoreGroup* group = gone->groups_.existing(g);
            if (!group || !group->prepared.load(std::memory_order_acquire) || group->any_dirty() ||
                group->any_unsynced())
                continue;
            // Only a folder the store wrote into is looked at again: the closing of a call that
            // read most groups would otherwise look at each of their folders in turn.
            std::optional<FolderStamp> stamp;
            if (listing && listing->stamped[g] && !listing->written[g].load(std::memory_order_acquire)) {
                stamp = listing->at_setup[g];
            } else {
                const GroupFolderName name = group_folder_name(static_cast<std::uint8_t>(g));
                stamp = folder_stamp(gone->index_folder_.fd(), name.c_str());
            }
            // A group read as having no folder keeps that only while it has none.
            if (group->on_disk_at_open != stamp.has_value()) continue;
            closed->kept[g] = true;
            closed->group_stamp[g] = stamp;
            if (listing && (listing->filled[g].load(std::memory_order_acquire) || listing->known[g])) {
                closed->listed[g] = true;
                closed->present[g] = listing->present[g];
            }
            any = true;
        }
        if (!any) return nullptr;
        gone->lock_.reset();
        closed->store.reset(gone);
        return closed;
    };
    // A store that wrote into its folder records at its closing, while it still holds the
    // folder's lock, the level of every group whose folder it set up or wrote and whose level
    // marker is on disk: the folder as the set-up found it, or as its own writes left it (looked
    // at now), beside the entries of the record it read for groups it did not use. Recording
    // the groups it wrote itself lets the reading calls after a commit set those groups up from
    // the record; a later writer's removal of a record of folders changed that lately is made
    // durable (see drop_level_record). A store that only read records in the same way what it
    // set up from the groups' level files, when that is not what the record it read said: the
    // folders of a copied or restored repository have other stamps than the ones recorded, and
    // every reading call would otherwise read each group's level files until the next write.
    // It holds the folder's lock as a writer does, so what it found stays true until a writer
    // drops the record; the record is a cache, and one such a store fails to write, or loses to
    // a crash, leaves the groups to be read from their files as before. One whose opening
    // failed leaves the folder as it found it.
    const auto record_levels = [](LocalMutableStore* gone, const std::shared_ptr<BucketListing>& listing,
                                  bool opened) {
        if (!listing || !gone->root_ || !gone->lock_ || gone->delayed_writes_ || !gone->markers_certain()) return;
        const bool wrote = listing->record_dropped.load(std::memory_order_acquire);
        std::array<std::optional<LevelRecordEntry>, 256> entries;
        for (unsigned g = 0; g < 256; ++g) {
            const MutableStoreGroup* group = gone->groups_.existing(g);
            const bool written = listing->written[g].load(std::memory_order_acquire);
            if (!written && (!group || !group->prepared.load(std::memory_order_acquire))) {
                entries[g] = listing->recorded[g];
                continue;
            }
            if (!group || !group->prepared.load(std::memory_order_acquire)) continue;
            // The record speaks for the group's level alone: a written group needs its marker
            // synced, not its bucket files (what a flush that does not sync leaves).
            const std::uint64_t level = group->level.load(std::memory_order_acquire);
            if (level == 0 || group->fan_out.load(std::memory_order_acquire) != level || group->any_dirty() ||
                (written ? group->level_unsynced.load(std::memory_order_acquire) : group->any_unsynced()))
                continue;
            std::optional<FolderStamp> stamp;
            if (written) {
                // A store that made the index folder has no handle on it.
                const GroupFolderName name = group_folder_name(static_cast<std::uint8_t>(g));
                stamp = gone->index_folder_.fd() >= 0
                            ? folder_stamp(gone->index_folder_.fd(), name.c_str())
                            : folder_stamp(AT_FDCWD, format_group_path(*gone->root_, g).c_str());
            } else {
                if (!group->had_marker || !group->on_disk_at_open || !listing->stamped[g]) continue;
                stamp = listing->at_setup[g];
            }
            if (!stamp) continue;
            entries[g] = LevelRecordEntry{*stamp, static_cast<std::uint32_t>(level)};
        }
        if (!wrote && (!opened || entries == listing->recorded)) return;
        write_level_record(*gone->root_, entries, wrote);
    };
    // A new store of the same folder takes over the groups whose folders show no change since
    // the last store closed (each at its first use, see prepare_group), when the folder as a
    // whole is the one it had.
    const auto may_take_over = [](const LocalMutableStore& fresh, const ClosedStore& closed) {
        const LocalMutableStore& old = *closed.store;
        if (fresh.index_folder_.fd() < 0 || old.index_existed_ != fresh.index_existed_ ||
            old.store_version_ != fresh.store_version_ || old.bucket_capacity_ != fresh.bucket_capacity_ ||
            old.initial_fan_out_ != fresh.initial_fan_out_)
            return false;
        if (!settled_at_close(closed, closed.root_stamp) || !settled_at_close(closed, closed.index_stamp)) return false;
        return folder_stamp(AT_FDCWD, fresh.root_->c_str()) == closed.root_stamp &&
               folder_stamp(fresh.index_folder_.fd(), ".") == closed.index_stamp;
    };
    OpenStores& stores = open_stores();
    std::shared_ptr<LocalMutableStore> store;
    std::unique_ptr<ClosedStore> closed;
    std::string key;
    if (directory) {
        key = folder_key(*directory / "mutable");
        std::shared_ptr<LocalMutableStore> shared;
        {
            std::unique_lock<std::mutex> guard(stores.mu);
            for (;;) {
                auto found = stores.by_folder.find(key);
                if (found == stores.by_folder.end()) break;
                // A live store is shared; an entry without one is being opened or closed.
                if (!found->second.opening) {
                    if ((shared = found->second.store.lock())) break;
                }
                stores.changed.wait(guard);
            }
            if (!shared) {
                // The folder's entry is given up only once its object is gone and the folder's
                // lock released, whether the opening failed or the store was used and dropped.
                store.reset(new LocalMutableStore(), [key, keep_closed, record_levels](LocalMutableStore* gone) {
                    OpenStores& all = open_stores();
                    std::shared_ptr<BucketListing> listing;
                    bool opened = false;
                    {
                        std::lock_guard<std::mutex> held(all.mu);
                        if (auto found = all.listings.find(gone); found != all.listings.end()) listing = found->second;
                        if (auto found = all.by_folder.find(key); found != all.by_folder.end() && found->second.object == gone)
                            opened = !found->second.opening;
                    }
                    record_levels(gone, listing, opened);
                    std::unique_ptr<ClosedStore> kept = keep_closed(gone, listing);
                    if (!kept) delete gone;
                    std::unique_ptr<ClosedStore> dropped;
                    std::shared_ptr<ClosedStore> consumed;
                    {
                        std::lock_guard<std::mutex> held(all.mu);
                        auto found = all.by_folder.find(key);
                        if (found != all.by_folder.end() && found->second.object == gone) all.by_folder.erase(found);
                        all.listings.erase(gone);
                        if (auto found = all.taking_over.find(gone); found != all.taking_over.end()) {
                            consumed = std::move(found->second);
                            all.taking_over.erase(found);
                        }
                        if (kept) {
                            dropped = std::move(all.closed);
                            all.closed = std::move(kept);
                            all.closed_key = key;
                        }
                    }
                    all.changed.notify_all();
                });
                stores.by_folder[key].object = store.get();
                if (stores.closed && stores.closed_key == key) closed = std::move(stores.closed);
            }
        }
        if (shared) {
            // A store a reading call opened may have groups not set up yet: an opening that may
            // write sets them up, and fails as its own opening would when that fails.
            if (!lazy_group_setup) {
                if (auto prepared = shared->prepare_all_groups(); !prepared) return Err{std::move(prepared).error()};
            }
            return shared;
        }
    } else {
        store.reset(new LocalMutableStore());
    }
    store->flush_delay_secs_ = flush_delay_secs;
    store->lazy_write_setup_ = lazy_group_setup && lazy_write_setup;
    if (!is_valid_bucket_count(initial_fan_out)) initial_fan_out = 1;
    store->initial_fan_out_ = initial_fan_out;
    auto listing = std::make_shared<BucketListing>();

    if (directory) {
        fs::path root = *directory / "mutable";
        std::error_code ec;
        struct stat st;
        if (::stat(root.c_str(), &st) != 0) fs::create_directories(root, ec);
        try {
            store->lock_.emplace(drav_base::fs::lock::FSLock::acquire_directory_lock(root));
        } catch (const drav_base::fs::lock::LockError& e) {
            return Err{LocalMutableStoreError::io(e.code(), "acquiring mutable store lock")};
        }
        store->root_ = root;
        listing->root = root;
        if (flush_delay_secs != 0) {
            LocalMutableStore* self = store.get();
            store->delayed_writes_ = std::make_unique<DelayedWrites>(
                std::chrono::seconds(flush_delay_secs), [self](std::uint32_t id) { self->write_bucket_delayed(id); });
        }

        bool index_exists = fs::is_directory(root / "index", ec);
        if (ec) index_exists = false;
        store->index_existed_ = index_exists;
        store->index_named_ = index_exists;
        if (index_exists) store->index_folder_ = Folder(root / "index");

        bool opened = false;
        auto word = read_version_file(root, opened);
        MutableStoreVersion version = MutableStoreVersion::Initial;
        if (word && (*word == 2 || *word == 3)) {
            version = static_cast<MutableStoreVersion>(*word);
        } else if (opened) {
            store_log(LogLevel::Debug, mutable_log_target,
                      std::string("Mutable store NOT at latest version: ") + to_string(MutableStoreVersion::Initial));
        }
        store->store_version_ = version;
        if (index_exists && version == MutableStoreVersion::LazyFanOut) listing->recorded = read_level_record(root);
        if (version == MutableStoreVersion::Initial) {
            store->needs_upgrade_ = index_exists;
            if (auto e = write_version_file(root, index_exists ? 1 : 3)) {
                return Err{LocalMutableStoreError::io(e, "Failed to upgrade mutable store")};
            }
            // The level record's folder is made with the store's own files, while the store's
            // folder changes anyway, so that writing the record never changes it later.
            if (!index_exists) {
                std::error_code made;
                fs::create_directory(root / kLevelRecordFolder, made);
            }
        }
    }

    store->bucket_capacity_ = bucket_capacity;
    if (!directory) {
        store->all_prepared_.store(true, std::memory_order_release);
    } else {
        // The listing is known before any group is set up (a group path that is no folder is
        // recorded there), while the folder's entry still stands for an opening in progress.
        std::shared_ptr<ClosedStore> taking_over;
        if (closed && may_take_over(*store, *closed)) taking_over = std::move(closed);
        closed.reset();
        {
            std::lock_guard<std::mutex> guard(stores.mu);
            stores.listings[store.get()] = std::move(listing);
            if (taking_over) stores.taking_over[store.get()] = std::move(taking_over);
        }
        if (!lazy_group_setup) {
            if (auto prepared = store->prepare_all_groups(); !prepared) return Err{std::move(prepared).error()};
        }
    }
    if (directory) {
        {
            std::lock_guard<std::mutex> guard(stores.mu);
            OpenStore& entry = stores.by_folder[key];
            entry.store = store;
            entry.opening = false;
        }
        stores.changed.notify_all();
    }
    return store;
}

MutableStoreGroup& LocalMutableStore::group(std::uint8_t g) {
    return groups_.get(g, [&] {
        // Until its folder is looked at a group has the bucket count of a group without a marker.
        const std::uint64_t unmarked_fan_out = index_existed_ ? 256 : initial_fan_out_;
        auto* made = new MutableStoreGroup(unmarked_fan_out, 0, bucket_capacity_, 3);
        // A store in memory has no folders to look at.
        if (!root_) made->prepared.store(true, std::memory_order_relaxed);
        return made;
    });
}

Status<LocalMutableStoreError> LocalMutableStore::prepare_group(std::uint8_t g) {
    MutableStoreGroup& group = this->group(g);
    if (group.prepared.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> guard(group.prepare_mutex);
    if (group.prepared.load(std::memory_order_acquire)) return {};
    // What the last store of the folder had read of the group, while the group's folder is as
    // it was when that store closed.
    const auto take_over = [&]() -> bool {
        OpenStores& stores = open_stores();
        std::shared_ptr<ClosedStore> closed;
        std::shared_ptr<BucketListing> listing;
        {
            std::lock_guard<std::mutex> held(stores.mu);
            auto found = stores.taking_over.find(this);
            if (found == stores.taking_over.end()) return false;
            closed = found->second;
            if (auto listed = stores.listings.find(this); listed != stores.listings.end()) listing = listed->second;
        }
        if (!closed->kept[g] || !listing) return false;
        // A group without a folder then has none now: the index folder is as it was.
        if (closed->group_stamp[g]) {
            const GroupFolderName name = group_folder_name(static_cast<std::uint8_t>(g));
            if (!settled_at_close(*closed, closed->group_stamp[g]) ||
                folder_stamp(index_folder_.fd(), name.c_str()) != closed->group_stamp[g])
                return false;
        }
        // Only this group's set-up, which holds its prepare_mutex, reads the closed group (a
        // kept group was made there).
        MutableStoreGroup* closed_group = closed->store->groups_.existing(g);
        if (!closed_group) return false;
        MutableStoreGroup& from = *closed_group;
        group.fan_out.store(from.fan_out.load(std::memory_order_acquire), std::memory_order_release);
        group.level.store(from.level.load(std::memory_order_acquire), std::memory_order_release);
        group.version = from.version;
        group.had_marker = from.had_marker;
        group.on_disk_at_open = from.on_disk_at_open;
        // Keys are routed to the buckets below the bucket count alone: a slot past it holds
        // nothing a lookup reaches, and is read again should the group grow.
        const std::size_t buckets = std::min<std::uint64_t>(256, from.fan_out.load(std::memory_order_acquire));
        for (std::size_t b = 0; b < buckets; ++b) {
            MutableBucketSlot* slot = from.existing_slot(b);
            if (!slot || !slot->bucket.loaded) continue;
            MutableStoreBucket& bucket = group.slot(b).bucket;
            replace_chunked(bucket.entries, std::move(slot->bucket.entries));
            replace_chunked(bucket.index, std::move(slot->bucket.index));
            bucket.prefixes = std::move(slot->bucket.prefixes);
            bucket.version = slot->bucket.version;
            bucket.loaded = true;
        }
        if (closed->listed[g]) {
            listing->known[g] = true;
            listing->present[g] = closed->present[g];
        }
        // The folder was just found as the last store left it.
        listing->at_setup[g] = closed->group_stamp[g];
        listing->stamped[g] = true;
        closed->kept[g] = false;
        return true;
    };
    if (root_ && take_over()) {
        group.prepared.store(true, std::memory_order_release);
        return {};
    }
    // A group whose folder has the stamp the level record gives it holds the marker recorded
    // there and no pending change (see LevelRecordEntry).
    const auto from_record = [&]() -> bool {
        std::shared_ptr<BucketListing> listing;
        {
            OpenStores& stores = open_stores();
            std::lock_guard<std::mutex> held(stores.mu);
            if (auto listed = stores.listings.find(this); listed != stores.listings.end()) listing = listed->second;
        }
        if (!listing || !listing->recorded[g]) return false;
        const LevelRecordEntry entry = *listing->recorded[g];
        const GroupFolderName name = group_folder_name(static_cast<std::uint8_t>(g));
        const std::optional<FolderStamp> stamp = folder_stamp(index_folder_.fd(), name.c_str());
        if (stamp != entry.stamp) return false;
        group.had_marker = true;
        group.fan_out.store(entry.marker, std::memory_order_release);
        group.level.store(entry.marker, std::memory_order_release);
        group.on_disk_at_open = true;
        std::lock_guard<std::mutex> held(open_stores().mu);
        listing->at_setup[g] = stamp;
        listing->stamped[g] = true;
        return true;
    };
    if (root_ && index_folder_.fd() >= 0 && from_record()) {
        group.prepared.store(true, std::memory_order_release);
        return {};
    }
    // The markers are looked for by their names in the index folder first: a group that has no
    // level change pending and has a marker (every group this layout has written) is a folder,
    // and is set up from those two reads alone, without its path ever being made (a status
    // sets up a group for nearly every record it reads). Anything else (no marker, a pending
    // change, a look that fails, a group path that is no folder) is settled from a look at the
    // group's path, as without the names.
    std::optional<fs::path> group_path;
    auto group_dir = [&]() -> const fs::path& {
        if (!group_path) group_path = format_group_path(*root_, g);
        return *group_path;
    };
    auto marker_file = [&](const char* name) {
        return index_folder_.fd() >= 0 ? read_level_header_file_in(index_folder_, group_file_name(g, name).c_str())
                                       : read_level_header_file(group_dir() / name);
    };
    auto pending = marker_file("level.pending");
    std::optional<Result<std::optional<std::uint32_t>, InnerError>> marker;
    if (pending && !pending.value()) marker.emplace(marker_file("level"));
    const bool marked = marker && *marker && marker->value();
    fs::file_status status(fs::file_type::directory);
    if (!marked) {
        std::error_code status_ec;
        status = fs::status(group_dir(), status_ec);
    }
    // Only a group whose directory is missing is known to hold no bucket file; anything else
    // there is read, and reports what is wrong with it.
    const bool on_disk = status.type() != fs::file_type::not_found;
    if (on_disk && !fs::is_directory(status)) record_unlisted_group(this, g);
    if (fs::is_directory(status)) {
        if (!pending || pending.value()) {
            auto recovered = recover_level_transition(group_dir(), false);
            if (!recovered) {
                return Err{LocalMutableStoreError::wrap(TracedError(recovered.error(), {}),
                                                        "Failed to recover pending level transition for group")};
            }
            marker.reset();
        }
        if (!marker) marker.emplace(read_level_marker(group_dir()));
        if (!*marker) {
            return Err{LocalMutableStoreError::wrap(TracedError(marker->error(), {}),
                                                    "Failed to read level marker for group")};
        }
        if (marker->value()) {
            group.had_marker = true;
            group.fan_out.store(*marker->value(), std::memory_order_release);
            group.level.store(*marker->value(), std::memory_order_release);
        }
    }
    group.on_disk_at_open = on_disk;
    if (!on_disk) settle_unmade_group(group);
    // Looked at here, beside the reads of the group's markers (on the threads of the lookups
    // that need the group), rather than at the closing, on the call's own thread.
    if (index_folder_.fd() >= 0) record_setup_stamp(this, g, on_disk ? index_folder_.fd() : -1);
    group.prepared.store(true, std::memory_order_release);
    return {};
}

// A group that was never written has no folder, and holds nothing: in a store of the layout
// with level markers it is written at the initial bucket count and gets its folder and marker
// then, as in a new index (a new repository's store thus starts with no group folders); in a
// store of an older layout it keeps the 256 buckets of a group without a marker.
void LocalMutableStore::settle_unmade_group(MutableStoreGroup& group) {
    group.on_disk_at_open = false;
    if (markers_certain()) group.fan_out.store(initial_fan_out_, std::memory_order_release);
}

// Whether a group without a folder is known to be written with level markers before every
// group is set up: in a new index, or in a store whose version word says so.
bool LocalMutableStore::markers_certain() const {
    return !index_existed_ || store_version_ == MutableStoreVersion::LazyFanOut;
}

// As for the immutable store: a group whose level marker was there at the opening settles the
// bucket file version (3) and its own bucket count, and the other groups wait until they are
// used. Without a marker (an index of an older layout, or one this process is making, whose
// groups all get their markers at the first flush) every group is set up first.
Status<LocalMutableStoreError> LocalMutableStore::prepare_for_write(std::uint8_t g) {
    if (all_prepared_.load(std::memory_order_acquire)) return {};
    if (!lazy_write_setup_) return prepare_all_groups();
    if (auto prepared = prepare_group(g); !prepared) return prepared;
    if (index_existed_ && group(g).had_marker) return {};
    if (!group(g).on_disk_at_open && markers_certain()) return {};
    return prepare_all_groups();
}

Status<LocalMutableStoreError> LocalMutableStore::prepare_all_groups() {
    if (all_prepared_.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> guard(prepare_all_mutex_);
    if (all_prepared_.load(std::memory_order_acquire)) return {};
    // Each group's folder is looked at on its own: the 256 groups are spread over a few
    // threads, so that the set-up waits for the files of a few groups only. The first failure
    // in group order is the one reported.
    // One listing of the index folder tells which groups have an entry there: the others are
    // set up without a look at their files.
    const std::vector<std::uint8_t> looked_at = groups_with_folders(*root_ / "index", [&](std::uint8_t g) {
        MutableStoreGroup& group = this->group(g);
        std::lock_guard<std::mutex> held(group.prepare_mutex);
        if (group.prepared.load(std::memory_order_acquire)) return;
        settle_unmade_group(group);
        group.prepared.store(true, std::memory_order_release);
    });
    auto failure = first_failure_in_order_on_threads<LocalMutableStoreError>(
        looked_at.size(), kOpeningThreads, [&](std::size_t i) { return prepare_group(looked_at[i]); });
    if (failure) return Err{std::move(*failure)};
    bool any_marker = false;
    for (unsigned g = 0; g < 256; ++g) any_marker = any_marker || group(static_cast<std::uint8_t>(g)).had_marker;
    const std::uint32_t group_version =
        index_existed_ && !any_marker && store_version_ == MutableStoreVersion::TypedItems ? 2 : 3;
    for (unsigned g = 0; g < 256; ++g) group(static_cast<std::uint8_t>(g)).version = group_version;
    all_prepared_.store(true, std::memory_order_release);
    return {};
}

LocalMutableStore::~LocalMutableStore() { delayed_writes_.reset(); }

Result<std::shared_ptr<LocalMutableStore>, StoreError> create_mutable_store(const std::optional<fs::path>& directory,
                                                                           std::uint64_t flush_delay_secs,
                                                                           std::uint64_t initial_fan_out,
                                                                           std::uint64_t bucket_capacity,
                                                                           bool lazy_group_setup,
                                                                           bool lazy_write_setup) {
    auto store = LocalMutableStore::open(directory, flush_delay_secs, initial_fan_out, bucket_capacity,
                                         lazy_group_setup, lazy_write_setup);
    if (!store) {
        return Err{StoreError::internal_with_context(store.error().traced(), "Failed to create data store for repository")};
    }
    return std::move(store).value();
}

}  // namespace drav_storage::local

