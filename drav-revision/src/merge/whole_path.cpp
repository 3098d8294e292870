#include "whole_path.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "drav_base/log/log.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/realize/realize_merge.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/util/fs/directory.h"
#include "drav_revision/util/fs/working_files.h"
#include "drav_storage/local/file_io.h"
#include "named_children.h"
#include "working_entry.h"

namespace drav_revision::merge {

using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

enum class Kind { None, File, Folder };

// What `state` holds at `path`, with the node when there is one.
MergeTask<std::pair<Kind, std::uint32_t>> kind_in(ContextRef repository, const std::shared_ptr<State>& state,
                                                  const std::string& path) {
  using R = MergeResult<std::pair<Kind, std::uint32_t>>;
  auto finding = state->find_node_link(repository, path);
  auto found = co_await std::move(finding);
  if (!found || found.value().is_invalid() || found.value().node == 0 ||
      found.value().repository.bytes != repository->id().bytes) {
    co_return R(std::pair{Kind::None, 0u});
  }
  auto reading = state->node(repository, found.value().node);
  auto read = step(co_await std::move(reading), "deserializing block");
  if (!read) co_return R(Err(std::move(read).error()));
  if (read.value().is_link()) co_return R(std::pair{Kind::None, 0u});
  co_return R(std::pair{read.value().is_file() ? Kind::File : Kind::Folder, found.value().node});
}

Kind kind_on_disk(const std::filesystem::path& path) {
  const auto status = entry_status(path);
  if (std::filesystem::is_directory(status)) return Kind::Folder;
  return std::filesystem::exists(status) ? Kind::File : Kind::None;
}

// What `state` holds at `path` (a plain path of the working tree at `root`), with its node, where
// nothing stands there on disk under that spelling; nothing otherwise.
MergeTask<std::optional<std::pair<Kind, std::uint32_t>>> missing_on_disk(ContextRef repository,
                                                                       const std::shared_ptr<State>& state,
                                                                       const std::filesystem::path& root,
                                                                       const std::string& path) {
  using R = MergeResult<std::optional<std::pair<Kind, std::uint32_t>>>;
  auto checked = util::path::RelativePath::new_from_initial_path(path);
  if (!checked || std::string(checked.value().as_str()) != path || checked.value().is_root()) co_return R(std::nullopt);
  if (kind_on_disk(root / std::filesystem::path(path)) != Kind::None) co_return R(std::nullopt);
  auto asking = kind_in(repository, state, path);
  auto asked = co_await std::move(asking);
  if (!asked) co_return R(Err(std::move(asked).error()));
  if (asked.value().first == Kind::None) co_return R(std::nullopt);
  co_return R(asked.value());
}

// Writes the current state's folder at `path` (node `index`) with everything below it.
MergeTask<void> write_folder(ContextRef repository, const std::shared_ptr<State>& state, fs::OperationRef operation,
                             fs::ProgressRef progress, std::uint32_t index, std::string path) {
  using R = MergeResult<void>;
  std::vector<std::pair<std::uint32_t, std::string>> pending{{index, std::move(path)}};
  while (!pending.empty()) {
    auto [at, at_path] = std::move(pending.back());
    pending.pop_back();
    const auto relative = util::path::RelativePath::parse(at_path);
    auto creating = operation->create_dir_all(relative);
    auto created = step(co_await std::move(creating), "realizing abort changes");
    if (!created) co_return R(Err(std::move(created).error()));
    auto listing = named_children(repository, state, at);
    auto listed = co_await std::move(listing);
    if (!listed) co_return R(Err(std::move(listed).error()));
    for (NamedChild& child : listed.value()) {
      const std::string child_path = at_path + "/" + child.name;
      if (child.record.is_link()) continue;
      if (child.record.is_directory()) {
        pending.emplace_back(child.index, child_path);
        continue;
      }
      auto writing = fs::realize_file(operation, repository, util::path::RelativePath::parse(child_path), child.record,
                                      progress);
      auto written = step(co_await std::move(writing), "realizing abort changes");
      if (!written) co_return R(Err(std::move(written).error()));
    }
  }
  co_return R();
}

}  // namespace

