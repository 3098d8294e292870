// Whether a working file still holds its node's content: sizes, the recorded modification and
// change times, the content hash, then the bytes. Unchanged content refreshes the "file-mtime"
// record so that the next check of the same file stops at the time comparison.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drav_base/runtime/borrowing_jobs.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/state/scan/mtime_records.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr std::uint64_t kWholeReadLimit = 4ull * 1024 * 1024;
constexpr std::uint64_t kByteCompareLimit = 1ull << 30;
constexpr std::size_t kStreamPieces = 4;
// The kind byte of "file-mtime" records in the mutable store.
constexpr std::uint8_t kFileMtimeKind = 0;

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, out, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole file when it has exactly `size` bytes (run on the blocking pool).
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path, std::uint64_t size) {
    Fd f{drav_storage::local::path_open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(size);
    if (!read_exact(f.fd, bytes.data(), bytes.size())) return std::nullopt;
    std::uint8_t extra;
    if (::read(f.fd, &extra, 1) != 0) return std::nullopt;
    return bytes;
}

}  // namespace

std::uint64_t file_mtime(const struct stat& metadata) {
    if (metadata.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(metadata.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(metadata.st_mtim.tv_nsec) / 1000000;
}

FileTimes file_times(const struct stat& metadata) {
    FileTimes times{file_mtime(metadata), 0};
    if (metadata.st_ctim.tv_sec >= 0)
        times.ctime = static_cast<std::uint64_t>(metadata.st_ctim.tv_sec) * 1000000000 +
                      static_cast<std::uint64_t>(metadata.st_ctim.tv_nsec);
    return times;
}

namespace {

// A record's value: the modification time in bytes 0-7 and the change time in bytes 8-15, both
// little-endian, the rest zero. Readers that know only the modification time read bytes 0-7.
drav_base::Hash record_value(const FileTimes& times) {
    drav_base::Hash value = drav_base::Hash::from_u64(times.mtime);
    for (std::size_t i = 0; i < 8; ++i) value.bytes[8 + i] = static_cast<std::uint8_t>(times.ctime >> (8 * i));
    return value;
}

// The key of a path's record, from the path's lower-case text.
drav_base::Hash file_mtime_key_of_lowercase(const instance::InstanceId& instance, std::string_view lower) {
    namespace h = drav_storage::hash;
    constexpr std::string_view kSpace = "zorq", kName = "file-mtime";
    // The parts are hashed as one text: in one piece when it fits on the stack, since a scan
    // makes the key of every file it passes.
    std::uint8_t joined[512];
    const std::size_t head = kSpace.size() + kName.size() + instance.bytes.size();
    if (head + lower.size() <= sizeof joined) {
        std::memcpy(joined, kSpace.data(), kSpace.size());
        std::memcpy(joined + kSpace.size(), kName.data(), kName.size());
        std::memcpy(joined + kSpace.size() + kName.size(), instance.bytes.data(), instance.bytes.size());
        std::memcpy(joined + head, lower.data(), lower.size());
        return h::hash_slice(h::Bytes(joined, head + lower.size()));
    }
    return h::hash_function_args_slice(h::as_bytes(kSpace), h::as_bytes(kName),
                                       h::as_bytes(std::string_view(reinterpret_cast<const char*>(instance.bytes.data()), instance.bytes.size())), h::as_bytes(lower));
}

}  // namespace

drav_base::Hash file_mtime_key(const instance::InstanceId& instance, const RelativePath& path) {
    return file_mtime_key_of_lowercase(instance, path.lowercase());
}

rt::Task<void> file_modified_time_store(RepositoryRef repository, RelativePath path, FileTimes times) {
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc || !wc->writable || !wc->mutable_store) co_return;
    (void)wc->mutable_store->store(repository->id(), file_mtime_key(wc->instance, path), record_value(times),
                                   kFileMtimeKind);
}

bool file_mtime_record_matches(const RepositoryRef& repository, const RelativePath& path, FileTimes times) {
    return file_mtime_record_matches_lowercase(repository, path.lowercase(), times);
}

bool file_mtime_record_matches_lowercase(const RepositoryRef& repository, std::string_view lower, FileTimes times) {
    if (times.mtime == 0) return false;
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc || !wc->mutable_store) return false;
    return file_mtime_record_matches_key(repository, file_mtime_key_of_lowercase(wc->instance, lower), times);
}

