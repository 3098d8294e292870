// Link update and remove: re-pinning the link at a path, and taking it out of the staged state
// with its directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "drav.h"
#include "drav_base/log/log.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/file/unstage.h"
#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/link/operations.h"
#include "drav_revision/stage/stage.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/working_files.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::link {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
namespace stdfs = std::filesystem;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using node::Node;
using node::NodeFlags;
using state::State;
using util::path::RelativePath;

namespace {

using Out = LinkResult<void>;

template <class E>
LinkError fwd(E &&error, std::string_view text, std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<LinkError>(std::forward<E>(error), text, where);
}

// The link node at `path` of the staged state: its index and record.
LinkTask<std::pair<std::uint32_t, Node>> find_link_node(repository::RepositoryRef repository,
                                                        const std::shared_ptr<State> &staged, const RelativePath &path,
                                                        std::string_view target) {
  using R = LinkResult<std::pair<std::uint32_t, Node>>;
  const std::string text(path.as_str());
  auto finding = staged->find_node_link(repository, text);
  auto found = co_await std::move(finding);
  if (!found) {
    if (found.error().get<kinds::NodeNotFound>()) co_return R(Err(LinkError(kinds::InvalidPath{text})));
    co_return R(Err(fwd(std::move(found).error(), "Invalid path")));
  }
  DRAV_LOG_DEBUG(target, "Link node is " + found.value().to_string());
  const std::uint32_t index = found.value().node;
  if (index == 0 || index == node::INVALID || found.value().repository.bytes != repository->id().bytes) {
    co_return R(Err(LinkError(kinds::InvalidPath{text})));
  }
  auto reading = staged->node(repository, index);
  auto read = co_await std::move(reading);
  if (!read) co_return R(Err(fwd(std::move(read).error(), "Failed deserializing state")));
  if (!read.value().is_link()) co_return R(Err(LinkError(kinds::NotALink{text})));
  co_return R(std::make_pair(index, read.value()));
}

// Whether the link's directory on disk differs from the linked state below `node`: a file
// missing, changed or of another kind, or an entry the state does not hold.
LinkTask<bool> directory_changed(repository::RepositoryRef linked, std::shared_ptr<State> state, std::uint32_t node,
                                 stdfs::path directory) {
  using R = LinkResult<bool>;
  auto listing = state->node_children(linked, node);
  auto children = co_await std::move(listing);
  if (!children) co_return R(Err(fwd(std::move(children).error(), "Failed to diff link with filesystem")));
  std::set<std::string> known;
  for (std::uint32_t child : children.value()) {
    auto reading = state->node(linked, child);
    auto record = co_await std::move(reading);
    if (!record) co_return R(Err(fwd(std::move(record).error(), "Failed to diff link with filesystem")));
    auto naming = state->node_name_clone(linked, child);
    auto name = co_await std::move(naming);
    if (!name) co_return R(Err(fwd(std::move(name).error(), "Failed to diff link with filesystem")));
    const std::string &text = name.value();
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos) {
      co_return R(Err(LinkError(kinds::InvalidPath{text})));
    }
    known.insert(text);
    const stdfs::path path = directory / text;
    // Looked at through the folders above, which reaches a link placed at any depth.
    struct stat metadata {};
    const bool seen = drav_storage::local::path_status(path.c_str(), &metadata, false) == 0;
    if (record.value().is_link()) continue;  // a link of the linked repository keeps its own pin
    if (record.value().is_directory()) {
      if (!seen || !S_ISDIR(metadata.st_mode)) co_return R(true);
      auto walking = directory_changed(linked, state, child, path);
      auto changed = co_await std::move(walking);
      if (!changed || changed.value()) co_return changed;
      continue;
    }
    if (!seen || !S_ISREG(metadata.st_mode)) co_return R(true);
    const auto size = static_cast<std::uint64_t>(metadata.st_size);
    if (size != record.value().size) co_return R(true);
    // The file's hash tells an unchanged file without the stored content, which a working copy
    // that did not keep it would have to fetch: with the remote away, a failed fetch read as a
    // change. Bytes are compared only where the hashes differ.
    auto hashing = immutable::hash_file_against(size, linked, path, record.value().address);
    auto hashed = co_await std::move(hashing);
    if (!hashed) co_return R(Err(fwd(std::move(hashed).error(), "Failed to diff link with filesystem")));
    if (hashed.value().hash == record.value().address.hash) continue;
    if (hashed.value().differs_from_known) co_return R(true);
    auto comparing = state::is_file_content_equal(linked, record.value().address, path, size);
    if (!co_await std::move(comparing)) co_return R(true);
  }
  std::vector<std::string> names;
  bool listed = false;
  if (const int fd = drav_storage::local::path_open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    if (DIR *listing = ::fdopendir(fd)) {
      errno = 0;
      while (const dirent *entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
      }
      listed = errno == 0;
      ::closedir(listing);
    } else {
      ::close(fd);
    }
  }
  if (!listed) co_return R(Err(LinkError::internal("Failed to diff link with filesystem")));
  for (const std::string &name : names) {
    if (!known.contains(name)) co_return R(true);
  }
  co_return R(false);
}

}  // namespace

