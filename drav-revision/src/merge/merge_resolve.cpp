// Settling the conflicts of a merge, cherry-pick or revert in progress: files marked resolved
// once the user has removed the conflict markers, returned to conflict, or given one parent's
// version outright. Every call ends by storing the staged state and moving the staged anchor.
#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/infer/infer.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/merge/events.h"
#include "drav_revision/merge/merge.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/realize/durable_tree.h"
#include "drav_revision/realize/realize_merge.h"
#include "drav_revision/stage/stage_parent.h"
#include "drav_revision/stage/stage_paths.h"
#include "node_flags_rewrite.h"
#include "staged_spelling.h"
#include "working_entry.h"

#include <set>
#include <system_error>

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using node::Node;
using node::NodeFlags;
using util::path::RelativePath;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";
constexpr std::uint16_t kResolvedBit = 0x1000;
constexpr const char* kLinksUnsupported = "Conflict resolution inside linked repositories is not yet supported";

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

bool has(std::uint16_t flags, NodeFlags wanted) { return (flags & wanted.bits()) == wanted.bits(); }

struct Kinds {
  std::uint32_t file;
  std::uint32_t done;
};
Kinds resolve_kinds(MergeType type) {
  switch (type) {
    case MergeType::Merge: return {DRAV_EVENT_BRANCH_MERGE_RESOLVE_FILE, DRAV_EVENT_BRANCH_MERGE_RESOLVE};
    case MergeType::CherryPick: return {53u, 54u};
    default: return {DRAV_EVENT_REVERT_RESOLVE_FILE, DRAV_EVENT_REVERT_RESOLVE};
  }
}
Kinds unresolve_kinds(MergeType type) {
  switch (type) {
    case MergeType::Merge: return {DRAV_EVENT_BRANCH_MERGE_UNRESOLVE_FILE, DRAV_EVENT_BRANCH_MERGE_UNRESOLVE};
    case MergeType::CherryPick: return {51u, 52u};
    default: return {DRAV_EVENT_REVERT_UNRESOLVE_FILE, DRAV_EVENT_REVERT_UNRESOLVE};
  }
}

void send_path(std::uint32_t kind, std::string_view path) {
  DravMergeConflictEventData data{};
  data.path = interface::string_from(path);
  interface::send_event(interface::Event::make(kind, data));
}

void send_ignored(std::string_view path) {
  DravPathIgnoredEventData data{};
  data.path = interface::string_from(path);
  interface::send_event(interface::Event::make(DRAV_EVENT_PATH_IGNORED, data));
}

void send_staged(std::uint32_t kind, const drav_base::Context& repository, const Hash& staged) {
  DravBranchMergeStagedEventData data{};
  std::copy(repository.bytes.begin(), repository.bytes.end(), data.repository_id);
  std::copy(staged.bytes.begin(), staged.bytes.end(), data.staged);
  interface::send_event(interface::Event::make(kind, data));
}

// The working state of the merge: the staged state, or the current one without it.
MergeTask<std::shared_ptr<State>> merge_state(ContextRef repository, MergeType merge_type) {
  using R = MergeResult<std::shared_ptr<State>>;
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
  if (!loaded) co_return R(Err(std::move(loaded).error()));
  std::shared_ptr<State> state = loaded.value().staged ? loaded.value().staged : loaded.value().current;
  auto validating = validate_merge_type(repository, state, merge_type);
  if (auto valid = co_await std::move(validating); !valid) co_return R(Err(std::move(valid).error()));
  co_return R(std::move(state));
}

// A linked repository whose conflicts one resolve call settled: its state is written and the
// link pinned to it once the call has gone through every path.
struct TouchedLink {
  drav_base::Partition partition;
  ContextRef linked;
  std::shared_ptr<State> state;
  state::LinkReference entry;
};

