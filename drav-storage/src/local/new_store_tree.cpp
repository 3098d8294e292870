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
    // Everything is made first, one after the other, and synced afterwards on many threads at
    // once: made on the threads, beside the syncs, the folders' creations and syncs waited on
    // each other and on the journal, twice as long in all. What was made is listed as it is
    // made, so that nothing walks the tree to find it.
    std::vector<fs::path> made;
    made.reserve(2 * (2 * 256 + 3));
    const std::uint32_t words[4] = {level_magic, level_version, initial_fan_out, 0};
    for (const fs::path& root : roots) {
        std::error_code ec;
        fs::create_directories(root / "index", ec);
        if (ec) return ec;
        for (unsigned g = 0; g < 256; ++g) {
            fs::path group_dir = format_group_path(root, static_cast<std::uint8_t>(g));
            fs::create_directory(group_dir, ec);
            if (ec) return ec;
            fs::path marker = group_dir / "level";
            if ((ec = write_new_file(marker, words, sizeof words))) return ec;
            made.push_back(std::move(marker));
            made.push_back(std::move(group_dir));
        }
        made.push_back(root / "index");
        made.push_back(root);
    }
    // The layout a new mutable store records: groups grown lazily from their level markers.
    const std::uint8_t version[4] = {static_cast<std::uint8_t>(MutableStoreVersion::LazyFanOut), 0, 0, 0};
    if (std::error_code ec = write_new_file(roots[1] / "version", version, sizeof version)) return ec;
    made.push_back(roots[1] / "version");
    if (std::error_code ec = write_new_file(roots[0] / "durable", nullptr, 0)) return ec;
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
