// Opening and creating the local immutable store.
#include <fcntl.h>
#include <sys/stat.h>

#include <bitset>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <strings.h>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/store_log.h"
#include "drav_storage/local/thread_spread.h"
#include "drav_storage/maintenance/pack_upgrade.h"

namespace drav_storage::local {
namespace fs = std::filesystem;

ImmutableStoreGroup::ImmutableStoreGroup(std::optional<fs::path> directory, std::uint64_t fan_out_,
                                         std::uint64_t bucket_capacity_)
    : pack_store(std::move(directory), 1), fan_out(fan_out_), bucket_capacity(bucket_capacity_) {
    // The group's folder is the pack folder's parent, made when the probe runs (rarely): each
    // opening makes 256 groups, and every copy of a long path costs an allocation per component.
    if (pack_store.directory()) {
        pack_store.set_named_probe([this] { return highest_pack_file_named(pack_store.directory()->parent_path()); });
    }
}

bool ImmutableStoreGroup::any_dirty() const { return dirty.any(); }

namespace {

// Threads the 256 groups are shared out to: when a store opens (to read their markers) and when
// every bucket is loaded (to resume their pack stores).
constexpr std::size_t kOpeningThreads = 8;

std::uint64_t corrected_percentage(std::uint64_t value) { return value >= 1 && value <= 99 ? value : 70; }

bool verify_write_from_environment() {
    const char* value = std::getenv("DRAV_IMMUTABLE_STORE_VERIFY_WRITE");
    if (!value) return false;
    return std::string_view(value) == "1" || ::strcasecmp(value, "true") == 0;
}

// Whether the path's metadata can be read (links followed).
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

// The stamp of `name` in the folder `dirfd`; none when it is not there or cannot be looked at.
std::optional<EntryStamp> entry_stamp(int dirfd, const char* name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return EntryStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * 1'000'000'000ll + st.st_ctim.tv_nsec, static_cast<std::uint64_t>(st.st_size)};
}

std::int64_t wall_clock_ns() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1'000'000'000ll + now.tv_nsec;
}

// Entry times come from a clock that advances in ticks of a few milliseconds at most: an entry
// whose last change lies this long before a look is known to show any later change in its
// times. One changed more lately may change again within the same tick, and is read afresh.
constexpr std::int64_t kSettledNs = 200'000'000;

// Pack files a closed store keeps open for the next opening: the groups past them keep what they
// read but open their pack files again, so that a host's own descriptors stay its own.
constexpr std::size_t kKeptPackFiles = 64;

bool settled(const std::optional<EntryStamp>& stamp, std::int64_t looked_ns) {
    return !stamp || (stamp->modified_ns < looked_ns - kSettledNs && stamp->changed_ns < looked_ns - kSettledNs);
}

}  // namespace

// What a store that closed had read, for the next opening of its folder in this process: each
// call on a repository opens the store afresh, and would otherwise read every group's markers,
// bucket files and pack files again though nothing changed them. Only a store that wrote
// nothing is kept, its stamps taken while it still held the folder's lock. Every change another
// opening makes shows in them: a writer takes away the marker of the last clean close (the
// store's folder changes), makes group folders (the index folder changes), renames bucket and
// marker files into place (the group's folder changes); a file changed in place shows in its
// own times. Pack files are read where they lie, so their bytes are never stale; only bytes
// that a bucket file names are read, and those never change but through a new bucket file.
struct ClosedImmutableStore {
    std::string key;
    ImmutableStoreOptions options;
    bool index_existed = false;
    std::optional<EntryStamp> root_stamp;
    std::optional<EntryStamp> index_stamp;
    std::array<std::unique_ptr<ImmutableStoreGroup>, 256> groups;
};

