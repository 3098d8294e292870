#pragma once
// File work of an asynchronous operation, moved to the runtime's blocking pool so that no
// worker thread waits on the file system.

#include <optional>
#include <utility>

#include "drav_base/runtime/block_on_thread.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/task.h"

namespace drav_revision::util::fs {

// Runs `body` on the blocking pool inside the caller's execution context and yields its
// value; `failed` when the blocking task itself failed (the body threw, or the runtime dropped
// the job). On the thread of a blocking call, which waits for this task anyway and may block,
// the body runs at once on that thread instead: a short call made a handful of these visits,
// and waking a pool thread and being woken back cost more than much of the work they did.
template <class T, class Body>
drav_base::runtime::Task<T> on_blocking_pool(Body body, T failed) {
    std::optional<T> out;
    if (drav_base::runtime::detail::driving_block_on()) {
        try {
            out.emplace(body());
        } catch (...) {
            out.reset();
        }
    } else {
        auto job = drav_base::runtime::spawn_blocking(std::move(body));
        try {
            out.emplace(co_await std::move(job));
        } catch (...) {
            out.reset();
        }
    }
    if (!out) co_return std::move(failed);
    co_return std::move(*out);
}

}  // namespace drav_revision::util::fs
