#pragma once
// The layers of a repository, recorded in "layer.toml" in its repository directory: one table
// per layer under [[layers]], in the order they were added. The file is written whole through
// a temporary file renamed into place, so an interrupted save keeps the previous list.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/types/hash.h"
#include "drav_revision/layer/errors.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::layer {

struct Layer {
  std::string target_path;  // where the layer shows in the parent, repository-relative
  std::string source_path;  // the directory of the layer repository shown there
  drav_base::Partition repository;
  std::optional<std::string> metadata;  // the revision-metadata key tying parent and layer revisions
  drav_base::Hash current;
  drav_base::Hash staged;  // zero: nothing staged

  bool operator==(const Layer &) const = default;
  // "Layer { target_path: ..., source_path: ..., repository: ..., metadata: ..., current: ..., staged: ... }".
  std::string debug() const;
};

struct LayerConfig {
  std::vector<Layer> layers;
  bool operator==(const LayerConfig &) const = default;
};

template <class T>
using LayerResult = drav_base::Result<T, LayerError>;

// "layer.toml" in the repository directory of the working-tree root (".zorq" when that
// directory exists, else ".drav"). Nothing is created or checked.
std::filesystem::path layer_config_path(const std::filesystem::path &root);

// A missing file (or repository directory) is an empty list; a file that cannot be read or
// parsed fails with "Failed to load configuration".
LayerResult<LayerConfig> load_config(const std::filesystem::path &path);
// The text the file holds for `config`.
std::string format_config(const LayerConfig &config);
LayerResult<void> save_config(const std::filesystem::path &path, const LayerConfig &config);

// The repository's layers in file order.
LayerResult<std::vector<Layer>> list(const repository::RepositoryContext &repository);

}  // namespace drav_revision::layer