MergeTask<TouchedLink*> touch_link(ContextRef repository, const std::shared_ptr<State>& staged,
                                   std::optional<std::vector<state::LinkReference>>& links,
                                   std::vector<TouchedLink>& touched, const state::NodeLink& at) {
  using R = MergeResult<TouchedLink*>;
  for (TouchedLink& link : touched)
    if (link.partition.bytes == at.repository.bytes) co_return R(&link);
  if (!links) {
    auto listing = staged->link_list(repository);
    auto listed = step(co_await std::move(listing), "listing links");
    if (!listed) co_return R(Err(std::move(listed).error()));
    links = std::move(listed).value();
  }
  const auto entry = std::find_if(links->begin(), links->end(),
                                  [&](const state::LinkReference& link) { return link.id.bytes == at.repository.bytes; });
  // Without its entry the link could not be pinned to what is settled in it.
  if (entry == links->end()) co_return R(Err(MergeError::internal(kLinksUnsupported)));
  auto opening = link::open_linked(repository, entry->id);
  ContextRef linked = co_await std::move(opening);
  auto loading = State::deserialize(linked, at.revision);
  auto loaded = step(co_await std::move(loading), "deserializing link state");
  if (!loaded) co_return R(Err(std::move(loaded).error()));
  touched.push_back(TouchedLink{at.repository, std::move(linked), loaded.value(), *entry});
  co_return R(&touched.back());
}

// The unresolved conflicted files at or below `index`, depth first in child order. With
// `whole_folders`, a folder below `index` that is in conflict of its own is listed in place of
// what it holds.
MergeTask<std::vector<std::pair<std::uint32_t, std::string>>> conflict_files(ContextRef repository,
                                                                              const std::shared_ptr<State>& state,
                                                                              std::uint32_t index, std::string path,
                                                                              bool whole_folders) {
  using R = MergeResult<std::vector<std::pair<std::uint32_t, std::string>>>;
  std::vector<std::pair<std::uint32_t, std::string>> out;
  std::vector<std::pair<std::uint32_t, std::string>> pending{{index, std::move(path)}};
  while (!pending.empty()) {
    auto [at, at_path] = std::move(pending.back());
    pending.pop_back();
    auto reading = state->node(repository, at);
    auto read = step(co_await std::move(reading), "deserializing block");
    if (!read) co_return R(Err(std::move(read).error()));
    const Node record = read.value();
    if (record.is_link()) co_return R(Err(MergeError::internal(kLinksUnsupported)));
    if (whole_folders && at != index && record.is_directory() &&
        has(record.flags, NodeFlags::StagedMergeConflict) && !has(record.flags, NodeFlags::StagedMergeResolved)) {
      out.emplace_back(at, std::move(at_path));
      continue;
    }
    if (record.is_file()) {
      const bool wanted =
          has(record.flags, NodeFlags::StagedMergeConflict) && !has(record.flags, NodeFlags::StagedMergeResolved);
      if (wanted) out.emplace_back(at, std::move(at_path));
      continue;
    }
    auto listing = state->node_children(repository, at);
    auto listed = step(co_await std::move(listing), "iterating block children");
    if (!listed) co_return R(Err(std::move(listed).error()));
    // Pushed in reverse so that children come out in the state's order.
    for (auto it = listed.value().rbegin(); it != listed.value().rend(); ++it) {
      auto naming = state->node_name_clone(repository, *it);
      auto name = step(co_await std::move(naming), "getting next child");
      if (!name) co_return R(Err(std::move(name).error()));
      pending.emplace_back(*it, at_path.empty() ? name.value() : at_path + "/" + name.value());
    }
  }
  co_return R(std::move(out));
}

// The files at or below the node `index` of `state` and their flags.
MergeTask<std::vector<std::pair<std::uint32_t, std::uint16_t>>> files_below(ContextRef repository,
                                                                            const std::shared_ptr<State>& state,
                                                                            std::uint32_t index) {
  using R = MergeResult<std::vector<std::pair<std::uint32_t, std::uint16_t>>>;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
  std::vector<std::uint32_t> pending{index};
  while (!pending.empty()) {
    const std::uint32_t at = pending.back();
    pending.pop_back();
    auto reading = state->node(repository, at);
    auto read = step(co_await std::move(reading), "deserializing block");
    if (!read) co_return R(Err(std::move(read).error()));
    if (read.value().is_link()) continue;
    if (read.value().is_file()) {
      out.emplace_back(at, read.value().flags);
      continue;
    }
    auto listing = state->node_children(repository, at);
    auto listed = step(co_await std::move(listing), "iterating block children");
    if (!listed) co_return R(Err(std::move(listed).error()));
    pending.insert(pending.end(), listed.value().begin(), listed.value().end());
  }
  co_return R(std::move(out));
}

// A path where one side has a file and the other a folder is one conflict at its own node: a
// folder node in conflict, or a file node in conflict whose working-tree entry the user made a
// folder. Such a path is settled by what the working tree holds there, whatever its kind.
bool settles_as_a_whole(const Node& record, const std::filesystem::path& on_disk) {
  if (!has(record.flags, NodeFlags::StagedMergeConflict)) return false;
  if (record.is_directory()) return true;
  return record.is_file() && std::filesystem::is_directory(entry_status(on_disk));
}

