/*
 * Provides a storage session that connects on first use. Each request goes through ensure(), which
 * runs the resolver if slot_ is empty, keeps the outcome there and hands it to later callers;
 * reset() empties the slot so that the next request opens anew. mu_ guards slot_ and is not held
 * across a co_await, while gate_ is held for the whole opening.
 */
#include "drav_revision/immutable/session.h"

#include "drav_revision/interface/execution_context.h"

namespace drav_revision::immutable {

namespace rt = drav_base::runtime;
using drav_storage::Fragment;
using drav_storage::ProtocolError;
using drav_storage::SharedBytes;

namespace {

rt::Task<SessionResult> open_session(std::shared_ptr<ContentRepository> repository, std::string client_id) {
    auto connecting = repository->remote();
    auto remote = co_await std::move(connecting);
    if (!remote) co_return drav_base::Err(std::move(remote).error());
    auto opening = remote.value()->session(std::move(client_id), repository->id());
    co_return co_await std::move(opening);
}

}  // namespace

rt::Task<SessionResult> PendingStorageSession::ensure() {
    {
        std::lock_guard lock(mu_);
        if (slot_) co_return *slot_;
    }
    std::optional<rt::Semaphore::Permit> held = co_await gate_.acquire();
    {
        std::lock_guard lock(mu_);
        // Another caller may have filled the slot while this one waited at the gate, so it is read
        // again before a second session is opened.
        if (slot_) co_return *slot_;
    }
    auto resolving = resolver_();
    SessionResult opened = co_await std::move(resolving);
    std::lock_guard lock(mu_);
    // A failure is kept too: later requests get the same error without a new attempt until reset()
    // is called.
    slot_ = opened;
    co_return opened;
}

void PendingStorageSession::reset() {
    std::optional<SessionResult> kept;
    {
        std::lock_guard lock(mu_);
        kept = std::move(slot_);
        // Moving from an optional leaves it engaged, so without this ensure() would hand out a
        // moved-from result.
        slot_.reset();
    }
    // Runs outside the lock, so callers of ensure() do not wait for it.
    if (kept && *kept) kept->value()->reset();
}

rt::Task<drav_storage::Status<ProtocolError>> PendingStorageSession::put(drav_base::Address address, Fragment fragment,
                                                                        SharedBytes payload) {
    SessionResult session = co_await ensure();
    // A failed opening becomes the answer to the request itself, here and in the methods below.
    if (!session) co_return drav_base::Err(std::move(session).error());
    co_return co_await session.value()->put(address, fragment, std::move(payload));
}

rt::Task<drav_base::Result<std::pair<Fragment, SharedBytes>, ProtocolError>> PendingStorageSession::get(
    drav_base::Address address) {
    SessionResult session = co_await ensure();
    if (!session) co_return drav_base::Err(std::move(session).error());
    co_return co_await session.value()->get(address);
}

rt::Task<drav_base::Result<std::pair<Fragment, SharedBytes>, ProtocolError>> PendingStorageSession::get_priority(
    drav_base::Address address) {
    SessionResult session = co_await ensure();
    if (!session) co_return drav_base::Err(std::move(session).error());
    co_return co_await session.value()->get_priority(address);
}

rt::Task<drav_base::Result<drav_storage::VerifyAnswer, ProtocolError>> PendingStorageSession::verify(
    drav_base::Address address, bool heal) {
    SessionResult session = co_await ensure();
    if (!session) co_return drav_base::Err(std::move(session).error());
    co_return co_await session.value()->verify(address, heal);
}

std::shared_ptr<PendingStorageSession> resolve_session(std::shared_ptr<ContentRepository> repository) {
    // The client id is read now, from the caller's execution context, since the resolver runs
    // later.
    std::string client_id(interface::execution_context()->client_id_text());
    return std::make_shared<PendingStorageSession>([repository = std::move(repository), client_id]() {
        // open_session takes both arguments by value, so its task does not depend on the lambda's
        // captures.
        return open_session(repository, client_id);
    });
}

}  // namespace drav_revision::immutable
