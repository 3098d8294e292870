#pragma once
// The writes a store puts off (a group's or a bucket's file, rewritten a while after its first
// change so that the changes that follow are written with it): each is made by a task of the
// library's runtime, which waits on the runtime's timers and writes on its blocking pool, so a
// store starts no thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace drav_storage::local {

class DelayedWrites {
public:
    // `write(id)` makes the write named by id; it is called on a blocking thread, only while the
    // store it writes for is alive (`owner`, given at each `ask`, is held meanwhile).
    DelayedWrites(std::chrono::nanoseconds delay, std::function<void(std::uint32_t)> write);
    // Stops: writes not yet made are dropped, and a write being made is waited for unless it is
    // the caller's own.
    ~DelayedWrites();
    DelayedWrites(const DelayedWrites&) = delete;
    DelayedWrites& operator=(const DelayedWrites&) = delete;

    // Asks for id's write `delay` from now; nothing when it is asked for already.
    void ask(std::uint32_t id, std::weak_ptr<void> owner);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace drav_storage::local