// The first file at or below `on_disk` that still holds conflict marker lines.
MergeTask<std::optional<std::filesystem::path>> first_marked_file(std::filesystem::path on_disk) {
  using R = MergeResult<std::optional<std::filesystem::path>>;
  std::vector<std::filesystem::path> files;
  const auto status = entry_status(on_disk);
  if (std::filesystem::is_regular_file(status)) {
    files.push_back(on_disk);
  } else if (std::filesystem::is_directory(status)) {
    // A link below to a file counts as that file.
    if (const auto below = entries_below(on_disk)) {
      for (const auto& [relative, kind] : *below) {
        const bool link = std::filesystem::is_symlink(kind);
        if (std::filesystem::is_regular_file(link ? entry_status(on_disk / relative, true) : kind))
          files.push_back(on_disk / relative);
      }
    }
  }
  for (const std::filesystem::path& file : files) {
    auto inferring = infer::infer_is_conflicted_by_path(file);
    if (auto markers = co_await std::move(inferring); markers && markers.value()) co_return R(file);
  }
  co_return R(std::nullopt);
}

// Settles a path that is one conflict as a whole from what the working tree holds there: the
// staged subtree is replaced by the disk's file or folder (nothing there stages the path's
// deletion), every node it stages carries the merge mark, and the path's node, the replaced
// one too when the kind changed, is marked resolved. False when a file there still holds
// conflict markers, which leaves the path as it was. The side files beside it are left to the
// caller, which removes them once the settled state is durable.
MergeTask<bool> settle_as_a_whole(ContextRef repository, const std::shared_ptr<State>& state, std::uint32_t index,
                                  const RelativePath& path, const std::filesystem::path& root,
                                  std::vector<std::string>& inner) {
  using R = MergeResult<bool>;
  const std::filesystem::path on_disk = path.to_absolute_path(root);
  auto looking = first_marked_file(on_disk);
  auto marked = co_await std::move(looking);
  if (!marked) co_return R(Err(std::move(marked).error()));
  if (marked.value()) {
    std::error_code ignored;
    const std::string shown = std::filesystem::relative(*marked.value(), root, ignored).generic_string();
    DRAV_LOG_WARN(kTarget, "Cannot resolve path with conflict markers still present: " + shown);
    co_return R(false);
  }
  // The staging below marks the folders above the path anew with the merge mark, which keeps
  // their conflict but not its settling: a folder above that is a conflict of the whole path
  // settled already (one side taken for it, every node inside marked settled too) would stand
  // in conflict again, and the commit be refused, for the user settling a path inside it.
  std::vector<std::uint32_t> settled_above;
  {
    auto reading = state->node(repository, index);
    auto read = step(co_await std::move(reading), "deserializing block");
    if (!read) co_return R(Err(std::move(read).error()));
    std::set<std::uint32_t> seen{index};
    for (std::uint32_t above = read.value().parent; above != 0 && above != node::INVALID && seen.insert(above).second;) {
      auto climbing = state->node(repository, above);
      auto climbed = step(co_await std::move(climbing), "deserializing block");
      if (!climbed) co_return R(Err(std::move(climbed).error()));
      if (has(climbed.value().flags, NodeFlags::StagedMergeResolved)) settled_above.push_back(above);
      above = climbed.value().parent;
    }
  }
  // The merge's own files below the path, before the staging marks everything there: a file
  // the user made there, staged already or not, is added by the staging with the merge's mark
  // too, and would then read as the merge's (a side taken afterwards deletes it, or writes over
  // it, as a file of the merge's that side lacks).
  std::set<std::uint32_t> the_merges;
  {
    auto listing = files_below(repository, state, index);
    auto listed = co_await std::move(listing);
    if (!listed) co_return R(Err(std::move(listed).error()));
    for (const auto& [file, flags] : listed.value())
      if ((flags & NodeFlags::MergeBits.bits()) != 0) the_merges.insert(file);
  }
  stage::StageOptions options;
  options.node_flags = NodeFlags::StagedMerge;
  auto staging = stage::stage_filesystem_path(root, repository, state, path, std::make_shared<stage::StageCounts>(),
                                              options);
  auto staged = step(co_await std::move(staging), "staging resolved path");
  if (!staged) co_return R(Err(std::move(staged).error()));
  // The files the staging added where the merge had none are the user's: staged as the user's
  // own additions are, the merge's marks off them.
  if (const std::uint32_t now = staged.value().node; now != 0 && now != node::INVALID) {
    auto listing = files_below(repository, state, now);
    auto listed = co_await std::move(listing);
    if (!listed) co_return R(Err(std::move(listed).error()));
    const std::uint16_t added = (NodeFlags::StagedAdd & NodeFlags::ActionBits).bits();
    for (const auto& [file, flags] : listed.value()) {
      if (the_merges.contains(file) || (flags & added) == 0 || (flags & NodeFlags::MergeBits.bits()) == 0) continue;
      auto unmarking = rewrite_flags(repository, state, file, NodeFlags::DirtyAdd.bits(), NodeFlags::MergeBits.bits());
      if (auto done = co_await std::move(unmarking); !done) co_return R(Err(std::move(done).error()));
    }
  }
  for (const std::uint32_t above : settled_above) {
    auto marking = rewrite_flags(repository, state, above, NodeFlags::StagedMergeResolved.bits(), 0);
    if (auto done = co_await std::move(marking); !done) co_return R(Err(std::move(done).error()));
  }
  // Staging keeps the conflict mark of the path's node; the node that replaced it, and the
  // replaced (or deleted) node itself, are settled.
  const std::uint32_t now = staged.value().node;
  std::vector<std::uint32_t> settled_nodes{index};
  if (now != 0 && now != node::INVALID && now != index) settled_nodes.push_back(now);
  for (const std::uint32_t settled : settled_nodes) {
    auto marking = rewrite_flags(repository, state, settled, NodeFlags::StagedMergeResolved.bits(), 0);
    if (auto done = co_await std::move(marking); !done) co_return R(Err(std::move(done).error()));
  }
  // The conflicts inside the path are settled with it: the disk's files stand for them in the
  // staged state now, and none of them holds conflict markers. Left marked, they would keep the
  // commit refused after the user settled the whole path.
  auto collecting = conflict_files(repository, state, settled_nodes.back(), std::string(path.as_str()), false);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return R(Err(std::move(collected).error()));
  for (const auto& [below, file] : collected.value()) {
    auto marking = rewrite_flags(repository, state, below, NodeFlags::StagedMergeResolved.bits(), 0);
    if (auto done = co_await std::move(marking); !done) co_return R(Err(std::move(done).error()));
    inner.push_back(file);
  }
  co_return R(true);
}

