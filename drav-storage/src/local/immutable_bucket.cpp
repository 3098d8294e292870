#include "drav_storage/local/immutable_bucket.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/serialize_failure_guard.h"
#include "drav_storage/local/store_log.h"

namespace drav_storage {

const char* to_string(StoreMatch match) {
    switch (match) {
        case StoreMatch::MatchNone: return "MatchNone";
        case StoreMatch::MatchHash: return "MatchHash";
        case StoreMatch::MatchPartition: return "MatchPartition";
        case StoreMatch::MatchFull: return "MatchFull";
    }
    return "MatchNone";
}

}  // namespace drav_storage

namespace drav_storage::local {
namespace fs = std::filesystem;

namespace {

constexpr const char* deserialize_failed = "Failed to deserialize storage bucket";
constexpr const char* serialize_failed = "Failed to serialize storage bucket";

int compare_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) { return std::memcmp(a, b, n); }

struct Corrupt {
    std::string reason;
};

}  // namespace

int compare_entry_keys(const ImmutableStoreEntry& a, const ImmutableStoreEntry& b) {
    if (int c = compare_bytes(a.hash.data(), b.hash.data(), 32)) return c;
    if (int c = compare_bytes(a.partition.data(), b.partition.data(), 16)) return c;
    return compare_bytes(a.context.data(), b.context.data(), 16);
}

BucketLookup lookup(const ImmutableStoreBucket& bucket, const drav_base::Context& partition,
                    const drav_base::Address& address, StoreMatch depth) {
    auto record = [&](std::size_t i) {
        return reinterpret_cast<const std::uint8_t*>(&bucket.entries[bucket.index[i]]);
    };
    return sorted_lookup(bucket.index.size(), record, partition, address, depth);
}

void insert_sorted(ImmutableStoreBucket& bucket, const ImmutableStoreEntry& entry) {
    std::size_t lo = 0, hi = bucket.index.size();
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (compare_entry_keys(entry, bucket.entries[bucket.index[mid]]) > 0) lo = mid + 1;
        else hi = mid;
    }
    insert_at(bucket, lo, entry);
}

void insert_at(ImmutableStoreBucket& bucket, std::size_t insertion, const ImmutableStoreEntry& entry) {
    bucket.index.insert(bucket.index.begin() + static_cast<std::ptrdiff_t>(insertion),
                        static_cast<std::uint32_t>(bucket.entries.size()));
    bucket.entries.push_back(entry);
}

