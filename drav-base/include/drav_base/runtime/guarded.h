#pragma once
// Guarded tasks: background work that a shutdown must let finish (store flushes started when
// a handle closes or a repository is released). They run as observed tasks on runtime(),
// inside the caller's context, and runtime_shutdown_timeout waits for all of them.

#include <source_location>

#include "drav_base/runtime/task.h"

namespace drav_base::runtime {

// Starts the task and records it in the process-wide guarded set; its result (failure
// included) is discarded.
void spawn_guarded(Task<void> task, std::source_location where = std::source_location::current());

// Completes once every guarded task started before it began has finished. Tasks guarded
// later are not waited for.
Task<void> runtime_flush_guarded();

namespace detail {
// In a child made by fork: starts an empty set (the parent's tasks have no threads there).
void forget_guarded_in_child();
}  // namespace detail

}  // namespace drav_base::runtime
