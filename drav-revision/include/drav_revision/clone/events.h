#pragma once
// How the clone start and end events (kinds 132 and 134) are copied and released; the link
// add sends them too, for the linked content.
#include "drav.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/values.h"

template <>
struct drav_revision::interface::RecordFields<DravRepositoryCloneStartData> {
    static constexpr std::string_view name = "DravRepositoryCloneStartData";
    static constexpr auto fields =
        std::make_tuple(field("branch_name", &DravRepositoryCloneStartData::branch_name),
                        field("target_path", &DravRepositoryCloneStartData::target_path));
};
template <>
struct drav_revision::interface::RecordFields<DravRepositoryCloneDoneData> {
    static constexpr std::string_view name = "DravRepositoryCloneDoneData";
    static constexpr auto fields = std::make_tuple(field("branch_name", &DravRepositoryCloneDoneData::branch_name));
};
