// Layers following a branch switch: every layer of "layer.toml" gets the target branch in its
// repository (created from the revision it is on when missing), is synchronised to the layer
// revision that belongs to the parent's new revision, and the new current revisions are
// written to "layer.toml" in one save at the end.
#include "drav_base/log/log.h"
#include "drav_revision/branch/create.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/layer/operations.h"
#include "drav_revision/switch/branch_switch.h"
#include "drav_revision/switch/find.h"
#include "drav_revision/util/time/retry.h"

namespace drav_revision::repository {

namespace kinds = drav_base::error;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using util::path::RelativePath;

namespace {

// Layers are handled one after another, in the order they are listed. For each,
// ensure_layer_branch answers whether to go on: true continues, false leaves that layer alone and
// an error ends the whole switch. The loop then picks a target revision, syncs the layer's tree
// and queues a PendingUpdate. The queue is applied to the configuration only after the loop, so
// the order of sync first and record later must be kept.
constexpr std::string_view kTarget = "drav_revision::repository";
using Out = drav_base::Result<void, RepositoryError>;

// The default argument is evaluated at the call site, so the error carries the caller's location
// and not this helper's.
template <class E>
RepositoryError fwd(E&& error, std::string_view text, std::source_location where = std::source_location::current()) {
    return drav_error_set::forward_error<RepositoryError>(std::forward<E>(error), text, where);
}

// One layer's new revision, held until the final save. Path and repository together identify the
// layer, which keeps two layers of one repository at different paths apart.
struct PendingUpdate {
    std::string target_path;
    drav_base::Partition repository;
    Hash current;
};

// The branch the revision was made on, from its revision metadata.
drav_base::runtime::Task<drav_base::Result<Context, RepositoryError>> branch_of(RepositoryRef context,
                                                                               const state::State& state) {
    using R = drav_base::Result<Context, RepositoryError>;
    // A state with a zero metadata hash reads as empty metadata here, so it is get_branch that
    // decides whether a branch is named.
    auto reading = find::load_revision_metadata(context, state.metadata_hash());
    auto read = co_await std::move(reading);
    if (!read) co_return R(Err(fwd(std::move(read).error(), "Failed to deserialize repository state")));
    auto named = read.value().get_branch();
    if (!named) co_return R(Err(fwd(std::move(named).error(), "Failed to deserialize repository state")));
    co_return R(named.value());
}

// Creates the target branch in the layer repository; false when the layer is to be skipped.
drav_base::runtime::Task<drav_base::Result<bool, RepositoryError>> ensure_layer_branch(RepositoryRef layer_context,
                                                                                      const layer::Layer& layer,
                                                                                      Context target_branch,
                                                                                      const std::string& name) {
    using R = drav_base::Result<bool, RepositoryError>;
    auto existing = branch::exist_local(layer_context, target_branch);
    if (co_await std::move(existing)) co_return R(true);
    auto loading = state::State::deserialize(layer_context, layer.current);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return R(Err(fwd(std::move(loaded).error(), "Failed to deserialize repository state")));
    auto branching = branch_of(layer_context, *loaded.value());
    auto current_branch = co_await std::move(branching);
    if (!current_branch) co_return R(Err(std::move(current_branch).error()));
    // The layer's revision was itself made on the target branch although no local record of that
    // branch exists. There is no other branch to fork from, so the layer is skipped.
    if (current_branch.value() == target_branch) co_return R(false);
    auto reading = branch::metadata_of(layer_context, current_branch.value());
    auto record = co_await std::move(reading);
    if (!record) co_return R(Err(fwd(std::move(record).error(), "Failed to load branch metadata")));
    branch::Stack stack = branch::stack(record.value());
    // The new branch's history begins with the point it forks from, followed by the older fork
    // points. For a layer at b7 on branch B whose stack is [A at a3], the result is [B at b7, A at
    // a3].
    stack.insert(stack.begin(), branch::StackEntry{loaded.value()->revision(), current_branch.value()});
    const std::string creator(interface::string_view(interface::execution_context()->options().identity));
    // Taken once, so that a retry under another name creates the branch with the same creator and
    // time.
    const auto now = static_cast<std::uint64_t>(util::time::timestamp());
    // The layer's branch gets the parent's branch id as well as its name. Later lookups go by that
    // id, which is why a different name can be used when this one is taken.
    auto creating = branch::create(stack, layer_context, name, std::string(), creator, target_branch, now, false, true);
    auto created = co_await std::move(creating);
    if (created) {
        DRAV_LOG_DEBUG(kTarget, "Created branch " + name + " in layer " + layer.repository.to_string());
        co_return R(true);
    }
    // Only a name conflict is worth another attempt. Any other failure is logged and leaves this
    // layer where it is, while the remaining layers still follow.
    if (!created.error().template get<kinds::BranchAlreadyExists>()) {
        DRAV_LOG_WARN(kTarget, "Failed to create branch in layer " + layer.repository.to_string() + ": " +
                                   created.error().inner());
        co_return R(false);
    }
    auto looking = branch::load_name_to_id(layer_context, name);
    auto looked = co_await std::move(looking);
    if (!looked) co_return R(Err(RepositoryError::internal("Failed to switch branch in layer")));
    // The name already belongs to the wanted id, so the branch is there and nothing has to be
    // created.
    if (looked.value() == target_branch) co_return R(true);
    const std::string fallback = layer_branch_name(name, Context::from_bytes(layer.repository.bytes));
    for (int attempt = 1; attempt <= 9; ++attempt) {
        // The first attempt uses the plain fallback and later ones add their number: fallback,
        // fallback-2, up to fallback-9.
        const std::string candidate = attempt == 1 ? fallback : fallback + "-" + std::to_string(attempt);
        auto retrying = branch::create(stack, layer_context, candidate, std::string(), creator, target_branch, now, false, true);
        auto retried = co_await std::move(retrying);
        if (retried) {
            DRAV_LOG_DEBUG(kTarget, "Created branch " + candidate + " in layer " + layer.repository.to_string() +
                                        " (name conflict)");
            co_return R(true);
        }
        // A failure other than a conflict would not be cured by a new name, so the loop stops and
        // the error below is returned. Unlike the failed first creation, that error ends the
        // switch for all layers.
        if (!retried.error().template get<kinds::BranchAlreadyExists>()) break;
    }
    co_return R(Err(RepositoryError::internal("Failed to switch branch in layer")));
}

}  // namespace

drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> layer_branch_switch(
    Hash target_state, Context target_branch, std::string branch_name, RepositoryRef repository, bool) {
    auto listing = layer::list(*repository);
    if (!listing) co_return Out(Err(fwd(std::move(listing).error(), "Failed to switch branch in layer")));
    const std::vector<layer::Layer> layers = std::move(listing).value();
    if (layers.empty()) co_return Out();
    const bool force = interface::execution_context()->options().force != 0;
    std::vector<PendingUpdate> updates;
    for (const layer::Layer& entry : layers) {
        // A zero staged hash, or one equal to the current revision, means nothing is staged.
        if (!entry.staged.is_zero() && entry.staged != entry.current) {
            if (!force) {
                co_return Out(Err(RepositoryError::internal("Layer has uncommitted staged changes, commit or use --force")));
            }
            // Storing the zero hash drops the staged state, in line with the test above that reads
            // zero as nothing staged.
            auto dropping = layer::store_layer_staged(repository, entry.target_path, entry.repository, Hash());
            if (auto dropped = co_await std::move(dropping); !dropped) {
                co_return Out(Err(fwd(std::move(dropped).error(), "Failed to switch branch in layer")));
            }
        }
        auto opening = repository->to_context_for(Context::from_bytes(entry.repository.bytes), false);
        RepositoryRef layer_context = co_await std::move(opening);
        // The entry and the name are passed by reference into a coroutine, so they must outlive
        // it; awaiting it in this iteration ensures that.
        auto ensuring = ensure_layer_branch(layer_context, entry, target_branch, branch_name);
        auto ensured = co_await std::move(ensuring);
        if (!ensured) co_return Out(Err(std::move(ensured).error()));
        if (!ensured.value()) continue;

        // Starting from the current revision makes a failed lookup of the latest one harmless:
        // target stays equal to current and the layer is skipped below.
        Hash target = entry.current;
        auto heading = layer::latest_revision(layer_context, target_branch);
        if (auto latest = co_await std::move(heading); latest) {
            target = latest.value();
            // Layers with metadata are matched against the parent's new state, starting at the
            // layer's latest revision. If no match is found, the latest revision stands, as it
            // does for layers without metadata. Failing to load the parent's state is different:
            // it ends the switch.
            if (entry.metadata) {
                auto loading = state::State::deserialize(repository, target_state);
                auto parent = co_await std::move(loading);
                if (!parent) co_return Out(Err(fwd(std::move(parent).error(), "Failed to deserialize repository state")));
                auto matching = layer::find_revision_match(repository, parent.value(), layer_context, latest.value(),
                                                           entry.metadata);
                if (auto matched = co_await std::move(matching); matched) target = matched.value().first;
            }
        }
        if (target == entry.current) continue;
        auto target_path = RelativePath::new_from_initial_path(entry.target_path);
        if (!target_path) co_return Out(Err(fwd(std::move(target_path).error(), "Failed to switch branch in layer")));
        auto source_path = RelativePath::new_from_initial_path(entry.source_path);
        if (!source_path) co_return Out(Err(fwd(std::move(source_path).error(), "Failed to switch branch in layer")));
        // Both ends of the move are loaded because sync takes the state the layer is on as well as
        // the one it goes to.
        auto current_loading = state::State::deserialize(layer_context, entry.current);
        auto current = co_await std::move(current_loading);
        if (!current) co_return Out(Err(fwd(std::move(current).error(), "Failed to deserialize repository state")));
        auto target_loading = state::State::deserialize(layer_context, target);
        auto target_layer_state = co_await std::move(target_loading);
        if (!target_layer_state) {
            co_return Out(Err(fwd(std::move(target_layer_state).error(), "Failed to deserialize repository state")));
        }
        auto syncing = layer::sync(layer_context, current.value(), target_layer_state.value(), target_path.value(),
                                   source_path.value());
        // A failed sync skips the update, so the configuration keeps naming the old revision for
        // this layer.
        if (auto synced = co_await std::move(syncing); !synced) {
            DRAV_LOG_WARN(kTarget, "Failed to sync layer " + entry.repository.to_string() + ": " + synced.error().inner());
            continue;
        }
        updates.push_back(PendingUpdate{entry.target_path, entry.repository, target});
    }
    if (updates.empty()) co_return Out();
    auto root = repository->require_path();
    if (!root) co_return Out(Err(RepositoryError(kinds::InvalidArguments{root.error()})));
    const auto path = layer::layer_config_path(root.value());
    // The configuration is loaded afresh because the list used by the loop is a snapshot from
    // before any staged hash was dropped; saving that snapshot would bring the old values back.
    auto loaded = layer::load_config(path);
    if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed to switch branch in layer")));
    layer::LayerConfig config = std::move(loaded).value();
    for (const PendingUpdate& update : updates) {
        for (layer::Layer& l : config.layers) {
            // Both fields must agree, and the first match ends the inner search. An update whose
            // layer is no longer in the configuration changes nothing.
            if (l.repository == update.repository && l.target_path == update.target_path) {
                l.current = update.current;
                break;
            }
        }
    }
    if (auto saved = layer::save_config(path, config); !saved) {
        co_return Out(Err(fwd(std::move(saved).error(), "Failed to switch branch in layer")));
    }
    std::string listed;
    for (const layer::Layer& l : config.layers) listed += (listed.empty() ? "" : ", ") + l.debug();
    // The count covers the updated layers, while the text lists every layer in the configuration,
    // so the two can differ.
    DRAV_LOG_DEBUG("drav_revision::layer", "Saved layer config (batch update, " + std::to_string(updates.size()) +
                                               " layers): LayerConfig { layers: [" + listed + "] }");
    co_return Out();
}

}  // namespace drav_revision::repository
