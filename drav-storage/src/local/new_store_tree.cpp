#include "drav_storage/local/new_store_tree.h"

#include <fcntl.h>

#include <vector>

#include "drav_storage/local/file_io.h"
#include "drav_storage/local/mutable_store.h"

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

// The tree holds a handful of entries: they are synced one after the other, each before the
// folder that names it.
std::error_code sync_each(const std::vector<fs::path>& entries) {
    for (const fs::path& path : entries) {
        std::error_code ec;
        File entry = File::open(path, O_RDONLY | O_CLOEXEC, 0, ec);
        if (!ec) ec = entry.sync();
        if (ec) return ec;
    }
    return {};
}

}  // namespace

std::error_code write_empty_store_tree(const fs::path& directory) {
    const fs::path immutable = directory / "immutable", mutable_root = directory / "mutable";
    for (const fs::path& root : {immutable, mutable_root}) {
        std::error_code ec;
        fs::create_directory(root, ec);
        if (ec) return ec;
    }
    // The layout a new mutable store records: groups grown lazily from their level markers.
    const std::uint8_t version[4] = {static_cast<std::uint8_t>(MutableStoreVersion::LazyFanOut), 0, 0, 0};
    if (std::error_code ec = write_new_file(mutable_root / "version", version, sizeof version)) return ec;
    if (std::error_code ec = write_new_file(immutable / "durable", nullptr, 0)) return ec;
    return sync_each({mutable_root / "version", immutable / "durable", mutable_root, immutable});
}

std::error_code sync_new_tree(const fs::path& directory) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) return ec;
    // Deeper entries first: each is synced before the folder that names it.
    std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    entries.push_back(directory);
    return sync_each(entries);
}

}  // namespace drav_storage::local
