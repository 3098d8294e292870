/*
 * Writes immutable content for a repository, locally and, where its settings allow, to a remote
 * session as well. The repository's runtime settings decide whether the remote side takes part,
 * and without it the write goes ahead with a null session. The raw remote store is a separate
 * path: it repeats one put through a session while the remote asks it to slow down, and turns
 * protocol errors into ImmutableError.
 */
#include "drav_revision/immutable/write.h"

#include "drav_revision/immutable/session.h"
#include "drav_storage/limits/retry.h"
#include "drav_storage/write/write_content.h"

namespace drav_revision::immutable {

namespace rt = drav_base::runtime;

WriteOptions write_options_from_repository(const ContentRepository& repository) {
    WriteOptions options;
    options.remote = !repository.runtime_settings().disable_upload;
    return options;
}

rt::Task<drav_base::Result<WriteResult, ImmutableError>> write_with_tracker(
    std::shared_ptr<ContentRepository> repository, drav_storage::SharedBytes content, drav_base::Context context,
    WriteOptions options, std::shared_ptr<drav_storage::WriteTracker> tracker) {
    std::shared_ptr<drav_storage::StorageSession> session;
    // The session stays null when the remote side is off, so resolve_session is not called for a
    // local write.
    if (options.remote) session = resolve_session(repository);
    auto writing = drav_storage::write_content(options, repository->immutable_store(), std::move(content),
                                               repository->id(), context, std::move(session), std::move(tracker));
    co_return drav_error_set::forward<ImmutableError>(co_await std::move(writing), "writing immutable content");
}

rt::Task<drav_base::Result<void, ImmutableError>> store_raw_remote_retry(std::shared_ptr<drav_storage::StorageSession> session,
                                                                         drav_base::Address address,
                                                                         drav_storage::Fragment fragment,
                                                                         drav_storage::SharedBytes payload) {
    constexpr const char* kFailed = "Failed to store fragments, remote error";
    drav_storage::Retry retry{50, 10000, 0, 60, 0.1f};
    while (true) {
        // Address, fragment and payload are not moved from, because a SlowDown answer sends the
        // loop round to put the same ones again.
        auto putting = session->put(address, fragment, payload);
        auto put = co_await std::move(putting);
        if (put) co_return drav_base::Result<void, ImmutableError>{};
        drav_storage::ProtocolError error = std::move(put).error();
        if (error.get<kinds::SlowDown>()) {
            // When wait() yields false the retries are used up, and the caller gets the general
            // message without the protocol error.
            if (co_await retry.wait()) continue;
            co_return drav_base::Err(ImmutableError::internal(kFailed));
        }
        // Disconnected keeps its own kind so that callers can tell a lost connection from an
        // internal error. It is not retried.
        if (error.get<kinds::Disconnected>()) co_return drav_base::Err(ImmutableError(kinds::Disconnected{}));
        co_return drav_base::Err(ImmutableError::internal_with_context(std::move(error), kFailed));
    }
}

}  // namespace drav_revision::immutable
