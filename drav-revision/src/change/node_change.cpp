// Change records: flags from node marks, sides, reversal, sorting and layer-path rewriting.
#include "drav_revision/change/node_change.h"

#include <algorithm>
#include <cstdio>

namespace drav_revision::change {

using drav_base::Err;

std::string_view to_string(FileAction action) {
    switch (action) {
        case FileAction::Keep: return "Keep";
        case FileAction::Add: return "Add";
        case FileAction::Delete: return "Delete";
        case FileAction::Move: return "Move";
        case FileAction::Copy: return "Copy";
    }
    return "Unknown";
}

Flags Flags::from_node_flags(NodeFlags n) {
    Flags out;
    if (n.contains(NodeFlags::Staged)) out |= Staged;
    if (n.contains(NodeFlags::Dirty)) out |= Dirty;
    if (n.contains(NodeFlags::StagedMergeResolved))
        out |= ConflictResolved;
    else if (n.contains(NodeFlags::StagedMergeConflict))
        out |= Conflict;
    else if (n.contains(NodeFlags::StagedMerge))
        out |= Merge;
    if (n.contains(NodeFlags::StagedMergeMine)) out |= ConflictMine;
    if (n.contains(NodeFlags::StagedMergeTheirs)) out |= ConflictTheirs;
    return out;
}

std::string Flags::to_string() const {
    struct Named {
        Flags value;
        const char* name;
    };
    static constexpr Named table[] = {{Modify, "Modify"},
                                      {Merge, "Merge"},
                                      {Conflict, "Conflict"},
                                      {ConflictResolved, "ConflictResolved"},
                                      {ConflictAutomerged, "ConflictAutomerged"},
                                      {ConflictMine, "ConflictMine"},
                                      {ConflictTheirs, "ConflictTheirs"},
                                      {Staged, "Staged"},
                                      {Dirty, "Dirty"}};
    if (bits_ == 0) return "Flags(0x0)";
    std::string out = "Flags(";
    std::uint16_t covered = 0;
    bool first = true;
    for (const Named& n : table) {
        // A composite is named when all its bits are set and it adds a bit not yet named.
        if (!contains(n.value) || (n.value.bits() & ~covered) == 0) continue;
        if (!first) out += " | ";
        out += n.name;
        covered |= n.value.bits();
        first = false;
    }
    if (const std::uint16_t rest = bits_ & ~covered) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", rest);
        if (!first) out += " | ";
        out += hex;
    }
    return out + ")";
}

std::string NodeChangeState::to_string() const {
    return "NodeChangeState { repository: " + (repository ? repository->id().to_string() : std::string("none")) +
           ", state: " + (state ? state->to_string() : std::string("none")) + ", node: " + std::to_string(node) +
           ", flags: " + flags.to_string() + ", address: " + address.to_string() + " }";
}

std::string NodeChange::to_string() const {
    return std::string("NodeChange { action: ") + std::string(change::to_string(action)) +
           ", flags: " + flags.to_string() + ", from: " + from.to_string() + ", to: " + to.to_string() +
           ", path: " + std::string(path.as_str()) + ", from_path: " +
           (from_path ? "Some(" + std::string(from_path->as_str()) + ")" : std::string("None")) + " }";
}

StateTask<bool> NodeChange::is_directory() const {
    const NodeChangeState& side = (to.node != 0 && to.node != node::INVALID) ? to : from;
    auto loading = side.state->block(side.repository, node::block_of(side.node));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    const Node record = loaded.value()->node(node::slot_of(side.node));
    co_return record.is_directory();
}

void NodeChange::reverse() {
    switch (action) {
        case FileAction::Add:
        case FileAction::Copy: action = FileAction::Delete; break;
        case FileAction::Delete:
            // A conflicting deletion staged on the arriving side stays a deletion both ways.
            if (!(flags.contains(Flags::Conflict) && to.flags.contains(NodeFlags::StagedDelete)))
                action = FileAction::Add;
            break;
        case FileAction::Move:
            if (from_path) std::swap(path, *from_path);
            break;
        case FileAction::Keep: break;
    }
    std::swap(from, to);
    flags = flags & Flags::Modify;
}

namespace {

std::optional<RelativePath> translated(const RelativePath& path, std::string_view layer_path, std::string_view target) {
    const std::string_view text = path.as_str();
    if (text.substr(0, layer_path.size()) != layer_path) return std::nullopt;
    return util::path::RelativePathBuf::new_from_clean_parts(target, text.substr(layer_path.size())).freeze();
}

}  // namespace

void NodeChange::translate_from_layer_path(std::string_view layer_path, std::string_view target) {
    if (auto p = translated(path, layer_path, target)) path = std::move(*p);
    if (from_path) {
        if (auto p = translated(*from_path, layer_path, target)) from_path = std::move(*p);
    }
}

void reverse(std::vector<NodeChange>& changes) {
    const std::size_t n = changes.size();
    for (std::size_t i = 0; i < n / 2; ++i) {
        changes[i].reverse();
        changes[n - 1 - i].reverse();
        std::swap(changes[i], changes[n - 1 - i]);
    }
    if (n % 2 == 1) changes[n / 2].reverse();
}

void sort_by_path(std::vector<NodeChange>& changes) {
    if (changes.size() < 2) return;
    std::sort(changes.begin(), changes.end(),
              [](const NodeChange& a, const NodeChange& b) { return a.path.as_str() < b.path.as_str(); });
}

void sort_conflict_by_path(std::vector<std::pair<NodeChange, NodeChange>>& conflicts) {
    if (conflicts.size() < 2) return;
    std::sort(conflicts.begin(), conflicts.end(), [](const auto& a, const auto& b) {
        return a.second.path.as_str() < b.second.path.as_str();
    });
}

}  // namespace drav_revision::change
