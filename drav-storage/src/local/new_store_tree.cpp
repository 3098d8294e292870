#include "drav_storage/local/new_store_tree.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_storage/local/thread_spread.h"

namespace drav_storage::local {
namespace fs = std::filesystem;

namespace {

// A file of the new tree: written in place, since nothing reads the tree before it is synced
// and named.
std::error_code write_new_file(const fs::path& path, const void* bytes, std::size_t length) {
    std::error_code ec;
    File file = File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666, ec);
    if (ec) return ec;
    if ((ec = file.write_all(bytes, length))) return ec;
    return file.close();
}

struct Failure {
    std::error_code code;
};

// A file system commits syncs that wait at the same time together: a thousand syncs took a
// second one after the other, 64 ms on 16 threads and 40 ms on 64.
constexpr std::size_t kSyncThreads = 64;
// Threads the new tree's groups are made on.
constexpr std::size_t kMakingThreads = 16;

std::error_code sync_each(const std::vector<fs::path>& entries) {
    auto failure = first_failure_on_threads<Failure>(entries.size(), kSyncThreads, [&](std::size_t i) -> Status<Failure> {
        std::error_code opening;
        File entry = File::open(entries[i], O_RDONLY | O_CLOEXEC, 0, opening);
        if (opening) return Err{Failure{opening}};
        if (std::error_code syncing = entry.sync()) return Err{Failure{syncing}};
        return {};
    });
    return failure ? failure->code : std::error_code();
}

}  // namespace

std::error_code write_empty_store_tree(const fs::path& directory, std::uint32_t initial_fan_out) {
    if (!is_valid_bucket_count(initial_fan_out)) return std::make_error_code(std::errc::invalid_argument);
    const fs::path roots[2] = {directory / "immutable", directory / "mutable"};
    for (const fs::path& root : roots) {
        std::error_code ec;
        fs::create_directories(root / "index", ec);
        if (ec) return ec;
    }
    // Everything is made first, on several threads, and synced afterwards on many threads at
    // once: made beside the syncs, the folders' creations and syncs waited on each other and on
    // the journal, twice as long in all. What is made is known here, so nothing walks the tree
    // to find it.
    const std::uint32_t words[4] = {level_magic, level_version, initial_fan_out, 0};
    std::vector<fs::path> made(2 * 2 * 256);
    auto failure = first_failure_on_threads<Failure>(2 * 256, kMakingThreads, [&](std::size_t i) -> Status<Failure> {
        fs::path group_dir = format_group_path(roots[i / 256], static_cast<std::uint8_t>(i % 256));
        std::error_code ec;
        fs::create_directory(group_dir, ec);
        fs::path marker = group_dir / "level";
        if (!ec) ec = write_new_file(marker, words, sizeof words);
        if (ec) return Err{Failure{ec}};
        made[2 * i] = std::move(marker);
        made[2 * i + 1] = std::move(group_dir);
        return {};
    });
    if (failure) return failure->code;
    // The layout a new mutable store records: groups grown lazily from their level markers.
    const std::uint8_t version[4] = {static_cast<std::uint8_t>(MutableStoreVersion::LazyFanOut), 0, 0, 0};
    if (std::error_code ec = write_new_file(roots[1] / "version", version, sizeof version)) return ec;
    if (std::error_code ec = write_new_file(roots[0] / "durable", nullptr, 0)) return ec;
    for (const fs::path& root : roots) {
        made.push_back(root / "index");
        made.push_back(root);
    }
    made.push_back(roots[1] / "version");
    made.push_back(roots[0] / "durable");
    return sync_each(made);
}

std::error_code sync_new_tree(const fs::path& directory) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) return ec;
    entries.push_back(directory);
    return sync_each(entries);
}

}  // namespace drav_storage::local
