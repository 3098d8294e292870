#include "drav_revision/merge/realization_record.h"

#include <algorithm>
#include <cstring>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/commit/commit.h"
#include "drav_revision/metadata/metadata.h"
#include "working_copy_record.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr std::string_view kRecordName = "anchor-merge-realization";
// version, merge type, branch, staged state, its two parents, then the branch's name. A
// restart's record (version 2) gives the name its length (4 bytes, little-endian) and follows
// it with the restarted paths, each after its length. A record of the merge's own commit under
// way (version 3), and one of an abort's writes (version 4), are laid out as version 1. A
// resolve taking one side (version 5) follows the fixed part with the name as a restart does,
// then the side it takes (one byte; 3 for a resolve of the user's settling) and the paths it
// settles, each after its length. An abort that writes back files the user took away (version
// 6) is laid out as a restart, with those files for its paths. A resolve that also writes files
// back at their old places outside the paths it settles (version 7) is laid out as version 5,
// its paths followed by an empty one (no path is empty: the whole working copy is ".") and then
// those files, each after its length.
constexpr std::uint8_t kRecordVersion = 1;
constexpr std::uint8_t kRestartVersion = 2;
constexpr std::uint8_t kCommitVersion = 3;
constexpr std::uint8_t kAbortVersion = 4;
constexpr std::uint8_t kResolveVersion = 5;
constexpr std::uint8_t kAbortGivingBackVersion = 6;
constexpr std::uint8_t kResolveGivingBackVersion = 7;
constexpr std::size_t kFixedSize = 1 + 1 + 16 + 32 + 32 + 32;

void put_text(std::vector<std::uint8_t>& bytes, const std::string& text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  bytes.insert(bytes.end(), text.begin(), text.end());
}

// The text at `at`, which moves past it; nothing when the bytes end first.
std::optional<std::string> take_text(const std::vector<std::uint8_t>& bytes, std::size_t& at) {
  if (bytes.size() - at < 4) return std::nullopt;
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  at += 4;
  if (bytes.size() - at < size) return std::nullopt;
  std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  at += size;
  return text;
}

// "P, d": the paths as a message lists them.
std::string listed(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) out += (out.empty() ? "" : ", ") + path;
  return out;
}

constexpr std::string_view kRecordFailure = "Failed to store the merge's realization record";

}  // namespace

rt::Task<std::optional<MergeRealization>> load_merge_realization(ContextRef repository) {
  instance::WorkingCopy* wc = repository->working_copy();
  if (!wc) co_return std::nullopt;
  auto reading = read_working_copy_record(*wc, kRecordName);
  const std::optional<RecordBytes> read = co_await std::move(reading);
  if (!read) co_return std::nullopt;
  MergeRealization record;
  if (*read && read->value().size() >= kFixedSize &&
      (read->value()[0] == kRecordVersion || read->value()[0] == kRestartVersion ||
       read->value()[0] == kCommitVersion || read->value()[0] == kAbortVersion || read->value()[0] == kResolveVersion ||
       read->value()[0] == kAbortGivingBackVersion || read->value()[0] == kResolveGivingBackVersion)) {
    const std::vector<std::uint8_t>& bytes = read->value();
    record.type = static_cast<MergeType>(bytes[1]);
    std::memcpy(record.branch.bytes.data(), bytes.data() + 2, 16);
    std::memcpy(record.staged.bytes.data(), bytes.data() + 18, 32);
    std::memcpy(record.target.bytes.data(), bytes.data() + 50, 32);
    std::memcpy(record.source.bytes.data(), bytes.data() + 82, 32);
    record.committing = bytes[0] == kCommitVersion;
    record.aborting = bytes[0] == kAbortVersion || bytes[0] == kAbortGivingBackVersion;
    if (bytes[0] == kResolveVersion || bytes[0] == kResolveGivingBackVersion) {
      std::size_t at = kFixedSize;
      if (std::optional<std::string> name = take_text(bytes, at)) record.branch_name = std::move(*name);
      // A side this version does not know is taken for theirs: the record stands all the same.
      record.taking = TakenSide::Theirs;
      if (at < bytes.size() && (bytes[at] == static_cast<std::uint8_t>(TakenSide::Mine) ||
                                bytes[at] == static_cast<std::uint8_t>(TakenSide::Settled))) {
        record.taking = static_cast<TakenSide>(bytes[at]);
      }
      if (at < bytes.size()) {
        ++at;
        std::vector<std::string>* paths = &record.taken;
        while (std::optional<std::string> path = take_text(bytes, at)) {
          if (path->empty() && bytes[0] == kResolveGivingBackVersion && paths == &record.taken) {
            paths = &record.given_back;
            continue;
          }
          paths->push_back(std::move(*path));
        }
      }
    } else if (bytes[0] != kRestartVersion && bytes[0] != kAbortGivingBackVersion) {
      record.branch_name.assign(bytes.begin() + kFixedSize, bytes.end());
    } else {
      std::size_t at = kFixedSize;
      if (std::optional<std::string> name = take_text(bytes, at)) record.branch_name = std::move(*name);
      std::vector<std::string>& paths = record.aborting ? record.given_back : record.restarted;
      while (std::optional<std::string> path = take_text(bytes, at)) paths.push_back(std::move(*path));
    }
  }
  // Settled by whatever replaced the merge's staged state since (a commit, an abort): the
  // record speaks of the merge of its two parents alone. One whose value cannot be read
  // still stands while a merge is staged.
  auto anchoring = anchor::load_staged_revision(*wc);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return record;
  if (!anchored.value() || anchored.value()->is_zero()) co_return std::nullopt;
  auto loading = State::deserialize(repository, *anchored.value());
  auto staged = co_await std::move(loading);
  if (!staged) co_return record;
  if (get_merge_type(*staged.value()) == MergeType::None) co_return std::nullopt;
  if (!record.source.is_zero() &&
      (staged.value()->parent_other() != record.source || staged.value()->parent_self() != record.target)) {
    co_return std::nullopt;
  }
  co_return record;
}

