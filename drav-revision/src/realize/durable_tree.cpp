#include "drav_revision/realize/durable_tree.h"

#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/local/file_io.h"

namespace drav_revision::fs {

using drav_base::Err;

SyncTask<void> make_working_tree_durable(RepositoryRef repository) {
    instance::WorkingCopy* wc = repository ? repository->working_copy() : nullptr;
    if (!wc || !wc->root) co_return Err(SyncError(kinds::InvalidArguments{"repository context has no working-tree path"}));
    auto syncing = util::fs::on_blocking_pool<std::error_code>(
        [folder = *wc->root] { return drav_storage::local::sync_file_system(folder); },
        std::make_error_code(std::errc::io_error));
    const std::error_code error = co_await std::move(syncing);
    if (error) {
        co_return Err(SyncError::internal_with_context(drav_error_set::StringError{error.message()},
                                                       "Failed to make the working tree durable"));
    }
    co_return SyncResult<void>();
}

}  // namespace drav_revision::fs
