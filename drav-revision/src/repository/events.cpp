#include "drav_revision/repository/events.h"

#include <algorithm>

namespace drav_revision::repository {

interface::Event instance_event(const instance::InstanceRecord& record) {
    DravRepositoryInstanceEventData data{};
    std::copy(record.id.bytes.begin(), record.id.bytes.end(), data.instance_id);
    data.path = interface::string_from(record.path);
    data.branch_name = interface::string_from(record.branch_name);
    std::copy(record.branch.bytes.begin(), record.branch.bytes.end(), data.branch_id);
    std::copy(record.current.bytes.begin(), record.current.bytes.end(), data.revision);
    data.stale = record.stale ? 1 : 0;
    return interface::Event::make(DRAV_EVENT_REPOSITORY_INSTANCE, data);
}

interface::Event branch_multiple_instance_event(const instance::BranchMultipleInstance& report) {
    DravBranchMultipleInstanceEventData data{};
    std::copy(report.branch.bytes.begin(), report.branch.bytes.end(), data.branch);
    std::vector<DravId16> ids;
    for (const auto& id : report.ids) {
        DravId16 one{};
        std::copy(id.bytes.begin(), id.bytes.end(), one.bytes);
        ids.push_back(one);
    }
    std::vector<DravString> paths;
    for (const auto& path : report.paths) paths.push_back(interface::string_from(path));
    data.ids = interface::array_from_vec<DravId16Array>(std::move(ids));
    data.paths = interface::array_from_vec<DravStringArray>(std::move(paths));
    return interface::Event::make(DRAV_EVENT_BRANCH_MULTIPLE_INSTANCE, data);
}

}  // namespace drav_revision::repository
