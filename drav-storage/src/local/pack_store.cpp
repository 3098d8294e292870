#include "drav_storage/local/pack_store.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <shared_mutex>

#include "drav_base/allocator/allocator.h"
#include "drav_storage/file/mmap_read.h"
#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/store_log.h"

namespace drav_storage::local {
namespace fs = std::filesystem;

namespace {

// Decimal digits with an optional leading '+', no overflow, not 0.
std::optional<std::uint32_t> parse_pack_id(const std::string& name) {
    std::string_view digits = name;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
    return value;
}

}  // namespace

PackStore::PackStore(std::optional<fs::path> directory, std::uint64_t writable_target)
    : writable_target_(writable_target) {
    if (directory) directory_ = *directory / "pack";
}

PackStore::~PackStore() = default;

// The pack folder lies in its group's folder; both are made below the store's root, never the
// root itself, so a store whose root was removed stays removed.
void PackStore::create_pack_directory(std::error_code& ec) const {
    create_group_directory(directory_->parent_path(), ec);
    if (!ec) fs::create_directory(*directory_, ec);
}

fs::path PackStore::pack_path(std::uint32_t id) const { return *directory_ / std::to_string(id); }

Status<PackfileError> PackStore::resume() {
    std::unique_lock<FairSharedMutex> list(list_lock_);
    std::unique_lock<FairSharedMutex> writable(writable_lock_);
    if (!writable_.empty()) return {};
    return resume_locked();
}

Status<PackfileError> PackStore::resume_locked() {
    // A list that already holds pack files (all full, or left by a resume that stopped at a
    // failure) is not listed again: appending the same ids twice would break id = index + 1.
    if (directory_ && pack_files_.empty()) {
        std::error_code ec;
        if (!fs::exists(*directory_, ec)) {
            create_pack_directory(ec);
            if (ec) {
                return Err{PackfileError::io(ec, "Failed to create packstore directory " + directory_->string())};
            }
            directory_unsynced_ = true;
        }
        std::set<std::uint32_t> present;
        fs::directory_iterator it(*directory_, ec);
        if (ec) return Err{PackfileError::io(ec, "Failed to read packstore directory " + directory_->string())};
        for (const auto& entry : it) {
            std::error_code entry_ec;
            if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
            if (auto id = parse_pack_id(entry.path().filename().string())) present.insert(*id);
        }
        const std::uint32_t highest = resumable_highest(present);
        for (std::uint32_t id = 1; id <= highest; ++id) {
            fs::path path = pack_path(id);
            std::error_code open_ec;
            File file = File::open(path, O_RDWR, 0666, open_ec);
            if (open_ec == std::errc::no_such_file_or_directory) {
                file = File::open(path, O_RDWR | O_CREAT | O_TRUNC, 0666, open_ec);
                if (!open_ec) directory_unsynced_ = true;
            }
            if (open_ec) return Err{PackfileError::io(open_ec, "Failed opening packstore file " + path.string())};
            std::uint64_t size = 0;
            if (auto seek_ec = file.size_by_seek(size)) {
                file.close();
                return Err{PackfileError::io(seek_ec, "Failed seeking to packstore file end " + path.string())};
            }
            auto pack = std::make_unique<Packfile>();
            pack->size = size;
            pack->taken_up_size = size;
            pack->id = id;
            pack->file = std::move(file);
            pack_files_.push_back(std::move(pack));
            if (size < full_size) writable_.push_back(id);
        }
    }
    // A refill failure leaves the store with fewer writable pack files; `store` reports it.
    (void)fill_writeable_locked();
    return {};
}

std::uint32_t PackStore::resumable_highest(const std::set<std::uint32_t>& present) {
    if (present.empty()) return 0;
    std::uint32_t contiguous = 0;
    while (present.count(contiguous + 1)) ++contiguous;
    const std::uint32_t highest = *present.rbegin();
    if (highest == contiguous || !named_probe_) return highest;
    // Pack files are numbered without gaps, and a gap is filled with empty files. A file past
    // the gap that no bucket file names is a stray, not a pack file: filling the gap up to a
    // number like 200000 would create thousands of empty files.
    const std::uint32_t limit = std::max(contiguous, named_probe_());
    std::uint32_t kept = contiguous;
    for (std::uint32_t id : present) {
        if (id <= limit) {
            kept = std::max(kept, id);
            continue;
        }
        strays_.insert(id);
        store_log(LogLevel::Warn, packstore_log_target,
                  "Ignoring stray file " + pack_path(id).string() + " in packstore directory: no bucket file names packfile " +
                      std::to_string(id));
    }
    return kept;
}

Status<PackfileError> PackStore::fill_writeable_locked() {
    while (writable_.size() < writable_target_) {
        auto id = static_cast<std::uint32_t>(pack_files_.size() + 1);
        File file;
        if (directory_) {
            fs::path path = pack_path(id);
            std::error_code ec;
            if (!fs::exists(*directory_, ec)) {
                create_pack_directory(ec);
                directory_unsynced_ = true;
            }
            // Never truncate: a file of this id that the list did not reach may hold payloads.
            file = File::open(path, O_RDWR | O_CREAT | O_EXCL, 0666, ec);
            if (ec == std::errc::file_exists && strays_.count(id)) {
                // The numbering has reached a stray file: it becomes this pack file as it is,
                // its bytes unreferenced until compaction gives them back.
                file = File::open(path, O_RDWR, 0666, ec);
                std::uint64_t size = 0;
                if (!ec) ec = file.size_by_seek(size);
                if (ec) return Err{PackfileError::io(ec, "Failed opening packstore file " + path.string())};
                strays_.erase(id);
                store_log(LogLevel::Debug, packstore_log_target, "Taking stray packfile " + path.string() + " into use");
                auto pack = std::make_unique<Packfile>();
                pack->id = id;
                pack->size = size;
                pack->taken_up_size = size;
                pack->file = std::move(file);
                pack_files_.push_back(std::move(pack));
                if (size < full_size) writable_.push_back(id);
                continue;
            }
            if (ec) return Err{PackfileError::io(ec, "Failed opening packstore file " + path.string())};
            directory_unsynced_ = true;
        }
        auto pack = std::make_unique<Packfile>();
        pack->id = id;
        pack->file = std::move(file);
        pack_files_.push_back(std::move(pack));
        writable_.push_back(id);
    }
    return {};
}

Status<PackfileError> PackStore::ensure_resumed(bool making) {
    {
        std::shared_lock<FairSharedMutex> list(list_lock_);
        if (!pack_files_.empty()) return {};
    }
    // A group never written has no pack folder, and nothing to find there: only a store makes
    // the folder (with its group's), so that reading or measuring the store leaves it as it is.
    if (!making && directory_) {
        std::error_code ec;
        if (!fs::exists(*directory_, ec) && !ec) return {};
    }
    return resume();
}

Result<PackLocation, PackfileError> PackStore::store(const SharedBytes& payload) {
    if (payload.empty()) return Err{PackfileError::internal("Failed to store invalid zero sized buffer")};
    if (auto r = ensure_resumed(true); !r) return Err{std::move(r).error()};

    PackLocation location;
    bool became_full = false;
    {
        std::shared_lock<FairSharedMutex> list(list_lock_);
        Packfile* pack = nullptr;
        bool held_already = false;
        {
            std::shared_lock<FairSharedMutex> writable(writable_lock_);
            if (writable_.empty()) return Err{PackfileError::internal("No more packfiles")};
            std::size_t count = writable_.size();
            std::size_t start = static_cast<std::size_t>(next_slot_.fetch_add(1, std::memory_order_relaxed) % count);
            for (std::size_t i = 0; i < count; ++i) {
                Packfile* candidate = pack_files_[writable_[(start + i) % count] - 1].get();
                if (candidate->lock.try_lock()) {
                    pack = candidate;
                    held_already = true;
                    break;
                }
            }
            if (!pack) pack = pack_files_[writable_[(start + count - 1) % count] - 1].get();
        }
        // Waiting for a busy pack file happens without the writable ids held.
        std::unique_lock<FairSharedMutex> held =
            held_already ? std::unique_lock<FairSharedMutex>(pack->lock, std::adopt_lock)
                         : std::unique_lock<FairSharedMutex>(pack->lock);
        location.pack_file = pack->id;
        location.pack_offset = static_cast<std::uint32_t>(pack->size);
        pack->dirty.store(true, std::memory_order_release);
        pack->written = true;
        if (directory_) {
            if (auto ec = pack->file.pwrite_all(payload.data(), payload.size(), pack->size)) {
                return Err{PackfileError::io(ec, "Failed writing to packstore file")};
            }
            pack->size += payload.size();
            became_full = pack->size >= full_size;
        } else {
            if (pack->buffer.capacity() - pack->buffer.size() < payload.size()) {
                pack->buffer.reserve(pack->buffer.capacity() + std::max(memory_growth, payload.size()));
            }
            pack->buffer.insert(pack->buffer.end(), payload.data(), payload.data() + payload.size());
            pack->size += payload.size();
        }
    }
    if (became_full) mark_full(location.pack_file);
    return location;
}

namespace {

// A buffer the read fills completely, so it is not cleared first: on a large file's reads,
// clearing every payload buffer cost about half as much as the copy out of the file.
std::shared_ptr<std::uint8_t> uninitialized_bytes(std::size_t size) {
    constexpr std::size_t kAlignment = 64;
    void* block = drav_base::allocator::allocate(size, kAlignment);
    if (!block) drav_base::allocator::allocation_failed(size, "pack file read");
    return std::shared_ptr<std::uint8_t>(static_cast<std::uint8_t*>(block), [size](std::uint8_t* p) {
        drav_base::allocator::release(p, size, kAlignment);
    });
}

}  // namespace

Result<SharedBytes, PackfileError> PackStore::load(std::uint32_t pack_file, std::uint32_t pack_offset,
                                                   std::uint32_t size_payload) {
    if (size_payload == 0) return SharedBytes();
    if (pack_file == 0) return Err{PackfileError::internal("Invalid packfile")};
    if (directory_) {
        std::shared_lock<FairSharedMutex> list(list_lock_);
        if (pack_files_.empty()) return load_unresumed(pack_file, pack_offset, size_payload);
    }
    if (auto r = ensure_resumed(); !r) return Err{std::move(r).error()};
    std::shared_lock<FairSharedMutex> list(list_lock_);
    if (pack_file > pack_files_.size()) return Err{PackfileError::internal("Invalid packfile")};
    Packfile& pack = *pack_files_[pack_file - 1];
    std::shared_lock<FairSharedMutex> held(pack.lock);
    if (pack.id != pack_file) return Err{PackfileError::internal("Packfile ID mismatch index")};
    if (directory_) {
        // Offsets and sizes come from bucket files: a damaged one must not make the store
        // allocate more than the pack file could hold.
        if (!within(pack, pack_offset, size_payload)) {
            return Err{PackfileError::message_with_context(beyond_end(pack, pack_offset, size_payload),
                                                           "Failed reading from packstore file")};
        }
        std::shared_ptr<std::uint8_t> bytes = uninitialized_bytes(size_payload);
        if (auto ec = pack.file.pread_exact(bytes.get(), size_payload, pack_offset)) {
            return Err{PackfileError::io(ec, "Failed reading from packstore file")};
        }
        const std::uint8_t* data = bytes.get();
        return SharedBytes(std::move(bytes), {data, size_payload});
    }
    if (std::uint64_t(pack_offset) + size_payload > pack.buffer.size()) {
        return Err{PackfileError::internal("Failed reading from packstore buffer, boundary violation")};
    }
    return SharedBytes::copy_of({pack.buffer.data() + pack_offset, size_payload});
}

namespace {

// Reads of one pack file before the store is resumed after which the file is mapped: a call
// that reads a few payloads of a group reads them, one that reads many copies them out of the
// mapping. A mapping costs more than a read to make and to undo.
constexpr std::uint32_t kReadsBeforeMapping = 8;

// Payloads up to this size are read before the pack file's size is known (see Packfile).
constexpr std::uint32_t kReadWithoutSize = std::uint32_t{1} << 20;

}  // namespace

File PackStore::open_for_reading(std::uint32_t pack_file, std::error_code& ec) const {
    if (!index_folder_) return File::open(pack_path(pack_file), O_RDONLY, 0, ec);
    char name[48];
    std::snprintf(name, sizeof name, "%02x/pack/%u", group_, pack_file);
    return File::open_in(*index_folder_, name, O_RDONLY, 0, ec);
}

void PackStore::open_ahead(std::uint32_t pack_file) {
    if (!directory_ || !index_folder_ || pack_file == 0) return;
    {
        std::shared_lock<FairSharedMutex> list(list_lock_);
        if (!pack_files_.empty()) return;
    }
    {
        std::lock_guard<std::mutex> guard(readers_mutex_);
        if (readers_.contains(pack_file)) return;
    }
    // Opened outside the readers' lock, so that a read of the group never waits on this opening.
    std::error_code ec;
    File file = open_for_reading(pack_file, ec);
    if (ec) return;
    std::lock_guard<std::mutex> guard(readers_mutex_);
    auto& reader = readers_[pack_file];
    if (reader) return;
    reader = std::make_unique<Packfile>();
    reader->id = pack_file;
    reader->file = std::move(file);
}

Result<SharedBytes, PackfileError> PackStore::load_unresumed(std::uint32_t pack_file, std::uint32_t pack_offset,
                                                             std::uint32_t size_payload) {
    Packfile* pack = nullptr;
    {
        std::lock_guard<std::mutex> guard(readers_mutex_);
        auto& reader = readers_[pack_file];
        if (!reader) {
            std::error_code ec;
            File file = open_for_reading(pack_file, ec);
            if (ec == std::errc::no_such_file_or_directory) {
                readers_.erase(pack_file);
                return Err{PackfileError::internal("Invalid packfile")};
            }
            if (ec) {
                readers_.erase(pack_file);
                return Err{PackfileError::io(ec, "Failed opening packstore file " + pack_path(pack_file).string())};
            }
            reader = std::make_unique<Packfile>();
            reader->id = pack_file;
            reader->file = std::move(file);
        }
        pack = reader.get();
    }
    // The store's lock keeps other processes out, and this one resumes the store (after which
    // the list serves every read) before it writes: the size, once read, stays true.
    auto sized_within = [&]() -> Status<PackfileError> {
        if (std::error_code ec = learn_size(*pack)) {
            return Err{PackfileError::io(ec, "Failed opening packstore file " + pack_path(pack_file).string())};
        }
        if (!within(*pack, pack_offset, size_payload)) {
            return Err{PackfileError::message_with_context(beyond_end(*pack, pack_offset, size_payload),
                                                           "Failed reading from packstore file")};
        }
        return {};
    };
    // A large payload is measured against the file before its buffer is taken: an entry naming
    // gigabytes past the end must not take them.
    if (size_payload > kReadWithoutSize) {
        if (auto r = sized_within(); !r) return Err{std::move(r).error()};
    }
    std::shared_ptr<std::uint8_t> bytes = uninitialized_bytes(size_payload);
    // The mapping is looked at only once it is settled.
    const FileBytes* mapping = nullptr;
    if (pack->reads.fetch_add(1, std::memory_order_relaxed) >= kReadsBeforeMapping) {
        if (auto r = sized_within(); !r) return Err{std::move(r).error()};
        std::call_once(pack->mapping_once, [pack] {
            if (auto mapped = map_open_file(pack->file.fd(), pack->size)) {
                pack->mapping = std::make_shared<const FileBytes>(std::move(*mapped));
            }
        });
        mapping = pack->mapping.get();
    }
    if (mapping) {
        std::memcpy(bytes.get(), mapping->span().data() + pack_offset, size_payload);
        // Pages of a file shortened behind the store's back read as zeros: those bytes are not
        // the payload.
        if (mapping->shrunk()) {
            return Err{PackfileError::message_with_context("the pack file became shorter while it was read",
                                                           "Failed reading from packstore file")};
        }
    } else if (auto ec = pack->file.pread_exact(bytes.get(), size_payload, pack_offset)) {
        // A read that falls short is told apart by the file's size: a payload reaching past the
        // end is refused as such, as the size read first would have refused it.
        if (ec == end_of_file_error()) {
            if (auto r = sized_within(); !r) return Err{std::move(r).error()};
        }
        return Err{PackfileError::io(ec, "Failed reading from packstore file")};
    }
    const std::uint8_t* data = bytes.get();
    return SharedBytes(std::move(bytes), {data, size_payload});
}

std::error_code PackStore::learn_size(Packfile& pack) {
    std::call_once(pack.size_once, [&pack] {
        std::uint64_t size = 0;
        pack.size_error = pack.file.size_by_seek(size);
        if (!pack.size_error) pack.size = size;
    });
    return pack.size_error;
}

void PackStore::mark_full(std::uint32_t id) {
    std::unique_lock<FairSharedMutex> list(list_lock_);
    std::unique_lock<FairSharedMutex> writable(writable_lock_);
    for (auto& w : writable_) {
        if (w == id) {
            w = writable_.back();
            writable_.pop_back();
            break;
        }
    }
    (void)fill_writeable_locked();
}

Result<std::uint64_t, PackfileError> PackStore::total_size() {
    if (auto r = ensure_resumed(); !r) return Err{std::move(r).error()};
    std::shared_lock<FairSharedMutex> list(list_lock_);
    std::uint64_t total = 0;
    for (auto& pack : pack_files_) {
        std::shared_lock<FairSharedMutex> held(pack->lock);
        total += pack->size;
    }
    return total;
}

Result<std::uint64_t, PackfileError> PackStore::seal(std::uint32_t id) {
    if (!directory_) return Err{PackfileError::internal("No more packfiles")};
    if (id == 0) return Err{PackfileError::internal("Invalid packfile")};
    if (auto r = ensure_resumed(); !r) return Err{std::move(r).error()};
    {
        std::shared_lock<FairSharedMutex> list(list_lock_);
        if (id > pack_files_.size()) return Err{PackfileError::internal("No more packfiles")};
    }
    // Out of the writable set first, then measured: `mark_full` waits for every store that holds
    // the list, so no payload lands in the pack file after its size is read. Measured first, a
    // store that slipped in between would lie past the size compaction works from, and its
    // payload would be taken for bytes a crash had lost.
    mark_full(id);
    std::shared_lock<FairSharedMutex> list(list_lock_);
    if (id > pack_files_.size()) return Err{PackfileError::internal("No more packfiles")};
    std::shared_lock<FairSharedMutex> held(pack_files_[id - 1]->lock);
    return pack_files_[id - 1]->size;
}

Status<PackfileError> PackStore::truncate(std::uint32_t id) {
    if (!directory_) return Err{PackfileError::internal("No more packfiles")};
    if (id == 0) return Err{PackfileError::internal("Invalid packfile")};
    {
        std::shared_lock<FairSharedMutex> writable(writable_lock_);
        for (auto w : writable_) {
            if (w == id) {
                store_log(LogLevel::Warn, packstore_log_target, "Tried truncating a writeable packfile " + std::to_string(id));
                return Err{PackfileError::internal("Cannot truncate a writeable packfile")};
            }
        }
    }
    {
        std::unique_lock<FairSharedMutex> list(list_lock_);
        if (id > pack_files_.size()) return Err{PackfileError::internal("Invalid packfile")};
        // Counted before any byte goes, under the list: a load that reads after the change
        // waits for the list and then sees the new count.
        truncations_.fetch_add(1, std::memory_order_acq_rel);
        if (id == pack_files_.size() && pack_files_.size() > writable_target_) {
            fs::path path = pack_path(id);
            pack_files_.pop_back();
            store_log(LogLevel::Debug, packstore_log_target, "Discard compacted and truncated packfile " + path.string());
            (void)remove_file(path);
            return {};
        }
        Packfile& pack = *pack_files_[id - 1];
        std::unique_lock<FairSharedMutex> held(pack.lock);
        pack.dirty.store(false, std::memory_order_release);
        (void)pack.file.truncate(0);
        (void)pack.file.sync();
        pack.buffer.clear();
        pack.size = 0;
    }
    store_log(LogLevel::Debug, packstore_log_target, "Truncated compacted packfile " + std::to_string(id) + " to zero");
    std::unique_lock<FairSharedMutex> writable(writable_lock_);
    bool present = false;
    for (auto w : writable_) present = present || w == id;
    if (!present) writable_.push_back(id);
    return {};
}

Status<PackfileError> PackStore::give_back_unnamed(const std::map<std::uint32_t, std::uint64_t>& named_ends) {
    if (!directory_) return {};
    std::unique_lock<FairSharedMutex> list(list_lock_);
    std::optional<PackfileError> first_failure;
    for (auto& pack : pack_files_) {
        std::unique_lock<FairSharedMutex> held(pack->lock);
        if (!pack->written) continue;
        const auto named = named_ends.find(pack->id);
        std::uint64_t keep = std::max(pack->taken_up_size, named == named_ends.end() ? 0 : named->second);
        // Nothing valid lies past the size: no location was handed out there, and a pack file
        // emptied by compaction has given up what it held before.
        keep = std::min(keep, pack->size);
        std::uint64_t on_disk = 0;
        if (auto ec = pack->file.size_by_seek(on_disk)) {
            if (!first_failure) {
                first_failure = PackfileError::io(ec, "Failed seeking to packstore file end " + pack_path(pack->id).string());
            }
            continue;
        }
        // A failed write may have left bytes past the size as well.
        if (on_disk <= keep) continue;
        truncations_.fetch_add(1, std::memory_order_acq_rel);
        if (auto ec = pack->file.truncate(keep)) {
            if (!first_failure) {
                first_failure = PackfileError::io(ec, "Failed to shorten packstore file " + pack_path(pack->id).string());
            }
            continue;
        }
        pack->size = keep;
        store_log(LogLevel::Debug, packstore_log_target,
                  "Gave back " + std::to_string(on_disk - keep) + " unnamed bytes of packfile " + pack_path(pack->id).string());
    }
    if (first_failure) return Err{std::move(*first_failure)};
    return {};
}

Status<PackfileError> PackStore::sync_file(Packfile& pack) {
    std::lock_guard<std::mutex> syncing(pack.sync_mutex);
    {
        // The read hold keeps out a write in progress, whose bytes the sync might miss; writes
        // that start after the flag is cleared set it again.
        std::shared_lock<FairSharedMutex> held(pack.lock);
        if (!pack.dirty.exchange(false, std::memory_order_acq_rel)) return {};
    }
    // Synced without the hold, so that writes to the pack file go on meanwhile. The caller's
    // hold on the list keeps the file open.
    if (auto ec = pack.file.sync_data()) {
        // Still unsynced: the next durable flush tries again.
        pack.dirty.store(true, std::memory_order_release);
        return Err{PackfileError::io(ec, "Failed to sync packstore file " + pack_path(pack.id).string())};
    }
    return {};
}

Status<PackfileError> PackStore::sync_directories_if_needed() {
    if (!directory_) return {};
    std::lock_guard<std::mutex> syncing(directory_sync_mutex_);
    if (!directory_unsynced_.exchange(false)) return {};
    // New pack files (and a new pack directory, group directory or index directory) only survive
    // a power loss once the directories that name them are synced, up to the store's root. The
    // four are synced at once: all of them are, before an index entry names a pack file.
    const fs::path group = directory_->parent_path();
    const std::vector<fs::path> dirs = {*directory_, group, group.parent_path(), group.parent_path().parent_path()};
    const std::vector<std::error_code> failures = sync_directories(dirs);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (failures[i]) {
            directory_unsynced_ = true;
            return Err{PackfileError::io(failures[i], "Failed to sync packstore directory " + dirs[i].string())};
        }
    }
    return {};
}

