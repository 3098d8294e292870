#include "drav_storage/local/delayed_writes.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"

namespace drav_storage::local {

namespace rt = drav_base::runtime;
using Clock = std::chrono::steady_clock;

struct DelayedWrites::State {
    std::chrono::nanoseconds delay;
    std::function<void(std::uint32_t)> write;
    std::mutex mu;
    std::condition_variable idle;
    std::multimap<Clock::time_point, std::uint32_t> due;
    std::set<std::uint32_t> asked;
    std::weak_ptr<void> owner;
    bool waiting = false;  // a task waits for the earliest write
    bool writing = false;
    std::thread::id writer;
    bool stopped = false;
};

namespace {

using State = DelayedWrites::State;

// The writes whose time has come, taken off the list; none when the store stopped.
std::vector<std::uint32_t> take_due(State& st, Clock::time_point now) {
    std::vector<std::uint32_t> ids;
    while (!st.due.empty() && st.due.begin()->first <= now) {
        ids.push_back(st.due.begin()->second);
        st.asked.erase(st.due.begin()->second);
        st.due.erase(st.due.begin());
    }
    return ids;
}

void write_all(const std::shared_ptr<State>& st, const std::vector<std::uint32_t>& ids) {
    std::shared_ptr<void> owner;
    {
        std::lock_guard lock(st->mu);
        if (st->stopped) return;
        owner = st->owner.lock();
        if (!owner) return;
        st->writing = true;
        st->writer = std::this_thread::get_id();
    }
    for (std::uint32_t id : ids) st->write(id);
    {
        std::lock_guard lock(st->mu);
        st->writing = false;
    }
    st->idle.notify_all();
    // The store may end here, with its last reference: after the state is let go of.
    owner.reset();
}

// A task the runtime drops unfinished (it was shutting down) leaves the writes it had for the
// next flush, and the next write asked for starts a new task.
struct Abandoned {
    std::shared_ptr<State> st;
    bool ended = false;
    ~Abandoned() {
        if (ended) return;
        std::lock_guard lock(st->mu);
        st->waiting = false;
        st->due.clear();
        st->asked.clear();
    }
};

// Waits for the earliest write, makes those due, and goes on while any are asked for.
rt::Task<void> run_writes(std::shared_ptr<State> st) {
    Abandoned abandoned{st};
    for (;;) {
        Clock::time_point earliest;
        {
            std::lock_guard lock(st->mu);
            if (st->stopped || st->due.empty()) {
                st->waiting = false;
                abandoned.ended = true;
                co_return;
            }
            earliest = st->due.begin()->first;
        }
        const auto now = Clock::now();
        if (now < earliest) {
            co_await rt::sleep_for(earliest - now);
            continue;
        }
        std::vector<std::uint32_t> ids;
        {
            std::lock_guard lock(st->mu);
            ids = take_due(*st, now);
        }
        if (ids.empty()) continue;
        auto job = rt::spawn_blocking([st, ids] { write_all(st, ids); });
        try {
            co_await std::move(job);
        } catch (...) {
            // A runtime shutting down drops the job: the next flush writes what it would have.
        }
    }
}

}  // namespace

DelayedWrites::DelayedWrites(std::chrono::nanoseconds delay, std::function<void(std::uint32_t)> write)
    : state_(std::make_shared<State>()) {
    state_->delay = delay;
    state_->write = std::move(write);
}

DelayedWrites::~DelayedWrites() {
    std::unique_lock lock(state_->mu);
    state_->stopped = true;
    state_->due.clear();
    state_->asked.clear();
    // The last reference to the store may be the one its own delayed write holds.
    if (state_->writing && state_->writer == std::this_thread::get_id()) return;
    state_->idle.wait(lock, [this] { return !state_->writing; });
}

void DelayedWrites::ask(std::uint32_t id, std::weak_ptr<void> owner) {
    bool start = false;
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopped || !state_->asked.insert(id).second) return;
        state_->due.emplace(Clock::now() + state_->delay, id);
        state_->owner = std::move(owner);
        if (!state_->waiting) start = state_->waiting = true;
    }
    if (!start) return;
    // Nobody waits for the task: it ends once nothing is left to write, or the store is gone.
    (void)rt::runtime()->spawn_with_context(std::nullopt, rt::ObservedTask<void>(run_writes(state_)));
}

}  // namespace drav_storage::local
