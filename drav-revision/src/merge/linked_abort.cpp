// The branch merge call's abort across links. A merge that reached into linked repositories
// recorded each merged link's pre-merge pin in the staged state's link merge state; the abort
// pins the links back (their directories follow), rewrites their conflicted files (open, or
// settled with the other side and untouched since) from the pre-merge revision, and only then abandons
// the working copy's own merge. The links are taken from the last recorded to the first and the
// staged state is stored after each, so a failed abort leaves the links still to do as the
// leading part of the list and can be called again.
#include <set>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/link/merge_pins.h"
#include "drav_revision/merge/linked.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/realize/realize_merge.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using node::NodeFlags;
using state::LinkMergeEntry;
using util::path::RelativePath;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

template <class E>
MergeError forwarded(E&& error, std::string_view context) {
  return drav_error_set::forward_error<MergeError>(std::forward<E>(error), context);
}

bool is_dry_run() { return interface::execution_context()->options().realize_flag != 0; }

struct ResolvedAbortEntry {
  std::string path_text;
  RelativePath path;
  link::ResolvedLink link;
};

MergeTask<std::vector<ResolvedAbortEntry>> resolve_abort_entries(ContextRef repository,
                                                                 const std::shared_ptr<State>& staged,
                                                                 const std::vector<LinkMergeEntry>& entries) {
  using R = MergeResult<std::vector<ResolvedAbortEntry>>;
  std::vector<ResolvedAbortEntry> out;
  for (const LinkMergeEntry& entry : entries) {
    auto pathing = staged->node_path(repository, entry.node);
    auto path = step(co_await std::move(pathing), "resolving link node path");
    if (!path) co_return R(Err(std::move(path).error()));
    auto resolving = link::resolve_link_at_path(repository, staged, path.value());
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return R(Err(forwarded(std::move(resolved).error(), "link not found: " + path.value())));
    out.push_back(ResolvedAbortEntry{path.value(), RelativePath::parse(path.value()), resolved.value()});
  }
  co_return R(std::move(out));
}

bool has_bits(std::uint16_t flags, NodeFlags wanted) { return (flags & wanted.bits()) == wanted.bits(); }

// A conflicted file of a link's merge that the abort may write back: one still open, or one
// settled with the other side (`theirs`).
struct ConflictFile {
  std::string path;
  bool theirs = false;
};

// The conflicted files at or below `index` of `state` that are open or settled with the other
// side, as paths of the state's repository (`path` is the node's own), depth first in child
// order. One settled with this side holds the pre-merge version already.
MergeTask<std::vector<ConflictFile>> collect_merge_conflict_files(ContextRef repository, std::shared_ptr<State> state,
                                                                  std::uint32_t index, std::string path) {
  using R = MergeResult<std::vector<ConflictFile>>;
  std::vector<ConflictFile> out;
  std::vector<std::pair<std::uint32_t, std::string>> pending{{index, std::move(path)}};
  while (!pending.empty()) {
    auto [at, at_path] = std::move(pending.back());
    pending.pop_back();
    auto listing = state->node_children(repository, at);
    auto listed = step(co_await std::move(listing), "collecting conflicted files");
    if (!listed) co_return R(Err(std::move(listed).error()));
    std::vector<std::pair<std::uint32_t, std::string>> directories;
    for (std::uint32_t child : listed.value()) {
      auto reading = state->node(repository, child);
      auto read = step(co_await std::move(reading), "collecting conflicted files");
      if (!read) co_return R(Err(std::move(read).error()));
      auto naming = state->node_name_clone(repository, child);
      auto name = step(co_await std::move(naming), "collecting conflicted files");
      if (!name) co_return R(Err(std::move(name).error()));
      std::string child_path = at_path.empty() ? name.value() : at_path + "/" + name.value();
      const node::Node& record = read.value();
      if (record.is_directory()) {
        directories.emplace_back(child, std::move(child_path));
      } else if (record.is_file() && has_bits(record.flags, NodeFlags::StagedMergeConflict)) {
        if (!has_bits(record.flags, NodeFlags::StagedMergeResolved)) {
          out.push_back(ConflictFile{std::move(child_path), false});
        } else if (has_bits(record.flags, NodeFlags::StagedMergeTheirs)) {
          out.push_back(ConflictFile{std::move(child_path), true});
        }
      }
    }
    // Reversed onto the stack, so the walk keeps the child order.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) pending.push_back(std::move(*it));
  }
  co_return R(std::move(out));
}