namespace {

// The last store that closed: one, so that what a process keeps stays as small as the largest
// store it had open (its groups' pack files stay open meanwhile).
struct ClosedStores {
    std::mutex mu;
    std::unique_ptr<ClosedImmutableStore> last;
};

// Made on first use and never torn down: stores may still close while the process exits.
ClosedStores& closed_stores() {
    static auto* stores = new ClosedStores;
    return *stores;
}

// The entries a group's take-over looks at again: its folder, its pack folder, its level
// marker and the file of each bucket it read.
std::vector<std::string> looked_at_names(std::uint8_t g, const ImmutableStoreGroup& group) {
    std::vector<std::string> names;
    names.emplace_back(group_folder_name(g).c_str());
    names.push_back(names.front() + "/pack");
    names.emplace_back(group_file_name(g, "level").c_str());
    for (std::size_t b = 0; b < 256; ++b) {
        const BucketSlot* slot = group.existing_slot(b);
        if (slot && (slot->bucket.loaded || slot->bucket.view_tried))
            names.emplace_back(bucket_file_name(g, static_cast<std::uint8_t>(b)).c_str());
    }
    return names;
}

}  // namespace

LocalImmutableStore::LocalImmutableStore() = default;

void LocalImmutableStore::close() {
    if (closed_) return;
    closed_ = true;
    delayed_writes_.reset();
    give_back_unnamed_payloads();
    leave_durable_marker();
}

std::unique_ptr<ClosedImmutableStore> LocalImmutableStore::keep_for_next_opening() {
    if (!root_ || !lock_ || index_folder_.fd() < 0 || marker_taken_.load(std::memory_order_acquire) ||
        unmarked_writes_.load(std::memory_order_acquire) || index_unsynced_.load(std::memory_order_acquire))
        return nullptr;
    auto kept = std::make_unique<ClosedImmutableStore>();
    const std::int64_t now = wall_clock_ns();
    kept->key = root_->lexically_normal().string();
    kept->options = options_;
    kept->index_existed = index_existed_;
    kept->root_stamp = entry_stamp(AT_FDCWD, root_->c_str());
    kept->index_stamp = entry_stamp(index_folder_.fd(), ".");
    if (!kept->root_stamp || !kept->index_stamp || !settled(kept->root_stamp, now) || !settled(kept->index_stamp, now))
        return nullptr;
    bool any = false;
    std::size_t pack_files = 0;
    for (unsigned g = 0; g < 256; ++g) {
        ImmutableStoreGroup* group = existing_group(static_cast<std::uint8_t>(g));
        if (!group) continue;
        const GroupDiskState::Value disk = group->disk.load();
        if (!disk.set_up() || disk.state == GroupDisk::split || disk.marker_unsynced() ||
            group->any_dirty() || group->unsynced.any() || !group->left_behind.empty())
            continue;
        bool damaged = false;
        for (std::size_t b = 0; b < 256 && !damaged; ++b) {
            const BucketSlot* slot = group->existing_slot(b);
            damaged = slot && slot->bucket.damage;
        }
        if (damaged) continue;
        // Looks the take-over made are as they were: the store held the lock and wrote nothing.
        std::vector<EntryLook> looks;
        bool fresh = true;
        for (std::string& name : looked_at_names(static_cast<std::uint8_t>(g), *group)) {
            auto before = std::find_if(group->taken_over_looks.begin(), group->taken_over_looks.end(),
                                       [&](const EntryLook& look) { return look.name == name; });
            std::optional<EntryStamp> stamp = before != group->taken_over_looks.end()
                                                  ? before->stamp
                                                  : entry_stamp(index_folder_.fd(), name.c_str());
            if (before == group->taken_over_looks.end() && !settled(stamp, now)) fresh = false;
            looks.push_back(EntryLook{std::move(name), stamp});
        }
        if (!fresh) continue;
        const std::size_t open = group->pack_store.readers_open();
        if (pack_files + open > kKeptPackFiles) {
            group->pack_store.close_readers();
        } else {
            pack_files += open;
        }
        group = groups_.release(g);
        group->taken_over_looks = std::move(looks);
        kept->groups[g].reset(group);
        any = true;
    }
    if (!any) return nullptr;
    return kept;
}

ImmutableStoreGroup* LocalImmutableStore::take_over_group(std::uint8_t g) {
    std::unique_ptr<ImmutableStoreGroup> taken;
    {
        std::lock_guard<std::mutex> guard(taking_over_mutex_);
        if (!taking_over_) return nullptr;
        taken = std::move(taking_over_->groups[g]);
    }
    if (!taken) return nullptr;
    for (const EntryLook& look : taken->taken_over_looks) {
        if (entry_stamp(index_folder_.fd(), look.name.c_str()) != look.stamp) return nullptr;
    }
    taken->pack_store.set_index_folder(index_folder_, g);
    if (taken->disk.load().level != 0) marker_seen_.store(true, std::memory_order_release);
    return taken.release();
}

