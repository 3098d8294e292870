#pragma once
// What the lock operations share: the working copy's state and branch they inspect, the
// check of one caller path against that state, and the batches of resources sent to the lock
// service together.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/lock/file.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_transport/connection.h"

namespace drav_revision::lock::file::detail {

namespace rt = drav_base::runtime;

struct Inspected {
    drav_base::Hash state_address;  // the staged state when there is one, else the current one
    drav_base::Context branch;      // the id every resource carries
};

// The current anchor, the staged revision (an unreadable one is ignored) and the branch id:
// the given branch resolved, or the anchor's branch.
rt::Task<drav_base::Result<Inspected, LockError>> inspect(const ContextRef& context, const std::string& branch);

rt::Task<drav_base::Result<std::shared_ptr<state::State>, LockError>> load_state(const ContextRef& context,
                                                                               const drav_base::Hash& address);

// A caller's path made repository-relative under the working tree.
drav_base::Result<util::path::RelativePath, LockError> relative_path(const ContextRef& context,
                                                                    const std::string& user_path);

// Whether the repository's filter leaves the path out (its event 102 is then sent).
bool excluded(const ContextRef& context, const util::path::RelativePath& path);

// Whether the path names a node of the state (a path without a node is not in it); another
// failure of the lookup is reported as its error.
rt::Task<drav_base::Result<bool, state::StateErrors>> in_state(const ContextRef& context,
                                                              const std::shared_ptr<state::State>& state,
                                                              const util::path::RelativePath& path);

bool force_flag();

// A caller path checked against the state: made repository-relative, left out when the
// repository's filter excludes it (unless the check is told to keep excluded paths), and
// looked up in the state.
struct CheckedPath {
    util::path::RelativePath relative;
    bool excluded = false;
    // Whether the state holds a node there, or the lookup's failure; empty when excluded.
    std::optional<drav_base::Result<bool, state::StateErrors>> found;
};
rt::Task<drav_base::Result<CheckedPath, LockError>> check_path(const ContextRef& context,
                                                              const std::shared_ptr<state::State>& state,
                                                              const std::string& user_path, bool keep_excluded);

// The resources of one call, each once, in first-seen order. Every resource of a call names the
// same branch and its hash follows from the path, so the path alone tells them apart.
class ResourceList {
public:
    void add(LockResource resource) {
        if (seen_.insert(resource.description).second) items_.push_back(std::move(resource));
    }
    bool empty() const { return items_.empty(); }
    const std::vector<LockResource>& items() const { return items_; }
    std::vector<LockResource> take() && { return std::move(items_); }

private:
    std::unordered_set<std::string> seen_;
    std::vector<LockResource> items_;
};

// Resources cut into batches of kBatchSize, in order.
std::vector<std::vector<LockResource>> batches_of(std::vector<LockResource> resources);

template <class T>
using BatchResult = drav_base::Result<std::vector<T>, LockError>;

template <class T>
struct BatchOutcome {
    std::vector<BatchResult<T>> results;  // in the order the batches finished
    bool join_failed = false;             // a batch task failed or was cancelled
    std::size_t batches = 0;
    std::size_t failed = 0;
    std::vector<T> items;  // of the successful batches, in result order
};

// One request of a batch: (lock client, resources) -> the service's answer.
template <class T>
using BatchRequest = std::function<drav_transport::traits::Op<std::vector<T>>(
    const std::shared_ptr<drav_transport::traits::Lock>&, std::vector<LockResource>)>;

template <class T>
rt::Task<BatchResult<T>> run_batch(std::shared_ptr<drav_transport::Connection> connection,
                                   drav_base::Context repository, std::vector<LockResource> batch,
                                   BatchRequest<T> request, std::string failure) {
    auto opening = connection->lock(repository);
    auto client = drav_error_set::forward_with<LockError>(
        co_await std::move(opening), [&] { return "Failed to connect to remote " + connection->remote.as_str(); });
    if (!client) co_return BatchResult<T>(drav_base::Err(std::move(client).error()));
    auto asking = request(client.value(), std::move(batch));
    co_return drav_error_set::forward<LockError>(co_await std::move(asking), failure);
}

// Spawns every batch at once inside the caller's context and waits for all of them.
template <class T>
rt::Task<BatchOutcome<T>> run_batches(std::shared_ptr<drav_transport::Connection> connection,
                                      drav_base::Context repository, std::vector<LockResource> resources,
                                      BatchRequest<T> request, std::string failure) {
    BatchOutcome<T> out;
    rt::JoinSet<BatchResult<T>> tasks;
    for (auto& batch : batches_of(std::move(resources))) {
        ++out.batches;
        tasks.spawn(rt::ObservedTask<BatchResult<T>>(
            run_batch<T>(connection, repository, std::move(batch), request, failure)));
    }
    while (auto finished = co_await tasks.join_next()) {
        try {
            out.results.push_back(finished->get());
        } catch (const rt::TaskCancelled&) {
            // The runtime stopped under the batch (drav_shutdown): the call is cut short with
            // it, as the call's own task would have been, and ends with the shutdown's error,
            // not as a failed lock operation of its own.
            if (const auto runtime = rt::Runtime::current(); runtime && runtime->is_shut_down()) throw;
            out.join_failed = true;
        } catch (...) {
            out.join_failed = true;
        }
    }
    for (auto& result : out.results) {
        if (!result) {
            ++out.failed;
            continue;
        }
        for (auto& item : result.value()) out.items.push_back(std::move(item));
    }
    out.failed += out.batches - out.results.size();  // tasks that failed or were cancelled
    co_return out;
}

// The text of a failed lock operation: `failure` alone when the lock service answered, and
// with the server named when a batch lost its connection and could not get it back, so that
// a caller tells a server that is away from one that refused.
template <class T>
std::string failure_text(std::string failure, const BatchOutcome<T>& outcome, const drav_transport::Connection& connection) {
    for (const auto& result : outcome.results)
        if (!result && result.error().template get<drav_base::error::Disconnected>())
            return failure + ": the server at " + connection.remote.as_str() +
                   " cannot be reached (Disconnected from server)";
    return failure;
}

}  // namespace drav_revision::lock::file::detail
