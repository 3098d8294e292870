#pragma once
// The local immutable store: 256 groups routed by the first hash byte, each with a variable
// number of buckets (index files) and a pack store for the payloads; or all of it in memory
// when the store has no directory.

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drav_base/fs/lock.h"
#include "drav_storage/immutable_store.h"
#include "drav_storage/local/delayed_writes.h"
#include "drav_storage/local/group_disk.h"
#include "drav_storage/local/immutable_bucket.h"
#include "drav_storage/local/local_store_error.h"
#include "drav_storage/local/pack_store.h"
#include "drav_storage/local/slot_table.h"
#include "drav_storage/local/store_instruments.h"

namespace drav_storage::local {

struct ImmutableStoreOptions {
    std::optional<std::uint64_t> max_capacity;
    std::optional<std::uint64_t> max_size;
    std::optional<std::chrono::nanoseconds> eviction_delay;
    std::optional<std::chrono::nanoseconds> compaction_delay;
    std::uint64_t flush_delay_secs = 5;
    std::uint64_t eviction_percentage = 70;
    std::uint64_t compaction_target_percentage = 70;
    std::uint64_t group_parallelism = 8;
    std::uint64_t initial_fan_out = 1;
    std::uint64_t bucket_capacity = 1000;
    bool allow_payloadless_entries = true;
    bool eviction_filter = true;
    bool remote_marking = false;
    bool remote_entry_flushing = false;
    bool verify_write = false;
    bool access_tracking = false;
    // Each group's level markers are read when the group is first used instead of at the
    // opening, so that a call that reads a few objects opens only the files of their groups.
    // A write, a flush with something to write and a load of every bucket first set up every
    // group, and fail as the opening would have when a group's markers cannot be read.
    bool lazy_group_setup = false;
    // With `lazy_group_setup`: a write sets up its own group only, when that group's marker
    // settles the version the store writes (see prepare_for_write), so that a call that writes a
    // few objects also opens only the files of their groups; a group whose markers cannot be
    // read then fails only the calls that use it.
    bool lazy_write_setup = false;

    bool operator==(const ImmutableStoreOptions&) const = default;
};

// What an entry of a store's folder looked like: a file written in place changes its times
// and size, a file renamed into place or removed gives its folder new times.
struct EntryStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const EntryStamp&) const = default;
};

// An entry named relative to the store's index folder ("3a", "3a/level"), as it was looked at
// (none: it was not there).
struct EntryLook {
    std::string name;
    std::optional<EntryStamp> stamp;
};

struct ClosedImmutableStore;

// Where one payload lies in a group's pack files.
struct PayloadRange {
    std::uint32_t pack_file = 0;
    std::uint32_t pack_offset = 0;
    std::uint32_t size_payload = 0;
};

struct ImmutableStoreGroup {
    ImmutableStoreGroup(std::optional<std::filesystem::path> directory, std::uint64_t fan_out,
                        std::uint64_t bucket_capacity);

    // The slot of bucket b, created on first use.
    BucketSlot& slot(std::size_t b) { return slots.get(b); }
    BucketSlot* existing_slot(std::size_t b) const { return slots.existing(b); }
    bool any_dirty() const;

