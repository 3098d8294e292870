/*
 * Keeps a small crash-recovery record of where a commit, amend or branch reset moves the working
 * copy, and carries those moves out. The record is encoded into a blob, and the blob's hash is
 * stored under a key of the working copy's instance. Storing must succeed before applying begins;
 * applying moves the anchors and the branch head, flushes, and only then clears the key. When a
 * record is still found later, the finishing function decodes it and repeats the moves, durably
 * with a write token and otherwise in memory alone.
 */
#include "drav_revision/commit/finalize_record.h"

#include <cstring>
#include <string>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/util/fs/blocking.h"
#include "forward.h"

namespace drav_revision::commit {

using drav_base::Err;
using drav_base::Hash;

namespace {

// The key is built from this name and the working copy's instance, so the record belongs to one
// working copy and not to the repository as a whole.
constexpr std::string_view kRecordName = "anchor-commit-finalize";
// 1: version, revision, branch, staged, has-last-sync, last sync.
// 2: as 1 with the call (a byte) at the end. Written for an amend and a branch reset alone, so
//    that a commit's record stays readable where 1 is the latest known.
constexpr std::uint8_t kRecordVersion = 1;
constexpr std::uint8_t kCalledVersion = 2;
// Adds up to 114 bytes: version at offset 0, revision at 1, branch at 33, staged at 49, the
// last-sync flag at 81 and last sync at 82. A version 2 record is 115 bytes, with the call at
// offset 114. Changing a field's width breaks the reading of records already on disk.
constexpr std::size_t kRecordSize = 1 + 32 + 16 + 32 + 1 + 32;

std::vector<std::uint8_t> encode(const FinalizeRecord& record) {
    // Zero-filled at full size, so a record without a last sync has the same length as one with
    // it; the flag byte alone tells the two apart.
    std::vector<std::uint8_t> out(kRecordSize, 0);
    std::uint8_t* at = out.data();
    *at++ = record.call == FinalizeRecord::Call::Commit ? kRecordVersion : kCalledVersion;
    std::memcpy(at, record.revision.bytes.data(), 32);
    at += 32;
    std::memcpy(at, record.branch.bytes.data(), 16);
    at += 16;
    std::memcpy(at, record.staged.bytes.data(), 32);
    at += 32;
    *at++ = record.last_sync ? 1 : 0;
    if (record.last_sync) std::memcpy(at, record.last_sync->bytes.data(), 32);
    if (record.call != FinalizeRecord::Call::Commit) out.push_back(static_cast<std::uint8_t>(record.call));
    return out;
}

// Accepts only an exact pairing of size and version: 114 bytes with version 1, or 115 with version
// 2. Anything else yields nullopt. The size is compared before the first byte is read, so an empty
// vector is never indexed.
std::optional<FinalizeRecord> decode(const std::vector<std::uint8_t>& bytes) {
    const bool called = bytes.size() == kRecordSize + 1 && bytes[0] == kCalledVersion;
    if (!called && (bytes.size() != kRecordSize || bytes[0] != kRecordVersion)) return std::nullopt;
    FinalizeRecord record;
    if (called) {
        const std::uint8_t call = bytes[kRecordSize];
        // Rejects a byte beyond the enum before the cast. This takes BranchReset as the highest
        // enumerator, so a call added after it must also move this bound.
        if (call > static_cast<std::uint8_t>(FinalizeRecord::Call::BranchReset)) return std::nullopt;
        record.call = static_cast<FinalizeRecord::Call>(call);
    }
    const std::uint8_t* at = bytes.data() + 1;
    std::memcpy(record.revision.bytes.data(), at, 32);
    at += 32;
    std::memcpy(record.branch.bytes.data(), at, 16);
    at += 16;
    std::memcpy(record.staged.bytes.data(), at, 32);
    at += 32;
    if (*at++ != 0) {
        Hash last;
        std::memcpy(last.bytes.data(), at, 32);
        record.last_sync = last;
    }
    return record;
}

// Points the key at a blob hash, or at a default Hash to clear it. Nothing is flushed here; a
// caller that needs the change to be durable must flush afterwards.
CommitResult<void> store_key(const instance::WorkingCopy& wc, const Hash& value) {
    const instance::TypedKey key = instance::anchor_key(instance::key_namespace, kRecordName, wc.instance);
    auto stored = wc.mutable_store->store(wc.store_context, key.key, value, key.kind);
    if (!stored.ok()) return Err(internal_text(stored.error().display(), "Failed to store commit finalization record"));
    return {};
}

CommitTask<void> flushed(repository::RepositoryRef repository, const char* failure) {
    auto flushing = repository->flush(true);
    if (auto done = co_await std::move(flushing); !done) {
        co_return CommitResult<void>(Err(drav_error_set::forward_error<CommitError>(std::move(done).error(), failure)));
    }
    co_return CommitResult<void>();
}

// A template so that the anchor stores' results, whatever their value type, reduce to a plain
// success or a CommitError carrying the given text.
template <class Result>
CommitResult<void> anchored(Result result, const char* failure) {
    if (!result) return Err(drav_error_set::forward_error<CommitError>(std::move(result).error(), failure));
    return {};
}

// The anchors of the record, without the head: what a call that may not write can apply.
CommitTask<void> move_anchors(const instance::WorkingCopy& wc, const FinalizeRecord& record) {
    // The first failure stops the sequence and may leave some anchors moved and others not. Each
    // store writes a fixed value from the record, so running the whole sequence again is the way
    // to complete it.
    auto anchoring = anchor::store_current_anchor(wc, record.revision);
    if (auto done = anchored(co_await std::move(anchoring), "Failed to serialize current revision anchor"); !done)
        co_return done;
    auto branching = anchor::store_current_anchor_branch(wc, record.branch);
    if (auto done = anchored(co_await std::move(branching), "Failed to serialize current revision anchor"); !done)
        co_return done;
    // Stored even when the commit left no dirty nodes and the record's staged hash is still its
    // default, so the previous staged state does not stay in force.
    auto staging = anchor::store_staged_anchor(wc, record.staged);
    co_return anchored(co_await std::move(staging), "Failed to serialize staged anchor");
}

}  // namespace

CommitTask<void> store_finalize_record(repository::RepositoryRef repository, const FinalizeRecord& record) {
    using Out = CommitResult<void>;
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return Out(Err(CommitError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    const std::vector<std::uint8_t> bytes = encode(record);
    // The blob is written before the key that names it, so the key never refers to a hash whose
    // write failed.
    auto written = wc->blobs->write(bytes);
    if (!written) co_return Out(Err(internal_text(written.error(), "Failed to store commit finalization record")));
    Out stored = store_key(*wc, written.value());
    if (stored) {
        auto flushing = flushed(repository, "Failed to store commit finalization record");
        stored = co_await std::move(flushing);
    }
    if (stored) co_return stored;
    // A record whose flush failed may still have reached the disk: removed again, so that no
    // later call completes what is reported as failed.
    auto clearing = clear_finalize_record(repository);
    if (auto cleared = co_await std::move(clearing); !cleared) {
        DRAV_LOG_ERROR(kCommitTarget, "The finalization record of revision " + record.revision.to_string() +
                                          " could not be stored, nor removed again: " + cleared.error().message() +
                                          "; the next call may complete it");
    }
    // Returns the original failure; a failure to remove the record is only logged.
    co_return stored;
}

CommitTask<void> apply_finalize_record(repository::RepositoryRef repository, const FinalizeRecord& record) {
    using Out = CommitResult<void>;
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return Out(Err(CommitError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    auto moving = move_anchors(*wc, record);
    if (auto moved = co_await std::move(moving); !moved) co_return moved;
    // The head follows the anchors. A failure here returns with the record still stored, so a
    // later run can repeat both.
    auto heading = branch::store_latest(repository, record.branch, record.revision, false);
    if (auto headed = co_await std::move(heading); !headed) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(headed).error(),
                                                                    "Failed to store current branch latest")));
    }
    if (record.last_sync) {
        auto syncing = branch::store_last_sync(repository, record.branch, *record.last_sync);
        co_await std::move(syncing);
    }
    // The moves must be durable before the key is cleared. In the other order, a kill in between
    // could lose both the moves and the record needed to repeat them.
    auto flushing = flushed(repository, "Failed to serialize current revision anchor");
    if (auto done = co_await std::move(flushing); !done) co_return done;
    // Cleared last, and left to the call's own flush: a record found again only moves the
    // anchors to where they are.
    co_return store_key(*wc, Hash());
}

// Unlike the clearing at the end of applying, this one flushes itself, because its caller is about
// to report a failure and the removal has to last.
CommitTask<void> clear_finalize_record(repository::RepositoryRef repository) {
    using Out = CommitResult<void>;
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return Out(Err(CommitError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    if (auto stored = store_key(*wc, Hash()); !stored) co_return stored;
    auto flushing = flushed(repository, "Failed to remove commit finalization record");
    co_return co_await std::move(flushing);
}

CommitTask<void> finish_interrupted_finalize(repository::RepositoryRef repository) {
    using Out = CommitResult<void>;
    instance::WorkingCopy* wc = repository->working_copy();
    // No working copy means no anchors to finish, so this is success here, whereas the other
    // functions treat it as an invalid argument.
    if (!wc) co_return Out();
    const std::optional<Hash> stored =
        wc->load_value(instance::anchor_key(instance::key_namespace, kRecordName, wc->instance));
    if (!stored) co_return Out();
    // The lambda holds its own copies of the blob store handle and the hash, so it does not refer
    // back to this coroutine's locals while it runs elsewhere.
    auto reading = util::fs::on_blocking_pool(
        [blobs = wc->blobs, hash = *stored] { return blobs->read(hash); },
        drav_base::Result<std::vector<std::uint8_t>, std::string>(Err(std::string("the blocking task failed"))));
    auto read = co_await std::move(reading);
    std::optional<FinalizeRecord> record;
    if (read) record = decode(read.value());
    if (!record) {
        // The record is stored only after its value is durable: one that cannot be read was
        // damaged afterwards, and the anchors are left as they are.
        DRAV_LOG_WARN(kCommitTarget, "Commit finalization record cannot be read; anchors left as they are");
        // Success, so that a damaged record does not make the calling operation fail.
        co_return Out();
    }
    // The call only chooses the wording of the log line; all three kinds are finished by the same
    // steps.
    const char* call = record->call == FinalizeRecord::Call::Amend         ? "amend"
                       : record->call == FinalizeRecord::Call::BranchReset ? "branch reset"
                                                                           : "commit";
    DRAV_LOG_INFO(kCommitTarget, std::string("Finishing the interrupted ") + call + " to revision " +
                                     record->revision.to_string() + " of branch " + record->branch.to_string());
    if (repository->has_write_token()) {
        auto applying = apply_finalize_record(repository, *record);
        co_return co_await std::move(applying);
    }
    // A copy, so that the writable flag is raised for these anchor stores only and the
    // repository's own working copy keeps its setting.
    instance::WorkingCopy in_memory = *wc;
    in_memory.writable = true;  // never flushed: a call that may not write leaves its stores unwritten
    auto moving = move_anchors(in_memory, *record);
    if (auto moved = co_await std::move(moving); !moved) co_return moved;
    // The head is held in memory to match the anchors just moved. The record is not cleared and
    // last sync is not touched on this path, so a later call with a write token can still finish
    // the work durably.
    auto heading = branch::hold_latest_in_memory(repository, record->branch, record->revision);
    if (auto headed = co_await std::move(heading); !headed) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(headed).error(),
                                                                    "Failed to store current branch latest")));
    }
    co_return Out();
}

}  // namespace drav_revision::commit