Result<BucketFileContents, LocalImmutableStoreError> deserialize_files(const fs::path& path) {
    std::error_code ec;
    File file = File::open(path, O_RDONLY, 0, ec);
    if (ec == std::errc::no_such_file_or_directory) return BucketFileContents{};
    if (ec) return Err{LocalImmutableStoreError::io(ec, deserialize_failed)};

    // A legacy file (versions 1 to 3) that fails a check is kept and the load fails: its stride
    // is uncertain, and resetting it would lose entries that are still readable by other means.
    bool legacy_version = false;
    auto check = [&]() -> std::variant<BucketFileContents, Corrupt, LocalImmutableStoreError> {
        std::uint32_t header[4];
        if (auto e = file.read_exact(header, sizeof header)) return Corrupt{"read header: " + e.message()};
        std::uint32_t v = header[0];
        if (v >= 6 && v <= 65534) {
            return LocalImmutableStoreError::message_with_context(
                "Incompatible store version " + std::to_string(v) +
                    " encountered, please update your client to the latest version",
                deserialize_failed);
        }
        std::uint64_t stride;
        if (v == 1 || v == 4 || v == 5) stride = 100;
        else if (v == 2 || v == 3) stride = 96;
        else return Corrupt{"invalid store version " + std::to_string(v)};
        legacy_version = v <= 3;
        struct stat st;
        if (::fstat(file.fd(), &st) != 0) return Corrupt{"read metadata: " + std::string(std::strerror(errno))};
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        if (size < bucket_header_size) {
            return Corrupt{"file size " + std::to_string(size) + " smaller than header size " +
                           std::to_string(bucket_header_size)};
        }
        BucketFileContents contents;
        contents.below_version_3 = v < 3;
        contents.below_version_4 = v < 4;
        if (size - bucket_header_size < stride) {
            // Read as empty, as a file of the header alone; one whose header counts entries was
            // cut short, and a read of what it held says so.
            if (header[2] != 0) {
                contents.damage = "bucket file " + path.string() + " is cut short (its header counts " +
                                  std::to_string(header[2]) + " entries, its " + std::to_string(size) +
                                  " bytes hold none)";
            }
            return contents;
        }
        std::uint64_t t = (size - bucket_header_size) / stride;
        if (header[2] != static_cast<std::uint32_t>(t)) {
            return Corrupt{"bad index file, unexpected count " + std::to_string(header[2]) + " when expecting " +
                           std::to_string(static_cast<std::uint32_t>(t)) + " for index file \"" + path.string() + "\""};
        }
        contents.index.resize(t);
        if (auto e = file.read_exact(contents.index.data(), t * 4)) return Corrupt{"read sorted index: " + e.message()};
        contents.entries.resize(t);
        if (v >= 4) {
            if (auto e = file.read_exact(contents.entries.data(), t * sizeof(ImmutableStoreEntry))) {
                return Corrupt{"read entries: " + e.message()};
            }
        } else {
            std::vector<std::uint8_t> legacy(t * legacy_entry_size);
            if (auto e = file.read_exact(legacy.data(), legacy.size())) {
                return Corrupt{"read legacy entries: " + e.message()};
            }
            for (std::uint64_t i = 0; i < t; ++i) {
                std::memcpy(static_cast<void*>(&contents.entries[i]), legacy.data() + i * legacy_entry_size, legacy_entry_size);
                contents.entries[i].data.last_access = 0;
            }
        }
        // An index value outside the entry array would be read as an entry position later.
        for (std::uint32_t position : contents.index) {
            if (position >= t) return Corrupt{"sorted index names entry " + std::to_string(position) + " of " + std::to_string(t)};
        }
        return contents;
    };

    auto outcome = check();
    if (auto* contents = std::get_if<BucketFileContents>(&outcome)) return std::move(*contents);
    if (auto* error = std::get_if<LocalImmutableStoreError>(&outcome)) return Err{std::move(*error)};
    auto& corrupt = std::get<Corrupt>(outcome);
    if (legacy_version) {
        return Err{LocalImmutableStoreError::message_with_context(corrupt.reason, deserialize_failed)};
    }
    file.close();
    store_log(LogLevel::Warn, immutable_store_log_target,
              "Resetting corrupt immutable bucket " + path.string() + " after deserialize failure: " + corrupt.reason +
                  ". Bucket lookup state lost; pack file payloads remain until compaction.");
    ec = remove_file(path);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return Err{LocalImmutableStoreError::io(ec, "Failed to remove corrupt storage bucket")};
    }
    BucketFileContents reset;
    reset.damage = "bucket file " + path.string() + " was corrupt (" + corrupt.reason + ") and has been reset";
    return reset;
}

namespace {

std::uint32_t highest_in_bucket_file(const fs::path& path) {
    std::error_code ec;
    File file = File::open(path, O_RDONLY, 0, ec);
    if (ec) return 0;
    std::uint32_t header[4];
    if (file.pread_exact(header, sizeof header, 0)) return 0;
    const std::uint32_t version = header[0];
    if (version < 1 || version > 5) return 0;
    const std::size_t entry_size = version >= 4 ? sizeof(ImmutableStoreEntry) : legacy_entry_size;
    std::uint64_t size = 0;
    if (file.size_by_seek(size)) return 0;
    const std::uint64_t count = header[2];
    if (bucket_header_size + count * (4 + entry_size) > size) return 0;
    constexpr std::size_t pack_file_offset = offsetof(ImmutableStoreEntry, data) + offsetof(ImmutableData, pack_file);
    std::uint32_t highest = 0;
    std::vector<std::uint8_t> chunk(entry_size * 1024);
    std::uint64_t offset = bucket_header_size + count * 4;
    for (std::uint64_t left = count; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, 1024);
        if (file.pread_exact(chunk.data(), n * entry_size, static_cast<off_t>(offset))) return highest;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint32_t id;
            std::memcpy(&id, chunk.data() + i * entry_size + pack_file_offset, 4);
            highest = std::max(highest, id);
        }
        offset += n * entry_size;
        left -= n;
    }
    return highest;
}

}  // namespace

