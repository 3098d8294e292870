// Merging a folder into another of the same name in another letter case. A plain merge never
// replaces anything: it is asked for only once `folder_merge_clash` found nothing in the way, and
// each move refuses an entry that appeared at its target meanwhile. A settling merge removes
// only the one entry of each clash that its caller chose to lose.
#include "drav_revision/util/fs/folder_merge.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "drav_revision/util/fs/working_files.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::util::fs {

namespace stdfs = std::filesystem;
namespace local = drav_storage::local;

namespace {

struct Entry {
    std::string name;
    std::uint64_t name_hash = 0;
    bool folder = false;  // a folder itself, not a link to one
    dev_t device = 0;
    ino_t inode = 0;
};

// Whether two entries are one file under two names: what a merge cut short leaves between
// giving a file its name in the folder merged into and taking its old name away.
bool one_file(const Entry& a, const Entry& b) {
    return !a.folder && !b.folder && a.name == b.name && a.device == b.device && a.inode == b.inode;
}

bool one_file(const stdfs::path& a, const stdfs::path& b) {
    struct stat sa {}, sb {};
    return drav_storage::local::path_status(a.c_str(), &sa, false) == 0 &&
           drav_storage::local::path_status(b.c_str(), &sb, false) == 0 && !S_ISDIR(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::error_code os_error(int error) { return std::error_code(error, std::generic_category()); }

// The entries of `folder` by their own kinds; a missing folder has none.
drav_base::Result<std::vector<Entry>, std::error_code> entries_of(const stdfs::path& folder, bool& missing) {
    missing = false;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno == ENOENT) {
            missing = true;
            return std::vector<Entry>{};
        }
        return drav_base::Err(os_error(errno));
    }
    std::vector<Entry> out;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        struct stat st {};
        if (drav_storage::local::path_status((folder / d->d_name).c_str(), &st, false) != 0) {
            const int error = errno;
            ::closedir(dir);
            return drav_base::Err(os_error(error));
        }
        out.push_back(Entry{d->d_name, drav_storage::hash::hash_string(d->d_name), S_ISDIR(st.st_mode), st.st_dev, st.st_ino});
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return drav_base::Err(os_error(error));
    return out;
}

}  // namespace

namespace {

// The clashes of `from` and `to` into `found`, the first only when `first` is set.
std::error_code collect_clashes(const stdfs::path& from, const stdfs::path& to, bool first, const BecomingOne& one,
                                std::vector<NameClash>& found) {
    bool missing = false;
    auto targets = entries_of(to, missing);
    if (!targets) return targets.error();
    if (missing) return {};
    auto sources = entries_of(from, missing);
    if (!sources) return sources.error();
    // The target's entries by name hash: a folder of thousands of files is looked up once an
    // entry, not compared with each of the other folder's.
    std::unordered_multimap<std::uint64_t, const Entry*> by_hash;
    by_hash.reserve(targets.value().size());
    for (const Entry& target : targets.value()) by_hash.emplace(target.name_hash, &target);
    for (const Entry& source : sources.value()) {
        const auto [begin, end] = by_hash.equal_range(source.name_hash);
        for (auto it = begin; it != end; ++it) {
            const Entry& target = *it->second;
            if (one_file(source, target)) continue;
            const bool one_folder = source.folder && target.folder &&
                                    (source.name == target.name || (one && one(from / source.name, to / target.name)));
            if (!one_folder) {
                found.push_back(NameClash{from / source.name, to / target.name});
                if (first) return {};
                continue;
            }
            if (std::error_code error = collect_clashes(from / source.name, to / target.name, first, one, found))
                return error;
            if (first && !found.empty()) return {};
        }
    }
    return {};
}

}  // namespace

drav_base::Result<std::optional<NameClash>, std::error_code> folder_merge_clash(const stdfs::path& from,
                                                                                const stdfs::path& to,
                                                                                const BecomingOne& one) {
    std::vector<NameClash> found;
    if (std::error_code error = collect_clashes(from, to, true, one, found)) return drav_base::Err(error);
    if (found.empty()) return std::optional<NameClash>{};
    return std::optional<NameClash>{std::move(found.front())};
}