MergeTask<void> restore_whole_path(ContextRef repository, std::shared_ptr<State> state, fs::OperationRef operation,
                                   fs::ProgressRef progress, std::filesystem::path root, std::string path) {
  using R = MergeResult<void>;
  // Only a path that stays inside the working tree is touched.
  auto checked = util::path::RelativePath::new_from_initial_path(path);
  if (!checked || std::string(checked.value().as_str()) != path) co_return R();
  auto asking = kind_in(repository, state, path);
  auto asked = co_await std::move(asking);
  if (!asked) co_return R(Err(std::move(asked).error()));
  const auto [kind, index] = asked.value();
  const std::filesystem::path on_disk = root / std::filesystem::path(path);
  const Kind there = kind_on_disk(on_disk);
  if (kind == Kind::None || there == Kind::None || there == kind) co_return R();
  // Through the file seam, as the working tree's other writes.
  const std::error_code removed = util::fs::unlink_recursive_body(on_disk);
  if (removed) co_return R(Err(MergeError::internal("Failed to clear " + path + ": " + removed.message())));
  if (kind != Kind::Folder) co_return R();
  // Written under the state's own spelling of the name: a merge that brought the other side's
  // spelling of a name (a rename of case) names the path as that side does. The folders above it
  // stay as the working tree spells them: the state's spelling of one the merge renamed in case
  // would put a second folder beside it.
  auto naming = state->node_path(repository, index);
  auto named = step(co_await std::move(naming), "realizing abort changes");
  if (!named) co_return R(Err(std::move(named).error()));
  auto spelled = util::path::RelativePath::new_from_initial_path(named.value());
  std::string folder = path;
  if (spelled && std::string(spelled.value().as_str()) == named.value()) {
    const std::string own = named.value().substr(named.value().rfind('/') + 1);
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? own : path.substr(0, slash + 1) + own;
  }
  auto writing = write_folder(repository, state, std::move(operation), std::move(progress), index, folder);
  co_return co_await std::move(writing);
}

namespace {

// The entry that clear_respelled_whole_path clears at `path`: where the working tree holds
// nothing under that spelling but the name under another spelling, an entry of the other kind
// than `state` has at `path`, which `staged` tracks under that spelling as settled with the
// conflict (taking the other side wrote it). Its path, its kind on disk and what `state` has at
// `path`; nothing otherwise.
struct RespelledEntry {
  std::string path;
  Kind there;
  std::pair<Kind, std::uint32_t> wanted;
};

MergeTask<std::optional<RespelledEntry>> respelled_entry(ContextRef repository, const std::shared_ptr<State>& state,
                                                         const std::shared_ptr<State>& staged,
                                                         const std::filesystem::path& root, const std::string& path) {
  using R = MergeResult<std::optional<RespelledEntry>>;
  auto asking = missing_on_disk(repository, state, root, path);
  auto asked = co_await std::move(asking);
  if (!asked) co_return R(Err(std::move(asked).error()));
  if (!asked.value()) co_return R(std::nullopt);
  const Kind kind = asked.value()->first;
  const std::filesystem::path on_disk = root / std::filesystem::path(path);
  const std::string name = on_disk.filename().string();
  const std::string::size_type slash = path.rfind('/');
  const std::string above = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (const std::string& other : util::fs::other_spellings_in(on_disk.parent_path(), name)) {
    const Kind there = kind_on_disk(on_disk.parent_path() / other);
    if (there == Kind::None || there == kind) continue;
    const std::string spelled = above + other;
    auto tracking = kind_in(repository, staged, spelled);
    auto tracked = co_await std::move(tracking);
    if (!tracked) co_return R(Err(std::move(tracked).error()));
    if (tracked.value().first != there) continue;
    // Only an entry a side was taken for, settled with the conflict.
    auto reading = staged->node(repository, tracked.value().second);
    auto read = step(co_await std::move(reading), "deserializing block");
    if (!read) co_return R(Err(std::move(read).error()));
    if (!read.value().node_flags().contains(node::NodeFlags::StagedMergeResolved)) continue;
    auto naming = staged->node_path(repository, tracked.value().second);
    auto named = step(co_await std::move(naming), "realizing reset changes");
    if (!named) co_return R(Err(std::move(named).error()));
    if (named.value() != spelled) continue;
    co_return R(RespelledEntry{spelled, there, *asked.value()});
  }
  co_return R(std::nullopt);
}

}  // namespace

MergeTask<void> clear_respelled_whole_path(ContextRef repository, std::shared_ptr<State> state,
                                           std::shared_ptr<State> staged, fs::OperationRef operation,
                                           fs::ProgressRef progress, std::filesystem::path root, std::string path) {
  using R = MergeResult<void>;
  auto seeking = respelled_entry(repository, state, staged, root, path);
  auto sought = co_await std::move(seeking);
  if (!sought) co_return R(Err(std::move(sought).error()));
  if (!sought.value()) co_return R();
  const RespelledEntry& entry = *sought.value();
  // Through the file seam, as the working tree's other writes.
  const std::error_code removed = util::fs::unlink_recursive_body(root / std::filesystem::path(entry.path));
  if (removed) co_return R(Err(MergeError::internal("Failed to clear " + entry.path + ": " + removed.message())));
  if (entry.wanted.first != Kind::Folder) co_return R();
  auto writing = write_folder(repository, state, std::move(operation), std::move(progress), entry.wanted.second, path);
  co_return co_await std::move(writing);
}

