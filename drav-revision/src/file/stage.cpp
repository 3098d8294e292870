// Staging user paths: each path made repository-relative (a path outside the working copy is
// reported and skipped), its staging tasks run and drained with progress reports, and the
// staged state written back once when a counter moved.
#include "drav_revision/file/stage.h"

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/link/tracked.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/state/scan/scan.h"

namespace drav_revision::file::stage {

namespace rt = drav_base::runtime;
namespace st = drav_revision::stage;
using drav_base::Err;
using drav_base::Hash;
using st::StageError;
using st::StageResult;
using util::path::RelativePath;

namespace {

constexpr const char* kTarget = "drav_revision::file::stage";

using Tasks = rt::JoinSet<StageResult<state::NodeLink>>;

void spawn_one(Tasks& tasks, const std::filesystem::path& root, const std::shared_ptr<repository::RepositoryContext>& repository,
               const std::shared_ptr<state::State>& staged, RelativePath path, const st::CountsRef& counts,
               const st::StageOptions& options) {
    tasks.spawn(rt::ObservedTask<StageResult<state::NodeLink>>(
        st::stage_filesystem_path(root, repository, staged, std::move(path), counts, options)));
}

// The staging tasks of one path: the path itself with `scan`, a file, or a path the state does
// not know; otherwise the dirty paths below the directory.
st::StageTask<std::size_t> spawn_stage_tasks(Tasks& tasks, const std::filesystem::path& root,
                                             std::shared_ptr<repository::RepositoryContext> repository,
                                             std::shared_ptr<state::State> staged, RelativePath path,
                                             st::CountsRef counts, st::StageOptions options) {
    using Out = StageResult<std::size_t>;
    if (options.scan) {
        spawn_one(tasks, root, repository, staged, path, counts, options);
        co_return Out(1);
    }
    std::uint32_t node = 0;
    if (!path.is_root()) {
        auto finding = staged->find_node_link(repository, std::string(path.as_str()));
        auto found = co_await std::move(finding);
        if (!found || found.value().node == node::INVALID ||
            found.value().repository != drav_base::Partition(repository->id().bytes)) {
            spawn_one(tasks, root, repository, staged, path, counts, options);
            co_return Out(1);
        }
        node = found.value().node;
        auto reading = staged->node(repository, node);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(read).error(), "Failed to resolve node for dirty staging")));
        if (!read.value().is_directory()) {
            spawn_one(tasks, root, repository, staged, path, counts, options);
            co_return Out(1);
        }
    }
    std::vector<RelativePath> dirty;
    auto collecting = state::collect_dirty_paths(staged, repository, node, path, dirty);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(collected).error(), "Failed to collect dirty paths")));
    for (RelativePath& p : dirty) spawn_one(tasks, root, repository, staged, std::move(p), counts, options);
    co_return Out(dirty.size());
}

}  // namespace

st::StageTask<Hash> stage(std::shared_ptr<repository::RepositoryContext> repository, std::vector<std::string> paths,
                          st::StageOptions options) {
    using Out = StageResult<Hash>;
    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(loaded).error(), "Failed to deserialize repository state")));
    std::shared_ptr<state::State> current = loaded.value().current;
    std::shared_ptr<state::State> staged = loaded.value().staged ? loaded.value().staged : current;
    const Hash current_revision = current->revision();
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_START, DravFileStageStartEventData{paths.size()}));
    DRAV_LOG_DEBUG(kTarget, "Stage options: StageOptions { case_change: " +
                                std::to_string(static_cast<std::uint32_t>(options.case_change)) +
                                ", node_flags: " + options.node_flags.to_string() +
                                ", no_children: " + (options.no_children ? "true" : "false") +
                                ", scan: " + (options.scan ? "true" : "false") + " }");
    options.link_tracker = link::LinkTracker::make();
    auto counts = std::make_shared<st::StageCounts>();
    auto progress = [counts] {
        interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_PROGRESS, counts->event_data()));
    };
    progress();  // the first tick comes at once
    auto last_tick = std::chrono::steady_clock::now();
    std::size_t main_tasks = 0;
    const auto root = repository->require_path();
    for (const std::string& user_path : paths) {
        if (!root) break;
        auto relative = RelativePath::new_from_user_path(root.value(), std::filesystem::path(user_path));
        if (!relative) {
            interface::send_path_ignored(user_path);
            DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path: " + user_path);
            continue;
        }
        Tasks tasks;
        auto spawning = spawn_stage_tasks(tasks, root.value(), repository, staged, relative.value(), counts, options);
        auto spawned = co_await std::move(spawning);
        if (!spawned) co_return Out(Err(std::move(spawned).error()));
        main_tasks += spawned.value();
        std::optional<StageError> first;
        while (auto finished = co_await tasks.join_next()) {
            std::optional<StageResult<state::NodeLink>> outcome;
            try {
                outcome.emplace(finished->get());
            } catch (const std::exception& e) {
                if (!first) first = StageError::internal_with_context(drav_error_set::StringError{e.what()}, "Failed to join task");
                continue;
            }
            if (!*outcome && !first) first = std::move(*outcome).error();
            if (std::chrono::steady_clock::now() - last_tick >= std::chrono::milliseconds(500)) {
                progress();
                last_tick = std::chrono::steady_clock::now();
            }
        }
        if (first) co_return Out(Err(std::move(*first)));
    }
    const DravFileStageCountData final_counts = counts->event_data();
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_END, final_counts));
    const Hash result = staged->revision();
    // Copies and deleted links are counted outside the reported words: any moved counter
    // means there is something to write.
    bool moved = false;
    for (const auto& value : counts->values) moved = moved || value.load() != 0;
    if (!moved) co_return Out(result);
    if (main_tasks != 0 && (staged->is_dirty() || options.link_tracker->has_modifications())) {
        auto relinking = link::process_link_updates(repository, staged, options.link_tracker);
        auto relinked = co_await std::move(relinking);
        if (!relinked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(relinked).error(), "Failed to update link")));
        staged->set_revision_number(0);
        staged->set_parent_self(current_revision);
        if (staged->revision() == current_revision) {
            staged->set_parent_other(Hash());
            staged->set_metadata_hash(Hash());
        }
        auto writing = staged->serialize(repository);
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(written).error(), "Failed to serialize staged revision state")));
        if (written.value() != current_revision) {
            auto storing = anchor::store_staged_anchor(*repository->working_copy(), written.value());
            auto stored = co_await std::move(storing);
            if (!stored) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(stored).error(), "Failed to serialize staged anchor")));
        }
        DravFileStageStateEventData event{};
        const drav_base::Context id = repository->id();
        std::copy(id.bytes.begin(), id.bytes.end(), event.repository);
        std::copy(written.value().bytes.begin(), written.value().bytes.end(), event.staged);
        interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_STATE, event));
    }
    co_return Out(result);
}

}  // namespace drav_revision::file::stage