bool detect_any_older_immutable_bucket(const fs::path& index_directory) {
    std::error_code ec;
    fs::directory_iterator groups(index_directory, ec);
    if (ec) return false;
    for (const auto& group : groups) {
        std::error_code entry_ec;
        if (!group.is_directory(entry_ec) || entry_ec) continue;
        fs::directory_iterator files(group.path(), entry_ec);
        if (entry_ec) continue;
        for (const auto& file : files) {
            std::string name = file.path().filename().string();
            if (name.size() <= 5 || name.rfind("index_", 0) != 0) continue;
            if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".new") == 0) continue;
            std::error_code open_ec;
            File f = File::open(file.path(), O_RDONLY, 0, open_ec);
            std::uint32_t version = 0;
            if (!open_ec && !f.read_exact(&version, sizeof version) && version < 4) return true;
            break;  // only the first bucket file of a group is examined
        }
    }
    return false;
}

Result<std::shared_ptr<LocalImmutableStore>, LocalImmutableStoreError> LocalImmutableStore::open(
    const std::optional<fs::path>& location, const ImmutableStoreOptions& options) {
    if (options.bucket_capacity == 0) {
        return Err{LocalImmutableStoreError::internal("bucket_capacity must be at least 1")};
    }
    // A store that wrote nothing leaves what it read for the next opening of its folder, once its
    // closing steps are done and before its lock goes.
    std::shared_ptr<LocalImmutableStore> store(new LocalImmutableStore(), [](LocalImmutableStore* gone) {
        gone->close();
        std::unique_ptr<ClosedImmutableStore> kept = gone->keep_for_next_opening();
        delete gone;
        if (!kept) return;
        std::unique_ptr<ClosedImmutableStore> dropped;
        ClosedStores& closed = closed_stores();
        std::lock_guard<std::mutex> guard(closed.mu);
        dropped = std::move(closed.last);
        closed.last = std::move(kept);
    });
    store->options_ = options;
    store->options_.eviction_percentage = corrected_percentage(options.eviction_percentage);
    store->options_.compaction_target_percentage = corrected_percentage(options.compaction_target_percentage);
    store->options_.verify_write = options.verify_write || verify_write_from_environment();
    if (!is_valid_bucket_count(store->options_.initial_fan_out)) store->options_.initial_fan_out = 1;

    if (location) {
        fs::path root = *location / "immutable";
        std::error_code ec;
        if (!metadata_readable(root)) fs::create_directories(root, ec);  // a failure shows at the lock
        try {
            store->lock_.emplace(drav_base::fs::lock::FSLock::acquire_directory_lock(root));
        } catch (const drav_base::fs::lock::LockError& e) {
            return Err{LocalImmutableStoreError::io(e.code(), "Failed to acquire store lock")};
        }
        store->root_ = root;
        store->read_durable_marker();
        LocalImmutableStore* self = store.get();
        store->delayed_writes_ = std::make_unique<DelayedWrites>(
            std::chrono::seconds(store->options_.flush_delay_secs),
            [self](std::uint32_t g) { self->write_group_delayed(static_cast<std::uint8_t>(g)); });
    }

    store->instruments_ = StoreInstruments::make_default();

    store->index_existed_ = store->root_ && metadata_readable(*store->root_ / "index");
    // Until its markers are read a group has the bucket count of a group without any.
    store->unmarked_fan_out_ = store->index_existed_ ? 256 : store->options_.initial_fan_out;
    if (store->root_) store->index_folder_ = Folder(*store->root_ / "index");
    if (store->root_ && store->index_folder_.fd() >= 0) {
        std::unique_ptr<ClosedImmutableStore> closed;
        {
            ClosedStores& stores = closed_stores();
            std::lock_guard<std::mutex> guard(stores.mu);
            if (stores.last && stores.last->key == store->root_->lexically_normal().string())
                closed = std::move(stores.last);
        }
        if (closed && closed->options == store->options_ && closed->index_existed == store->index_existed_ &&
            entry_stamp(AT_FDCWD, store->root_->c_str()) == closed->root_stamp &&
            entry_stamp(store->index_folder_.fd(), ".") == closed->index_stamp)
            store->taking_over_ = std::move(closed);
    }
    if (!store->root_) {
        store->all_prepared_.store(true, std::memory_order_release);
    } else if (!store->options_.lazy_group_setup) {
        if (auto prepared = store->prepare_all_groups(); !prepared) return Err{std::move(prepared).error()};
    }

    // A store of the older layout first has its payloads moved into the group pack stores.
    if (auto upgraded = maintenance::upgrade_older_pack_directory(*store); !upgraded) {
        return Err{std::move(upgraded).error()};
    }
    return store;
}

