#include "drav_revision/branch/reroot.h"

namespace drav_revision::branch {

namespace {

void reroot(const util::path::RelativePath& link_path, change::NodeChange& side) {
    side.path = link_path.push_into_buf(side.path.as_str()).freeze();
    if (side.from_path) side.from_path = link_path.push_into_buf(side.from_path->as_str()).freeze();
}

}  // namespace

std::vector<ConflictEntry> reroot_conflicts(const util::path::RelativePath& link_path,
                                            std::vector<ConflictEntry> conflicts) {
    std::vector<ConflictEntry> out;
    out.reserve(conflicts.size());
    for (ConflictEntry& entry : conflicts) {
        reroot(link_path, entry.first);
        reroot(link_path, entry.second);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace drav_revision::branch
