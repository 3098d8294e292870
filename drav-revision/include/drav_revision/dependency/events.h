/*
 * Describes the C event records of the dependency add, remove, resolve and list operations to the
 * generic interface code, one RecordFields specialization per record type. Each gives the record's
 * type name and a tuple pairing a field's name with a pointer to that member, so code written once
 * against RecordFields can walk records of different shapes. There is no run-time state:
 * everything is a compile-time constant. A specialization has to be visible before the first use
 * that would instantiate the template for its record, so code handling these events needs this
 * header included first.
 */
#pragma once
// How the dependency events (kinds 87 to 97) are copied and released.
#include "drav.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/values.h"

template <>
struct drav_revision::interface::RecordFields<DravDependencyAddBeginEventData> {
  static constexpr std::string_view name = "DravDependencyAddBeginEventData";
  // The compiler checks the member pointers against the struct, but not the quoted names: after a
  // member is renamed, the string has to be changed by hand.
  static constexpr auto fields =
      std::make_tuple(field("source_count", &DravDependencyAddBeginEventData::source_count),
                      field("dependency_count", &DravDependencyAddBeginEventData::dependency_count));
};
template <>
struct drav_revision::interface::RecordFields<DravDependencyRemoveBeginEventData> {
  static constexpr std::string_view name = "DravDependencyRemoveBeginEventData";
  // The member names match those of the add record, yet a member pointer belongs to one struct
  // type, so the two records cannot share a tuple.
  static constexpr auto fields =
      std::make_tuple(field("source_count", &DravDependencyRemoveBeginEventData::source_count),
                      field("dependency_count", &DravDependencyRemoveBeginEventData::dependency_count));
};
template <>
struct drav_revision::interface::RecordFields<DravDependencyResolveItemEventData> {
  static constexpr std::string_view name = "DravDependencyResolveItemEventData";
  static constexpr auto fields = std::make_tuple(field("source", &DravDependencyResolveItemEventData::source),
                                                 field("dependency", &DravDependencyResolveItemEventData::dependency),
                                                 field("tags", &DravDependencyResolveItemEventData::tags));
};
template <>
struct drav_revision::interface::RecordFields<DravDependencyAddEndEventData> {
  static constexpr std::string_view name = "DravDependencyAddEndEventData";
  // With a single member this is still a one-element tuple, not a bare field, so code that walks
  // tuples needs no special case.
  static constexpr auto fields = std::make_tuple(field("added_count", &DravDependencyAddEndEventData::added_count));
};
template <>
struct drav_revision::interface::RecordFields<DravDependencyRemoveEndEventData> {
  static constexpr std::string_view name = "DravDependencyRemoveEndEventData";
  static constexpr auto fields =
      std::make_tuple(field("removed_count", &DravDependencyRemoveEndEventData::removed_count));
};
template <>
struct drav_revision::interface::RecordFields<DravDependencyListBeginEventData> {
  static constexpr std::string_view name = "DravDependencyListBeginEventData";
  static constexpr auto fields = std::make_tuple(field("path_count", &DravDependencyListBeginEventData::path_count));
};
template <>
struct drav_revision::interface::RecordFields<DravDependencyListPathEventData> {
  static constexpr std::string_view name = "DravDependencyListPathEventData";
  static constexpr auto fields = std::make_tuple(field("path", &DravDependencyListPathEventData::path),
                                                 field("entry_count", &DravDependencyListPathEventData::entry_count));
};
template <>
struct drav_revision::interface::RecordFields<DravDependencyListEntryEventData> {
  static constexpr std::string_view name = "DravDependencyListEntryEventData";
  // The record carries its own path beside the tags and the indirect mark; nothing here ties it to
  // the path of a list path record.
  static constexpr auto fields = std::make_tuple(field("path", &DravDependencyListEntryEventData::path),
                                                 field("tags", &DravDependencyListEntryEventData::tags),
                                                 field("indirect", &DravDependencyListEntryEventData::indirect));
};
template <>
struct drav_revision::interface::RecordFields<DravDependencyListPathEndEventData> {
  static constexpr std::string_view name = "DravDependencyListPathEndEventData";
  static constexpr auto fields = std::make_tuple(field("path", &DravDependencyListPathEndEventData::path));
};
template <>
struct drav_revision::interface::RecordFields<DravDependencyListEndEventData> {
  static constexpr std::string_view name = "DravDependencyListEndEventData";
  // Named like the count in the list path record, but a separate member of another struct.
  static constexpr auto fields = std::make_tuple(field("entry_count", &DravDependencyListEndEventData::entry_count));
};