MergeTask<Hash> store_resolved_state(ContextRef repository, const std::shared_ptr<State>& state, std::string_view serialize_text,
                                     std::string_view anchor_text) {
  using R = MergeResult<Hash>;
  auto storing = state->serialize(repository);
  auto stored = step(co_await std::move(storing), serialize_text);
  if (!stored) co_return R(Err(std::move(stored).error()));
  auto* working_copy = repository->working_copy();
  if (!working_copy) co_return R(Err(MergeError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  auto anchoring = anchor::store_staged_anchor(*working_copy, stored.value());
  auto anchored = step(co_await std::move(anchoring), anchor_text);
  if (!anchored) co_return R(Err(std::move(anchored).error()));
  co_return R(stored.value());
}

// The paths a resolve settles as its record of writes under way names them: repository-relative,
// "." for the whole working copy, without those outside the working copy.
std::vector<std::string> recorded_paths(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  std::vector<std::string> recorded;
  for (const std::string& given : paths) {
    auto converted = RelativePath::new_from_user_path(root, std::filesystem::path(given));
    if (converted) recorded.emplace_back(converted.value().as_str().empty() ? "." : converted.value().as_str());
  }
  return recorded;
}

// A resolve that fails once its record of writes under way is on disk leaves that record
// standing: its error says what status will say of it.
MergeTask<void> saying_how_to_go_on(ContextRef repository, MergeError failure) {
  using R = MergeResult<void>;
  auto recalling = load_merge_realization(repository);
  const std::optional<MergeRealization> left = co_await std::move(recalling);
  if (!left) co_return R(Err(std::move(failure)));
  co_return step(R(Err(std::move(failure))), interrupted_merge_text(*left));
}

}  // namespace

MergeTask<void> merge_resolve(ContextRef repository, std::vector<std::string> paths, MergeType merge_type) {
  using R = MergeResult<void>;
  auto finding = merge_state(repository, merge_type);
  auto found = co_await std::move(finding);
  if (!found) co_return R(Err(std::move(found).error()));
  const std::shared_ptr<State> state = found.value();
  // No paths settles the whole working copy.
  if (paths.empty()) paths.push_back(".");
  const bool dry_run = interface::execution_context()->options().realize_flag != 0;
  // Whether this call finishes the same resolve cut short while it took away the old places of
  // held-back moves: its record stands until the state that settles them is durable.
  bool finishing = false;
  std::vector<std::string> recorded;
  if (auto root = repository->require_path()) recorded = recorded_paths(root.value(), paths);
  {
    // A resolve taking one side cut short left part of that side's files in the tree: settled
    // as the disk holds them they would be taken for the user's choice. One of the user's
    // settling of other paths is finished by resolving those first.
    auto recalling = load_merge_realization(repository);
    if (const std::optional<MergeRealization> interrupted = co_await std::move(recalling);
        interrupted && interrupted->taking != TakenSide::None) {
      if (dry_run || interrupted->taking != TakenSide::Settled || interrupted->taken != recorded)
        co_return R(Err(MergeError(kinds::InvalidArguments{interrupted_merge_text(*interrupted)})));
      DRAV_LOG_INFO(kTarget, "Finishing the interrupted resolve of the same paths");
      finishing = true;
    }
  }
  if (!state->is_conflict()) {
    // A merge that reached into linked repositories keeps their conflicts in their own states
    // after the working copy's part merged cleanly.
    auto reading = state->deserialize_link_merge_state(repository);
    auto read = co_await std::move(reading);
    if (!read || read.value().empty()) co_return R(Err(MergeError::internal("No conflict to resolve")));
  }
  if (merge_type == MergeType::None) co_return R(Err(MergeError::internal("No merge is in progress")));
  const Kinds kinds_sent = resolve_kinds(merge_type);
  std::optional<std::vector<state::LinkReference>> links;
  std::vector<TouchedLink> touched;
  touched.reserve(paths.size());
  // The paths settled as a whole, whose side files go once the state that settles them is durable.
  std::vector<std::filesystem::path> settled_whole;
  // The files of this working copy marked resolved, into which the other side may have moved
  // files of this side that their conflicts held back at their old places.
  std::vector<RelativePath> settled_files;
  for (const std::string& given : paths) {
    auto root = repository->require_path();
    if (!root) co_return R(Err(MergeError(kinds::InvalidArguments{root.error()})));
    auto converted = RelativePath::new_from_user_path(root.value(), std::filesystem::path(given));
    if (!converted) {
      send_ignored(given);
      DRAV_LOG_WARN(kTarget, "Ignoring invalid path: " + given);
      continue;
    }
    DRAV_LOG_DEBUG(kTarget, "User path [" + given + "] transformed to relative path [" +
                                std::string(converted.value().as_str()) + "] in repository " + root.value().string());
    auto locating = find_spelled(repository, state, converted.value());
    auto located = co_await std::move(locating);
    if (!located) co_return R(Err(std::move(located).error()));
    if (located.value().node == node::INVALID) {
      send_ignored(given);
      DRAV_LOG_WARN(kTarget, "Ignoring invalid path, does not exist in staged state: " + given);
      continue;
    }
    // The file's markers are looked for, and its side files taken away, where the merge wrote
    // it: under the name as the state spells it, whatever case the caller typed.
    const RelativePath path = located.value().path;
    // A path inside a linked repository is settled in that repository's own state.
    ContextRef holder = repository;
    std::shared_ptr<State> holding = state;
    if (!located.value().own) {
      auto touching = touch_link(repository, state, links, touched, located.value().link);
      auto link = co_await std::move(touching);
      if (!link) co_return R(Err(std::move(link).error()));
      holder = link.value()->linked;
      holding = link.value()->state;
    }
    auto reading = holding->node(holder, located.value().node);
    auto read = step(co_await std::move(reading), "deserializing block");
    if (!read) co_return R(Err(std::move(read).error()));
    if (read.value().is_link()) co_return R(Err(MergeError::internal(kLinksUnsupported)));
    if (located.value().own && settles_as_a_whole(read.value(), path.to_absolute_path(root.value()))) {
      std::vector<std::string> inner;
      auto settling = settle_as_a_whole(repository, state, located.value().node, path, root.value(), inner);
      auto settled = co_await std::move(settling);
      if (!settled) co_return R(Err(std::move(settled).error()));
      if (settled.value()) {
        settled_whole.push_back(path.to_absolute_path(root.value()));
        DRAV_LOG_DEBUG(kTarget, "Resolved " + std::string(path.as_str()) + " as a whole");
        send_path(kinds_sent.file, path.as_str());
        for (const std::string& file : inner) {
          settled_whole.push_back(RelativePath::parse(file).to_absolute_path(root.value()));
          send_path(kinds_sent.file, file);
        }
      }
      continue;
    }
    std::vector<std::pair<std::uint32_t, std::string>> files;
    if (read.value().is_file()) {
      files.emplace_back(located.value().node, std::string(path.as_str()));
    } else {
      auto collecting =
          conflict_files(holder, holding, located.value().node, std::string(path.as_str()), located.value().own);
      auto collected = co_await std::move(collecting);
      if (!collected) co_return R(Err(std::move(collected).error()));
      files = std::move(collected).value();
    }
    for (const auto& [index, file] : files) {
      auto reading_file = holding->node(holder, index);
      auto file_node = step(co_await std::move(reading_file), "deserializing block");
      if (!file_node) co_return R(Err(std::move(file_node).error()));
      const std::uint16_t flags = file_node.value().flags;
      const RelativePath file_path = RelativePath::parse(file);
      if (located.value().own && settles_as_a_whole(file_node.value(), file_path.to_absolute_path(root.value()))) {
        std::vector<std::string> inner;
        auto settling = settle_as_a_whole(repository, state, index, file_path, root.value(), inner);
        auto settled = co_await std::move(settling);
        if (!settled) co_return R(Err(std::move(settled).error()));
        if (settled.value()) {
          settled_whole.push_back(file_path.to_absolute_path(root.value()));
          DRAV_LOG_DEBUG(kTarget, "Resolved " + file + " as a whole");
          send_path(kinds_sent.file, file);
          for (const std::string& settled_below : inner) {
            settled_whole.push_back(RelativePath::parse(settled_below).to_absolute_path(root.value()));
            send_path(kinds_sent.file, settled_below);
          }
        }
        continue;
      }
      if (!has(flags, NodeFlags::StagedMerge)) {
        DRAV_LOG_WARN(kTarget, "Ignoring invalid path, node is not a staged merge: " + file);
        continue;
      }
      if (!has(flags, NodeFlags::StagedMergeConflict)) {
        DRAV_LOG_WARN(kTarget, "Ignoring invalid path, node is not a staged merge conflict: " + file);
        continue;
      }
      auto inferring = infer::infer_is_conflicted_by_path(root.value() / std::filesystem::path(file));
      if (auto markers = co_await std::move(inferring); markers && markers.value()) {
        DRAV_LOG_WARN(kTarget, "Cannot resolve path with conflict markers still present: " + file);
        continue;
      }
      auto marking = rewrite_flags(holder, holding, index, NodeFlags::StagedMergeResolved.bits(), 0);
      if (auto marked = co_await std::move(marking); !marked) co_return marked;
      DRAV_LOG_DEBUG(kTarget, "Resolved " + file + ", node flags " +
                                  std::to_string(flags | NodeFlags::StagedMergeResolved.bits()));
      send_path(kinds_sent.file, file);
      if (located.value().own) settled_files.push_back(file_path);
    }
  }
  // A file the other side moved into a file settled here, its move held back by the conflict,
  // leaves its old place with the settling, as it does when the other side's version is taken
  // there: kept, the commit would drop that side's move and hold the file where this side has
  // it. Only a merge's other side moves files from the two sides' common ancestor.
  std::vector<std::pair<RelativePath, Node>> departures;
  if (!dry_run && merge_type == MergeType::Merge && !settled_files.empty()) {
    auto finding = stage::held_back_departures(repository, state, std::move(settled_files));
    auto found_departures = step(co_await std::move(finding), "finding the old places of held-back moves");
    if (!found_departures) co_return R(Err(std::move(found_departures).error()));
    departures = std::move(found_departures).value();
  }
  // Once the first old place is gone the tree holds part of the settling under a staged state
  // that still holds the conflict: recorded first, durable, a cut after it is reported, and the
  // same resolve made again (or an abort) settles the tree. The user's settled bytes are never
  // written here.
  const bool under_way = finishing || !departures.empty();
  if (!departures.empty()) {
    if (!finishing) {
      auto recording = record_resolve_under_way(repository, *state, merge_type, TakenSide::Settled, recorded);
      if (auto recorded_now = co_await std::move(recording); !recorded_now) co_return recorded_now;
    }
    auto completing = stage::complete_held_back_departures(repository, state, std::move(departures));
    auto completed = step(co_await std::move(completing), "removing the old places of held-back moves");
    if (!completed) co_return co_await saying_how_to_go_on(repository, std::move(completed).error());
    // The state about to be stored stages their deletions: the removals reach the disk first.
    auto keeping = fs::make_working_tree_durable(repository);
    auto kept = step(co_await std::move(keeping), "removing the old places of held-back moves");
    if (!kept) co_return co_await saying_how_to_go_on(repository, std::move(kept).error());
  }
  for (const TouchedLink& link : touched) {
    auto writing = link.state->serialize(link.linked);
    auto written = step(co_await std::move(writing), "serializing link state");
    if (!written) co_return R(Err(std::move(written).error()));
    auto pinning = link::update_link_pin_by_node(state, repository, link.entry.node, link.entry.id, written.value(),
                                                 link.entry.branch);
    auto pinned = step(co_await std::move(pinning), "updating link pin");
    if (!pinned) co_return R(Err(std::move(pinned).error()));
  }
  auto storing = store_resolved_state(repository, state, "serializing staged state", "storing staged anchor");
  auto stored = co_await std::move(storing);
  if (!stored) {
    if (under_way) co_return co_await saying_how_to_go_on(repository, std::move(stored).error());
    co_return R(Err(std::move(stored).error()));
  }
  if (!settled_whole.empty() || under_way) {
    // The versions beside a path settled as a whole (this side's file among them, the only copy
    // of it in the working tree) have served their purpose once the user has chosen, but only
    // once the state that no longer lists the conflict is on disk for good: a cut before that
    // gives the conflict back, and its side files must still be there. So does the record of
    // the old places taken away, which lies in another file of the store.
    auto flushing = repository->flush(true);
    auto flushed = step(co_await std::move(flushing), "storing staged anchor");
    if (!flushed) {
      if (under_way) co_return co_await saying_how_to_go_on(repository, std::move(flushed).error());
      co_return R(Err(std::move(flushed).error()));
    }
    for (const std::filesystem::path& on_disk : settled_whole) fs::unlink_merge_mine_theirs_base(on_disk);
  }
  if (under_way) {
    auto clearing = clear_merge_realization(repository);
    if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;
  }
  send_staged(kinds_sent.done, repository->id(), stored.value());
  co_return R();
}

MergeTask<void> merge_unresolve(ContextRef repository, std::vector<std::string> paths, MergeType merge_type) {
  using R = MergeResult<void>;
  auto finding = merge_state(repository, merge_type);
  auto found = co_await std::move(finding);
  if (!found) co_return R(Err(std::move(found).error()));
  const std::shared_ptr<State> state = found.value();
  if (!state->is_conflict()) co_return R(Err(MergeError::internal("No conflict to unresolve")));
  if (merge_type == MergeType::None) co_return R(Err(MergeError::internal("No merge is in progress")));
  const Kinds kinds_sent = unresolve_kinds(merge_type);
  for (const std::string& given : paths) {
    auto root = repository->require_path();
    if (!root) co_return R(Err(MergeError(kinds::InvalidArguments{root.error()})));
    auto converted = RelativePath::new_from_user_path(root.value(), std::filesystem::path(given));
    if (!converted) {
      send_ignored(given);
      DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path: " + given);
      continue;
    }
    DRAV_LOG_DEBUG(kTarget, "User path [" + given + "] transformed to relative path [" +
                                std::string(converted.value().as_str()) + "] in repository " + root.value().string());
    auto locating = find_spelled(repository, state, converted.value());
    auto located = co_await std::move(locating);
    if (!located) co_return R(Err(std::move(located).error()));
    if (located.value().node == node::INVALID || located.value().node == 0) {
      send_ignored(given);
      DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path, does not exist in staged state: " + given);
      continue;
    }
    // The event names the file as the merge's conflict events did.
    const RelativePath path = located.value().path;
    if (!located.value().own) co_return R(Err(MergeError::internal(kLinksUnsupported)));
    auto reading = state->node(repository, located.value().node);
    auto read = step(co_await std::move(reading), "deserializing block");
    if (!read) co_return R(Err(std::move(read).error()));
    const std::uint16_t flags = read.value().flags;
    if (!has(flags, NodeFlags::StagedMerge)) {
      send_ignored(given);
      DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path, node is not a staged merge: " + given);
      continue;
    }
    if (!has(flags, NodeFlags::StagedMergeConflict)) {
      send_ignored(given);
      DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path, node is not a staged merge conflict: " + given);
      continue;
    }
    auto marking = rewrite_flags(repository, state, located.value().node, 0, kResolvedBit);
    if (auto marked = co_await std::move(marking); !marked) co_return marked;
    DRAV_LOG_DEBUG(kTarget, "Conflicted " + std::string(path.as_str()) + ", node flags " +
                                std::to_string(flags & ~kResolvedBit));
    send_path(kinds_sent.file, path.as_str());
  }
  auto storing = store_resolved_state(repository, state, "serializing staged state", "storing staged anchor");
  auto stored = co_await std::move(storing);
  if (!stored) co_return R(Err(std::move(stored).error()));
  send_staged(kinds_sent.done, repository->id(), stored.value());
  co_return R();
}

MergeTask<void> merge_resolve_side(ContextRef repository, std::vector<std::string> paths, MergeSide side,
                                   MergeType merge_type) {
  using R = MergeResult<void>;
  auto validating = validate_merge_type(repository, nullptr, merge_type);
  if (auto valid = co_await std::move(validating); !valid) co_return valid;
  // "Theirs" of a revert is what the revert brings back: the reverted revision's parent.
  const stage::StageParentSide parent = side == MergeSide::Mine       ? stage::StageParentSide::SelfParent
                                        : merge_type == MergeType::Revert ? stage::StageParentSide::RevertedParent
                                                                          : stage::StageParentSide::OtherParent;
  // No paths settles the whole working copy, as resolve does.
  if (paths.empty()) paths.push_back(".");
  const bool dry_run = interface::execution_context()->options().realize_flag != 0;
  const TakenSide taking = side == MergeSide::Mine ? TakenSide::Mine : TakenSide::Theirs;
  std::vector<std::string> taken;
  {
    auto root = repository->require_path();
    if (!root) co_return R(Err(MergeError(kinds::InvalidArguments{root.error()})));
    taken = recorded_paths(root.value(), paths);
  }
  bool recorded_before = false;  // the same resolve was cut short before this call
  if (!dry_run) {
    // A call under way on this merge that was cut short is finished its own way first: over its
    // part-written tree this side's or the other side's files would be written beside the rest.
    // The same resolve cut short is finished by this one.
    auto recalling = load_merge_realization(repository);
    if (const std::optional<MergeRealization> interrupted = co_await std::move(recalling)) {
      if (interrupted->taking != taking || interrupted->taken != taken)
        co_return R(Err(MergeError(kinds::InvalidArguments{interrupted_merge_text(*interrupted)})));
      recorded_before = true;
    }
    // Taking a side writes that side's files, and takes away the old places of the moves it
    // completes, before the state that settles them is stored: recorded first, a cut between
    // is reported, and the same resolve made again (or an abort) settles the tree.
    auto finding = merge_state(repository, merge_type);
    auto found = co_await std::move(finding);
    if (!found) co_return R(Err(std::move(found).error()));
    auto recording = record_resolve_under_way(repository, *found.value(), merge_type, taking, taken);
    if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  }
  bool refused_untouched = false;
  auto staging = stage::stage_from_parent_revision(repository, std::move(paths), parent, &refused_untouched);
  auto staged = co_await std::move(staging);
  if (!staged) {
    auto failure = drav_error_set::forward_error<MergeError>(std::move(staged).error(),
                                                             drav_error_set::Location::at(std::source_location::current()));
    if (dry_run) co_return R(Err(std::move(failure)));
    if (refused_untouched && !recorded_before) {
      // Refused before anything was written: the merge stands as it was, open to any call.
      auto clearing = clear_merge_realization(repository);
      if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;
      co_return R(Err(std::move(failure)));
    }
    // The record stands: the tree may hold part of the side taken. The error says what status
    // will say of it.
    auto recalling = load_merge_realization(repository);
    const std::optional<MergeRealization> left = co_await std::move(recalling);
    if (!left) co_return R(Err(std::move(failure)));
    co_return step(R(Err(std::move(failure))), interrupted_merge_text(*left));
  }
  if (dry_run) co_return R();
  // The record goes only once the state that settles the paths is durable: it lies in another
  // file of the store, and gone first it would leave the merge's conflicts standing over a tree
  // holding part of the side taken, with nothing told.
  auto flushing = repository->flush(true);
  if (auto flushed = step(co_await std::move(flushing), "storing staged anchor"); !flushed) co_return flushed;
  co_return co_await clear_merge_realization(repository);
}

}  // namespace drav_revision::merge
