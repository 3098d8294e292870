// Layer synchronisation: a layer's files brought from one layer revision to another, and every
// layer of a parent moved to the layer revision that belongs to the parent's revision.
#include "drav_base/log/log.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/layer/operations.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/state/diff/diff.h"

namespace drav_revision::layer {

namespace kinds = drav_base::error;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using state::State;
using util::path::RelativePath;

namespace {

constexpr std::string_view kTarget = "drav_revision::layer";

template <class E>
LayerError fwd(E &&error, std::string_view text, std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<LayerError>(std::forward<E>(error), text, where);
}

}  // namespace

// Takes the difference between two states of one repository, checks it against the files on disk
// and applies it. The config is not touched here: the caller records the new revision once this
// has succeeded, as sync_all does.
LayerTask<void> sync(repository::RepositoryRef context, std::shared_ptr<State> source_state,
                     std::shared_ptr<State> target_state, RelativePath target_path, RelativePath source_path) {
  using Out = LayerResult<void>;
  auto progress = std::make_shared<fs::SyncProgress>();
  DRAV_LOG_INFO(kTarget, "Calculating deltas " + std::to_string(source_state->revision_number()) + " -> " +
                             std::to_string(target_state->revision_number()));
  std::optional<RelativePath> scope;
  // A root source path covers the whole tree, so the scope stays absent and the diff is not
  // narrowed.
  if (!source_path.is_root()) scope = source_path;
  auto diffing = state::diff_collect(context, source_state, context, target_state, scope, 2);
  auto diffed = co_await std::move(diffing);
  if (!diffed) co_return Out(Err(fwd(std::move(diffed).error(), "Failed to calculate state diff when synchronizing")));
  // Remapping a layer's paths from its source path to another target path is not supported.
  if (target_path.as_str() != source_path.as_str()) co_return Out(Err(LayerError::internal("Not implemented")));
  auto changes = std::make_shared<const std::vector<change::NodeChange>>(std::move(diffed).value());
  // One operation is shared by the check and the writing below.
  auto operation = fs::begin_working_copy_operation(context);
  const bool force = interface::execution_context()->options().force != 0;
  // With force the local files are not checked first, and an empty change list has nothing to
  // check.
  if (!changes->empty() && !force) {
    DRAV_LOG_INFO(kTarget, "Verifying " + std::to_string(changes->size()) + " layer changes with local file system");
    auto verifying = fs::verify_filesystem_for_changes(changes, context, operation, source_state,
                                                       std::make_shared<const fs::SyncOptions>());
    auto verified = co_await std::move(verifying);
    if (!verified) {
      co_return Out(Err(fwd(std::move(verified).error(), "Failed to verify file system during layer sync")));
    }
    // The verified list replaces the computed one, so what gets applied is what verification
    // returned.
    changes = verified.value();
  }
  auto realizing = fs::realize_changes(nullptr, context, operation, changes, progress, false, false);
  auto realized = co_await std::move(realizing);
  if (!realized) co_return Out(Err(fwd(std::move(realized).error(), "Failed to sync layer files")));
  co_return Out();
}

// Layers are handled one after another and the first error stops the run. Layers before it are
// already synced and recorded, so a repeated call passes over those whose target is still the
// same.
LayerTask<void> sync_all(repository::RepositoryRef repository, std::shared_ptr<State> parent_state, Context branch) {
  using Out = LayerResult<void>;
  auto layers = list(*repository);
  if (!layers) co_return Out(Err(std::move(layers).error()));
  for (const Layer &layer : layers.value()) {
    auto loading = deserialize_current_and_staged(layer, repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    const LayerStates states = std::move(loaded).value();
    // The same branch id is looked up in the repository of each layer in turn.
    auto heading = latest_revision(states.context, branch);
    auto head = co_await std::move(heading);
    if (!head) co_return Out(Err(std::move(head).error()));
    // With no `metadata` key in the layer's entry the head itself comes back; with one, the
    // history is searched back from the head.
    auto matching = find_revision_match(repository, parent_state, states.context, head.value(), layer.metadata);
    auto matched = co_await std::move(matching);
    if (!matched) co_return Out(Err(std::move(matched).error()));
    const Hash target = matched.value().first;
    // The config already names this revision, so neither files nor config are touched.
    if (target == layer.current) continue;
    auto target_loading = State::deserialize(states.context, target);
    auto target_state = co_await std::move(target_loading);
    if (!target_state) co_return Out(Err(fwd(std::move(target_state).error(), "Failed deserializing state")));
    auto target_path = RelativePath::new_from_initial_path(layer.target_path);
    auto source_path = RelativePath::new_from_initial_path(layer.source_path);
    if (!target_path || !source_path) co_return Out(Err(LayerError::internal("Invalid layer path configuration")));
    // The diff starts from `current`; a staged revision plays no part in it.
    auto syncing = sync(states.context, states.current, target_state.value(), target_path.value(), source_path.value());
    if (auto synced = co_await std::move(syncing); !synced) {
      co_return Out(Err(fwd(std::move(synced).error(), "Failed to synchornize a layer")));
    }
    // Recorded after the files are in place. Were it stored first, a failed sync would leave the
    // config naming a revision the files never reached, and the comparison above would skip the
    // layer next time. The nullopt keeps `staged` unchanged.
    auto storing = store_layer_current(repository, layer.target_path, layer.repository, target, std::nullopt);
    if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  }
  co_return Out();
}

}  // namespace drav_revision::layer
