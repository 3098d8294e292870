/*
 * Specializes one template per event record, pairing its name with a compile-time tuple of labels
 * and member pointers that generic code can walk; each specialization must be declared before
 * anything instantiates the template for that record.
 */
#pragma once
// How the merge events' records that hold strings are released and printed; records of plain
// numbers and bytes need no description.
#include "drav.h"
#include "drav_revision/interface/values.h"

template <>
struct drav_revision::interface::RecordFields<DravMergeConflictEventData> {
  static constexpr std::string_view name = "DravMergeConflictEventData";
  static constexpr auto fields = std::make_tuple(field("path", &DravMergeConflictEventData::path));
};
template <>
struct drav_revision::interface::RecordFields<DravBranchMergeLinkSkippedEventData> {
  static constexpr std::string_view name = "DravBranchMergeLinkSkippedEventData";
  // Renaming a struct member breaks its pointer here at compile time, but the quoted label has to
  // be changed by hand.
  static constexpr auto fields = std::make_tuple(field("path", &DravBranchMergeLinkSkippedEventData::path),
                                                 field("reason", &DravBranchMergeLinkSkippedEventData::reason));
};
template <>
struct drav_revision::interface::RecordFields<DravBranchMergeIntoChangeEventData> {
  static constexpr std::string_view name = "DravBranchMergeIntoChangeEventData";
  // Nothing detects a member left out of this tuple, so a string added to the struct must be
  // listed here too.
  static constexpr auto fields = std::make_tuple(field("path", &DravBranchMergeIntoChangeEventData::path),
                                                 field("action", &DravBranchMergeIntoChangeEventData::action),
                                                 field("size", &DravBranchMergeIntoChangeEventData::size));
};
