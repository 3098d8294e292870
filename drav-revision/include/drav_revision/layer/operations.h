#pragma once
// The layer operations: adding and removing a layer, the layer revisions kept in "layer.toml",
// the choice of the layer revision that belongs to a parent revision, and moving a layer's
// files from one layer revision to another.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "drav_base/runtime/task.h"
#include "drav_revision/layer/config.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::layer {

template <class T>
using LayerTask = drav_base::runtime::Task<LayerResult<T>>;

// Mounts `source_path` of the layer repository at `target_path`, records the layer and sends
// kind 114.
LayerTask<void> add(repository::RepositoryRef repository, util::path::RelativePath target_path,
                    drav_base::Context layer_repository, util::path::RelativePath source_path,
                    std::optional<std::string> metadata);

// Deletes the layer's files (or, with `purge`, its whole directory), drops its entry and sends
// kind 116. Local modifications refuse unless the call is forced.
LayerTask<void> remove(repository::RepositoryRef repository, util::path::RelativePath target_path,
                       drav_base::Partition layer_repository, bool purge);

// The entry chosen by target path and, when not zero, repository.
LayerResult<std::size_t> resolve_layer_index(const std::vector<Layer> &layers, std::string_view target_path,
                                             const drav_base::Partition &repository);

// Rewrite `current` (and `staged` when given) or `staged` of the entry (repository, target path).
LayerTask<void> store_layer_current(repository::RepositoryRef repository, std::string target_path,
                                    drav_base::Partition layer_repository, drav_base::Hash current,
                                    std::optional<drav_base::Hash> staged);
LayerTask<void> store_layer_staged(repository::RepositoryRef repository, std::string target_path,
                                   drav_base::Partition layer_repository, drav_base::Hash staged);

struct LayerStates {
    repository::RepositoryRef context;
    std::shared_ptr<state::State> current;
    std::shared_ptr<state::State> staged;  // the current state when nothing is staged
};
LayerTask<LayerStates> deserialize_current_and_staged(const Layer &layer, repository::RepositoryRef repository);

// The newer of the local and the server's head of a layer branch.
LayerTask<drav_base::Hash> latest_revision(repository::RepositoryRef layer_context, drav_base::Context branch);

// The layer revision whose metadata value under `key` equals the source revision's, searched
// from `target_start` back through the layer's history: (target, source). Without a key, the
// target start itself.
LayerTask<std::pair<drav_base::Hash, drav_base::Hash>> find_revision_match(
    repository::RepositoryRef source, std::shared_ptr<state::State> source_state, repository::RepositoryRef target,
    drav_base::Hash target_start, std::optional<std::string> key);

// Brings the layer's files from `source_state` to `target_state`.
LayerTask<void> sync(repository::RepositoryRef layer_context, std::shared_ptr<state::State> source_state,
                     std::shared_ptr<state::State> target_state, util::path::RelativePath target_path,
                     util::path::RelativePath source_path);

// After the parent moved to `parent_state`: every layer is brought to its matching revision
// on the parent's branch and its `current` recorded. Failures end the walk.
LayerTask<void> sync_all(repository::RepositoryRef repository, std::shared_ptr<state::State> parent_state,
                         drav_base::Context branch);

}  // namespace drav_revision::layer