LinkTask<bool> has_filesystem_changes(repository::RepositoryRef repository, const Node &record,
                                      const RelativePath &path) {
  using R = LinkResult<bool>;
  auto opening = open_linked(repository, record.address.context);
  repository::RepositoryRef linked = co_await std::move(opening);
  auto loading = State::deserialize(linked, record.address.hash);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return R(Err(fwd(std::move(loaded).error(), "Failed to diff link with filesystem")));
  auto root = repository->require_path();
  if (!root) co_return R(Err(LinkError(kinds::InvalidArguments{root.error()})));
  auto checked = util::path::to_checked_absolute_path(path, root.value());
  if (!checked) co_return R(Err(LinkError(kinds::InvalidPath{std::string(path.as_str())})));
  auto comparing = directory_changed(linked, loaded.value(), record.child, checked.value());
  co_return co_await std::move(comparing);
}

LinkTask<void> update(repository::RepositoryRef repository, RelativePath link_path, std::optional<std::string> pin) {
  constexpr std::string_view kTarget = "drav_revision::link::update";
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed deserializing state")));
  const state::CurrentAndStaged states = std::move(loaded).value();
  const std::shared_ptr<State> staged = states.staged ? states.staged : states.current;
  DRAV_LOG_DEBUG(kTarget, "Resolve link to update at path \"" + std::string(link_path.as_str()) + "\"");
  auto finding = find_link_node(repository, staged, link_path, kTarget);
  auto found = co_await std::move(finding);
  if (!found) co_return Out(Err(std::move(found).error()));
  const auto [index, record] = found.value();
  if (record.node_flags().intersects(NodeFlags::Staged)) {
    co_return Out(Err(LinkError::internal("Link has staged changes")));
  }
  if (staged != states.current) {
    auto checking = has_filesystem_changes(repository, record, link_path);
    auto changed = co_await std::move(checking);
    if (!changed) co_return Out(Err(std::move(changed).error()));
    if (changed.value()) co_return Out(Err(LinkError::internal("Link has filesystem changes")));
  }
  const Context linked_id = record.address.context;
  auto opening = open_linked(repository, linked_id);
  repository::RepositoryRef linked = co_await std::move(opening);
  auto connecting = linked->remote_connection();
  auto remote = co_await std::move(connecting);
  if (!remote) co_return Out(Err(fwd(std::move(remote).error(), "Not connected")));
  auto entry_finding = staged->link_find(repository, linked_id, index);
  auto entry = co_await std::move(entry_finding);
  if (!entry) co_return Out(Err(fwd(std::move(entry).error(), "Failed to find link")));
  const Context present_branch = entry.value().branch.is_zero() ? states.branch : entry.value().branch;

  Hash new_revision;
  Context new_branch;
  if (!pin) {
    auto latest_loading = branch::load_remote_latest(remote.value(), linked_id, present_branch);
    auto latest = co_await std::move(latest_loading);
    if (!latest) co_return Out(Err(fwd(std::move(latest).error(), "Failed to load link latest")));
    DRAV_LOG_DEBUG(kTarget, "Using latest " + latest.value().to_string() + " of current branch " +
                                present_branch.to_string() + " as link pin");
    new_revision = latest.value();
    new_branch = present_branch;
  } else {
    auto resolving = resolve_pin(linked, *pin);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Out(Err(std::move(resolved).error()));
    new_revision = resolved.value().first;
    new_branch = resolved.value().second;
  }
  DRAV_LOG_DEBUG(kTarget, "Updating to link revision " + new_revision.to_string() + " on branch " +
                              new_branch.to_string());
  if (new_revision == entry.value().signature && new_branch == present_branch) {
    send_link_change(link_path.as_str(), linked_id, Context(), Hash(), DRAV_LINK_CHANGE_UPDATE);
    co_return Out();
  }
  auto guarding = check_no_cycle(repository, repository->id(), linked_id, new_revision);
  if (auto guarded = co_await std::move(guarding); !guarded) co_return Out(Err(std::move(guarded).error()));

  DRAV_LOG_DEBUG(kTarget, "Staging link node");
  Node staged_record = record;
  staged_record.address.hash = new_revision;
  staged_record.flags = static_cast<std::uint16_t>(NodeFlags::Link.bits() | NodeFlags::StagedModify.bits());
  auto staging = stage::stage_single_node(staged_record, repository, staged, link_path,
                                          std::make_shared<stage::StageCounts>(), 3);
  auto staged_node = co_await std::move(staging);
  if (!staged_node) co_return Out(Err(fwd(std::move(staged_node).error(), "Failed staging the link node")));
  // A following link keeps following when it moves along its own branch.
  const Context stored_branch = entry.value().branch.is_zero() && new_branch == present_branch ? Context() : new_branch;
  auto updating = staged->link_update(repository, linked_id, staged_node.value().node, new_revision, stored_branch);
  if (auto updated = co_await std::move(updating); !updated) {
    co_return Out(Err(fwd(std::move(updated).error(), "Failed to update link")));
  }
  auto realizing = realize_link_pin_change(repository, linked, entry.value().signature, new_revision, link_path,
                                           record.child);
  if (auto realized = co_await std::move(realizing); !realized) co_return Out(Err(std::move(realized).error()));
  auto storing = store_staged(repository, states, staged);
  if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  send_link_change(link_path.as_str(), linked_id, new_branch, new_revision, DRAV_LINK_CHANGE_UPDATE);
  co_return Out();
}