Status<PackfileError> PackStore::flush(std::uint32_t id, bool durable) {
    std::shared_lock<FairSharedMutex> list(list_lock_);
    if (id == 0 || id > pack_files_.size()) return Err{PackfileError::internal("Invalid packfile")};
    Packfile& pack = *pack_files_[id - 1];
    {
        std::shared_lock<FairSharedMutex> held(pack.lock);
        if (pack.id != id) return Err{PackfileError::internal("Packfile ID mismatch index")};
        if (!directory_) {
            pack.dirty.store(false, std::memory_order_release);
            return {};
        }
    }
    if (!durable) return {};
    if (auto r = sync_file(pack); !r) return r;
    return sync_directories_if_needed();
}

bool PackStore::all_synced() {
    std::shared_lock<FairSharedMutex> list(list_lock_);
    if (directory_unsynced_.load()) return false;
    for (const auto& pack : pack_files_) {
        if (pack->dirty.load(std::memory_order_acquire)) return false;
    }
    return true;
}

Status<PackfileError> PackStore::flush_all(bool durable) {
    std::shared_lock<FairSharedMutex> list(list_lock_);
    std::optional<PackfileError> first_failure;
    for (auto& pack : pack_files_) {
        if (!directory_) {
            std::shared_lock<FairSharedMutex> held(pack->lock);
            pack->dirty.store(false, std::memory_order_release);
            continue;
        }
        if (!durable) continue;
        if (auto r = sync_file(*pack); !r && !first_failure) first_failure = std::move(r).error();
    }
    if (first_failure) return Err{std::move(*first_failure)};
    if (durable) return sync_directories_if_needed();
    return {};
}