drav_base::Result<std::vector<NameClash>, std::error_code> folder_merge_clashes(const stdfs::path& from,
                                                                                const stdfs::path& to,
                                                                                const BecomingOne& one) {
    std::vector<NameClash> found;
    if (std::error_code error = collect_clashes(from, to, false, one, found)) return drav_base::Err(error);
    return found;
}

namespace {

// Gives the file at `from` the name `to` as well, never over an entry there; one already
// named so (a merge cut short there before) is taken as given. A file system without second
// names has the file renamed instead.
std::error_code link_noreplace(const stdfs::path& from, const stdfs::path& to, bool& renamed) {
    renamed = false;
    const int r = local::file_io().link(from.c_str(), to.c_str());
    if (r == 0) return {};
    if (r == -EEXIST && one_file(from, to)) return {};
    if (r != -EPERM && r != -EOPNOTSUPP && r != -EMLINK) return os_error(-r);
    if (const int moved = local::file_io().rename_noreplace(from.c_str(), to.c_str()); moved != 0) return os_error(-moved);
    renamed = true;
    return {};
}

// Brings the entry `source` of `from` into `to`, where nothing of its name stands: a folder is
// made there, synced into `to` and filled by `fill` (from its place in `from` to its new one);
// a file is given its name in `to` too, its name in `from` added to `linked` to go once `to` is
// synced.
template <typename Fill>
std::error_code bring_in(const stdfs::path& from, const stdfs::path& to, const Entry& source,
                         std::vector<stdfs::path>& linked, Fill&& fill) {
    const stdfs::path there = to / source.name;
    if (source.folder) {
        const stdfs::path inner = from / source.name;
        struct stat st {};
        const mode_t mode = drav_storage::local::path_status(inner.c_str(), &st, false) == 0 ? st.st_mode & 07777 : 0777;
        if (const int r = local::file_io().mkdir(there.c_str(), mode); r != 0) return os_error(-r);
        if (std::error_code error = local::sync_directory(to)) return error;
        return fill(inner, there);
    }
    bool renamed = false;
    if (std::error_code error = link_noreplace(from / source.name, there, renamed)) return error;
    if (!renamed) linked.push_back(from / source.name);
    return {};
}

// Syncs `to`, whose entries now name the files of `linked`, then takes their names in the
// folder they came from away.
std::error_code drop_linked_names(const stdfs::path& to, const std::vector<stdfs::path>& linked) {
    if (std::error_code error = local::sync_directory(to)) return error;
    for (const stdfs::path& name : linked) {
        if (const int r = local::file_io().unlink(name.c_str()); r != 0 && r != -ENOENT) return os_error(-r);
    }
    return {};
}

// `merge_folder_into`, and `merge_folder_settling` when `kept` is given. No file is ever without
// a name a power cut keeps: a file is given its name in `to`, which is synced, before its name
// in `from` goes, and a folder `to` lacks is made there and filled the same way, where renaming
// it across would let a cut keep its removal from `from` and not its arrival.
std::error_code merge_entries(const stdfs::path& from, const stdfs::path& to, const ClashKept* kept,
                              const BecomingOne& one) {
    struct stat st {};
    if (drav_storage::local::path_status(to.c_str(), &st, false) != 0) {
        if (errno != ENOENT) return os_error(errno);
        // Two names in one folder: the rename reaches the disk whole or not at all.
        if (const int r = local::file_io().rename_noreplace(from.c_str(), to.c_str()); r != 0) return os_error(-r);
        return local::sync_directory(to.parent_path());
    }
    bool missing = false;
    std::vector<Entry> targets;
    if (kept) {
        auto listed = entries_of(to, missing);
        if (!listed) return listed.error();
        targets = std::move(listed).value();
    }
    auto sources = entries_of(from, missing);
    if (!sources) return sources.error();
    std::vector<stdfs::path> linked;  // the names in `from` of files now named in `to` too
    for (const Entry& source : sources.value()) {
        const stdfs::path there = to / source.name;
        if (source.folder && drav_storage::local::path_status(there.c_str(), &st, false) == 0 && S_ISDIR(st.st_mode)) {
            if (std::error_code error = merge_entries(from / source.name, there, kept, one)) return error;
            continue;
        }
        if (kept) {
            bool same_name = false;
            for (const Entry& target : targets) {
                if (target.name_hash != source.name_hash) continue;
                // The tracked folder takes this one's spelling later, and this one in with it.
                if (source.folder && target.folder && target.name != source.name && one &&
                    one(from / source.name, to / target.name))
                    continue;
                if (one_file(source, target)) continue;
                if (target.name == source.name) same_name = true;
                if (*kept == ClashKept::from) {
                    if (std::error_code error = unlink_body(to / target.name)) return error;
                }
            }
            if (same_name && *kept == ClashKept::to) {
                if (std::error_code error = unlink_recursive_body(from / source.name)) return error;
                continue;
            }
        }
        if (std::error_code error = bring_in(from, to, source, linked, [&](const stdfs::path& inner, const stdfs::path& at) {
                return merge_entries(inner, at, kept, one);
            }))
            return error;
    }
    if (std::error_code error = drop_linked_names(to, linked)) return error;
    if (const int r = local::file_io().rmdir(from.c_str()); r != 0) return os_error(-r);
    return local::sync_directory(from.parent_path());
}

// `join_folder_into` of `from` into the existing or missing `to`, the entries left in `from`
// added to `left`.
std::error_code join_entries(const stdfs::path& from, const stdfs::path& to, const WrittenOver& written_over,
                             std::vector<NameClash>& left) {
    struct stat st {};
    if (drav_storage::local::path_status(to.c_str(), &st, false) != 0) {
        if (errno != ENOENT) return os_error(errno);
        if (const int r = local::file_io().rename_noreplace(from.c_str(), to.c_str()); r != 0) return os_error(-r);
        return local::sync_directory(to.parent_path());
    }
    bool missing = false;
    auto targets = entries_of(to, missing);
    if (!targets) return targets.error();
    auto sources = entries_of(from, missing);
    if (!sources) return sources.error();
    std::unordered_multimap<std::uint64_t, const Entry*> by_hash;
    by_hash.reserve(targets.value().size());
    for (const Entry& target : targets.value()) by_hash.emplace(target.name_hash, &target);
    const std::size_t left_before = left.size();
    std::vector<stdfs::path> linked;  // the names in `from` of files now named in `to` too
    for (const Entry& source : sources.value()) {
        const auto [begin, end] = by_hash.equal_range(source.name_hash);
        const Entry* met = nullptr;
        bool same_file = false;
        for (auto it = begin; it != end; ++it) {
            if (one_file(source, *it->second)) same_file = true;
            else met = it->second;
        }
        if (same_file && !met) {
            // Named in `to` already by a join cut short: only the name in `from` is left to go.
            linked.push_back(from / source.name);
            continue;
        }
        if (met) {
            if (source.folder && met->folder) {
                if (std::error_code error = join_entries(from / source.name, to / met->name, written_over, left))
                    return error;
                continue;
            }
            if (written_over && written_over(to / met->name)) {
                if (std::error_code error = unlink_recursive_body(from / source.name)) return error;
                continue;
            }
            left.push_back(NameClash{from / source.name, to / met->name});
            continue;
        }
        if (std::error_code error = bring_in(from, to, source, linked, [&](const stdfs::path& inner, const stdfs::path& at) {
                return join_entries(inner, at, written_over, left);
            }))
            return error;
    }
    if (std::error_code error = drop_linked_names(to, linked)) return error;
    // What is left of `from` keeps it, under its own spelling.
    if (left.size() != left_before) return local::sync_directory(from);
    if (const int r = local::file_io().rmdir(from.c_str()); r != 0) return os_error(-r);
    return local::sync_directory(from.parent_path());
}

}  // namespace

drav_base::Result<std::vector<NameClash>, std::error_code> join_folder_into(const stdfs::path& from,
                                                                           const stdfs::path& to,
                                                                           const WrittenOver& written_over) {
    std::vector<NameClash> left;
    if (std::error_code error = join_entries(from, to, written_over, left)) return drav_base::Err(error);
    return left;
}

std::error_code merge_folder_into(const stdfs::path& from, const stdfs::path& to) {
    return merge_entries(from, to, nullptr, {});
}

std::error_code merge_folder_settling(const stdfs::path& from, const stdfs::path& to, ClashKept kept,
                                      const BecomingOne& one) {
    return merge_entries(from, to, &kept, one);
}

}  // namespace drav_revision::util::fs
