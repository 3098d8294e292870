#pragma once
// The steps of a commit below the command: revision metadata, the file and tree work with its
// counters and delta entries, the directory rehash, the history weave, the staged revision
// commit and the finalization. Other operations that make revisions use them directly.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "drav.h"
#include "drav_revision/commit/commit.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/state/delta.h"
#include "drav_revision/state/scan/mtime_records.h"
#include "drav_revision/state/state.h"
#include "drav_storage/write/write_tracker.h"

namespace drav_revision::commit {

using repository::RepositoryRef;
using StateRef = std::shared_ptr<state::State>;
using MetadataRef = std::shared_ptr<const metadata::Metadata>;
using TrackerRef = std::shared_ptr<drav_storage::WriteTracker>;
using MessageMap = std::shared_ptr<const std::map<std::string, std::string>>;

// ---- counters and delta entries ---------------------------------------------------------------

// c0 directories finished, c1 directories to process, c2 files finished, c3 files to process,
// c4 directories removed, c5 files removed, c6 files changed, c7 bytes written, c8 files
// queued, c9 bytes queued; then whether the walk has ended.
struct CommitCounters {
    std::array<std::atomic<std::uint64_t>, 10> c{};
    std::atomic<bool> walk_finished{false};
    void add(std::size_t i, std::uint64_t n = 1) { c[i].fetch_add(n, std::memory_order_relaxed); }
};
using CountersRef = std::shared_ptr<CommitCounters>;

// The event record of kinds 157 and 158 (c8 is not reported; c6 comes before c5).
DravRevisionCommitCountData count_data(const CommitCounters& counters);

// The changed nodes of one commit level, 12 bytes each, in the order they were added.
struct DeltaBuffer {
    std::shared_mutex mu;
    std::vector<std::uint8_t> bytes;
};
using DeltaRef = std::shared_ptr<DeltaBuffer>;

void delta_add(DeltaBuffer& buffer, std::uint32_t node, std::uint16_t flags);

// ---- revision metadata --------------------------------------------------------------------------

// The commit's keys ("branch", "timestamp", "message", the identity, "p4-changelist") then
// the extra keys, whose format bytes are those of the blob (5 u64, 6 string, 3 or 0 context;
// every other format is "Unsupported metadata type").
CommitTask<MetadataRef> prepare_commit_metadata(std::string message, std::vector<std::string> keys,
                                                std::vector<std::string> values, std::vector<std::uint8_t> formats,
                                                RepositoryRef repository, metadata::Metadata metadata,
                                                drav_base::Context branch);
// Starts from the metadata staged on the staged revision; refuses value or format arrays
// shorter than the key array.
CommitTask<MetadataRef> build_commit_metadata(std::string message, RepositoryRef repository, StateRef staged,
                                              drav_base::Context branch, ExtraMetadata extra);
// The record in the immutable store through the tracker; zero for a record without entries.
CommitTask<drav_base::Hash> write_commit_metadata(const metadata::Metadata& record, RepositoryRef repository,
                                                  TrackerRef tracker);
// The revision metadata a state names; an empty record for the zero hash. Records stored by
// earlier versions of the library have this layout too and read unchanged.
CommitTask<metadata::Metadata> load_revision_metadata(RepositoryRef repository, drav_base::Hash hash);

// ---- files and tree -----------------------------------------------------------------------------

// The "file-mtime" records of the files a commit read whose times vouch for the content it
// stored: gathered while the files are committed, and stored only once the revision is the
// working copy's current one, so that a failed commit leaves no record that would hide a
// change from the revision still current.
struct CommittedFileTimes {
    std::mutex mu;
    std::vector<state::FileMtimeRecord> records;
    void push(state::FileMtimeRecord record) {
        std::lock_guard lock(mu);
        records.push_back(record);
    }
};
using FileTimesRef = std::shared_ptr<CommittedFileTimes>;

// Whether the delta held a move (a staged case-only rename leaves the root hash unchanged).
struct FileCommitOutcome {
    bool had_move = false;
};

// What a commit hands to the commits of the linked repositories it meets: the revision
// metadata, and the branch for a link whose entry names none. Without it a link whose state
// holds staged changes cannot be committed.
struct LinkCommitContext {
    MetadataRef metadata;
    drav_base::Context branch;
    // Per-link messages by the link's repository-relative path; none: the commit's message.
    MessageMap link_messages;
};
using LinkCommitRef = std::shared_ptr<const LinkCommitContext>;
// `scope`, when given, is (subpath, folder): only the state's directory at the subpath is
// walked, and its files are read from that folder of the working directory (a layer shows a
// directory of its repository at its target path), nested folders below it alike.
CommitTask<FileCommitOutcome> commit_files_and_rehash(std::optional<std::pair<std::string, std::string>> scope,
                                                      RepositoryRef repository, StateRef state,
                                                      std::filesystem::path working_directory, TrackerRef tracker,
                                                      LinkCommitRef links = nullptr, FileTimesRef times = nullptr,
                                                      KeptFilesRef kept = nullptr);
// The staged state of the repository linked at `link_path` of `parent`'s working copy made
// the linked repository's next revision on `branch`, its branch head moved and everything it
// names durable; nothing when the state holds nothing staged. `start` is the linked node the
// link mounts.
CommitTask<std::optional<drav_base::Hash>> commit_linked_repository(RepositoryRef parent, RepositoryRef linked,
                                                                    StateRef link_state, util::path::RelativePath link_path,
                                                                    std::uint32_t start, drav_base::Context branch,
                                                                    MetadataRef metadata);
CommitTask<void> rehash_directory(RepositoryRef repository, StateRef state, std::uint32_t node);
CommitTask<void> weave_history(RepositoryRef repository, StateRef state);
// The delta records of `state`'s commit as where each node ends against the revision it is
// made on: a node moved back onto its own place is no move (and no change when its content
// and mode are the parent's), a file removed and another added at its path is that file
// changed.
CommitTask<void> settle_delta_records(RepositoryRef repository, StateRef state, std::vector<state::DeltaRecord>& records);

// ---- revision and finalization ------------------------------------------------------------------

// The hash of the stored revision; every background write of the commit has finished.
CommitTask<drav_base::Hash> commit_staged_revision(std::optional<std::pair<std::string, std::string>> path_pair,
                                                   RepositoryRef repository, StateRef current, StateRef staged,
                                                   MetadataRef metadata, drav_base::Context branch,
                                                   MessageMap link_messages = nullptr, FileTimesRef times = nullptr,
                                                   KeptFilesRef kept = nullptr);
// Removes what is only marked dirty; true when the node is to be removed from its parent.
CommitTask<bool> prune_dirty_recurse(StateRef state, RepositoryRef repository, std::uint32_t node);

struct MergeMark {
    bool merge = false;
    drav_base::Hash parent_other;
};
CommitTask<void> finalize_commit(RepositoryRef repository, StateRef current, StateRef staged,
                                 drav_base::Hash revision, drav_base::Context branch, MergeMark merge);

// The event of a committed revision (kind 159).
void send_commit_event(const drav_base::Context& repository, const drav_base::Context& branch,
                       const drav_base::Hash& revision, std::uint64_t number, const drav_base::Hash& parent_self,
                       const drav_base::Hash& parent_other);

}  // namespace drav_revision::commit

template <>
struct drav_revision::interface::RecordFields<DravRevisionCommitStartEventData> {
    static constexpr std::string_view name = "DravRevisionCommitStartEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionCommitCountData> {
    static constexpr std::string_view name = "DravRevisionCommitCountData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionCommitEventData> {
    static constexpr std::string_view name = "DravRevisionCommitEventData";
    static constexpr auto fields = std::make_tuple();
};