ImmutableStoreGroup& LocalImmutableStore::group(std::uint8_t g) {
    return groups_.get(g, [&] {
        if (taking_over_) {
            if (ImmutableStoreGroup* taken = take_over_group(g)) return taken;
        }
        std::optional<fs::path> group_dir;
        if (root_) group_dir = format_group_path(*root_, g);
        auto* made = new ImmutableStoreGroup(std::move(group_dir), unmarked_fan_out_, options_.bucket_capacity);
        if (root_) made->pack_store.set_index_folder(index_folder_, g);
        // A store in memory has no markers to read, and never writes any.
        if (!root_) made->disk.set_up(GroupDisk::committed, static_cast<std::uint32_t>(unmarked_fan_out_));
        return made;
    });
}

namespace {

// A failure to read a group's files, with the group and the file in the error's own message: the
// contexts callers add (a read that needed the group) leave it as it is.
LocalImmutableStoreError named_failure(const std::string& what, const TracedError& inner) {
    return LocalImmutableStoreError::internal(what + ": " + inner.display());
}

}  // namespace

Status<LocalImmutableStoreError> LocalImmutableStore::prepare_group(std::uint8_t g) {
    ImmutableStoreGroup& group = this->group(g);
    if (group.disk.load().set_up()) return {};
    std::lock_guard<std::mutex> guard(group.prepare_mutex);
    if (group.disk.load().set_up()) return {};
    // A group folder that is missing holds no pending marker either: the look for one fails as
    // not found, with no separate look at the folder. The markers are looked for by their names
    // in the index folder; a pending one found there (or a look that fails) is dealt with by
    // the recovery, which looks again.
    auto pending = read_level_header_file_in(index_folder_, group_file_name(g, "level.pending").c_str());
    if (!pending || pending.value()) {
        // The recovery may complete a level change on disk.
        if (auto r = prepare_to_write(); !r) return r;
        auto recovered = recover_level_transition(format_group_path(*root_, g), false);
        if (!recovered) {
            return Err{named_failure("Failed to recover pending level transition for group " + group_named(g, "level.pending"),
                                     TracedError(std::move(recovered).error(), ErrorTrace()))};
        }
        if (recovered.value()) unmarked_writes_.store(true, std::memory_order_release);
    }
    auto marker = read_level_header_file_in(index_folder_, group_file_name(g, "level").c_str());
    if (!marker) {
        return Err{named_failure("Failed to read level marker for group " + group_named(g, "level"),
                                 TracedError(std::move(marker).error(), ErrorTrace()))};
    }
    if (marker.value()) {
        group.fan_out.store(*marker.value(), std::memory_order_release);
        marker_seen_.store(true, std::memory_order_release);
        group.disk.set_up(GroupDisk::committed, *marker.value());
    } else if (group_folder_missing(g)) {
        settle_unmade_group(group);
    } else {
        group.disk.set_up(GroupDisk::unmarked);
    }
    return {};
}

// Group g and a file of its folder, for messages: "3c of the immutable store at R (R/index/3c/level)".
std::string LocalImmutableStore::group_named(std::uint8_t g, const char* file) const {
    char number[3];
    std::snprintf(number, sizeof number, "%02x", g);
    return std::string(number) + " of the immutable store at " + root_->string() + " (" +
           (format_group_path(*root_, g) / file).string() + ")";
}

// A group that was never written has no folder, and an index that has groups without folders
// is not of the older layout (whose groups all have 256 buckets and no markers) unless it has
// no marker at all, which prepare_all_groups settles. A new repository's stores thus start
// with no group folders, and each group gets its folder and marker when it is first written.
void LocalImmutableStore::settle_unmade_group(ImmutableStoreGroup& group) {
    group.fan_out.store(options_.initial_fan_out, std::memory_order_release);
    group.disk.set_up(GroupDisk::absent);
}