std::optional<drav_base::Hash> file_mtime_key_lowercase(const RepositoryRef& repository, std::string_view lower) {
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc || !wc->mutable_store) return std::nullopt;
    return file_mtime_key_of_lowercase(wc->instance, lower);
}

void file_mtime_record_prefetch(const RepositoryRef& repository, const drav_base::Hash& key) {
    instance::WorkingCopy* wc = repository->working_copy();
    if (wc && wc->mutable_store) wc->mutable_store->prefetch(repository->id(), key, kFileMtimeKind);
}

bool file_mtime_record_matches_key(const RepositoryRef& repository, const drav_base::Hash& key, FileTimes times) {
    if (times.mtime == 0) return false;
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc || !wc->mutable_store) return false;
    auto found = wc->mutable_store->find(repository->id(), key, kFileMtimeKind);
    if (!found || !found.value()) return false;
    const auto& bytes = found.value()->bytes;
    std::uint64_t recorded = 0, recorded_change = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        recorded |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        recorded_change |= static_cast<std::uint64_t>(bytes[8 + i]) << (8 * i);
    }
    return recorded == times.mtime && (recorded_change == 0 || recorded_change == times.ctime);
}

void file_modified_time_store_batch(drav_storage::MutableStore& store, const drav_base::Context& context,
                                    const std::vector<FileMtimeRecord>& records) {
    for (const FileMtimeRecord& record : records)
        (void)store.store(context, record.key, record_value(record.times), kFileMtimeKind);
}

