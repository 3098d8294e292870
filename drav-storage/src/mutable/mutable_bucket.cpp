#include "drav_storage/local/mutable_bucket.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/serialize_failure_guard.h"
#include "drav_storage/local/store_log.h"

namespace drav_storage::local {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view mutable_log_target = "drav_storage::local::mutable_store";

// The first eight bytes of a key as one number, in the order the keys sort.
std::uint64_t key_prefix(const std::array<std::uint8_t, 32>& key) {
    std::uint64_t word;
    std::memcpy(&word, key.data(), sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
}

int compare_entry(const MutableStoreEntry& e, std::uint64_t prefix, const std::array<std::uint8_t, 16>& context,
                  const std::array<std::uint8_t, 32>& key) {
    const std::uint64_t other = key_prefix(e.key);
    if (prefix != other) return prefix < other ? -1 : 1;
    if (int c = std::memcmp(key.data() + 8, e.key.data() + 8, 24)) return c;
    return std::memcmp(context.data(), e.context.data(), 16);
}

// Writes the records of a chunked vector in runs of whole chunks.
template <class V>
std::error_code write_chunked(File& file, const V& vec) {
    std::vector<std::uint8_t> buffer;
    using T = std::remove_cvref_t<decltype(vec[0])>;
    constexpr std::size_t run = 256;
    buffer.reserve(run * sizeof(T));
    for (std::size_t i = 0; i < vec.size(); i += run) {
        buffer.clear();
        std::size_t end = std::min(vec.size(), i + run);
        for (std::size_t j = i; j < end; ++j) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(&vec[j]);
            buffer.insert(buffer.end(), p, p + sizeof(T));
        }
        if (auto ec = file.write_all(buffer.data(), buffer.size())) return ec;
    }
    return {};
}

}  // namespace

std::array<std::uint8_t, 32> typed_key(const drav_base::Hash& key, std::uint8_t kind) {
    std::array<std::uint8_t, 32> typed = key.bytes;
    typed[2] = kind;
    return typed;
}

namespace {

// The place of `key` by bisection of the records themselves: the search of a bucket whose list
// of first bytes is not in step with its index.
MutableLookup lookup_in_records(const MutableStoreBucket& bucket, const std::array<std::uint8_t, 16>& context,
                                const std::array<std::uint8_t, 32>& key, std::uint64_t prefix) {
    std::size_t lo = 0;
    std::size_t hi = bucket.index.size();
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        int c = compare_entry(bucket.entries[bucket.index[mid]], prefix, context, key);
        if (c == 0) return {true, mid};
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return {false, lo};
}

// The first place of `prefixes` (ascending) that is not below `prefix`. Keys are hashes, spread
// evenly over a bucket's range, so the search starts where the key's first bytes place it
// between the two ends and widens from there: a few neighbouring words, where a bisection would
// touch a cache line at every step.
std::size_t first_not_below(const std::vector<std::uint64_t>& prefixes, std::uint64_t prefix) {
    const std::size_t n = prefixes.size();
    const std::uint64_t low = prefixes.front();
    const std::uint64_t high = prefixes.back();
    if (prefix <= low) return 0;
    if (prefix > high) return n;
    // Here low < prefix <= high, so n >= 2 and the guess lies in 0..n-1.
    const double share = static_cast<double>(prefix - low) / static_cast<double>(high - low);
    const std::size_t guess = std::min(n - 1, static_cast<std::size_t>(share * static_cast<double>(n - 1)));
    // A range [lo, hi] around the guess with prefixes[lo] < prefix <= prefixes[hi].
    std::size_t lo = 0, hi = n - 1;
    if (prefixes[guess] < prefix) {
        lo = guess;
        for (std::size_t step = 1; lo + step < n - 1; step *= 2) {
            if (prefixes[lo + step] >= prefix) {
                hi = lo + step;
                break;
            }
            lo += step;
        }
    } else {
        hi = guess;
        for (std::size_t step = 1; step < hi; step *= 2) {
            if (prefixes[hi - step] < prefix) {
                lo = hi - step;
                break;
            }
            hi -= step;
        }
    }
    const auto begin = prefixes.begin();
    return static_cast<std::size_t>(std::lower_bound(begin + static_cast<std::ptrdiff_t>(lo) + 1,
                                                     begin + static_cast<std::ptrdiff_t>(hi), prefix) - begin);
}

}  // namespace

void refresh_prefixes(MutableStoreBucket& bucket) {
    bucket.prefixes.clear();
    bucket.prefixes.reserve(bucket.index.size());
    for (std::size_t i = 0; i < bucket.index.size(); ++i)
        bucket.prefixes.push_back(key_prefix(bucket.entries[bucket.index[i]].key));
}