MergeTask<void> store_staged(ContextRef repository, const std::shared_ptr<State>& staged) {
  using R = MergeResult<void>;
  auto storing = staged->serialize(repository);
  auto stored = step(co_await std::move(storing), "serializing staged state");
  if (!stored) co_return R(Err(std::move(stored).error()));
  auto* working_copy = repository->working_copy();
  if (!working_copy) co_return R(Err(MergeError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  auto anchoring = anchor::store_staged_anchor(*working_copy, stored.value());
  auto anchored = step(co_await std::move(anchoring), "storing staged anchor");
  if (!anchored) co_return R(Err(std::move(anchored).error()));
  co_return R();
}

MergeTask<void> no_merge_in_progress() { co_return MergeResult<void>(Err(MergeError::internal("No merge is in progress"))); }

// Rewrites the conflicted files of a link (paths of the linked repository below `target`, the
// link's directory in it) from `base`: side files go; a path `base` does not hold as a file keeps
// what the disk has.
MergeTask<void> restore_link_paths_from_state(ContextRef repository, ContextRef linked, RelativePath mount,
                                              std::string target, std::shared_ptr<State> base,
                                              std::vector<std::string> paths) {
  using R = MergeResult<void>;
  if (paths.empty()) co_return R();
  auto root = repository->require_path();
  if (!root) co_return R(Err(MergeError(kinds::InvalidArguments{root.error()})));
  auto operation = fs::begin_working_copy_operation(linked);
  auto progress = std::make_shared<fs::SyncProgress>();
  for (const std::string& path : paths) {
    std::string_view rest = path;
    if (!target.empty()) {
      if (rest.size() <= target.size() || rest.substr(0, target.size()) != target || rest[target.size()] != '/') continue;
      rest.remove_prefix(target.size() + 1);
    }
    const RelativePath joined = RelativePath::new_from_clean_parts(mount.as_str(), rest);
    // The names come from stored states: only paths that stay inside the working tree are
    // touched.
    auto absolute = util::path::to_checked_absolute_path(joined, root.value());
    if (!absolute) co_return R(Err(MergeError(kinds::InvalidPath{std::string(joined.as_str())})));
    fs::unlink_merge_mine_theirs_base(absolute.value());
    auto finding = base->find_node_link(linked, path);
    auto found = co_await std::move(finding);
    if (!found) {
      if (found.error().get<kinds::NodeNotFound>()) continue;
      co_return R(Err(forwarded(std::move(found).error(), "Failed resolving link node")));
    }
    if (found.value().is_invalid() || found.value().repository.bytes != linked->id().bytes) continue;
    auto reading = base->node(linked, found.value().node);
    auto read = co_await std::move(reading);
    if (!read) co_return R(Err(MergeError::internal("Failed deserializing state node block")));
    if (!read.value().is_file() || read.value().is_link()) continue;
    auto writing = fs::realize_file(operation, linked, joined, read.value(), progress);
    auto written = step(co_await std::move(writing), "Failed synchronizing link changes");
    if (!written) co_return R(Err(std::move(written).error()));
  }
  co_return R();
}

// Whether the working-tree file of a link's path (a path of the linked repository below
// `target`, shown at `mount`) still holds the version `theirs` has there, the side its conflict
// was settled with. A staged state records no content for what it stages from the disk, so the
// side's own revision is asked.
rt::Task<bool> settled_file_untouched(ContextRef repository, ContextRef linked, RelativePath mount, std::string target,
                                      std::string path, std::shared_ptr<State> theirs) {
  auto root = repository->require_path();
  if (!root) co_return false;
  auto finding = theirs->find_node_link(linked, path);
  auto found = co_await std::move(finding);
  if (!found || found.value().is_invalid() || found.value().repository.bytes != linked->id().bytes) co_return false;
  auto reading = theirs->node(linked, found.value().node);
  auto read = co_await std::move(reading);
  if (!read || !read.value().is_file() || read.value().is_link()) co_return false;
  const drav_base::Address settled = read.value().address;
  std::string_view rest = path;
  if (!target.empty()) {
    if (rest.size() <= target.size() || rest.substr(0, target.size()) != target || rest[target.size()] != '/')
      co_return false;
    rest.remove_prefix(target.size() + 1);
  }
  auto absolute = util::path::to_checked_absolute_path(RelativePath::new_from_clean_parts(mount.as_str(), rest),
                                                       root.value());
  if (!absolute) co_return false;
  auto hashing = immutable::hash_file_against(read.value().size, linked, absolute.value(), settled);
  auto hashed = co_await std::move(hashing);
  co_return hashed && hashed.value().hash == settled.hash;
}

// Refuses, naming them, when files of the link's directory hold neither the merged nor the
// pre-merge version: the directory stands at the merged pin, at the pre-merge one when the
// merge was cut off before it laid it out, or part way between, so such a file is the user's,
// written since, and putting the pin back would write over it. `settled`: the link's conflicted
// files, which the abort decides on itself.
MergeTask<void> refuse_users_work(ContextRef repository, const link::ResolvedLink& link, const RelativePath& path,
                                  const std::string& path_text, Hash pre_merge, std::set<std::string> settled) {
  using R = MergeResult<void>;
  auto looking = link::users_work_in_link_directory(link.linked, repository, link.record, path, link.entry.signature,
                                                    pre_merge, std::move(settled));
  auto users = step(co_await std::move(looking), "aborting the merge of link " + path_text);
  if (!users) co_return R(Err(std::move(users).error()));
  if (users.value().empty()) co_return R();
  for (const std::string& user_path : users.value()) DRAV_LOG_ERROR(kTarget, "File has local changes: " + user_path);
  fs::report_local_modifications(std::move(users).value());
  co_return R(Err(MergeError(kinds::LocalModifications{})));
}

MergeTask<void> abort_all(ContextRef repository) {
  using R = MergeResult<void>;
  auto* working_copy = repository->working_copy();
  std::optional<Hash> staged_hash;
  if (working_copy) {
    auto loading = anchor::load_staged_revision(*working_copy);
    if (auto loaded = co_await std::move(loading); loaded && loaded.value() && !loaded.value()->is_zero()) {
      staged_hash = *loaded.value();
    }
  }
  if (staged_hash && !is_dry_run()) {
    auto loading = State::deserialize(repository, *staged_hash);
    auto staged = step(co_await std::move(loading), "deserializing staged state");
    if (!staged) co_return R(Err(std::move(staged).error()));
    const std::shared_ptr<State> state = staged.value();
    auto reading = state->deserialize_link_merge_state(repository);
    auto entries = step(co_await std::move(reading), "deserializing link merge state");
    if (!entries) co_return R(Err(std::move(entries).error()));
    auto resolving = resolve_abort_entries(repository, state, entries.value());
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return R(Err(std::move(resolved).error()));
    const std::size_t count = entries.value().size();
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = count - 1 - i;
      const LinkMergeEntry& entry = entries.value()[at];
      const ResolvedAbortEntry& link = resolved.value()[at];
      const ContextRef linked = link.link.linked;
      const Hash conflict_revision = link.link.entry.signature;
      auto loading_conflict = State::deserialize(linked, conflict_revision);
      auto conflict_state = step(co_await std::move(loading_conflict), "deserializing conflict link state");
      if (!conflict_state) co_return R(Err(std::move(conflict_state).error()));
      auto pathing = conflict_state.value()->node_path(linked, link.link.record.child);
      auto target = step(co_await std::move(pathing), "deserializing conflict link state");
      if (!target) co_return R(Err(std::move(target).error()));
      auto collecting = collect_merge_conflict_files(linked, conflict_state.value(), link.link.record.child, target.value());
      auto collected = co_await std::move(collecting);
      if (!collected) co_return R(Err(std::move(collected).error()));
      // A file settled with the other side goes back with the rest of the merge, as the working
      // copy's own do; one the user changed since is the user's, and stays.
      std::vector<std::string> conflicts;
      std::shared_ptr<State> theirs;
      for (const ConflictFile& file : collected.value()) {
        if (file.theirs) {
          if (!theirs) {
            // The side the link's merge brought in.
            const Hash other = link::link_merge_sides(*conflict_state.value(), entry.link.signature).theirs;
            auto opening = State::deserialize(linked, other);
            auto opened = step(co_await std::move(opening), "deserializing merged link state");
            if (!opened) co_return R(Err(std::move(opened).error()));
            theirs = opened.value();
          }
          auto looking = settled_file_untouched(repository, linked, link.path, target.value(), file.path, theirs);
          if (!co_await std::move(looking)) continue;
        }
        conflicts.push_back(file.path);
      }

      // The user's work in the directory stays; the conflicted files are decided on above.
      std::set<std::string> settled;
      for (const ConflictFile& file : collected.value()) settled.insert(file.path);
      auto refusing = refuse_users_work(repository, link.link, link.path, link.path_text, entry.link.signature,
                                        std::move(settled));
      if (auto refused = co_await std::move(refusing); !refused) co_return refused;
      auto staging = link::stage_link_pin(linked, repository, state, link.link.record, link.path, conflict_revision,
                                          entry.link.signature, entry.link.branch);
      auto staged_pin = step(co_await std::move(staging), "staging link pin for " + link.path_text);
      if (!staged_pin) co_return R(Err(std::move(staged_pin).error()));
      if (!conflicts.empty()) {
        auto loading_base = State::deserialize(linked, entry.link.signature);
        auto base = step(co_await std::move(loading_base), "deserializing base link state");
        if (!base) co_return R(Err(std::move(base).error()));
        auto restoring = restore_link_paths_from_state(repository, linked, link.path, target.value(), base.value(),
                                                       std::move(conflicts));
        auto restored = co_await std::move(restoring);
        if (!restored) co_return R(Err(forwarded(std::move(restored).error(), "restoring link paths for " + link.path_text)));
      }
      if (at > 0) {
        std::vector<LinkMergeEntry> remaining(entries.value().begin(), entries.value().begin() + static_cast<std::ptrdiff_t>(at));
        auto writing = state->serialize_link_merge_state(repository, std::move(remaining));
        auto written = step(co_await std::move(writing), "serializing link merge state");
        if (!written) co_return R(Err(std::move(written).error()));
      } else {
        state->clear_link_merge_state();
      }
      auto storing = store_staged(repository, state);
      if (auto stored = co_await std::move(storing); !stored) co_return stored;
    }
    // A merge of a single link, not committed or cut off, stages the link's pin alone, with no
    // merge of the working copy's own to abandon: the link put back is the whole abort.
    if (count > 0 && !state->is_merge_or_cherry_pick_or_revert()) co_return R();
  }
  auto aborting = merge_abort(repository, MergeType::Merge);
  co_return co_await std::move(aborting);
}

MergeTask<void> abort_link(ContextRef repository, std::string link_text) {
  using R = MergeResult<void>;
  const RelativePath path = RelativePath::parse(link_text);
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
  if (!loaded) co_return R(Err(std::move(loaded).error()));
  const std::shared_ptr<State> staged = loaded.value().staged;
  if (!staged) co_return co_await no_merge_in_progress();
  auto reading = staged->deserialize_link_merge_state(repository);
  auto entries = step(co_await std::move(reading), "deserializing link merge state");
  if (!entries) co_return R(Err(std::move(entries).error()));
  if (entries.value().empty()) co_return co_await no_merge_in_progress();
  auto resolving = link::resolve_link_at_path(repository, staged, link_text);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return R(Err(forwarded(std::move(resolved).error(), "link not found: " + link_text)));
  const link::ResolvedLink link = resolved.value();
  std::vector<LinkMergeEntry> remaining = entries.value();
  const auto it = std::find_if(remaining.begin(), remaining.end(),
                               [&](const LinkMergeEntry& entry) { return entry.node == link.node; });
  if (it == remaining.end()) co_return R(Err(MergeError::internal("link not found: " + link_text)));
  const LinkMergeEntry entry = *it;
  if (is_dry_run()) co_return R();
  // As the whole abort does, the link's conflicted files aside.
  auto loading_conflict = State::deserialize(link.linked, link.entry.signature);
  auto conflict_state = step(co_await std::move(loading_conflict), "deserializing conflict link state");
  if (!conflict_state) co_return R(Err(std::move(conflict_state).error()));
  auto pathing = conflict_state.value()->node_path(link.linked, link.record.child);
  auto target = step(co_await std::move(pathing), "deserializing conflict link state");
  if (!target) co_return R(Err(std::move(target).error()));
  auto collecting = collect_merge_conflict_files(link.linked, conflict_state.value(), link.record.child, target.value());
  auto collected = co_await std::move(collecting);
  if (!collected) co_return R(Err(std::move(collected).error()));
  std::set<std::string> settled;
  for (const ConflictFile& file : collected.value()) settled.insert(file.path);
  auto refusing = refuse_users_work(repository, link, path, link_text, entry.link.signature, std::move(settled));
  if (auto refused = co_await std::move(refusing); !refused) co_return refused;
  auto staging = link::stage_link_pin(link.linked, repository, staged, link.record, path, link.entry.signature,
                                      entry.link.signature, entry.link.branch);
  auto staged_pin = step(co_await std::move(staging), "staging link pin for " + link_text);
  if (!staged_pin) co_return R(Err(std::move(staged_pin).error()));
  // Only this link's entry goes: the others still return to their pre-merge pins on a later
  // abort of the whole merge.
  remaining.erase(it);
  if (remaining.empty()) {
    staged->clear_link_merge_state();
  } else {
    auto writing = staged->serialize_link_merge_state(repository, std::move(remaining));
    auto written = step(co_await std::move(writing), "serializing link merge state");
    if (!written) co_return R(Err(std::move(written).error()));
  }
  auto storing = store_staged(repository, staged);
  co_return co_await std::move(storing);
}

MergeTask<void> abort_ignore_links(ContextRef repository) {
  using R = MergeResult<void>;
  auto* working_copy = repository->working_copy();
  if (!working_copy) co_return co_await no_merge_in_progress();
  auto loading_anchor = anchor::load_staged_revision(*working_copy);
  auto anchor = co_await std::move(loading_anchor);
  if (!anchor || !anchor.value() || anchor.value()->is_zero()) co_return co_await no_merge_in_progress();
  auto loading = State::deserialize(repository, *anchor.value());
  auto staged = step(co_await std::move(loading), "deserializing staged state");
  if (!staged) co_return R(Err(std::move(staged).error()));
  if (!staged.value()->is_merge_or_cherry_pick_or_revert()) co_return co_await no_merge_in_progress();
  auto reading = staged.value()->deserialize_link_merge_state(repository);
  auto entries = step(co_await std::move(reading), "deserializing link merge state");
  if (!entries) co_return R(Err(std::move(entries).error()));
  auto resolving = resolve_abort_entries(repository, staged.value(), entries.value());
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return R(Err(std::move(resolved).error()));
  auto aborting = merge_abort(repository, MergeType::Merge);
  if (auto aborted = co_await std::move(aborting); !aborted) co_return aborted;
  if (resolved.value().empty() || is_dry_run()) co_return R();

  // The links keep the revisions the merge gave them, staged on the current revision.
  auto reloading = State::deserialize_current_and_staged(repository);
  auto reloaded = step(co_await std::move(reloading), "deserializing current and staged state");
  if (!reloaded) co_return R(Err(std::move(reloaded).error()));
  const std::shared_ptr<State> current = reloaded.value().current;
  current->set_parent_self(current->revision());
  for (const ResolvedAbortEntry& entry : resolved.value()) {
    auto finding = link::resolve_link_at_path(repository, current, entry.path_text);
    auto found = co_await std::move(finding);
    if (!found) co_return R(Err(forwarded(std::move(found).error(), "link not found: " + entry.path_text)));
    auto staging = link::stage_link_pin(found.value().linked, repository, current, found.value().record, entry.path,
                                        found.value().entry.signature, entry.link.entry.signature,
                                        entry.link.entry.branch);
    auto staged_pin = step(co_await std::move(staging), "restoring link pin for " + entry.path_text);
    if (!staged_pin) co_return R(Err(std::move(staged_pin).error()));
  }
  auto storing = store_staged(repository, current);
  co_return co_await std::move(storing);
}

}  // namespace

MergeTask<void> branch_merge_abort(ContextRef repository, std::optional<std::string> link, bool ignore_links) {
  if (ignore_links) {
    auto aborting = abort_ignore_links(repository);
    co_return co_await std::move(aborting);
  }
  if (link && !link->empty()) {
    auto aborting = abort_link(repository, std::move(*link));
    co_return co_await std::move(aborting);
  }
  auto aborting = abort_all(repository);
  co_return co_await std::move(aborting);
}

}  // namespace drav_revision::merge
