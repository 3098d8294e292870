#pragma once
// Payload bytes of one group of the local immutable store, appended back to back to pack files
// named by their decimal id ("1", "2", ...) in the directory <group>/pack. Nothing in a pack file
// frames a payload: only the bucket entries know where one starts and ends.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "drav_storage/local/fair_shared_mutex.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/result.h"
#include "drav_storage/shared_bytes.h"
#include "drav_storage/traced_error.h"

namespace drav_storage {
class FileBytes;
}

namespace drav_storage::local {

// The pack store's error set: one internal kind.
class PackfileError {
public:
    explicit PackfileError(TracedError error) : error_(std::move(error)) {}
    static PackfileError internal(std::string message, std::source_location where = std::source_location::current()) {
        return PackfileError(TracedError::from_message(std::move(message), where));
    }
    // A described fault (no operating-system error) under a context message.
    static PackfileError message_with_context(std::string message, std::string context,
                                              std::source_location where = std::source_location::current()) {
        return PackfileError(TracedError::with_context(InnerError::message(std::move(message)), std::move(context), where));
    }
    static PackfileError io(std::error_code code, std::string context,
                            std::source_location where = std::source_location::current()) {
        return PackfileError(TracedError::with_context(InnerError::io(code), std::move(context), where));
    }
    const TracedError& traced() const { return error_; }
    TracedError& traced() { return error_; }
    std::string display() const { return error_.display(); }

private:
    TracedError error_;
};

struct PackLocation {
    std::uint32_t pack_file = 0;
    std::uint32_t pack_offset = 0;
};

class PackStore {
public:
    // A pack file takes no new payload once it holds this many bytes.
    static constexpr std::uint64_t full_size = 3ull * 1024 * 1024 * 1024;
    static constexpr std::size_t memory_growth = 4 * 1024 * 1024;

    // `directory` is the directory that holds "pack" (a group directory); none keeps the pack
    // files in memory. Touches no file.
    PackStore(std::optional<std::filesystem::path> directory, std::uint64_t writable_target);
    ~PackStore();
    PackStore(const PackStore&) = delete;
    PackStore& operator=(const PackStore&) = delete;

    const std::optional<std::filesystem::path>& directory() const { return directory_; }

    // Answers the highest pack file id that the index names. With it, `resume` takes a file
    // numbered past a gap and past that id for a stray and leaves it alone instead of filling
    // the gap with empty pack files. Set before the first use.
    void set_named_probe(std::function<std::uint32_t()> probe) { named_probe_ = std::move(probe); }
    // Has the pack files that are read before the store is resumed opened by their names in the
    // store's index folder (`folder`, which outlives the pack store), whose group `group` this
    // pack store belongs to. Set before the first use.
    void set_index_folder(const Folder& folder, std::uint8_t group) {
        index_folder_ = &folder;
        group_ = group;
    }

    Status<PackfileError> resume();
    // Opens the pack file `pack_file` for the reads before the store is resumed, ahead of the
    // first of them. Nothing is reported: the read that needs the file opens it itself when
    // this could not, and reports what fails.
    void open_ahead(std::uint32_t pack_file);
    Result<PackLocation, PackfileError> store(const SharedBytes& payload);
    Result<SharedBytes, PackfileError> load(std::uint32_t pack_file, std::uint32_t pack_offset,
                                            std::uint32_t size_payload);
    void mark_full(std::uint32_t id);
    Result<std::uint64_t, PackfileError> total_size();
    Result<std::uint64_t, PackfileError> seal(std::uint32_t id);
    Status<PackfileError> truncate(std::uint32_t id);
    // Counts the pack files emptied or discarded so far. A location looked up before a read
    // still holds the bytes read when the count is the same before the lookup and after the
    // read; otherwise compaction may have moved them away and reused the place.
    std::uint64_t truncations() const { return truncations_.load(std::memory_order_acquire); }
    // A durable flush syncs the pack file when it has unsynced changes and reports a failed
    // sync; the file stays marked unsynced until a sync succeeds. A non-durable flush of a
    // file-backed store leaves the mark alone, so a later durable flush still syncs.
    Status<PackfileError> flush(std::uint32_t id, bool durable);
    // Syncs every pack file with unsynced changes (durable only); returns the first failure.
    Status<PackfileError> flush_all(bool durable);
    // Whether no pack file and no directory of the store waits for a sync.
    bool all_synced();
    // Overwrites the payload's bytes with zeros (in memory as well) and syncs them; a range that
    // does not lie inside the pack file is refused, so that a damaged entry never grows it.
    Status<PackfileError> obliterate(std::uint32_t pack_file, std::uint32_t pack_offset, std::uint32_t size_payload);

