#include "drav_revision/layer/config.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "drav_revision/repository/directory.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_base/encoding/toml_string.h"
#include "drav_storage/local/file_io.h"

namespace drav_revision::layer {

namespace fs = std::filesystem;
using drav_base::Err;
using drav_error_set::StringError;

namespace {

constexpr const char *kLoadFailed = "Failed to load configuration";
constexpr const char *kSaveFailed = "Failed to save configuration";

LayerError load_failure(std::string cause) {
  return LayerError::internal_with_context(StringError{std::move(cause)}, kLoadFailed);
}


// A required string key of one layer table.
drav_base::Result<std::string, std::string> required(const toml::table &t, std::string_view key) {
  const toml::node *node = t.get(key);
  if (!node) return Err(std::string("missing field `") + std::string(key) + "`");
  const auto *text = node->as_string();
  if (!text) return Err(std::string("invalid type for `") + std::string(key) + "`: expected a string");
  return text->get();
}

template <class Id>
drav_base::Result<Id, std::string> hex_of(const toml::table &t, std::string_view key) {
  auto text = required(t, key);
  if (!text) return Err(std::move(text).error());
  if (text.value().size() != Id::kSize * 2) {
    return Err(std::string("invalid `") + std::string(key) + "`: expected " + std::to_string(Id::kSize * 2) +
               " hexadecimal digits");
  }
  auto parsed = Id::from_str(text.value());
  if (!parsed) return Err(std::string("invalid `") + std::string(key) + "`: " + parsed.error().message());
  return parsed.value();
}

drav_base::Result<Layer, std::string> layer_of(const toml::table &t) {
  Layer layer;
  auto target = required(t, "target_path");
  if (!target) return Err(std::move(target).error());
  layer.target_path = target.value();
  auto source = required(t, "source_path");
  if (!source) return Err(std::move(source).error());
  layer.source_path = source.value();
  auto repository = hex_of<drav_base::Partition>(t, "repository");
  if (!repository) return Err(std::move(repository).error());
  layer.repository = repository.value();
  if (const toml::node *node = t.get("metadata")) {
    const auto *text = node->as_string();
    if (!text) return Err(std::string("invalid type for `metadata`: expected a string"));
    layer.metadata = text->get();
  }
  auto current = hex_of<drav_base::Hash>(t, "current");
  if (!current) return Err(std::move(current).error());
  layer.current = current.value();
  auto staged = hex_of<drav_base::Hash>(t, "staged");
  if (!staged) return Err(std::move(staged).error());
  layer.staged = staged.value();
  return layer;
}

}  // namespace

std::string Layer::debug() const {
  return "Layer { target_path: " + drav_base::encoding::toml_basic_string(target_path) + ", source_path: " + drav_base::encoding::toml_basic_string(source_path) +
         ", repository: " + repository.to_string() + ", metadata: " + (metadata ? "Some(" + drav_base::encoding::toml_basic_string(*metadata) + ")" : "None") +
         ", current: " + current.to_string() + ", staged: " + staged.to_string() + " }";
}

fs::path layer_config_path(const fs::path &root) {
  return repository::repository_directory(root, repository::detect_format(root)) / "layer.toml";
}

LayerResult<LayerConfig> load_config(const fs::path &path) {
  std::error_code ec;
  // Only a file that is not there reads as no layers; one that is there but cannot be read
  // must not be taken for an empty list, which the next save would write over it.
  const fs::file_status status = fs::status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return LayerConfig{};
    return Err(load_failure(ec.message()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(load_failure(std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad() || status.type() == fs::file_type::directory) return Err(load_failure("Is a directory (os error 21)"));
  const std::string text = buffer.str();
  if (!util::encoding::is_valid_utf8(text)) return Err(load_failure("stream did not contain valid UTF-8"));
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error &error) {
    return Err(load_failure(std::string(error.description())));
  }
  const toml::node *layers = root.get("layers");
  if (!layers) return Err(load_failure("missing field `layers`"));
  const toml::array *array = layers->as_array();
  if (!array) return Err(load_failure("invalid type for `layers`: expected an array"));
  LayerConfig config;
  for (const toml::node &element : *array) {
    const toml::table *table = element.as_table();
    if (!table) return Err(load_failure("invalid type for a layer: expected a table"));
    auto layer = layer_of(*table);
    if (!layer) return Err(load_failure(std::move(layer).error()));
    config.layers.push_back(std::move(layer).value());
  }
  return config;
}

std::string format_config(const LayerConfig &config) {
  if (config.layers.empty()) return "layers = []\n";
  std::string out;
  for (const Layer &layer : config.layers) {
    if (!out.empty()) out += "\n";
    out += "[[layers]]\n";
    out += "target_path = " + drav_base::encoding::toml_basic_string(layer.target_path) + "\n";
    out += "source_path = " + drav_base::encoding::toml_basic_string(layer.source_path) + "\n";
    out += "repository = " + drav_base::encoding::toml_basic_string(layer.repository.to_string()) + "\n";
    if (layer.metadata) out += "metadata = " + drav_base::encoding::toml_basic_string(*layer.metadata) + "\n";
    out += "current = " + drav_base::encoding::toml_basic_string(layer.current.to_string()) + "\n";
    out += "staged = " + drav_base::encoding::toml_basic_string(layer.staged.to_string()) + "\n";
  }
  return out;
}

LayerResult<void> save_config(const fs::path &path, const LayerConfig &config) {
  const std::string text = format_config(config);
  // Through a temporary file renamed into place: a failed save leaves the old list whole.
  const std::error_code error = drav_storage::local::replace_file(
      path, std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()), true);
  if (error) return Err(LayerError::internal_with_context(StringError{error.message()}, kSaveFailed));
  return {};
}

LayerResult<std::vector<Layer>> list(const repository::RepositoryContext &repository) {
  auto root = repository.require_path();
  if (!root) return Err(LayerError(kinds::InvalidArguments{root.error()}));
  auto loaded = load_config(layer_config_path(root.value()));
  if (!loaded) return Err(std::move(loaded).error());
  return std::move(loaded).value().layers;
}

}  // namespace drav_revision::layer
