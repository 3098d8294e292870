// Branch merges across links. Each link whose pin needs it is merged in its own repository,
// strictly one after the other in link-list order; after each link the progress (the pre-merge
// pins of the links merged so far) is stored as a checkpoint in the staged state, so a run cut
// short resumes after its last checkpointed link. When no link ends in conflicts the working
// copy itself is merged and takes the new pins; otherwise only the links' conflicts are written
// out and the working copy waits, as a merge in progress, until they are settled.
#include "drav_revision/merge/linked.h"

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/commit/commit.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/link/merge_pins.h"
#include "drav_revision/link/operations.h"
#include "drav_revision/merge/events.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/realize/realize.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using state::LinkMergeEntry;
using state::LinkReference;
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

enum SkipReason : std::uint8_t { kAutoFollowDisabled = 0, kInaccessible = 1, kPinMatches = 2, kNoDivergence = 3 };

void send_skipped(std::string_view path, const Context& repository, SkipReason reason) {
  DravBranchMergeLinkSkippedEventData data{};
  data.path = interface::string_from(path);
  std::copy(repository.bytes.begin(), repository.bytes.end(), data.repository);
  data.reason = reason;
  interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_MERGE_LINK_SKIPPED, data));
}

bool is_dry_run() { return interface::execution_context()->options().realize_flag != 0; }

struct EligibleLink {
  std::string path;
  ContextRef linked;
  node::Node node;
  Context branch;  // the link's own branch, or the working copy's when it follows
  LinkReference entry;
};

struct MergedLink {
  std::string path;
  RelativePath relative_path;
  ContextRef linked;
  node::Node node;
  Hash revision;
  LinkReference pre_merge_entry;
  // A link merged by an earlier run: its directory already holds `revision` (with whatever the
  // user did there since), so only its pin is staged again.
  bool resumed = false;
  std::uint32_t index = 0;  // the link node, as its link merge entry names it
  // An earlier run recorded the link's new pin but was cut off before (or while) it moved the
  // directory there: the directory is brought from the pre-merge pin once more.
  bool directory_pending = false;
};

// The link merge entry's reserved word: set while the link's directory may still stand at the
// pre-merge pin although the staged state already pins the link to its merged revision.
constexpr std::uint32_t kDirectoryPending = 1;
// Set on a single link's merge stored with its directory written, until its commit is done.
constexpr std::uint32_t kCommitPending = 2;

// Where a merged link's directory stands before its pin is staged.
Hash directory_revision(const MergedLink& link) {
  return link.resumed && !link.directory_pending ? link.revision : link.pre_merge_entry.signature;
}

// The entries as stored with a staged state whose links' directories are (`pending`) or are not
// yet all brought to their new pins.
std::vector<LinkMergeEntry> entries_marked(std::vector<LinkMergeEntry> entries, const std::vector<MergedLink>& merged,
                                           bool pending) {
  for (LinkMergeEntry& entry : entries) {
    const auto link = std::find_if(merged.begin(), merged.end(), [&](const MergedLink& m) { return m.index == entry.node; });
    const bool moves = link != merged.end() && directory_revision(*link) != link->revision;
    entry.reserved = pending && moves ? kDirectoryPending : 0;
  }
  return entries;
}

struct ConflictedLink {
  std::string path;
  ContextRef linked;
  ConflictList conflicts;
};

// The revision of `source_branch` to merge into a link: the server's head when it can be read,
// else the local record, else none (zero).
rt::Task<Hash> link_source_revision(ContextRef linked, Context source_branch) {
  Hash revision;
  auto loading = branch::load_latest(linked, source_branch);
  if (auto loaded = co_await std::move(loading)) revision = loaded.value();
  auto connecting = linked->remote_connection();
  if (auto remote = co_await std::move(connecting)) {
    auto asking = branch::load_remote_latest(remote.value(), linked->id(), source_branch);
    if (auto latest = co_await std::move(asking)) revision = latest.value();
  }
  co_return revision;
}

MergeTask<std::vector<EligibleLink>> enumerate_eligible_links(ContextRef repository,
                                                              std::shared_ptr<State> current_state,
                                                              Context source_branch, Context current_branch) {
  using R = MergeResult<std::vector<EligibleLink>>;
  auto listing = current_state->link_list(repository);
  auto listed = step(co_await std::move(listing), "listing links");
  if (!listed) co_return R(Err(std::move(listed).error()));
  std::vector<EligibleLink> out;
  for (const LinkReference& entry : listed.value()) {
    auto pathing = current_state->node_path(repository, entry.node);
    auto path = step(co_await std::move(pathing), "resolving link node path");
    if (!path) co_return R(Err(std::move(path).error()));
    auto reading = current_state->node(repository, entry.node);
    auto record = step(co_await std::move(reading), "loading link node");
    if (!record) co_return R(Err(std::move(record).error()));
    auto opening = link::open_linked(repository, entry.id);
    ContextRef linked = co_await std::move(opening);
    auto checking = link::check_link_merge_eligible(linked, entry, source_branch);
    switch (co_await std::move(checking)) {
      case link::LinkMergeEligibility::AutoFollowDisabled:
        DRAV_LOG_DEBUG(kTarget, "Skipping DisableAutoFollow link at " + path.value());
        send_skipped(path.value(), linked->id(), kAutoFollowDisabled);
        continue;
      case link::LinkMergeEligibility::Inaccessible:
        DRAV_LOG_DEBUG(kTarget, "Skipping inaccessible link at " + path.value());
        send_skipped(path.value(), linked->id(), kInaccessible);
        continue;
      case link::LinkMergeEligibility::Eligible: break;
    }
    const Context branch = entry.branch.is_zero() ? current_branch : entry.branch;
    out.push_back(EligibleLink{path.value(), std::move(linked), record.value(), branch, entry});
  }
  co_return R(std::move(out));
}