rt::Task<bool> is_file_content_equal(RepositoryRef repository, drav_base::Address address, std::filesystem::path file_path,
                                     std::uint64_t size) {
    // Empty content has no stored bytes and a zero hash: a regular file of no bytes holds it,
    // and nothing else does.
    if (address.hash.is_zero()) {
        if (size != 0) co_return false;
        auto job = rt::spawn_blocking([file_path] {
            struct stat status {};
            return drav_storage::local::path_status(file_path.c_str(), &status, true) == 0 &&
                   S_ISREG(status.st_mode) && status.st_size == 0;
        });
        try {
            co_return co_await std::move(job);
        } catch (...) {
            co_return false;
        }
    }
    const immutable::ReadOptions options = immutable::read_options_from_repository(*repository);
    if (size <= kWholeReadLimit) {
        auto reading = immutable::read(std::nullopt, options, repository, address);
        auto stored = co_await std::move(reading);
        if (!stored) co_return false;
        auto job = rt::spawn_blocking([file_path, size] { return read_whole(file_path, size); });
        std::optional<std::vector<std::uint8_t>> file;
        try {
            file = co_await std::move(job);
        } catch (...) {
            co_return false;
        }
        const drav_base::Bytes& bytes = stored.value();
        co_return file && file->size() == bytes.size() && std::memcmp(file->data(), bytes.data(), bytes.size()) == 0;
    }
    // Larger content streams through a few pieces at a time beside the file.
    auto [sender, receiver] = rt::make_channel<drav_storage::read::StreamItem>(kStreamPieces);
    auto streaming = rt::spawn(rt::ObservedTask<drav_base::Result<void, immutable::ImmutableError>>(
        immutable::read_stream(options, repository, std::move(sender), address)));
    Fd f{drav_storage::local::path_open(file_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        receiver.close();
        co_return false;
    }
    bool same = true;
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buffer;
    while (auto item = co_await receiver.recv()) {
        if (!*item) {
            same = false;
            break;
        }
        const drav_base::Bytes& piece = item->value();
        buffer.assign(piece.size(), 0);
        const int fd = f.fd;
        // The read fills this frame's buffer from its open file: a task cancelled meanwhile keeps
        // both until the read is done.
        rt::BorrowingJobs<bool> reading;
        auto& job = reading.add(rt::spawn_blocking([fd, &buffer] { return read_exact(fd, buffer.data(), buffer.size()); }));
        bool read_ok = false;
        try {
            read_ok = co_await std::move(job);
        } catch (...) {
        }
        if (!read_ok || std::memcmp(buffer.data(), piece.data(), piece.size()) != 0) {
            same = false;
            break;
        }
        total += piece.size();
    }
    // Closing first makes a stream still sending fail at its next send and end.
    receiver.close();
    try {
        auto streamed = co_await streaming;
        if (!streamed) same = false;
    } catch (...) {
        same = false;
    }
    co_return same && total == size;
}

StateTask<FileModified> is_file_modified(RepositoryRef repository, Node node, RelativePath path,
                                         FileTimes times, std::uint64_t size, bool ignore_mtime_record) {
    if (size != node.size) co_return FileModified{true, {}};
    // A node staged from disk has its size but no content until it is committed: no record of
    // the file's times vouches for bytes the node does not name, and taking it unchanged would
    // let the node go on (into a revision) without content.
    const bool has_content = size == 0 || !node.address.hash.is_zero();
    if (!ignore_mtime_record && has_content && file_mtime_record_matches(repository, path, times))
        co_return FileModified{false, {}};
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc || !wc->root)
        co_return Err(StateErrors(drav_base::error::InvalidArguments{"repository context has no working-tree path"}));
    const std::filesystem::path file_path = path.to_absolute_path(*wc->root);
    // Whether the file's times may be recorded once its content proves equal: the file still
    // has the times it was listed with, and its modification time lies before the moment the
    // read begins. A change time that was not listed is taken from this look.
    bool vouches = false;
    if (wc->settled_times) {
        wc->settled_times->reading();
        const std::int64_t read_start = util::fs::SettledTimes::system_now_ms();
        struct stat status {};
        const bool looked = drav_storage::local::path_status(file_path.c_str(), &status, true) == 0;
        const FileTimes now = looked ? file_times(status) : FileTimes{};
        vouches = looked && now.mtime == times.mtime && (times.ctime == 0 || now.ctime == times.ctime) &&
                  static_cast<std::uint64_t>(status.st_size) == size && wc->settled_times->settled(status, read_start);
        if (vouches) times.ctime = now.ctime;
    }
    auto hashing = immutable::hash_file_against(node.size, repository, file_path, node.address);
    auto hashed = co_await std::move(hashing);
    if (!hashed) {
        // A file deleted (or a folder above it replaced) since it was listed holds nothing of
        // the node's content now: it has changed, as the next look at the folder will tell in
        // full. Any other failure stays one: reporting "unchanged" would hide an unreadable
        // modified file from status and commit.
        struct stat now {};
        if (drav_storage::local::path_status(file_path.c_str(), &now, false) != 0 && (errno == ENOENT || errno == ENOTDIR))
            co_return FileModified{true, {}};
        co_return Err(StateErrors::internal_with_context(std::move(hashed).error(), "Failed to hash file"));
    }
    const drav_base::Hash hash = hashed.value().hash;
    if (hash == node.address.hash) {
        if (vouches) co_await file_modified_time_store(repository, path, times);
        co_return FileModified{false, hash};
    }
    if (size > kByteCompareLimit) co_return FileModified{true, hash};
    // The node's fragment list already told a chunk of the file from the stored one: comparing
    // the bytes would only read the stored content (from the remote, for a working copy that
    // does not hold it) to learn the same.
    if (hashed.value().differs_from_known) co_return FileModified{true, hash};
    auto comparing = is_file_content_equal(repository, node.address, file_path, size);
    if (co_await std::move(comparing)) {
        if (vouches) co_await file_modified_time_store(repository, path, times);
        co_return FileModified{false, hash};
    }
    co_return FileModified{true, hash};
}

}  // namespace drav_revision::state