    PackStore pack_store;
    // Where the group stands on disk (see group_disk.h): what its next flush writes follows
    // from this one value and the buckets' marks below. Set up under `prepare_mutex`, changed
    // by flushes under `flush_lock`.
    GroupDiskState disk;
    std::mutex prepare_mutex;
    SlotTable<BucketSlot> slots;
    BucketMarks dirty;
    // Bucket files written without a sync since their last durable write.
    BucketMarks unsynced;
    // The bucket count in memory; it differs from the count on disk only while the group is
    // absent, unmarked or split.
    std::atomic<std::uint64_t> fan_out;
    std::uint64_t bucket_capacity;
    // Held for a whole group flush and by the delayed write, so that two splits or level
    // commits of one group never overlap.
    std::mutex flush_lock;
    // Held by compaction while it moves the payloads out of one of the group's pack files, from
    // sealing the file to emptying it, and by obliterate while it looks at and erases a payload:
    // no copy of content being erased is made, nor left behind. Taken before any bucket lock.
    std::mutex relocation_lock;
    // Old bytes that compaction copied elsewhere but could not give back (their pack file
    // stayed sealed because the bucket files could not be made durable), keyed by the place
    // of the copy the entries now name. Obliterating that copy erases these too. Guarded by
    // `relocation_lock`.
    std::map<std::pair<std::uint32_t, std::uint32_t>, PayloadRange> left_behind;
    // When the group was taken over from a store of this process that closed: its folder and
    // the files that store had read, as they were then and still were at the take-over.
    std::vector<EntryLook> taken_over_looks;
};

class LocalImmutableStore final : public ImmutableStore, public std::enable_shared_from_this<LocalImmutableStore> {
public:
    ~LocalImmutableStore() override;

    // Opens (or creates) the store under location/"immutable"; none keeps it in memory.
    static Result<std::shared_ptr<LocalImmutableStore>, LocalImmutableStoreError> open(
        const std::optional<std::filesystem::path>& location, const ImmutableStoreOptions& options);

    Status<LocalImmutableStoreError> deserialize_all_buckets();
    // Reads the level markers of every group not set up yet and settles the store's bucket
    // file version; the first group (in group order) whose markers cannot be read fails it.
    Status<LocalImmutableStoreError> prepare_all_groups();

    bool is_local() const override { return true; }
    bool is_available(std::chrono::nanoseconds timeout) override;
    Result<StoreMatch, StoreError> exist(const Context& partition, const Address& address, StoreMatch match) override;
    Result<std::vector<StoreMatch>, StoreError> exist_batch(const Context& partition, std::span<const Address> addresses,
                                                            StoreMatch match) override;
    Result<std::pair<Fragment, StoreMatch>, StoreError> query(const Context& partition, const Address& address,
                                                               StoreMatch match) override;
    Result<std::pair<Fragment, SharedBytes>, StoreError> get(const Context& partition, const Address& address,
                                                              StoreMatch match) override;
    Status<StoreError> put(const Context& partition, const Address& address, Fragment fragment,
                           std::optional<SharedBytes> payload, bool force) override;
    std::optional<std::size_t> max_query_batch() const override { return std::nullopt; }
    Status<StoreError> flush(bool durable) override;
    std::optional<std::uint64_t> fragment_count() override;
    Status<StoreError> copy(const Context& partition, const Address& address, const Context& target_partition,
                            const Context& target_context, bool on_remote) override;
    // A store opened for reading only sets up every group, and views the bucket file of each
    // group that has one, on a few threads of its own, while the call reads.

    // Views for diagnostics and tests.
    const std::optional<std::filesystem::path>& root() const { return root_; }
    const ImmutableStoreOptions& options() const { return options_; }
    const StoreInstruments& instruments() const { return instruments_; }
    // A group's state, made on first use; its fan-out, level and version are those on disk once
    // every group is set up (always so unless the store was opened with `lazy_group_setup`).
    ImmutableStoreGroup& group(std::uint8_t g);

