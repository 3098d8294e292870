#include "drav_revision/recover/interrupted.h"

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/commit/finalize_record.h"
#include "drav_revision/immutable/read.h"

namespace drav_revision::recover {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using repository::RepositoryError;

namespace {

constexpr std::string_view kTarget = "drav_revision::repository";

rt::Task<drav_base::Result<void, RepositoryError>> drop_dangling_staged(repository::RepositoryRef repository) {
    using Out = drav_base::Result<void, RepositoryError>;
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return Out();
    auto staging = anchor::load_staged_revision(*wc);
    auto staged = co_await std::move(staging);
    // An anchor that cannot be read counts as absent for every reader already.
    if (!staged || !staged.value() || staged.value()->is_zero()) co_return Out();
    // Only the state's own header is looked for: the records it shares with the current state
    // may be held by the remote alone, and a header that is there but damaged is the call's
    // own read to report.
    if (immutable::is_known(*repository, drav_base::Address::zero_context_hash(*staged.value()))) co_return Out();
    DRAV_LOG_WARN(kTarget, "Staged state " + staged.value()->to_string() +
                               " is not whole in the store; the working copy is left without a staged state");
    instance::WorkingCopy dropping = *wc;
    dropping.writable = true;  // a call that may not write never flushes the mutable store
    auto storing = anchor::store_staged_anchor(dropping, Hash());
    auto stored = co_await std::move(storing);
    if (!stored) {
        co_return Out(Err(drav_error_set::forward_error<RepositoryError>(std::move(stored).error(),
                                                                         "Failed to drop the staged anchor")));
    }
    co_return Out();
}

}  // namespace

rt::Task<drav_base::Result<void, RepositoryError>> settle_interrupted_writes(repository::RepositoryRef repository) {
    using Out = drav_base::Result<void, RepositoryError>;
    auto finishing = commit::finish_interrupted_finalize(repository);
    if (auto finished = co_await std::move(finishing); !finished) {
        co_return Out(Err(drav_error_set::forward_error<RepositoryError>(std::move(finished).error(),
                                                                         "Failed to finish an interrupted commit")));
    }
    auto dropping = drop_dangling_staged(repository);
    co_return co_await std::move(dropping);
}

}  // namespace drav_revision::recover
