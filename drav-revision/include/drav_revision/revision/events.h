#pragma once
// The records the revision operations send, and the metadata of a revision sent as kind 3
// events in stored order.
#include <vector>

#include "drav.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/state/repository.h"

namespace drav_revision::revision {

// The event of a revision made from the working copy's (kind 159), as a commit sends it.
void send_revision_event(const drav_base::Context& repository, const drav_base::Context& branch,
                         const drav_base::Hash& revision, std::uint64_t number, const drav_base::Hash& parent_self,
                         const drav_base::Hash& parent_other);

// Every sendable entry of the blob as one kind 3 event (binary and malformed entries skipped).
void send_metadata_events(const metadata::Metadata& metadata);
// The same events, appended to `out` for the caller to send with others in one hand-over.
void append_metadata_events(const metadata::Metadata& metadata, std::vector<interface::Event>& out);

// The metadata stored under `hash`, sent as kind 3 events; nothing for the zero hash. A blob
// that cannot be read sends nothing and is reported to the caller, who may drop it.
drav_base::runtime::Task<bool> send_stored_metadata(state::RepositoryRef repository, drav_base::Hash hash);

}  // namespace drav_revision::revision

template <>
struct drav_revision::interface::RecordFields<DravRevisionInfoEventData> {
    static constexpr std::string_view name = "DravRevisionInfoEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionInfoDeltaEventData> {
    static constexpr std::string_view name = "DravRevisionInfoDeltaEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravRevisionInfoDeltaEventData::path));
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionDiffFileEventData> {
    static constexpr std::string_view name = "DravRevisionDiffFileEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravRevisionDiffFileEventData::path));
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionFindEventData> {
    static constexpr std::string_view name = "DravRevisionFindEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionHistoryBranchEventData> {
    static constexpr std::string_view name = "DravRevisionHistoryBranchEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionHistoryEntryEventData> {
    static constexpr std::string_view name = "DravRevisionHistoryEntryEventData";
    static constexpr auto fields = std::make_tuple();
};