Status<PackfileError> PackStore::obliterate(std::uint32_t pack_file, std::uint32_t pack_offset,
                                            std::uint32_t size_payload) {
    if (auto r = ensure_resumed(); !r) return Err{std::move(r).error()};
    std::shared_lock<FairSharedMutex> list(list_lock_);
    if (pack_file == 0 || pack_file > pack_files_.size()) return Err{PackfileError::internal("Invalid packfile")};
    Packfile& pack = *pack_files_[pack_file - 1];
    std::unique_lock<FairSharedMutex> held(pack.lock);
    if (pack.id != pack_file) return Err{PackfileError::internal("Packfile ID mismatch index")};
    // A range past the end would grow the file instead of erasing anything.
    if (!within(pack, pack_offset, size_payload)) {
        return Err{PackfileError::message_with_context(beyond_end(pack, pack_offset, size_payload),
                                                       "Failed writing to packstore file")};
    }
    pack.dirty.store(true, std::memory_order_release);
    if (!directory_) {
        std::fill_n(pack.buffer.begin() + pack_offset, size_payload, std::uint8_t{0});
        return {};
    }
    static constexpr std::size_t zero_block = 64 * 1024;
    // Plain zeroed storage with nothing to destroy: an erase may run in a flush the runtime
    // still runs while the process exits.
    static constexpr std::uint8_t zeros[zero_block] = {};
    for (std::uint64_t done = 0; done < size_payload;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zero_block, size_payload - done));
        if (auto ec = pack.file.pwrite_all(zeros, n, static_cast<off_t>(pack_offset + done))) {
            return Err{PackfileError::io(ec, "Failed writing to packstore file")};
        }
        done += n;
    }
    if (auto ec = pack.file.sync_data()) return Err{PackfileError::io(ec, "Failed writing to packstore file")};
    pack.dirty.store(false, std::memory_order_release);
    return {};
}