std::uint32_t highest_pack_file_named(const fs::path& group_directory) {
    std::uint32_t highest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(group_directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != 8 || name.compare(0, 6, "index_") != 0 || !std::isxdigit(static_cast<unsigned char>(name[6])) ||
            !std::isxdigit(static_cast<unsigned char>(name[7]))) {
            continue;
        }
        highest = std::max(highest, highest_in_bucket_file(it->path()));
    }
    return highest;
}

Status<LocalImmutableStoreError> serialize_files(const ImmutableStoreBucket& bucket, std::uint32_t version,
                                                 const fs::path& target, bool durable,
                                                 std::atomic<std::uint8_t>& dirty, const BeforePublish& before_publish,
                                                 DirectorySync directory_sync) {
    fs::path temp = with_suffix(target, ".tmp");
    SerializeFailureGuard guard(temp, dirty);
    std::error_code ec;
    create_group_directory(target.parent_path(), ec);  // a failure shows at the open below
    File file = File::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666, ec);
    if (ec) return Err{LocalImmutableStoreError::io(ec, serialize_failed)};
    if (bucket.index.size() != bucket.entries.size()) {
        return Err{LocalImmutableStoreError::message_with_context("Immutable store entry and index count mismatch",
                                                                  serialize_failed)};
    }
    std::uint32_t header[4] = {version, 0, static_cast<std::uint32_t>(bucket.entries.size()), 0};
    if ((ec = file.write_all(header, sizeof header)) ||
        (ec = file.write_all(bucket.index.data(), bucket.index.size() * 4)) ||
        (ec = file.write_all(bucket.entries.data(), bucket.entries.size() * sizeof(ImmutableStoreEntry)))) {
        return Err{LocalImmutableStoreError::io(ec, serialize_failed)};
    }
    // The bytes, and the payloads they name, are durable before the rename publishes them, in
    // every flush: a crash must find the old file or the whole new one, never a name whose
    // entries are lost or name payloads that never reached the disk. Only the directory sync,
    // which makes the rename itself durable, waits for a durable flush.
    if ((ec = file.sync())) return Err{LocalImmutableStoreError::io(ec, serialize_failed)};
    if ((ec = file.close())) return Err{LocalImmutableStoreError::io(ec, serialize_failed)};
    if (before_publish) {
        if (auto r = before_publish(); !r) return Err{std::move(r).error().context(serialize_failed)};
    }
    if ((ec = rename_path(temp, target))) return Err{LocalImmutableStoreError::io(ec, serialize_failed)};
    guard.disarm();
    if (durable && directory_sync == DirectorySync::each_write) {
        // The rename is only durable once the directory is synced; a failure leaves the bucket
        // dirty so that the next durable flush writes it again.
        if ((ec = sync_directory(target.parent_path()))) {
            dirty.store(1, std::memory_order_release);
            return Err{LocalImmutableStoreError::io(ec, "Failed to flush and sync immutable index directory")};
        }
    }
    return {};
}

namespace {

// Records how far into each pack file the bucket's entries reach, just before its file is
// renamed into place: from then on the file may be on disk under its name, and those bytes must
// stay. A file that never got that far (the disk filled while it was written) names nothing.
void note_written_ends(ImmutableStoreBucket& bucket) {
    for (const ImmutableStoreEntry& e : bucket.entries) {
        if (!e.data.has_local_payload()) continue;
        const std::uint64_t end = std::uint64_t(e.data.pack_offset) + e.data.size_payload;
        auto known = std::find_if(bucket.written_ends.begin(), bucket.written_ends.end(),
                                  [&](const auto& p) { return p.first == e.data.pack_file; });
        if (known == bucket.written_ends.end()) bucket.written_ends.emplace_back(e.data.pack_file, end);
        else known->second = std::max(known->second, end);
    }
}

// The step before the rename of a bucket's file: the caller's, then the note of what it names.
BeforePublish noting_ends(ImmutableStoreBucket& bucket, const BeforePublish& before_publish) {
    return [&bucket, &before_publish]() -> Status<LocalImmutableStoreError> {
        if (before_publish) {
            if (auto r = before_publish(); !r) return r;
        }
        note_written_ends(bucket);
        return {};
    };
}

// Loads the bucket unless loaded; answers whether its file is of a version below 4 (to be
// written again in the present one).
Result<bool, LocalImmutableStoreError> load_bucket(ImmutableStoreBucket& bucket, const fs::path& root,
                                                   std::uint8_t group, std::uint8_t bucket_number) {
    if (bucket.loaded) return false;
    std::lock_guard<std::mutex> io(bucket.io_lock);
    if (bucket.loaded) return false;
    auto contents = deserialize_files(format_bucket_path(root, group, bucket_number));
    if (!contents) return Err{std::move(contents).error()};
    bucket.index = std::move(contents.value().index);
    bucket.entries = std::move(contents.value().entries);
    bucket.legacy = contents.value().below_version_3;
    bucket.damage = std::move(contents.value().damage);
    bucket.loaded = true;
    bucket.view.reset();
    return contents.value().below_version_4;
}

}  // namespace

