#pragma once
// The diagnostic dump of a state's tree: from a starting node, every live node of its subtree
// (and of the linked trees its links point into) as one node dump event, in pre-order and
// sibling-chain order, down to a maximum depth.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "drav_revision/interface/event.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::state::dump {

// Reports `node`, reached as a child of `parent` (whose path is `path`) in the sibling-chain
// walk `walk`, and within the depth limit its subtree or linked tree. `depth` is 0 for the
// starting calls; `max_depth` 0 means no limit. Gives the node's next sibling to continue
// the chain with, or none when the chain ends here.
StateTask<std::optional<std::uint32_t>> dump_node(std::shared_ptr<State> state, RepositoryRef repository,
                                                  std::uint32_t node, std::uint32_t parent,
                                                  util::path::RelativePathBuf path, node::NodeWalk& walk,
                                                  std::size_t depth, std::size_t max_depth);

// The same step as its own asynchronous operation, so that the depth of a tree never grows a
// frame: every recursion goes through it.
StateTask<std::optional<std::uint32_t>> dump_node_recurse(std::shared_ptr<State> state, RepositoryRef repository,
                                                          std::uint32_t node, std::uint32_t parent,
                                                          util::path::RelativePathBuf path, node::NodeWalk& walk,
                                                          std::size_t depth, std::size_t max_depth);

// The texts of a node's event: its path (a directory's with a trailing "/") and what it
// points at.
std::string dump_path_text(const util::path::RelativePathBuf& path, const Node& record);
std::string dump_info_text(const Node& record);

}  // namespace drav_revision::state::dump

template <>
struct drav_revision::interface::RecordFields<DravNodeDumpEventData> {
    static constexpr std::string_view name = "DravNodeDumpEventData";
    static constexpr auto fields = std::make_tuple(
        field("path", &DravNodeDumpEventData::path), field("node", &DravNodeDumpEventData::node),
        field("parent", &DravNodeDumpEventData::parent), field("sibling", &DravNodeDumpEventData::sibling),
        field("mode", &DravNodeDumpEventData::mode), field("size", &DravNodeDumpEventData::size),
        field("flags", &DravNodeDumpEventData::flags), field("info", &DravNodeDumpEventData::info));
};
