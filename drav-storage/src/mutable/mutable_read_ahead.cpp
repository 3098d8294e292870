#include "drav_storage/local/mutable_read_ahead.h"

#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/helper_threads.h"
#include "drav_storage/local/mutable_store.h"
#include "open_stores.h"

namespace drav_storage::local {

namespace {

// Enough helpers that the waits for the groups' files overlap, few enough to leave the
// processors and the blocking pool's threads to the scan they run beside.
constexpr std::size_t kAheadHelpers = 4;

// Reads group g through lookups: one sets the group up and reads the bucket it routes to, and
// one more for each other bucket of the group's count reads that one. What they find is not
// used; the key may name no record at all (a miss then costs no error of its own).
void read_group(LocalMutableStore& store, std::uint8_t g) {
    drav_base::Hash key;
    key.bytes[0] = g;
    (void)store.find(drav_base::Context(), key, 1);
    const std::uint64_t fan_out = store.group(g).fan_out.load(std::memory_order_acquire);
    if (fan_out < 2 || fan_out > 256) return;
    const std::uint64_t span = 256 / fan_out;
    for (std::uint64_t b = 1; b < fan_out; ++b) {
        key.bytes[1] = static_cast<std::uint8_t>(b * span);
        (void)store.find(drav_base::Context(), key, 1);
    }
}

}  // namespace

struct MutableReadAhead::State {
    explicit State(LocalMutableStore& s) : store(s) {}

    LocalMutableStore& store;
    std::mutex mu;
    std::condition_variable idle;
    bool listed = false;  // a helper took the listing
    bool ready = false;   // the listing is done
    bool stopped = false;
    std::size_t busy = 0;  // helpers inside the store
    std::vector<std::uint8_t> groups;
    std::size_t next = 0;

    // The next group to read, or none once stopped or all are taken; a group taken counts the
    // helper as busy until `done`.
    std::optional<std::uint8_t> take() {
        std::unique_lock lock(mu);
        if (!listed && !stopped) {
            // A group without an entry in the index folder has no file to read. The first
            // helper lists while the others wait for it, counted busy so that a stop waits too.
            listed = true;
            ++busy;
            lock.unlock();
            const std::optional<std::bitset<256>> found = store.root() ? listed_groups(*store.root() / "index")
                                                                       : std::nullopt;
            std::vector<std::uint8_t> all;
            if (store.root()) {
                for (unsigned g = 0; g < 256; ++g) {
                    if (!found || (*found)[g]) all.push_back(static_cast<std::uint8_t>(g));
                }
            }
            lock.lock();
            groups = std::move(all);
            ready = true;
            --busy;
            idle.notify_all();
        }
        idle.wait(lock, [&] { return ready || stopped; });
        if (stopped || next >= groups.size()) return std::nullopt;
        ++busy;
        return groups[next++];
    }

    void done() {
        std::lock_guard lock(mu);
        --busy;
        if (busy == 0) idle.notify_all();
    }

    void run() {
        while (auto g = take()) {
            read_group(store, *g);
            done();
        }
    }

    void stop() {
        std::unique_lock lock(mu);
        stopped = true;
        idle.notify_all();
        idle.wait(lock, [&] { return busy == 0; });
    }
};

MutableReadAhead::MutableReadAhead(LocalMutableStore& store) : state_(std::make_shared<State>(store)) {
    // A store that takes over what the last one in this process read has little left to read.
    if (!store.root() || takes_over_closed(&store)) return;
    for (std::size_t t = 0; t < kAheadHelpers; ++t) run_on_helper([state = state_]() noexcept { state->run(); });
}

MutableReadAhead& MutableReadAhead::operator=(MutableReadAhead&& other) noexcept {
    stop();
    state_ = std::move(other.state_);
    return *this;
}

MutableReadAhead::~MutableReadAhead() { stop(); }

void MutableReadAhead::stop() {
    if (state_) state_->stop();
}

}  // namespace drav_storage::local