Status<LocalImmutableStoreError> deserialize_bucket(ImmutableStoreBucket& bucket, const fs::path& root,
                                                    std::uint8_t group, std::uint8_t bucket_number,
                                                    std::atomic<std::uint8_t>& dirty) {
    auto loaded = load_bucket(bucket, root, group, bucket_number);
    if (!loaded) return Err{std::move(loaded).error()};
    if (loaded.value()) dirty.store(1, std::memory_order_release);
    return {};
}

Status<LocalImmutableStoreError> deserialize_bucket(ImmutableStoreBucket& bucket, const fs::path& root,
                                                    std::uint8_t group, std::uint8_t bucket_number,
                                                    BucketMarks& dirty) {
    auto loaded = load_bucket(bucket, root, group, bucket_number);
    if (!loaded) return Err{std::move(loaded).error()};
    if (loaded.value()) dirty[bucket_number].store(1, std::memory_order_release);
    return {};
}

Status<LocalImmutableStoreError> serialize_bucket(ImmutableStoreBucket& bucket, std::uint32_t version,
                                                  const fs::path& root, std::uint8_t group,
                                                  std::uint8_t bucket_number, bool durable,
                                                  std::atomic<std::uint8_t>& dirty, const BeforePublish& before_publish,
                                                  DirectorySync directory_sync) {
    // A bucket never read has nothing to say about its file.
    if (bucket.entries.empty() && !bucket.loaded) return {};
    std::lock_guard<std::mutex> io(bucket.io_lock);
    if (dirty.exchange(0, std::memory_order_acq_rel) == 0) return {};
    const fs::path path = format_bucket_path(root, group, bucket_number);
    if (bucket.entries.empty()) {
        // Emptied (by eviction or healing): the old file would bring its entries back, naming
        // pack space that compaction may already have given to other payloads. A missing file
        // reads as an empty bucket.
        std::error_code ec = remove_file(path);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            dirty.store(1, std::memory_order_release);
            return Err{LocalImmutableStoreError::io(ec, serialize_failed)};
        }
        if (durable && !ec && directory_sync == DirectorySync::each_write) {
            if ((ec = sync_directory(path.parent_path()))) {
                dirty.store(1, std::memory_order_release);
                return Err{LocalImmutableStoreError::io(ec, "Failed to flush and sync immutable index directory")};
            }
        }
        return {};
    }
    return serialize_files(bucket, version, path, durable, dirty, noting_ends(bucket, before_publish), directory_sync);
}

Result<bool, LocalImmutableStoreError> serialize_bucket_to_new(ImmutableStoreBucket& bucket, std::uint32_t version,
                                                               const fs::path& root, std::uint8_t group,
                                                               std::uint8_t bucket_number, bool durable,
                                                               bool write_empty, std::atomic<std::uint8_t>& dirty,
                                                               const BeforePublish& before_publish) {
    if (bucket.entries.empty() && !write_empty) return false;
    std::lock_guard<std::mutex> io(bucket.io_lock);
    dirty.store(0, std::memory_order_release);
    auto target = with_suffix(format_bucket_path(root, group, bucket_number), ".new");
    // The level commit writes "level.pending" durably after its ".new" files, and that sync of
    // the same directory makes their names durable too.
    if (auto r = serialize_files(bucket, version, target, durable, dirty, noting_ends(bucket, before_publish),
                                 DirectorySync::by_caller);
        !r) {
        return Err{std::move(r).error()};
    }
    return true;
}

}  // namespace drav_storage::local
