#include "drav_storage/local/helper_threads.h"

#include "drav_base/runtime/runtime.h"

namespace drav_storage::local {

// The runtime's blocking pool, which the library's thread budget sizes: the stores start no
// threads of their own. Without a runtime (a store used outside the library's calls, or after
// the runtime was shut down at exit) the job is dropped, and whoever needs it runs it.
void run_on_helper(std::function<void()> job) {
    if (auto runtime = drav_base::runtime::existing_runtime()) (void)runtime->blocking_pool().spawn(std::move(job));
}

}  // namespace drav_storage::local
