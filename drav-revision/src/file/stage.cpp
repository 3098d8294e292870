// Staging user paths: each path made repository-relative (a path outside the working copy is
// reported and skipped), its staging tasks run and drained with progress reports, and the
// staged state written back once when a counter moved.
#include "drav_revision/file/stage.h"

#include <algorithm>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/file/stage_layers.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/layer/operations.h"
#include "drav_revision/link/tracked.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/switch/switch_record.h"
#include "drav_storage/local/mutable_read_ahead.h"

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
    // The list names a dirty directory before the dirty paths below it, and staging a directory
    // walks everything under it on disk: a path below one already spawned is left to that walk.
    // Staged twice at once, a file was staged by both tasks now and then and reported twice.
    std::size_t spawned = 0;
    std::string covering;
    for (RelativePath& p : dirty) {
        const std::string_view name = p.as_str();
        if (!options.no_children && !covering.empty() && name.size() > covering.size() &&
            name.compare(0, covering.size(), covering) == 0 && name[covering.size()] == '/') {
            continue;
        }
        covering.assign(name);
        spawn_one(tasks, root, repository, staged, std::move(p), counts, options);
        ++spawned;
    }
    co_return Out(spawned);
}

// One mounted layer with the states a run stages into.
struct StageLayer {
    layer::Layer entry;
    layer::LayerStates states;
};

void send_staged_state(const drav_base::Context& repository, const Hash& staged) {
    DravFileStageStateEventData event{};
    std::copy(repository.bytes.begin(), repository.bytes.end(), event.repository);
    std::copy(staged.bytes.begin(), staged.bytes.end(), event.staged);
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_STATE, event));
}

// The one staging task of a path inside a layer: the walk starts at the layer's directory in the
// working tree and at the directory of the layer repository that it shows.
st::StageTask<void> stage_into_single_layer(Tasks& tasks, const std::shared_ptr<repository::RepositoryContext>& repository,
                                            const StageLayer& layer, std::string inner_path, st::CountsRef counts,
                                            st::StageOptions options) {
    using Out = StageResult<void>;
    const auto root = repository->require_path();
    if (!root) co_return Out(Err(StageError(st::kinds::NotSupported{"repository context has no working-tree path"})));
    auto target = RelativePath::new_from_initial_path(layer.entry.target_path);
    if (!target) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(target).error(), "Invalid path " + layer.entry.target_path)));
    auto source = RelativePath::new_from_initial_path(layer.entry.source_path);
    if (!source) co_return Out(Err(StageError::internal("Failed to construct layer relative path")));
    RelativePath inner;
    if (!inner_path.empty()) {
        if (auto parsed = RelativePath::new_from_initial_path(inner_path)) inner = std::move(parsed).value();
    }
    const std::shared_ptr<state::State> staged = layer.states.staged;
    auto finding = staged->find_node_link(layer.states.context, std::string(source.value().as_str()));
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(found).error(), "Failed to locate layer source base node")));
    auto resolving = state::resolve_link(found.value(), layer.states.context, staged);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(resolved).error(), "Failed to locate layer source base node")));
    auto [holder_repository, holder] = std::move(resolved).value();
    DRAV_LOG_DEBUG(kTarget, "Staging path in layer " + layer.entry.target_path + ": " + layer.entry.source_path + " / \"" +
                                std::string(inner.as_str()) + "\"");
    // The layer's own links are not followed through the working copy's tracker.
    options.link_tracker = nullptr;
    options.excluded_directories = nullptr;
    // The walk keeps working-tree paths (the layer's files are read through them) and names
    // the layer repository's nodes from its source directory on.
    tasks.spawn(rt::ObservedTask<StageResult<state::NodeLink>>(
        st::stage_filesystem_path(root.value(), holder_repository, holder, std::move(inner), std::move(counts), options,
                                  found.value().node, std::move(target).value())));
    co_return Out();
}

// A touched layer's staged state stored and recorded in "layer.toml" as the layer's staged one.
st::StageTask<void> write_back_layer(const std::shared_ptr<repository::RepositoryContext>& repository,
                                     const StageLayer& layer) {
    using Out = StageResult<void>;
    const std::shared_ptr<state::State>& staged = layer.states.staged;
    const Hash layer_current = layer.states.current->revision();
    const bool unchanged = staged->revision() == layer_current;
    staged->set_revision_number(0);
    staged->set_parent_self(layer_current);
    if (unchanged) {
        staged->set_parent_other(Hash());
        staged->set_metadata_hash(Hash());
    }
    auto writing = staged->serialize(layer.states.context);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(written).error(), "Failed to serialize staged revision state")));
    if (written.value() != layer.entry.current) {
        auto storing = layer::store_layer_staged(repository, layer.entry.target_path, layer.entry.repository, written.value());
        auto stored = co_await std::move(storing);
        if (!stored) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(stored).error(), "Failed to serialize new layer state")));
    }
    DRAV_LOG_DEBUG(kTarget, "Stored staged state " + written.value().to_string() + " for layer at " +
                                layer.entry.target_path + " currently at " + layer.entry.current.to_string());
    send_staged_state(layer.states.context->id(), written.value());
    co_return Out();
}

}  // namespace