MergeTask<void> store_merge_realization(ContextRef repository, MergeRealization record) {
  using Out = MergeResult<void>;
  instance::WorkingCopy* wc = repository->working_copy();
  if (!wc) co_return Out(Err(MergeError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  std::vector<std::uint8_t> bytes(kFixedSize);
  bytes[0] = record.committing                     ? kCommitVersion
             : record.aborting                     ? (record.given_back.empty() ? kAbortVersion : kAbortGivingBackVersion)
             : record.taking != TakenSide::None    ? (record.given_back.empty() ? kResolveVersion : kResolveGivingBackVersion)
             : record.restarted.empty()            ? kRecordVersion
                                                   : kRestartVersion;
  bytes[1] = static_cast<std::uint8_t>(record.type);
  std::memcpy(bytes.data() + 2, record.branch.bytes.data(), 16);
  std::memcpy(bytes.data() + 18, record.staged.bytes.data(), 32);
  std::memcpy(bytes.data() + 50, record.target.bytes.data(), 32);
  std::memcpy(bytes.data() + 82, record.source.bytes.data(), 32);
  if (record.taking != TakenSide::None && !record.committing && !record.aborting) {
    put_text(bytes, record.branch_name);
    bytes.push_back(static_cast<std::uint8_t>(record.taking));
    for (const std::string& path : record.taken) put_text(bytes, path);
    if (!record.given_back.empty()) {
      put_text(bytes, std::string());
      for (const std::string& path : record.given_back) put_text(bytes, path);
    }
  } else if (record.aborting && !record.committing && !record.given_back.empty()) {
    put_text(bytes, record.branch_name);
    for (const std::string& path : record.given_back) put_text(bytes, path);
  } else if (record.committing || record.aborting || record.restarted.empty()) {
    bytes.insert(bytes.end(), record.branch_name.begin(), record.branch_name.end());
  } else {
    put_text(bytes, record.branch_name);
    for (const std::string& path : record.restarted) put_text(bytes, path);
  }
  co_return store_working_copy_record(*wc, kRecordName, bytes, kRecordFailure);
}

namespace {

MergeTask<void> record_under_way(ContextRef repository, const State& staged, MergeType type, drav_base::Context branch,
                                 std::vector<std::string> restarted, bool committing, bool aborting,
                                 std::string_view context, TakenSide taking = TakenSide::None,
                                 std::vector<std::string> taken = {}, std::vector<std::string> given_back = {}) {
  MergeRealization record;
  record.committing = committing;
  record.aborting = aborting;
  record.taking = taking;
  record.taken = std::move(taken);
  record.type = type;
  record.branch = branch;
  record.staged = staged.revision();
  record.target = staged.parent_self();
  record.source = staged.parent_other();
  record.restarted = std::move(restarted);
  record.given_back = std::move(given_back);
  if (!branch.is_zero()) {
    auto describing = branch::metadata_of(repository, branch);
    if (auto described = co_await std::move(describing)) {
      if (auto name = branch::name(described.value())) record.branch_name = std::move(name).value();
    }
  }
  auto recording = store_merge_realization(repository, std::move(record));
  if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  auto flushing = repository->flush(true);
  co_return drav_error_set::forward<MergeError>(co_await std::move(flushing), context);
}

}  // namespace

MergeTask<void> record_writes_under_way(ContextRef repository, const State& staged, MergeType type,
                                        drav_base::Context branch, std::vector<std::string> restarted,
                                        std::string_view context, bool aborting,
                                        std::vector<std::string> given_back) {
  return record_under_way(std::move(repository), staged, type, branch, std::move(restarted), false, aborting, context,
                          TakenSide::None, {}, std::move(given_back));
}

MergeTask<void> record_resolve_under_way(ContextRef repository, const State& staged, MergeType type, TakenSide side,
                                         std::vector<std::string> paths) {
  using R = MergeResult<void>;
  // The branch merged is the one the other parent was committed on; a revision that names none
  // is recorded without it (the texts then name the branch by its identity).
  drav_base::Context merged;
  if (type == MergeType::Merge) {
    auto loading = State::deserialize(repository, staged.parent_other());
    auto source = drav_error_set::forward<MergeError>(co_await std::move(loading), "deserializing merged state");
    if (!source) co_return R(Err(std::move(source).error()));
    auto reading = metadata::Metadata::deserialize(repository, source.value()->metadata_hash());
    auto read = drav_error_set::forward<MergeError>(co_await std::move(reading), "deserializing merged revision metadata");
    if (!read) co_return R(Err(std::move(read).error()));
    if (auto branch = read.value().get_branch()) merged = branch.value();
  }
  // The same resolve made again after a cut keeps the files the one cut wrote back: they stand
  // on the disk, under no state, until this one stages them.
  std::vector<std::string> given_back;
  auto recalling = load_merge_realization(repository);
  if (std::optional<MergeRealization> standing = co_await std::move(recalling);
      standing && standing->taking == side && standing->taken == paths && !standing->committing && !standing->aborting)
    given_back = std::move(standing->given_back);
  co_return co_await record_under_way(std::move(repository), staged, type, merged, {}, false, false, "recording resolve",
                                      side, std::move(paths), std::move(given_back));
}

MergeTask<void> record_resolve_giving_back(ContextRef repository, std::vector<std::string> paths) {
  using R = MergeResult<void>;
  auto recalling = load_merge_realization(repository);
  std::optional<MergeRealization> record = co_await std::move(recalling);
  if (!record || record->taking == TakenSide::None || record->committing || record->aborting) co_return R();
  bool added = false;
  for (std::string& path : paths) {
    if (std::find(record->given_back.begin(), record->given_back.end(), path) != record->given_back.end()) continue;
    record->given_back.push_back(std::move(path));
    added = true;
  }
  if (!added) co_return R();
  auto recording = store_merge_realization(repository, std::move(*record));
  if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  auto flushing = repository->flush(true);
  co_return drav_error_set::forward<MergeError>(co_await std::move(flushing), "recording resolve");
}

MergeTask<Hash> commit_written_merge(ContextRef repository, const State& staged, MergeType type,
                                     drav_base::Context branch, std::string message, std::string_view context,
                                     commit::KeptFiles kept) {
  using R = MergeResult<Hash>;
  if (kept.empty()) {
    // The call that wrote the tree may have recorded it already, as its last write was durable.
    auto recalling = load_merge_realization(repository);
    const std::optional<MergeRealization> recorded_already = co_await std::move(recalling);
    if (!recorded_already || !recorded_already->committing || recorded_already->staged != staged.revision()) {
      auto recording = record_under_way(repository, staged, type, branch, {}, true, false, "recording merge");
      if (auto recorded = co_await std::move(recording); !recorded) co_return R(Err(std::move(recorded).error()));
    }
  }
  commit::CommitOptions options;
  options.message = std::move(message);
  options.kept = std::move(kept);
  options.written_merge = true;
  auto committing = commit::commit(std::move(options), repository);
  auto committed = drav_error_set::forward<MergeError>(co_await std::move(committing), context);
  if (!committed) co_return R(Err(std::move(committed).error()));
  // The commit moved the anchors on: a record still there speaks of no merge (its reader
  // passes over a record whose merge is no longer staged), so a failure to remove it (a full
  // disk) does not report the merge that stands as failed.
  auto clearing = clear_merge_realization(repository);
  if (auto cleared = co_await std::move(clearing); !cleared) {
    DRAV_LOG_WARN("drav_revision::branch::merge",
                  "The merge is committed; its record stays until a later write: " + cleared.error().message());
  }
  co_return R(committed.value());
}

MergeTask<void> clear_merge_realization(ContextRef repository) {
  using Out = MergeResult<void>;
  instance::WorkingCopy* wc = repository->working_copy();
  if (!wc || !wc->load_value(working_copy_record_key(*wc, kRecordName))) co_return Out();
  if (auto stored = name_working_copy_record(*wc, kRecordName, Hash(), kRecordFailure); !stored) co_return stored;
  auto flushing = repository->flush(true);
  co_return drav_error_set::forward<MergeError>(co_await std::move(flushing), "recording merge");
}

MergeTask<bool> finish_landed_abort(ContextRef repository, MergeType type) {
  using Out = MergeResult<bool>;
  instance::WorkingCopy* wc = repository->working_copy();
  if (!wc) co_return Out(false);
  auto reading = read_working_copy_record(*wc, kRecordName);
  const std::optional<RecordBytes> read = co_await std::move(reading);
  if (!read || !*read || read->value().size() < 2) co_return Out(false);
  if (read->value()[0] != kAbortVersion || read->value()[1] != static_cast<std::uint8_t>(type)) co_return Out(false);
  DRAV_LOG_INFO("drav_revision::branch::merge", "Finishing an abort that stood done but for its record");
  auto clearing = clear_merge_realization(repository);
  if (auto cleared = co_await std::move(clearing); !cleared) co_return Out(Err(std::move(cleared).error()));
  co_return Out(true);
}

// The record stands from before the first write until after the last one is durable: a stop
// between the two may leave any part of the tree written, all of it included, which only a look
// at every path would tell apart. The texts say as much.
std::string interrupted_merge_text(const MergeRealization& record) {
  const std::string name = record.branch_name.empty() ? record.branch.to_string() : record.branch_name;
  if (record.committing) {
    switch (record.type) {
      case MergeType::Merge:
        return "A merge of branch " + name +
               " was interrupted before its commit and the working tree holds all of it: commit (or merge " + name +
               " again) to finish it, or abort the merge to undo it";
      case MergeType::CherryPick:
        return "A cherry-pick was interrupted before its commit and the working tree holds all of it: commit to "
               "finish it, or abort it to undo it";
      default:
        return "A revert was interrupted before its commit and the working tree holds all of it: commit to finish "
               "it, or abort the revert to undo it";
    }
  }
  if (record.aborting) {
    // The abort's own record: the tree was on its way back to this side's revision.
    switch (record.type) {
      case MergeType::Merge:
        return "An abort of the merge of branch " + name +
               " was interrupted and the working tree may hold only part of it: abort the merge again to finish it, "
               "or merge " + name + " again to take the merge up again";
      case MergeType::CherryPick:
        return "An abort of the cherry-pick was interrupted and the working tree may hold only part of it: abort it "
               "again to finish it";
      default:
        return "An abort of the revert was interrupted and the working tree may hold only part of it: abort the "
               "revert again to finish it";
    }
  }
  if (record.taking != TakenSide::None) {
    // A resolve taking one side writes that side's files before the state that settles them.
    const bool whole = record.taken.empty() || (record.taken.size() == 1 && record.taken.front() == ".");
    const std::string paths = whole ? std::string("the whole working copy") : listed(record.taken);
    const std::string side = record.taking == TakenSide::Mine ? "this side's" : "the other side's";
    const std::string what = record.type == MergeType::Merge        ? "the merge of branch " + name
                             : record.type == MergeType::CherryPick ? std::string("the cherry-pick")
                                                                     : std::string("the revert");
    const std::string undo = record.type == MergeType::Merge        ? "the merge"
                             : record.type == MergeType::CherryPick ? "the cherry-pick"
                                                                     : "the revert";
    if (record.taking == TakenSide::Settled) {
      // A resolve of the user's settling takes away the old places of the moves it completes.
      return "A resolve of " + paths + " in " + what +
             " was interrupted and the working tree may hold only part of it: resolve " + paths +
             " again to finish it, or abort " + undo + " to undo it";
    }
    return "A resolve taking " + side + " version for " + paths + " in " + what +
           " was interrupted and the working tree may hold only part of it: resolve " + paths + " with " + side +
           " version again to finish it, or abort " + undo + " to undo it";
  }
  if (!record.restarted.empty()) {
    const std::string paths = listed(record.restarted);
    if (record.type == MergeType::Merge) {
      return "A restart of the merge of branch " + name + " at " + paths +
             " was interrupted and the working tree may hold only part of it: restart " + paths +
             " again (or merge " + name + " again) to finish it, or abort the merge to undo it";
    }
    const std::string what = record.type == MergeType::CherryPick ? "cherry-pick" : "revert";
    return "A restart of the " + what + " at " + paths + " was interrupted and the working tree may hold only part of it: restart " +
           paths + " again to finish it, or abort the " + what + " to undo it";
  }
  switch (record.type) {
    case MergeType::Merge:
      return "A merge of branch " + name +
             " was interrupted and the working tree may hold only part of it: merge " + name +
             " again to finish it, or abort the merge to undo it";
    case MergeType::CherryPick:
      return "A cherry-pick was interrupted and the working tree may hold only part of it: abort it to undo it";
    default:
      return "A revert was interrupted and the working tree may hold only part of it: abort the revert to undo it";
  }
}

}  // namespace drav_revision::merge
