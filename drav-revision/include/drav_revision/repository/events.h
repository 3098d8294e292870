/*
 * Turns instance reports into events through two declared functions, and describes each C event
 * record to generic code through compile-time specialisations of one template. Each specialisation
 * pairs the record's name with a tuple that ties a text label to a pointer to member, so a walker
 * can read a record without knowing its type. The specialisations hold no state and must be
 * visible before anything instantiates the template for the same record, or the program is
 * ill-formed.
 */
#pragma once
// The C records of the repository events (kinds 12, 131, 138, 140, 141, 142, 143, 149, 155):
// how each is released and printed, and how the instance reports become events.
#include "drav.h"
#include "drav_revision/instance/instances.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/values.h"

namespace drav_revision::repository {

// Kind 143: one registered working copy.
interface::Event instance_event(const instance::InstanceRecord& record);
// Kind 12: the other working copies on a branch.
interface::Event branch_multiple_instance_event(const instance::BranchMultipleInstance& report);

}  // namespace drav_revision::repository

template <>
struct drav_revision::interface::RecordFields<DravId16> {
  static constexpr std::string_view name = "DravId16";
  // An empty tuple is still a valid description: code that walks it visits no member, so the id's
  // contents have to be handled elsewhere if they are to show.
  static constexpr auto fields = std::make_tuple();
};

template <>
struct drav_revision::interface::RecordFields<DravBranchMultipleInstanceEventData> {
  static constexpr std::string_view name = "DravBranchMultipleInstanceEventData";
  // The member pointer is checked by the compiler but the label is plain text: renaming `ids` in
  // the C header breaks the build here, while the string "ids" stays as it was until edited.
  static constexpr auto fields =
      std::make_tuple(field("ids", &DravBranchMultipleInstanceEventData::ids),
                      field("paths", &DravBranchMultipleInstanceEventData::paths));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryCreateEventData> {
  static constexpr std::string_view name = "DravRepositoryCreateEventData";
  static constexpr auto fields = std::make_tuple(field("name", &DravRepositoryCreateEventData::name),
                                                 field("path", &DravRepositoryCreateEventData::path));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryDataEventData> {
  static constexpr std::string_view name = "DravRepositoryDataEventData";
  // The tuple's order is part of its type, running from `url` to `created`. A member added to the
  // C record is not picked up by itself; it needs its own entry here.
  static constexpr auto fields = std::make_tuple(
      field("url", &DravRepositoryDataEventData::url), field("name", &DravRepositoryDataEventData::name),
      field("description", &DravRepositoryDataEventData::description),
      field("default_branch_name", &DravRepositoryDataEventData::default_branch_name),
      field("creator", &DravRepositoryDataEventData::creator),
      field("created", &DravRepositoryDataEventData::created));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryListEventData> {
  static constexpr std::string_view name = "DravRepositoryListEventData";
  static constexpr auto fields = std::make_tuple(field("name", &DravRepositoryListEventData::name));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryInstanceEventData> {
  static constexpr std::string_view name = "DravRepositoryInstanceEventData";
  // The entries may point to members of different types, which is why this is a tuple and not an
  // array.
  static constexpr auto fields =
      std::make_tuple(field("path", &DravRepositoryInstanceEventData::path),
                      field("branch_name", &DravRepositoryInstanceEventData::branch_name),
                      field("stale", &DravRepositoryInstanceEventData::stale));
};

template <>
struct drav_revision::interface::RecordFields<DravImmutableQueryEventData> {
  static constexpr std::string_view name = "DravImmutableQueryEventData";
  static constexpr auto fields = std::make_tuple(field("source", &DravImmutableQueryEventData::source),
                                                 field("match", &DravImmutableQueryEventData::match));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryDumpStateEventData> {
  static constexpr std::string_view name = "DravRepositoryDumpStateEventData";
  // Nothing is listed, so a walk over this record yields its name alone.
  static constexpr auto fields = std::make_tuple();
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryDumpHeaderEventData> {
  static constexpr std::string_view name = "DravRepositoryDumpHeaderEventData";
  // One entry still needs the tuple, so that the same walk works for records of every length.
  static constexpr auto fields =
      std::make_tuple(field("revision_number", &DravRepositoryDumpHeaderEventData::revision_number));
};