// A switch stopped part way left files of two revisions in the tree. Staging them would make
// a staged state the commit refuses and that keeps the finishing switch from running, so the
// stage refuses first, with the same way out.
st::StageTask<void> refuse_during_interrupted_switch(const std::shared_ptr<repository::RepositoryContext>& repository) {
    auto recalling = repository::load_switch_record(repository);
    if (const auto interrupted = co_await std::move(recalling)) {
        auto telling = repository::interrupted_switch_report(repository, *interrupted);
        const std::string told = co_await std::move(telling);
        co_return StageResult<void>(Err(StageError(st::kinds::InvalidArguments{told})));
    }
    // The same for a merge whose writes were cut short: the tree may hold only part of it.
    // One stopped only before its own commit is whole: staging over it is staging over a merge.
    auto recalling_merge = merge::load_merge_realization(repository);
    if (const auto interrupted = co_await std::move(recalling_merge); interrupted && !interrupted->committing) {
        co_return StageResult<void>(Err(StageError(st::kinds::InvalidArguments{merge::interrupted_merge_text(*interrupted)})));
    }
    co_return StageResult<void>();
}

st::StageTask<Hash> stage(std::shared_ptr<repository::RepositoryContext> repository, std::vector<std::string> paths,
                          st::StageOptions options) {
    using Out = StageResult<Hash>;
    // A scanning stage of the whole tree looks up the record of every file it finds. The
    // read-ahead ends with this body, while the repository still holds the store.
    drav_storage::local::MutableReadAhead read_ahead;
    if (options.scan) {
        const auto root = repository->require_path();
        const bool whole_tree = root && std::any_of(paths.begin(), paths.end(), [&](const std::string& user_path) {
            auto relative = RelativePath::new_from_user_path(root.value(), std::filesystem::path(user_path));
            return relative && relative.value().is_root();
        });
        const auto& store = repository->mutable_store();
        if (whole_tree && store) read_ahead = drav_storage::local::MutableReadAhead(*store);
    }
    auto refusing = refuse_during_interrupted_switch(repository);
    if (auto allowed = co_await std::move(refusing); !allowed) co_return Out(Err(std::move(allowed).error()));
    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(loaded).error(), "Failed to deserialize repository state")));
    std::shared_ptr<state::State> current = loaded.value().current;
    std::shared_ptr<state::State> staged = loaded.value().staged ? loaded.value().staged : current;
    const Hash current_revision = current->revision();
    // Layers that cannot be listed count as none; a listed layer whose states cannot be read
    // ends the run.
    std::vector<StageLayer> layers;
    if (auto listed = layer::list(*repository)) {
        for (const layer::Layer& entry : listed.value()) {
            auto layer_loading = layer::deserialize_current_and_staged(entry, repository);
            auto layer_loaded = co_await std::move(layer_loading);
            if (!layer_loaded) {
                co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(layer_loaded).error(),
                                                                            "Failed to deserialize layer state")));
            }
            layers.push_back(StageLayer{entry, std::move(layer_loaded).value()});
        }
    }
    std::vector<std::string> targets;
    for (const StageLayer& l : layers) targets.push_back(l.entry.target_path);
    std::vector<std::size_t> touched;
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
        const StagePathClass place = classify_stage_path(relative.value().as_str(), targets);
        if (const auto* inside = std::get_if<InLayer>(&place)) {
            auto spawning = stage_into_single_layer(tasks, repository, layers[inside->index], inside->inner_path, counts, options);
            auto spawned = co_await std::move(spawning);
            if (!spawned) co_return Out(Err(std::move(spawned).error()));
            touched.push_back(inside->index);
        } else {
            st::StageOptions own_options = options;
            const auto* contains = std::get_if<ContainsLayers>(&place);
            if (contains) {
                auto excluded = std::make_shared<std::vector<std::string>>();
                for (std::size_t i : contains->indices) excluded->push_back(targets[i]);
                own_options.excluded_directories = std::move(excluded);
            }
            auto spawning = spawn_stage_tasks(tasks, root.value(), repository, staged, relative.value(), counts, own_options);
            auto spawned = co_await std::move(spawning);
            if (!spawned) co_return Out(Err(std::move(spawned).error()));
            main_tasks += spawned.value();
            if (contains) {
                for (std::size_t i : contains->indices) {
                    auto layer_spawning = stage_into_single_layer(tasks, repository, layers[i], std::string(), counts, options);
                    auto layer_spawned = co_await std::move(layer_spawning);
                    if (!layer_spawned) co_return Out(Err(std::move(layer_spawned).error()));
                    touched.push_back(i);
                }
            }
        }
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
        send_staged_state(repository->id(), written.value());
    }
    for (std::size_t i : touched) {
        auto writing = write_back_layer(repository, layers[i]);
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(std::move(written).error()));
    }
    co_return Out(result);
}

}  // namespace drav_revision::file::stage