bool LocalImmutableStore::group_folder_missing(std::uint8_t g) const {
    struct stat st;
    if (index_folder_.fd() >= 0) {
        char folder[3];
        std::snprintf(folder, sizeof folder, "%02x", g);
        return ::fstatat(index_folder_.fd(), folder, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    }
    return ::lstat(format_group_path(*root_, g).c_str(), &st) != 0 && errno == ENOENT;
}

bool LocalImmutableStore::group_folder_holds_no_index(std::uint8_t g) const {
    std::error_code ec;
    fs::directory_iterator it(format_group_path(*root_, g), ec);
    if (ec) return ec == std::errc::no_such_file_or_directory;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (it->path().filename() != "pack") return false;
    }
    return !ec;
}

// A write needs the version its bucket files are written in, which is 5 as soon as one group of
// the store had a level marker at the opening, and the bucket count of its own group. A group
// whose marker was there settles both, and the other groups stay as they are until they are
// used: a call that writes a few objects looks at a few groups. A group without a marker leaves
// the version open (an index of the older layout, which has no markers at all), and in an
// index that did not exist yet every group gets its marker at the first flush: then every group
// is set up first, as before any write.
Status<LocalImmutableStoreError> LocalImmutableStore::prepare_for_write(std::uint8_t g) {
    if (auto r = prepare_to_write(); !r) return r;
    if (all_prepared_.load(std::memory_order_acquire)) return {};
    if (!options_.lazy_group_setup || !options_.lazy_write_setup) return prepare_all_groups();
    if (auto prepared = prepare_group(g); !prepared) return prepared;
    written_alone_.store(true, std::memory_order_release);
    const GroupDiskState::Value disk = group(g).disk.load();
    // A marker settles both: one read at the opening, or one this process wrote when it first
    // wrote the group.
    if (disk.level != 0) return {};
    // A group without a folder is written at the initial count once the version is known to be
    // 5: in a new index, or beside a marker of another group.
    if (disk.state == GroupDisk::absent && (!index_existed_ || marker_seen_.load(std::memory_order_acquire))) return {};
    return prepare_all_groups();
}