MutableLookup lookup(const MutableStoreBucket& bucket, const std::array<std::uint8_t, 16>& context,
                     const std::array<std::uint8_t, 32>& key) {
    const std::uint64_t prefix = key_prefix(key);
    const std::size_t n = bucket.index.size();
    if (n == 0) return {false, 0};
    if (bucket.prefixes.size() != n) return lookup_in_records(bucket, context, key, prefix);
    // A key none holds is told by the first bytes alone; records are read only for a match
    // of them (almost always the one record of the key).
    std::size_t at = first_not_below(bucket.prefixes, prefix);
    for (; at < n && bucket.prefixes[at] == prefix; ++at) {
        const int c = compare_entry(bucket.entries[bucket.index[at]], prefix, context, key);
        if (c == 0) return {true, at};
        if (c < 0) break;
    }
    return {false, at};
}

void prefetch_record(const MutableStoreBucket& bucket, const std::array<std::uint8_t, 32>& key) {
    const std::size_t n = bucket.index.size();
    if (n == 0 || bucket.prefixes.size() != n) return;
    const std::uint64_t prefix = key_prefix(key);
    const std::size_t at = first_not_below(bucket.prefixes, prefix);
    if (at >= n || bucket.prefixes[at] != prefix) return;
    // A record of 80 bytes spans two cache lines unless it starts a line.
    const auto* record = reinterpret_cast<const char*>(&bucket.entries[bucket.index[at]]);
    __builtin_prefetch(record);
    __builtin_prefetch(record + sizeof(MutableStoreEntry) - 1);
}

void insert_entry(MutableStoreBucket& bucket, const MutableStoreEntry& entry) {
    MutableLookup at = lookup(bucket, entry.context, entry.key);
    const bool in_step = bucket.prefixes.size() == bucket.index.size();
    bucket.index.insert(at.position, static_cast<std::uint32_t>(bucket.entries.size()));
    bucket.entries.push(entry);
    if (in_step) {
        bucket.prefixes.insert(bucket.prefixes.begin() + static_cast<std::ptrdiff_t>(at.position), key_prefix(entry.key));
    }
}

namespace {

// Bytes a bucket file read asks for at first. A read of a regular file that comes back with
// fewer bytes than asked for has met the file's end, so a bucket that fits (up to some 780
// records, more than a group holds before it grows) is read whole in one read, without a
// separate look at its size; a larger one is measured and read on from where the first read
// stopped.
constexpr std::size_t kFirstRead = 64 * 1024;

// A thread's buffer for bucket file reads, whose bytes are left unset until a read fills them:
// zeroing the whole first read would touch all of its 64 KiB (16 pages, faulted in by every
// thread that reads a bucket), where the file of a group of a few hundred records fills one.
struct ReadBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;

    std::uint8_t* data() { return bytes.get(); }
    // At least n bytes, of which the first `kept` stay as they were.
    void reserve(std::size_t n, std::size_t kept) {
        if (size >= n) return;
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[n]);
        if (kept != 0) std::memcpy(grown.get(), bytes.get(), kept);
        bytes = std::move(grown);
        size = n;
    }
};

// The bytes of an opened bucket file, into `buffer` (kept by the calling thread between reads:
// a status reads a bucket of every group its paths touch).
Result<std::size_t, LocalMutableStoreError> read_bucket_bytes(File& file, ReadBuffer& buffer) {
    buffer.reserve(kFirstRead, 0);
    const ssize_t n = file_io().pread(file.fd(), buffer.data(), kFirstRead, 0);
    if (n < 0) {
        return Err{LocalMutableStoreError::io(std::error_code(static_cast<int>(-n), std::generic_category()),
                                              "reading mutable store bucket header")};
    }
    std::uint64_t size = static_cast<std::uint64_t>(n);
    if (size == kFirstRead) {
        if (std::error_code ec = file.size_by_seek(size)) {
            return Err{LocalMutableStoreError::io(ec, "reading mutable store bucket file metadata")};
        }
        if (size < kFirstRead) {
            return Err{LocalMutableStoreError::io(end_of_file_error(), "reading mutable store bucket sorted index")};
        }
        buffer.reserve(size, kFirstRead);
        if (std::error_code ec = file.pread_exact(buffer.data() + kFirstRead, size - kFirstRead, kFirstRead)) {
            return Err{LocalMutableStoreError::io(ec, "reading mutable store bucket sorted index")};
        }
    }
    return static_cast<std::size_t>(size);
}