MergeTask<std::vector<MergedLink>> seed_resumed_merged_links(ContextRef repository,
                                                             const std::shared_ptr<State>& staged_state,
                                                             const std::vector<LinkMergeEntry>& entries) {
  using R = MergeResult<std::vector<MergedLink>>;
  std::vector<MergedLink> out;
  if (!staged_state || entries.empty()) co_return R(std::move(out));
  auto listing = staged_state->link_list(repository);
  auto listed = step(co_await std::move(listing), "listing staged links");
  if (!listed) co_return R(Err(std::move(listed).error()));
  for (const LinkMergeEntry& merged : entries) {
    const auto it = std::find_if(listed.value().begin(), listed.value().end(),
                                 [&](const LinkReference& link) { return link.node == merged.node; });
    if (it == listed.value().end()) continue;
    auto pathing = staged_state->node_path(repository, it->node);
    auto path = step(co_await std::move(pathing), "resolving staged link node path");
    if (!path) co_return R(Err(std::move(path).error()));
    auto reading = staged_state->node(repository, it->node);
    auto record = step(co_await std::move(reading), "loading staged link node");
    if (!record) co_return R(Err(std::move(record).error()));
    auto opening = link::open_linked(repository, it->id);
    ContextRef linked = co_await std::move(opening);
    out.push_back(MergedLink{path.value(), RelativePath::parse(path.value()), std::move(linked), record.value(),
                             it->signature, merged.link, true, merged.node,
                             (merged.reserved & kDirectoryPending) != 0});
  }
  co_return R(std::move(out));
}

// Moves every merged link of `state` from its pre-merge pin to its merged revision.
// Without `move_directories` only the staged pins change, and the links' directories stay as
// they are.
MergeTask<void> stage_merged_pins(ContextRef repository, const std::shared_ptr<State>& state,
                                  const std::vector<MergedLink>& merged, std::string context,
                                  bool move_directories = true) {
  using R = MergeResult<void>;
  for (const MergedLink& link : merged) {
    const Hash on_disk = directory_revision(link);
    auto staging = link::stage_link_pin(link.linked, repository, state, link.node, link.relative_path, on_disk,
                                        link.revision, link.pre_merge_entry.branch, nullptr, move_directories);
    auto staged = step(co_await std::move(staging), context + link.path);
    if (!staged) co_return R(Err(std::move(staged).error()));
  }
  co_return R();
}