    struct Found {
        std::uint8_t group = 0;
        ImmutableData data;
        StoreMatch found = StoreMatch::MatchNone;
        // What was wrong with the bucket's file, when anything was (see ImmutableStoreBucket).
        std::optional<std::string> bucket_damage;
    };
    Result<Found, LocalImmutableStoreError> find(const Context& partition, const Address& address, StoreMatch depth);
    Status<LocalImmutableStoreError> flush_all(bool durable);
    // Waits for the write lock of the address's bucket at the current fan-out, loading it.
    // Returns the slot and bucket number with the slot's write lock held.
    Result<std::pair<BucketSlot*, std::size_t>, LocalImmutableStoreError> lock_bucket_for_write(std::uint8_t g,
                                                                                               std::uint8_t h1);
    // Syncs the group's pack files that have unsynced payloads.
    Status<LocalImmutableStoreError> sync_pack_files(ImmutableStoreGroup& group);
    // Has the group's dirty buckets written after the flush delay (at most one pending write
    // per group); maintenance calls it after changing entries outside `put`.
    void schedule_delayed_write(std::uint8_t g);
    // Called before the first change to any file of the store (a put, a flush that writes,
    // maintenance): takes away the marker of the last clean close (see take_durable_marker).
    // Until then the store's files are as that close left them.
    Status<LocalImmutableStoreError> prepare_to_write();

private:
    struct WriteRequest {
        Context partition;
        Address address;
        Fragment fragment;
        std::optional<SharedBytes> payload;
        bool force = false;
    };

    LocalImmutableStore();

    // The closing steps of the destructor, once: pending writes done, unnamed payload bytes
    // given back, the marker of a clean close left.
    void close();
    // At the closing of a store that wrote nothing, with its lock still held: what it read,
    // for the next opening of its folder in this process (see immutable_store_open.cpp).
    std::unique_ptr<ClosedImmutableStore> keep_for_next_opening();
    // Group g as a closed store of the folder left it, when its folder and files still look
    // as they did then; none otherwise.
    ImmutableStoreGroup* take_over_group(std::uint8_t g);

    // Reads the group's level markers (completing a pending level change) unless done already.
    Status<LocalImmutableStoreError> prepare_group(std::uint8_t g);
    // Sets up group g as one without a folder, with no file opened, when the index folder's
    // listing showed none. With the group's prepare_mutex held.
    void settle_unmade_group(ImmutableStoreGroup& group);
    // Whether group g's folder is missing (looked at in the index folder).
    bool group_folder_missing(std::uint8_t g) const;
    std::string group_named(std::uint8_t g, const char* file) const;
    // Whether the group has no folder, or one that holds nothing but the pack files' folder:
    // no bucket file, marker or unfinished level change.
    bool group_folder_holds_no_index(std::uint8_t g) const;
    // Makes durable the index folder and the store's own after a flush made group folders.
    Status<LocalImmutableStoreError> sync_index_folders();
    // Sets up what a write to group g needs: the group itself, and every group unless its own
    // marker already settles the version the store writes (see immutable_store_open.cpp).
    Status<LocalImmutableStoreError> prepare_for_write(std::uint8_t g);
    // Whether unloaded bucket files are searched where they lie (a store opened for reading only,
    // which never marks an access).
    bool searches_in_place() const { return options_.lazy_group_setup && !options_.access_tracking; }
    // Views bucket b's file, once; the view stays empty when the file does not allow one. With
    // the slot's write lock held.
    void view_bucket_file(ImmutableStoreBucket& bucket, std::uint8_t g, std::uint8_t b);
    Status<LocalImmutableStoreError> store(const WriteRequest& request);
    Result<SharedBytes, LocalImmutableStoreError> load(PackStore& pack_store, const ImmutableData& data);
    Status<LocalImmutableStoreError> verify_payload(ImmutableStoreGroup& group, const Address& address,
                                                    const ImmutableData& data, std::uint64_t size_content);
    Status<LocalImmutableStoreError> group_flush(std::uint8_t g, bool durable);
    Status<LocalImmutableStoreError> split_group(std::uint8_t g, std::uint64_t n, std::uint64_t m);
    Status<LocalImmutableStoreError> commit_level(std::uint8_t g, bool durable);
    // Makes the folder of a group that had none, with its level marker at the group's count.
    Status<LocalImmutableStoreError> make_group_folder(std::uint8_t g);
    Status<LocalImmutableStoreError> sync_level_marker(std::uint8_t g);
    Status<LocalImmutableStoreError> sync_bucket_file(std::uint8_t g, std::uint8_t b);
    Status<LocalImmutableStoreError> sync_earlier_writes();
    // The marker a clean close leaves, read at the opening and taken before the first write
    // (see immutable_store_flush.cpp).
    void read_durable_marker();
    void leave_durable_marker();
    // At the close: cuts the pack files back past the payloads that no bucket file names (see
    // PackStore::give_back_unnamed), those of puts whose entries were never written, so that a
    // write that failed on a full disk does not keep the room it took.
    void give_back_unnamed_payloads();
    void write_group_delayed(std::uint8_t g);

