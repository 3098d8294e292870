#pragma once
// The branch event records as the library fills and releases them, and their makers.
#include "drav.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/values.h"

template <>
struct drav_revision::interface::RecordFields<DravBranchStackEntry> {
  static constexpr std::string_view name = "DravBranchStackEntry";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravBranchCreateEventData> {
  static constexpr std::string_view name = "DravBranchCreateEventData";
  static constexpr auto fields = std::make_tuple(field("name", &DravBranchCreateEventData::name));
};
template <>
struct drav_revision::interface::RecordFields<DravBranchNameEventData> {
  static constexpr std::string_view name = "DravBranchNameEventData";
  static constexpr auto fields = std::make_tuple(field("name", &DravBranchNameEventData::name));
};
template <>
struct drav_revision::interface::RecordFields<DravBranchListBeginEventData> {
  static constexpr std::string_view name = "DravBranchListBeginEventData";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravBranchListEndEventData> {
  static constexpr std::string_view name = "DravBranchListEndEventData";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravBranchListEntryEventData> {
  static constexpr std::string_view name = "DravBranchListEntryEventData";
  static constexpr auto fields = std::make_tuple(field("name", &DravBranchListEntryEventData::name),
                                                 field("category", &DravBranchListEntryEventData::category),
                                                 field("stack", &DravBranchListEntryEventData::stack),
                                                 field("creator", &DravBranchListEntryEventData::creator));
};
template <>
struct drav_revision::interface::RecordFields<DravBranchInfoEventData> {
  static constexpr std::string_view name = "DravBranchInfoEventData";
  static constexpr auto fields = std::make_tuple(field("name", &DravBranchInfoEventData::name),
                                                 field("category", &DravBranchInfoEventData::category),
                                                 field("creator", &DravBranchInfoEventData::creator),
                                                 field("stack", &DravBranchInfoEventData::stack));
};

namespace drav_revision::branch {

// The stack as the C interface hands it out: parent, then branch point.
DravBranchStackArray stack_array(const Stack& stack);

interface::Event created_event(std::string_view name, const drav_base::Hash& latest, bool linked);
interface::Event name_event(std::uint32_t kind, std::string_view name);
interface::Event list_begin_event(std::uint32_t location);
interface::Event list_end_event(std::uint32_t location, std::uint64_t count);

struct ListEntry {
    std::uint32_t location = DRAV_BRANCH_LOCATION_LOCAL;
    drav_base::Context id;
    std::string name;
    std::string category;
    drav_base::Hash latest;
    Stack stack;
    std::string creator;
    std::uint64_t created = 0;
    bool current = false;
    bool archived = false;
};
interface::Event list_entry_event(const ListEntry& entry);

}  // namespace drav_revision::branch
