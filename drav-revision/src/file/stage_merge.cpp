// Staging paths of a pending merge: each path's merge results marked merged or conflicted from
// the working directory, one path at a time, then the staged state stored with its merge
// header left as it is.
#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/file/stage.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/link/tracked.h"
#include "drav_revision/stage/stage_paths.h"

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

}  // namespace

st::StageTask<void> stage_merge(std::shared_ptr<repository::RepositoryContext> repository, std::vector<std::string> paths,
                                st::StageOptions options) {
    using Out = StageResult<void>;
    auto refusing = refuse_during_interrupted_switch(repository);
    if (auto allowed = co_await std::move(refusing); !allowed) co_return Out(Err(std::move(allowed).error()));
    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(loaded).error(), "Failed to deserialize revision state")));
    const std::shared_ptr<state::State> staged = loaded.value().staged ? loaded.value().staged : loaded.value().current;
    if (!staged->is_merge() || staged->revision_number() != 0) {
        co_return Out(Err(StageError::internal("Not in a pending merge")));
    }
    // The merge's other side must be readable: its results were merged from it.
    auto source_loading = state::State::deserialize(repository, staged->parent_other());
    auto source = co_await std::move(source_loading);
    if (!source) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(source).error(), "Failed to deserialize revision state")));

    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_START, DravFileStageStartEventData{paths.size()}));
    auto counts = std::make_shared<st::StageCounts>();
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_PROGRESS, counts->event_data()));
    const auto root = repository->require_path();
    if (!root) co_return Out(Err(StageError(st::kinds::NotSupported{"repository context has no working-tree path"})));
    // Paths inside links are marked in the linked merge states the links pin.
    const link::LinkTrackerRef tracker = link::LinkTracker::make();
    for (const std::string& user_path : paths) {
        auto relative = RelativePath::new_from_user_path(root.value(), std::filesystem::path(user_path));
        if (!relative) {
            interface::send_path_ignored(user_path);
            DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path: " + user_path);
            continue;
        }
        DRAV_LOG_DEBUG(kTarget, "Stage merge options: StageOptions { case_change: " +
                                    std::to_string(static_cast<std::uint32_t>(options.case_change)) +
                                    ", node_flags: " + options.node_flags.to_string() + ", no_children: " +
                                    (options.no_children ? "true" : "false") + ", scan: " +
                                    (options.scan ? "true" : "false") + " }");
        rt::JoinSet<StageResult<void>> tasks;
        tasks.spawn(rt::ObservedTask<StageResult<void>>(st::stage_merge_path(root.value(), repository, staged, relative.value(), tracker)));
        std::optional<StageError> failure;
        while (auto finished = co_await tasks.join_next()) {
            try {
                auto outcome = finished->get();
                if (!outcome && !failure) failure = std::move(outcome).error();
            } catch (const std::exception& e) {
                if (!failure) failure = StageError::internal_with_context(drav_error_set::StringError{e.what()}, "Failed to join task");
            }
        }
        if (failure) co_return Out(Err(std::move(*failure)));
    }
    auto relinking = link::process_link_updates(repository, staged, tracker);
    auto relinked = co_await std::move(relinking);
    if (!relinked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(relinked).error(), "Failed to update link")));
    auto writing = staged->serialize(repository);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(written).error(), "Failed to serialize staged revision state")));
    auto storing = anchor::store_staged_anchor(*repository->working_copy(), written.value());
    auto stored = co_await std::move(storing);
    if (!stored) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(stored).error(), "Failed to serialize staged anchor")));
    DravFileStageStateEventData event{};
    const drav_base::Context id = repository->id();
    std::copy(id.bytes.begin(), id.bytes.end(), event.repository);
    std::copy(written.value().bytes.begin(), written.value().bytes.end(), event.staged);
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_STATE, event));
    co_return Out();
}

}  // namespace drav_revision::file::stage
