// Removing a layer: its files (or its whole directory) deleted from the working tree and its
// entry dropped from "layer.toml". Local modifications refuse the removal unless forced.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "drav.h"
#include "drav_base/log/log.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/layer/events.h"
#include "drav_revision/layer/operations.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/working_files.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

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

// The default `where` is evaluated at the call, so a forwarded error carries the location of the
// caller and not of this helper.
template <class E>
LayerError fwd(E &&error, std::string_view text, std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<LayerError>(std::forward<E>(error), text, where);
}

// What walk_layer_subtree gathers through its recursion and remove() acts on afterwards. `kept`
// has to be filled before the walk starts, because files are tested against it as they are met.
struct Walk {
  repository::RepositoryRef context;
  std::shared_ptr<State> state;
  stdfs::path root;
  std::vector<RelativePath> files;
  std::vector<RelativePath> directories;
  std::vector<std::string> modifications;
  // Paths at or below these belong to another layer that stays mounted.
  std::vector<std::string> kept;

  bool is_kept(std::string_view path) const {
    for (const std::string &k : kept) {
      // The byte after the prefix must be a slash: with "ext/a" kept, "ext/a/x.c" matches and
      // "ext/ab" does not.
      if (k.empty() || path == k || (path.size() > k.size() && path.substr(0, k.size()) == k && path[k.size()] == '/'))
        return true;
    }
    return false;
  }
};

