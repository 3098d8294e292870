#pragma once
// The local mutable store: 256 groups routed by the first key byte, each with a growing number
// of buckets (1, then 32, 64, 128, 256) recorded by a level marker, under the directory
// "mutable"; or all of it in memory when the store has no directory.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "drav_base/fs/lock.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/mutable_bucket.h"
#include "drav_storage/local/mutable_store_error.h"
#include "drav_storage/local/slot_table.h"
#include "drav_storage/mutable_store.h"
#include "drav_storage/local/delayed_writes.h"

namespace drav_storage::local {

enum class MutableStoreVersion : std::uint32_t { Initial = 1, TypedItems = 2, LazyFanOut = 3 };
const char* to_string(MutableStoreVersion version);

struct MutableStoreGroup {
    MutableStoreGroup(std::uint64_t fan_out, std::uint64_t level, std::uint64_t bucket_capacity,
                      std::uint32_t version);

    // The slot of bucket b, created at most once.
    MutableBucketSlot& slot(std::size_t b) { return slots.get(b); }
    MutableBucketSlot* existing_slot(std::size_t b) const { return slots.existing(b); }
    bool any_dirty() const;
    // Whether a write since the last durable flush has not been synced yet.
    bool any_unsynced() const;

    SlotTable<MutableBucketSlot> slots;
    BucketMarks dirty;
    // unsynced[b] = 1 when bucket b's file was written without a sync (a delayed write or a
    // flush that was not durable): the next durable flush writes it again, durably.
    BucketMarks unsynced;
    // The level marker (and the renames of a fan-out commit) were written without a sync.
    std::atomic<bool> level_unsynced{false};
    std::atomic<std::uint64_t> fan_out;
    std::uint64_t bucket_capacity;
    std::atomic<std::uint64_t> level;
    std::uint32_t version;
    // The group's directory existed when the store was opened. Without it no bucket file of the
    // group can exist but those this store writes, and it writes only buckets it has loaded, so
    // a bucket not yet loaded is known to be empty without looking for its file (a listing
    // would otherwise look for up to 256 missing files in each group never written).
    bool on_disk_at_open = true;
    // For a group without a folder at the opening: a sync of the index folder made since this
    // store wrote the group names the folder the write made.
    std::atomic<bool> folder_named{false};
    // Whether the group's folder has been looked at and its level marker read (its fan-out,
    // level and on_disk_at_open are those on disk); until then a group has had no bucket read
    // or written.
    std::atomic<bool> prepared{false};
    std::mutex prepare_mutex;
    // The group had a level marker when it was set up.
    bool had_marker = false;
    // One flush of a group at a time: growth, fan-out commit and the delayed writes of its
    // buckets never overlap.
    std::mutex flush_lock;
};

class LocalMutableStore final : public MutableStore, public std::enable_shared_from_this<LocalMutableStore> {
public:
    ~LocalMutableStore() override;

    // Opens or creates the store under directory/"mutable"; none keeps it in memory. With
    // `lazy_group_setup` (for a call that only reads) each group's folder and level marker are
    // read when the group is first used instead of at the opening, so that a call that reads a
    // few records opens only the files of their groups. A write, and a flush of a store that
    // was written to, first set up every group and fail as the opening would have when a
    // group's marker cannot be read; an opening without the option that shares a store a lazy
    // one opened sets up every group too, and fails as its own opening would. With
    // `lazy_write_setup` as well, a write sets up only its own group when that group's marker
    // settles the store's bucket file version, and a group whose marker cannot be read fails
    // only the calls that use it.
    static Result<std::shared_ptr<LocalMutableStore>, LocalMutableStoreError> open(
        const std::optional<std::filesystem::path>& directory, std::uint64_t flush_delay_secs,
        std::uint64_t initial_fan_out, std::uint64_t bucket_capacity, bool lazy_group_setup = false,
        bool lazy_write_setup = false);

    // Reads the folders and level markers of every group not set up yet and settles the
    // groups' bucket file version; the first group (in group order) that fails fails it.
    Status<LocalMutableStoreError> prepare_all_groups();

    bool needs_upgrade() const { return needs_upgrade_; }

    Result<drav_base::Hash, StoreError> load(const drav_base::Context& context, const drav_base::Hash& key,
                                             std::uint8_t kind) override;
    Result<std::optional<drav_base::Hash>, StoreError> find(const drav_base::Context& context,
                                                            const drav_base::Hash& key, std::uint8_t kind) override;
    // Takes the bucket's read lock only when no writer has it or waits for it, and leaves a
    // bucket not read from its file yet to the lookup.
    void prefetch(const drav_base::Context& context, const drav_base::Hash& key, std::uint8_t kind) override;
    Status<StoreError> store(const drav_base::Context& context, const drav_base::Hash& key,
                             const drav_base::Hash& value, std::uint8_t kind) override;
    Result<drav_base::Hash, StoreError> compare_and_swap(const drav_base::Context& context, const drav_base::Hash& key,
                                                         const drav_base::Hash& expected,
                                                         const drav_base::Hash& new_value, std::uint8_t kind) override;
    KeyValueStream list(const drav_base::Context& filter, std::uint8_t kind) override;
    Status<StoreError> flush(bool durable) override;
    // A flush whose records name what another store is still making durable: it writes and
    // syncs its bucket files under their temporary names beside that, and renames each into
    // place only once `may_publish` answers true (it is asked before every rename and may
    // wait). A bucket it may not publish stays dirty, and the flush fails.
    Status<StoreError> flush(bool durable, const PublishGate& may_publish);