MergeTask<void> spell_back_whole_path(ContextRef repository, std::shared_ptr<State> state, std::filesystem::path root,
                                      std::string path) {
  using R = MergeResult<void>;
  auto asking = missing_on_disk(repository, state, root, path);
  auto asked = co_await std::move(asking);
  if (!asked) co_return R(Err(std::move(asked).error()));
  if (!asked.value()) co_return R();
  const Kind kind = asked.value()->first;
  const std::filesystem::path on_disk = root / std::filesystem::path(path);
  const std::vector<std::string> others = util::fs::other_spellings_in(on_disk.parent_path(), on_disk.filename().string());
  if (others.size() != 1) co_return R();
  const std::filesystem::path entry = on_disk.parent_path() / others.front();
  const Kind there = kind_on_disk(entry);
  if (there == Kind::None || there == kind) co_return R();
  const std::error_code renamed = drav_storage::local::rename_path(entry, on_disk);
  if (renamed) co_return R(Err(MergeError::internal("Failed to rename " + entry.string() + " back to " + path + ": " +
                                                    renamed.message())));
  co_return R();
}

MergeTask<std::vector<std::string>> users_files_cleared_by_restore(ContextRef repository, std::shared_ptr<State> state,
                                                                   std::shared_ptr<State> staged,
                                                                   std::vector<std::shared_ptr<State>> sides,
                                                                   std::filesystem::path root, std::string path) {
  using R = MergeResult<std::vector<std::string>>;
  std::vector<std::string> users;
  auto checked = util::path::RelativePath::new_from_initial_path(path);
  if (!checked || std::string(checked.value().as_str()) != path) co_return R(std::move(users));
  const std::filesystem::path on_disk = root / std::filesystem::path(path);
  // The folder that goes: the one at the path, or the one taking the other side wrote under its
  // own spelling of the name, which clear_respelled_whole_path clears.
  std::string folder = path;
  if (kind_on_disk(on_disk) != Kind::Folder) {
    auto seeking = respelled_entry(repository, state, staged, root, path);
    auto sought = co_await std::move(seeking);
    if (!sought) co_return R(Err(std::move(sought).error()));
    if (!sought.value() || sought.value()->there != Kind::Folder) co_return R(std::move(users));
    folder = sought.value()->path;
  } else {
    auto asking = kind_in(repository, state, path);
    auto asked = co_await std::move(asking);
    if (!asked) co_return R(Err(std::move(asked).error()));
    if (asked.value().first != Kind::File) co_return R(std::move(users));
  }
  std::error_code error;
  const std::vector<std::string> found = stage::files_on_disk_below(root, folder, error);
  if (error) {
    co_return R(Err(MergeError::internal("Failed to list " + (root / std::filesystem::path(folder)).string() + ": " +
                                         error.message())));
  }
  for (const std::string& entry : found) {
    bool held = false;
    for (const std::shared_ptr<State>& side : sides) {
      auto looking = kind_in(repository, side, entry);
      auto looked = co_await std::move(looking);
      if (!looked) co_return R(Err(std::move(looked).error()));
      if ((held = looked.value().first != Kind::None)) break;
    }
    if (!held) users.push_back(entry);
  }
  std::sort(users.begin(), users.end());
  co_return R(std::move(users));
}

MergeTask<void> lay_folder_beside_file(ContextRef repository, std::shared_ptr<State> state, fs::OperationRef operation,
                                       fs::ProgressRef progress, std::filesystem::path root, std::string path,
                                       std::uint32_t index) {
  using R = MergeResult<void>;
  const std::filesystem::path on_disk = root / std::filesystem::path(path);
  std::filesystem::path beside = on_disk;
  beside += "~mine";
  // A merge cut short after it laid the file aside is finished by writing the folder: the file
  // already stands beside the path.
  if (kind_on_disk(on_disk) != Kind::File) {
    if (kind_on_disk(beside) != Kind::File) co_return R();
    auto finishing = write_folder(repository, state, std::move(operation), std::move(progress), index, path);
    co_return co_await std::move(finishing);
  }
  // Without room for the side file beside a long name, the local file stays at the path and
  // the folder waits in the merge's staged state.
  if (!fs::side_file_fits(path, "~mine")) {
    DRAV_LOG_WARN(kTarget, "The conflict of " + path +
                               " is left without its ~mine side file: the name would pass the file system's 255 bytes;"
                               " the other side's folder is not written");
    co_return R();
  }
  const std::error_code moved = drav_storage::local::rename_path(on_disk, beside);
  if (moved) co_return R(Err(MergeError::internal("Failed to move " + path + " beside itself: " + moved.message())));
  auto writing = write_folder(repository, state, std::move(operation), std::move(progress), index, path);
  co_return co_await std::move(writing);
}

}  // namespace drav_revision::merge
