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

std::error_code write_marked_groups(const fs::path& root, std::uint32_t initial_fan_out) {
    const std::uint32_t words[4] = {level_magic, level_version, initial_fan_out, 0};
    for (unsigned g = 0; g < 256; ++g) {
        const fs::path group_dir = format_group_path(root, static_cast<std::uint8_t>(g));
        std::error_code ec;
        fs::create_directories(group_dir, ec);
        if (ec) return ec;
        if ((ec = write_new_file(group_dir / "level", words, sizeof words))) return ec;
    }
    return {};
}

}  // namespace

std::error_code write_empty_store_tree(const fs::path& directory, std::uint32_t initial_fan_out) {
    if (!is_valid_bucket_count(initial_fan_out)) return std::make_error_code(std::errc::invalid_argument);
    const fs::path immutable_root = directory / "immutable";
    const fs::path mutable_root = directory / "mutable";
    if (std::error_code ec = write_marked_groups(immutable_root, initial_fan_out)) return ec;
    if (std::error_code ec = write_marked_groups(mutable_root, initial_fan_out)) return ec;
    // The layout a new mutable store records: groups grown lazily from their level markers.
    const std::uint8_t version[4] = {static_cast<std::uint8_t>(MutableStoreVersion::LazyFanOut), 0, 0, 0};
    if (std::error_code ec = write_new_file(mutable_root / "version", version, sizeof version)) return ec;
    return write_new_file(immutable_root / "durable", nullptr, 0);
}

std::error_code sync_new_tree(const fs::path& directory) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) return ec;
    entries.push_back(directory);
    // A file system commits syncs that wait at the same time together: a thousand syncs took a
    // second one after the other, 64 ms on 16 threads and 40 ms on 64.
    struct Failure {
        std::error_code code;
    };
    auto failure = first_failure_on_threads<Failure>(entries.size(), 64, [&](std::size_t i) -> Status<Failure> {
        std::error_code opening;
        File entry = File::open(entries[i], O_RDONLY | O_CLOEXEC, 0, opening);
        if (opening) return Err{Failure{opening}};
        if (std::error_code syncing = entry.sync()) return Err{Failure{syncing}};
        return {};
    });
    return failure ? failure->code : std::error_code();
}

}  // namespace drav_storage::local