// A node name from the layer state used as a path component: no separator, no parent step.
bool safe_name(std::string_view name) {
  // The explicit length of 3 keeps the NUL in the set of forbidden characters. A NUL inside a name
  // would cut the path short wherever it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Depth-first walk over the children of `node` in the layer state, with `base` as their path in
// the working tree. It changes nothing on disk, so remove() can still refuse after it. Files the
// layer state does not know are not visited.
LayerTask<void> walk_layer_subtree(Walk &walk, std::uint32_t node, RelativePath base) {
  using Out = LayerResult<void>;
  auto listing = walk.state->node_children(walk.context, node);
  auto children = co_await std::move(listing);
  if (!children) co_return Out(Err(fwd(std::move(children).error(), "Failed to iterate layer state children")));
  for (std::uint32_t child : children.value()) {
    auto reading = walk.state->node(walk.context, child);
    auto record = co_await std::move(reading);
    if (!record) co_return Out(Err(fwd(std::move(record).error(), "Failed to iterate layer state children")));
    auto naming = walk.state->node_name_clone(walk.context, child);
    auto name = co_await std::move(naming);
    if (!name) co_return Out(Err(fwd(std::move(name).error(), "Failed to iterate layer state children")));
    // The paths built here are later deleted, so a name that could lead outside the layer's
    // directory ends the walk with an error.
    if (!safe_name(name.value())) co_return Out(Err(LayerError(kinds::InvalidPath{name.value()})));
    const RelativePath path = base.push_into_buf(name.value()).freeze();
    if (record.value().is_directory()) {
      // Kept directories are recorded too and are dropped by remove() once the walk is over.
      walk.directories.push_back(path);
      auto walking = walk_layer_subtree(walk, child, path);
      if (auto walked = co_await std::move(walking); !walked) co_return Out(Err(std::move(walked).error()));
      continue;
    }
    if (walk.is_kept(path.as_str())) continue;
    const stdfs::path absolute = path.to_absolute_path(walk.root);
    struct stat info {};
    if (drav_storage::local::path_status(absolute.c_str(), &info, true) != 0) {
      // A file that is gone counts as a local modification and blocks an unforced removal, but it
      // stays out of `files` because nothing is left to delete.
      if (errno == ENOENT) {
        walk.modifications.push_back(std::string(path.as_str()) + " (missing)");
      } else {
        DRAV_LOG_WARN(kTarget, "Failed to stat layer file " + std::string(path.as_str()) + ": " + std::strerror(errno));
        walk.modifications.push_back(std::string(path.as_str()) + " (stat failed)");
      }
      continue;
    }
    // A changed file and one replaced by something else both go on to `files`, so a forced removal
    // deletes them as well.
    if (S_ISREG(info.st_mode)) {
      auto comparing = state::is_file_content_equal(walk.context, record.value().address, absolute,
                                                    static_cast<std::uint64_t>(info.st_size));
      if (!co_await std::move(comparing)) walk.modifications.push_back(std::string(path.as_str()));
    } else {
      walk.modifications.push_back(std::string(path.as_str()) + " (type changed)");
    }
    walk.files.push_back(path);
  }
  co_return Out();
}

// Depth of a path: "a/b/c" holds two slashes and gives 3, the empty root path gives 0.
std::size_t component_count(const RelativePath &path) {
  const std::string_view text = path.as_str();
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

}  // namespace

// The order of steps matters: the tree is examined first, local modifications can refuse while
// nothing has been touched, then the files go, then the config entry, and the event is sent last.
// A return before the save leaves the layer listed.
LayerTask<void> remove(repository::RepositoryRef repository, RelativePath target_path, drav_base::Partition id,
                       bool purge) {
  using Out = LayerResult<void>;
  auto root = repository->require_path();
  if (!root) co_return Out(Err(LayerError(kinds::InvalidArguments{root.error()})));
  const stdfs::path config_path = layer_config_path(root.value());
  auto config = load_config(config_path);
  if (!config) co_return Out(Err(std::move(config).error()));
  const std::string target_text(target_path.as_str());
  auto choosing = resolve_layer_index(config.value().layers, target_text, id);
  if (!choosing) co_return Out(Err(std::move(choosing).error()));
  const std::size_t index = choosing.value();
  const Layer layer = config.value().layers[index];

  auto opening = repository->to_context_for(Context::from_bytes(layer.repository.bytes), false);
  repository::RepositoryRef context = co_await std::move(opening);
  auto loading = State::deserialize(context, layer.current);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed to deserialize layer state")));
  auto source = RelativePath::new_from_initial_path(layer.source_path);
  if (!source) co_return Out(Err(fwd(std::move(source).error(), "Invalid layer source path " + layer.source_path)));
  // The walk starts at the source node but builds its paths from `target_path`: source "lib"
  // mounted at "ext/lib" turns the node lib/a.c into ext/lib/a.c.
  auto finding = loaded.value()->find_node_link(context, std::string(source.value().as_str()));
  auto found = co_await std::move(finding);
  if (!found) co_return Out(Err(fwd(std::move(found).error(), "Failed to locate layer source node")));

  Walk walk{context, loaded.value(), root.value(), {}, {}, {}, {}};
  // Another layer mounted at or below this one keeps its files.
  for (std::size_t i = 0; i < config.value().layers.size(); ++i) {
    const std::string &other = config.value().layers[i].target_path;
    if (i == index) continue;
    // An empty target is the working-tree root, which has every other layer at or below it.
    // Otherwise the slash decides: target "ext" keeps "ext/b" and ignores "extra".
    if (other == target_text || target_text.empty() ||
        (other.size() > target_text.size() && other.substr(0, target_text.size()) == target_text &&
         other[target_text.size()] == '/')) {
      walk.kept.push_back(other);
    }
  }
  auto walking = walk_layer_subtree(walk, found.value().node, target_path);
  if (auto walked = co_await std::move(walking); !walked) co_return Out(Err(std::move(walked).error()));
  // A directory above a kept one stays in the list; its rmdir fails as long as the kept one is
  // inside it, and that is merely logged.
  std::erase_if(walk.directories, [&](const RelativePath &d) { return walk.is_kept(d.as_str()); });

  const bool force = interface::execution_context()->options().force != 0;
  if (!walk.modifications.empty() && !force) {
    std::string listed;
    for (const std::string &m : walk.modifications) listed += (listed.empty() ? "" : ", ") + m;
    DRAV_LOG_WARN(kTarget, "Layer at '" + target_text + "' has locally modified files (use --force to discard): " + listed);
    co_return Out(Err(LayerError(kinds::LocalModifications{})));
  }

  const stdfs::path layer_root = target_path.to_absolute_path(root.value());
  const std::vector<RelativePath> files = walk.files;
  std::vector<RelativePath> directories = walk.directories;
  // Deepest first, because rmdir takes only empty directories: "a", "a/b", "a/b/c" become "a/b/c",
  // "a/b", "a".
  std::stable_sort(directories.begin(), directories.end(),
                   [](const RelativePath &a, const RelativePath &b) { return component_count(a) > component_count(b); });
  // The working-tree root holds the repository directory: it is never purged, and a layer
  // that shares its directory with another layer loses only its own files.
  const bool purge_root = purge && !target_text.empty() && walk.kept.empty();
  const stdfs::path tree = root.value();
  auto deleting = util::fs::on_blocking_pool(
      [=]() {
        // Every removal goes through the file seam, which reaches entries at any depth of the
        // tree: a file (or link) or an empty folder, as std::filesystem::remove takes either.
        drav_storage::local::FileIo &io = drav_storage::local::file_io();
        // FileIo reports failure as a negated errno. -EISDIR from unlink means the path is a
        // directory, which needs rmdir.
        const auto remove_one = [&io](const stdfs::path &p) {
          int removed = io.unlink(p.c_str());
          if (removed == -EISDIR) removed = io.rmdir(p.c_str());
          return removed;
        };
        const auto reason = [](int removed) {
          return removed == -ENOENT ? std::string("not removed") : std::strerror(-removed);
        };
        // A purge takes the whole directory, untracked files included, so the two lists are not
        // needed. A failure is logged and the config entry is still dropped.
        if (purge_root) {
          if (const std::error_code error = util::fs::unlink_recursive_body(layer_root))
            DRAV_LOG_WARN(kTarget, "Failed to purge layer root " + layer_root.string() + ": " + error.message());
          return true;
        }
        for (const RelativePath &file : files) {
          const stdfs::path p = file.to_absolute_path(tree);
          // A file that has vanished since the walk is already in the wanted state, so -ENOENT
          // gives no warning.
          if (const int removed = remove_one(p); removed != 0 && removed != -ENOENT) {
            DRAV_LOG_WARN(kTarget, "Failed to remove layer file " + p.string() + ": " + std::strerror(-removed));
          }
        }
        for (const RelativePath &directory : directories) {
          const stdfs::path p = directory.to_absolute_path(tree);
          // Failure is expected here, hence the debug level: a directory that still holds
          // untracked files or another layer stays.
          if (const int removed = remove_one(p); removed != 0) {
            DRAV_LOG_DEBUG(kTarget, "Skip non-empty or unremovable layer directory " + p.string() + ": " + reason(removed));
          }
        }
        if (!target_text.empty()) {
          if (const int removed = remove_one(layer_root); removed != 0) {
            DRAV_LOG_DEBUG(kTarget, "Skip non-empty or unremovable layer root " + layer_root.string() + ": " +
                                        reason(removed));
          }
        }
        return true;
      },
      false);
  (void)co_await std::move(deleting);

  // `index` was taken from this same loaded config, which has not changed since, so it still names
  // the right entry.
  LayerConfig updated = config.value();
  updated.layers.erase(updated.layers.begin() + static_cast<std::ptrdiff_t>(index));
  if (auto saved = save_config(config_path, updated); !saved) co_return Out(Err(std::move(saved).error()));

  DravLayerRemoveEventData data{};
  data.target_path = interface::string_from(target_text);
  std::copy(layer.repository.bytes.begin(), layer.repository.bytes.end(), data.repository);
  data.source_path = interface::string_from(layer.source_path);
  std::copy(layer.current.bytes.begin(), layer.current.bytes.end(), data.revision);
  // Getting here with modifications implies force, so 1 means the removal went ahead over them.
  data.discarded_modified = !walk.modifications.empty() ? 1 : 0;
  data.purged = purge ? 1 : 0;
  // Counts of what the walk selected; deletions that failed above are not subtracted.
  data.file_count = walk.files.size();
  data.directory_count = walk.directories.size();
  data.modified_count = walk.modifications.size();
  interface::send_event(interface::Event::make(DRAV_EVENT_LAYER_REMOVED, data));
  co_return Out();
}

}  // namespace drav_revision::layer
