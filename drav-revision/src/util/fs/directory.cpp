// Directory listing and letter-case rename bodies.
#include "drav_revision/util/fs/directory.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::util::fs {

namespace stdfs = std::filesystem;

// Finds the entries whose lowercase form equals that of `name` while their spelling differs: for
// "Readme", a directory holding "README", "Readme" and "notes" gives just "README". A directory
// that cannot be opened gives an empty list, and a failure midway ends it with what was found so
// far.
std::vector<std::string> other_spellings_in(const std::filesystem::path& directory, std::string_view name) {
    std::vector<std::string> out;
    const std::string wanted = util::path::to_lowercase(name);
    std::error_code error;
    for (stdfs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::string entry = it->path().filename().string();
        if (entry != name && util::path::to_lowercase(entry) == wanted) out.push_back(std::move(entry));
    }
    return out;
}
namespace rt = drav_base::runtime;

drav_base::Result<struct stat, std::error_code> resolve_entry_metadata(const stdfs::path& entry) {
    struct stat st {};
    if (drav_storage::local::path_status(entry.c_str(), &st, false) != 0) return drav_base::Err(std::error_code(errno, std::generic_category()));
    return st;
}

// Sends one entry for each name whose status can be read. A directory that fails to open sends
// nothing, so a receiver sees it just as an empty one.
void list_directory_body(const stdfs::path& directory, rt::Sender<DirectoryEntry> sender) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    while (dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        auto metadata = resolve_entry_metadata(directory / d->d_name);
        // A name can vanish between `readdir` and this query; it is left out and the listing goes
        // on.
        if (!metadata.ok()) continue;
        DirectoryEntry entry;
        entry.name = encoding::decode_utf8_lossy(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(d->d_name), std::strlen(d->d_name)));
        entry.metadata = metadata.value();
        // Hashed from the decoded name, not the raw bytes, so the two fields agree even where
        // decoding replaced invalid bytes.
        entry.name_hash = drav_storage::hash::hash_string(entry.name);
        (void)sender.send_now(std::move(entry));
    }
    ::closedir(dir);
}

// Takes the path by value, since the job owns it and may still run after this function has
// returned.
rt::Receiver<DirectoryEntry> list_directory(stdfs::path directory) {
    auto [sender, receiver] = rt::make_channel<DirectoryEntry>(0);
    (void)rt::spawn_blocking([directory = std::move(directory), sender = std::move(sender)]() mutable {
        // The sender goes with the call and is destroyed when the body returns, the early return
        // for an unopened directory included.
        list_directory_body(directory, std::move(sender));
    });
    // A structured binding is not moved implicitly on return.
    return std::move(receiver);
}

// Through the file seam, as the working tree's other writes: a test that journals them sees a
// move or a change of letter case in order with the writes and syncs around it.
std::error_code name_case_rename_body(const stdfs::path& from, const stdfs::path& to) {
    return drav_storage::local::rename_path(from, to);
}

// Wraps the rename's error code in a message naming both paths; a zero code means success and
// gives an empty result.
drav_base::Result<void, std::string> name_case_rename_body_message(const stdfs::path& from, const stdfs::path& to) {
    if (std::error_code ec = name_case_rename_body(from, to)) {
        return drav_base::Err("Unable to rename file system path " + from.string() + " to " + to.string() + ": " +
                              ec.message());
    }
    return {};
}

rt::Task<std::error_code> unify_name_case_rename(stdfs::path from, stdfs::path to) {
    auto renaming = on_blocking_pool(
        [from = std::move(from), to = std::move(to)] { return name_case_rename_body(from, to); },
        std::make_error_code(std::errc::io_error));
    co_return co_await std::move(renaming);
}

rt::Task<drav_base::Result<void, std::string>> unify_name_case_rename_message(stdfs::path from, stdfs::path to) {
    // Built before the lambda's captures move both paths away, as the text needs them.
    const std::string failed = "Unable to rename file system path " + from.string() + " to " + to.string() + ": " +
                               std::make_error_code(std::errc::io_error).message();
    auto renaming = on_blocking_pool(
        [from = std::move(from), to = std::move(to)] { return name_case_rename_body_message(from, to); },
        drav_base::Result<void, std::string>(drav_base::Err(failed)));
    co_return co_await std::move(renaming);
}

}  // namespace drav_revision::util::fs