    // Views for diagnostics and tests. A group's fan-out, level and version are those on disk
    // once every group is set up (always so unless the store was opened with
    // `lazy_group_setup`).
    const std::optional<std::filesystem::path>& root() const { return root_; }
    // The group is made on first use.
    MutableStoreGroup& group(std::uint8_t g);

private:
    LocalMutableStore() = default;

    // Looks at the group's folder and reads its level marker (completing a pending level
    // change) unless done already.
    Status<LocalMutableStoreError> prepare_group(std::uint8_t g);
    // Gives a group without a folder the initial bucket count (with its prepare_mutex held).
    void settle_unmade_group(MutableStoreGroup& group);
    bool markers_certain() const;
    // Sets up what a write to group g needs: the group itself, and every group unless its own
    // marker already settles the version the store writes (see mutable_store_open.cpp).
    Status<LocalMutableStoreError> prepare_for_write(std::uint8_t g);
    // Loads the bucket unless loaded; the caller holds its write lock.
    Status<LocalMutableStoreError> deserialize(MutableBucketSlot& slot, std::uint8_t g, std::size_t b);
    // Routes the key, takes its bucket's write lock at a stable fan-out and loads the bucket.
    // Returns the slot and bucket number with the write lock held.
    Result<std::pair<MutableBucketSlot*, std::size_t>, LocalMutableStoreError> lock_for_write(std::uint8_t g,
                                                                                             std::uint8_t k1);
    void mark_dirty(std::uint8_t g, std::size_t b);
    Status<LocalMutableStoreError> group_flush(std::uint8_t g, bool durable, const PublishGate& may_publish);
    Status<LocalMutableStoreError> grow(std::uint8_t g, std::uint64_t from, std::uint64_t to);
    // Writes the bucket when it needs it; answers whether its file was renamed into place. The
    // caller clears the bucket's unsynced mark once the rename is durable.
    Result<bool, LocalMutableStoreError> serialize(std::uint8_t g, std::size_t b, bool durable,
                                                   DirectorySync directory_sync, const PublishGate& may_publish = {});
    Status<LocalMutableStoreError> serialize_to_new(std::uint8_t g, std::size_t b);
    Status<LocalMutableStoreError> fan_out_commit(std::uint8_t g, bool durable, const PublishGate& may_publish);
    // Syncs a file written earlier without a sync, where it lies, and its directory.
    Status<LocalMutableStoreError> sync_in_place(const std::filesystem::path& path, const char* context);
    Status<LocalMutableStoreError> sync_folders(bool new_folders);
    // Syncs what names the group folders a flush that is not durable made.
    Status<LocalMutableStoreError> name_group_folders();
    void load_every_bucket_ahead();
    void list_group(std::uint8_t g, const std::array<std::uint8_t, 16>& filter, std::uint8_t kind,
                    KeyValueSender& sender);
    // The delayed write of one bucket (the group number above its bucket number).
    void write_bucket_delayed(std::uint32_t id);

    // Groups are made when first used: a call that reads a few records makes a few of them.
    SlotTable<MutableStoreGroup> groups_;
    std::uint64_t bucket_capacity_ = 1000;
    std::optional<std::filesystem::path> root_;
    // The index folder held open when it was there at the opening: the level markers and bucket
    // files of the groups are opened by their names in it. Without it they are opened by their
    // whole paths.
    Folder index_folder_;
    std::uint64_t flush_delay_secs_ = 0;
    // A write sets up its own group only, when that group's marker settles the version (see
    // prepare_for_write); else every group first.
    bool lazy_write_setup_ = false;
    bool needs_upgrade_ = false;
    // What every group's set-up needs of the opening: whether the index folder of the oldest
    // layout was there, the store's version word and the bucket count of a group without a
    // marker.
    bool index_existed_ = false;
    MutableStoreVersion store_version_ = MutableStoreVersion::LazyFanOut;
    std::uint64_t initial_fan_out_ = 1;
    std::mutex prepare_all_mutex_;
    std::atomic<bool> all_prepared_{false};
    // Whether the index folder and the store's own have been synced since the opening, and
    // since the last sync of them that failed.
    std::mutex folders_mutex_;
    bool folders_synced_ = false;
    // Whether the store's folder names the index folder on disk: it was there at the opening,
    // or a sync of the store's folder since made its name durable.
    bool index_named_ = false;
    // Held while the store is open: a second opening, in this process or another, waits.
    std::optional<drav_base::fs::lock::FSLock> lock_;

    // Delayed single-bucket writes (flush delay above 0), one pending per (group, bucket). Made
    // at the opening for a store with a directory.
    std::unique_ptr<DelayedWrites> delayed_writes_;
};

// Opens the store; the error is wrapped with "Failed to create data store for repository".
Result<std::shared_ptr<LocalMutableStore>, StoreError> create_mutable_store(
    const std::optional<std::filesystem::path>& directory, std::uint64_t flush_delay_secs,
    std::uint64_t initial_fan_out, std::uint64_t bucket_capacity, bool lazy_group_setup = false,
    bool lazy_write_setup = false);

}  // namespace drav_storage::local
