#include "drav_revision/branch/events.h"

#include <algorithm>

namespace drav_revision::branch {

DravBranchStackArray stack_array(const Stack& stack) {
    std::vector<DravBranchStackEntry> entries;
    entries.reserve(stack.size());
    for (const StackEntry& entry : stack) {
        DravBranchStackEntry out{};
        std::copy(entry.parent.bytes.begin(), entry.parent.bytes.end(), out.parent);
        std::copy(entry.branch_point.bytes.begin(), entry.branch_point.bytes.end(), out.branch_point);
        entries.push_back(out);
    }
    return interface::array_from_vec<DravBranchStackArray>(std::move(entries));
}

interface::Event created_event(std::string_view name, const drav_base::Hash& latest, bool linked) {
    DravBranchCreateEventData data{};
    data.name = interface::string_from(name);
    std::copy(latest.bytes.begin(), latest.bytes.end(), data.latest);
    data.linked = linked ? 1 : 0;
    return interface::Event::make(DRAV_EVENT_BRANCH_CREATED, data);
}

interface::Event name_event(std::uint32_t kind, std::string_view name) {
    DravBranchNameEventData data{};
    data.name = interface::string_from(name);
    return interface::Event::make(kind, data);
}

interface::Event list_begin_event(std::uint32_t location) {
    DravBranchListBeginEventData data{};
    data.location = location;
    return interface::Event::make(DRAV_EVENT_BRANCH_LIST_BEGIN, data);
}

interface::Event list_end_event(std::uint32_t location, std::uint64_t count) {
    DravBranchListEndEventData data{};
    data.location = location;
    data.count = count;
    return interface::Event::make(DRAV_EVENT_BRANCH_LIST_END, data);
}

interface::Event list_entry_event(const ListEntry& entry) {
    DravBranchListEntryEventData data{};
    data.location = entry.location;
    std::copy(entry.id.bytes.begin(), entry.id.bytes.end(), data.id);
    data.name = interface::string_from(entry.name);
    data.category = interface::string_from(entry.category);
    std::copy(entry.latest.bytes.begin(), entry.latest.bytes.end(), data.latest);
    data.stack = stack_array(entry.stack);
    data.creator = interface::string_from(entry.creator);
    data.created = entry.created;
    data.current = entry.current ? 1 : 0;
    data.archived = entry.archived ? 1 : 0;
    return interface::Event::make(DRAV_EVENT_BRANCH_LIST_ENTRY, data);
}

}  // namespace drav_revision::branch
