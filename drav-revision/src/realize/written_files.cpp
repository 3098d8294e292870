// The listeners for whole-file writes, one per working-tree root.
#include "drav_revision/realize/written_files.h"

#include <atomic>
#include <map>
#include <string>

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

}  // namespace drav_revision::fs