    // The group when it was ever used: a group not made yet has had nothing read or written.
    ImmutableStoreGroup* existing_group(std::uint8_t g) const { return groups_.existing(g); }

    // Groups are made when first used: a call that reads a few objects makes a few of them.
    SlotTable<ImmutableStoreGroup> groups_;
    // The bucket count of a group without a level marker.
    std::uint64_t unmarked_fan_out_ = 1;
    // The store's "index" folder, whose group files are opened by their names in it (when it
    // was there at the opening; else by their whole paths). Set whenever the store has a root.
    Folder index_folder_;
    ImmutableStoreOptions options_;
    StoreInstruments instruments_;
    std::optional<std::filesystem::path> root_;
    std::mutex load_permit_;
    // Held while the store is open: a second opening, in this process or another, waits.
    std::optional<drav_base::fs::lock::FSLock> lock_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> all_buckets_loaded_{false};
    // Whether the store's index folder existed at the opening: a group without a level marker
    // then has the 256 buckets of the older layout.
    bool index_existed_ = false;
    std::mutex prepare_all_mutex_;
    std::atomic<bool> all_prepared_{false};
    // Set when a group set up had a level marker: the store then writes version 5, whatever the
    // other groups hold, and a group without a folder can be written at the initial count.
    std::atomic<bool> marker_seen_{false};
    // Set when a level commit made a group folder whose name in the index folder no sync has
    // made durable yet.
    std::atomic<bool> index_unsynced_{false};
    // Set when a put or a write went to a store not set up in full: its durable flush then
    // syncs what earlier processes left, as one of a store set up in full does.
    std::atomic<bool> written_alone_{false};
    // Whether what earlier processes left unsynced in the store has been made durable.
    std::mutex earlier_writes_mutex_;
    bool earlier_writes_synced_ = false;
    // The groups the last process to close the store left with writes not yet synced, when it
    // listed them (see take_durable_marker); without the list, every group may hold some.
    std::optional<std::bitset<256>> earlier_unsynced_groups_;
    // Whether the opening found the marker of a clean close (and no list beside it).
    bool vouched_at_opening_ = false;
    // Whether the last close's marker and list have been taken away (before the first write).
    std::mutex marker_mutex_;
    std::atomic<bool> marker_taken_{false};
    // Set when this process changed store files outside the dirty and unsynced marks (the
    // completion of a level change that an earlier process left pending): only a sync of the
    // whole store then makes them durable.
    std::atomic<bool> unmarked_writes_{false};


    // The delayed writes of groups: at most one pending per group. Made at the opening for a
    // store with a directory.
    std::unique_ptr<DelayedWrites> delayed_writes_;
    bool closed_ = false;
    // The groups a closed store of the same folder left, each taken over at its first use.
    std::mutex taking_over_mutex_;
    std::unique_ptr<ClosedImmutableStore> taking_over_;
};

// Opens the store (see LocalImmutableStore::open), then loads every bucket when asked.
Result<std::shared_ptr<ImmutableStore>, StoreError> create(const std::optional<std::filesystem::path>& location,
                                                           const ImmutableStoreOptions& options, bool load_all);

// Whether some group directory's first bucket file has a version below 4.
bool detect_any_older_immutable_bucket(const std::filesystem::path& index_directory);

}  // namespace drav_storage::local