Result<MutableBucketContents, LocalMutableStoreError> deserialize_opened(File& file, std::error_code ec) {
    if (ec == std::errc::no_such_file_or_directory) return MutableBucketContents{};
    if (ec) return Err{LocalMutableStoreError::io(ec, "opening mutable store bucket file")};
    thread_local ReadBuffer buffer;
    // What a bucket larger than the first read took is not kept for the next.
    struct Shrink {
        ReadBuffer& buffer;
        ~Shrink() {
            if (buffer.size > kFirstRead) buffer = ReadBuffer();
        }
    } shrink{buffer};
    auto read = read_bucket_bytes(file, buffer);
    if (!read) return Err{std::move(read).error()};
    const std::uint8_t* bytes = buffer.data();
    const std::uint64_t size = read.value();
    if (size < mutable_bucket_header_size) {
        return Err{LocalMutableStoreError::io(end_of_file_error(), "reading mutable store bucket header")};
    }
    if (size < mutable_bucket_header_size + mutable_record_size) return MutableBucketContents{};
    std::uint32_t header[4] = {};
    std::memcpy(header, bytes, sizeof header);
    std::uint32_t version = header[0];
    if (version >= 4 && version <= 65534) {
        return Err{LocalMutableStoreError::message_with_context(
            "Incompatible store version encountered, please update your client to the latest version",
            "Failed to deserialize storage bucket")};
    }
    std::uint64_t count = header[2];
    if (count != (size - mutable_bucket_header_size) / mutable_record_size) {
        return Err{LocalMutableStoreError::message("mutable store bucket header has invalid count")};
    }
    std::uint64_t offset = mutable_bucket_header_size;
    auto reader = [&](void* data, std::size_t length) -> drav_base::Result<void, std::error_code> {
        if (offset + length > size) return Err{std::make_error_code(std::errc::io_error)};
        std::memcpy(data, bytes + offset, length);
        offset += length;
        return {};
    };
    auto index = MutableIndex::read_from_file(reader, count);
    if (!index) return Err{LocalMutableStoreError::io(index.error(), "reading mutable store bucket sorted index")};
    auto entries = MutableEntries::read_from_file(reader, count);
    if (!entries) return Err{LocalMutableStoreError::io(entries.error(), "reading mutable store bucket entries")};
    // The index comes from disk: a word naming no entry would be read out of bounds later.
    for (std::size_t i = 0; i < count; ++i) {
        if (index.value()[i] >= count) {
            return Err{LocalMutableStoreError::message("mutable store bucket header has invalid count")};
        }
    }
    MutableBucketContents contents;
    replace_chunked(contents.index, std::move(index).value());
    replace_chunked(contents.entries, std::move(entries).value());
    contents.version = version;
    return contents;
}

}  // namespace

Result<MutableBucketContents, LocalMutableStoreError> deserialize_mutable_files(const fs::path& path) {
    std::error_code ec;
    File file = File::open(path, O_RDONLY, 0, ec);
    return deserialize_opened(file, ec);
}

Result<MutableBucketContents, LocalMutableStoreError> deserialize_mutable_files_in(const Folder& folder, const char* name) {
    std::error_code ec;
    File file = File::open_in(folder, name, O_RDONLY, 0, ec);
    return deserialize_opened(file, ec);
}

Status<LocalMutableStoreError> serialize_mutable_files(const MutableStoreBucket& bucket, std::uint32_t version,
                                                       const fs::path& target, DirectorySync directory_sync,
                                                       std::atomic<std::uint8_t>& dirty,
                                                       const PublishGate& may_publish) {
    fs::path temp = with_suffix(target, ".tmp");
    SerializeFailureGuard guard(temp, dirty);
    std::error_code ec;
    create_group_directory(target.parent_path(), ec);  // a failure shows at the open below
    File file = File::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666, ec);
    if (ec) return Err{LocalMutableStoreError::io(ec, "opening mutable store bucket file for write")};
    if (bucket.index.size() != bucket.entries.size()) {
        return Err{LocalMutableStoreError::message("mutable store bucket entry and index count mismatch")};
    }
    std::uint32_t header[4] = {version, 0, static_cast<std::uint32_t>(bucket.entries.size()), 0};
    if ((ec = file.write_all(header, sizeof header))) {
        return Err{LocalMutableStoreError::io(ec, "writing mutable store bucket header")};
    }
    if ((ec = write_chunked(file, bucket.index))) {
        return Err{LocalMutableStoreError::io(ec, "writing mutable store bucket sorted index")};
    }
    if ((ec = write_chunked(file, bucket.entries))) {
        return Err{LocalMutableStoreError::io(ec, "writing mutable store bucket entries")};
    }
    // The bytes are durable before the rename publishes them, and the rename is durable before
    // the write returns, in every flush: a crash finds the old bucket or the whole new one, never
    // a name without its bytes, and no later process is left a rename it knows nothing of.
    if ((ec = file.sync())) {
        return Err{LocalMutableStoreError::io(ec, "syncing mutable store bucket to disk")};
    }
    if ((ec = file.close())) return Err{LocalMutableStoreError::io(ec, "writing mutable store bucket entries")};
    if (may_publish && !may_publish()) {
        return Err{LocalMutableStoreError::message(kUnpublishedBucket)};
    }
    if ((ec = rename_path(temp, target))) {
        return Err{LocalMutableStoreError::io(ec, "renaming mutable store bucket temporary file")};
    }
    guard.disarm();
    // The rename is durable only once the directory is synced: a flush that cannot sync it fails
    // and leaves the bucket dirty for the next one.
    if (directory_sync == DirectorySync::each_write && (ec = sync_directory(target.parent_path()))) {
        store_log(LogLevel::Debug, mutable_log_target, "Failed to flush and sync mutable index directory: " + ec.message());
        dirty.store(1, std::memory_order_release);
        return Err{LocalMutableStoreError::io_at(ec, target.parent_path(), "Failed to flush and sync mutable index directory")};
    }
    return {};
}

}  // namespace drav_storage::local
