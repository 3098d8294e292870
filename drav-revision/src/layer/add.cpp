// Adding a layer: a directory of another repository, at the layer revision that belongs to the
// parent's revision, copied into a path of the parent's working tree and recorded in
// "layer.toml".
#include <filesystem>

#include "drav.h"
#include "drav_base/log/log.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/layer/events.h"
#include "drav_revision/layer/operations.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/working_files.h"

namespace drav_revision::layer {

namespace kinds = drav_base::error;
namespace stdfs = std::filesystem;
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

std::string debug_path(const RelativePath &path) { return "\"" + std::string(path.as_str()) + "\""; }

}  // namespace

LayerTask<void> add(repository::RepositoryRef repository, RelativePath target_path, Context layer_repository,
                    RelativePath source_path, std::optional<std::string> metadata) {
  using Out = LayerResult<void>;
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed deserializing state")));
  const state::CurrentAndStaged states = std::move(loaded).value();
  const std::shared_ptr<State> parent_state = states.staged ? states.staged : states.current;
  DRAV_LOG_DEBUG(kTarget, "Resolve repository layer source " + layer_repository.to_string() + " path " +
                              debug_path(source_path));
  auto opening = repository->to_context_for(layer_repository, false);
  repository::RepositoryRef layer = co_await std::move(opening);
  auto connecting = layer->remote_connection();
  auto connection = co_await std::move(connecting);
  if (!connection) co_return Out(Err(fwd(std::move(connection).error(), "Not connected")));

  // The refusal of a layer already mounted there comes before any request to the server.
  auto root = repository->require_path();
  if (!root) co_return Out(Err(LayerError(kinds::InvalidArguments{root.error()})));
  const stdfs::path config_path = layer_config_path(root.value());
  auto config = load_config(config_path);
  if (!config) co_return Out(Err(std::move(config).error()));
  const std::string target_text(target_path.as_str());
  for (const Layer &existing : config.value().layers) {
    if (existing.repository.bytes == layer_repository.bytes && existing.target_path == target_text) {
      co_return Out(Err(LayerError(kinds::AlreadyLinked{})));
    }
  }

  Hash head;
  auto heading = branch::load_remote_latest(connection.value(), layer_repository, states.branch);
  auto latest = co_await std::move(heading);
  if (latest) {
    DRAV_LOG_DEBUG(kTarget, "Layer repository branch exists, remote latest revision " + latest.value().to_string());
    head = latest.value();
  } else if (!latest.error().get<kinds::BranchNotFound>()) {
    co_return Out(Err(fwd(std::move(latest).error(), "Failed to load layer branch latest revision")));
  } else {
    auto creating = link::create_branch(repository, layer, connection.value(), states.branch);
    auto created = co_await std::move(creating);
    if (!created) co_return Out(Err(fwd(std::move(created).error(), "Failed to create branch in layer repository")));
    DRAV_LOG_DEBUG(kTarget, "Layer repository branch " + states.branch.to_string() + " created at latest revision " +
                                created.value().to_string());
    head = created.value();
  }

  DRAV_LOG_DEBUG(kTarget, "Find matching revision");
  auto matching = find_revision_match(repository, parent_state, layer, head, metadata);
  auto matched = co_await std::move(matching);
  if (!matched) co_return Out(Err(std::move(matched).error()));
  const Hash revision = matched.value().first;

  DRAV_LOG_DEBUG(kTarget, "Load layer revision state " + revision.to_string());
  auto layer_loading = State::deserialize(layer, revision);
  auto layer_state = co_await std::move(layer_loading);
  if (!layer_state) co_return Out(Err(fwd(std::move(layer_state).error(), "Failed deserializing state")));
  DRAV_LOG_DEBUG(kTarget, "Find layer revision source node for " + debug_path(source_path));
  auto finding = layer_state.value()->find_node_link(layer, std::string(source_path.as_str()));
  auto found = co_await std::move(finding);
  if (!found) {
    if (found.error().get<kinds::NodeNotFound>()) {
      co_return Out(Err(LayerError::internal("Invalid path " + debug_path(source_path))));
    }
    co_return Out(Err(fwd(std::move(found).error(), "Invalid path " + debug_path(source_path))));
  }
  DRAV_LOG_DEBUG(kTarget, "Layer revision source node is " + found.value().to_string());
  if (found.value().is_invalid()) co_return Out(Err(LayerError::internal("Invalid path " + debug_path(source_path))));
  if (found.value().repository.bytes != layer_repository.bytes) {
    co_return Out(Err(LayerError::internal(
        "Layer path is in a linked repository itself, create the layer using the target repository directly")));
  }
  auto reading = layer_state.value()->node(layer, found.value().node);
  auto record = co_await std::move(reading);
  if (!record) co_return Out(Err(fwd(std::move(record).error(), "Failed deserializing state")));
  if (record.value().is_file() || record.value().is_link()) {
    co_return Out(Err(LayerError::internal("Layer target path must be a directory in the layer repository")));
  }

  Layer entry;
  entry.target_path = target_text;
  entry.source_path = std::string(source_path.as_str());
  entry.repository = drav_base::Partition::from_bytes(layer_repository.bytes);
  entry.metadata = metadata;
  entry.current = revision;
  LayerConfig updated = config.value();
  updated.layers.push_back(entry);

  {
    DravLayerAddEventData data{};
    data.target_path = interface::string_from(entry.target_path);
    std::copy(layer_repository.bytes.begin(), layer_repository.bytes.end(), data.repository);
    data.source_path = interface::string_from(entry.source_path);
    if (metadata) data.metadata = interface::string_from(*metadata);
    std::copy(revision.bytes.begin(), revision.bytes.end(), data.revision);
    interface::send_event(interface::Event::make(DRAV_EVENT_LAYER_ADDED, data));
  }
  const stdfs::path directory = target_path.to_absolute_path(root.value());
  auto making = util::fs::on_blocking_pool(
      [directory]() { return util::fs::create_folders_body(directory); },
      std::optional<std::error_code>());
  auto made = co_await std::move(making);
  if (!made || *made) {
    co_return Out(Err(LayerError::internal_with_context(
        drav_error_set::StringError{made ? made->message() : std::string("background task failed")},
        "Failed to create the target directory for layer")));
  }
  auto cloning = link::realize_link_pin_change(repository, layer, Hash(), revision, target_path, found.value().node);
  auto cloned = co_await std::move(cloning);
  if (!cloned) co_return Out(Err(fwd(std::move(cloned).error(), "Failed cloning target layer")));
  if (auto saved = save_config(config_path, updated); !saved) co_return Out(Err(std::move(saved).error()));
  co_return Out();
}

}  // namespace drav_revision::layer
