// The size count of a status run: directories and files of the staged tree under the status
// paths, walked by a pool of workers that take subtrees from one shared queue. Only
// directories and links are queued; files are counted where their directory is read.
#include <algorithm>
#include <deque>
#include <mutex>

#include "drav_base/log/log.h"
#include "drav_base/runtime/budget.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/state/children.h"
#include "status_phases.h"

namespace drav_revision::repository::status {

namespace rt = drav_base::runtime;
using drav_base::Err;
using util::path::RelativePath;

namespace {

// The queue, the totals and the first error of one count. Every queued root holds one permit
// of `ready`; when the last root is done every worker gets one more permit and, finding the
// queue empty and nothing pending, ends.
struct CountShared {
    // Guards queue, pending and error. The totals are atomics, and workers is written before the
    // first worker starts, so those are used without it.
    std::mutex mu;
    std::deque<CountRoot> queue;
    // Roots queued or still being read. A root leaves this number only after its own subtrees were
    // added, so zero means the whole walk is over.
    std::uint64_t pending = 0;
    std::atomic<std::uint64_t> directories{0};
    std::atomic<std::uint64_t> files{0};
    std::optional<StatusError> error;
    rt::Semaphore ready{0};
    std::size_t workers = 0;

    // The first error wins and later ones are dropped. This method and failed() lock mu
    // themselves, and std::mutex is not recursive, so neither may be called with it held.
    void set_error(StatusError e) {
        std::lock_guard guard(mu);
        if (!error) error = std::move(e);
    }
    bool failed() {
        std::lock_guard guard(mu);
        return error.has_value();
    }
};

// Reads one level: the recursion goes through the shared queue, not through nested calls. The root
// is taken by reference and must outlive the task; count_worker keeps it in its own frame.
StatusTask<void> count_node_children(CountShared& shared, const CountRoot& root) {
    using Out = StatusResult<void>;
    auto making = state::StateNodeChildrenWithNameIterator::make(root.state, root.repository, root.node);
    auto made = co_await std::move(making);
    if (!made) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(made).error(), "iterating revision tree children")));
    state::StateNodeChildrenWithNameIterator children = std::move(made).value();
    const auto rules = root.repository->filter();
    // Counts and subtrees are gathered locally, so the lock is taken at most once per directory,
    // and an iteration that fails halfway publishes nothing and leaves pending untouched.
    std::uint64_t directories = 0;
    std::uint64_t files = 0;
    std::vector<CountRoot> subtrees;
    for (;;) {
        auto stepping = children.next();
        auto step = co_await std::move(stepping);
        if (!step) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(step).error(), "reading revision tree node")));
        if (!step.value()) break;
        auto& [index, record, name] = *step.value();
        RelativePath child_path = root.path.join(name.str());
        name.release();
        // A record marked both file and link counts as a directory here, because what it stands
        // for is walked in the linked state.
        const bool file = record.is_file() && !record.is_link();
        // An excluded directory is neither counted nor queued, so nothing below it is looked at.
        if (rules->excludes(child_path, !file, filter::View)) continue;
        if (file) {
            ++files;
            continue;
        }
        ++directories;
        if (record.is_link()) {
            auto resolving = state::resolve_link(state::NodeLink::of_record(record), root.repository, root.state);
            auto resolved = co_await std::move(resolving);
            if (!resolved) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(resolved).error(), "resolving link target for count")));
            // resolve_link gives repository first and state second, the reverse of CountRoot. The
            // walk goes on at record.child, an index in the linked state, whereas a plain
            // directory goes on at its own index in this one.
            subtrees.push_back(CountRoot{resolved.value().second, resolved.value().first, std::move(child_path),
                                         record.child});
            continue;
        }
        subtrees.push_back(CountRoot{root.state, root.repository, std::move(child_path), index});
    }
    // Relaxed order is enough: the totals are read only after all workers have been joined.
    shared.directories.fetch_add(directories, std::memory_order_relaxed);
    shared.files.fetch_add(files, std::memory_order_relaxed);
    if (!subtrees.empty()) {
        const std::size_t n = subtrees.size();
        {
            std::lock_guard guard(shared.mu);
            // Must happen before the worker takes its own root off pending. With one root pending
            // that holds three directories, the number goes 1, 4, 3; the other order would touch 0
            // and end the pool early.
            shared.pending += n;
            for (CountRoot& s : subtrees) shared.queue.push_back(std::move(s));
        }
        // Permits come after the push, so a worker woken by one finds a root in the queue.
        shared.ready.add_permits(n);
    }
    co_return Out();
}

