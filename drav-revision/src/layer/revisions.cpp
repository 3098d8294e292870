// The layer revisions: the `current` and `staged` fields of "layer.toml" entries, the layer's
// two states, the latest revision of a layer branch, and the layer revision that belongs to a
// parent revision through a shared revision-metadata value.
#include "drav_base/log/log.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/layer/operations.h"
#include "drav_revision/switch/find.h"

namespace drav_revision::layer {

namespace kinds = drav_base::error;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Partition;
using state::State;

namespace {

constexpr std::string_view kTarget = "drav_revision::layer";

template <class E>
LayerError fwd(E &&error, std::string_view text, std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<LayerError>(std::forward<E>(error), text, where);
}

// Loads the config, lets `change` edit the first entry whose repository and target path both
// match, and saves the whole config back. A zero `id` is no wildcard here, unlike in
// resolve_layer_index. The config is read afresh on each call, so what earlier stores wrote is
// carried along.
template <class Change>
LayerTask<void> store_entry(repository::RepositoryRef repository, std::string target_path, Partition id,
                            Change change) {
  using Out = LayerResult<void>;
  auto root = repository->require_path();
  if (!root) co_return Out(Err(LayerError(kinds::InvalidArguments{root.error()})));
  const auto path = layer_config_path(root.value());
  auto loaded = load_config(path);
  if (!loaded) co_return Out(Err(std::move(loaded).error()));
  LayerConfig config = std::move(loaded).value();
  for (Layer &layer : config.layers) {
    if (layer.repository != id || layer.target_path != target_path) continue;
    // `layer` refers into `config`, so the edit reaches the save below; a loop over copies would
    // lose it.
    change(layer);
    if (auto saved = save_config(path, config); !saved) co_return Out(Err(std::move(saved).error()));
    std::string all;
    for (const Layer &l : config.layers) all += (all.empty() ? "" : ", ") + l.debug();
    DRAV_LOG_DEBUG(kTarget, "Saved layer config: LayerConfig { layers: [" + all + "] }");
    co_return Out();
  }
  co_return Out(Err(LayerError(kinds::LayerNotFound{})));
}

// The value a revision's metadata holds under `key`.
LayerTask<std::vector<std::uint8_t>> metadata_value(repository::RepositoryRef context, Hash revision,
                                                    const std::string &key) {
  using Out = LayerResult<std::vector<std::uint8_t>>;
  auto loading = State::deserialize(context, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed deserializing state")));
  auto reading = find::load_revision_metadata(context, loaded.value()->metadata_hash());
  auto read = co_await std::move(reading);
  if (!read) co_return Out(Err(fwd(std::move(read).error(), "Failed to deserialize revision metadata")));
  auto value = read.value().get(key);
  if (!value) co_return Out(Err(fwd(std::move(value).error(), "Failed to get the metadata value for revision link")));
  // The bytes are copied out because `read` ends with this coroutine.
  co_return Out(std::vector<std::uint8_t>(value.value().begin(), value.value().end()));
}

}  // namespace

// With a non-zero `repository`, path and repository must both match. With a zero one the path
// alone decides and has to be unique: given entries ("lib", A) and ("lib", B), asking for "lib"
// alone fails at the second, while asking for "lib" with B gives index 1.
LayerResult<std::size_t> resolve_layer_index(const std::vector<Layer> &layers, std::string_view target_path,
                                             const Partition &repository) {
  using Out = LayerResult<std::size_t>;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].target_path != target_path) continue;
    if (!repository.is_zero()) {
      if (layers[i].repository == repository) return Out(i);
      continue;
    }
    if (found) {
      return Out(Err(LayerError(kinds::InvalidArguments{"Multiple layers configured at '" + std::string(target_path) +
                                                        "', specify a source repository to disambiguate"})));
    }
    found = i;
  }
  if (!found) return Out(Err(LayerError(kinds::LayerNotFound{})));
  return Out(*found);
}

// An absent `staged` leaves the entry's staged revision as it is, while a present one overwrites
// it. Storing a zero hash there makes deserialize_current_and_staged fall back to `current`.
LayerTask<void> store_layer_current(repository::RepositoryRef repository, std::string target_path, Partition id,
                                    Hash current, std::optional<Hash> staged) {
  // The lambda refers to this coroutine's own parameters, which stay alive because the coroutine
  // waits for store_entry before it finishes.
  auto storing = store_entry(std::move(repository), std::move(target_path), id, [&](Layer &layer) {
    layer.current = current;
    if (staged) layer.staged = *staged;
  });
  co_return co_await std::move(storing);
}

LayerTask<void> store_layer_staged(repository::RepositoryRef repository, std::string target_path, Partition id,
                                   Hash staged) {
  auto storing = store_entry(std::move(repository), std::move(target_path), id,
                             [&](Layer &layer) { layer.staged = staged; });
  co_return co_await std::move(storing);
}

