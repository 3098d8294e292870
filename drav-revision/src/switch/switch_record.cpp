#include "drav_revision/switch/switch_record.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/realize/leftovers.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/fs/blocking.h"
#include "working_directory.h"

namespace drav_revision::repository {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;

namespace {

constexpr std::string_view kTarget = "drav_revision::repository";
constexpr std::string_view kRecordName = "anchor-switch";
// 1: version, branch, target, then the branch's name.
// 2: version, branch, target, source, source branch, the branch's name's length (u16), the
//    branch's name, then the source branch's name.
// 3: as 2 with a byte of flags (1: a bare switch) after the name's length. Written for a bare
//    switch alone, so that the records of the others stay readable where 2 is the latest known.
// 4: as 3 with the staged anchor's value (32 bytes) after the flags. Written for a record whose
//    switch is landing alone (flag 2): a reader that knows only 3 keeps it in force, as it was.
// 5: as 4 with a byte naming the call (1: a sync, 2: a branch reset) after the staged anchor's
//    value. Written for those calls' records alone: a reader that knows only 4 cannot read it
//    and takes it for a switch under way to an unknown target, which refuses the same calls.
constexpr std::uint8_t kFirstVersion = 1;
constexpr std::uint8_t kRecordVersion = 2;
constexpr std::uint8_t kFlaggedVersion = 3;
constexpr std::uint8_t kLandingVersion = 4;
constexpr std::uint8_t kCallVersion = 5;
constexpr std::uint8_t kBareFlag = 1;
constexpr std::uint8_t kLandedFlag = 2;
constexpr std::size_t kFixedSize = 1 + 16 + 32;
constexpr std::size_t kSourcedSize = kFixedSize + 32 + 16 + 2;

instance::TypedKey record_key(const instance::WorkingCopy& wc) {
    return instance::anchor_key(instance::key_namespace, kRecordName, wc.instance);
}

Result<void, RepositoryError> store_key(const instance::WorkingCopy& wc, const Hash& value) {
    if (!wc.writable) return Err(RepositoryError(kinds::WriteRequired{}));
    const instance::TypedKey key = record_key(wc);
    auto stored = wc.mutable_store->store(wc.store_context, key.key, value, key.kind);
    if (!stored.ok()) return Err(from_store_error(stored.error(), "Failed to store the switch record"));
    return {};
}

// The record's value is durable before the record: one that cannot be read still says a
// switch was under way, with its target unknown.
SwitchRecord parse_record(const Result<std::vector<std::uint8_t>, std::string>& read) {
    SwitchRecord record;
    const std::uint8_t version = read && !read.value().empty() ? read.value()[0] : 0;
    if (read && read.value().size() >= kFixedSize &&
        (version == kFirstVersion || version == kRecordVersion || version == kFlaggedVersion ||
         version == kLandingVersion || version == kCallVersion)) {
        const std::vector<std::uint8_t>& bytes = read.value();
        std::memcpy(record.branch.bytes.data(), bytes.data() + 1, 16);
        std::memcpy(record.target.bytes.data(), bytes.data() + 17, 32);
        const std::size_t names = version == kCallVersion      ? kSourcedSize + 1 + 32 + 1
                                  : version == kLandingVersion ? kSourcedSize + 1 + 32
                                  : version == kFlaggedVersion ? kSourcedSize + 1
                                                               : kSourcedSize;
        if (version == kFirstVersion) {
            record.branch_name.assign(bytes.begin() + kFixedSize, bytes.end());
        } else if (bytes.size() >= names) {
            std::memcpy(record.source.bytes.data(), bytes.data() + kFixedSize, 32);
            std::memcpy(record.source_branch.bytes.data(), bytes.data() + kFixedSize + 32, 16);
            if (version >= kFlaggedVersion) record.bare = (bytes[kSourcedSize] & kBareFlag) != 0;
            if (version >= kLandingVersion) {
                record.landed = (bytes[kSourcedSize] & kLandedFlag) != 0;
                std::memcpy(record.staged.bytes.data(), bytes.data() + kSourcedSize + 1, 32);
            }
            if (version == kCallVersion) {
                const std::uint8_t call = bytes[kSourcedSize + 1 + 32];
                // A call this version does not know is read as a switch, which refuses the most.
                if (call == static_cast<std::uint8_t>(RecordedCall::Sync) ||
                    call == static_cast<std::uint8_t>(RecordedCall::BranchReset)) {
                    record.call = static_cast<RecordedCall>(call);
                }
            }
            const std::size_t length = std::min<std::size_t>(bytes[kSourcedSize - 2] | (bytes[kSourcedSize - 1] << 8),
                                                             bytes.size() - names);
            record.branch_name.assign(bytes.begin() + names, bytes.begin() + names + length);
            record.source_name.assign(bytes.begin() + names + length, bytes.end());
        }
    }
    return record;
}

std::optional<SwitchRecord> read_raw_now(const instance::WorkingCopy& wc) {
    const std::optional<Hash> stored = wc.load_value(record_key(wc));
    if (!stored || !wc.blobs) return std::nullopt;
    return parse_record(wc.blobs->read(*stored));
}

// Whether the anchors in the store are those the landing switch wrote. The staged anchor is not
// compared: a status that scans the tree stores its scan as a new staged state, which would
// bring a record that outlived its switch back in force.
bool landed_as_recorded(const instance::WorkingCopy& wc, const SwitchRecord& record) {
    if (record.call != RecordedCall::Switch) return anchor::stored_anchors_now(wc).current == record.target;
    if (!record.landed) return false;
    const anchor::StoredAnchors stored = anchor::stored_anchors_now(wc);
    return stored.current == record.target && stored.branch == Hash::from_context(record.branch);
}

std::optional<SwitchRecord> in_force(const instance::WorkingCopy& wc, std::optional<SwitchRecord> record) {
    if (record && landed_as_recorded(wc, *record)) {
        DRAV_LOG_DEBUG(kTarget, "The record of the switch to " + record->target.to_string() +
                                    " outlived it: its anchors stand on disk");
        return std::nullopt;
    }
    return record;
}

}  // namespace

rt::Task<std::optional<SwitchRecord>> load_switch_record(RepositoryRef repository) {
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return std::nullopt;
    const std::optional<Hash> stored = wc->load_value(record_key(*wc));
    if (!stored) co_return std::nullopt;
    auto reading = util::fs::on_blocking_pool(
        [blobs = wc->blobs, hash = *stored] { return blobs->read(hash); },
        Result<std::vector<std::uint8_t>, std::string>(Err(std::string("the blocking task failed"))));
    auto read = co_await std::move(reading);
    SwitchRecord record = parse_record(read);
    if (!record.landed && record.call == RecordedCall::Switch) co_return record;
    auto looking = util::fs::on_blocking_pool([wc = *wc, record] { return landed_as_recorded(wc, record); }, false);
    if (co_await std::move(looking)) co_return std::nullopt;
    co_return record;
}

std::optional<SwitchRecord> read_switch_record_now(const instance::WorkingCopy& wc) {
    return in_force(wc, read_raw_now(wc));
}

Result<void, RepositoryError> write_switch_record_now(const instance::WorkingCopy& wc, const SwitchRecord& record) {
    std::vector<std::uint8_t> bytes(kSourcedSize);
    bytes[0] = kRecordVersion;
    std::memcpy(bytes.data() + 1, record.branch.bytes.data(), 16);
    std::memcpy(bytes.data() + 17, record.target.bytes.data(), 32);
    std::memcpy(bytes.data() + kFixedSize, record.source.bytes.data(), 32);
    std::memcpy(bytes.data() + kFixedSize + 32, record.source_branch.bytes.data(), 16);
    const std::size_t length = std::min<std::size_t>(record.branch_name.size(), 0xFFFF);
    bytes[kSourcedSize - 2] = static_cast<std::uint8_t>(length & 0xFF);
    bytes[kSourcedSize - 1] = static_cast<std::uint8_t>(length >> 8);
    if (record.call != RecordedCall::Switch) {
        bytes[0] = kCallVersion;
        bytes.push_back(static_cast<std::uint8_t>((record.landed ? kLandedFlag : 0) | (record.bare ? kBareFlag : 0)));
        bytes.insert(bytes.end(), record.staged.bytes.begin(), record.staged.bytes.end());
        bytes.push_back(static_cast<std::uint8_t>(record.call));
    } else if (record.landed) {
        bytes[0] = kLandingVersion;
        bytes.push_back(static_cast<std::uint8_t>(kLandedFlag | (record.bare ? kBareFlag : 0)));
        bytes.insert(bytes.end(), record.staged.bytes.begin(), record.staged.bytes.end());
    } else if (record.bare) {
        bytes[0] = kFlaggedVersion;
        bytes.push_back(kBareFlag);
    }
    bytes.insert(bytes.end(), record.branch_name.begin(), record.branch_name.begin() + static_cast<std::ptrdiff_t>(length));
    bytes.insert(bytes.end(), record.source_name.begin(), record.source_name.end());
    auto written = wc.blobs->write(bytes);
    if (!written) {
        return Err(RepositoryError::internal_with_context(drav_error_set::StringError{written.error()},
                                                          "Failed to store the switch record"));
    }
    return store_key(wc, written.value());
}

rt::Task<Result<void, RepositoryError>> store_switch_record(RepositoryRef repository, SwitchRecord record) {
    using Out = Result<void, RepositoryError>;
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return Out(Err(RepositoryError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    if (auto written = write_switch_record_now(*wc, record); !written) co_return written;
    auto flushing = repository->flush(true);
    co_return co_await std::move(flushing);
}

namespace {

fs::SyncTask<void> record_call_now(RepositoryRef repository, SwitchRecord record, std::shared_ptr<bool> recorded) {
    *recorded = true;
    auto recording = store_switch_record(std::move(repository), std::move(record));
    auto stored = co_await std::move(recording);
    if (!stored) {
        co_return Err(drav_error_set::forward_error<fs::SyncError>(std::move(stored).error(),
                                                                   "Failed to store the record of the call under way"));
    }
    co_return fs::SyncResult<void>();
}

}  // namespace

std::function<rt::Task<fs::SyncResult<void>>()> record_before_writes(RepositoryRef repository, RecordedCall call,
                                                                     drav_base::Context branch, std::string branch_name,
                                                                     Hash source, Hash target,
                                                                     std::shared_ptr<bool> recorded) {
    SwitchRecord record;
    record.branch = branch;
    record.target = target;
    record.branch_name = branch_name;
    record.source = source;
    record.source_branch = branch;
    record.source_name = std::move(branch_name);
    record.call = call;
    return [repository = std::move(repository), record = std::move(record), recorded = std::move(recorded)] {
        return record_call_now(repository, record, recorded);
    };
}

rt::Task<std::optional<std::string>> unfinished_other_than(RepositoryRef repository, RecordedCall call, Hash target) {
    auto recalling = load_switch_record(repository);
    const std::optional<SwitchRecord> record = co_await std::move(recalling);
    if (!record || (record->call == call && record->target == target)) co_return std::nullopt;
    auto telling = interrupted_switch_report(std::move(repository), *record);
    co_return co_await std::move(telling);
}

Result<Hash, RepositoryError> mark_switch_landing_now(const instance::WorkingCopy& wc) {
    const std::optional<Hash> stored = wc.load_value(record_key(wc));
    if (!stored) return Hash();
    std::optional<SwitchRecord> record = read_raw_now(wc);
    if (!record) return *stored;
    record->landed = true;
    record->staged = anchor::stored_anchors_now(wc).staged;
    if (auto written = write_switch_record_now(wc, *record); !written) return Err(std::move(written).error());
    return *stored;
}

Result<void, RepositoryError> put_back_switch_record_now(const instance::WorkingCopy& wc, const Hash& value) {
    return store_key(wc, value);
}

void remove_landed_switch_record_now(const instance::WorkingCopy& wc) {
    const std::optional<SwitchRecord> record = read_raw_now(wc);
    if (!record || !landed_as_recorded(wc, *record)) return;
    // Left in place, the record would come back in force once a later call moves the anchors.
    if (auto stored = store_key(wc, Hash()); !stored) {
        DRAV_LOG_WARN(kTarget, "Failed to remove the record of a finished switch: " + stored.error().message());
        return;
    }
    if (wc.flush_stores && !wc.flush_stores()) {
        DRAV_LOG_WARN(kTarget, "Failed to remove the record of a finished switch: the stores could not be flushed");
        return;
    }
    DRAV_LOG_INFO(kTarget, "Removed the record of the finished switch to " + record->target.to_string());
}

rt::Task<Result<void, RepositoryError>> clear_switch_record(RepositoryRef repository) {
    using Out = Result<void, RepositoryError>;
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc || !wc->load_value(record_key(*wc))) co_return Out();
    if (auto stored = store_key(*wc, Hash()); !stored) co_return stored;
    // A record outliving its switch would refuse the user's next commit.
    auto flushing = repository->flush(true);
    co_return co_await std::move(flushing);
}

namespace {

// The text of a sync's or a branch reset's record: the tree moves between two revisions of the
// working copy's branch, and the call made again finishes the move. That call refuses to write
// over bytes of neither revision (the user's, put there since); a switch to the branch settles
// the tree keeping them, as it does after a switch.
std::string interrupted_call_text(const SwitchRecord& record, InterruptedTreeHolds holds,
                                  const std::vector<std::string>& neither) {
    const std::string name = record.branch_name.empty() ? record.branch.to_string() : record.branch_name;
    const bool sync = record.call == RecordedCall::Sync;
    const std::string what = (sync ? "A sync of branch " : "A reset of branch ") + name + " to revision " +
                             record.target.to_string() + " was interrupted";
    const std::string again = sync ? "sync again to finish it" : "run the same reset again to finish it";
    const std::string not_yours = ", so the changes a scan lists are not edits of yours";
    std::string told;
    switch (holds) {
        case InterruptedTreeHolds::Source:
            told = what + " before it changed any file, so the working tree holds what it held before";
            break;
        case InterruptedTreeHolds::Target:
            told = what + " after it wrote every file it moves, so the working tree holds that revision" + not_yours;
            break;
        case InterruptedTreeHolds::Both:
            told = what + " and the working tree holds files of both revisions" + not_yours;
            break;
    }
    if (neither.empty()) return told + ": " + again;
    std::string at = neither.front();
    if (neither.size() > 1) at += " and " + std::to_string(neither.size() - 1) + " more paths";
    return told + ", but " + at + (neither.size() > 1 ? " hold" : " holds") + " bytes of neither revision: switch to branch " + name +
           " to settle it keeping them as they are, or put either revision's bytes back there and " + again;
}

}  // namespace

std::string interrupted_switch_text(const SwitchRecord& record, InterruptedTreeHolds holds,
                                    const std::vector<std::string>& neither) {
    if (record.call != RecordedCall::Switch) return interrupted_call_text(record, holds, neither);
    const std::string name = record.branch_name.empty() ? record.branch.to_string() : record.branch_name;
    const std::string back = record.source_name.empty() ? std::string() : " to " + record.source_name;
    const std::string ways = ": switch to it again to finish, or switch back" + back + " to undo it";
    if (record.bare) {
        // A bare switch writes no file: only its records were part way.
        return "A bare switch to branch " + name +
               " was interrupted; it writes no file, so the working tree holds what it held before: switch to it "
               "again bare to finish, or switch back" + back + " bare to undo it";
    }
    if (!neither.empty()) {
        // Bytes of neither revision are taken for the user's, made since the switch stopped: the
        // way out leaves them as they are, and the text says where they sit.
        std::string at = neither.front();
        if (neither.size() > 1) at += " and " + std::to_string(neither.size() - 1) + " more paths";
        const std::string kept = " bytes of neither revision, which either way out keeps as they are";
        switch (holds) {
            case InterruptedTreeHolds::Source:
                return "A switch to branch " + name + " was interrupted; the working tree holds what it held before, but at " +
                       at + kept + ways;
            case InterruptedTreeHolds::Target:
                return "A switch to branch " + name +
                       " was interrupted; the working tree holds that branch's revision, but at " + at + kept + ways;
            case InterruptedTreeHolds::Both:
                break;
        }
        return "A switch to branch " + name + " was interrupted and the working tree holds files of both revisions, and at " +
               at + kept + ways;
    }
    switch (holds) {
        case InterruptedTreeHolds::Source:
            return "A switch to branch " + name +
                   " was interrupted before it changed any file, so the working tree holds what it held before" + ways;
        case InterruptedTreeHolds::Target:
            return "A switch to branch " + name +
                   " was interrupted after it wrote every file it moves, so the working tree holds that branch's "
                   "revision" + ways;
        case InterruptedTreeHolds::Both:
            break;
    }
    return "A switch to branch " + name + " was interrupted and the working tree holds files of both revisions" + ways;
}

namespace {

// The side every path of `changes` holds, when one does.
rt::Task<std::optional<InterruptedTreeHolds>> side_held(std::shared_ptr<const std::vector<fs::NodeChange>> changes,
                                                        RepositoryRef repository, fs::OperationRef operation) {
    for (const bool new_side : {false, true}) {
        auto looking = fs::holds_every_side(changes, repository, operation, new_side);
        auto looked = co_await std::move(looking);
        if (looked && looked.value()) co_return new_side ? InterruptedTreeHolds::Target : InterruptedTreeHolds::Source;
    }
    co_return std::nullopt;
}

}  // namespace

rt::Task<std::string> interrupted_switch_report(RepositoryRef repository, SwitchRecord record) {
    // A record of an earlier version names no source, and one that could not be read no target.
    if (record.bare || record.target.is_zero() || record.source.is_zero()) co_return interrupted_switch_text(record);
    auto loading_source = state::State::deserialize(repository, record.source);
    auto source = co_await std::move(loading_source);
    if (!source) co_return interrupted_switch_text(record);
    auto loading_target = state::State::deserialize(repository, record.target);
    auto target = co_await std::move(loading_target);
    if (!target) co_return interrupted_switch_text(record);
    auto listing = switching::working_directory_changes(repository, source.value(), target.value());
    auto listed = co_await std::move(listing);
    if (!listed) co_return interrupted_switch_text(record);
    // With nothing to move (two revisions of one tree) only the records were part way: the old
    // side, looked at first, holds, and the text says the tree is as it was.
    const fs::OperationRef operation = fs::begin_working_copy_operation(repository);
    auto judging = side_held(listed.value(), repository, operation);
    if (const auto holds = co_await std::move(judging)) co_return interrupted_switch_text(record, *holds);
    // Neither side everywhere: the paths holding bytes the switch cannot have left are named, and
    // the others judged without them.
    auto finding = fs::changes_holding_neither_side(listed.value(), repository, operation);
    auto found = co_await std::move(finding);
    if (!found || found.value()->empty()) co_return interrupted_switch_text(record);
    std::vector<std::string> neither;
    for (const fs::NodeChange& change : *found.value()) neither.emplace_back(change.path.as_str());
    const std::set<std::string> named(neither.begin(), neither.end());
    auto rest = std::make_shared<std::vector<fs::NodeChange>>();
    for (const fs::NodeChange& change : *listed.value()) {
        if (!named.count(std::string(change.path.as_str()))) rest->push_back(change);
    }
    auto rejudging = side_held(rest, repository, operation);
    const auto holds = co_await std::move(rejudging);
    co_return interrupted_switch_text(record, holds.value_or(InterruptedTreeHolds::Both), neither);
}

}  // namespace drav_revision::repository