rt::Task<void> count_worker(std::shared_ptr<CountShared> shared) {
    for (;;) {
        auto waiting = shared->ready.acquire();
        auto permit = co_await std::move(waiting);
        if (!permit) co_return;
        // Uses the permit up instead of giving it back, which keeps permits matched to queued
        // roots.
        permit->forget();
        std::optional<CountRoot> root;
        {
            std::lock_guard guard(shared->mu);
            if (!shared->queue.empty()) {
                // The root is moved out under the lock but read after it is released, so workers
                // read their directories in parallel.
                root = std::move(shared->queue.front());
                shared->queue.pop_front();
            } else if (shared->pending == 0) {
                co_return;
            }
        }
        if (!root) continue;
        // After an error the remaining roots are still taken and subtracted, only not read.
        // Leaving the loop here instead would keep pending above zero and the other workers
        // waiting.
        if (!shared->failed()) {
            auto counting = count_node_children(*shared, *root);
            auto counted = co_await std::move(counting);
            if (!counted) shared->set_error(std::move(counted).error());
        }
        bool done = false;
        {
            std::lock_guard guard(shared->mu);
            // Exactly one worker sees the step to zero, since nothing can queue more roots
            // afterwards. It issues one closing permit per worker, its own included, as it too
            // goes back to acquire.
            done = --shared->pending == 0;
        }
        if (done) shared->ready.add_permits(shared->workers);
    }
}

}  // namespace

// Keeps the pool between 1 and 128 workers: 0 gives 1, 16 gives 16, 500 gives 128. With no workers
// count_subtrees would return zero totals without reading its roots.
std::size_t count_worker_number(std::uint64_t processors) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(processors, 1), 128));
}

// Counts the node at the path itself and hands back a root for what lies below it. A file gives
// {0, 1} and no root, a directory or link {1, 0} and a root. The node is searched at lookup, while
// report is the path its descendants are built on and filtered by.
StatusTask<std::pair<CountTotals, std::optional<CountRoot>>> count_at_path_root(std::shared_ptr<state::State> state,
                                                                                state::RepositoryRef repository,
                                                                                RelativePath lookup,
                                                                                RelativePath report) {
    using Value = std::pair<CountTotals, std::optional<CountRoot>>;
    using Out = StatusResult<Value>;
    if (lookup.is_root()) co_return Out(Value{CountTotals{1, 0}, CountRoot{state, repository, report, 0}});
    auto finding = state->find_node_link(repository, std::string(lookup.as_str()));
    auto found = co_await std::move(finding);
    // A failed lookup is treated like an absent path: zero totals, no root and no error.
    if (!found || found.value().node == 0 || found.value().node == node::INVALID) co_return Out(Value{});
    const state::NodeLink link = found.value();
    auto resolving = state::resolve_link(link, repository, state);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(resolved).error(), "resolving count path")));
    // The path may lead through a link, so the node index belongs to the holder state, and the
    // later steps use the holder pair instead of the arguments.
    auto [holder_repository, holder] = std::move(resolved).value();
    auto reading = holder->node(holder_repository, link.node);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(read).error(), "reading count path node")));
    const node::Node record = read.value();
    if (record.is_file() && !record.is_link()) co_return Out(Value{CountTotals{0, 1}, std::nullopt});
    if (record.is_link()) {
        auto following = state::resolve_link(state::NodeLink::of_record(record), holder_repository, holder);
        auto followed = co_await std::move(following);
        if (!followed) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(followed).error(), "resolving count path link target")));
        co_return Out(Value{CountTotals{1, 0},
                            CountRoot{followed.value().second, followed.value().first, report, record.child}});
    }
    co_return Out(Value{CountTotals{1, 0}, CountRoot{holder, holder_repository, report, link.node}});
}