Status<LocalImmutableStoreError> LocalImmutableStore::prepare_all_groups() {
    if (all_prepared_.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> guard(prepare_all_mutex_);
    if (all_prepared_.load(std::memory_order_acquire)) return {};
    // One listing of the index folder tells which groups have a folder: the others are set up
    // without a look at their files. Each group with a folder has its markers read on its own,
    // spread over a few threads, so that the set-up waits for the files of a few groups only.
    // The first failure in group order is the one reported.
    const std::vector<std::uint8_t> looked_at = groups_with_folders(*root_ / "index", [&](std::uint8_t g) {
        ImmutableStoreGroup& group = this->group(g);
        std::lock_guard<std::mutex> held(group.prepare_mutex);
        if (!group.disk.load().set_up()) settle_unmade_group(group);
    });
    auto failure = first_failure_in_order_on_threads<LocalImmutableStoreError>(
        looked_at.size(), kOpeningThreads, [&](std::size_t i) { return prepare_group(looked_at[i]); });
    if (failure) return Err{std::move(*failure)};
    // No level has changed before every group is set up (only a flush of written buckets changes
    // one), so a level tells whether the group had a marker at the opening.
    bool any_marker = false;
    for (unsigned g = 0; g < 256; ++g) any_marker = any_marker || group(static_cast<std::uint8_t>(g)).disk.load().level != 0;
    if (index_existed_ && !any_marker && !detect_any_older_immutable_bucket(*root_ / "index")) {
        // An index of the older layout writes bucket files of version 4 and no markers: a group
        // it never wrote has the 256 buckets of all its groups.
        for (unsigned g = 0; g < 256; ++g) {
            ImmutableStoreGroup& group = this->group(static_cast<std::uint8_t>(g));
            if (group.disk.load().state == GroupDisk::absent) group.fan_out.store(256, std::memory_order_release);
            group.disk.older_layout();
        }
    }
    all_prepared_.store(true, std::memory_order_release);
    return {};
}

LocalImmutableStore::~LocalImmutableStore() { close(); }

void LocalImmutableStore::give_back_unnamed_payloads() {
    if (!root_) return;
    for (unsigned g = 0; g < 256; ++g) {
        ImmutableStoreGroup* group = existing_group(static_cast<std::uint8_t>(g));
        if (!group) continue;
        std::map<std::uint32_t, std::uint64_t> named_ends;
        for (std::size_t b = 0; b < 256; ++b) {
            BucketSlot* slot = group->existing_slot(b);
            if (!slot) continue;
            std::lock_guard<std::mutex> io(slot->bucket.io_lock);
            for (const auto& [pack_file, end] : slot->bucket.written_ends) {
                std::uint64_t& known = named_ends[pack_file];
                known = std::max(known, end);
            }
        }
        if (auto r = group->pack_store.give_back_unnamed(named_ends); !r) {
            // The bytes stay as they were: taking up room, naming nothing, losing nothing.
            store_log(LogLevel::Warn, immutable_store_log_target,
                      "Could not give back unnamed pack bytes: " + r.error().display());
        }
    }
}

Status<LocalImmutableStoreError> LocalImmutableStore::deserialize_all_buckets() {
    if (auto prepared = prepare_all_groups(); !prepared) return prepared;
    // Resuming the pack stores may make folders and files.
    if (auto r = prepare_to_write(); !r) return r;
    std::lock_guard<std::mutex> permit(load_permit_);
    if (all_buckets_loaded_.load()) return {};
    std::optional<LocalImmutableStoreError> result;
    if (root_) {
        // Pack stores are resumed on several threads, each group's on its own; the first group
        // (in group order) whose pack store cannot be resumed ends the visit of groups. The
        // buckets of the groups visited all load, on several threads, and a bucket that cannot
        // be loaded does not keep the others from loading.
        std::array<std::optional<PackfileError>, 256> resume_failures;
        spread_on_threads(256, kOpeningThreads, [&](std::size_t g) {
            // A group without a folder has no pack files; resuming would make its folder.
            if (group(static_cast<std::uint8_t>(g)).disk.load().state == GroupDisk::absent &&
                group_folder_missing(static_cast<std::uint8_t>(g)))
                return;
            auto& pack_store = group(static_cast<std::uint8_t>(g)).pack_store;
            if (auto r = pack_store.resume(); !r) resume_failures[g].emplace(std::move(r).error());
        });
        std::vector<std::pair<std::uint8_t, std::uint8_t>> unloaded;
        for (int g = 0; g < 256; ++g) {
            ImmutableStoreGroup& group = this->group(static_cast<std::uint8_t>(g));
            if (resume_failures[g]) {
                result = LocalImmutableStoreError::wrap(std::move(*resume_failures[g]).traced(),
                                                        "Failed to deserialize storage bucket");
                break;
            }
            std::uint64_t n = group.fan_out.load();
            for (std::uint64_t b = 0; b < n; ++b) unloaded.emplace_back(static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b));
        }
        auto load_failure = first_failure_on_threads<LocalImmutableStoreError>(
            unloaded.size(), std::min<std::size_t>(8, unloaded.size() / 16 + 1),
            [&](std::size_t i) -> Status<LocalImmutableStoreError> {
                auto [g, b] = unloaded[i];
                ImmutableStoreGroup& group = this->group(g);
                BucketSlot& slot = group.slot(b);
                std::unique_lock<FairSharedMutex> held(slot.lock);
                // Loaded meanwhile by a lookup, or rebuilt by a split, which loads every bucket.
                if (slot.bucket.loaded) return {};
                return deserialize_bucket(slot.bucket, *root_, g, b, group.dirty);
            });
        if (!result) result = std::move(load_failure);
    }
    all_buckets_loaded_.store(true);
    if (result) return Err{std::move(*result)};
    return {};
}

Result<std::shared_ptr<ImmutableStore>, StoreError> create(const std::optional<fs::path>& location,
                                                           const ImmutableStoreOptions& options, bool load_all) {
    auto opened = LocalImmutableStore::open(location, options);
    if (!opened) return Err{StoreError::forward(std::move(opened).error().traced())};
    if (load_all) (void)opened.value()->deserialize_all_buckets();
    return std::shared_ptr<ImmutableStore>(std::move(opened).value());
}

}  // namespace drav_storage::local