// Stores `state` as the staged state and makes it durable: the state reaches the disk before
// the anchor that names it. The stored state's revision.
MergeTask<Hash> record_durably(ContextRef repository, const std::shared_ptr<State>& state, const char* serializing,
                               const char* anchoring_context) {
  using R = MergeResult<Hash>;
  auto storing = state->serialize(repository);
  auto stored = step(co_await std::move(storing), serializing);
  if (!stored) co_return R(Err(std::move(stored).error()));
  auto* working_copy = repository->working_copy();
  if (!working_copy) co_return R(Err(MergeError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  auto flushing = repository->flush(true);
  if (auto flushed = step(co_await std::move(flushing), "recording merge"); !flushed)
    co_return R(Err(std::move(flushed).error()));
  auto anchoring = anchor::store_staged_anchor(*working_copy, stored.value());
  auto anchored = step(co_await std::move(anchoring), anchoring_context);
  if (!anchored) co_return R(Err(std::move(anchored).error()));
  auto syncing = repository->flush(true);
  if (auto synced = step(co_await std::move(syncing), "recording merge"); !synced)
    co_return R(Err(std::move(synced).error()));
  co_return R(stored.value());
}

MergeTask<Hash> store_staged(ContextRef repository, const std::shared_ptr<State>& state, const char* serializing,
                             const char* anchoring_context) {
  using R = MergeResult<Hash>;
  auto storing = state->serialize(repository);
  auto stored = step(co_await std::move(storing), serializing);
  if (!stored) co_return R(Err(std::move(stored).error()));
  auto* working_copy = repository->working_copy();
  if (!working_copy) co_return R(Err(MergeError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  auto anchoring = anchor::store_staged_anchor(*working_copy, stored.value());
  auto anchored = step(co_await std::move(anchoring), anchoring_context);
  if (!anchored) co_return R(Err(std::move(anchored).error()));
  co_return R(stored.value());
}

MergeTask<void> store_checkpoint(ContextRef repository, ContextRef linked, const std::shared_ptr<State>& current_state,
                                 const std::vector<LinkMergeEntry>& entries, const std::vector<MergedLink>& merged) {
  using R = MergeResult<void>;
  // The link's own merge first: a checkpoint that names a link as merged is only kept once what
  // that merge stored in the linked repository is on disk too.
  auto flushing_link = linked->flush(true);
  if (auto flushed = step(co_await std::move(flushing_link), "recording link merge"); !flushed) co_return flushed;
  auto loading = State::deserialize(repository, current_state->revision());
  auto checkpoint = step(co_await std::move(loading), "deserializing checkpoint state");
  if (!checkpoint) co_return R(Err(std::move(checkpoint).error()));
  const std::shared_ptr<State>& state = checkpoint.value();
  state->set_parent_self(current_state->revision());
  // The links merged so far carry their merged pins, which a resumed run takes up from here.
  auto pinning = stage_merged_pins(repository, state, merged, "staging checkpoint pin of ", false);
  if (auto pinned = co_await std::move(pinning); !pinned) co_return pinned;
  // Their directories are not written until the working copy's merge: a resumed run writes them.
  auto writing = state->serialize_link_merge_state(repository, entries_marked(entries, merged, true));
  auto written = step(co_await std::move(writing), "serializing checkpoint link merge state");
  if (!written) co_return R(Err(std::move(written).error()));
  state->set_merge_conflict();
  // Durable as the merge's own record is: a run killed after this link resumes after it, and an
  // abort finds the links merged so far.
  auto recording = record_durably(repository, state, "serializing checkpoint state", "storing checkpoint anchor");
  if (auto recorded = co_await std::move(recording); !recorded) co_return R(Err(std::move(recorded).error()));
  co_return R();
}

// A link's directory must hold exactly its pinned revision before the link's merge moves it:
// an edit there would be overwritten without a trace.
MergeTask<void> check_link_directory(ContextRef repository, node::Node record, std::string path) {
  using R = MergeResult<void>;
  const RelativePath link_path = RelativePath::parse(path);
  auto checking = link::has_filesystem_changes(repository, record, link_path);
  auto changed = step(co_await std::move(checking), "merging link " + path);
  if (!changed) co_return R(Err(std::move(changed).error()));
  if (changed.value()) {
    co_return R(Err(forwarded(MergeError::internal("Link has filesystem changes"), "merging link " + path)));
  }
  co_return R();
}

MergeTask<Hash> auto_commit_merge(std::string message, ContextRef repository) {
  using R = MergeResult<Hash>;
  commit::CommitOptions options;
  options.message = std::move(message);
  auto committing = commit::commit(std::move(options), repository);
  auto committed = step(co_await std::move(committing), "auto-committing merge");
  if (!committed) co_return R(Err(std::move(committed).error()));
  co_return R(committed.value());
}

// The conflicts of a link's merge written into its directory: the conflicted paths of the
// linked repository, moved from below the link's target directory onto the link's path, get
// their side files and text merges there, and one conflict event each. A link may show only a
// directory of its repository; conflicts outside it have no place in the working tree.
MergeTask<void> realize_link_conflicts(ContextRef linked, std::string path, Hash merged_revision,
                                       std::uint32_t target_node, ConflictList conflicts) {
  using R = MergeResult<void>;
  if (!conflicts || conflicts->empty()) co_return R();
  auto loading = State::deserialize(linked, merged_revision);
  auto loaded = step(co_await std::move(loading), "realizing link conflicts");
  if (!loaded) co_return R(Err(std::move(loaded).error()));
  auto pathing = loaded.value()->node_path(linked, target_node);
  auto target = step(co_await std::move(pathing), "realizing link conflicts");
  if (!target) co_return R(Err(std::move(target).error()));
  const RelativePath link_path = RelativePath::parse(path);
  auto moved = std::make_shared<std::vector<ConflictPair>>();
  for (const ConflictPair& pair : *conflicts) {
    auto first = link::remap_changes({pair.first}, target.value(), link_path);
    auto second = link::remap_changes({pair.second}, target.value(), link_path);
    if (!first || !second) continue;
    moved->push_back(ConflictPair{first.value().front(), second.value().front()});
  }
  auto realizing = realize_conflicts(nullptr, linked, nullptr, nullptr, nullptr, moved,
                                     std::make_shared<fs::SyncProgress>(), MergeType::Merge, false);
  auto realized = step(co_await std::move(realizing), "realizing link conflicts");
  if (!realized) co_return R(Err(std::move(realized).error()));
  for (const ConflictPair& pair : *moved) {
    DravMergeConflictEventData data{};
    data.path = interface::string_from(pair.first.path.as_str());
    interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_MERGE_CONFLICT, data));
  }
  co_return R();
}

// The links' conflicts written into their directories
MergeTask<Hash> finalize_link_conflict_state(ContextRef repository, const std::shared_ptr<State>& current_state,
                                             const std::vector<MergedLink>& merged,
                                             const std::vector<ConflictedLink>& conflicted,
                                             const std::vector<LinkMergeEntry>& entries) {
  using R = MergeResult<Hash>;
  current_state->set_parent_self(current_state->revision());
  // Recorded before the links' directories are written: an abort after a cut-off run then
  // finds the new pins and moves the directories back from them.
  auto recording = stage_merged_pins(repository, current_state, merged, "staging conflict link pin for ", false);
  if (auto recorded = co_await std::move(recording); !recorded) co_return R(Err(std::move(recorded).error()));
  if (!entries.empty()) {
    auto writing = current_state->serialize_link_merge_state(repository, entries_marked(entries, merged, true));
    auto written = step(co_await std::move(writing), "serializing link merge state");
    if (!written) co_return R(Err(std::move(written).error()));
  }
  current_state->set_merge_conflict();
  auto keeping = record_durably(repository, current_state, "serializing conflict state", "storing conflict anchor");
  if (auto kept = co_await std::move(keeping); !kept) co_return R(Err(std::move(kept).error()));

  auto staging = stage_merged_pins(repository, current_state, merged, "staging conflict link pin for ");
  if (auto staged = co_await std::move(staging); !staged) co_return R(Err(std::move(staged).error()));

  for (const ConflictedLink& link : conflicted) {
    const auto merged_link = std::find_if(merged.begin(), merged.end(),
                                          [&](const MergedLink& m) { return m.path == link.path; });
    if (merged_link == merged.end()) continue;
    auto realizing = realize_link_conflicts(link.linked, link.path, merged_link->revision, merged_link->node.child,
                                            link.conflicts);
    if (auto realized = co_await std::move(realizing); !realized) co_return R(Err(std::move(realized).error()));
  }
  if (!entries.empty()) {
    auto writing = current_state->serialize_link_merge_state(repository, entries_marked(entries, merged, false));
    auto written = step(co_await std::move(writing), "serializing link merge state");
    if (!written) co_return R(Err(std::move(written).error()));
  }
  current_state->set_merge_conflict();
  auto storing = store_staged(repository, current_state, "serializing conflict state", "storing conflict anchor");
  co_return co_await std::move(storing);
}

// Once the working copy is written: the links' directories move to their merged pins, and the
// staged state, stored again, says that they have. All of it is durable on return, before the
// record of the merge's writes is settled.
MergeTask<void> move_link_directories(ContextRef repository, const std::shared_ptr<State>& staged,
                                      const std::vector<MergedLink>& merged, const std::vector<LinkMergeEntry>& entries) {
  using R = MergeResult<void>;
  // A run cut off before (or while) it laid the directories out leaves each of their files at
  // the pre-merge or the merged version; one that holds neither the user wrote since, and the
  // move would write over it.
  std::vector<std::string> users;
  for (const MergedLink& link : merged) {
    auto looking = link::users_work_in_link_directory(link.linked, repository, link.node, link.relative_path,
                                                      directory_revision(link), link.revision);
    auto found = step(co_await std::move(looking), "merging link " + link.path);
    if (!found) co_return R(Err(std::move(found).error()));
    users.insert(users.end(), found.value().begin(), found.value().end());
  }
  if (!users.empty()) {
    for (const std::string& path : users) DRAV_LOG_ERROR(kTarget, "File has local changes: " + path);
    fs::report_local_modifications(std::move(users));
    co_return R(Err(MergeError(kinds::LocalModifications{})));
  }
  auto staging = stage_merged_pins(repository, staged, merged, "staging merged link pin for ");
  if (auto done = co_await std::move(staging); !done) co_return done;
  if (!entries.empty()) {
    auto writing = staged->serialize_link_merge_state(repository, entries_marked(entries, merged, false));
    auto written = step(co_await std::move(writing), "serializing link merge state");
    if (!written) co_return R(Err(std::move(written).error()));
  }
  auto storing = store_staged(repository, staged, "serializing staged state", "storing staged anchor");
  auto stored = co_await std::move(storing);
  if (!stored) co_return R(Err(std::move(stored).error()));
  auto flushing = repository->flush(true);
  co_return step(co_await std::move(flushing), "recording merge");
}

MergeTask<Hash> finalize_main_merge(ContextRef repository, std::string message, bool no_commit,
                                    Context source_branch, const std::shared_ptr<State>& current_state,
                                    Context current_branch, const std::vector<MergedLink>& merged,
                                    const std::vector<LinkMergeEntry>& entries, bool dry_run) {
  using R = MergeResult<Hash>;
  // The working copy's merge is recorded with the links' new pins and their pre-merge pins
  // before its files or the links' directories are written, so that an abort after a cut-off
  // run pins the links back and rewrites their directories.
  RecordPreparation prepare;
  if (!merged.empty() || !entries.empty()) {
    prepare = [&repository, &merged, &entries](std::shared_ptr<State> staged) -> MergeTask<void> {
      using V = MergeResult<void>;
      auto staging = stage_merged_pins(repository, staged, merged, "staging merged link pin for ", false);
      if (auto done = co_await std::move(staging); !done) co_return done;
      if (!entries.empty()) {
        auto writing = staged->serialize_link_merge_state(repository, entries_marked(entries, merged, true));
        auto written = step(co_await std::move(writing), "serializing link merge state");
        if (!written) co_return V(Err(std::move(written).error()));
      }
      co_return V();
    };
  }
  // The working copy's tree is whole once the merge has written its files and, with links, their
  // directories after them: the record of its writes stands until then. Cleared in between, a
  // stop there would leave the merge staged with nothing told, and a commit would take what the
  // user wrote since for the merge's own bytes.
  const bool links_follow = !merged.empty() || !entries.empty();
  const WritesRecord written = links_follow ? WritesRecord::kept
                               : no_commit  ? WritesRecord::cleared
                                            : WritesRecord::committing;
  auto merging = merge_repository(repository, current_state, current_state->revision(), source_branch, current_branch,
                                  std::move(prepare), written);
  auto result = co_await std::move(merging);
  if (!result) co_return R(Err(std::move(result).error()));
  const std::shared_ptr<State>& staged = result.value().state;
  const bool commits = !result.value().is_conflict && !dry_run && !no_commit;
  if (!dry_run && links_follow) {
    auto moving = move_link_directories(repository, staged, merged, entries);
    if (auto moved = co_await std::move(moving); !moved) co_return R(Err(std::move(moved).error()));
    // Its commit, when one follows, records itself in the record's place.
    if (!commits) {
      auto clearing = clear_merge_realization(repository);
      if (auto cleared = co_await std::move(clearing); !cleared) co_return R(Err(std::move(cleared).error()));
    }
  }
  if (!commits) co_return R(staged->revision());
  // The working copy's tree is written: its commit is recorded as under way until it is done.
  auto committing = commit_written_merge(repository, *staged, MergeType::Merge, source_branch, std::move(message),
                                         "auto-committing merge");
  co_return co_await std::move(committing);
}

// The rest of a single link's merge cut off after it recorded the link's new pin (`link`, as
// `staged` holds it) and before it had laid the link's directory out from the pre-merge pin
// `entry` records: the directory is brought to the new pin, unless a file there holds neither
// version (the user's since), and the merge is stored and committed as the uncut run does.
MergeTask<Hash> finish_single_link(ContextRef repository, std::shared_ptr<State> staged, link::ResolvedLink link,
                                   std::string path, LinkMergeEntry entry, MergeStartOptions options) {
  using R = MergeResult<Hash>;
  DRAV_LOG_INFO(kTarget, "Finishing the interrupted merge of link " + path);
  const RelativePath link_path = RelativePath::parse(path);
  // The link node as the pre-merge revision has it: its target directory is named there.
  auto loading = State::deserialize(repository, staged->parent_self());
  auto current = step(co_await std::move(loading), "deserializing current state");
  if (!current) co_return R(Err(std::move(current).error()));
  auto resolving = link::resolve_link_at_path(repository, current.value(), path);
  auto before = co_await std::move(resolving);
  if (!before) co_return R(Err(forwarded(std::move(before).error(), "link not found: " + path)));
  const Hash merged = link.entry.signature;
  auto looking = link::users_work_in_link_directory(link.linked, repository, before.value().record, link_path,
                                                    entry.link.signature, merged);
  auto users = step(co_await std::move(looking), "merging link " + path);
  if (!users) co_return R(Err(std::move(users).error()));
  if (!users.value().empty()) {
    for (const std::string& user_path : users.value()) DRAV_LOG_ERROR(kTarget, "File has local changes: " + user_path);
    fs::report_local_modifications(std::move(users).value());
    co_return R(Err(MergeError(kinds::LocalModifications{})));
  }
  auto staging = link::stage_link_pin(link.linked, repository, staged, before.value().record, link_path,
                                      entry.link.signature, merged, entry.link.branch);
  auto staged_pin = step(co_await std::move(staging), "staging link pin for " + path);
  if (!staged_pin) co_return R(Err(std::move(staged_pin).error()));
  const std::uint32_t left = options.no_commit ? 0 : kCommitPending;
  auto writing = staged->serialize_link_merge_state(repository, {LinkMergeEntry{entry.node, left, entry.link}});
  auto written = step(co_await std::move(writing), "serializing link merge state");
  if (!written) co_return R(Err(std::move(written).error()));
  auto storing = record_durably(repository, staged, "serializing staged state", "storing staged anchor");
  auto stored = co_await std::move(storing);
  if (!stored) co_return R(Err(std::move(stored).error()));
  if (options.no_commit) co_return R(stored.value());
  auto committing = auto_commit_merge(std::move(options.message), repository);
  co_return co_await std::move(committing);
}

}  // namespace

MergeTask<void> finish_link_directories(ContextRef repository, const std::shared_ptr<State>& staged) {
  using R = MergeResult<void>;
  auto reading = staged->deserialize_link_merge_state(repository);
  auto read = step(co_await std::move(reading), "deserializing link merge state");
  if (!read) co_return R(Err(std::move(read).error()));
  const std::vector<LinkMergeEntry> entries = std::move(read).value();
  if (entries.empty() || is_dry_run()) co_return R();
  auto seeding = seed_resumed_merged_links(repository, staged, entries);
  auto seeded = co_await std::move(seeding);
  if (!seeded) co_return R(Err(std::move(seeded).error()));
  const std::vector<MergedLink> merged = std::move(seeded).value();
  // As the uncut merge ends once the working copy is written.
  auto moving = move_link_directories(repository, staged, merged, entries);
  co_return co_await std::move(moving);
}

MergeTask<Hash> merge_start_all(ContextRef repository, std::string message, bool no_commit, Context source_branch,
                                std::shared_ptr<State> current_state, Context current_branch,
                                std::shared_ptr<State> staged_state) {
  using R = MergeResult<Hash>;
  const bool dry_run = is_dry_run();
  auto enumerating = enumerate_eligible_links(repository, current_state, source_branch, current_branch);
  auto eligible = co_await std::move(enumerating);
  if (!eligible) co_return R(Err(std::move(eligible).error()));

  std::vector<LinkMergeEntry> entries;
  if (staged_state) {
    auto reading = staged_state->deserialize_link_merge_state(repository);
    auto read = step(co_await std::move(reading), "deserializing link merge state");
    if (!read) co_return R(Err(std::move(read).error()));
    entries = std::move(read).value();
  }
  auto seeding = seed_resumed_merged_links(repository, staged_state, entries);
  auto seeded = co_await std::move(seeding);
  if (!seeded) co_return R(Err(std::move(seeded).error()));
  std::vector<MergedLink> merged = std::move(seeded).value();
  std::vector<ConflictedLink> conflicted;
  bool any_link_conflicted = false;

  for (const EligibleLink& link : eligible.value()) {
    if (std::any_of(entries.begin(), entries.end(), [&](const LinkMergeEntry& e) { return e.node == link.entry.node; })) {
      DRAV_LOG_DEBUG(kTarget, "Resuming: skipping already-merged link at " + link.path);
      continue;
    }
    auto choosing = link_source_revision(link.linked, source_branch);
    const Hash source_revision = co_await std::move(choosing);
    if (!source_revision.is_zero() && source_revision == link.entry.signature) {
      DRAV_LOG_DEBUG(kTarget, "Skipping link at " + link.path + " — pin already matches source branch");
      send_skipped(link.path, link.linked->id(), kPinMatches);
      continue;
    }
    auto comparing = link::link_has_content_divergence(link.linked, link::LinkPin{source_branch, source_revision},
                                                       link::LinkPin{link.branch, link.entry.signature});
    if (!co_await std::move(comparing)) {
      DRAV_LOG_DEBUG(kTarget, "Skipping link at " + link.path + " — no content divergence");
      send_skipped(link.path, link.linked->id(), kNoDivergence);
      continue;
    }
    auto checking = check_link_directory(repository, link.node, link.path);
    if (auto checked = co_await std::move(checking); !checked) co_return R(Err(std::move(checked).error()));
    auto loading = State::deserialize(link.linked, link.entry.signature);
    auto pinned = step(co_await std::move(loading), "deserializing eligible link state");
    if (!pinned) co_return R(Err(std::move(pinned).error()));
    auto merging = merge_repository(link.linked, pinned.value(), link.entry.signature, source_branch, link.branch);
    auto result = co_await std::move(merging);
    if (!result) co_return R(Err(forwarded(std::move(result).error(), "merging link " + link.path)));
    if (result.value().is_conflict) {
      any_link_conflicted = true;
      if (!dry_run && result.value().conflicts) {
        conflicted.push_back(ConflictedLink{link.path, link.linked, result.value().conflicts});
      }
    }
    if (dry_run) continue;
    entries.push_back(LinkMergeEntry{link.entry.node, 0, link.entry});
    merged.push_back(MergedLink{link.path, RelativePath::parse(link.path), link.linked, link.node,
                                result.value().revision, link.entry, false, link.entry.node});
    auto checkpointing = store_checkpoint(repository, link.linked, current_state, entries, merged);
    if (auto stored = co_await std::move(checkpointing); !stored) co_return R(Err(std::move(stored).error()));
  }

  if (any_link_conflicted && !dry_run) {
    auto finalizing = finalize_link_conflict_state(repository, current_state, merged, conflicted, entries);
    co_return co_await std::move(finalizing);
  }
  auto finalizing = finalize_main_merge(repository, std::move(message), no_commit, source_branch, current_state,
                                        current_branch, merged, entries, dry_run);
  co_return co_await std::move(finalizing);
}

MergeTask<Hash> merge_start_link(ContextRef repository, std::shared_ptr<State> base_state, std::string path,
                                 Context source_branch, Context current_branch, MergeStartOptions options) {
  using R = MergeResult<Hash>;
  const RelativePath link_path = RelativePath::parse(path);
  auto resolving = link::resolve_link_at_path(repository, base_state, path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return R(Err(forwarded(std::move(resolved).error(), "link not found: " + path)));
  const link::ResolvedLink link = resolved.value();
  if (!is_dry_run()) {
    // An earlier run of this merge recorded the link's new pin and was cut off before (or while)
    // it laid the directory out: the run is finished from its record.
    auto reading = base_state->deserialize_link_merge_state(repository);
    auto read = step(co_await std::move(reading), "deserializing link merge state");
    if (!read) co_return R(Err(std::move(read).error()));
    const auto pending = std::find_if(read.value().begin(), read.value().end(), [&](const LinkMergeEntry& entry) {
      return entry.node == link.node && (entry.reserved & (kDirectoryPending | kCommitPending)) != 0;
    });
    if (pending != read.value().end() && (pending->reserved & kDirectoryPending) != 0) {
      auto finishing = finish_single_link(repository, base_state, link, path, *pending, std::move(options));
      co_return co_await std::move(finishing);
    }
    if (pending != read.value().end()) {
      // Cut off as it committed, with the directory written: only the commit is left, which
      // keeps the user's later changes there out of the merge.
      DRAV_LOG_INFO(kTarget, "Committing the merge of link " + path + " stopped before its commit");
      if (options.no_commit) co_return R(base_state->revision());
      auto committing = auto_commit_merge(std::move(options.message), repository);
      co_return co_await std::move(committing);
    }
  }
  auto checking = link::check_link_merge_eligible(link.linked, link.entry, source_branch);
  switch (co_await std::move(checking)) {
    case link::LinkMergeEligibility::AutoFollowDisabled:
      co_return R(Err(MergeError::internal("Link " + path + " has auto-follow disabled")));
    case link::LinkMergeEligibility::Inaccessible:
      send_skipped(path, link.linked->id(), kInaccessible);
      co_return R(base_state->revision());
    case link::LinkMergeEligibility::Eligible: break;
  }
  const Context link_branch = link.entry.branch.is_zero() ? current_branch : link.entry.branch;
  auto choosing = link_source_revision(link.linked, source_branch);
  const Hash source_revision = co_await std::move(choosing);
  if (!source_revision.is_zero()) {
    auto comparing = link::link_has_content_divergence(link.linked, link::LinkPin{source_branch, source_revision},
                                                       link::LinkPin{link_branch, link.entry.signature});
    if (!co_await std::move(comparing)) {
      DRAV_LOG_DEBUG(kTarget, "Skipping link merge at " + path + " — no content divergence between source and current");
      send_skipped(path, link.linked->id(), kNoDivergence);
      co_return R(base_state->revision());
    }
  }
  auto checking_directory = check_link_directory(repository, link.record, path);
  if (auto checked = co_await std::move(checking_directory); !checked) co_return R(Err(std::move(checked).error()));
  auto loading = State::deserialize(link.linked, link.entry.signature);
  auto pinned = step(co_await std::move(loading), "deserializing link state");
  if (!pinned) co_return R(Err(std::move(pinned).error()));
  auto merging = merge_repository(link.linked, pinned.value(), link.entry.signature, source_branch, link_branch);
  auto result = co_await std::move(merging);
  if (!result) co_return R(Err(forwarded(std::move(result).error(), "merging link " + path)));
  if (is_dry_run()) co_return R(base_state->revision());

  if (!result.value().is_conflict) {
    // The link's new pin is recorded before its directory is written: a run cut off in between
    // is finished by merging the link again, or undone by an abort, from this record.
    auto flushing_link = link.linked->flush(true);
    if (auto flushed = step(co_await std::move(flushing_link), "recording link merge"); !flushed)
      co_return R(Err(std::move(flushed).error()));
    auto pinning = link::stage_link_pin(link.linked, repository, base_state, link.record, link_path,
                                        link.entry.signature, result.value().revision, link.entry.branch, nullptr,
                                        false);
    auto pinned_link = step(co_await std::move(pinning), "staging link pin for " + path);
    if (!pinned_link) co_return R(Err(std::move(pinned_link).error()));
    auto marking =
        base_state->serialize_link_merge_state(repository, {LinkMergeEntry{link.node, kDirectoryPending, link.entry}});
    auto marked = step(co_await std::move(marking), "serializing link merge state");
    if (!marked) co_return R(Err(std::move(marked).error()));
    auto recording = record_durably(repository, base_state, "serializing staged state", "storing staged anchor");
    if (auto recorded = co_await std::move(recording); !recorded) co_return R(Err(std::move(recorded).error()));
  }
  auto staging = link::stage_link_pin(link.linked, repository, base_state, link.record, link_path,
                                      link.entry.signature, result.value().revision, link.entry.branch);
  auto staged = step(co_await std::move(staging), "staging link pin for " + path);
  if (!staged) co_return R(Err(std::move(staged).error()));
  if (result.value().is_conflict) {
    auto realizing = realize_link_conflicts(link.linked, path, result.value().revision, link.record.child,
                                            result.value().conflicts);
    if (auto realized = co_await std::move(realizing); !realized) co_return R(Err(std::move(realized).error()));
  }
  // A merge that commits next is marked so until its commit is done: a commit cut off is then
  // told apart from a merge the caller chose to leave staged.
  const bool commits = !result.value().is_conflict && !options.no_commit;
  auto writing = base_state->serialize_link_merge_state(
      repository, {LinkMergeEntry{link.node, commits ? kCommitPending : 0, link.entry}});
  auto written = step(co_await std::move(writing), "serializing link merge state");
  if (!written) co_return R(Err(std::move(written).error()));
  if (result.value().is_conflict) base_state->set_merge_conflict();
  // Durable before the commit: a commit cut off leaves the merge staged, for a commit to finish.
  auto storing = record_durably(repository, base_state, "serializing staged state", "storing staged anchor");
  auto stored = co_await std::move(storing);
  if (!stored) co_return R(Err(std::move(stored).error()));
  if (result.value().is_conflict || options.no_commit) co_return R(stored.value());
  auto committing = auto_commit_merge(std::move(options.message), repository);
  co_return co_await std::move(committing);
}

MergeTask<std::optional<UnfinishedLinkMerge>> load_unfinished_link_merge(ContextRef repository) {
  using R = MergeResult<std::optional<UnfinishedLinkMerge>>;
  instance::WorkingCopy* working_copy = repository->working_copy();
  if (!working_copy) co_return R(std::nullopt);
  auto anchoring = anchor::load_staged_revision(*working_copy);
  auto anchored = co_await std::move(anchoring);
  if (!anchored || !anchored.value() || anchored.value()->is_zero()) co_return R(std::nullopt);
  auto loading = State::deserialize(repository, *anchored.value());
  auto staged = step(co_await std::move(loading), "deserializing staged state");
  if (!staged) co_return R(Err(std::move(staged).error()));
  // A single link's merge leaves the working copy's state as it was; one across links marks it a
  // merge from its first checkpoint on, and its links' directories wait for the working copy's.
  const bool across_links = staged.value()->is_merge_or_cherry_pick_or_revert();
  auto reading = staged.value()->deserialize_link_merge_state(repository);
  auto read = step(co_await std::move(reading), "deserializing link merge state");
  if (!read) co_return R(Err(std::move(read).error()));
  for (const LinkMergeEntry& entry : read.value()) {
    const std::uint32_t unfinished = across_links ? kDirectoryPending : kDirectoryPending | kCommitPending;
    if ((entry.reserved & unfinished) == 0) continue;
    auto pathing = staged.value()->node_path(repository, entry.node);
    auto path = step(co_await std::move(pathing), "resolving link node path");
    if (!path) co_return R(Err(std::move(path).error()));
    co_return R(UnfinishedLinkMerge{path.value(), *anchored.value(), (entry.reserved & kDirectoryPending) == 0,
                                    across_links});
  }
  co_return R(std::nullopt);
}

std::string unfinished_link_merge_text(const UnfinishedLinkMerge& unfinished) {
  if (unfinished.across_links) {
    return "A merge across links was interrupted before the working copy's own merge and the directory of link " +
           unfinished.path +
           " may hold only part of it: merge the branch again to finish it, or abort the merge to undo it";
  }
  if (unfinished.laid_out) {
    return "A merge into link " + unfinished.path +
           " was interrupted before its commit and the link's directory holds all of it: commit (or merge the link "
           "again) to finish it, or abort the merge to undo it";
  }
  return "A merge into link " + unfinished.path +
         " was interrupted and the link's directory may hold only part of it: merge the link again to finish it, or "
         "abort the merge to undo it";
}

MergeTask<commit::KeptFiles> link_files_changed_since_merge(ContextRef repository) {
  using R = MergeResult<commit::KeptFiles>;
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
  if (!loaded) co_return R(Err(std::move(loaded).error()));
  commit::KeptFiles kept;
  const std::shared_ptr<State> current = loaded.value().current, staged = loaded.value().staged;
  if (!staged) co_return R(std::move(kept));
  auto reading = staged->deserialize_link_merge_state(repository);
  auto read = step(co_await std::move(reading), "deserializing link merge state");
  if (!read) co_return R(Err(std::move(read).error()));
  for (const LinkMergeEntry& entry : read.value()) {
    auto pathing = staged->node_path(repository, entry.node);
    auto path = step(co_await std::move(pathing), "resolving link node path");
    if (!path) co_return R(Err(std::move(path).error()));
    auto resolving = link::resolve_link_at_path(repository, staged, path.value());
    auto merged = co_await std::move(resolving);
    if (!merged) co_return R(Err(forwarded(std::move(merged).error(), "link not found: " + path.value())));
    // The link node as the revision before the merge has it: its target directory is named there.
    auto resolving_before = link::resolve_link_at_path(repository, current, path.value());
    auto before = co_await std::move(resolving_before);
    if (!before) co_return R(Err(forwarded(std::move(before).error(), "link not found: " + path.value())));
    auto looking = link::changed_since_link_directory_moved(merged.value().linked, repository, before.value().record,
                                                            RelativePath::parse(path.value()), entry.link.signature,
                                                            merged.value().entry.signature);
    auto changed = step(co_await std::move(looking), "checking the files of link " + path.value());
    if (!changed) co_return R(Err(std::move(changed).error()));
    for (const std::string& changed_path : changed.value()) {
      DRAV_LOG_WARN(kTarget, "Keeping " + changed_path +
                                 " as the user has it: the merge of its link is committed with its own version");
      kept.emplace(std::string(RelativePath::parse(changed_path).lowercase()), std::nullopt);
    }
  }
  co_return R(std::move(kept));
}

}  // namespace drav_revision::merge
