#pragma once
// The storage session of one read or write: pending until the content pipeline first needs
// the remote, so that reads the local store satisfies never connect.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "drav_base/runtime/semaphore.h"
#include "drav_revision/immutable/content_repository.h"

namespace drav_revision::immutable {

using SessionResult = drav_base::Result<std::shared_ptr<drav_storage::StorageSession>, drav_storage::ProtocolError>;

class PendingStorageSession final : public drav_storage::StorageSession {
public:
    using Resolver = std::function<drav_base::runtime::Task<SessionResult>()>;
    explicit PendingStorageSession(Resolver resolver) : resolver_(std::move(resolver)) {}

    drav_base::runtime::Task<drav_storage::Status<drav_storage::ProtocolError>> put(
        drav_base::Address address, drav_storage::Fragment fragment, drav_storage::SharedBytes payload) override;
    drav_base::runtime::Task<
        drav_base::Result<std::pair<drav_storage::Fragment, drav_storage::SharedBytes>, drav_storage::ProtocolError>>
    get(drav_base::Address address) override;
    drav_base::runtime::Task<
        drav_base::Result<std::pair<drav_storage::Fragment, drav_storage::SharedBytes>, drav_storage::ProtocolError>>
    get_priority(drav_base::Address address) override;
    drav_base::runtime::Task<drav_base::Result<drav_storage::VerifyAnswer, drav_storage::ProtocolError>> verify(
        drav_base::Address address, bool heal) override;
    // Forgets the opened session (and has its connection drop its sessions) or the failure
    // kept, so that the next use resolves afresh.
    void reset() override;

    // The opened session, or the failure to open it; the first caller runs the resolver while
    // the others wait for its outcome, which every later call gets until a reset.
    drav_base::runtime::Task<SessionResult> ensure();

private:
    Resolver resolver_;
    drav_base::runtime::Semaphore gate_{1};
    std::mutex mu_;
    std::optional<SessionResult> slot_;
};

// A new pending session for one read or write of the calling operation: its resolver opens
// the repository's remote and the session of the repository's partition, as the operation's
// client. Stops the process outside an operation's execution context.
std::shared_ptr<PendingStorageSession> resolve_session(std::shared_ptr<ContentRepository> repository);

}  // namespace drav_revision::immutable