LinkTask<void> remove(repository::RepositoryRef repository, RelativePath link_path) {
  constexpr std::string_view kTarget = "drav_revision::link::remove";
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed deserializing state")));
  const state::CurrentAndStaged states = std::move(loaded).value();
  const std::shared_ptr<State> staged = states.staged ? states.staged : states.current;
  DRAV_LOG_DEBUG(kTarget, "Resolve link to unlink from \"" + std::string(link_path.as_str()) + "\"");
  auto finding = find_link_node(repository, staged, link_path, kTarget);
  auto found = co_await std::move(finding);
  if (!found) co_return Out(Err(std::move(found).error()));
  const auto [index, record] = found.value();
  const bool staged_add = (record.flags & NodeFlags::StagedAdd.bits()) == NodeFlags::StagedAdd.bits();
  auto pathing = staged->node_path(repository, index);
  auto path = co_await std::move(pathing);
  if (!path) co_return Out(Err(fwd(std::move(path).error(), "Failed to resolve node path")));
  auto root = repository->require_path();
  if (!root) co_return Out(Err(LinkError(kinds::InvalidArguments{root.error()})));
  // The node's names came from a stored state: the directory must lie inside the working tree.
  auto checked = util::path::to_checked_absolute_path(RelativePath::parse(path.value()), root.value());
  if (!checked) co_return Out(Err(LinkError(kinds::InvalidPath{path.value()})));
  const stdfs::path directory = checked.value();

  // Edits inside the link would be lost with its directory: they need the force flag.
  const bool force = interface::execution_context()->options().force != 0;
  if (!force) {
    auto checking = has_filesystem_changes(repository, record, link_path);
    auto changed = co_await std::move(checking);
    if (!changed) co_return Out(Err(std::move(changed).error()));
    if (changed.value()) co_return Out(Err(LinkError::internal("Link has filesystem changes")));
  }

  // The staged state changes in memory first; the directory goes only when they all worked.
  if (staged_add) {
    DRAV_LOG_DEBUG(kTarget, "Link node was staged for add, discarding instead of staging delete");
    auto discarding = file::unstage::discard_nodes_for_repository(repository, staged, {index});
    if (auto discarded = co_await std::move(discarding); !discarded) {
      co_return Out(Err(fwd(std::move(discarded).error(), "Failed to discard link node")));
    }
  } else {
    auto deleting = stage::stage_delete(repository, staged, std::make_shared<stage::StageCounts>(), index,
                                        NodeFlags::StagedDelete);
    if (auto deleted = co_await std::move(deleting); !deleted) {
      co_return Out(Err(fwd(std::move(deleted).error(), "Failed to delete link")));
    }
  }
  auto removing = link_remove(staged, repository, record.address.context, index);
  if (auto removed = co_await std::move(removing); !removed) {
    co_return Out(Err(fwd(std::move(removed).error(), "Failed to remove link")));
  }

  auto deleting = util::fs::on_blocking_pool(
      [directory, staged_add]() {
        // Symbolic links inside go as links, never followed; every removal reaches any depth.
        const std::error_code error = util::fs::unlink_recursive_body(directory);
        if (!error && staged_add) (void)util::fs::create_folders_body(directory);
        return error;
      },
      std::optional<std::error_code>());
  auto deleted = co_await std::move(deleting);
  if (!deleted || *deleted) {
    co_return Out(Err(LinkError::internal("Failed to delete directory " + directory.string())));
  }
  auto storing = store_staged(repository, states, staged);
  if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  send_link_change(link_path.as_str(), record.address.context, Context(), Hash(), DRAV_LINK_CHANGE_REMOVE);
  co_return Out();
}

}  // namespace drav_revision::link
