/*
 * Lists the fields of the layer add and remove event records as compile-time tables, each pairing
 * a field's name with its member pointer. Code that handles RecordFields can then walk a record
 * without naming its members.
 */
#pragma once
// How the layer events (kinds 114 to 116) are copied and released.
#include "drav.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/values.h"

// Repository ids and revisions are copied bitwise.
template <>
struct drav_revision::interface::RecordFields<DravLayerAddEventData> {
  static constexpr std::string_view name = "DravLayerAddEventData";
  // A tuple, since each member pointer's type depends on the type of its field. The repository id
  // and revision have no entry here.
  static constexpr auto fields = std::make_tuple(field("target_path", &DravLayerAddEventData::target_path),
                                                 field("source_path", &DravLayerAddEventData::source_path),
                                                 field("metadata", &DravLayerAddEventData::metadata));
};
template <>
struct drav_revision::interface::RecordFields<DravLayerRemoveEventData> {
  static constexpr std::string_view name = "DravLayerRemoveEventData";
  // Flags and counts are listed beside the two paths. Renaming a struct member breaks the pointer
  // at compile time, but the quoted name must be changed by hand.
  static constexpr auto fields =
      std::make_tuple(field("target_path", &DravLayerRemoveEventData::target_path),
                      field("source_path", &DravLayerRemoveEventData::source_path),
                      field("discarded_modified", &DravLayerRemoveEventData::discarded_modified),
                      field("purged", &DravLayerRemoveEventData::purged),
                      field("file_count", &DravLayerRemoveEventData::file_count),
                      field("directory_count", &DravLayerRemoveEventData::directory_count),
                      field("modified_count", &DravLayerRemoveEventData::modified_count));
};