// `layer` is a reference that is read again after suspension points, so the caller must keep it
// alive until the task has finished.
LayerTask<LayerStates> deserialize_current_and_staged(const Layer &layer, repository::RepositoryRef repository) {
  using Out = LayerResult<LayerStates>;
  auto opening = repository->to_context_for(Context::from_bytes(layer.repository.bytes), false);
  repository::RepositoryRef context = co_await std::move(opening);
  auto loading = State::deserialize(context, layer.current);
  auto current = co_await std::move(loading);
  if (!current) co_return Out(Err(fwd(std::move(current).error(), "Failed deserializing state")));
  // With no staged revision both results share one State object, so a change made through one is
  // visible through the other.
  std::shared_ptr<State> staged = current.value();
  if (!layer.staged.is_zero()) {
    auto staged_loading = State::deserialize(context, layer.staged);
    auto loaded = co_await std::move(staged_loading);
    if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed deserializing state")));
    staged = loaded.value();
  }
  co_return Out(LayerStates{context, current.value(), staged});
}

// Picks the newer of the local and the remote latest revision of `branch`. Trouble with one side
// is no error as long as the other gives an answer; a zero hash stands for no answer.
LayerTask<Hash> latest_revision(repository::RepositoryRef context, Context branch) {
  using Out = LayerResult<Hash>;
  Hash local;
  {
    auto reading = branch::load_latest(context, branch);
    auto read = co_await std::move(reading);
    if (read) local = read.value();
  }
  // Without a connection the remote keeps the local value, so the equality test below settles on
  // local.
  Hash remote = local;
  auto connecting = context->remote_connection();
  auto connection = co_await std::move(connecting);
  if (connection) {
    auto reading = branch::load_remote_latest(connection.value(), context->id(), branch);
    auto read = co_await std::move(reading);
    remote = read ? read.value() : Hash();
  }
  if (local.is_zero() && remote.is_zero()) {
    co_return Out(Err(LayerError::internal("Failed to find latest revision for layer branch")));
  }
  if (local.is_zero()) co_return Out(remote);
  if (remote.is_zero() || remote == local) co_return Out(local);
  auto local_loading = State::deserialize(context, local);
  auto local_state = co_await std::move(local_loading);
  if (!local_state) co_return Out(remote);
  auto remote_loading = State::deserialize(context, remote);
  auto remote_state = co_await std::move(remote_loading);
  if (!remote_state) co_return Out(local);
  // Two different hashes are ordered by revision number: local 9 against remote 7 gives local, 7
  // against 9 gives remote, and equal numbers go to remote.
  co_return Out(local_state.value()->revision_number() > remote_state.value()->revision_number() ? local : remote);
}

// Finds the revision of `target` that holds the same metadata value under `key` as the source
// revision. The pair is (target revision, source revision), in that order. The search goes back
// from `target_start`, so of several matches the newest is returned.
LayerTask<std::pair<Hash, Hash>> find_revision_match(repository::RepositoryRef source,
                                                     std::shared_ptr<State> source_state,
                                                     repository::RepositoryRef target, Hash target_start,
                                                     std::optional<std::string> key) {
  using Out = LayerResult<std::pair<Hash, Hash>>;
  // Without a key there is nothing to compare, and `target_start` is the answer as it stands.
  if (!key) {
    DRAV_LOG_DEBUG(kTarget, "Layer has no metadata link, use latest revision " + target_start.to_string());
    co_return Out(std::make_pair(target_start, source_state->revision()));
  }
  const auto &options = interface::execution_context()->options();
  // A zero option selects the default of 1000 revisions; it means neither an unlimited nor an
  // empty search.
  const std::uint32_t limit = options.search_limit == 0 ? 1000 : options.search_limit;
  DRAV_LOG_DEBUG(kTarget, "Find revision with matching metadata: " + *key + " (search limit: " +
                              std::to_string(limit) + ", search nearest: false)");
  const Hash source_revision = source_state->revision();
  auto valuing = metadata_value(source, source_revision, *key);
  auto wanted = co_await std::move(valuing);
  if (!wanted) co_return Out(Err(std::move(wanted).error()));
  // The target history newest first, in batches, until a match or the limit.
  std::uint32_t examined = 0;
  Hash next = target_start;
  // If the first batch is r9, r8, r7, the next one is asked for at r7 and may hold r7, r6, r5. Its
  // first entry is skipped, so `examined` goes from 3 to 5 and no revision is counted twice.
  while (!next.is_zero() && examined < limit) {
    auto batching = find::batch_load_history(target, next);
    std::vector<Hash> batch = co_await std::move(batching);
    // A batch starts with the revision it was asked for: skip the repeat after the first.
    const std::size_t skip = examined == 0 ? 0 : 1;
    // A batch with nothing beyond the repeat means the history has ended; without this exit the
    // loop would ask for the same revision again.
    if (batch.size() <= skip) break;
    // The limit is tested for each revision, so a long batch can be cut off in the middle.
    for (std::size_t i = skip; i < batch.size() && examined < limit; ++i, ++examined) {
      auto reading = metadata_value(target, batch[i], *key);
      auto value = co_await std::move(reading);
      // A revision whose value cannot be read ends the search with that error; it is not stepped
      // over.
      if (!value) co_return Out(Err(std::move(value).error()));
      if (value.value() == wanted.value()) {
        DRAV_LOG_DEBUG(kTarget, "Found matching metadata for source revision " + source_revision.to_string() +
                                    " target revision " + batch[i].to_string());
        co_return Out(std::make_pair(batch[i], source_revision));
      }
    }
    next = batch.back();
  }
  // Reached both when the history runs out and when the limit is hit.
  co_return Out(Err(LayerError::internal("Failed to find matching revision for link metadata")));
}

}  // namespace drav_revision::layer
