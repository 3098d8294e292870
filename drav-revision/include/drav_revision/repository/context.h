#pragma once
// An open repository: its working tree, its local stores, its remote (connected on first
// use), and what the call may do with it (write token, exclusive access, runtime settings).
// One is made per call when the call opens, creates or describes a repository; operations on
// linked repositories work through contexts derived from it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/instance/working_copy.h"
#include "drav_revision/repository/directory.h"
#include "drav_revision/repository/errors.h"
#include "drav_revision/repository/stores.h"
#include "drav_revision/repository/write_token.h"
#include "drav_revision/state/repository.h"
#include "drav_transport/connection.h"

namespace drav_revision::repository {

using ConnectionRef = std::shared_ptr<drav_transport::Connection>;
using ConnectResult = drav_base::Result<ConnectionRef, drav_storage::ProtocolError>;

// The connect to the remote that opening starts in the background: it runs once, whether or
// not anybody waits for it, and every waiter receives its outcome.
class SharedConnect {
public:
    static std::shared_ptr<SharedConnect> start(std::string url, std::string identity, drav_base::Context repository,
                                                std::uint64_t option_word);
    drav_base::runtime::Task<ConnectResult> wait();

private:
    drav_base::runtime::Semaphore gate_{1};
    std::optional<drav_base::runtime::JoinHandle<ConnectResult>> task_;
    std::optional<ConnectResult> outcome_;
};

// The connection state of a context; an end state never changes.
struct RemoteState {
    enum class Kind { connecting, connected, no_remote, failed };
    Kind kind = Kind::no_remote;
    ConnectionRef connection;                          // connected
    std::optional<drav_storage::ProtocolError> error;  // failed
    std::shared_ptr<SharedConnect> connect;            // connecting

    static RemoteState from_result(ConnectResult result);
    static RemoteState connecting(std::shared_ptr<SharedConnect> connect);
};

enum class AccessMode : std::uint8_t { no_store = 0, read = 1, write = 2 };

class RepositoryContext final : public state::StateRepository,
                                public std::enable_shared_from_this<RepositoryContext> {
public:
    struct Parts {
        std::optional<std::filesystem::path> path;  // working-tree root; none without one
        std::shared_ptr<ImmutableStoreHandle> immutable;
        std::shared_ptr<drav_storage::local::LocalMutableStore> mutable_store;
        drav_base::Context id;
        instance::InstanceId instance;
        RemoteState remote;
        RepositoryFormat format = RepositoryFormat::drav;
        std::shared_ptr<RepositoryWriteToken> write_token;
        std::shared_ptr<RepositoryLock> repository_lock;
        immutable::RepositoryRuntimeSettings settings;
        std::uint64_t connect_option = 0;  // passed on to the connects of derived contexts
        // The working copy's ignore and view rules; the empty filter without a working tree.
        std::shared_ptr<const filter::Filter> filter = filter::empty_filter();
        bool link = false;
        bool layer = false;
    };
    explicit RepositoryContext(Parts parts);

    // What reading and writing by address needs.
    std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const override { return parts_.immutable->store; }
    drav_base::Context id() const override { return parts_.id; }
    immutable::RepositoryRuntimeSettings runtime_settings() const override { return parts_.settings; }
    drav_base::runtime::Task<
        drav_base::Result<std::shared_ptr<immutable::RemoteConnection>, drav_storage::ProtocolError>>
    remote() override;
    drav_base::runtime::Task<std::shared_ptr<state::StateRepository>> to_link_context(
        drav_base::Context repository_id) override;
    instance::WorkingCopy* working_copy() override { return parts_.path ? &working_copy_ : nullptr; }
    std::shared_ptr<const filter::Filter> filter() const override { return parts_.filter; }

    // The remote connection, resolved on first use; a failed connect is never retried.
    drav_base::runtime::Task<ConnectResult> remote_connection();
    drav_base::runtime::Task<std::shared_ptr<RepositoryContext>> to_context_for(drav_base::Context repository_id,
                                                                                bool link);

    const std::optional<std::filesystem::path>& path() const { return parts_.path; }
    // The working-tree root, or "repository context has no working-tree path".
    drav_base::Result<std::filesystem::path, std::string> require_path() const;
    const std::shared_ptr<ImmutableStoreHandle>& immutable_handle() const { return parts_.immutable; }
    const std::shared_ptr<drav_storage::local::LocalMutableStore>& mutable_store() const {
        return parts_.mutable_store;
    }
    const instance::InstanceId& instance_id() const { return parts_.instance; }
    RepositoryFormat format() const { return parts_.format; }
    bool has_write_token() const { return parts_.write_token != nullptr; }
    bool is_link() const { return parts_.link; }
    bool is_layer() const { return parts_.layer; }
    // Lets this context's writes reach the remote (a commit turns it on before it starts).
    void enable_upload() { parts_.settings.disable_upload = false; }
    // The connection when the remote state is already connected.
    ConnectionRef connected() const;

    // Flushes both stores (on the blocking pool), the immutable store first: the mutable
    // store's anchors name its content, so they are written only once it is. A failure is
    // reported as "Failed to flush stores to disk".
    drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> flush(bool durable);

    // Before a call: what a flush of an earlier call on these stores failed to write is
    // written first; a failure again is the call's error. A call that may not write reports
    // the earlier failure.
    drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> retry_failed_flush();
    // After a writing call, before it completes: what it stored is handed to the operating
    // system (not synced). A failure is the call's error, and is kept for the next call.
    drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> write_out();

    // After a call: the call's storage session on a connected remote is released, the stores
    // are flushed in the background (the mutable store only when the call could write it; a
    // writing call, which wrote its stores already, only when they are to be synced; the
    // exclusive access is held until the flush is done, and a failure is kept for the next
    // call), and the stores are kept open for the
    // next call for a while. Both tasks run in a fresh context and are waited for by the flush
    // call and by shutdown.
    void release_session(std::string_view client_id) const;
    void try_spawn_post_command_flush(bool durable) const;
    void spawn_keep_alive(std::chrono::seconds duration) const;

    // The working copy a context of these parts has (instance and anchor operations use it).
    static instance::WorkingCopy make_working_copy(const Parts& parts);

private:
    Parts parts_;
    std::shared_ptr<std::mutex> remote_mu_ = std::make_shared<std::mutex>();
    std::shared_ptr<RemoteState> remote_state_;
    instance::WorkingCopy working_copy_;
};

using RepositoryRef = std::shared_ptr<RepositoryContext>;

// `name` + "-" + the first eight hexadecimal digits of the id.
std::string layer_branch_name(std::string_view name, const drav_base::Context& id);

}  // namespace drav_revision::repository