// Adds only what lies below the roots; whether a root itself counts is settled by the caller.
StatusTask<CountTotals> count_subtrees(std::vector<CountRoot> roots) {
    using Out = StatusResult<CountTotals>;
    // Needed before the pool starts: closing permits are issued only when a last root finishes, so
    // with no roots the workers would wait forever.
    if (roots.empty()) co_return Out(CountTotals{});
    auto shared = std::make_shared<CountShared>();
    // Pending, queue, workers and permits are all set before the first spawn, which is why no lock
    // is taken. Three roots give pending 3 and three permits.
    shared->pending = roots.size();
    for (CountRoot& r : roots) shared->queue.push_back(std::move(r));
    shared->workers = count_worker_number(rt::processor_count());
    shared->ready.add_permits(shared->queue.size());
    rt::JoinSet<void> workers;
    for (std::size_t i = 0; i < shared->workers; ++i) workers.spawn(rt::ObservedTask<void>(count_worker(shared)));
    std::optional<StatusError> join_error;
    while (auto finished = co_await workers.join_next()) {
        try {
            finished->get();
        } catch (const std::exception& e) {
            if (!join_error) {
                join_error = StatusError::internal_with_context(drav_error_set::StringError{e.what()},
                                                                "Count worker task failed");
            }
        }
    }
    // An exception from a worker outranks an error recorded in shared. That error is read without
    // the lock because no worker is left.
    if (join_error) co_return Out(Err(std::move(*join_error)));
    if (shared->error) co_return Out(Err(std::move(*shared->error)));
    co_return Out(CountTotals{shared->directories.load(), shared->files.load()});
}

// The part of a path below a mount. For mount "libs/core", path "libs/core/src" gives "src", and
// "libs" gives an empty string, meaning the whole layer. Nothing is returned when the two do not
// overlap. The test for the slash keeps "libs/core-old/x" from being cut to "old/x".
std::optional<std::string> below_mount(const RelativePath& path, const RelativePath& mount) {
    if (!path.is_root() && !mount.is_root() && !path.overlaps(mount.as_str())) return std::nullopt;
    const std::string_view text = path.as_str();
    const std::string_view at = mount.as_str();
    if (at.empty()) return std::string(text);
    if (text.size() > at.size() && text.substr(0, at.size()) == at && text[at.size()] == '/')
        return std::string(text.substr(at.size() + 1));
    return std::string();
}

// An empty side adds no slash, so the result never gains a leading or trailing one.
std::string join_text(std::string_view base, std::string_view rest) {
    if (base.empty()) return std::string(rest);
    if (rest.empty()) return std::string(base);
    return std::string(base) + "/" + std::string(rest);
}

StatusTask<void> count_phase(std::shared_ptr<RepositoryContext> repository, std::shared_ptr<state::State> staged,
                             const std::vector<RelativePath>& paths, const StatusLayers& layers) {
    using Out = StatusResult<void>;
    CountTotals totals;
    std::vector<CountRoot> roots;
    const auto add = [&](StatusResult<std::pair<CountTotals, std::optional<CountRoot>>> counted) -> StatusResult<void> {
        if (!counted) return Out(Err(std::move(counted).error()));
        totals.directories += counted.value().first.directories;
        totals.files += counted.value().first.files;
        if (counted.value().second) roots.push_back(std::move(*counted.value().second));
        return Out();
    };
    for (const RelativePath& path : paths) {
        if (path.is_root()) {
            // The working copy's root directory is walked but not counted, unlike a directory
            // named by a path, which counts itself.
            roots.push_back(CountRoot{staged, repository, path, 0});
        } else {
            auto counting = count_at_path_root(staged, repository, path, path);
            if (auto added = add(co_await std::move(counting)); !added) co_return std::move(added);
        }
        // The layers shown at or below the path (or above it), each counted in its own state.
        for (const StatusLayer& layer : layers) {
            const std::optional<std::string> rest = below_mount(path, layer.mount);
            if (!rest) continue;
            // With mount "libs/core", source path "src" and path "libs/core/net", the rest is
            // "net": the node is looked up at "src/net" and reported at "libs/core/net".
            auto lookup = RelativePath::new_from_initial_path(join_text(layer.source_path, *rest));
            auto report = RelativePath::new_from_initial_path(join_text(layer.mount.as_str(), *rest));
            if (!lookup || !report) continue;
            auto counting = count_at_path_root(layer.staged, layer.context, std::move(lookup).value(),
                                               std::move(report).value());
            if (auto added = add(co_await std::move(counting)); !added) co_return std::move(added);
        }
    }
    // The roots of all paths and layers go into one walk and share one pool.
    auto walking = count_subtrees(std::move(roots));
    auto walked = co_await std::move(walking);
    if (!walked) co_return Out(Err(std::move(walked).error()));
    totals.directories += walked.value().directories;
    totals.files += walked.value().files;
    DRAV_LOG_DEBUG("drav_revision::repository::status", "Repository size: " + std::to_string(totals.directories) +
                                                            " directories, " + std::to_string(totals.files) + " files");
    // Sent once for all paths together, and only on success, since each failure above returns
    // first.
    interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_COUNT,
                                                 DravRepositoryStatusCountEventData{totals.directories, totals.files}));
    co_return Out();
}

}  // namespace drav_revision::repository::status
