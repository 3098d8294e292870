// The scan's view of the disk.
#include "drav_revision/util/fs/scan_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "drav_base/runtime/borrowing_jobs.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/long_path.h"
#include "drav_storage/read/read_into_file.h"

namespace drav_revision::util::fs {

namespace stdfs = std::filesystem;
namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

bool not_found(int error) { return error == ENOENT || error == ENOTDIR; }

// The bytes of directory records asked for at a time: the C library's directory stream's own
// buffer, so that a folder of a few hundred names comes in one read.
constexpr std::size_t kRecordsRead = 32768;

std::string status_failure(const stdfs::path& path) {
    return "Failed to query file system metadata for path " + path.string() + ": " + std::strerror(errno);
}

std::string name_text(const char* name) {
    return encoding::decode_utf8_lossy(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name), std::strlen(name)));
}

}  // namespace

namespace {

// The scan's rules for one entry, read relative to an open directory (`at` is AT_FDCWD for a
// whole path); `shown` names the path in an error.
template <class Shown>
drav_base::Result<std::optional<struct stat>, std::string> entry_status_at(int at, const char* name, Shown shown) {
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (not_found(errno)) return std::optional<struct stat>();
        return Err(status_failure(shown()));
    }
    if (S_ISLNK(st.st_mode)) {
        if (::fstatat(at, name, &st, 0) != 0) {
            // A dangling link, or one that runs in a circle, leads nowhere.
            if (not_found(errno) || errno == ELOOP) return std::optional<struct stat>();
            return Err(status_failure(shown()));
        }
        if (!S_ISREG(st.st_mode)) return std::optional<struct stat>();
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::optional<struct stat>();
    return std::optional<struct stat>(st);
}

}  // namespace

drav_base::Result<std::optional<struct stat>, std::string> scan_entry_status(const stdfs::path& path) {
    const drav_storage::local::PathAt at(path.c_str());
    if (at.error()) {
        if (not_found(at.error())) return std::optional<struct stat>();
        errno = at.error();
        return Err(status_failure(path));
    }
    return entry_status_at(at.folder(), at.name(), [&] { return path; });
}

namespace {

constexpr std::string_view kTemporarySuffix = ".~dravtemp";

bool earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Removes the entry when it is a temporary file left behind; true once it is gone.
bool remove_left_temporary(int at, const char* name, const struct timespec& left_before) {
    if (!drav_storage::read::is_temporary_name(name, kTemporarySuffix)) return false;
    struct stat st {};
    // Only a regular file of that name is the library's: a link or a folder is somebody else's.
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!earlier(st.st_ctim, left_before)) return false;
    return ::unlinkat(at, name, 0) == 0 || errno == ENOENT;
}

}  // namespace

OpenDirectory::~OpenDirectory() {
    if (fd >= 0) ::close(fd);
}

namespace {

// What the examination of one name found: an entry, nothing (a name that is not there, or
// neither a regular file nor a directory, or a temporary left behind and now removed), or the
// failure that ends the listing there.
struct ExaminedName {
    enum class Kind : std::uint8_t { entry, absent, failed };
    Kind kind = Kind::absent;
    DirectoryEntry entry;
    std::string failure;
};

// One name of the open directory `at`, examined by the scan's rules (see `list_scan_directory`);
// the name listed is used up.
ExaminedName examine_name(int at, std::string& listed, const stdfs::path& directory, const LeftBefore& left_before) {
    ExaminedName out;
    const char* name = listed.c_str();
    if (left_before && remove_left_temporary(at, name, *left_before)) return out;
    auto status = entry_status_at(at, name, [&] { return directory / name; });
    if (!status) {
        out.kind = ExaminedName::Kind::failed;
        out.failure = std::move(status).error();
        return out;
    }
    if (!status.value()) return out;
    out.kind = ExaminedName::Kind::entry;
    // Nearly every name is well-formed text already: the listed name is taken over rather than
    // copied, a copy being an allocation for each name too long to be kept in place.
    if (encoding::is_valid_utf8(std::string_view(listed)))
        out.entry.name = std::move(listed);
    else
        out.entry.name = name_text(name);
    out.entry.metadata = *status.value();
    out.entry.name_hash = drav_storage::hash::hash_string(out.entry.name);
    return out;
}

}  // namespace