    // Cuts each pack file this process wrote to back to the furthest of the size it had when
    // the store took it up and `named_ends` (the end, by pack file id, of what bucket files
    // written by this process may name): past that, the bytes are payloads whose entries never
    // reached the disk, which nothing could ever read and nothing else gives back. Only for a
    // store being closed, once no entry in memory can still be written; a file left longer by
    // a failure loses nothing. Returns the first failure.
    Status<PackfileError> give_back_unnamed(const std::map<std::uint32_t, std::uint64_t>& named_ends);

    // The pack files opened for reading before the store resumed, and their closing: a later
    // read opens its file again.
    std::size_t readers_open();
    void close_readers();

    // Test and diagnostics views.
    std::size_t pack_file_count();
    std::vector<std::uint32_t> writable_ids();

private:
    // Opens pack file `pack_file` for reading, by its name in the index folder when the store
    // has one, else by its whole path.
    File open_for_reading(std::uint32_t pack_file, std::error_code& ec) const;

    struct Packfile {
        FairSharedMutex lock;
        std::vector<std::uint8_t> buffer;
        std::uint64_t size = 0;
        // The size when the store took the file up: bucket files of earlier processes name
        // bytes below it only.
        std::uint64_t taken_up_size = 0;
        // Whether this process wrote (or tried to write) a payload to the file.
        bool written = false;
        std::uint32_t id = 0;
        File file;
        std::atomic<bool> dirty{false};
        // Held across the test of `dirty` and the sync, so that a second durable flush waits
        // for a sync in progress instead of taking the cleared flag for a finished one.
        std::mutex sync_mutex;
        // A file read before the store is resumed is mapped once it has been read a few times:
        // a read is then a copy out of the mapping instead of a system call.
        std::atomic<std::uint32_t> reads{0};
        std::once_flag mapping_once;
        std::shared_ptr<const FileBytes> mapping;
        // A file opened for reading before the store is resumed learns its size only when it is
        // needed: a read falls short of a payload, or the file is mapped. A payload inside the
        // file reads in one call, without a seek for the size first.
        std::once_flag size_once;
        std::error_code size_error;
    };

    std::filesystem::path pack_path(std::uint32_t id) const;
    // Whether the range lies inside what the pack file holds; the caller holds the pack file.
    bool within(const Packfile& pack, std::uint32_t pack_offset, std::uint32_t size_payload) const;
    std::string beyond_end(const Packfile& pack, std::uint32_t pack_offset, std::uint32_t size_payload) const;
    Status<PackfileError> resume_locked();
    // A read before the store is resumed: opens only the pack file it needs, for reading. The
    // caller holds the list for reading and has found it empty.
    Result<SharedBytes, PackfileError> load_unresumed(std::uint32_t pack_file, std::uint32_t pack_offset,
                                                      std::uint32_t size_payload);
    // The size of a pack file `load_unresumed` opened, read once; the error of that read.
    static std::error_code learn_size(Packfile& pack);
    void create_pack_directory(std::error_code& ec) const;
    // The highest id `resume` opens (or creates) from the ids found on disk; records strays.
    std::uint32_t resumable_highest(const std::set<std::uint32_t>& present);
    // The caller holds the list and the writable ids for writing.
    Status<PackfileError> fill_writeable_locked();
    // Resumes the store unless it holds pack files already; without `making`, a pack folder
    // that does not exist is left so (there is nothing to resume).
    Status<PackfileError> ensure_resumed(bool making = false);
    Status<PackfileError> sync_file(Packfile& pack);
    Status<PackfileError> sync_directories_if_needed();

    std::optional<std::filesystem::path> directory_;
    std::uint64_t writable_target_;
    FairSharedMutex list_lock_;
    std::vector<std::unique_ptr<Packfile>> pack_files_;
    FairSharedMutex writable_lock_;
    std::vector<std::uint32_t> writable_;
    std::function<std::uint32_t()> named_probe_;
    const Folder* index_folder_ = nullptr;
    std::uint8_t group_ = 0;
    // Pack files opened for reading only, by id, while the list is empty: lookups that only read
    // need not list the folder, open every pack file for writing nor create one to write to.
    // Once the store resumes, the list serves every read. Guarded by `readers_mutex_`, taken
    // with the list held.
    std::mutex readers_mutex_;
    std::map<std::uint32_t, std::unique_ptr<Packfile>> readers_;
    // Files in the directory that look like pack files but are none (see set_named_probe); the
    // list takes one in when its numbering reaches it. Guarded by the list lock.
    std::set<std::uint32_t> strays_;
    std::atomic<std::uint64_t> next_slot_{0};
    std::atomic<std::uint64_t> truncations_{0};
    // A pack file or the pack directory was created since the directories were last synced.
    std::atomic<bool> directory_unsynced_{false};
    std::mutex directory_sync_mutex_;
};

}  // namespace drav_storage::local
