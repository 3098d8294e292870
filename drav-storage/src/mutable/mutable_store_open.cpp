#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <unordered_map>
#include <bitset>
#include <mutex>
#include <string>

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

bool MutableStoreGroup::any_dirty() const {
    for (const auto& d : dirty) {
        if (d.load(std::memory_order_acquire)) return true;
    }
    return false;
}

bool MutableStoreGroup::any_unsynced() const {
    if (level_unsynced.load(std::memory_order_acquire)) return true;
    for (const auto& u : unsynced) {
        if (u.load(std::memory_order_acquire)) return true;
    }
    return false;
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

// Which bucket files each group's folder holds, listed when a bucket of the group is first
// loaded rather than when the store opens: most calls load the buckets of a few groups only.
// The listing then says for every bucket not loaded yet what one taken at the opening would:
// the store is its folder's only writer (it holds the folder's lock) and writes only buckets
// it has loaded, so the file of a bucket it has not loaded is as it was when it opened.
struct BucketListing {
    std::filesystem::path root;
    std::array<std::once_flag, 256> listed;
    // Groups whose entry was settled when the group was set up (a path there that is no folder).
    std::array<bool, 256> known{};
    std::array<std::bitset<256>, 256> present;
};

struct OpenStores {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, OpenStore> by_folder;
    std::unordered_map<const LocalMutableStore*, std::shared_ptr<BucketListing>> listings;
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

}  // namespace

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
    });
    return listing->present[g].test(b);
}

Result<std::shared_ptr<LocalMutableStore>, LocalMutableStoreError> LocalMutableStore::open(
    const std::optional<fs::path>& directory, std::uint64_t flush_delay_secs, std::uint64_t initial_fan_out,
    std::uint64_t bucket_capacity, bool lazy_group_setup, bool lazy_write_setup) {
    OpenStores& stores = open_stores();
    std::shared_ptr<LocalMutableStore> store;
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
                store.reset(new LocalMutableStore(), [key](LocalMutableStore* gone) {
                    delete gone;
                    OpenStores& all = open_stores();
                    {
                        std::lock_guard<std::mutex> held(all.mu);
                        auto found = all.by_folder.find(key);
                        if (found != all.by_folder.end() && found->second.object == gone) all.by_folder.erase(found);
                        all.listings.erase(gone);
                    }
                    all.changed.notify_all();
                });
                stores.by_folder[key].object = store.get();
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
        if (version == MutableStoreVersion::Initial) {
            store->needs_upgrade_ = index_exists;
            if (auto e = write_version_file(root, index_exists ? 1 : 3)) {
                return Err{LocalMutableStoreError::io(e, "Failed to upgrade mutable store")};
            }
        }
    }

    store->bucket_capacity_ = bucket_capacity;
    if (!directory) {
        store->all_prepared_.store(true, std::memory_order_release);
    } else {
        // The listing is known before any group is set up (a group path that is no folder is
        // recorded there), while the folder's entry still stands for an opening in progress.
        {
            std::lock_guard<std::mutex> guard(stores.mu);
            stores.listings[store.get()] = std::move(listing);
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
