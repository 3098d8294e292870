#pragma once
// How the merge events' records are copied, released and printed: only their strings need
// care.
#include "drav.h"
#include "drav_revision/interface/values.h"

#define DRAV_MERGE_PLAIN_RECORD(Record)                                  \
  template <>                                                            \
  struct drav_revision::interface::RecordFields<Record> {                \
    static constexpr std::string_view name = #Record;                    \
    static constexpr auto fields = std::make_tuple();                    \
  }

DRAV_MERGE_PLAIN_RECORD(DravBranchMergeAbortStartEventData);
DRAV_MERGE_PLAIN_RECORD(DravBranchZeroEventData);
DRAV_MERGE_PLAIN_RECORD(DravBranchCountEventData);
DRAV_MERGE_PLAIN_RECORD(DravBranchMergeStagedEventData);
DRAV_MERGE_PLAIN_RECORD(DravBranchMergeIntoPushEventData);
DRAV_MERGE_PLAIN_RECORD(DravBranchMergeIntoEventData);
DRAV_MERGE_PLAIN_RECORD(DravBranchMergeStartEventData);
DRAV_MERGE_PLAIN_RECORD(DravBranchMergeProgressEventData);
#undef DRAV_MERGE_PLAIN_RECORD

template <>
struct drav_revision::interface::RecordFields<DravMergeConflictEventData> {
  static constexpr std::string_view name = "DravMergeConflictEventData";
  static constexpr auto fields = std::make_tuple(field("path", &DravMergeConflictEventData::path));
};
template <>
struct drav_revision::interface::RecordFields<DravBranchMergeLinkSkippedEventData> {
  static constexpr std::string_view name = "DravBranchMergeLinkSkippedEventData";
  static constexpr auto fields = std::make_tuple(field("path", &DravBranchMergeLinkSkippedEventData::path),
                                                 field("reason", &DravBranchMergeLinkSkippedEventData::reason));
};
template <>
struct drav_revision::interface::RecordFields<DravBranchMergeIntoChangeEventData> {
  static constexpr std::string_view name = "DravBranchMergeIntoChangeEventData";
  static constexpr auto fields = std::make_tuple(field("path", &DravBranchMergeIntoChangeEventData::path),
                                                 field("action", &DravBranchMergeIntoChangeEventData::action),
                                                 field("size", &DravBranchMergeIntoChangeEventData::size));
};