DirectoryListing list_scan_directory(const stdfs::path& directory, const LeftBefore& left_before) {
    DirectoryListing listing;
    auto open = std::make_shared<OpenDirectory>();
    open->path = directory;
    // The folder's records are read straight from the descriptor: the C library's directory
    // stream looks at the folder's status once more after opening it, which the scan has just
    // looked at, once for every folder of the tree.
    {
        // A folder deeper than the longest path one call takes is opened through its parents.
        const drav_storage::local::PathAt at(directory.c_str());
        errno = at.error();
        open->fd = at.error() ? -1 : ::openat(at.folder(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (open->fd < 0) {
        if (!not_found(errno))
            listing.error = "Failed to list directory files in " + directory.string() + ": " + std::strerror(errno);
        return listing;
    }
    const auto records = std::make_unique_for_overwrite<char[]>(kRecordsRead);
    while (true) {
        const ssize_t got = ::getdents64(open->fd, records.get(), kRecordsRead);
        if (got < 0) {
            if (errno == EINTR) continue;
            listing.error = "Failed to list directory files in " + directory.string() + ": " + std::strerror(errno);
            break;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(records.get() + at);
            at += d->d_reclen;
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
            listing.names.emplace_back(d->d_name);
        }
    }
    listing.left_before = left_before;
    if (listing.names.size() >= DirectoryListing::kListedByName) {
        listing.directory = std::move(open);
        return listing;
    }
    const int at = open->fd;
    listing.entries.reserve(listing.names.size());
    for (std::string& name : listing.names) {
        ExaminedName examined = examine_name(at, name, directory, left_before);
        if (examined.kind == ExaminedName::Kind::failed) {
            // An earlier failure than one met reading the names.
            listing.error = std::move(examined.failure);
            break;
        }
        if (examined.kind == ExaminedName::Kind::entry) listing.entries.push_back(std::move(examined.entry));
    }
    listing.names.clear();
    return listing;
}

namespace {

// The parts a listing made by name is examined in: at least this many names each, and at most
// this many parts.
constexpr std::size_t kPartNames = 512;
constexpr std::size_t kMostParts = 8;

// What one part of a listing made by name found: how many entries, written in order into the
// listing's entries from the slot of the part's first name on (a part finds at most one entry a
// name, so it never reaches the next part's slots), the values settled for them, and the
// failure that ended the part early, if one did.
struct ExaminedPart {
    std::size_t found = 0;
    std::vector<std::uint32_t> values;
    std::optional<std::string> failure;
};

ExaminedPart examine_part(DirectoryListing& listing, std::size_t begin, std::size_t end) {
    ExaminedPart part;
    // A descriptor of its own for each part of the names: the parts examined at once would
    // otherwise all count their uses of one open file.
    const int shared = listing.directory->fd;
    const int own = ::openat(shared, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int at = own >= 0 ? own : shared;
    for (std::size_t i = begin; i < end; ++i) {
        ExaminedName examined = examine_name(at, listing.names[i], listing.directory->path, listing.left_before);
        // Nothing after a failure is listed.
        if (examined.kind == ExaminedName::Kind::failed) {
            part.failure = std::move(examined.failure);
            break;
        }
        if (examined.kind == ExaminedName::Kind::entry) listing.entries[begin + part.found++] = std::move(examined.entry);
    }
    if (own >= 0) ::close(own);
    return part;
}

}  // namespace

rt::Task<void> examine_in_parts(DirectoryListing& listing, SettleNames settle, std::vector<std::uint32_t>& settled) {
    const std::size_t count = listing.names.size();
    const std::size_t parts = std::max<std::size_t>(1, std::min(kMostParts, count / kPartNames));
    // The parts write their entries where they end up, but for the names found to be no entry:
    // a folder of thousands is written once, rather than into a list for each part and then
    // again into the listing.
    listing.entries.clear();
    listing.entries.resize(count);
    std::vector<std::size_t> begins;
    // The parts work on the listing and call `settle`: a task cancelled while one runs keeps
    // its frame, and the caller's, until the part is done.
    rt::BorrowingJobs<ExaminedPart> jobs;
    for (std::size_t p = 0; p < parts; ++p) {
        const std::size_t begin = count * p / parts, end = count * (p + 1) / parts;
        begins.push_back(begin);
        // Each part is long work of its own: its thread starts at once, beside the others.
        jobs.add(rt::runtime()->blocking_pool().spawn_wide([&listing, &settle, begin, end] {
            ExaminedPart part = examine_part(listing, begin, end);
            if (settle) part.values = settle(std::span<const DirectoryEntry>(listing.entries.data() + begin, part.found));
            return part;
        }));
    }
    // Every part is waited for, whatever became of the others: they read the listing and write
    // its entries. The parts' entries close up part by part, in order, up to the first failure,
    // which becomes the listing's error.
    std::size_t kept = 0;
    bool stopped = false;
    for (std::size_t p = 0; p < parts; ++p) {
        std::optional<ExaminedPart> part;
        std::string failure;
        try {
            part.emplace(co_await std::move(jobs[p]));
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        if (part && settle && part->values.size() != part->found) {
            failure = "names left unsettled";
            part.reset();
        }
        if (stopped) continue;
        if (!part) {
            listing.error = "Failed to list directory files in " + listing.directory->path.string() + ": " + failure;
            stopped = true;
            continue;
        }
        for (std::size_t k = 0; k < part->found; ++k, ++kept) {
            if (kept != begins[p] + k) listing.entries[kept] = std::move(listing.entries[begins[p] + k]);
        }
        if (settle) settled.insert(settled.end(), part->values.begin(), part->values.end());
        if (part->failure) {
            // An earlier failure than one met reading the names.
            listing.error = std::move(part->failure);
            stopped = true;
        }
    }
    listing.entries.resize(kept);
    listing.names.clear();
    listing.directory.reset();
}

namespace {

// The status of a working-tree path: parents examined without following links.
drav_base::Result<std::optional<struct stat>, std::string> working_tree_status(const stdfs::path& root,
                                                                              const std::string& relative) {
    struct stat st {};
    if (relative.empty()) {
        if (drav_storage::local::path_status(root.c_str(), &st, true) != 0) {
            if (not_found(errno)) return std::optional<struct stat>();
            return Err(status_failure(root));
        }
        if (!S_ISDIR(st.st_mode)) return std::optional<struct stat>();
        return std::optional<struct stat>(st);
    }
    stdfs::path current = root;
    std::size_t start = 0;
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', start)) {
        current /= relative.substr(start, slash - start);
        start = slash + 1;
        if (drav_storage::local::path_status(current.c_str(), &st, false) != 0) {
            if (not_found(errno)) return std::optional<struct stat>();
            return Err(status_failure(current));
        }
        if (!S_ISDIR(st.st_mode)) return std::optional<struct stat>();
    }
    return scan_entry_status(root / relative);
}

}  // namespace

namespace {

// One block of ext4 and of most file systems' folders; a larger folder has many names.
constexpr off_t kOneBlock = 4096;

using PathListing = drav_base::Result<ListedPath, std::string>;
using PathStatus = drav_base::Result<std::optional<struct stat>, std::string>;

// The path listed from its status, just looked at.
PathListing list_path_with_status(const stdfs::path& root, const std::string& relative, const LeftBefore& left_before,
                                  PathStatus status) {
    const stdfs::path path = relative.empty() ? root : root / relative;
    if (!status) return PathListing(Err(std::move(status).error()));
    if (!status.value()) return PathListing(ListedPath{});
    const struct stat st = *status.value();
    if (S_ISREG(st.st_mode)) {
        ListedPath listed;
        listed.kind = ListedPath::Kind::file;
        listed.file.name = name_text(path.filename().c_str());
        listed.file.metadata = st;
        listed.file.name_hash = drav_storage::hash::hash_string(listed.file.name);
        return PathListing(std::move(listed));
    }
    // Built in place: GCC at -O1 took the listing's optional error text, moved into a
    // default-made one, for a read of uninitialised memory.
    return PathListing(ListedPath{ListedPath::Kind::directory, DirectoryEntry{}, list_scan_directory(path, left_before)});
}

}  // namespace

bool lists_in_place(const stdfs::path& folder) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return lists_in_place(st);
}

bool lists_in_place(const struct stat& folder) { return S_ISDIR(folder.st_mode) && folder.st_size <= kOneBlock; }

drav_base::Result<ListedPath, std::string> list_path_now(const stdfs::path& root, const std::string& relative,
                                                         const LeftBefore& left_before) {
    return list_path_with_status(root, relative, left_before, working_tree_status(root, relative));
}

std::optional<drav_base::Result<ListedPath, std::string>> list_path_now_unless_large(const stdfs::path& root,
                                                                                    const std::string& relative,
                                                                                    const LeftBefore& left_before) {
    PathStatus status = working_tree_status(root, relative);
    if (status && status.value() && S_ISDIR(status.value()->st_mode) && status.value()->st_size > kOneBlock)
        return std::nullopt;
    return list_path_with_status(root, relative, left_before, std::move(status));
}

drav_base::Result<ListedPath, std::string> list_folder_now(const stdfs::path& root, const std::string& relative,
                                                           const LeftBefore& left_before, const struct stat& folder) {
    return list_path_with_status(root, relative, left_before, PathStatus(std::optional<struct stat>(folder)));
}

std::optional<drav_base::Result<ListedPath, std::string>> list_folder_now_unless_large(const stdfs::path& root,
                                                                                      const std::string& relative,
                                                                                      const LeftBefore& left_before,
                                                                                      const struct stat& folder) {
    if (S_ISDIR(folder.st_mode) && folder.st_size > kOneBlock) return std::nullopt;
    return list_folder_now(root, relative, left_before, folder);
}

}  // namespace drav_revision::util::fs
