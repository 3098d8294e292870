#include "drav_revision/repository/context.h"

#include "drav_base/log/log.h"
#include "drav_base/runtime/guarded.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/local/ordered_flush.h"
#include "drav_transport/pipeline_session.h"

#include <map>
#include <mutex>

namespace drav_revision::repository {

namespace rt = drav_base::runtime;
namespace fs = std::filesystem;
using drav_base::Err;
using drav_base::Result;
using drav_storage::ProtocolError;

namespace {

constexpr std::string_view repository_target = "drav_revision::repository";

ProtocolError no_remote(std::source_location where = std::source_location::current()) {
    return ProtocolError(drav_base::error::NoRemote{}, where);
}

// A transport connection as the remote of reads and writes by address.
class TransportRemote final : public immutable::RemoteConnection {
public:
    explicit TransportRemote(ConnectionRef connection) : connection_(std::move(connection)) {}
    rt::Task<Result<std::shared_ptr<drav_storage::StorageSession>, ProtocolError>> session(
        std::string client_id, drav_base::Context partition) override {
        co_return drav_transport::pipeline_session(connection_, partition, std::move(client_id));
    }

private:
    ConnectionRef connection_;
};

// The repository's local immutable store alone, for reads that must not wait for the remote.
class LocalContent final : public immutable::ContentRepository {
public:
    LocalContent(std::shared_ptr<ImmutableStoreHandle> immutable, drav_base::Context id,
                 immutable::RepositoryRuntimeSettings settings)
        : immutable_(std::move(immutable)), id_(id), settings_(settings) {}
    std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const override { return immutable_->store; }
    drav_base::Context id() const override { return id_; }
    immutable::RepositoryRuntimeSettings runtime_settings() const override { return settings_; }
    rt::Task<Result<std::shared_ptr<immutable::RemoteConnection>, ProtocolError>> remote() override {
        co_return Result<std::shared_ptr<immutable::RemoteConnection>, ProtocolError>(Err(no_remote()));
    }

private:
    std::shared_ptr<ImmutableStoreHandle> immutable_;
    drav_base::Context id_;
    immutable::RepositoryRuntimeSettings settings_;
};

// The name in a branch's locally stored metadata; nothing when the branch has no such record
// or it cannot be read. Instance listings call it on the blocking pool, one branch at a time.
std::function<std::optional<std::string>(const drav_base::Context&)> local_branch_name(
    const RepositoryContext::Parts& parts) {
    auto content = std::make_shared<LocalContent>(parts.immutable, parts.id, parts.settings);
    return [content, store = parts.mutable_store, id = parts.id](
               const drav_base::Context& branch) -> std::optional<std::string> {
        const instance::TypedKey key = branch::branch_key("zorq", "branch-metadata", id, branch);
        auto loaded = store->load(id, key.key, key.kind);
        if (!loaded.ok() || loaded.value().is_zero()) return std::nullopt;
        auto record = metadata::Metadata::deserialize_now(*content, loaded.value());
        if (!record || !*record) return std::nullopt;
        auto name = branch::name(record->value());
        if (!name) return std::nullopt;
        return std::move(name).value();
    };
}

// Runs the task in a fresh context of its own, as guarded background work.
void spawn_background(rt::Task<void> task) {
    rt::spawn_guarded(rt::with_context(interface::context_ref(interface::ExecutionContext::make_default()),
                                       std::move(task)));
}

// The stores' writes, in the order that keeps every anchor behind what it names: the
// mutable store's bucket files are renamed into place only once the immutable store's flush
// succeeded (see drav_storage::local::flush_in_order). Nothing is written when `mutable_store`
// is null but the immutable store. The stores keep what they could not write marked dirty, so
// the next flush writes it again.
//
// The immutable store is flushed durably whenever the mutable store is written: an anchor's
// bucket file reaches the disk whole before its rename, and the rename may become durable at
// any later moment (a file system commits renames on its own, or with any other file's sync),
// so what it names must already be durable, not merely written.
std::optional<drav_storage::StoreError> flush_in_order(
    const std::shared_ptr<ImmutableStoreHandle>& immutable,
    const std::shared_ptr<drav_storage::local::LocalMutableStore>& mutable_store, bool durable) {
    return drav_storage::local::flush_in_order(*immutable->store, mutable_store.get(), durable);
}

// A flush that failed, kept with the open stores it failed on for the next call on them.
// Stores opened again from disk hold nothing of it: what did not reach the disk is gone with
// the stores that held it, and the anchors on disk name only what was written.
struct KeptFailure {
    std::weak_ptr<drav_storage::local::LocalMutableStore> store;
    std::string failure;
};
struct KeptFailures {
    std::mutex mu;
    std::map<const void*, KeptFailure> by_store;
};

KeptFailures& kept_failures() {
    static auto* kept = new KeptFailures;  // never torn down: background flushes may end at exit
    return *kept;
}

void keep_failure(const std::shared_ptr<drav_storage::local::LocalMutableStore>& store, std::string failure) {
    if (!store) return;
    KeptFailures& kept = kept_failures();
    std::lock_guard guard(kept.mu);
    for (auto it = kept.by_store.begin(); it != kept.by_store.end();) {
        it = it->second.store.expired() ? kept.by_store.erase(it) : std::next(it);
    }
    kept.by_store[store.get()] = KeptFailure{store, std::move(failure)};
}

std::optional<std::string> kept_failure(const std::shared_ptr<drav_storage::local::LocalMutableStore>& store) {
    if (!store) return std::nullopt;
    KeptFailures& kept = kept_failures();
    std::lock_guard guard(kept.mu);
    auto found = kept.by_store.find(store.get());
    if (found == kept.by_store.end()) return std::nullopt;
    if (found->second.store.lock() != store) {
        kept.by_store.erase(found);
        return std::nullopt;
    }
    return found->second.failure;
}

void forget_failure(const std::shared_ptr<drav_storage::local::LocalMutableStore>& store) {
    KeptFailures& kept = kept_failures();
    std::lock_guard guard(kept.mu);
    kept.by_store.erase(store.get());
}

rt::Task<void> post_command_flush(std::shared_ptr<ImmutableStoreHandle> immutable,
                                  std::shared_ptr<drav_storage::local::LocalMutableStore> mutable_store,
                                  std::shared_ptr<RepositoryLock> lock, bool durable) {
    auto flushing = util::fs::on_blocking_pool(
        [immutable, mutable_store, durable]() -> std::optional<std::string> {
            auto failed = flush_in_order(immutable, mutable_store, durable);
            if (!failed) return std::nullopt;
            return failed->display();
        },
        std::optional<std::string>("the blocking task failed"));
    auto failure = co_await std::move(flushing);
    if (failure) {
        DRAV_LOG_ERROR(repository_target, "Post-command flush failed: " + *failure);
        keep_failure(mutable_store, *failure);
    }
    immutable.reset();
    mutable_store.reset();
    lock.reset();  // last: the repository stays exclusively held until the flush is done
}

rt::Task<void> keep_alive(std::shared_ptr<ImmutableStoreHandle> immutable,
                          std::shared_ptr<drav_storage::local::LocalMutableStore> mutable_store,
                          std::chrono::seconds duration) {
    auto sleeping = rt::sleep_for(duration);
    co_await std::move(sleeping);
    immutable.reset();
    mutable_store.reset();
}

rt::Task<ConnectResult> connect_task(std::string url, std::string identity, drav_base::Context repository,
                                     std::uint64_t option_word) {
    auto connecting = drav_transport::connect(std::move(url), std::move(identity), repository, option_word);
    co_return co_await std::move(connecting);
}

}  // namespace

std::shared_ptr<SharedConnect> SharedConnect::start(std::string url, std::string identity,
                                                    drav_base::Context repository, std::uint64_t option_word) {
    auto shared = std::make_shared<SharedConnect>();
    shared->task_.emplace(rt::spawn(connect_task(std::move(url), std::move(identity), repository, option_word)));
    return shared;
}

rt::Task<ConnectResult> SharedConnect::wait() {
    auto acquiring = gate_.acquire();
    auto permit = co_await std::move(acquiring);
    if (!outcome_) {
        std::optional<ConnectResult> joined;
        try {
            joined.emplace(co_await *task_);
        } catch (...) {
            joined.emplace(Err(ProtocolError::internal("connect task failed")));
        }
        outcome_ = std::move(joined);
    }
    co_return *outcome_;
}

RemoteState RemoteState::from_result(ConnectResult result) {
    RemoteState state;
    if (result) {
        state.kind = Kind::connected;
        state.connection = std::move(result).value();
    } else if (result.error().get<drav_base::error::NoRemote>() != nullptr) {
        state.kind = Kind::no_remote;
    } else {
        state.kind = Kind::failed;
        state.error = std::move(result).error();
    }
    return state;
}

RemoteState RemoteState::connecting(std::shared_ptr<SharedConnect> connect) {
    RemoteState state;
    state.kind = Kind::connecting;
    state.connect = std::move(connect);
    return state;
}

instance::WorkingCopy RepositoryContext::make_working_copy(const Parts& parts) {
    instance::WorkingCopy wc;
    wc.store_context = parts.id;
    wc.mutable_store = parts.mutable_store;
    wc.writable = parts.write_token != nullptr;
    if (parts.write_token) wc.writer_since = parts.write_token->granted();
    wc.instance = parts.instance;
    wc.root = parts.path;
    wc.repository_directory = std::string(directory_name(parts.format));
    if (parts.write_token && parts.path)
        wc.settled_times = std::make_shared<util::fs::SettledTimes>(*parts.path / wc.repository_directory);
    wc.blobs = std::make_shared<instance::ImmutableBlobStore>(parts.immutable->store, parts.id);
    if (parts.immutable && parts.mutable_store) wc.branch_name = local_branch_name(parts);
    wc.flush_stores = [immutable = parts.immutable, mutable_store = parts.mutable_store] {
        return !flush_in_order(immutable, mutable_store, false);
    };
    return wc;
}

RepositoryContext::RepositoryContext(Parts parts)
    : parts_(std::move(parts)),
      remote_state_(std::make_shared<RemoteState>(std::move(parts_.remote))),
      working_copy_(make_working_copy(parts_)) {}

rt::Task<ConnectResult> RepositoryContext::remote_connection() {
    std::shared_ptr<SharedConnect> connect;
    {
        std::lock_guard guard(*remote_mu_);
        switch (remote_state_->kind) {
            case RemoteState::Kind::connected: co_return remote_state_->connection;
            case RemoteState::Kind::failed: co_return ConnectResult(Err(*remote_state_->error));
            case RemoteState::Kind::no_remote: co_return ConnectResult(Err(no_remote()));
            case RemoteState::Kind::connecting: connect = remote_state_->connect; break;
        }
    }
    auto waiting = connect->wait();
    ConnectResult outcome = co_await std::move(waiting);
    {
        std::lock_guard guard(*remote_mu_);
        if (remote_state_->kind == RemoteState::Kind::connecting) *remote_state_ = RemoteState::from_result(outcome);
    }
    co_return outcome;
}

rt::Task<Result<std::shared_ptr<immutable::RemoteConnection>, ProtocolError>> RepositoryContext::remote() {
    auto connection = co_await remote_connection();
    if (!connection) co_return Result<std::shared_ptr<immutable::RemoteConnection>, ProtocolError>(
        Err(std::move(connection).error()));
    co_return std::shared_ptr<immutable::RemoteConnection>(std::make_shared<TransportRemote>(connection.value()));
}

rt::Task<std::shared_ptr<RepositoryContext>> RepositoryContext::to_context_for(drav_base::Context repository_id,
                                                                                bool link) {
    auto parent = co_await remote_connection();
    RemoteState state;
    if (parent) {
        const ConnectionRef& connection = parent.value();
        auto connecting = drav_transport::connect(connection->remote.as_str(), connection->identity, repository_id,
                                                  parts_.connect_option);
        state = RemoteState::from_result(co_await std::move(connecting));
    } else {
        state = RemoteState::from_result(ConnectResult(Err(std::move(parent).error())));
    }
    Parts parts = parts_;
    parts.id = repository_id;
    parts.remote = std::move(state);
    parts.link = link;
    parts.layer = !link;
    co_return std::make_shared<RepositoryContext>(std::move(parts));
}

rt::Task<std::shared_ptr<state::StateRepository>> RepositoryContext::to_link_context(drav_base::Context repository_id) {
    auto linking = to_context_for(repository_id, true);
    co_return co_await std::move(linking);
}

Result<fs::path, std::string> RepositoryContext::require_path() const {
    if (!parts_.path) return Err(std::string("repository context has no working-tree path"));
    return *parts_.path;
}

ConnectionRef RepositoryContext::connected() const {
    std::lock_guard guard(*remote_mu_);
    return remote_state_->kind == RemoteState::Kind::connected ? remote_state_->connection : nullptr;
}

rt::Task<Result<void, RepositoryError>> RepositoryContext::flush(bool durable) {
    using Flushed = std::optional<drav_storage::StoreError>;
    auto flushing = util::fs::on_blocking_pool(
        [immutable = parts_.immutable, mutable_store = parts_.mutable_store, durable] {
            return std::optional<Flushed>(flush_in_order(immutable, mutable_store, durable));
        },
        std::optional<Flushed>());
    auto flushed = co_await std::move(flushing);
    if (!flushed) {
        co_return Result<void, RepositoryError>(Err(RepositoryError::internal_with_context(
            drav_error_set::StringError{"the blocking task failed"}, "Failed to flush stores to disk")));
    }
    if (*flushed) {
        co_return Result<void, RepositoryError>(Err(from_store_error(**flushed, "Failed to flush stores to disk")));
    }
    co_return Result<void, RepositoryError>();
}

rt::Task<Result<void, RepositoryError>> RepositoryContext::retry_failed_flush() {
    const std::optional<std::string> failure = kept_failure(parts_.mutable_store);
    if (!failure) co_return Result<void, RepositoryError>();
    if (!parts_.write_token) {
        co_return Result<void, RepositoryError>(Err(RepositoryError::internal_with_context(
            drav_error_set::StringError{*failure}, "The repository's last writes were not stored")));
    }
    DRAV_LOG_INFO(repository_target, "Writing again what an earlier flush failed to store: " + *failure);
    auto flushing = flush(false);
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return flushed;
    forget_failure(parts_.mutable_store);
    co_return Result<void, RepositoryError>();
}

rt::Task<Result<void, RepositoryError>> RepositoryContext::write_out() {
    if (!parts_.write_token) co_return Result<void, RepositoryError>();
    auto flushing = flush(false);
    auto flushed = co_await std::move(flushing);
    if (!flushed) {
        // What a failed flush did not write stays marked to be written, and the next flush
        // writes it: a write the disk refused once would otherwise fail a call whose changes
        // then reach the disk all the same.
        DRAV_LOG_WARN(repository_target, "Writing the stores failed, trying once more: " + flushed.error().message());
        auto again = flush(false);
        flushed = co_await std::move(again);
    }
    if (!flushed) keep_failure(parts_.mutable_store, flushed.error().message());
    co_return flushed;
}

void RepositoryContext::release_session(std::string_view client_id) const {
    if (ConnectionRef connection = connected()) connection->release_session(parts_.id, std::string(client_id));
}

void RepositoryContext::try_spawn_post_command_flush(bool durable) const {
    // A writing call has written its stores before it completed; only the sync is left.
    if (parts_.write_token && !durable) return;
    spawn_background(post_command_flush(parts_.immutable, parts_.write_token ? parts_.mutable_store : nullptr,
                                        parts_.repository_lock, durable));
}

void RepositoryContext::spawn_keep_alive(std::chrono::seconds duration) const {
    spawn_background(keep_alive(parts_.immutable, parts_.mutable_store, duration));
}

std::string layer_branch_name(std::string_view name, const drav_base::Context& id) {
    return std::string(name) + "-" + id.to_string().substr(0, 8);
}

}  // namespace drav_revision::repository
