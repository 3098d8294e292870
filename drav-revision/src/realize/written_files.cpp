// The listeners for whole-file writes, one per working-tree root, and the records of their times.
#include "drav_revision/realize/written_files.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>

#include "drav_revision/state/scan/mtime_records.h"
#include "drav_revision/util/fs/settled_times.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::fs {

namespace {

std::mutex listeners_mu;
std::map<std::string, std::weak_ptr<WrittenFiles>> listeners;
// Lets a write skip the lock while nobody listens, which is nearly always.
std::atomic<std::size_t> listening{0};

}  // namespace

std::shared_ptr<WrittenFiles> WrittenFiles::listen(const std::filesystem::path& root) {
    auto listener = std::make_shared<WrittenFiles>();
    listener->root_ = root;
    std::lock_guard lock(listeners_mu);
    listeners[root.native()] = listener;
    listening.fetch_add(1, std::memory_order_relaxed);
    return listener;
}

void WrittenFiles::note(const std::filesystem::path& root, WrittenFile file) {
    if (listening.load(std::memory_order_relaxed) == 0) return;
    std::shared_ptr<WrittenFiles> listener;
    {
        std::lock_guard lock(listeners_mu);
        auto it = listeners.find(root.native());
        if (it == listeners.end()) return;
        listener = it->second.lock();
    }
    if (!listener) return;
    std::lock_guard lock(listener->mu_);
    listener->files_.push_back(std::move(file));
}

std::vector<WrittenFile> WrittenFiles::take() {
    std::lock_guard lock(mu_);
    return std::exchange(files_, {});
}

WrittenFiles::~WrittenFiles() {
    std::lock_guard lock(listeners_mu);
    listening.fetch_sub(1, std::memory_order_relaxed);
    // A newer listener for the same root stays.
    auto it = listeners.find(root_.native());
    if (it != listeners.end() && it->second.expired()) listeners.erase(it);
}

void record_written_times(const state::RepositoryRef& repository, const std::vector<WrittenFile>& written) {
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc || !wc->writable || !wc->mutable_store || !wc->root || written.empty()) return;
    // The call's own moment does not serve: it may have been taken before the writes, when the
    // files were compared with what the disk held.
    util::fs::SettledTimes after_writes(wc->repository_path().value_or(std::filesystem::path()));
    after_writes.reading();
    const std::int64_t now = util::fs::SettledTimes::system_now_ms();
    std::vector<state::FileMtimeRecord> records;
    records.reserve(written.size());
    for (const WrittenFile& file : written) {
        // Files of linked working directories belong to their own repository's records.
        if (file.repository != repository || file.mtime == 0) continue;
        // A file that no longer has the time its write left is left to be compared by content.
        struct stat on_disk {};
        if (drav_storage::local::path_status(file.path.to_absolute_path(*wc->root).c_str(), &on_disk, false) != 0 || !S_ISREG(on_disk.st_mode) ||
            state::file_mtime(on_disk) != file.mtime || !after_writes.settled(on_disk, now))
            continue;
        records.push_back(state::FileMtimeRecord{state::file_mtime_key(wc->instance, file.path), state::file_times(on_disk)});
    }
    state::file_modified_time_store_batch(*wc->mutable_store, repository->id(), records);
}

}  // namespace drav_revision::fs