bool PackStore::within(const Packfile& pack, std::uint32_t pack_offset, std::uint32_t size_payload) const {
    const std::uint64_t end = std::uint64_t(pack_offset) + size_payload;
    return end <= (directory_ ? pack.size : pack.buffer.size());
}

std::string PackStore::beyond_end(const Packfile& pack, std::uint32_t pack_offset, std::uint32_t size_payload) const {
    const std::string named = directory_ ? pack_path(pack.id).string() : std::to_string(pack.id);
    return std::to_string(size_payload) + " bytes at offset " + std::to_string(pack_offset) + " lie beyond the end of packfile " +
           named + " (" + std::to_string(directory_ ? pack.size : pack.buffer.size()) + " bytes)";
}

std::size_t PackStore::readers_open() {
    std::shared_lock<FairSharedMutex> list(list_lock_);
    std::lock_guard<std::mutex> guard(readers_mutex_);
    return readers_.size();
}

void PackStore::close_readers() {
    std::unique_lock<FairSharedMutex> list(list_lock_);
    std::lock_guard<std::mutex> guard(readers_mutex_);
    readers_.clear();
}

std::size_t PackStore::pack_file_count() {
    std::shared_lock<FairSharedMutex> list(list_lock_);
    return pack_files_.size();
}

std::vector<std::uint32_t> PackStore::writable_ids() {
    std::shared_lock<FairSharedMutex> writable(writable_lock_);
    return writable_;
}

}  // namespace drav_storage::local
